// Talk across a real slow link: each kind of talk peer 300 ms of round trip away
// (tests/peers/delay_line.py: two network namespaces, TUN devices, every packet held in
// between), a microphone that makes its chunks in real time, through the talk controller. Run by ctest's
// talk_over_slow_link, as root, inside the line's near namespace; started any other way the tests
// fail and say so.
#include "support/LogCapture.h"
#include "support/TalkOverLink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

struct SlowLinkCase
{
    TalkKind kind;
    const char *stallError; // what the talk's error says when the peer stopped reading
};

std::ostream &operator<<(std::ostream &out, const SlowLinkCase &row)
{
    return out << kindName(row.kind);
}

class TalkOverSlowLink : public ::testing::TestWithParam<SlowLinkCase>
{
protected:
    static constexpr int kRoundTripMs = 300;

    void SetUp() override
    {
        m_line = DelayLine::fromEnvironment();
        ASSERT_TRUE(m_line) << "these tests need the delay line: run them through "
                               "tests/peers/delay_line.py as root (ctest talk_over_slow_link)";
        ASSERT_TRUE(m_line->setRoundTrip(kRoundTripMs)) << m_line->control.toStdString();
    }

    // Starts a talk to the peer and waits until it is talking.
    void start(TalkController &talk, PeerTalkSource &source)
    {
        QObject::connect(&talk, &TalkController::talkEnded, [this] {
            m_ended = true;
            m_endedAt = monotonicSeconds();
        });
        talk.start(&source, QUuid::createUuid());
        ASSERT_TRUE(spinUntil([&] { return talk.state() != TalkController::State::starting; }, 60s));
        ASSERT_EQ(talk.state(), TalkController::State::talking)
            << (talk.error() ? talk.error()->toStdString() : std::string());
    }

    std::optional<DelayLine> m_line;
    bool m_ended = false;
    double m_endedAt = 0; // monotonic seconds, the simulators' clock too
};

// Ten seconds of the microphone cross the link: the peer counts every chunk the microphone made,
// and the controller dropped none for being late. The microphone stands still while the machine
// holds this process, so a drop is the link's or the sender's doing, never the scheduler's.
TEST_P(TalkOverSlowLink, CarriesEveryChunkAcrossA300msRoundTrip)
{
    const SlowLinkCase row = GetParam();
    TalkPeer peer(row.kind, *m_line, {});
    PeerTalkSource source(peer);
    PacedMicrophone microphone(PacedMicrophone::Pace::heldWhileTheMachineIs);
    LogCapture log;
    TalkController talk(microphone.access(), std::make_shared<MemoryKeyValueStore>());
    start(talk, source);
    if (HasFatalFailure())
        return;
    const int tenSeconds = int(10 * chunksPerSecond(row.kind));
    ASSERT_TRUE(spinUntil([&] { return microphone.count() >= tenSeconds; }, 60s));
    talk.stop(false);
    ASSERT_TRUE(spinUntil([&] { return m_ended; }, 60s));
    ASSERT_TRUE(peer.waitForEnd(60s)) << peer.errorOutput().toStdString();
    peer.release();
    letTheStopWatchEnd();

    EXPECT_FALSE(talk.error()) << talk.error()->toStdString();
    EXPECT_EQ(log.count(QStringLiteral("were dropped for being more than a second late")), 0)
        << log.text().toStdString();
    EXPECT_EQ(peer.received(), microphone.count());
}

// The peer stops reading (its receive buffer stated, as a device has one): the talk ends with
// its channel's error, the camera kept for its tile, within five seconds of the peer's own record
// of its last read, however much its buffer and ours took after it.
TEST_P(TalkOverSlowLink, PeerThatStopsReadingEndsTheTalkWithItsError)
{
    const SlowLinkCase row = GetParam();
    TalkPeerOptions options;
    options.stallAfter = int(chunksPerSecond(row.kind)); // a second of audio, then nothing read
    TalkPeer peer(row.kind, *m_line, options);
    PeerTalkSource source(peer);
    PacedMicrophone microphone;
    LogCapture log;
    TalkController talk(microphone.access(), std::make_shared<MemoryKeyValueStore>());
    start(talk, source);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(spinUntil([&] { return peer.stoppedReading().has_value(); }, 60s))
        << peer.errorOutput().toStdString();
    ASSERT_TRUE(spinUntil([&] { return m_ended; }, 120s));
    const double lastRead = *peer.stoppedReading();
    peer.release();
    letTheStopWatchEnd();

    EXPECT_EQ(talk.state(), TalkController::State::idle);
    EXPECT_TRUE(talk.cameraID().has_value());
    ASSERT_TRUE(talk.error());
    EXPECT_TRUE(talk.error()->contains(QLatin1String(row.stallError))) << talk.error()->toStdString();
    EXPECT_EQ(log.count(QStringLiteral("talk ended: nothing could be sent")), 1) << log.text().toStdString();
    EXPECT_LE(m_endedAt - lastRead, 5.0) << "the talk ended this many seconds after the peer's last read";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TalkOverSlowLink,
    ::testing::Values(SlowLinkCase { TalkKind::foscamDirect, "timed out" },
                      SlowLinkCase { TalkKind::foscamNVR, "timedOut(talk audio not taken)" },
                      SlowLinkCase { TalkKind::reolink, "The NVR did not answer in time." },
                      SlowLinkCase { TalkKind::lumora, "it stopped taking the talk audio" }),
    [](const ::testing::TestParamInfo<SlowLinkCase> &info) {
        return std::string(kindName(info.param.kind));
    });

} // namespace
