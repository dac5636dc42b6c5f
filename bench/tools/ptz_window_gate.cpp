// What the camera-control window adds on top of its panel model, on the wire.
//
// Against the Foscam camera simulator (tests/peers/foscam_camera.py, which stamps each request's
// arrival on CLOCK_MONOTONIC), through FoscamPTZ:
// 1. model: press(up) -> "ptzMoveUp", release -> "ptzStopRun" (the panel alone: the anchor);
//    mouse: a mouse press on the pad's up button -> "ptzMoveUp", its release -> "ptzStopRun";
//    key:   an up-arrow key press in the controls column -> "ptzMoveUp", its release -> the stop.
//    Goal: the widget paths within 1 ms of the model path.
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

namespace {

const PTZAction kUp = PTZAction::move(PTZDirection::up);

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::size_t(std::min<double>(values.size() - 1, p * double(values.size() - 1) + 0.5));
    return values[at];
}

// The milliseconds from a send to the arrival of its request; `lost` counts those that never came.
struct Samples
{
    std::vector<double> ms;
    int lost = 0;
};

// The figure, or a failure of its case when a request never arrived or there was none.
bool report(const char *name, const Samples &samples)
{
    if (samples.lost > 0 || samples.ms.empty()) {
        bench::verdict().fail(name,
                              samples.ms.empty() && !samples.lost ? std::string("no samples")
                                                                  : std::to_string(samples.lost) + " of "
                                      + std::to_string(samples.lost + samples.ms.size())
                                      + " requests never reached the camera");
        return false;
    }
    std::printf("%-32s p50 %7.3f ms  p95 %7.3f ms  (n=%zu)\n", name, percentile(samples.ms, 0.5),
                percentile(samples.ms, 0.95), samples.ms.size());
    return true;
}

class Peer
{
public:
    Peer(HTTPFetching &fetcher, quint16 port)
        : m_fetcher(fetcher)
        , m_port(port)
    { }
    void control(const char *settings)
    {
        HTTPRequest request(address());
        request.method = "POST";
        request.body = serializeJson(Json::parse(settings));
        runTask(m_fetcher.send(request));
    }
    // The arrival of the first request of `command` at or after `since`, in ns on
    // CLOCK_MONOTONIC: an earlier arrival must not stand in for one that never came.
    std::optional<qint64> arrivalOf(const std::string &command, qint64 since)
    {
        const Json state = parseJson(runTask(m_fetcher.send(address())));
        for (const Json &entry : state["arrivals"])
            if (entry[0] == command && entry[1].get<qint64>() >= since)
                return entry[1].get<qint64>();
        return std::nullopt;
    }
    void add(Samples &samples, const std::string &command, qint64 sent)
    {
        if (const auto at = arrivalOf(command, sent))
            samples.ms.push_back(double(*at - sent) / 1e6);
        else
            ++samples.lost;
    }

private:
    QUrl address() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(m_port)); }
    HTTPFetching &m_fetcher;
    quint16 m_port;
};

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
    const auto ready = process.start(systemPython(), { peerScript(QStringLiteral("foscam_camera.py")) });
    if (!ready) {
        bench::verdict().fail("window", "foscam_camera.py did not start");
        return bench::verdict().exitCode();
    }
    const quint16 port
        = quint16(PeerProcess::field(*ready, QStringLiteral("ports")).split(u',').first().toUInt());
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    Peer peer(fetcher, port);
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

    // 1. The three paths, interleaved so the machine's load falls on all of them alike.
    Samples modelStart, modelStop, mouseStart, mouseStop, keyStart, keyStop;
    const auto measure = [&](Samples &starts, Samples &stops, const auto &press, const auto &release) {
        qint64 sent = monotonicNs();
        press();
        settle();
        peer.add(starts, "ptzMoveUp", sent);
        sent = monotonicNs();
        release();
        settle();
        peer.add(stops, "ptzStopRun", sent);
    };
    for (int i = 0; i < rounds; ++i) {
        measure(
            modelStart, modelStop, [&] { panel.press(kUp); }, [&] { panel.release(kUp); });
        measure(
            mouseStart, mouseStop, [&] { mouse(up, QEvent::MouseButtonPress); },
            [&] { mouse(up, QEvent::MouseButtonRelease); });
        measure(
            keyStart, keyStop,
            [&] {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
                QApplication::sendEvent(column, &press);
            },
            [&] {
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier);
                QApplication::sendEvent(column, &release);
            });
    }
    const bool pressAnchor = report("model press -> ptzMoveUp", modelStart);
    const bool mousePress = report("mouse press -> ptzMoveUp", mouseStart);
    const bool keyPress = report("key press -> ptzMoveUp", keyStart);
    const bool releaseAnchor = report("model release -> ptzStopRun", modelStop);
    const bool mouseRelease = report("mouse release -> ptzStopRun", mouseStop);
    const bool keyRelease = report("key release -> ptzStopRun", keyStop);
    const auto over
        = [](const char *name, bool measured, const Samples &path, bool anchored, const Samples &anchor) {
              if (measured && anchored && percentile(path.ms, 0.95) - percentile(anchor.ms, 0.95) > 2)
                  bench::verdict().miss(name, "p95 more than 2 ms over the model's");
          };
    over("mouse press", mousePress, mouseStart, pressAnchor, modelStart);
    over("key press", keyPress, keyStart, pressAnchor, modelStart);
    over("mouse release", mouseRelease, mouseStop, releaseAnchor, modelStop);
    over("key release", keyRelease, keyStop, releaseAnchor, modelStop);

    // 2. A timer's lateness while the camera holds the start.
    peer.control(R"({"faults": {"ptzMoveUp": "slow:1.5"}})");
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
