// What the camera-control window adds on top of its panel model, on the wire.
//
// Against the Foscam camera simulator (tests/peers/foscam_camera.py, which stamps each request's
// arrival on CLOCK_MONOTONIC), through FoscamPTZ:
// 1. model: press(up) -> "ptzMoveUp", release -> "ptzStopRun" (the panel alone: the anchor);
//    mouse: a mouse press on the pad's up button -> "ptzMoveUp", its release -> "ptzStopRun";
//    key:   an up-arrow key press in the controls column -> "ptzMoveUp", its release -> the stop.
//    Each step waits for its request's arrival before the next begins. Goal: each widget path's
//    p95 within 2 ms of the model's; the key's release within the model's release plus the
//    window's repeat grace (PTZControlView::kRepeatGrace, 50 ms, on a coarse timer that may fire
//    5 % late) plus 2 ms, since a key's release is acted on only when no press of the same key
//    follows within that grace.
//    The simulator runs with --no-delay, as in ptz_gate, so its answers are not held back by TCP.
// 2. A 10 ms main-thread timer's lateness while the camera holds a start for 1.5 s. Goal <= 5 ms.
// 3. The step button's cadence on the system clock: the first repeat and the mean interval.
//
// Usage: ptz_window_gate [rounds]  (default 50). Offscreen; prints one line per figure; exit
// status as in Verdict.h. A request that never arrived fails its case instead of giving a figure.
// With DAZE_BENCH_BREAK=1 the driver connects to a closed port (the window never gets ready).
#include "App/AppModel.h"
#include "App/PTZPanelModel.h"
#include "Base/Clock.h"
#include "Devices/FoscamPTZ.h"
#include "Model/JsonCoding.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "PTZArrivals.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/Controls/PTZHoldButton.h"
#include "UI/Controls/SliderStepButton.h"
#include "Verdict.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace daze;
using namespace daze::test;
using bench::monotonicNs;
using bench::percentile;
using bench::report;
using bench::Samples;

namespace {

const PTZAction kUp = PTZAction::move(PTZDirection::up);

QCoro::Task<std::shared_ptr<PTZControlling>> hand(std::shared_ptr<PTZControlling> driver)
{
    co_return driver;
}

void mouse(QWidget *target, QEvent::Type type)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ncom.lumora.daze.*.info=false"));
    if (argc > 2 || (argc == 2 && std::atoi(argv[1]) < 1))
        bench::usage("ptz_window_gate [rounds]");
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;

    PeerProcess process;
    const auto ready = process.start(
        systemPython(), { peerScript(QStringLiteral("foscam_camera.py")), QStringLiteral("--no-delay") });
    if (!ready) {
        bench::verdict().fail("window", "foscam_camera.py did not start");
        return bench::verdict().exitCode();
    }
    const quint16 port
        = quint16(PeerProcess::field(*ready, QStringLiteral("ports")).split(u',').first().toUInt());
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    bench::SimulatorControl peer(fetcher, port);
    std::shared_ptr<PTZControlling> driver = std::make_shared<FoscamPTZ>(
        FoscamCameraAPI(QStringLiteral("127.0.0.1"), bench::portOrClosed(port), QStringLiteral("admin"),
                        QStringLiteral("secret"), fetcher));

    AppModel model(std::make_shared<MemoryCredentialStore>(),
                   std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false);
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Bench");
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = port;
    camera.username = QStringLiteral("admin");
    camera.transport = DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    (void)model.cameraList().addCamera(camera, QStringLiteral("secret"));
    PTZControlView::Environment environment;
    environment.panel.open = [driver](CameraConfig, QString) { return hand(driver); };
    PTZControlView view(model.cameraList(), camera.id, environment);
    view.show();
    PTZPanelModel &panel = view.panel();
    if (!waitUntil([&] { return view.phase() == QStringLiteral("ready") && panel.pendingCalls() == 0; },
                   30s)) {
        bench::verdict().fail("window", "the window did not connect: " + view.message().toStdString());
        return bench::verdict().exitCode();
    }
    const auto settle = [&] { waitUntil([&] { return panel.pendingCalls() == 0; }, 30s); };
    PTZHoldButton *up = view.holdButton(kUp);
    QWidget *column = view.controlsColumn();

    // 1. The three paths, interleaved so the machine's load falls on all of them alike. Each step
    // waits for its request's arrival at the camera and then for the panel to be idle, so the
    // next step starts from rest: a step that began while the last one's request was still held
    // back or unanswered would find the action already held, send nothing, and take another
    // step's request for its own.
    Samples modelStart, modelStop, mouseStart, mouseStop, keyStart, keyStop;
    const auto measure = [&](Samples &samples, const char *command, std::chrono::milliseconds hold,
                             const auto &action) {
        const qint64 sent = monotonicNs();
        action();
        // A key's release is sent only after the repeat grace: the simulator is not asked
        // before then, so its asking does not fall on the request.
        waitUntil([&] { return monotonicNs() - sent >= std::chrono::nanoseconds(hold).count(); }, hold + 1s);
        settle();
        samples.add(peer, command, sent);
        settle();
    };
    const auto key = [&](QEvent::Type type) {
        QKeyEvent event(type, Qt::Key_Up, Qt::NoModifier);
        QApplication::sendEvent(column, &event);
    };
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(PTZControlView::kRepeatGrace);
    for (int i = 0; i < rounds; ++i) {
        measure(modelStart, "ptzMoveUp", 0ms, [&] { panel.press(kUp); });
        measure(modelStop, "ptzStopRun", 0ms, [&] { panel.release(kUp); });
        measure(mouseStart, "ptzMoveUp", 0ms, [&] { mouse(up, QEvent::MouseButtonPress); });
        measure(mouseStop, "ptzStopRun", 0ms, [&] { mouse(up, QEvent::MouseButtonRelease); });
        measure(keyStart, "ptzMoveUp", 0ms, [&] { key(QEvent::KeyPress); });
        measure(keyStop, "ptzStopRun", grace, [&] { key(QEvent::KeyRelease); });
    }
    const bool pressAnchor = report("model press -> ptzMoveUp", modelStart);
    const bool mousePress = report("mouse press -> ptzMoveUp", mouseStart);
    const bool keyPress = report("key press -> ptzMoveUp", keyStart);
    const bool releaseAnchor = report("model release -> ptzStopRun", modelStop);
    const bool mouseRelease = report("mouse release -> ptzStopRun", mouseStop);
    const bool keyRelease = report("key release -> ptzStopRun", keyStop);
    // A key's stop waits out the repeat grace by design, so its goal is the model's release plus
    // the grace. The grace is a coarse Qt timer, which may fire up to 5 % of it late.
    const double graceLatest = double(grace.count()) * 1.05;
    std::printf("key release waits the repeat grace: %lld ms, up to %.1f ms on its coarse timer\n",
                static_cast<long long>(grace.count()), graceLatest);
    const auto over = [](const char *name, bool measured, const Samples &path, bool anchored,
                         const Samples &anchor, double allowed) {
        if (measured && anchored && percentile(path.ms, 0.95) - percentile(anchor.ms, 0.95) > allowed) {
            char why[64];
            std::snprintf(why, sizeof why, "p95 more than %.1f ms over the model's", allowed);
            bench::verdict().miss(name, why);
        }
    };
    over("mouse press", mousePress, mouseStart, pressAnchor, modelStart, 2);
    over("key press", keyPress, keyStart, pressAnchor, modelStart, 2);
    over("mouse release", mouseRelease, mouseStop, releaseAnchor, modelStop, 2);
    over("key release", keyRelease, keyStop, releaseAnchor, modelStop, graceLatest + 2);

    // 2. A timer's lateness while the camera holds the start.
    peer.control(Json::parse(R"({"faults": {"ptzMoveUp": "slow:1.5"}})"));
    std::vector<double> lateness;
    QElapsedTimer clock;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    qint64 due = 0;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        const qint64 now = clock.nsecsElapsed();
        lateness.push_back(std::max<double>(0, double(now - due) / 1e6));
        due = now + 10'000'000;
    });
    mouse(up, QEvent::MouseButtonPress);
    clock.start();
    due = 10'000'000;
    timer.start(10);
    waitUntil([&] { return clock.elapsed() > 1400; }, 10s);
    timer.stop();
    mouse(up, QEvent::MouseButtonRelease);
    settle();
    if (lateness.empty()) {
        bench::verdict().fail("timer while a start hangs", "the timer never fired");
    } else {
        const double worst = *std::max_element(lateness.begin(), lateness.end());
        std::printf("10 ms timer while a start hangs:  max lateness %.3f ms, p95 %.3f ms (n=%zu)\n", worst,
                    percentile(lateness, 0.95), lateness.size());
        if (worst > 5)
            bench::verdict().miss("timer lateness", "over 5 ms");
    }

    // 3. The step button's cadence.
    std::vector<qint64> steps;
    SliderStepButton step(
        QStringLiteral("plus"), QStringLiteral("More"), [&](int) { steps.push_back(monotonicNs()); },
        Clock::system());
    step.show();
    mouse(&step, QEvent::MouseButtonPress);
    waitUntil([&] { return steps.size() >= 20; }, 10s);
    mouse(&step, QEvent::MouseButtonRelease);
    if (steps.size() < 3) {
        bench::verdict().fail("step button", "fewer than three steps within 10 s");
    } else {
        const double first = double(steps[1] - steps[0]) / 1e6;
        const double mean = double(steps.back() - steps[1]) / 1e6 / double(steps.size() - 2);
        std::printf("step button: first repeat after %.1f ms (goal 400), then every %.1f ms (goal 120)\n",
                    first, mean);
    }
    return bench::verdict().exitCode();
}
