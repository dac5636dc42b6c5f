// The playback session against the recorder simulator (tests/peers/foscam_nvr.py): the request,
// the recorded frames, the seek and the close, over real sockets.
#include "Protocols/NVR/NVRPlaybackSession.h"
#include "FoscamNVRPeer.h"
#include "NVRTestControlLink.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace daze::test;

namespace {

constexpr std::uint32_t kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC
constexpr std::uint32_t kDayEnd = kDayStart + 86'399;

std::shared_ptr<NVRControlConnection> openControl(const FoscamNVRPeer &peer)
{
    return runTask(NVRControlConnection::open(QStringLiteral("127.0.0.1"), peer.port(),
                                              QStringLiteral("admin"), QStringLiteral("secret"),
                                              testOpenContext()));
}

std::shared_ptr<NVRPlaybackSession> openPlayback(std::shared_ptr<NVRControlConnection> control,
                                                 QSet<int> channels)
{
    return runTask(NVRPlaybackSession::open(std::move(control), std::move(channels), kDayStart, kDayEnd,
                                            testOpenContext()));
}

QCoro::Task<std::vector<NVRMediaCodec::VideoFrame>> readFrames(std::shared_ptr<NVRPlaybackSession> session,
                                                               int count)
{
    std::vector<NVRMediaCodec::VideoFrame> frames;
    while (int(frames.size()) < count) {
        QCoro::Task<NVRMediaCodec::VideoFrame> next = session->nextVideoFrame();
        frames.push_back(co_await std::move(next));
    }
    co_return frames;
}

QCoro::Task<> seek(std::shared_ptr<NVRPlaybackSession> session, std::uint32_t to)
{
    QCoro::Task<> sending = session->sendControl(NVRPlaybackSession::kSeekCommand, 0, to);
    co_await std::move(sending);
}

QCoro::Task<> closeTwice(std::shared_ptr<NVRPlaybackSession> session)
{
    QCoro::Task<> first = session->close();
    QCoro::Task<> second = session->close();
    co_await std::move(second);
    co_await std::move(first);
}

} // namespace

TEST(NVRPlaybackSession, TheChannelMaskHoldsChannelsZeroToThirtyOne)
{
    EXPECT_EQ(NVRPlaybackSession::channelBitmask({ 0, 2 }), 0x5u);
    EXPECT_EQ(NVRPlaybackSession::channelBitmask({ 31, 32, -1 }), 0x8000'0000u);
    EXPECT_EQ(NVRPlaybackSession::channelBitmask({}), 0u);
}

TEST(NVRPlaybackSession, PlaysTheChannelsSeeksAndClosesOnTheControlSelector)
{
    FoscamNVRPeer peer;
    const auto control = openControl(peer);
    const auto session = openPlayback(control, { 0, 2 });
    EXPECT_EQ(control->refCount(), 1);

    // Pictures and sound records of both channels from the day's start; never a segment marker.
    const auto frames = runTask(readFrames(session, 60));
    EXPECT_EQ(frames.front().frameType, 'I');
    EXPECT_EQ(frames.front().timestampB, std::uint64_t(kDayStart) * 1000);
    QSet<int> cameras;
    bool sawSound = false;
    for (const auto &frame : frames) {
        cameras.insert(frame.cameraIndex);
        EXPECT_TRUE(frame.frameType == 'I' || frame.frameType == 'P' || frame.frameType == 'A')
            << frame.frameType;
        sawSound = sawSound || frame.frameType == 'A';
    }
    EXPECT_EQ(cameras, QSet<int>({ 0, 2 }));
    EXPECT_TRUE(sawSound);

    const std::uint32_t target = kDayStart + 3600 + 17;
    runTask(seek(session, target));
    EXPECT_TRUE(session->usedControlSelector());
    bool reached = false;
    for (int i = 0; i < 20000 && !reached; ++i)
        reached = runTask(readFrames(session, 1)).front().timestampB == std::uint64_t(target) * 1000;
    EXPECT_TRUE(reached);

    runTask(closeTwice(session));
    EXPECT_EQ(control->refCount(), 0);
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"pb-close\"")).has_value());
    EXPECT_EQ(peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("masks")),
              QStringLiteral("5"));
    EXPECT_EQ(
        peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("close-channels")),
        QStringLiteral("49"));
    peer.expectNoViolations();
}

// At the top speeds only key frames are shown: the others are passed over as they are read,
// each counted and the newest one's time kept for the pacing, and they come out again once
// every picture is wanted.
TEST(NVRPlaybackSession, KeyFramesOnlyPassesOverEveryOtherRecord)
{
    FoscamNVRPeer peer;
    const auto control = openControl(peer);
    const auto session = openPlayback(control, { 0, 2 });
    session->setKeyFramesOnly(true);
    // A key frame a second per channel.
    const auto keys = runTask(readFrames(session, 12));
    for (const auto &frame : keys)
        EXPECT_EQ(frame.frameType, 'I');
    EXPECT_EQ(keys.back().timestampB - keys.front().timestampB, 5000u);
    // Between two key frames of a channel: 24 other pictures and a second's sound.
    EXPECT_GE(session->passedOver(), 5u * 2 * 25);
    const std::optional<std::uint64_t> passed = session->takeLastPassedOver();
    ASSERT_TRUE(passed.has_value());
    EXPECT_GT(*passed, keys.back().timestampB - 1000);
    EXPECT_LE(*passed, keys.back().timestampB);
    EXPECT_FALSE(session->takeLastPassedOver().has_value());

    session->setKeyFramesOnly(false);
    const std::uint64_t passedBefore = session->passedOver();
    const auto all = runTask(readFrames(session, 60));
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(), [](const auto &frame) { return frame.frameType == 'P'; }));
    EXPECT_EQ(session->passedOver(), passedBefore);
    runTask(session->close());
    peer.expectNoViolations();
}

// The close request must reach the recorder however much of the recording is still on the way:
// closing a socket whose input is unread resets the connection, and a recorder that meets the
// reset while it still sends drops what it had not read yet, the close request too (and plays
// on for nobody). Twenty closes each: while the recorder still sends, once the client's
// read-ahead is full and nothing is read.
TEST(NVRPlaybackSession, TheCloseReachesTheRecorderWhateverIsStillOnTheWay)
{
    FoscamNVRPeer peer;
    const auto control = openControl(peer);
    control->retain(); // kept open across the sessions
    constexpr int kSessions = 20;
    int connection = 0;
    int closesBefore = 0;
    for (const bool readAheadFull : { false, true }) {
        SCOPED_TRACE(readAheadFull ? "read-ahead full" : "still sending");
        int reached = 0;
        for (int i = 0; i < kSessions; ++i) {
            const auto session = openPlayback(control, { 0, 2 });
            ++connection;
            if (readAheadFull)
                ASSERT_TRUE(waitUntil([&] { return session->isReadAheadFull(); }, 60s));
            else
                runTask(readFrames(session, 1));
            runTask(session->close());
            // The recorder reads the close request before it sees the connection end.
            ASSERT_TRUE(
                peer.waitForLog(
                        QStringLiteral("{\"event\": \"closed\", \"conn\": \"PBACK#%1\"").arg(connection))
                    .has_value());
            const int closes
                = peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("closes"))
                      .toInt();
            reached += closes - closesBefore;
            closesBefore = closes;
        }
        EXPECT_EQ(reached, kSessions);
    }
    EXPECT_EQ(control->refCount(), 1);
    peer.expectNoViolations();
}

TEST(NVRPlaybackSession, FailedOpensLeaveNothingOpenAndNothingHeld)
{
    struct Row
    {
        const char *fault;
        const char *text;
        const char *searches;
    };
    const Row rows[] = {
        { "version:4@PBACK", "unsupportedProtocolVersion(4)", "1" },
        { "pb-ack-cmd:50C", "openAckAbsent", "1" },
        { "short-key:6@PBACK", "The NVR sent a session key that was too short.", "6" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        const auto control = openControl(peer);
        control->retain(); // the caller's own reference
        try {
            openPlayback(control, { 1 });
            ADD_FAILURE() << "opened";
        } catch (const Error &error) {
            if (QByteArray(row.fault).startsWith("short-key"))
                EXPECT_TRUE(NVRWire::isShortSessionKey(std::current_exception()));
            else
                EXPECT_EQ(error.userText(), QString::fromLatin1(row.text));
        }
        EXPECT_EQ(control->refCount(), 1);
        EXPECT_TRUE(control->isUsable());
        EXPECT_EQ(peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("searches")),
                  QString::fromLatin1(row.searches));
        peer.expectNoViolations();
    }
}

TEST(NVRPlaybackSession, FiveShortKeysThenAGoodOneOpensOnTheSixthAttempt)
{
    FoscamNVRPeer peer({ QStringLiteral("short-key:5@PBACK") });
    const auto control = openControl(peer);
    const auto session = openPlayback(control, { 3 });
    EXPECT_EQ(peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("searches")),
              QStringLiteral("6"));
    runTask(closeTwice(session));
    // The close request goes out without an answer: the simulator's log says when it read it.
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"pb-close\"")).has_value());
    EXPECT_EQ(
        peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("close-channels")),
        QStringLiteral("0"));
    peer.expectNoViolations();
}
