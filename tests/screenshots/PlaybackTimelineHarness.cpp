// A small window that shows the playback timeline over a playback model whose recorder answers a
// fixture day (the playback contracts' fake backend and engine), for the screenshot script
// (tests/screenshots/playback_timeline.sh) and for looking at it by hand.
//
//   daze_timeline_harness [--recorder lumora|foscam] [--zoom] [--menu]
//
// lumora: two cameras with detection events of every kind, one still going on; foscam: two
// cameras with recorded spans only. --zoom shows a few minutes around the playhead; --menu opens
// the kinds menu. Prints "SHOWN" once the window is up (and the menu, when asked, is opening).

#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "support/FakePlayback.h"
#include "support/TestClocks.h"

#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

using namespace daze;
using Kind = PlaybackEvent::Kind;

namespace {

// A fixture day in UTC: the harness draws what a recorder of that day would answer.
constexpr quint32 kDay = 1'797'206'400; // 2026-12-14 00:00:00 UTC

PlaybackEvent detection(Kind kind, double from, std::optional<double> to, qint64 id)
{
    PlaybackEvent event;
    event.kind = kind;
    event.start = kDay + quint32(from);
    if (to)
        event.end = kDay + quint32(*to);
    event.id = id;
    return event;
}

CameraConfig recorded(const QString &name, bool lumora)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = name;
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = lumora ? 8554 : 88;
    if (lumora) {
        LumoraNVRChannel channel;
        channel.cameraID = name;
        channel.httpsPort = 8443;
        camera.transport = channel;
    } else {
        camera.transport = NVRChannelIndex { name == QStringLiteral("yard") ? 1 : 0 };
    }
    return camera;
}

void fillDay(test::FakePlaybackBackend &backend, const QUuid &front, const QUuid &yard, bool withEvents)
{
    backend.zone = QTimeZone::utc();
    backend.channelsByCamera = { { front, 0 }, { yard, 1 } };
    QList<PlaybackSegment> frontSpans;
    QList<PlaybackSegment> yardSpans;
    // Front: recorded most of the day in hour-long files with gaps; yard: motion-triggered clips.
    for (int hour = 0; hour < 20; ++hour) {
        if (hour != 3 && hour != 4 && hour != 11)
            frontSpans.append({ kDay + quint32(hour * 3600), kDay + quint32(hour * 3600 + 3300) });
    }
    for (int clip = 0; clip < 60; ++clip)
        yardSpans.append({ kDay + quint32(clip * 1300 + 600), kDay + quint32(clip * 1300 + 900) });
    backend.segmentsByCamera[front] = frontSpans;
    backend.segmentsByCamera[yard] = yardSpans;
    if (!withEvents)
        return;
    QList<PlaybackEvent> frontEvents;
    qint64 id = 1;
    for (int i = 0; i < 40; ++i)
        frontEvents.append(detection(Kind::motion, 1800 + i * 1700, 1800 + i * 1700 + 240, id++));
    for (int i = 0; i < 12; ++i)
        frontEvents.append(detection(Kind::person, 2000 + i * 5900, 2000 + i * 5900 + 90, id++));
    for (int i = 0; i < 8; ++i)
        frontEvents.append(detection(Kind::vehicle, 9000 + i * 7000, 9000 + i * 7000 + 60, id++));
    frontEvents.append(detection(Kind::package, 41000, 41030, id++));
    frontEvents.append(detection(Kind::face, 41100, 41115, id++));
    // Around the playhead (19:00), for the zoomed picture.
    frontEvents.append(detection(Kind::motion, 68300, 68500, id++));
    frontEvents.append(detection(Kind::vehicle, 68340, 68380, id++));
    frontEvents.append(detection(Kind::person, 68420, 68470, id++));
    QList<PlaybackEvent> yardEvents;
    for (int i = 0; i < 20; ++i)
        yardEvents.append(
            detection(i % 3 ? Kind::animal : Kind::motion, 700 + i * 3300, 700 + i * 3300 + 150, id++));
    yardEvents.append(detection(Kind::face, 68250, 68280, id++));
    // Still going on: drawn up to the present moment.
    yardEvents.append(detection(Kind::person, 68520, std::nullopt, id++));
    backend.eventsByCamera[front] = frontEvents;
    backend.eventsByCamera[yard] = yardEvents;
}

// The present moment of the fixture day, for the event still going on.
class FixtureClock final : public Clock
{
public:
    MonotonicTime now() const override { return Clock::system().now(); }
    QDateTime wallNow() const override { return QDateTime::fromSecsSinceEpoch(kDay + 68640, Qt::UTC); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        return Clock::system().sleep(duration);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool foscam = args.contains(QStringLiteral("foscam"));
    const bool zoomed = args.contains(QStringLiteral("--zoom"));
    const bool menu = args.contains(QStringLiteral("--menu"));

    // The present moment is 19:04 of the fixture day, for the event still going on.
    ManualClock clock(QDateTime::fromSecsSinceEpoch(kDay + 68640, Qt::UTC));
    const CameraConfig front = recorded(QStringLiteral("front"), !foscam);
    const CameraConfig yard = recorded(QStringLiteral("yard"), !foscam);
    auto store = std::make_shared<MemoryCredentialStore>();
    for (const CameraConfig &camera : { front, yard })
        (void)store->setPassword(QStringLiteral("secret"), camera.id);
    PlaybackModel::Services services;
    services.clock = &clock;
    services.makeBackend = [&](const PlaybackModel::Group &, const QString &) {
        auto backend = std::make_shared<test::FakePlaybackBackend>();
        fillDay(*backend, front.id, yard.id, !foscam);
        return backend;
    };
    PlaybackModel model({ front, yard }, store, std::move(services));
    model.start();
    model.toggleCamera(front.id);
    model.toggleCamera(yard.id);
    model.seek(68400); // 19:00:00
    QWidget window;
    window.setWindowTitle(QStringLiteral("Playback timeline"));
    auto *column = new QVBoxLayout(&window);
    auto *view = new PlaybackTimelineView(model, clock, &window);
    column->addWidget(view);
    column->addStretch(1);
    window.resize(1000, 140);
    window.show();
    if (zoomed) {
        for (int i = 0; i < 13; ++i)
            view->zoomInButton().click();
    }
    QTimer::singleShot(300, &window, [view, menu] {
        std::printf("SHOWN\n");
        std::fflush(stdout);
        if (menu)
            view->kindsButton().showMenu();
    });
    return app.exec();
}
