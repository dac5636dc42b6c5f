// The Lumora NVR talk channel against the server simulator (tests/peers/lumora_nvr.py) over real
// TLS: the ready message and its bounds, refusals by status, the pin, time-outs on a virtual
// clock, what the server saved and the close code.
#include "Streaming/LumoraNVRTalk.h"

#include "Model/TalkError.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "support/TalkAudio.h"
#include "support/TalkStall.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <cctype>

using namespace daze;
using namespace daze::test;
using Kind = LumoraNVRError::Kind;

namespace {

// One NVR simulator process plus the port and certificate fingerprint it reports when it starts;
// the suite shares one instance.
struct Simulator
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;

    // Extra flags go after the receive-buffer option. Returns false if no ready line arrives or
    // its port field does not parse to a non-zero number.
    bool start(const QStringList &flags = {})
    {
        // A small receive buffer, as a busy server has: what it does not read stays close to us.
        const auto ready
            = peer.start(systemPython(),
                         QStringList { peerScript(QStringLiteral("lumora_nvr.py")),
                                       QStringLiteral("--receive-buffer"), QStringLiteral("4096") }
                             + flags);
        if (!ready)
            return false;
        // toUInt yields 0 for a missing or unparsable field, and the return below then turns that
        // into a failed start.
        port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        return port != 0;
    }
    // Sends one JSON control line and requires the simulator's OK reply. A fatal assertion here
    // leaves only this helper, so callers keep running after a missing OK.
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    // The number the simulator gives the next connection.
    int nextConnection()
    {
        // Asks for a report; the count of connections so far plus one is the next connection's
        // number. For example, a report of 4 means the next open is conn=5. Without a REPORT line
        // it returns -1, and a "conn=-1 " prefix never matches.
        peer.process().write("{\"report\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("REPORT"));
        return line ? PeerProcess::field(*line, QStringLiteral("connections")).toInt() + 1 : -1;
    }
    // Waits for a line while the event loop runs, so our side keeps writing meanwhile.
    std::optional<QString> waitForLine(const QString &prefix, std::chrono::milliseconds timeout = 20s)
    {
        std::optional<QString> line;
        // Each poll waits only 1 ms for the line, so waitUntil can keep the event loop turning
        // between polls.
        waitUntil(
            [&] {
                line = peer.waitForLine(prefix, 1ms);
                return line.has_value();
            },
            timeout);
        return line;
    }
};

// Each call makes a new camera id. The channel is "cam1" on the simulator's port, pinned to the
// fingerprint the simulator reported.
CameraConfig lumoraCamera(const Simulator &sim)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Yard");
    camera.host = QStringLiteral("127.0.0.1");
    camera.transport = LumoraNVRChannel { QStringLiteral("cam1"), sim.port, sim.fingerprint, true };
    return camera;
}

// Runs open to completion within 40 s and returns whatever it threw, or null if it opened. A talk
// that does open is dropped at once.
std::exception_ptr openFailure(const CameraConfig &camera, std::optional<QString> token,
                               LumoraNVRTalk::Options options = {})
{
    try {
        runTask(LumoraNVRTalk::open(camera, std::move(token), options), 40s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Text for comparisons and failure messages: an Error gives its userText, any other std::exception
// gives what().
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.userText();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// Copies the caught exception into holder and returns a pointer into it, so the result is still
// valid after the catch block ends. Returns null when the exception is of another type.
template<typename E>
const E *as(const std::exception_ptr &error, std::optional<E> &holder)
{
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        holder.emplace(e);
        return &*holder;
    } catch (...) {
        return nullptr;
    }
}

// Starts the simulator once per suite. SetUp clears the simulator's state and turns off
// certificate B, so no mode set by one test carries into the next.
class LumoraNVRTalkTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_sim = new Simulator;
        ASSERT_TRUE(s_sim->start()) << s_sim->peer.errorOutput().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_sim);
        sim().control(R"({"clear": true})");
        sim().control(R"({"serve_b": false})");
    }
    // Runs the event loop briefly so events this test left queued are handled before the next test
    // begins.
    void TearDown() override { spinFor(20ms); }
    static Simulator &sim() { return *s_sim; }
    inline static Simulator *s_sim = nullptr;
    const QString token = QStringLiteral("device-token");
};

TEST_F(LumoraNVRTalkTest, TalksAtTheAnnouncedFormatAndClosesWith1000)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("talk.wav"));
    // Tells the simulator where to save the audio it receives; the test reads the file back below.
    sim().control(QByteArray(R"({"talk_wav": ")") + wav.toUtf8() + "\"}");
    // Read before open, so the TALK CLOSE line can be matched to this test's own connection.
    const int connection = sim().nextConnection();
    const std::shared_ptr<LumoraNVRTalk> talk = runTask(LumoraNVRTalk::open(lumoraCamera(sim()), token), 40s);
    EXPECT_EQ(talk->sampleRate(), 16000);
    // 320 samples at 16000 Hz is 20 ms of audio per chunk.
    EXPECT_EQ(talk->chunkSamples(), 320);
    ASSERT_TRUE(sim().waitForLine(QStringLiteral("TALK READY")));

    std::vector<std::int16_t> sent;
    for (int i = 0; i < 50; ++i) {
        // Offsetting each chunk by i*320 samples keeps the tone's phase continuous. The 50 chunks
        // make 16000 samples, one second.
        const std::vector<std::int16_t> chunk = tone(16000, 320, i * 320);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        runTask(talk->send(chunk));
    }
    runTask(talk->end());
    // The second end must do nothing and throw nothing.
    runTask(talk->end()); // once only
    // The trailing space stops "conn=1" from also matching "conn=12".
    const auto closed = sim().waitForLine(QStringLiteral("TALK CLOSE conn=%1 ").arg(connection));
    ASSERT_TRUE(closed);
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("code")), QStringLiteral("1000"));
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("samples")), QString::number(sent.size()));
    EXPECT_EQ(wavSamples(wav), sent); // sample for sample
    const ToneMeasure measure = measureTone(wavSamples(wav), 16000);
    EXPECT_NEAR(measure.frequency, 1000, 10);
    EXPECT_NEAR(measure.levelDbfs, -12, 1);

    // After the end a send fails with notConnected.
    EXPECT_THROW(runTask(talk->send({ 1, -2 })), TalkError);
}

TEST(LumoraNVRTalkBytes, SamplesGoLowByteFirst)
{
    // Each sample is little-endian two's complement: 1 becomes 01 00 and -2 becomes fe ff.
    EXPECT_EQ(LumoraNVRTalk::pcmBytes({ 1, -2 }), QByteArray::fromHex("0100feff"));
}

// name becomes the test's suffix, mode is the simulator's talk mode, and text is the sentence the
// user must see.
struct RefusalRow
{
    const char *name;
    const char *mode;
    const char *text;
};

class LumoraNVRTalkRefusals : public LumoraNVRTalkTest, public testing::WithParamInterface<RefusalRow>
{
};

// Whatever is wrong with the answer, the socket is closed and the user reads why.
TEST_P(LumoraNVRTalkRefusals, FailWithTheirSentence)
{
    const RefusalRow &row = GetParam();
    sim().control(QByteArray(R"({"talk": ")") + row.mode + "\"}");
    const int connection = sim().nextConnection();
    const std::exception_ptr failure = openFailure(lumoraCamera(sim()), token);
    ASSERT_TRUE(failure);
    EXPECT_EQ(describe(failure), QString::fromUtf8(row.text));
    // Modes that start with a digit are HTTP statuses refused before any upgrade, so no talk
    // socket exists to close. Every other mode got a socket, which must close with 1000 and zero
    // samples.
    if (!std::isdigit(static_cast<unsigned char>(row.mode[0]))) { // the socket was open
        const auto closed = sim().waitForLine(QStringLiteral("TALK CLOSE conn=%1 ").arg(connection));
        ASSERT_TRUE(closed) << row.name;
        EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("code")), QStringLiteral("1000"));
        EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("samples")), QStringLiteral("0"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraNVRTalkRefusals,
    testing::Values(RefusalRow { "Busy", "409", "Someone is already talking through this camera." },
                    RefusalRow { "Forbidden", "403", "The NVR couldn't open talk to the camera (HTTP 403)." },
                    RefusalRow { "BinaryReady", "binary", "The NVR's answer could not be read." },
                    RefusalRow { "WrongType", "wrong-type", "The NVR's answer could not be read." },
                    RefusalRow { "RateZero", "rate0", "The NVR's answer could not be read." },
                    RefusalRow { "NoChunk", "no-chunk", "The NVR's answer could not be read." },
                    RefusalRow { "HugeRate", "huge-rate", "The NVR's answer could not be read." }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LumoraNVRTalkTest, ASilentServerTimesOutAfter20Seconds)
{
    sim().control(R"({"talk": "silent"})");
    VirtualClock clock;
    LumoraNVRTalk::Options options;
    options.clock = &clock;
    // The coroutine outlives the statement that starts it, so its result goes into shared storage.
    // An empty optional means still pending; a null exception_ptr means it opened.
    const auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    // The lambda captures nothing and takes its arguments by value. The coroutine frame therefore
    // holds its own copies rather than references to this test's locals.
    auto run = [](CameraConfig camera, QString t, LumoraNVRTalk::Options o,
                  std::shared_ptr<std::optional<std::exception_ptr>> out) -> QCoro::Task<> {
        try {
            co_await LumoraNVRTalk::open(std::move(camera), std::move(t), o);
            *out = nullptr;
        } catch (...) {
            *out = std::current_exception();
        }
    };
    const int connection = sim().nextConnection();
    // Starts the coroutine without awaiting it; it runs up to its first suspension and then
    // carries on from the event loop.
    run(lumoraCamera(sim()), token, options, outcome);
    ASSERT_TRUE(sim().waitForLine(QStringLiteral("TALK UPGRADE")));
    // Real time passes here but the virtual clock does not, so any time-out can come only from the
    // advances below.
    spinFor(200ms); // the 101 arrives; time has not moved
    // 19.9 s is still inside the limit. The next 0.2 s brings the total to 20.1 s, which passes
    // it.
    clock.advance(19.9);
    EXPECT_FALSE(outcome->has_value());
    clock.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }));
    std::optional<HTTPTransportError> error;
    ASSERT_TRUE(as<HTTPTransportError>(**outcome, error)) << describe(**outcome).toStdString();
    EXPECT_EQ(error->kind(), HTTPTransportError::Kind::timedOut);
    const auto closed = sim().waitForLine(QStringLiteral("TALK CLOSE conn=%1 ").arg(connection));
    ASSERT_TRUE(closed);
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("code")), QStringLiteral("1000"));
    clock.drain();
}

// The token rides in the upgrade request: on another certificate not one byte of it leaves.
TEST_F(LumoraNVRTalkTest, AnotherCertificateGetsNoRequest)
{
    // The simulator now presents certificate B, so its leaf no longer matches the pinned
    // fingerprint.
    sim().control(R"({"serve_b": true})");
    const int connection = sim().nextConnection();
    const std::exception_ptr failure = openFailure(lumoraCamera(sim()), token);
    std::optional<LumoraNVRError> error;
    ASSERT_TRUE(as<LumoraNVRError>(failure, error)) << describe(failure).toStdString();
    EXPECT_EQ(error->kind(), Kind::certificateChanged);
    // The connection ends with a CLOSED line, not a TALK CLOSE line. Zero requests and zero bytes
    // show that the token never left the client.
    const auto closed = sim().waitForLine(QStringLiteral("CLOSED conn=%1 ").arg(connection));
    ASSERT_TRUE(closed);
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("requests")), QStringLiteral("0"));
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("cert")), QStringLiteral("B"));
}

// A server whose certificate a CA issued: the handshake's chain errors name the intermediate,
// yet the pin is on the server's own leaf, so talk opens; another leaf under the same CA gets
// not one byte.
TEST(LumoraNVRTalkCASigned, ThePinHoldsForTheLeafWhoeverSignedIt)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({ QStringLiteral("--ca-signed") })) << sim.peer.errorOutput().toStdString();
    const QString token = QStringLiteral("device-token");
    int connection = sim.nextConnection();
    const std::shared_ptr<LumoraNVRTalk> talk = runTask(LumoraNVRTalk::open(lumoraCamera(sim), token), 40s);
    runTask(talk->send(tone(16000, 320)));
    runTask(talk->end());
    const auto spoke = sim.waitForLine(QStringLiteral("TALK CLOSE conn=%1 ").arg(connection));
    ASSERT_TRUE(spoke);
    EXPECT_EQ(PeerProcess::field(*spoke, QStringLiteral("code")), QStringLiteral("1000"));
    // One chunk of 320 samples reached the server.
    EXPECT_EQ(PeerProcess::field(*spoke, QStringLiteral("samples")), QStringLiteral("320"));

    sim.control(R"({"serve_b": true})");
    connection = sim.nextConnection();
    const std::exception_ptr failure = openFailure(lumoraCamera(sim), token);
    std::optional<LumoraNVRError> error;
    ASSERT_TRUE(as<LumoraNVRError>(failure, error)) << describe(failure).toStdString();
    EXPECT_EQ(error->kind(), Kind::certificateChanged);
    const auto refused = sim.waitForLine(QStringLiteral("CLOSED conn=%1 ").arg(connection));
    ASSERT_TRUE(refused);
    EXPECT_EQ(PeerProcess::field(*refused, QStringLiteral("cert")), QStringLiteral("B"));
    EXPECT_EQ(PeerProcess::field(*refused, QStringLiteral("bytes")), QStringLiteral("0"));
}

TEST_F(LumoraNVRTalkTest, ADroppedSocketFailsTheFollowingSends)
{
    // The mode's number matches the three chunks sent before the drop is awaited.
    sim().control(R"({"talk": "drop:3"})");
    const std::shared_ptr<LumoraNVRTalk> talk = runTask(LumoraNVRTalk::open(lumoraCamera(sim()), token), 40s);
    for (int i = 0; i < 3; ++i)
        runTask(talk->send(tone(16000, 320)));
    ASSERT_TRUE(sim().waitForLine(QStringLiteral("TALK DROPPED")));
    bool failed = false;
    // Sends made just after the drop may still succeed, so this keeps sending until one throws an
    // Error, for up to 20 s.
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                runTask(talk->send(tone(16000, 320)));
            } catch (const Error &) {
                failed = true;
            }
            return failed;
        },
        20s));
    // end must still complete without throwing after the socket has failed.
    runTask(talk->end());
}

// The server stops reading: the channel takes no more than the network's buffers hold, the send
// that has to wait fails once nothing left for the stall limit (it used to wait for ever), and
// the end returns at once.
TEST_F(LumoraNVRTalkTest, AServerThatStopsReadingFailsTheSendAfterTheStallLimit)
{
    // The mode's number matches the five chunks sent before TALK STALLED is awaited.
    sim().control(R"({"talk": "stall:5"})");
    VirtualClock clock;
    LumoraNVRTalk::Options options;
    options.clock = &clock;
    const std::shared_ptr<LumoraNVRTalk> talk
        = runTask(LumoraNVRTalk::open(lumoraCamera(sim()), token, options), 40s);
    for (int i = 0; i < 5; ++i)
        runTask(talk->send(tone(16000, 320, i * 320)));
    ASSERT_TRUE(sim().waitForLine(QStringLiteral("TALK STALLED")));

    // A minute of audio offered; 20 ms a chunk.
    const Stall stall = sendUntilStalled(*talk, clock, 3000, [](int i) { return tone(16000, 320, i * 320); });
    ASSERT_TRUE(stall.failed()) << "every chunk was taken";
    // What the system holds before a send has to wait: the peer's small receive buffer and our
    // send buffer, sized for TalkChannel::kInFlightSpan of the stream (which the system doubles).
    EXPECT_LE(stall.taken * 0.02, 2.5) << stall.taken << " chunks taken";
    // waited is in the virtual clock's seconds, so this is a time-out on the test's clock.
    EXPECT_GE(stall.waited, 3.0);
    std::optional<LumoraNVRError> error;
    ASSERT_TRUE(as<LumoraNVRError>(stall.error, error)) << describe(stall.error).toStdString();
    EXPECT_EQ(error->userText(),
              QStringLiteral("Could not reach the NVR (it stopped taking the talk audio)."));

    auto ended = std::make_shared<SendOutcome>();
    // done being true straight after the call shows that end did not wait on the full socket.
    trackSend(talk->end(), ended);
    EXPECT_TRUE(ended->done);
    EXPECT_TRUE(sim().waitForLine(QStringLiteral("TALK HUNG UP")));
    clock.drain();
}

TEST_F(LumoraNVRTalkTest, OtherTransportsAndMissingTokens)
{
    // A camera on another transport fails with notConnected. After that, a missing token and an
    // empty token both fail as unauthorized.
    CameraConfig rtsp = lumoraCamera(sim());
    rtsp.transport = DirectRTSP {};
    std::optional<TalkError> talkError;
    ASSERT_TRUE(as<TalkError>(openFailure(rtsp, token), talkError));
    EXPECT_EQ(talkError->kind(), TalkError::Kind::notConnected);
    for (const std::optional<QString> &none :
         { std::optional<QString>(), std::optional<QString>(QString()) }) {
        std::optional<LumoraNVRError> error;
        ASSERT_TRUE(as<LumoraNVRError>(openFailure(lumoraCamera(sim()), none), error));
        EXPECT_EQ(error->kind(), Kind::unauthorized);
    }
}

} // namespace
