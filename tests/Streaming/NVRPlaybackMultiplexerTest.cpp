// The Foscam NVR playback engine against the recorder simulator (tests/peers/foscam_nvr.py),
// whose recordings carry their own second of the day in the top row of every picture; and its
// pacing arithmetic on a virtual time line.
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Streaming/NVRPlaybackPacer.h"
#include "support/BurnedInSecond.h"
#include "support/PlaybackConformance.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QLoggingCategory>

#include <atomic>
#include <mutex>

using namespace daze;
using namespace daze::test;

namespace {

constexpr quint32 kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC
constexpr quint32 kDayEnd = kDayStart + 86'399;
const QSet<int> kFourChannels { 0, 1, 2, 3 };

std::shared_ptr<NVRControlConnection> openControl(quint16 port)
{
    return runTask(NVRControlConnection::open(QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"),
                                              QStringLiteral("secret"), testOpenContext()));
}

int secondOfDay(quint32 time)
{
    return int(time % 86'400);
}

// The lines of the playback log written while it exists.
class PlaybackLogCapture
{
public:
    PlaybackLogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                if (s_current && QByteArray(context.category) == "com.lumora.daze.playback") {
                    std::lock_guard guard(s_current->m_lock);
                    s_current->m_lines.append(text);
                }
                if (s_current && s_current->m_previous)
                    s_current->m_previous(type, context, text);
            });
    }
    ~PlaybackLogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    bool contains(const QString &start) const
    {
        std::lock_guard guard(m_lock);
        for (const QString &line : m_lines) {
            if (line.startsWith(start))
                return true;
        }
        return false;
    }
    QStringList lines() const
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    static inline PlaybackLogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_lock;
    QStringList m_lines;
};

struct Playback
{
    explicit Playback(const QStringList &faults = {})
        : peer(faults)
        , control(openControl(peer.port()))
    {
        const quint16 port = peer.port();
        // The backend's own reference: a session's close must not tear the login down.
        control->retain();
        NVRPlaybackMultiplexer::Dependencies dependencies;
        dependencies.openContext = testOpenContext();
        engine = std::make_unique<NVRPlaybackMultiplexer>(
            control,
            [port]() -> QCoro::Task<std::shared_ptr<NVRControlConnection>> { return reconnect(port); },
            kDayStart, kDayEnd, kDayStart, dependencies);
        engine->setOnPositionChange([this](quint32 position) { positions.append(position); });
        for (const int channel : kFourChannels)
            engine->channelSource(channel);
    }
    ~Playback()
    {
        engine->stop();
        // The last close goes out before the simulator goes.
        waitUntil([] {
            return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone();
        });
    }

    static QCoro::Task<std::shared_ptr<NVRControlConnection>> reconnect(quint16 port)
    {
        QCoro::Task<std::shared_ptr<NVRControlConnection>> opening
            = NVRControlConnection::open(QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"),
                                         QStringLiteral("secret"), testOpenContext());
        co_return co_await std::move(opening);
    }

    NVRPlaybackChannelSource &source(int channel) { return *engine->channelSource(channel); }
    bool allLive()
    {
        for (const int channel : kFourChannels) {
            if (!source(channel).status().isLive())
                return false;
        }
        return true;
    }
    bool allShow(quint32 time)
    {
        for (const int channel : kFourChannels) {
            if (secondShown(source(channel)) != secondOfDay(time))
                return false;
        }
        return true;
    }

    FoscamNVRPeer peer;
    std::shared_ptr<NVRControlConnection> control;
    std::unique_ptr<NVRPlaybackMultiplexer> engine;
    QList<quint32> positions;
};

} // namespace

TEST(NVRPlaybackMultiplexer, PlaysFourChannelsAndSeeksWhilePausedToPrimedStills)
{
    PlaybackLogCapture log;
    Playback playback;
    playback.engine->setActiveChannels(kFourChannels);
    ASSERT_TRUE(waitUntil([&] { return playback.allLive(); }, 30s)) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("mux restart channels=[0, 1, 2, 3] paused=false seekTarget=1765670400")));
    EXPECT_TRUE(log.contains(QStringLiteral("mux first frame cam=0 type=I ts=1765670400000 bytes=")));

    // Paused, a seek opens a new session that primes one still per channel and then holds.
    playback.engine->pause();
    const quint32 target = kDayStart + 2 * 3600 + 7;
    const qint64 generation = playback.source(2).connectionGeneration();
    playback.engine->seek(QDateTime::fromSecsSinceEpoch(target, Qt::UTC));
    EXPECT_TRUE(waitUntil([&] { return playback.source(2).connectionGeneration() > generation; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return playback.allLive() && playback.allShow(target); }, 30s))
        << "channel 0 shows " << secondShown(playback.source(0)).value_or(-1) << ", wanted "
        << secondOfDay(target);
    EXPECT_EQ(playback.engine->seekTarget(), target);

    // Holding is no stall: no reopen while paused, the stills stay.
    const QString opens
        = playback.peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("opens"));
    const qsizetype stallsBefore = log.lines().filter(QStringLiteral("mux stall watchdog")).size();
    spinFor(7s);
    EXPECT_EQ(log.lines().filter(QStringLiteral("mux stall watchdog")).size(), stallsBefore);
    EXPECT_EQ(
        playback.peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("opens")),
        opens);
    EXPECT_TRUE(playback.allShow(target));

    // Resumed, the pictures go on from the held second (every gate waits for a key frame).
    playback.engine->resume();
    EXPECT_TRUE(waitUntil([&] { return playback.engine->seekTarget() >= target + 2; }, 30s));
    for (const int channel : kFourChannels)
        EXPECT_GT(secondShown(playback.source(channel)).value_or(0), secondOfDay(target)) << channel;
    // Every session of the seek (a slow first encoding may have cost one reopen) asked for it.
    const QStringList seeks
        = playback.peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("seeks-at"))
              .split(u',');
    EXPECT_TRUE(seeks.contains(QString::number(target))) << seeks.join(u',').toStdString();
    playback.peer.expectNoViolations();
}

// What a camera records (pb-1080p): 1920x1080 pictures with a key frame every 2 s; a paused
// seek to a key frame's second shows that second.
TEST(NVRPlaybackMultiplexer, WhatACameraRecords_ShowsTheAskedSecondIn1080p)
{
    Playback playback({ QStringLiteral("pb-1080p@PBACK") });
    const quint32 target = kDayStart + 3600 + 4;
    // Cached in the temporary directory after the first run; the first takes a while.
    playback.peer.command(QStringLiteral("pbwarm %1 10").arg(target));
    ASSERT_TRUE(playback.peer.waitForLog(QStringLiteral("PBWARM done"), 180s));
    playback.engine->pause();
    playback.engine->seek(QDateTime::fromSecsSinceEpoch(target, Qt::UTC));
    playback.engine->setActiveChannels({ 0 });
    ASSERT_TRUE(waitUntil([&] { return secondShown(playback.source(0)) == secondOfDay(target); }, 60s))
        << "shows " << secondShown(playback.source(0)).value_or(-1);
    EXPECT_EQ(playback.source(0).latestFrame()->width(), 1920);
    EXPECT_EQ(playback.source(0).latestFrame()->height(), 1080);
    playback.peer.expectNoViolations();
}

TEST(NVRPlaybackMultiplexer, AStalledRecorderIsSaidInWordsAndReopensWhereItWas)
{
    PlaybackLogCapture log;
    Playback playback({ QStringLiteral("pb-freeze:400@PBACK#1") });
    playback.engine->setActiveChannels({ 0, 1 });
    ASSERT_TRUE(waitUntil([&] { return playback.source(1).status().isLive(); }, 30s));
    // The tiles say it in a sentence; the log keeps the connection's own case name.
    const SourceStatus stalled
        = SourceStatus::error(QStringLiteral("The NVR stopped sending the recording."));
    ASSERT_TRUE(waitUntil([&] { return playback.source(0).status() == stalled; }, 30s))
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(playback.source(1).status(), stalled);
    EXPECT_TRUE(log.contains(QStringLiteral("mux stall watchdog: no frames for 6.0s, closing")));
    EXPECT_TRUE(log.contains(QStringLiteral("mux open/stream failed: notConnected")));
    const quint32 reached = playback.engine->seekTarget();
    EXPECT_GT(reached, kDayStart);
    EXPECT_TRUE(waitUntil([&] { return playback.source(0).status().isLive(); }, 30s));
    const QStringList seeks
        = playback.peer.ask(QStringLiteral("pbstats"), QStringLiteral("PBSTATS"), QStringLiteral("seeks-at"))
              .split(u',');
    EXPECT_EQ(seeks.value(0), QString::number(reached)) << seeks.join(u',').toStdString();
    playback.peer.expectNoViolations();
}

TEST(NVRPlaybackMultiplexer, AFailedOpenShowsItsCaseInTheTiles)
{
    PlaybackLogCapture log;
    Playback playback({ QStringLiteral("version:4@PBACK") });
    playback.engine->setActiveChannels({ 1, 3 });
    const SourceStatus expected = SourceStatus::error(QStringLiteral("unsupportedProtocolVersion(4)"));
    EXPECT_TRUE(waitUntil(
        [&] { return playback.source(1).status() == expected && playback.source(3).status() == expected; },
        30s));
    EXPECT_EQ(playback.source(0).status(), SourceStatus::connecting());
}

TEST(NVRPlaybackMultiplexer, RecordedSoundNeverReachesTheVideoDecoder)
{
    // Each second's sound record is quiet PCM whose bytes read as parameter sets after 00 00 01:
    // taken for video, it rebuilds the decoder out of sound and the picture stops.
    Playback playback({ QStringLiteral("pb-startcode-audio") });
    std::atomic<int> decoded { 0 };
    playback.source(0).setFrameSink([&](const VideoFrame &) { ++decoded; });
    playback.engine->setActiveChannels({ 0 });
    ASSERT_TRUE(waitUntil([&] { return playback.engine->seekTarget() >= kDayStart + 4; }, 30s));
    playback.source(0).waitUntilDecoded();
    // Four seconds of 25 pictures went to the decoder; all but a few still in its delay came out.
    EXPECT_GE(decoded.load(), 3 * 25);
    // And the picture keeps up with the position.
    EXPECT_TRUE(waitUntil(
        [&] { return secondShown(playback.source(0)) == secondOfDay(playback.engine->seekTarget()); }, 30s));
    playback.peer.expectNoViolations();
}

// From 16x the tiles show key frames only; the other pictures are passed over as they are read,
// and below it every picture is read and shown again, in step with the position.
TEST(NVRPlaybackMultiplexer, AtTheKeyFrameSpeedsTheOtherPicturesAreNeverRead)
{
    Playback playback;
    playback.engine->setPlaybackRate(32);
    playback.engine->setActiveChannels(kFourChannels);
    ASSERT_TRUE(waitUntil([&] { return playback.engine->seekTarget() >= kDayStart + 8; }, 30s));
    EXPECT_GE(playback.engine->recordsPassedOver(), 4u * 24);

    playback.engine->setPlaybackRate(1);
    const std::uint64_t passed = playback.engine->recordsPassedOver();
    const quint32 from = playback.engine->seekTarget();
    ASSERT_TRUE(waitUntil([&] { return playback.engine->seekTarget() >= from + 2; }, 30s));
    EXPECT_EQ(playback.engine->recordsPassedOver(), passed);
    EXPECT_TRUE(waitUntil([&] { return playback.allShow(playback.engine->seekTarget()); }, 30s));
    playback.peer.expectNoViolations();
}

TEST(NVRPlaybackMultiplexer, KeepsTheEngineContract)
{
    FoscamNVRPeer peer;
    const auto control = openControl(peer.port());
    control->retain();
    PlaybackEngineConformance setup;
    setup.makeEngine = [&]() -> std::unique_ptr<PlaybackEngine> {
        NVRPlaybackMultiplexer::Dependencies dependencies;
        dependencies.openContext = testOpenContext();
        return std::make_unique<NVRPlaybackMultiplexer>(control, nullptr, kDayStart, kDayEnd, kDayStart,
                                                        dependencies);
    };
    setup.letItWork = [](PlaybackEngine &) { spinFor(3s); };
    checkPlaybackEngineConformance(setup);
    waitUntil([] { return NVRPlaybackMultiplexer::lastClose()->isDone(); });
}

TEST(NVRPlaybackMultiplexer, SeeksAreLimitedToTheDay)
{
    NVRPlaybackMultiplexer engine(nullptr, nullptr, kDayStart, kDayEnd, kDayStart + 50);
    struct Row
    {
        QDateTime to;
        quint32 stored;
    };
    const Row rows[] = {
        { QDateTime::fromSecsSinceEpoch(kDayStart - 10, Qt::UTC), kDayStart },
        { QDateTime::fromSecsSinceEpoch(kDayEnd + 10, Qt::UTC), kDayEnd },
        { QDateTime::fromMSecsSinceEpoch(qint64(kDayStart + 99) * 1000 + 900, Qt::UTC), kDayStart + 99 },
        { QDateTime(), kDayEnd },
    };
    for (const Row &row : rows) {
        engine.seek(row.to);
        EXPECT_EQ(engine.seekTarget(), row.stored);
    }
    // No channel plays: a seek only stores its target.
    EXPECT_FALSE(engine.hasSession());
    engine.setPlaybackRate(0);
    EXPECT_DOUBLE_EQ(engine.playbackRate(), 0.1);
}

TEST(NVRPlaybackMultiplexer, ABoundedWaitGivesUpAfterFiveSecondsAndCancelsNothing)
{
    PlaybackLogCapture log;
    VirtualClock clock;
    auto hanging = std::make_shared<NVRPlaybackMultiplexer::Completion>();
    QObject context;
    bool waited = false;
    QCoro::connect(NVRPlaybackMultiplexer::waitBounded(hanging, 5.0, QStringLiteral("last close"), &clock),
                   &context, [&] { waited = true; });
    EXPECT_TRUE(clock.runUntil([&] { return waited; }, 10.0));
    EXPECT_TRUE(log.contains(QStringLiteral("mux gave up waiting for last close after 5.0s")));
    EXPECT_FALSE(hanging->isDone());

    // A finish ends every waiter at once, without the log line.
    bool first = false;
    bool second = false;
    QCoro::connect(NVRPlaybackMultiplexer::waitBounded(hanging, 5.0, QStringLiteral("previous run"), &clock),
                   &context, [&] { first = true; });
    QCoro::connect(NVRPlaybackMultiplexer::waitBounded(hanging, 5.0, QStringLiteral("previous run"), &clock),
                   &context, [&] { second = true; });
    hanging->finish();
    EXPECT_TRUE(clock.runUntil([&] { return first && second; }, 1.0));
    EXPECT_FALSE(log.contains(QStringLiteral("mux gave up waiting for previous run")));
}

namespace {

struct PaceRow
{
    const char *label;
    double rate;
    // Recorded times of the frames, ms; each frame arrives `arrival` ms after the previous one
    // was delivered.
    std::vector<double> times;
    double arrival;
    // When each frame is due, ms after the first frame arrived.
    std::vector<double> due;
};

} // namespace

TEST(NVRPlaybackPacer, SchedulesFramesAtTheRateAndReAnchorsOnJumpsAndLateness)
{
    const PaceRow rows[] = {
        { "rate 2: 40 ms apart go 20 ms apart", 2, { 1000, 1040, 1080, 1120 }, 0, { 0, 20, 40, 60 } },
        { "rate 8: 5 ms apart", 8, { 1000, 1040, 1080 }, 0, { 0, 5, 10 } },
        { "a gap of 1.5 s at rate 1 is waited out", 1, { 1000, 2500 }, 0, { 0, 1500 } },
        { "a gap of 2.5 s re-anchors", 1, { 1000, 3500, 3540 }, 0, { 0, 0, 40 } },
        // Each frame arrives 1.5 s after the previous one was due: late, so it starts anew.
        { "1.5 s late re-anchors", 1, { 1000, 1040, 1080 }, 1500, { 0, 1500, 3000 } },
        { "0.5 s late keeps the schedule", 1, { 1000, 1040 }, 500, { 0, 40 } },
    };
    for (const PaceRow &row : rows) {
        SCOPED_TRACE(row.label);
        const MonotonicTime start {};
        NVRPlaybackPacer pacer(start);
        bool reanchor = true;
        MonotonicTime now = start;
        for (size_t i = 0; i < row.times.size(); ++i) {
            const MonotonicTime due = pacer.schedule(row.times[i], now, row.rate, reanchor);
            EXPECT_FALSE(reanchor);
            EXPECT_EQ((std::chrono::duration<double, std::milli>(due - start).count()), row.due[i])
                << "frame " << i;
            now = std::max(now, due) + std::chrono::milliseconds(std::int64_t(row.arrival));
            pacer.delivered(row.times[i]);
        }
    }

    // A rate change re-anchors at the next frame, which is due at once.
    NVRPlaybackPacer pacer(MonotonicTime {});
    bool reanchor = true;
    pacer.schedule(1000, MonotonicTime {}, 2, reanchor);
    pacer.delivered(1000);
    reanchor = true;
    const MonotonicTime at = MonotonicTime {} + std::chrono::milliseconds(20);
    EXPECT_EQ(pacer.schedule(1040, at, 8, reanchor), at);
    pacer.delivered(1040);
    EXPECT_EQ(pacer.schedule(1080, at, 8, reanchor), at + std::chrono::milliseconds(5));
}

TEST(NVRPlaybackPacer, HostileTimestampsSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(NVRPlaybackPacer::duration(1.0e300), NVRPlaybackPacer::duration(2.0e300));
    EXPECT_GT(NVRPlaybackPacer::duration(1.0e300), std::chrono::hours(24));
    EXPECT_EQ(NVRPlaybackPacer::duration(12.9), std::chrono::milliseconds(12));
    EXPECT_EQ(NVRPlaybackPacer::duration(std::nan("")), std::chrono::nanoseconds::zero());
    NVRPlaybackPacer pacer(MonotonicTime {});
    bool reanchor = true;
    pacer.schedule(0, MonotonicTime {}, 1, reanchor);
    pacer.delivered(0);
    // 18 446 744 073 709 551 615 ms at rate 0.1: a jump, so it starts anew and is due at once.
    const MonotonicTime at = MonotonicTime {} + std::chrono::seconds(1);
    EXPECT_EQ(pacer.schedule(1.8446744073709552e19, at, 0.1, reanchor), at);
}
