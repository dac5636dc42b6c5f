// The Reolink playback engine against the Baichuan peer replaying a catalogue of recordings,
// with the recorded channel source's real decoder.
#include "Streaming/ReolinkPlaybackMultiplexer.h"
#include "Base/Clock.h"
#include "Protocols/Reolink/BaichuanPeer.h"
#include "support/BurnedInSecond.h"
#include "support/PlaybackConformance.h"
#include "support/TestClocks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// Passed to the peer as --fps. It matches the clip's framerate of 10/1, and with key-int-max=10
// that gives one key frame per second.
constexpr int kFps = 10;
constexpr int kZone = 3600; // the recorder's zone: UTC+1
const QString kUid = QStringLiteral("95270000ABCDEFGH");

// 2024-03-05 in the recorder's zone.
constexpr quint32 kDayStart = 1'709'593'200; // 00:00:00
// The day's last second, 86399 s after its start.
constexpr quint32 kDayEnd = kDayStart + 86'399;
// An instant in the recorder's day, e.g. at(10, 0, 4) is kDayStart + 36004.
constexpr quint32 at(int hour, int minute, int second)
{
    return kDayStart + quint32(hour * 3600 + minute * 60 + second);
}

nlohmann::json wall(quint32 instant)
{
    // A fixed-offset zone of 3600 s. The result is the array [year, month, day, hour, minute,
    // second] that the catalogue stores.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(instant, QTimeZone(kZone));
    return { local.date().year(), local.date().month(),  local.date().day(),
             local.time().hour(), local.time().minute(), local.time().second() };
}

struct CatalogueFile
{
    quint32 start;
    quint32 end;
    // Passed per file to the peer, as "refuse" or "stall:1" in the failures test; empty means
    // normal behaviour.
    std::string misbehave;
};

class ReolinkPlaybackMultiplexerTest : public ::testing::Test
{
protected:
    // Builds one clip per suite: 20 buffers at 10 fps is 2 s of H.264 byte stream that the peer
    // serves for every file.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        // One key frame a second, so every second of a file can be entered.
        const QString clip = s_dir->filePath(QStringLiteral("clip.h264"));
        // execute blocks until gst-launch exits. The argument string is split on single spaces
        // into separate arguments.
        const int exit = QProcess::execute(
            QStringLiteral("gst-launch-1.0"),
            QStringLiteral("-q videotestsrc num-buffers=20 pattern=ball ! "
                           "video/x-raw,format=I420,width=64,height=64,framerate=10/1 ! timeoverlay ! "
                           "x264enc threads=1 bframes=0 key-int-max=10 speed-preset=ultrafast "
                           "option-string=scenecut=0:min-keyint=10 ! "
                           "video/x-h264,stream-format=byte-stream,alignment=au ! filesink location=%1")
                .arg(clip)
                .split(u' '));
        // An empty path on failure makes SetUp fail every test instead of running against a
        // missing clip.
        s_clip = exit == 0 ? clip : QString();
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(s_clip.isEmpty()) << "gst-launch could not make the clip"; }
    // The engine is stopped and destroyed before the peer. The 50 ms spin lets queued events run,
    // so errors the peer logs while closing are caught.
    void TearDown() override
    {
        if (m_engine)
            m_engine->stop();
        m_engine.reset();
        spinFor(50ms);
        if (m_peer)
            EXPECT_TRUE(m_peer->errors().isEmpty()) << m_peer->all().toStdString();
    }

    // Writes the catalogue (the same files on every listed channel) and starts the peer.
    void startPeer(const QMap<int, QList<CatalogueFile>> &files, QStringList more = {})
    {
        writeCatalogue(files);
        // Every peer gets the same clip, fps, frame sizes and counter start. Tests add their own
        // flags through more.
        m_peer = std::make_unique<BaichuanPeer>(
            QStringList { QStringLiteral("--catalogue"), m_catalogue, QStringLiteral("--clip"), s_clip,
                          QStringLiteral("--fps"), QString::number(kFps), QStringLiteral("--frame-sizes"),
                          QStringLiteral("700,3000"), QStringLiteral("--counter-start"),
                          QStringLiteral("4294000000") }
            + more);
        // --warm gets 180 s to start rather than 20 s; the 1080p tests note that the first warm
        // run takes a while.
        m_port = m_peer->start(more.contains(QStringLiteral("--warm")) ? 180s : 20s);
        // A zero port means the peer never came up, and its output is shown.
        ASSERT_NE(m_port, 0) << m_peer->all().toStdString();
    }

    void writeCatalogue(const QMap<int, QList<CatalogueFile>> &files)
    {
        // The catalogue has the shape
        // {"zone":3600,"files":{"<channel>":[{start,end,misbehave},...]}}, with channel numbers as
        // string keys.
        nlohmann::json catalogue = { { "zone", kZone }, { "files", nlohmann::json::object() } };
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            nlohmann::json list = nlohmann::json::array();
            for (const CatalogueFile &file : it.value())
                list.push_back({ { "start", wall(file.start) },
                                 { "end", wall(file.end) },
                                 { "misbehave", file.misbehave } });
            catalogue["files"][std::to_string(it.key())] = list;
        }
        QFile out(m_catalogue);
        // Truncate lets a later call replace an earlier catalogue, which the still-being-written
        // test does.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QByteArray::fromStdString(catalogue.dump()));
    }

    // Must follow startPeer, since every channel's mediaPort is m_port. Each channel gets the same
    // uid, and the engine is given the same files the peer's catalogue lists.
    void makeEngine(const QMap<int, QList<CatalogueFile>> &files, quint32 initial = kDayStart,
                    Clock &clock = Clock::system())
    {
        QHash<int, ReolinkNVRChannel> info;
        for (int channel : files.keys()) {
            ReolinkNVRChannel entry;
            entry.channel = channel;
            entry.uid = kUid;
            entry.mediaPort = m_port;
            info.insert(channel, entry);
        }
        // The engine always spans kDayStart to kDayEnd; only the first position varies.
        m_engine = std::make_unique<ReolinkPlaybackMultiplexer>(
            QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("secret"),
            ReolinkReplayPlanner(QTimeZone(kZone)), info, kDayStart, kDayEnd, initial, clock);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QList<ReolinkRecordingFile> list;
            for (const CatalogueFile &file : it.value())
                list.append({ file.start, file.end });
            m_engine->setFiles(it.key(), list);
        }
        // Every reported second is appended to m_reports, which the tests compare whole.
        m_engine->setOnPositionChange([this](quint32 second) { m_reports.append(second); });
    }

    QStringList replays() { return m_peer->lines(QStringLiteral("REPLAY")); }
    bool sawReplay(quint32 fileStart, quint32 from, int channel = 0)
    {
        // Matches the peer's REPLAY line by prefix. The trailing space keeps from=…5 from also
        // matching from=…50.
        const QString prefix = QStringLiteral("REPLAY channel=%1 file=%2 from=%3 ")
                                   .arg(channel)
                                   .arg(BaichuanMessages::fileName(
                                       channel, ReolinkReplayPlanner(QTimeZone(kZone)).components(fileStart)))
                                   .arg(from);
        return !m_peer->line(prefix).isEmpty();
    }
    // Goes through the engine, so the status read is that of the source the engine drives.
    SourceStatus status(int channel) { return m_engine->channelSource(channel)->status(); }
    // Runs the loop until the last position reported is `second`. A report is posted once its
    // picture is shown, so it may come after the channel's run has ended.
    bool lastReportBecomes(quint32 second, std::chrono::milliseconds timeout = 10s)
    {
        // Only the last report matters; earlier reports may be anything.
        return waitUntil([&] { return !m_reports.isEmpty() && m_reports.last() == second; }, timeout);
    }
    // Gives 0 when nothing was reported, for use in failure messages.
    quint32 lastReport() const { return m_reports.isEmpty() ? 0 : m_reports.last(); }

    // Suite-wide and made once, because making the clip takes a gst-launch run.
    static inline QTemporaryDir *s_dir = nullptr;
    static inline QString s_clip;

    QTemporaryDir m_dir;
    // m_dir is declared first, so it already exists when this path is taken from it.
    QString m_catalogue = m_dir.filePath(QStringLiteral("catalogue.json"));
    std::unique_ptr<BaichuanPeer> m_peer;
    quint16 m_port = 0;
    std::unique_ptr<ReolinkPlaybackMultiplexer> m_engine;
    QList<quint32> m_reports;
};

} // namespace

TEST_F(ReolinkPlaybackMultiplexerTest, OneChannelPlaysFileAfterFileOverTheGapAndFinishes)
{
    const QMap<int, QList<CatalogueFile>> files {
        { 2, { { at(10, 0, 0), at(10, 0, 4) }, { at(10, 0, 9), at(10, 0, 12) } } }
    };
    startPeer(files);
    // Starting at 09:00, before any file, the engine goes to the first file's start.
    makeEngine(files, at(9, 0, 0));
    m_engine->setPlaybackRate(4);
    m_engine->channelSource(2);
    m_engine->setActiveChannels({ 2 });

    // The files end at 10:00:04 and 10:00:12 and each end second is left out, so 10:00:11 is the
    // last second reported.
    ASSERT_TRUE(lastReportBecomes(at(10, 0, 11), 20s)) << m_peer->all().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !m_engine->isRunning(2); }));
    // Seconds in order, once each, over both files and not in the gap.
    const QList<quint32> expected { at(10, 0, 0), at(10, 0, 1),  at(10, 0, 2), at(10, 0, 3),
                                    at(10, 0, 9), at(10, 0, 10), at(10, 0, 11) };
    EXPECT_EQ(m_reports, expected);
    EXPECT_TRUE(status(2).isLive()) << status(2).errorText().toStdString(); // the decoder showed frames
    EXPECT_TRUE(sawReplay(at(10, 0, 0), at(10, 0, 0), 2));
    EXPECT_TRUE(sawReplay(at(10, 0, 9), at(10, 0, 9), 2));
    // One replay request per file, and with a single channel the request names the main stream.
    EXPECT_EQ(m_peer->lines(QStringLiteral("RECV id=13")).size(), 2);
    EXPECT_TRUE(m_peer->line(QStringLiteral("RECV id=13")).contains(QStringLiteral("stream=mainStream")));
    EXPECT_EQ(m_peer->lines(QStringLiteral("CONNECTED")).size(), 1); // one connection for both files
}

TEST_F(ReolinkPlaybackMultiplexerTest, SeeksEnterTheFileAtTheSecondOrTheNextFileOrShowNoRecording)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) }, { at(10, 1, 0), at(10, 1, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day } };
    startPeer(files);
    // 11:00 is after both files.
    makeEngine(files, at(11, 0, 0));
    int refreshes = 0;
    m_engine->setFileRefresher([&refreshes](int) {
        ++refreshes;
        // The refresher yields no files, so the channel ends with no recording. Its count shows it
        // was asked exactly once.
        return []() -> QCoro::Task<QList<ReolinkRecordingFile>> { co_return {}; }();
    });
    m_engine->setActiveChannels({ 0 });
    EXPECT_TRUE(waitUntil([&] { return !m_engine->isRunning(0); }));
    EXPECT_EQ(status(0), SourceStatus::error(QStringLiteral("No recording at this time")))
        << status(0).errorText().toStdString(); // nothing at or after 11:00, and the refresher adds none
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(replays().isEmpty());

    m_engine->seek(QDateTime::fromSecsSinceEpoch(at(10, 0, 12)));
    // Waiting for 10:00:13 ensures more than the first picture was shown.
    ASSERT_TRUE(waitUntil([&] { return m_reports.contains(at(10, 0, 13)); }, 15s))
        << m_peer->all().toStdString();
    EXPECT_TRUE(sawReplay(at(10, 0, 0), at(10, 0, 12)));
    // The first report is the seek's second, not the start of the file it falls in.
    EXPECT_EQ(m_reports.first(), at(10, 0, 12)); // the first frame shown is the asked second

    m_reports.clear();
    m_engine->seek(QDateTime::fromSecsSinceEpoch(at(10, 0, 40))); // in the gap: the next file's start
    ASSERT_TRUE(waitUntil([&] { return m_reports.contains(at(10, 1, 1)); }, 15s))
        << m_peer->all().toStdString();
    EXPECT_TRUE(sawReplay(at(10, 1, 0), at(10, 1, 0)));
    EXPECT_EQ(m_reports.first(), at(10, 1, 0));
}

TEST_F(ReolinkPlaybackMultiplexerTest, ChannelsPlayInStepOnTheSubStreamAndTheLowestMovesThePosition)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day }, { 1, day }, { 2, day }, { 3, day } };
    startPeer(files);
    makeEngine(files, at(10, 0, 5));
    // Given unordered; the lowest active channel, 1, is the one that moves the position.
    m_engine->setActiveChannels({ 3, 1, 2 });
    ASSERT_TRUE(waitUntil([&] { return m_reports.contains(at(10, 0, 7)); }, 15s))
        << m_peer->all().toStdString();
    for (int channel : { 1, 2, 3 }) {
        EXPECT_TRUE(sawReplay(at(10, 0, 0), at(10, 0, 5), channel)) << channel;
        EXPECT_TRUE(waitUntil([&] { return status(channel).isLive(); })) << channel;
    }
    // One connection per channel.
    EXPECT_EQ(m_peer->lines(QStringLiteral("CONNECTED")).size(), 3);
    // With three channels shown, each asks for the sub stream, whereas the single-channel test
    // asks for the main stream.
    EXPECT_EQ(m_peer->lines(QStringLiteral("RECV id=13")).filter(QStringLiteral("stream=subStream")).size(),
              3);
    EXPECT_EQ(m_reports.first(), at(10, 0, 5));

    // Channel 0 joins at once: the position now follows it.
    m_reports.clear();
    m_engine->setActiveChannels({ 0, 1, 2, 3 });
    ASSERT_TRUE(waitUntil([&] { return m_reports.size() >= 2; }, 15s)) << m_peer->all().toStdString();
    // Three replays before, plus four after channel 0 joins: the three running channels replay
    // again, and the connection count shows they keep their connections.
    EXPECT_TRUE(waitUntil([&] { return m_peer->lines(QStringLiteral("REPLAY")).size() == 7; }))
        << m_peer->all().toStdString();
    EXPECT_EQ(m_peer->lines(QStringLiteral("CONNECTED")).size(), 4); // the others keep theirs
}

TEST_F(ReolinkPlaybackMultiplexerTest, APausedEnginePreviewsOneFramePerChannelAndResumesFromThere)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day }, { 1, day } };
    startPeer(files);
    makeEngine(files, at(10, 0, 0));
    m_engine->pause();
    m_engine->seek(QDateTime::fromSecsSinceEpoch(at(10, 0, 20)));
    m_engine->setActiveChannels({ 0, 1 });
    // Paused, each channel fetches one picture and stops. The peer's two STOPPED lines show both
    // streams ended before the runs were over.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !m_engine->isRunning(0) && !m_engine->isRunning(1)
                && m_peer->lines(QStringLiteral("STOPPED")).size() >= 2;
        },
        15s))
        << m_peer->all().toStdString();
    // The preview reports the seek's second once and then nothing more.
    EXPECT_EQ(m_reports, QList<quint32> { at(10, 0, 20) });
    EXPECT_DOUBLE_EQ(m_engine->position(), at(10, 0, 20));
    EXPECT_TRUE(waitUntil([&] { return status(0).isLive() && status(1).isLive(); }));

    m_engine->setPlaybackRate(8); // stored only while paused
    EXPECT_EQ(m_engine->speed(), 8);
    m_engine->setPlaybackRate(2);
    // Resumes at 2x; the 8 set earlier was replaced before it took effect.
    m_engine->resume();
    ASSERT_TRUE(waitUntil([&] { return m_reports.contains(at(10, 0, 21)); }, 15s))
        << m_peer->all().toStdString();
    EXPECT_TRUE(sawReplay(at(10, 0, 0), at(10, 0, 20), 1));
    // No download at 2x, unlike the 8x test that follows.
    EXPECT_TRUE(m_peer->lines(QStringLiteral("DOWNLOAD")).isEmpty());
}

TEST_F(ReolinkPlaybackMultiplexerTest, EightTimesDownloadsTheRestOfEachFile)
{
    // The files overlap from 10:00:15 to 10:00:20, and playback starts at 10:00:04.
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 20) }, { at(10, 0, 15), at(10, 0, 40) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day } };
    startPeer(files);
    makeEngine(files, at(10, 0, 4));
    m_engine->setPlaybackRate(8);
    m_engine->setActiveChannels({ 0 });
    ASSERT_TRUE(waitUntil([&] { return !m_engine->isRunning(0); }, 20s)) << m_peer->all().toStdString();
    const QStringList downloads = m_peer->lines(QStringLiteral("DOWNLOAD"));
    // One download per file, each from where playback stood to the file's end.
    ASSERT_EQ(downloads.size(), 2) << m_peer->all().toStdString();
    EXPECT_EQ(downloads[0],
              QStringLiteral("DOWNLOAD channel=0 from=%1 to=%2").arg(at(10, 0, 4)).arg(at(10, 0, 20)));
    // The overlapping file is entered where the first one stopped.
    EXPECT_EQ(downloads[1],
              QStringLiteral("DOWNLOAD channel=0 from=%1 to=%2").arg(at(10, 0, 20)).arg(at(10, 0, 40)));
    // The second file ends at 10:00:40, which is left out, so 10:00:39 is the last second.
    EXPECT_TRUE(lastReportBecomes(at(10, 0, 39))) << lastReport();
    // Every download closes its connection.
    EXPECT_EQ(m_peer->lines(QStringLiteral("CONNECTED")).size(), 2);
}

TEST_F(ReolinkPlaybackMultiplexerTest, FailuresShowOnTheTileAndTheChannelRetries)
{
    // Channel 0's file is refused; channel 1's goes silent after a second of media.
    const QMap<int, QList<CatalogueFile>> files { { 0, { { at(10, 0, 0), at(10, 0, 30), "refuse" } } },
                                                  { 1, { { at(10, 0, 0), at(10, 0, 30), "stall:1" } } } };
    startPeer(files);
    makeEngine(files, at(10, 0, 2));
    m_engine->setActiveChannels({ 0, 1 });
    ASSERT_TRUE(waitUntil([&] { return replays().filter(QStringLiteral("channel=0")).size() >= 2; }, 15s))
        << m_peer->all().toStdString();
    // A second REPLAY on channel 0 shows the channel retried after showing the refusal.
    EXPECT_EQ(status(0), SourceStatus::error(QStringLiteral("The NVR has no such recording.")));

    // Silent after a second of media: the watchdog lets the stream go and the file counts as
    // ended early.
    ASSERT_TRUE(waitUntil(
        [&] {
            return status(1)
                == SourceStatus::error(
                       QStringLiteral("The NVR stopped streaming before the end of the recording."));
        },
        15s))
        << m_peer->all().toStdString();
    ASSERT_TRUE(waitUntil([&] { return replays().filter(QStringLiteral("channel=1")).size() >= 2; }, 15s));
    // The retry starts from the shared position (channel 0's) or its own start, whichever is later.
    EXPECT_TRUE(replays().filter(QStringLiteral("channel=1"))[1].contains(
        QStringLiteral("from=%1").arg(at(10, 0, 2))));
}

TEST_F(ReolinkPlaybackMultiplexerTest, ARejectedLoginIsReportedAndNeverTriedAgain)
{
    const QMap<int, QList<CatalogueFile>> files { { 0, { { at(10, 0, 0), at(10, 0, 30) } } } };
    startPeer(files, { QStringLiteral("--login-status"), QStringLiteral("400") });
    // On a virtual clock, advancing a minute fires any timer tied to the clock without waiting for
    // it.
    VirtualClock clock;
    makeEngine(files, at(10, 0, 2), clock);
    QStringList failures;
    m_engine->setOnFailure([&](const QString &text) { failures.append(text); });
    m_engine->setActiveChannels({ 0 });
    const QString rejected = QStringLiteral("The NVR rejected the username or password.");
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, 15s)) << m_peer->all().toStdString();
    EXPECT_EQ(failures, QStringList { rejected });
    EXPECT_EQ(status(0), SourceStatus::error(rejected));
    // The channel's run is over: no back-off waits to log in again, as the minute shows.
    EXPECT_FALSE(m_engine->isRunning(0));
    clock.advance(60);
    // Still one login after the minute, so no retry ran.
    EXPECT_EQ(m_peer->lines(QStringLiteral("RECV id=1 number=0 login")).size(), 1);
    EXPECT_EQ(failures.size(), 1);
    // Destroyed here, so TearDown finds no engine to stop.
    m_engine->stop();
    m_engine.reset();
}

TEST_F(ReolinkPlaybackMultiplexerTest, AFileStillBeingWrittenGoesOnIntoOneListedLater)
{
    // A recording of today that ends a few seconds from now.
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    const quint32 start = now - 2;
    const quint32 end = now + 2;
    // An hour earlier, so the file falls inside the engine's day.
    const quint32 dayStart = now - 3600;
    QMap<int, QList<CatalogueFile>> files { { 0, { { start, end } } } };
    startPeer(files);
    // Only the channel, uid and media port are set; the two middle fields keep their defaults.
    QHash<int, ReolinkNVRChannel> info { { 0, ReolinkNVRChannel { 0, kUid, {}, {}, m_port } } };
    m_engine = std::make_unique<ReolinkPlaybackMultiplexer>(
        QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("secret"),
        ReolinkReplayPlanner(QTimeZone(kZone)), info, dayStart, dayStart + 86'399, start, Clock::system());
    m_engine->setFiles(0, { { start, end } });
    m_engine->setOnPositionChange([this](quint32 second) { m_reports.append(second); });
    // The recorder lists the next file once the first has ended.
    files[0].append({ end, end + 3 });
    writeCatalogue(files);
    m_engine->setFileRefresher([start, end](int) {
        // start and end are passed as parameters rather than captured. The closure is a temporary
        // gone after this call, while parameters are copied into the coroutine frame the task runs
        // from.
        return [](quint32 s, quint32 e) -> QCoro::Task<QList<ReolinkRecordingFile>> {
            co_return QList<ReolinkRecordingFile> { { s, e }, { e, e + 3 } };
        }(start, end);
    });
    m_engine->setActiveChannels({ 0 });
    ASSERT_TRUE(waitUntil([&] { return !m_engine->isRunning(0); }, 20s)) << m_peer->all().toStdString();
    // The follow-on file is replayed from its own start.
    EXPECT_TRUE(sawReplay(end, end)) << m_peer->all().toStdString();
    // The second file ends at end + 3, which is left out, so end + 2 is the last second.
    EXPECT_TRUE(lastReportBecomes(end + 2)) << lastReport();
    // The refreshed list replaced the single file the engine was given.
    EXPECT_EQ(m_engine->files(0).size(), 2);
}

TEST_F(ReolinkPlaybackMultiplexerTest, StopClosesEveryConnectionOnceItsRunHasEnded)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day }, { 1, day } };
    startPeer(files);
    makeEngine(files, at(10, 0, 0));
    m_engine->setActiveChannels({ 0, 1 });
    ASSERT_TRUE(waitUntil([&] { return m_reports.size() >= 2; }, 15s)) << m_peer->all().toStdString();
    // Dropping a channel closes its connection only; the same set again restarts from position.
    m_engine->setActiveChannels({ 0 });
    // Only the dropped channel's connection closes.
    ASSERT_TRUE(waitUntil([&] { return m_peer->lines(QStringLiteral("CLOSED")).size() == 1; }));
    m_engine->stop();
    m_engine.reset(); // the playback screen drops the engine right away
    // Counted after the engine is gone; no further reports may arrive while the remaining
    // connection closes.
    const qsizetype reports = m_reports.size();
    EXPECT_TRUE(waitUntil([&] { return m_peer->lines(QStringLiteral("CLOSED")).size() == 2; }))
        << m_peer->all().toStdString();
    spinFor(300ms);
    EXPECT_EQ(m_reports.size(), reports);
}

// The playhead must not run ahead of the tiles: a second is reported only once a picture of it
// has been decoded and handed on, at a replay's speed, a download's and with key frames only.
TEST_F(ReolinkPlaybackMultiplexerTest, ThePositionMovesOnlyWithPicturesShown)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day } };
    startPeer(files);
    // Each speed gets a new engine against the same peer, covering a replay at 1x and downloads at
    // 8x and 32x.
    for (const int speed : { 1, 8, 32 }) {
        makeEngine(files, at(10, 0, 2));
        // The shared_ptr keeps the counter alive for as long as the sink holds its copy. Being
        // atomic, reads here see increments made wherever the sink runs.
        const auto shown = std::make_shared<std::atomic<int>>(0);
        m_engine->channelSource(0)->setFrameSink([shown](const VideoFrame &) { ++*shown; });
        QList<int> shownAtReport;
        m_engine->setOnPositionChange([&](quint32) { shownAtReport.append(shown->load()); });
        m_engine->setPlaybackRate(speed);
        m_engine->setActiveChannels({ 0 });
        ASSERT_TRUE(waitUntil([&] { return shownAtReport.size() >= 3; }, 20s)) << speed << "x\n"
                                                                               << m_peer->all().toStdString();
        // Report i needs more than i pictures shown, e.g. the third report needs at least three.
        for (int i = 0; i < shownAtReport.size(); ++i)
            EXPECT_GT(shownAtReport[i], i) << speed << "x, report " << i;
        m_engine->stop();
        m_engine.reset();
    }
}

TEST_F(ReolinkPlaybackMultiplexerTest, KeepsTheEngineContract)
{
    const QList<CatalogueFile> day { { at(10, 0, 0), at(10, 0, 30) } };
    const QMap<int, QList<CatalogueFile>> files { { 0, day }, { 1, day } };
    startPeer(files);
    PlaybackEngineConformance setup;
    // m_engine is moved out to the check, so the fixture's TearDown finds no engine.
    setup.makeEngine = [&]() -> std::unique_ptr<PlaybackEngine> {
        makeEngine(files, at(10, 0, 0));
        return std::move(m_engine);
    };
    // Waits 1.5 s in real time, since this engine runs against the real peer.
    setup.letItWork = [](PlaybackEngine &) { spinFor(1500ms); };
    checkPlaybackEngineConformance(setup);
}

// What a camera records (--picture 1080p25): 1920x1080 pictures with a key frame every 2 s; a
// seek to an odd second starts at the key frame before it.
TEST_F(ReolinkPlaybackMultiplexerTest, WhatACameraRecords_PlaysFromTheKeyFrameBeforeTheAskedSecondIn1080p)
{
    const QMap<int, QList<CatalogueFile>> files { { 0, { { at(10, 0, 0), at(10, 0, 30) } } } };
    // Cached in the temporary directory after the first run; the first takes a while.
    startPeer(files,
              { QStringLiteral("--picture"), QStringLiteral("1080p25"), QStringLiteral("--warm"),
                QStringLiteral("%1:10").arg(at(10, 0, 0)) });
    makeEngine(files, at(10, 0, 5));
    NVRPlaybackChannelSource *source = m_engine->channelSource(0);
    m_engine->pause();
    m_engine->setActiveChannels({ 0 });
    // secondShown reads the second burned into the shown picture, counted from local midnight. A
    // seek to 10:00:05 must show the key frame at 36004, i.e. 10:00:04.
    EXPECT_TRUE(waitUntil([&] { return secondShown(*source, QSize(1920, 1080)) == 10 * 3600 + 4; }, 60s))
        << "shows " << secondShown(*source, QSize(1920, 1080)).value_or(-1) << "\n"
        << m_peer->all().toStdString();
    // The position reports the key frame's second, not the one asked for.
    EXPECT_EQ(m_reports, QList<quint32> { at(10, 0, 4) });
}

// A user clicking back and forth over a day: every seek shows its own second, also one back to
// a stretch before every stretch shown so far.
TEST_F(ReolinkPlaybackMultiplexerTest, WhatACameraRecords_EverySeekShowsItsSecondGoingBackwardsToo)
{
    const QMap<int, QList<CatalogueFile>> files { { 0, { { at(10, 0, 0), at(10, 1, 0) } } } };
    startPeer(files,
              { QStringLiteral("--picture"), QStringLiteral("1080p25"), QStringLiteral("--warm"),
                QStringLiteral("%1:50").arg(at(10, 0, 0)) });
    makeEngine(files, at(10, 0, 40));
    NVRPlaybackChannelSource *source = m_engine->channelSource(0);
    m_engine->pause();
    m_engine->setActiveChannels({ 0 });
    // Every second asked for is even. With a key frame every 2 s from 10:00:00, each seek lands on
    // a key frame and must show exactly its second.
    for (const int second : { 40, 30, 20, 10, 0, 40 }) {
        m_engine->seek(QDateTime::fromSecsSinceEpoch(at(10, 0, second)));
        EXPECT_TRUE(
            waitUntil([&] { return secondShown(*source, QSize(1920, 1080)) == 10 * 3600 + second; }, 30s))
            << "seek to 10:00:" << second << " shows " << secondShown(*source, QSize(1920, 1080)).value_or(-1)
            << "\n"
            << m_peer->all().toStdString();
    }
}
