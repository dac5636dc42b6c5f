// The Lumora NVR playback backend: its conversions as tables, and against the server simulator
// (tests/peers/lumora_nvr.py --playback) over its pinned HTTPS API and RTSPS recordings.
#include "App/Playback/LumoraNVRPlaybackBackend.h"
#include "App/Playback/PlaybackBackendTestSupport.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "support/PlaybackConformance.h"
#include "support/TestSupport.h"

#include <QTcpServer>

#include <QTimeZone>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace daze;
using namespace daze::test;

namespace {

// The simulator records from 2024-06-10 00:00:00 UTC for a day: an 8 s loop whose brightness
// tells the recorded second.
constexpr quint32 kDay = 1'717'977'600;
// The last second of the recorded day, inclusive.
constexpr quint32 kDayEnd = kDay + 86'399;

// Parses ISO text with milliseconds. Every row uses a Z suffix, so each time is in UTC.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

// Averages 16 × 16 samples of the first plane around the centre (rows and columns centre−8 to
// centre+7), so 256 samples. The division truncates.
int centreLuma(const VideoFrame &frame)
{
    const AVFrame *picture = frame.picture.get();
    long sum = 0;
    int count = 0;
    for (int y = picture->height / 2 - 8; y < picture->height / 2 + 8; ++y) {
        for (int x = picture->width / 2 - 8; x < picture->width / 2 + 8; ++x) {
            sum += picture->data[0][y * picture->linesize[0] + x];
            ++count;
        }
    }
    return int(sum / count);
}

// Runs the simulator in playback mode. The READY line gives the API port and the certificate
// fingerprint, and a later PLAYBACK line gives the recording port.
struct Server
{
    PeerProcess peer;
    quint16 port = 0;
    quint16 playbackPort = 0;
    QString fingerprint;

    // Returns false if READY does not come within 60 s, or if no nonzero playback port is read.
    bool start()
    {
        const auto ready = peer.start(
            systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--playback") },
            QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        const auto playback = peer.waitForLine(QStringLiteral("PLAYBACK"), 60s);
        if (playback)
            playbackPort = quint16(PeerProcess::field(*playback, QStringLiteral("port")).toUInt());
        return playbackPort != 0;
    }
    // Sends one JSON control line and waits up to 10 s for OK; the result of that wait is ignored.
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        peer.waitForLine(QStringLiteral("OK"), 10s);
    }
    // Asks the simulator how many requests it has served, or returns -1 if no REPORT line arrives
    // within 10 s.
    int requests()
    {
        peer.process().write("{\"report\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("REPORT"), 10s);
        return line ? PeerProcess::field(*line, QStringLiteral("requests")).toInt() : -1;
    }
    // The id serves as both the camera name and the channel's camera id. The RTSPS port in the
    // record is 8322 until prepare replaces it with the server's own.
    CameraConfig camera(const QString &id, bool subStream = false) const
    {
        return playbackCamera(id, QStringLiteral("127.0.0.1"), 8322,
                              LumoraNVRChannel { id, port, fingerprint, subStream });
    }
};

} // namespace

// Starts are floored and ends rounded up to whole seconds: .700 gives 1'714'557'600 and an end
// 300.2 s later gives …901. Spans before 1970, an invalid start, and any bound past the 32-bit
// maximum are rejected, even by a single millisecond.
TEST(LumoraNVRPlaybackBackendTables, SpansAndEventsBecomeWholeSeconds)
{
    using Span = LumoraNVRAPI::Span;
    const struct
    {
        Span span;
        std::optional<PlaybackSegment> segment;
    } spans[] = {
        { { utc("2024-05-01T10:00:00.700Z"), utc("2024-05-01T10:05:00.200Z") },
          PlaybackSegment { 1'714'557'600, 1'714'557'901 } },
        { { utc("2024-05-01T10:00:00Z"), utc("2024-05-01T10:05:00Z") },
          PlaybackSegment { 1'714'557'600, 1'714'557'900 } },
        { { utc("1969-12-31T23:59:59Z"), utc("1970-01-01T00:00:10Z") }, std::nullopt },
        { { utc("2106-02-07T06:28:15Z"), utc("2106-02-07T06:28:15Z") },
          PlaybackSegment { 4'294'967'295u, 4'294'967'295u } },
        { { utc("2106-02-07T06:28:15Z"), utc("2106-02-07T06:28:15.001Z") }, std::nullopt },
        { { utc("2107-01-01T00:00:00Z"), utc("2107-01-01T01:00:00Z") }, std::nullopt },
        { { QDateTime(), utc("2024-05-01T10:05:00Z") }, std::nullopt },
    };
    for (const auto &row : spans) {
        const auto made = LumoraNVRPlaybackBackend::segment(row.span);
        // Presence must agree before the fields are compared.
        ASSERT_EQ(made.has_value(), row.segment.has_value())
            << row.span.start.toString(Qt::ISODateWithMs).toStdString();
        if (made) {
            EXPECT_EQ(made->start, row.segment->start);
            EXPECT_EQ(made->end, row.segment->end);
        }
    }

    using Event = LumoraNVRAPI::Event;
    // Kinds must match in lower case ("Person" and "doorbell" are rejected). Starts are floored
    // (.900 gives …800) and ends rounded up (.200 gives …801). A start before 1970 becomes 0 while
    // its end is kept, unlike a span. A start or end past 32 bits rejects the event.
    const struct
    {
        Event event;
        std::optional<PlaybackEvent> expected;
    } events[] = {
        { { QStringLiteral("motion"), utc("2024-05-01T12:00:00Z"), utc("2024-05-01T12:00:00.200Z"), 7, true },
          PlaybackEvent { PlaybackEvent::Kind::motion, 1'714'564'800, 1'714'564'801u, 7, true } },
        { { QStringLiteral("person"), utc("2024-05-01T12:00:00.900Z"), std::nullopt, -3, false },
          PlaybackEvent { PlaybackEvent::Kind::person, 1'714'564'800, std::nullopt, -3, false } },
        { { QStringLiteral("Person"), utc("2024-05-01T12:00:00Z"), std::nullopt, 1, false }, std::nullopt },
        { { QStringLiteral("doorbell"), utc("2024-05-01T12:00:00Z"), std::nullopt, 1, false }, std::nullopt },
        { { QStringLiteral("face"), utc("1969-07-20T20:17:40Z"), utc("1970-01-01T00:00:05Z"), 2, true },
          PlaybackEvent { PlaybackEvent::Kind::face, 0, 5u, 2, true } },
        { { QStringLiteral("package"), utc("2107-01-01T00:00:00Z"), std::nullopt, 3, false }, std::nullopt },
        { { QStringLiteral("animal"), utc("2106-02-07T06:28:00Z"), utc("2107-01-01T00:00:00Z"), 4, false },
          std::nullopt },
    };
    for (const auto &row : events)
        EXPECT_EQ(LumoraNVRPlaybackBackend::event(row.event), row.expected) << row.event.kind.toStdString();
}

// A span counts every day of the month it touches in the zone. An end at exactly midnight still
// counts the new day (first row: 3 and 4), and parts outside [from, to) are cut off at day 1 and
// day 31.
TEST(LumoraNVRPlaybackBackendTables, DaysCoveredBySpansInTheZone)
{
    const QTimeZone newYork("America/New_York");
    ASSERT_TRUE(newYork.isValid());
    for (const QTimeZone &zone : { QTimeZone::utc(), newYork }) {
        SCOPED_TRACE(zone.id().toStdString());
        // March 2024: New York moves its clocks forward on the 10th.
        const QDateTime from = QDate(2024, 3, 1).startOfDay(zone);
        const QDateTime to = QDate(2024, 4, 1).startOfDay(zone);
        auto local = [&](int day, int hour, int minute, int second = 0) {
            return QDateTime(QDate(2024, 3, day), QTime(hour, minute, second), zone);
        };
        const struct
        {
            LumoraNVRAPI::Span span;
            QSet<int> days;
        } rows[] = {
            { { local(3, 23, 30), QDate(2024, 3, 4).startOfDay(zone) }, { 3, 4 } },
            { { local(3, 23, 30), local(3, 23, 59, 59) }, { 3 } },
            { { QDate(2024, 2, 27).startOfDay(zone), local(2, 10, 0) }, { 1, 2 } },
            { { local(30, 12, 0), QDate(2024, 4, 3).startOfDay(zone) }, { 30, 31 } },
            { { local(9, 22, 0), local(10, 4, 0) }, { 9, 10 } },
            { { QDate(2024, 1, 1).startOfDay(zone), QDate(2024, 1, 5).startOfDay(zone) }, {} },
        };
        for (const auto &row : rows)
            EXPECT_EQ(LumoraNVRPlaybackBackend::days({ row.span }, from, to, zone), row.days)
                << row.span.start.toString(Qt::ISODate).toStdString();
    }

    // Many spans cost one walk each, cut to the month.
    QList<LumoraNVRAPI::Span> many;
    const QDateTime june = QDate(2024, 6, 1).startOfDay(QTimeZone::utc());
    for (int i = 0; i < 100'000; ++i)
        many.append({ june.addSecs(i * 25), june.addSecs(i * 25 + 20) });
    EXPECT_EQ(LumoraNVRPlaybackBackend::days(many, june, june.addMonths(1), QTimeZone::utc()).size(), 29);
}

TEST(LumoraNVRPlaybackBackend, ServesSpansEventsSnapshotsAndTheRecordedSecond)
{
    Server server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    const QList<CameraConfig> cameras { server.camera(QStringLiteral("cam1"), true),
                                        server.camera(QStringLiteral("cam3")),
                                        server.camera(QStringLiteral("odd")) };
    // cam1 uses its substream; "odd" is the camera the simulator gives irregular recordings.
    LumoraNVRPlaybackBackend backend(cameras, QStringLiteral("device-token"));
    ASSERT_TRUE(backend.hasAPI());
    // Before prepare, the port comes from the camera record; prepare replaces it with the server's
    // playback port.
    EXPECT_EQ(backend.rtspsPort(), 8322);

    const QTimeZone zone = runTask(backend.prepare());
    EXPECT_EQ(zone, QTimeZone::systemTimeZone());
    EXPECT_EQ(backend.rtspsPort(), server.playbackPort);

    // One span an hour: every day of June.
    EXPECT_EQ(runTask(backend.recordingDays(2024, 6, zone)).size(), 30);

    const QList<PlaybackSegment> segments = runTask(backend.segments(cameras[0], kDay, kDayEnd));
    // 24 segments in the day, the first covering 0 to 3000 s.
    ASSERT_EQ(segments.size(), 24);
    EXPECT_EQ(segments.first().start, kDay);
    EXPECT_EQ(segments.first().end, kDay + 3000);
    const QList<PlaybackSegment> odd
        = runTask(backend.segments(cameras[2], 1'714'521'600, 1'714'521'600 + 86'399));
    ASSERT_FALSE(odd.isEmpty());
    EXPECT_EQ(odd.first().start, 1'714'564'800u); // 12:00:00.5 floored
    EXPECT_EQ(odd.first().end, 1'714'565'100u);

    const QList<PlaybackEvent> events = runTask(backend.events(cameras[0], kDay, kDayEnd));
    // The first event runs for 30 s from the start of the day, and its id is that start second.
    ASSERT_EQ(events.size(), 96);
    EXPECT_EQ(events.first().start, kDay);
    EXPECT_EQ(events.first().end, kDay + 30);
    EXPECT_EQ(events.first().id, qint64(kDay));
    // The odd camera's events: the kinds it cannot read are dropped, an open one has no end.
    const QList<PlaybackEvent> oddEvents
        = runTask(backend.events(cameras[2], 1'714'521'600, 1'714'521'600 + 86'399));
    const auto open
        = std::find_if(oddEvents.begin(), oddEvents.end(), [](const PlaybackEvent &e) { return e.id == 4; });
    ASSERT_NE(open, oddEvents.end());
    EXPECT_EQ(open->kind, PlaybackEvent::Kind::animal);
    // 43380 s into the odd camera's day.
    EXPECT_EQ(open->start, 1'714'564'980u);
    EXPECT_FALSE(open->end);

    PlaybackEvent withPicture = events.first();
    withPicture.hasSnapshot = true;
    const auto picture = runTask(backend.snapshot(cameras[0], withPicture, nullptr));
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->startsWith("\xff\xd8"));
    // The request count is taken after the fetch so the call below can be shown to make no
    // request.
    const int before = server.requests();
    withPicture.hasSnapshot = false;
    EXPECT_EQ(runTask(backend.snapshot(cameras[0], withPicture, nullptr)), std::nullopt);
    EXPECT_EQ(server.requests(), before);

    // cameras[1] maps to channel 1, the channel the engine plays below. A newly built record with
    // the same id is not recognised.
    EXPECT_EQ(backend.channel(cameras[1]), 1);
    EXPECT_EQ(backend.channel(server.camera(QStringLiteral("cam3"))), std::nullopt); // another camera record

    // The engine shows the asked second: brightness 16 + 28 × (second mod 8).
    const quint32 seek = kDay + 1203;
    std::unique_ptr<PlaybackEngine> engine = backend.makeEngine(kDay, kDayEnd, seek);
    ASSERT_TRUE(engine);
    // The frame sink and the waiting loop both touch lumas, so every access goes through this
    // mutex.
    std::mutex lock;
    std::vector<int> lumas;
    engine->channelSource(1)->setFrameSink([&](const VideoFrame &frame) {
        std::lock_guard guard(lock);
        lumas.push_back(centreLuma(frame));
    });
    QList<quint32> positions;
    engine->setOnPositionChange([&](quint32 position) { positions.append(position); });
    engine->setActiveChannels({ 1 });
    const int wanted = 16 + 28 * int((seek - kDay) % 8);
    // Passes once at least three frames are within 6 of the wanted brightness, with up to 30 s
    // allowed.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard guard(lock);
            return std::count_if(lumas.begin(), lumas.end(), [&](int l) { return std::abs(l - wanted) <= 6; })
                >= 3;
        },
        30s));
    EXPECT_TRUE(waitUntil([&] { return !positions.isEmpty(); }, 30s));
    if (!positions.isEmpty()) {
        // The first reported position must lie between seek − 2 and seek + 5.
        EXPECT_GE(positions.first() + 2, seek);
        EXPECT_LE(positions.first(), seek + 5);
    }
    engine->stop();
}

TEST(LumoraNVRPlaybackBackend, PrepareReportsTheServersRefusalsAndNeedsALumoraCamera)
{
    Server server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    // Each row sets up a single-shot fault on the info call and the error kind prepare must raise
    // for it.
    const struct
    {
        const char *fault;
        LumoraNVRError::Kind kind;
    } rows[] = {
        { R"({"serve_b": true})", LumoraNVRError::Kind::certificateChanged },
        { R"({"answer": {"method": "GET", "path": "/api/v1/info", "status": 401, "format": "json", "times": 1}})",
          LumoraNVRError::Kind::unauthorized },
        { R"({"body": {"method": "GET", "path": "/api/v1/info", "mode": "nonjson", "times": 1}})",
          LumoraNVRError::Kind::malformedResponse },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        server.control(QByteArray(row.fault));
        LumoraNVRPlaybackBackend backend({ server.camera(QStringLiteral("cam1")) },
                                         QStringLiteral("device-token"));
        try {
            runTask(backend.prepare());
            ADD_FAILURE() << "prepare() succeeded";
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), row.kind) << error.logText().toStdString();
            // The error's log text must not contain the device token.
            EXPECT_FALSE(error.logText().contains(QStringLiteral("device-token")));
        }
        // A failed prepare leaves makeEngine returning null.
        EXPECT_FALSE(backend.makeEngine(kDay, kDayEnd, kDay));
        // Clears the fault so the next row starts from a plain server.
        server.control(R"({"clear": true})");
    }

    const CameraConfig foscam
        = playbackCamera(QStringLiteral("f"), QStringLiteral("127.0.0.1"), 1, NVRChannelIndex { 0 });
    // A camera of another transport gives the backend no API to call, and prepare fails as a
    // malformed response.
    LumoraNVRPlaybackBackend notLumora({ foscam }, QStringLiteral("device-token"));
    EXPECT_FALSE(notLumora.hasAPI());
    try {
        runTask(notLumora.prepare());
        ADD_FAILURE() << "prepare() succeeded";
    } catch (const LumoraNVRError &error) {
        EXPECT_EQ(error.kind(), LumoraNVRError::Kind::malformedResponse);
        EXPECT_EQ(error.userText(), QStringLiteral("The NVR's answer could not be read."));
    }
}

TEST(LumoraNVRPlaybackBackend, AnswersInFlightWhenTheBackendGoesAreDropped)
{
    Server server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    const CameraConfig camera = server.camera(QStringLiteral("cam1"));
    auto backend = std::make_unique<LumoraNVRPlaybackBackend>(QList<CameraConfig> { camera },
                                                              QStringLiteral("device-token"));
    runTask(backend->prepare());
    // Delays each answer by half a second, so all four queries are still waiting when the backend
    // goes.
    server.control(R"({"delay": 0.5})");
    PlaybackEvent event;
    event.id = kDay;
    event.hasSnapshot = true;
    Started<QList<PlaybackSegment>> segments(backend->segments(camera, kDay, kDayEnd));
    Started<QList<PlaybackEvent>> events(backend->events(camera, kDay, kDayEnd));
    Started<std::optional<QByteArray>> snapshot(backend->snapshot(camera, event, nullptr));
    Started<QSet<int>> days(backend->recordingDays(2024, 6, QTimeZone::utc()));
    backend->teardown();
    backend.reset();
    ASSERT_TRUE(segments.finish());
    ASSERT_TRUE(events.finish());
    ASSERT_TRUE(snapshot.finish());
    ASSERT_TRUE(days.finish());
    EXPECT_TRUE(segments.value()->isEmpty());
    EXPECT_TRUE(events.value()->isEmpty());
    // The snapshot task itself finished with a value, and that value is an empty optional.
    EXPECT_EQ(*snapshot.value(), std::nullopt);
    EXPECT_TRUE(days.value()->isEmpty());
}

TEST(LumoraNVRPlaybackBackend, KeepsTheBackendContract)
{
    Server server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    LumoraNVRPlaybackBackend backend({ server.camera(QStringLiteral("cam1")) },
                                     QStringLiteral("device-token"));
    checkBackendMakesEnginesOnlyWhilePrepared(backend, kDay);

    quint16 closed = 0;
    {
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost, 0);
        closed = listener.serverPort();
    }
    // Keeps the real fingerprint but points the API at the closed port.
    const CameraConfig gone
        = playbackCamera(QStringLiteral("gone"), QStringLiteral("127.0.0.1"), 8322,
                         LumoraNVRChannel { QStringLiteral("cam1"), closed, server.fingerprint, false });
    LumoraNVRPlaybackBackend unreachable({ gone }, QStringLiteral("device-token"));
    checkUnreachableBackendAnswersEmpty(unreachable, gone, kDay);
}
