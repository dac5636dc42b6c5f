// Foscam's direct talk channel against the camera simulator: the handshake, audio frames,
// talk-close, the camera's faults, the shared key pair, the read time-out, and a camera that
// stops reading.
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Model/TalkError.h"
#include "Net/HTTPTransportError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Foscam/FoscamTalkError.h"
#include "Protocols/Foscam/FoscamTalkKeypair.h"
#include "Protocols/Foscam/FoscamTalkTestSupport.h"
#include "support/TalkStall.h"
#include "support/TestClocks.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

std::vector<std::int16_t> tone(int count, int offset, double amplitude)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)]
            = std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000 * (offset + i) / 8000.0)));
    return samples;
}

class FoscamDirectTalkTest : public ::testing::Test
{
protected:
    // A small receive buffer, as a camera has: what it does not read stays close to us.
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.start(1, { QStringLiteral("--receive-buffer"), QStringLiteral("4096") }))
            << m_peer.process().errorOutput().toStdString();
    }
    void TearDown() override
    {
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
        for (const Json &session : state["talk"])
            EXPECT_TRUE(session["violations"].empty()) << session["violations"].dump();
    }

    QCoro::Task<std::shared_ptr<FoscamDirectTalk>> open(QString user = QStringLiteral("admin"),
                                                        QString password = QStringLiteral("secret"),
                                                        Clock *clock = nullptr)
    {
        return FoscamDirectTalk::open(QStringLiteral("127.0.0.1"), m_peer.port(), std::move(user),
                                      std::move(password), { clock, &m_keypair });
    }
    void talkFault(const std::string &fault)
    {
        m_peer.control(m_fetcher, Json { { "talk", Json { { "fault", fault } } } });
    }
    // The sessions the camera saw, after the last one has ended.
    Json sessions()
    {
        EXPECT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK done"), 20s));
        return m_peer.state(m_fetcher)["talk"];
    }

    template<typename E>
    E failureOf(QCoro::Task<std::shared_ptr<FoscamDirectTalk>> task)
    {
        try {
            runTask(std::move(task), 30s);
        } catch (const E &error) {
            return error;
        }
        ADD_FAILURE() << "the open succeeded";
        throw std::logic_error("no failure");
    }

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    FoscamCameraPeer m_peer;
    FoscamTalkKeypair m_keypair { &readyPair };
};

TEST_F(FoscamDirectTalkTest, TalksAndClosesWithFramesTheCameraAccepts)
{
    const std::shared_ptr<FoscamDirectTalk> talk = runTask(open());
    EXPECT_EQ(talk->sampleRate(), 8000);
    EXPECT_EQ(talk->chunkSamples(), 480);
    for (int i = 0; i < 20; ++i)
        runTask(talk->send(tone(480, i * 480, 8000)));
    // Only the first 480 go out; the loudest counts all 500.
    std::vector<std::int16_t> longer = tone(500, 0, 1000);
    longer[499] = -32768;
    runTask(talk->send(longer));
    runTask(talk->send({}));
    EXPECT_EQ(talk->sentChunks(), 22);
    EXPECT_EQ(talk->loudest(), 32768);
    runTask(talk->end());
    runTask(talk->end());
    EXPECT_THROW(runTask(talk->send(tone(480, 0, 100))), TalkError);

    const Json seen = sessions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["user"], "admin");
    EXPECT_TRUE(seen[0]["closed"].get<bool>());
    EXPECT_EQ(seen[0]["frames"], 22);
    EXPECT_EQ(seen[0]["samples"], 21 * 480);
    EXPECT_NEAR(seen[0]["frequency"].get<double>(), 1000, 15);
    EXPECT_NEAR(seen[0]["peakDbfs"].get<double>(), 20 * std::log10(8000 / 32768.0), 0.2);
}

TEST_F(FoscamDirectTalkTest, CameraFaultsFailTheOpenWithTheirOwnError)
{
    struct Row
    {
        const char *fault;
        FoscamTalkError::Kind kind;
        std::int64_t value;
    };
    for (const Row &row : { Row { "keylen128", FoscamTalkError::Kind::invalidCiphertextLength, 128 },
                            Row { "badsession", FoscamTalkError::Kind::invalidSessionKey, 0 },
                            Row { "openlen8", FoscamTalkError::Kind::unexpectedOpenReply, 20 },
                            Row { "openlen4112", FoscamTalkError::Kind::unexpectedOpenReply, 20 },
                            Row { "openlen24", FoscamTalkError::Kind::unexpectedOpenReply, 20 },
                            Row { "opencmd21", FoscamTalkError::Kind::unexpectedOpenReply, 21 } }) {
        SCOPED_TRACE(row.fault);
        talkFault(row.fault);
        const FoscamTalkError error = failureOf<FoscamTalkError>(open());
        EXPECT_EQ(error.kind(), row.kind);
        EXPECT_EQ(error.value(), row.value);
        // The client hung up: the camera's session ends.
        EXPECT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK done"), 20s));
    }
    talkFault("none");
    EXPECT_EQ(failureOf<FoscamTalkError>(open(QString(64, u'u'))).kind(),
              FoscamTalkError::Kind::invalidCredentialLength);
}

TEST_F(FoscamDirectTalkTest, RefusedResultJunkAndAHangUpDoNotBreakTheChannel)
{
    // A result of -1 is only logged.
    m_peer.control(m_fetcher, R"({"talk": {"result": -1}})");
    runTask(runTask(open())->end());
    EXPECT_TRUE(sessions()[0]["closed"].get<bool>());

    // Junk after the open is drained and dropped.
    m_peer.control(m_fetcher, R"({"clearLog": true, "talk": {"fault": "junk"}})");
    std::shared_ptr<FoscamDirectTalk> talk = runTask(open());
    for (int i = 0; i < 10; ++i)
        runTask(talk->send(tone(480, i * 480, 4000)));
    runTask(talk->end());
    Json seen = sessions();
    EXPECT_EQ(seen[0]["frames"], 10);
    EXPECT_TRUE(seen[0]["closed"].get<bool>());

    // The camera hangs up mid-talk: sends fail, each still tries; end() does not throw.
    m_peer.control(m_fetcher, R"({"clearLog": true, "talk": {"fault": "closemid", "closeAfter": 3}})");
    talk = runTask(open());
    for (int i = 0; i < 3; ++i)
        runTask(talk->send(tone(480, 0, 4000)));
    EXPECT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK cut"), 20s));
    // Writes go on succeeding until this side has seen the hang-up (a loaded machine may take a
    // while to get to it): sends go on a while, and two must fail.
    int failures = 0;
    QElapsedTimer sending;
    sending.start();
    while (failures < 2 && sending.elapsed() < 20'000) {
        try {
            runTask(talk->send(tone(480, 0, 4000)));
        } catch (const Error &) {
            ++failures;
        }
        if (failures == 0)
            spinFor(20ms);
    }
    EXPECT_EQ(failures, 2);
    EXPECT_FALSE(talk->ended());
    runTask(talk->end());
    EXPECT_TRUE(talk->ended());
}

TEST_F(FoscamDirectTalkTest, ASilentCameraTimesOutOnTheClock)
{
    talkFault("silence");
    VirtualClock clock;
    std::optional<std::exception_ptr> outcome;
    auto drive = [](QCoro::Task<std::shared_ptr<FoscamDirectTalk>> task,
                    std::optional<std::exception_ptr> *out) -> QCoro::Task<> {
        try {
            co_await std::move(task);
            *out = nullptr;
        } catch (...) {
            *out = std::current_exception();
        }
    };
    QCoro::Task<> run
        = drive(FoscamDirectTalk::open(QStringLiteral("127.0.0.1"), m_peer.port(), QStringLiteral("admin"),
                                       QStringLiteral("secret"), { &clock, &m_keypair }),
                &outcome);
    // Wait, in real time, until the camera holds the key request and keeps quiet.
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        VirtualClock::settle();
        asked = m_peer.process().waitForLine(QStringLiteral("TALK keyexchange"), 50ms).has_value();
    }
    ASSERT_TRUE(asked);
    ASSERT_FALSE(outcome);
    clock.advance(7.9);
    EXPECT_FALSE(outcome);
    clock.advance(0.2);
    ASSERT_TRUE(outcome && *outcome);
    try {
        std::rethrow_exception(*outcome);
    } catch (const HTTPTransportError &error) {
        EXPECT_EQ(error.kind(), HTTPTransportError::Kind::timedOut);
    } catch (...) {
        ADD_FAILURE() << "not a time-out";
    }
    EXPECT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK done"), 20s));
}

// The camera stops reading: the channel takes no more than the network's buffers hold, the send
// that has to wait fails with the time-out once nothing left for the stall limit, every later
// one at once, and the end still hangs up at once.
TEST_F(FoscamDirectTalkTest, ACameraThatStopsReadingFailsTheSendAfterTheStallLimit)
{
    m_peer.control(m_fetcher, R"({"talk": {"fault": "stall", "stallAfter": 5}})");
    VirtualClock clock;
    const std::shared_ptr<FoscamDirectTalk> talk
        = runTask(open(QStringLiteral("admin"), QStringLiteral("secret"), &clock));
    for (int i = 0; i < 5; ++i)
        runTask(talk->send(tone(480, i * 480, 4000)));
    ASSERT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK stalled"), 20s));

    // A minute of audio offered; 60 ms a chunk.
    const Stall stall = sendUntilStalled(*talk, clock, 1000, [](int i) { return tone(480, i * 480, 4000); });
    ASSERT_TRUE(stall.failed()) << "every chunk was taken";
    // What the system holds before a send has to wait: the peer's small receive buffer and our
    // send buffer, sized for TalkChannel::kInFlightSpan of the stream (which the system doubles).
    EXPECT_LE(stall.taken * 0.06, 2.5) << stall.taken << " chunks taken";
    EXPECT_GE(stall.waited, 3.0);
    EXPECT_LT(stall.waited, 8.0); // sooner than a read of the handshake may wait
    const auto isTimeout = [](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const HTTPTransportError &e) {
            return e.kind() == HTTPTransportError::Kind::timedOut;
        } catch (...) {
            return false;
        }
    };
    EXPECT_TRUE(isTimeout(stall.error));
    auto next = std::make_shared<SendOutcome>();
    trackSend(talk->send(tone(480, 0, 4000)), next);
    EXPECT_TRUE(next->done && isTimeout(next->error));

    auto ended = std::make_shared<SendOutcome>();
    trackSend(talk->end(), ended);
    EXPECT_TRUE(ended->done);
    EXPECT_TRUE(m_peer.process().waitForLine(QStringLiteral("TALK hung up"), 20s));
    const Json seen = sessions();
    EXPECT_EQ(seen[0]["frames"], 5);
    EXPECT_FALSE(seen[0]["closed"].get<bool>());
    clock.drain();
}

TEST(FoscamTalkKeypairTest, CallersShareOneMakingAndAFailureIsTriedAgain)
{
    static int calls = 0;
    calls = 0;
    FoscamTalkKeypair keypair([]() -> QCoro::Task<NVRCrypto::KeyPair> {
        ++calls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (calls == 1)
            throw NVRCrypto::CryptoError(NVRCrypto::CryptoError::Kind::primeGenerationFailed);
        co_return fullWidthPair();
    });
    auto both = [](FoscamTalkKeypair *pairs, int *failures) -> QCoro::Task<> {
        for (int i = 0; i < 2; ++i) {
            try {
                co_await pairs->keypair();
            } catch (const NVRCrypto::CryptoError &) {
                ++*failures;
            }
        }
    };
    int failuresA = 0;
    int failuresB = 0;
    QCoro::Task<> a = both(&keypair, &failuresA);
    QCoro::Task<> b = both(&keypair, &failuresB);
    runTask(std::move(a));
    runTask(std::move(b));
    // Both waited for the failed first making; the second making served both again.
    EXPECT_EQ(failuresA, 1);
    EXPECT_EQ(failuresB, 1);
    EXPECT_EQ(keypair.makings(), 2);
    EXPECT_EQ(runTask(keypair.keypair()), fullWidthPair());
    EXPECT_EQ(keypair.makings(), 2);
}

} // namespace
