// The playback timeline under a drag, with the application's own widget over a real playback
// model (its recorder the playback contracts' fake backend) on an X server of its own (Xvfb): a
// 1920-point timeline showing the whole day of four lanes, each with 5,000 detection events of
// mixed kinds and 200 recorded spans. A 2 s drag at 120 pointer moves per
// second goes across it; each move is timed from its delivery to the end of the repaint it
// causes (the widget is repainted at once, not when the event loop gets to it). The same drag
// then runs over the same four lanes without events or spans, in the same run, as the anchor.
// Then a whole-day paint with every event visible (the lanes painted again, not from the
// cache) and a reload of the lanes after a change of the shown kinds.
//
//   timeline_bench [--events 5000] [--here]
//
// Without --here it starts itself again under `xvfb-run -a`. Exit status as in Verdict.h: 0
// when the goal is met (99th percentile of a move at most 8 ms with events, exactly one seek per
// drag), 1 when missed. With DAZE_BENCH_BREAK=1 the timeline is shown at half its width, so the
// drag cannot be measured.

#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "TestServer.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/PlaybackTimelineView.h"
#include "Verdict.h"
#include "support/FakePlayback.h"
#include "support/TestClocks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace daze;
using daze::bench::runUnderXvfb;
using namespace std::chrono_literals;

namespace {

constexpr quint32 kDay = 1'797'206'400;
constexpr int kWidth = 1920;
constexpr int kLanes = 4;
constexpr double kGoalP99Ms = 8;

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double worst = 0;
};

Figures summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    return { at(0.5), at(0.99), ms.back() };
}

// A model of four cameras of one recorder, all selected, whose day holds `eventsPerLane` events
// and (with events) 200 recorded spans per camera.
struct Recorder
{
    std::shared_ptr<test::FakePlaybackBackend> backend;
    std::unique_ptr<PlaybackModel> model;

    // The seeks the engine of the loaded day was given.
    int seeks() const
    {
        const auto &engines = backend->engines();
        return engines.isEmpty() || !engines.last()
            ? 0
            : int(engines.last()->calls().filter(QStringLiteral("seek(")).size());
    }
};

Recorder makeRecorder(int eventsPerLane, Clock &clock)
{
    QRandomGenerator random(46);
    QList<CameraConfig> cameras;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto backend = std::make_shared<test::FakePlaybackBackend>();
    backend->zone = QTimeZone::utc();
    for (int lane = 0; lane < kLanes; ++lane) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("cam%1").arg(lane);
        camera.host = QStringLiteral("127.0.0.1");
        LumoraNVRChannel channel;
        channel.cameraID = camera.name;
        channel.httpsPort = 8443;
        camera.transport = channel;
        cameras.append(camera);
        (void)store->setPassword(QStringLiteral("token"), camera.id);
        backend->channelsByCamera.insert(camera.id, lane);
        QList<PlaybackSegment> segments;
        for (int i = 0; i < 200 && eventsPerLane > 0; ++i)
            segments.append({ kDay + quint32(i * 432), kDay + quint32(i * 432 + 400) });
        QList<PlaybackEvent> events;
        for (int i = 0; i < eventsPerLane; ++i) {
            PlaybackEvent event;
            event.kind = kAllPlaybackEventKinds[random.bounded(int(kAllPlaybackEventKinds.size()))];
            event.start = kDay + quint32(random.bounded(86000));
            event.end = event.start + quint32(random.bounded(5, 120));
            event.id = i;
            events.append(event);
        }
        std::sort(events.begin(), events.end(),
                  [](const auto &a, const auto &b) { return a.start < b.start; });
        backend->segmentsByCamera.insert(camera.id, segments);
        backend->eventsByCamera.insert(camera.id, events);
    }
    PlaybackModel::Services services;
    services.clock = &clock;
    services.makeBackend = [backend](const PlaybackModel::Group &, const QString &) { return backend; };
    auto model = std::make_unique<PlaybackModel>(cameras, store, std::move(services));
    model->start();
    for (const CameraConfig &camera : cameras)
        model->toggleCamera(camera.id);
    return { backend, std::move(model) };
}

void send(QWidget &widget, QEvent::Type type, QPointF at)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// One drag across the timeline: 2 s at 120 moves per second, paced by the wall clock with the
// event loop running in between. Each move's delivery and repaint are timed.
std::vector<double> drag(PlaybackTimelineCanvas &canvas)
{
    constexpr int kMoves = 240;
    std::vector<double> ms;
    const double y = canvas.height() - 3;
    QElapsedTimer clock;
    clock.start();
    send(canvas, QEvent::MouseButtonPress, QPointF(100, y));
    for (int i = 1; i <= kMoves; ++i) {
        const auto due = std::chrono::nanoseconds(std::chrono::milliseconds(1000) * i / 120);
        bench::waitUntil([&] { return std::chrono::nanoseconds(clock.nsecsElapsed()) >= due; }, 100ms);
        QElapsedTimer move;
        move.start();
        send(canvas, QEvent::MouseMove, QPointF(100 + i * 7, y));
        canvas.repaint();
        ms.push_back(double(move.nsecsElapsed()) / 1e6);
    }
    send(canvas, QEvent::MouseButtonRelease, QPointF(100 + kMoves * 7, y));
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    bool here = false;
    int eventsPerLane = 5000;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--here")
            here = true;
        else if (arg == "--events" && i + 1 < argc)
            eventsPerLane = std::max(0, atoi(argv[++i]));
        else {
            bench::usage("timeline_bench [--events N] [--here]");
        }
    }
    if (!here)
        runUnderXvfb(argc, argv);

    QApplication app(argc, argv);
    ManualClock clock(QDateTime::fromSecsSinceEpoch(kDay + 3600, Qt::UTC));
    bool met = true;
    for (const int events : { eventsPerLane, 0 }) {
        Recorder recorder = makeRecorder(events, clock);
        PlaybackModel *model = recorder.model.get();
        PlaybackTimelineView view(*model, clock);
        view.resize(bench::breakOnPurpose() ? kWidth / 2 : kWidth, 200);
        view.show();
        if (!bench::waitUntil([&] { return view.isVisible() && view.canvas().width() == kWidth; }, 5s)) {
            bench::verdict().fail(events ? "drag" : "drag anchor",
                                  "the timeline did not show at its width within 5 s");
            continue;
        }
        bench::spinFor(200ms);
        PlaybackTimelineCanvas &canvas = view.canvas();
        if (events > 0)
            std::printf("timeline_bench: %d points, %d lanes (%lld selected), whole day visible\n",
                        canvas.width(), kLanes, qlonglong(model->selectedCameraIDs().size()));
        const int seeksBefore = recorder.seeks();
        const std::vector<double> moves = drag(canvas);
        const int seeks = recorder.seeks() - seeksBefore;
        const Figures f = summarise(moves);
        std::printf(
            "  drag, %5d events per lane: per move p50 %.3f ms, p99 %.3f ms, worst %.3f ms; seeks %d\n",
            events, f.p50, f.p99, f.worst, seeks);
        if (moves.empty()) {
            bench::verdict().fail(events ? "drag" : "drag anchor", "no move was timed");
            continue;
        }
        if (seeks != 1) {
            bench::verdict().miss(events ? "drag" : "drag anchor",
                                  "one seek per drag: " + std::to_string(seeks) + " seeks");
            met = false;
        }
        if (events > 0 && f.p99 > kGoalP99Ms) {
            bench::verdict().miss("drag", "p99 per move over 8 ms");
            met = false;
        }
        if (events == 0)
            continue;

        // The lanes painted again each time: the window alternates between two spans that
        // both show every event.
        std::vector<double> paints;
        for (int i = 0; i < 60; ++i) {
            canvas.setWindow(0, i % 2 ? 86400 : 86399);
            QElapsedTimer paint;
            paint.start();
            canvas.repaint();
            paints.push_back(double(paint.nsecsElapsed()) / 1e6);
        }
        const Figures whole = summarise(paints);
        std::printf("  whole-day paint, %d events: p50 %.3f ms, p99 %.3f ms, worst %.3f ms\n",
                    events * kLanes, whole.p50, whole.p99, whole.worst);

        std::vector<double> reloads;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer reload;
            reload.start();
            model->setShownEventKinds(i % 2 ? QSet<PlaybackEvent::Kind> { kAllPlaybackEventKinds.begin(),
                                                                          kAllPlaybackEventKinds.end() }
                                            : QSet<PlaybackEvent::Kind> { PlaybackEvent::Kind::person });
            canvas.repaint();
            reloads.push_back(double(reload.nsecsElapsed()) / 1e6);
        }
        const Figures reload = summarise(reloads);
        std::printf("  kinds change (model, lanes and paint): p50 %.3f ms, worst %.3f ms\n", reload.p50,
                    reload.worst);
    }
    std::printf("  goal (p99 <= %.0f ms per move, one seek per drag): %s\n", kGoalP99Ms,
                met ? "met" : "MISSED");
    return bench::verdict().exitCode();
}
