// The Foscam NVR playback backend against the recorder simulator (tests/peers/foscam_nvr.py):
// its clock in a zone unlike this machine's, the day mask, the recording search and the
// recorded pictures, with its login and clock faults.
#include "App/Playback/FoscamPlaybackBackend.h"
#include "App/Playback/PlaybackBackendTestSupport.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "support/PlaybackConformance.h"
#include "support/TestSupport.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

constexpr quint32 kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC
// The last second of the same day. The range is inclusive, so 86'400 − 1 is added.
constexpr quint32 kDayEnd = kDayStart + 86'399;

// Owns the simulator peer, its connection pool and a backend for channel 2. The members are built
// in declaration order, so camera() can read peer.port() before the backend is made.
struct Recorder
{
    // Each fault string is passed to the simulator. The clock is left null unless a test supplies
    // a virtual one.
    explicit Recorder(const QStringList &faults = {}, Clock *clock = nullptr)
        : peer(faults)
        , pool(testOpenContext())
    {
        FoscamPlaybackBackend::Dependencies dependencies;
        dependencies.clock = clock;
        dependencies.pool = &pool;
        dependencies.openContext = testOpenContext();
        backend = std::make_unique<FoscamPlaybackBackend>(camera(2), QStringLiteral("secret"), dependencies);
    }
    // Tears the backend down, then waits until the last multiplexer close has finished, before the
    // pool and peer members are destroyed.
    ~Recorder()
    {
        if (backend)
            backend->teardown();
        waitUntil([] {
            return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone();
        });
    }
    // A camera record pointing at the simulator's local port, on the given channel index.
    CameraConfig camera(int index) const
    {
        return playbackCamera(QStringLiteral("Cam %1").arg(index), QStringLiteral("127.0.0.1"), peer.port(),
                              NVRChannelIndex { index });
    }

    FoscamNVRPeer peer;
    NVRControlConnectionPool pool;
    std::unique_ptr<FoscamPlaybackBackend> backend;
};

} // namespace

// The query writes the month without zero padding. Only unsigned decimal ASCII digits that fit in
// 32 bits are read as a mask; leading zeros are accepted.
TEST(FoscamPlaybackBackend, RecordingDayQueriesAndMasksAreRead)
{
    EXPECT_EQ(FoscamPlaybackBackend::recordingDaysQuery(2026, 3),
              QStringLiteral("getSearchRecDay&year=2026&month=3"));
    EXPECT_EQ(FoscamPlaybackBackend::recordingDaysQuery(2026, 12),
              QStringLiteral("getSearchRecDay&year=2026&month=12"));
    const struct
    {
        const char *text;
        std::optional<quint32> mask;
    } rows[] = {
        { "0", 0u },
        { "5", 5u },
        { "4294967295", 0xFFFF'FFFFu },
        { "007", 7u },
        { "", std::nullopt },
        { "-1", std::nullopt },
        { " 5", std::nullopt },
        { "5 ", std::nullopt },
        { "+5", std::nullopt },
        { "4294967296", std::nullopt },
        { "99999999999", std::nullopt },
        { "0x5", std::nullopt },
        { "５", std::nullopt },
    };
    // The row's text is streamed into the failure message so the failing row can be identified.
    for (const auto &row : rows)
        EXPECT_EQ(FoscamPlaybackBackend::recordingDayMask(QString::fromUtf8(row.text)), row.mask) << row.text;
}

TEST(FoscamPlaybackBackend, ServesTheRecorderZoneDaysSegmentsAndPictures)
{
    // The simulator is told to report day mask 5, binary 101: bits 0 and 2 set, which the backend
    // reads as days 1 and 3.
    Recorder recorder({ QStringLiteral("rec-day-mask:5") });
    FoscamPlaybackBackend &backend = *recorder.backend;

    // The simulator keeps its clock at UTC-1 ("timeZone" -3600 seconds west is one hour east in
    // its own sign): recordings are filed one hour east of UTC.
    const QTimeZone zone = runTask(backend.prepare());
    EXPECT_EQ(zone.offsetFromUtc(QDateTime::currentDateTimeUtc()), 3600);
    ASSERT_TRUE(backend.connection());
    // After prepare, the backend holds exactly one reference to its control connection.
    EXPECT_EQ(backend.connection()->refCount(), 1);

    EXPECT_EQ(runTask(backend.recordingDays(2026, 3, zone)), (QSet<int> { 1, 3 }));

    // Three 30 s segments, 60 s apart from the start of the day: [0,30], [60,90] and [120,150]
    // seconds in.
    const QList<PlaybackSegment> segments = runTask(backend.segments(recorder.camera(2), kDayStart, kDayEnd));
    ASSERT_EQ(segments.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(segments[i].start, kDayStart + 60 * i);
        EXPECT_EQ(segments[i].end, kDayStart + 60 * i + 30);
    }
    // A camera record of another transport: the backend maps it to no channel and returns no
    // segments for it.
    const CameraConfig other
        = playbackCamera(QStringLiteral("Reolink"), QStringLiteral("127.0.0.1"), 1, ReolinkNVRChannel { 2 });
    EXPECT_EQ(backend.channel(recorder.camera(2)), 2);
    EXPECT_EQ(backend.channel(other), std::nullopt);
    EXPECT_TRUE(runTask(backend.segments(other, kDayStart, kDayEnd)).isEmpty());
    // This backend returns no events and no snapshot for its own camera, even for a default event.
    EXPECT_TRUE(runTask(backend.events(recorder.camera(2), kDayStart, kDayEnd)).isEmpty());
    EXPECT_EQ(runTask(backend.snapshot(recorder.camera(2), PlaybackEvent {}, nullptr)), std::nullopt);

    // The day's engine plays the asked second over the held connection.
    const quint32 seek = kDayStart + 5 * 3600 + 17;
    std::unique_ptr<PlaybackEngine> engine = backend.makeEngine(kDayStart, kDayEnd, seek);
    ASSERT_TRUE(engine);
    QList<quint32> positions;
    engine->setOnPositionChange([&](quint32 position) { positions.append(position); });
    NVRPlaybackChannelSource *source = engine->channelSource(2);
    engine->setActiveChannels({ 2 });
    // Up to 60 s for a decoded second and at least one position report.
    ASSERT_TRUE(waitUntil([&] { return secondShown(*source).has_value() && !positions.isEmpty(); }, 60s));
    const int shown = *secondShown(*source);
    EXPECT_GE(shown, int(seek - kDayStart));
    EXPECT_LE(shown, int(seek - kDayStart) + 10);
    EXPECT_GE(positions.first(), seek);
    EXPECT_LT(positions.first(), seek + 10);
    engine->stop();

    // Teardown lets go at once; a second one is harmless, and no engine comes without a connection.
    const std::shared_ptr<NVRControlConnection> held = backend.connection();
    backend.teardown();
    backend.teardown();
    EXPECT_FALSE(backend.connection());
    // The stopped engine's session gives back its own reference when its close is through.
    EXPECT_TRUE(waitUntil([&] { return held->refCount() == 0; }, 20s)) << held->refCount();
    // After teardown, makeEngine returns null and day queries answer empty.
    EXPECT_FALSE(backend.makeEngine(kDayStart, kDayEnd, kDayStart));
    EXPECT_TRUE(runTask(backend.recordingDays(2026, 3, zone)).isEmpty());
    // Fails the test if the simulator saw any protocol violation during the run.
    recorder.peer.expectNoViolations();
}

TEST(FoscamPlaybackBackend, ARefusedFirstLoginIsTriedOnceMoreAfterOneSecond)
{
    VirtualClock clock;
    // The first control connection's login is refused with code -3. The backend tries once more
    // after a one-second pause on the virtual clock.
    Recorder recorder({ QStringLiteral("refuse-login:-3@CTRL#1") }, &clock);
    Started<QTimeZone> preparing(recorder.backend->prepare());
    // Only the 1 s pause may be woken: a 20 s deadline never is.
    ASSERT_TRUE(preparing.finish(&clock, 1.5));
    EXPECT_FALSE(preparing.failure()) << preparing.failureText().toStdString();
    // The clock stands at exactly the one pause, with no deadline elapsed.
    EXPECT_DOUBLE_EQ(clock.seconds(), 1.0);
    ASSERT_TRUE(recorder.backend->connection());
    EXPECT_EQ(recorder.backend->connection()->refCount(), 1);

    // A second prepare() lets the held connection go first.
    const std::shared_ptr<NVRControlConnection> first = recorder.backend->connection();
    // The second prepare drops the first connection's reference (count 0), and the new connection
    // holds one.
    Started<QTimeZone> again(recorder.backend->prepare());
    ASSERT_TRUE(again.finish(&clock, 1.5));
    EXPECT_FALSE(again.failure());
    EXPECT_EQ(first->refCount(), 0);
    EXPECT_EQ(recorder.backend->connection()->refCount(), 1);
}

TEST(FoscamPlaybackBackend, TheSecondAttemptsFailureIsTheOneReported)
{
    VirtualClock clock;
    // Both logins are refused, first with -3 and then with -5.
    Recorder recorder({ QStringLiteral("refuse-login:-3@CTRL#1"), QStringLiteral("refuse-login:-5@CTRL#2") },
                      &clock);
    Started<QTimeZone> preparing(recorder.backend->prepare());
    ASSERT_TRUE(preparing.finish(&clock, 1.5));
    ASSERT_TRUE(preparing.failure());
    try {
        std::rethrow_exception(preparing.failure());
    } catch (const NVRControlConnection::ConnectionError &error) {
        // The code reported is the one from the second attempt.
        EXPECT_EQ(error.code(), -5);
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
    }
    // A failed prepare leaves the backend with no connection.
    EXPECT_FALSE(recorder.backend->connection());
}

TEST(FoscamPlaybackBackend, AnUnansweredClockTimesOutEachAttemptAndReleasesIt)
{
    VirtualClock clock;
    Recorder recorder({ QStringLiteral("silent-query@CTRL") }, &clock);
    Started<QTimeZone> preparing(recorder.backend->prepare());
    // A limit of 25 rather than 1.5 lets the 20 s answer deadlines elapse as well as the pause.
    ASSERT_TRUE(preparing.finish(&clock, 25));
    EXPECT_EQ(preparing.failureText(), QStringLiteral("the NVR did not answer in time"));
    // 20 s, the pause, 20 s.
    EXPECT_DOUBLE_EQ(clock.seconds(), 41.0);
    // The failed attempts give their connection back.
    EXPECT_FALSE(recorder.backend->connection());
}

// Queries still waiting when the backend is torn down and destroyed finish with empty answers, and
// the connection they used is no longer usable.
TEST(FoscamPlaybackBackend, QueriesInFlightAcrossATeardownAnswerEmptyAndTouchNothing)
{
    Recorder recorder;
    runTask(recorder.backend->prepare());
    // Both calls wait for their answers when the backend goes; no answer can have been read
    // before the loop runs again.
    Started<QSet<int>> days(recorder.backend->recordingDays(2026, 3, QTimeZone::utc()));
    Started<QList<PlaybackSegment>> spans(recorder.backend->segments(recorder.camera(2), kDayStart, kDayEnd));
    const std::shared_ptr<NVRControlConnection> held = recorder.backend->connection();
    recorder.backend->teardown();
    // The backend is gone before either task resumes, so neither can read an answer into it.
    recorder.backend.reset();
    ASSERT_TRUE(days.finish());
    ASSERT_TRUE(spans.finish());
    EXPECT_TRUE(days.value() && days.value()->isEmpty());
    EXPECT_TRUE(spans.value() && spans.value()->isEmpty());
    EXPECT_FALSE(held->isUsable());
}

TEST(FoscamPlaybackBackend, KeepsTheBackendContract)
{
    Recorder recorder;
    checkBackendMakesEnginesOnlyWhilePrepared(*recorder.backend, kDayStart);

    // Listening on port 0 picks a free port, and the listener closes at the end of the scope,
    // leaving a local port with nothing listening.
    quint16 closed = 0;
    {
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost, 0);
        closed = listener.serverPort();
    }
    const CameraConfig gone
        = playbackCamera(QStringLiteral("gone"), QStringLiteral("127.0.0.1"), closed, NVRChannelIndex { 0 });
    // Shares the recorder's pool but sets no clock.
    FoscamPlaybackBackend::Dependencies dependencies;
    dependencies.pool = &recorder.pool;
    dependencies.openContext = testOpenContext();
    FoscamPlaybackBackend unreachable(gone, QStringLiteral("secret"), dependencies);
    checkUnreachableBackendAnswersEmpty(unreachable, gone, kDayStart);
}
