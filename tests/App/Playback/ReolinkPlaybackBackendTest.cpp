// The Reolink playback backend against the HTTP API simulator (tests/peers/reolink_http_peer.py)
// and, for the pictures, the Baichuan simulator replaying the same catalogue.
#include "App/Playback/ReolinkPlaybackBackend.h"
#include "App/Playback/PlaybackBackendTestSupport.h"
#include "Base/Error.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Reolink/BaichuanPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Streaming/ReolinkPlaybackMultiplexer.h"
#include "support/PlaybackConformance.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

constexpr int kZone = 3600; // the recorder's zone: UTC+1
// 2024-03-05 00:00:00 in the recorder's zone.
constexpr quint32 kDayStart = 1'709'593'200;
// The last second of the same day, so the pair covers the day inclusively.
constexpr quint32 kDayEnd = kDayStart + 86'399;
// Instants in the recorder's day: at(8, 30, 0) is kDayStart + 30 600, and day = 1 adds 86 400 to
// reach the 6th.
constexpr quint32 at(int hour, int minute, int second, int day = 0)
{
    return kDayStart + quint32(day * 86'400 + hour * 3600 + minute * 60 + second);
}

// Turns an instant into the [year, month, day, hour, minute, second] array of the simulator's
// catalogue, in the UTC+1 zone; wall(at(8, 0, 0)) is [2024, 3, 5, 8, 0, 0].
nlohmann::json wall(quint32 instant)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(instant, QTimeZone(kZone));
    return { local.date().year(), local.date().month(),  local.date().day(),
             local.time().hour(), local.time().minute(), local.time().second() };
}

// A port that was just free and is left without a listener, or 0 if listening failed.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class ReolinkPlaybackBackendTest : public ::testing::Test
{
protected:
    // Builds the H.264 clip once for the whole suite: 20 buffers at 10 frames a second make two
    // seconds of pictures, with the time overlaid.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        // Ten pictures a second and a key frame every second, so every second can be entered.
        const QString clip = s_dir->filePath(QStringLiteral("clip.h264"));
        const int exit = QProcess::execute(
            QStringLiteral("gst-launch-1.0"),
            QStringLiteral("-q videotestsrc num-buffers=20 pattern=ball ! "
                           "video/x-raw,format=I420,width=64,height=64,framerate=10/1 ! timeoverlay ! "
                           "x264enc threads=1 bframes=0 key-int-max=10 speed-preset=ultrafast "
                           "option-string=scenecut=0:min-keyint=10 ! "
                           "video/x-h264,stream-format=byte-stream,alignment=au ! filesink location=%1")
                .arg(clip)
                .split(u' '));
        // When gst-launch fails the clip path stays empty, and only the test that needs pictures
        // fails on it.
        s_clip = exit == 0 ? clip : QString();
    }
    // Deleting the directory removes the clip; s_dir is reset so a later suite setup starts from
    // nothing.
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    // Channel 0: two files on the 5th, one on the 6th, and one that ends where it starts;
    // channel 2: one file on the 5th.
    void SetUp() override
    {
        // Each test writes a fresh catalogue into its own directory; failSearch takes m_failing,
        // the channels whose listing the simulator fails, empty unless a subclass set it first.
        nlohmann::json catalogue = { { "zone", kZone }, { "files", nlohmann::json::object() } };
        auto file = [](quint32 start, quint32 end) {
            return nlohmann::json { { "start", wall(start) }, { "end", wall(end) } };
        };
        // The second file is zero-length and the fourth falls on the 6th, so channel 0's listing
        // for the 5th yields two segments.
        catalogue["files"]["0"]
            = { file(at(8, 0, 0), at(8, 30, 0)), file(at(9, 0, 0), at(9, 0, 0)),
                file(at(9, 10, 0), at(9, 45, 0)), file(at(12, 0, 0, 1), at(12, 10, 0, 1)) };
        // Twenty seconds from 10:00:00, enough for the picture test to start at 10:00:05.
        catalogue["files"]["2"] = { file(at(10, 0, 0), at(10, 0, 20)) };
        catalogue["failSearch"] = m_failing;
        QFile out(m_catalogue);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(catalogue.dump()));
        out.close();
        ASSERT_TRUE(m_http.start(nullptr, 0, { QStringLiteral("--catalogue"), m_catalogue }))
            << m_http.process().errorOutput().toStdString();
        // HTTPS points at a closed port and HTTP at the simulator, so only HTTP can reach it.
        m_options.ports.reolinkHTTPS = closedPort();
        m_options.ports.reolinkHTTP = m_http.port();
        m_options.trust = &m_trust;
    }
    // Every test must end with the recorder signed out and no violations; the backend is torn down
    // before it is destroyed so it can end its sessions, and the wait gives that time to reach the
    // simulator.
    void TearDown() override
    {
        if (m_backend)
            m_backend->teardown();
        m_backend.reset();
        waitUntil([&] { return m_http.state(m_controlFetcher)["openSessions"] == 0; });
        const Json state = m_http.state(m_controlFetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
        EXPECT_EQ(state["openSessions"], 0);
    }

    // mediaPort 0 is the default for tests without pictures; the picture test passes the Baichuan
    // simulator's port.
    CameraConfig camera(int channel, quint16 mediaPort = 0)
    {
        ReolinkNVRChannel nvr;
        nvr.channel = channel;
        nvr.uid = QStringLiteral("95270000ABCDEFGH");
        nvr.mediaPort = mediaPort;
        return playbackCamera(QStringLiteral("Channel %1").arg(channel), QStringLiteral("127.0.0.1"), 554,
                              nvr);
    }
    // Replaces any earlier backend; the reference stays valid until the next make or TearDown,
    // since m_backend owns it.
    ReolinkPlaybackBackend &make(const QList<CameraConfig> &cameras,
                                 const QString &password = QStringLiteral("secret"))
    {
        ReolinkPlaybackBackend::Dependencies dependencies;
        dependencies.fetcher = &m_fetcher;
        dependencies.options = m_options;
        m_backend = std::make_unique<ReolinkPlaybackBackend>(cameras, password, dependencies);
        return *m_backend;
    }
    // The simulator's log of API commands, read through the control fetcher rather than the
    // backend's own.
    QStringList commands() { return m_http.commands(m_controlFetcher); }
    // Empties that log so the next check sees only commands sent after it.
    void clearLog() { m_http.control(m_controlFetcher, Json::parse(R"({"clearLog": true})")); }

    static inline QTemporaryDir *s_dir = nullptr;
    static inline QString s_clip;

    // SetUp writes it into the catalogue, so a subclass must set it before calling the base SetUp.
    nlohmann::json m_failing = nlohmann::json::array();
    // Declared before the members built from its paths, which rely on declaration order to be
    // initialized after it.
    QTemporaryDir m_dir;
    QString m_catalogue = m_dir.filePath(QStringLiteral("catalogue.json"));
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    TrustStore m_controlTrust { m_dir.filePath(QStringLiteral("control-trust.conf")) };
    URLSessionFetcher m_controlFetcher { m_controlTrust };
    // Filled by SetUp with the ports and trust store, then copied into each backend's dependencies
    // by make.
    CameraManagement::Options m_options;
    ReolinkPeer m_http;
    std::unique_ptr<ReolinkPlaybackBackend> m_backend;
};

class ReolinkPlaybackBackendFailingChannel : public ReolinkPlaybackBackendTest
{
protected:
    void SetUp() override
    {
        // Channel 0's listing fails while channel 2 keeps working.
        m_failing = { 0 };
        ReolinkPlaybackBackendTest::SetUp();
    }
};

} // namespace

TEST(ReolinkPlaybackBackendTables, FilesBecomeWholeSecondsInTheRecorderZone)
{
    // The planner turns calendar fields into instants in the UTC+1 zone.
    const ReolinkReplayPlanner planner { QTimeZone(kZone) };
    auto fields = [](std::optional<int> y, std::optional<int> mo, std::optional<int> d, int h, int mi,
                     int s) { return BaichuanCalendarFields { y, mo, d, h, mi, s }; };
    // Only files with complete, real dates, instants from 1970 through 2106 and an end after the
    // start survive; a file over midnight is kept whole.
    const QList<ReolinkCameraAPI::RecordingFile> files {
        { fields(2024, 3, 5, 8, 0, 0), fields(2024, 3, 5, 8, 30, 0) }, // kept
        { fields(2024, 3, 5, 9, 0, 0), fields(2024, 3, 5, 9, 0, 0) }, // ends where it starts
        { fields(2024, 3, 5, 9, 0, 0), fields(2024, 3, 5, 8, 0, 0) }, // ends before it starts
        { fields(2024, 2, 30, 1, 0, 0), fields(2024, 3, 1, 1, 0, 0) }, // February 30th
        { fields(std::nullopt, 3, 5, 1, 0, 0), fields(2024, 3, 5, 2, 0, 0) }, // no year
        { fields(1969, 12, 31, 23, 0, 0), fields(2024, 3, 5, 2, 0, 0) }, // before 1970
        { fields(2107, 1, 1, 0, 0, 0), fields(2107, 1, 1, 1, 0, 0) }, // past 2106
        { fields(2024, 3, 5, 23, 50, 0), fields(2024, 3, 6, 0, 10, 0) }, // over midnight: kept
    };
    // The midnight-crossing file ends at 00:10 on the 6th, hence day = 1.
    const QList<ReolinkRecordingFile> expected { { at(8, 0, 0), at(8, 30, 0) },
                                                 { at(23, 50, 0), at(0, 10, 0, 1) } };
    EXPECT_EQ(ReolinkPlaybackBackend::convert(files, planner), expected);

    // The engine's channels: a later camera with the same channel wins; other transports none.
    ReolinkNVRChannel first { 1, QStringLiteral("A") };
    ReolinkNVRChannel later { 1, QStringLiteral("B") };
    const QList<CameraConfig> cameras { playbackCamera(QStringLiteral("a"), QStringLiteral("h"), 1, first),
                                        playbackCamera(QStringLiteral("f"), QStringLiteral("h"), 1,
                                                       NVRChannelIndex { 1 }),
                                        playbackCamera(QStringLiteral("b"), QStringLiteral("h"), 1, later) };
    // Two cameras map channel 1 and the later one, uid B, wins; the NVRChannelIndex camera adds
    // nothing, leaving one entry.
    const QHash<int, ReolinkNVRChannel> map = ReolinkPlaybackBackend::channelMap(cameras);
    EXPECT_EQ(map.size(), 1);
    EXPECT_EQ(map.value(1).uid, QStringLiteral("B"));
}

TEST_F(ReolinkPlaybackBackendTest, ServesTheZoneTheMonthUnderOneSignInAndTheDaysFiles)
{
    ReolinkPlaybackBackend &backend = make({ camera(0), camera(2) });
    clearLog();
    // prepare signs in, reads the recorder's time and signs out, giving the UTC+1 zone to both the
    // result and the planner.
    const QTimeZone zone = runTask(backend.prepare());
    // The zone is read under the sign-in that checked the account.
    EXPECT_EQ(commands(),
              (QStringList { QStringLiteral("Login"), QStringLiteral("GetTime"), QStringLiteral("Logout") }));
    EXPECT_EQ(backend.api()->activeOperations(), 0);
    EXPECT_EQ(zone.offsetFromUtc(QDateTime::currentDateTimeUtc()), kZone);
    EXPECT_EQ(backend.planner().timeZone().offsetFromUtc(QDateTime::currentDateTimeUtc()), kZone);

    clearLog();
    // March has days 5 and 6 from channel 0 and day 5 from channel 2, so the union is {5, 6}.
    EXPECT_EQ(runTask(backend.recordingDays(2024, 3, zone)), (QSet<int> { 5, 6 }));
    // One sign-in around both channels, signed out when the loop ends.
    EXPECT_EQ(commands(),
              (QStringList { QStringLiteral("Login"), QStringLiteral("Search"), QStringLiteral("Search"),
                             QStringLiteral("Logout") }));
    EXPECT_EQ(backend.api()->activeOperations(), 0);

    // Of channel 0's four files the zero-length one and the one on the 6th drop out, leaving
    // 08:00–08:30 and 09:10–09:45.
    const QList<PlaybackSegment> segments = runTask(backend.segments(camera(0), kDayStart, kDayEnd));
    ASSERT_EQ(segments.size(), 2);
    EXPECT_EQ(segments[0].start, at(8, 0, 0));
    EXPECT_EQ(segments[0].end, at(8, 30, 0));
    EXPECT_EQ(segments[1].start, at(9, 10, 0));
    EXPECT_EQ(segments[1].end, at(9, 45, 0));
    EXPECT_EQ(backend.filesByChannel().value(0).size(), 2);
    // Only cameras with a Reolink transport have a channel.
    EXPECT_EQ(backend.channel(camera(2)), 2);
    EXPECT_EQ(
        backend.channel(playbackCamera(QStringLiteral("f"), QStringLiteral("h"), 1, NVRChannelIndex { 2 })),
        std::nullopt);
    // This backend gives no events and no snapshots here.
    EXPECT_TRUE(runTask(backend.events(camera(0), kDayStart, kDayEnd)).isEmpty());
    EXPECT_EQ(runTask(backend.snapshot(camera(0), PlaybackEvent {}, nullptr)), std::nullopt);

    // The engine gets what was listed before it and what is listed while it lives.
    std::unique_ptr<PlaybackEngine> made = backend.makeEngine(kDayStart, kDayEnd, kDayStart);
    auto *engine = qobject_cast<ReolinkPlaybackMultiplexer *>(made.get());
    ASSERT_TRUE(engine);
    // Channel 0 was listed before the engine existed; channel 2 reaches the engine only once its
    // segments are listed below.
    EXPECT_EQ(engine->files(0).size(), 2);
    EXPECT_TRUE(engine->files(2).isEmpty());
    runTask(backend.segments(camera(2), kDayStart, kDayEnd));
    EXPECT_EQ(engine->files(2), (QList<ReolinkRecordingFile> { { at(10, 0, 0), at(10, 0, 20) } }));
    engine->stop();

    // After teardown the API and the listing cache are gone, and further calls answer empty.
    backend.teardown();
    EXPECT_FALSE(backend.api());
    EXPECT_TRUE(backend.filesByChannel().isEmpty());
    EXPECT_TRUE(runTask(backend.recordingDays(2024, 3, zone)).isEmpty());
    EXPECT_TRUE(runTask(backend.segments(camera(0), kDayStart, kDayEnd)).isEmpty());
}

TEST_F(ReolinkPlaybackBackendFailingChannel, AFailingChannelHidesNoOtherDays)
{
    ReolinkPlaybackBackend &backend = make({ camera(0), camera(2) });
    const QTimeZone zone = runTask(backend.prepare());
    // Channel 0's Search fails, yet channel 2's day 5 still comes through.
    EXPECT_EQ(runTask(backend.recordingDays(2024, 3, zone)), (QSet<int> { 5 }));
    // A channel whose files cannot be listed is no channel without files.
    EXPECT_THROW(runTask(backend.segments(camera(0), kDayStart, kDayEnd)), Error);
    EXPECT_EQ(runTask(backend.segments(camera(2), kDayStart, kDayEnd)).size(), 1);
}

TEST_F(ReolinkPlaybackBackendTest, AListingThatFailsKeepsTheFilesListedLast)
{
    ReolinkPlaybackBackend &backend = make({ camera(0) });
    runTask(backend.prepare());
    std::unique_ptr<PlaybackEngine> made = backend.makeEngine(kDayStart, kDayEnd, kDayStart);
    auto *engine = qobject_cast<ReolinkPlaybackMultiplexer *>(made.get());
    ASSERT_TRUE(engine);
    ASSERT_EQ(runTask(backend.segments(camera(0), kDayStart, kDayEnd)).size(), 2);
    ASSERT_EQ(engine->files(0).size(), 2);

    // Today's refresh asks again and the recorder fails: the files stay, for the engine too.
    m_http.control(m_controlFetcher, Json::parse(R"({"faults": {"Search": "status500"}})"));
    EXPECT_THROW(runTask(backend.segments(camera(0), kDayStart, kDayEnd)), Error);
    EXPECT_EQ(engine->files(0).size(), 2);
    EXPECT_EQ(backend.filesByChannel().value(0).size(), 2);
    m_http.control(m_controlFetcher, Json::parse(R"({"faults": {}})"));
    engine->stop();
}

TEST_F(ReolinkPlaybackBackendTest, AWrongPasswordFailsPrepareWithoutTheSecret)
{
    // The wrong password contains "hunter2", which the log text checked below must not contain.
    ReolinkPlaybackBackend &backend = make({ camera(0) }, QStringLiteral("hunter2-wrong"));
    try {
        runTask(backend.prepare());
        ADD_FAILURE() << "prepare() succeeded";
    } catch (const CameraManagementError &error) {
        EXPECT_EQ(error.userText(), QStringLiteral("Reolink camera rejected the username or password."));
        EXPECT_FALSE(error.logText().contains(QStringLiteral("hunter2")));
    }
    // A failed prepare leaves no API, and calendar queries then answer empty.
    EXPECT_FALSE(backend.api());
    EXPECT_TRUE(runTask(backend.recordingDays(2024, 3, QTimeZone(kZone))).isEmpty());
}

TEST_F(ReolinkPlaybackBackendTest, ATeardownDuringTheMonthLoopEndsItsSignInOnce)
{
    ReolinkPlaybackBackend &backend = make({ camera(0), camera(2) });
    const QTimeZone zone = runTask(backend.prepare());
    // Each reply is delayed 300 ms and the log is cleared, so the month loop is still running when
    // the teardown comes.
    m_http.control(m_controlFetcher, Json::parse(R"({"delayMs": 300, "clearLog": true})"));
    // Started runs the month query alongside the test instead of awaiting it.
    Started<QSet<int>> days(backend.recordingDays(2024, 3, zone));
    ASSERT_TRUE(waitUntil([&] { return commands().contains(QStringLiteral("Search")); }, 20s));
    backend.teardown();
    // Teardown and destruction of the backend both happen while the query is still suspended.
    m_backend.reset();
    // With no virtual clock the loop just runs until the query ends, for up to 60 seconds of real
    // time.
    ASSERT_TRUE(days.finish());
    // The interrupted query ends with an empty set rather than an exception.
    EXPECT_TRUE(days.value() && days.value()->isEmpty());
    // The loop stopped at the teardown and its one sign-in was ended once.
    ASSERT_TRUE(waitUntil([&] { return commands().contains(QStringLiteral("Logout")); }, 20s));
    const QStringList sent = commands();
    EXPECT_EQ(sent.count(QStringLiteral("Login")), 1) << sent.join(u' ').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("Logout")), 1) << sent.join(u' ').toStdString();
    EXPECT_EQ(sent.last(), QStringLiteral("Logout"));
}

TEST_F(ReolinkPlaybackBackendTest, TheDaysEngineShowsTheRecordedSecond)
{
    ASSERT_FALSE(s_clip.isEmpty()) << "gst-launch could not make the clip";
    // The Baichuan simulator serves pictures for the same catalogue from the clip, at ten pictures
    // a second.
    BaichuanPeer media({ QStringLiteral("--catalogue"), m_catalogue, QStringLiteral("--clip"), s_clip,
                         QStringLiteral("--fps"), QStringLiteral("10") });
    // Zero means the simulator did not start; its output is printed on failure.
    const quint16 mediaPort = media.start();
    ASSERT_NE(mediaPort, 0) << media.all().toStdString();

    ReolinkPlaybackBackend &backend = make({ camera(2, mediaPort) });
    runTask(backend.prepare());
    // The engine starts at 10:00:05, five seconds into channel 2's only file, before that file has
    // been listed.
    std::unique_ptr<PlaybackEngine> engine = backend.makeEngine(kDayStart, kDayEnd, at(10, 0, 5));
    ASSERT_TRUE(engine);
    // A listing made after the engine exists still reaches it, as in the first fixture test.
    runTask(backend.segments(camera(2, mediaPort), kDayStart, kDayEnd));
    QList<quint32> positions;
    // Positions are recorded from the start, so the first one is where playback began.
    engine->setOnPositionChange([&](quint32 position) { positions.append(position); });
    NVRPlaybackChannelSource *source = engine->channelSource(2);
    engine->setActiveChannels({ 2 });
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive() && !positions.isEmpty(); }, 30s))
        << media.all().toStdString();
    // The key frame every second lets playback begin exactly at the requested second.
    EXPECT_EQ(positions.first(), at(10, 0, 5));
    EXPECT_TRUE(source->latestFrame().has_value());
    engine->stop();
}

TEST_F(ReolinkPlaybackBackendTest, KeepsTheBackendContract)
{
    // The shared conformance checks: engines only while prepared, and an unreachable recorder,
    // here with its HTTP port closed as well, answering empty.
    checkBackendMakesEnginesOnlyWhilePrepared(make({ camera(0) }), kDayStart);

    ReolinkPlaybackBackend::Dependencies dependencies;
    dependencies.fetcher = &m_fetcher;
    dependencies.options = m_options;
    dependencies.options.ports.reolinkHTTP = closedPort();
    ReolinkPlaybackBackend unreachable({ camera(0) }, QStringLiteral("secret"), dependencies);
    checkUnreachableBackendAnswersEmpty(unreachable, camera(0), kDayStart);
}
