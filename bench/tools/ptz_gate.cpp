// What the camera-control panel's serial gate costs on the wire.
//
// 1. The panel model over FoscamPTZ and the Foscam camera simulator (tests/peers/foscam_camera.py),
//    which stamps each request's arrival on CLOCK_MONOTONIC: press -> "ptzMoveUp" and release ->
//    "ptzStopRun", each beside the same request sent alone by the driver (the landed fetcher) in
//    the same run: "ptzMoveUp" for the press, "ptzStopRun" for the release. Goal: p95 within
//    2 ms of its anchor.
// 2. The start's answer delayed 100 ms, the release made at once: how long after that answer the
//    stop arrives. Goal: within 2 ms.
// The simulator runs with --no-delay: its answer's body, written after its head, otherwise waits
// for the client's delayed acknowledgement after a late answer, and the stop came 40 ms later.
// 3. 200 zoom positions over 2 s against the Reolink simulator (tests/peers/reolink_http_peer.py)
//    answering each command after 50 ms: positions sent against the round trips that fit, and
//    whether the last one was sent.
//
// Usage: ptz_gate [rounds]  (default 100). Prints one line per figure; exit status as in
// Verdict.h. A request that never arrived is a failure of its case, not a figure. With
// DAZE_BENCH_BREAK=1 the driver connects to a closed port (the Foscam cases fail).
#include "App/PTZPanelModel.h"
#include "Devices/FoscamPTZ.h"
#include "Devices/ReolinkPTZ.h"
#include "Model/JsonCoding.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "PTZArrivals.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Verdict.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace daze;
using namespace daze::test;
using bench::arrivalOf;
using bench::monotonicNs;
using bench::percentile;
using bench::report;
using bench::Samples;
using Peer = bench::SimulatorControl;

namespace {

const QString kPassword = QStringLiteral("secret");
const PTZAction kUp = PTZAction::move(PTZDirection::up);

void benchFoscam(int rounds)
{
    PeerProcess process;
    const auto ready = process.start(
        systemPython(), { peerScript(QStringLiteral("foscam_camera.py")), QStringLiteral("--no-delay") });
    if (!ready) {
        bench::verdict().fail("foscam", "foscam_camera.py did not start");
        return;
    }
    const quint16 port
        = quint16(PeerProcess::field(*ready, QStringLiteral("ports")).split(u',').first().toUInt());
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    Peer peer(fetcher, port);
    const auto driver = std::make_shared<FoscamPTZ>(FoscamCameraAPI(
        QStringLiteral("127.0.0.1"), bench::portOrClosed(port), QStringLiteral("admin"), kPassword, fetcher));

    PTZPanelModel model;
    runTask(model.connectTo(driver));
    if (!model.state().isReady()) {
        bench::verdict().fail("foscam", "the panel did not connect: " + model.state().text.toStdString());
        return;
    }
    const auto settle = [&model] { waitUntil([&model] { return model.pendingCalls() == 0; }, 30s); };

    Samples startAlone, stopAlone, start, stop;
    for (int i = 0; i < rounds; ++i) {
        qint64 sent = monotonicNs();
        runTask(driver->start(kUp, 0.5));
        startAlone.add(peer, "ptzMoveUp", sent);
        sent = monotonicNs();
        runTask(driver->stop(kUp));
        stopAlone.add(peer, "ptzStopRun", sent);

        sent = monotonicNs();
        model.press(kUp);
        settle();
        start.add(peer, "ptzMoveUp", sent);
        sent = monotonicNs();
        model.release(kUp);
        settle();
        stop.add(peer, "ptzStopRun", sent);
    }
    const bool anchors
        = report("ptzMoveUp alone (anchor)", startAlone) & report("ptzStopRun alone (anchor)", stopAlone);
    const bool pressed = report("press -> ptzMoveUp", start);
    const bool released = report("release -> ptzStopRun", stop);
    if (anchors && pressed && released) {
        const double overStart = percentile(start.ms, 0.95) - percentile(startAlone.ms, 0.95);
        const double overStop = percentile(stop.ms, 0.95) - percentile(stopAlone.ms, 0.95);
        std::printf("p95 over the anchor: start %+.3f ms, stop %+.3f ms\n", overStart, overStop);
        if (overStart > 2)
            bench::verdict().miss("press -> ptzMoveUp", "p95 more than 2 ms over its anchor");
        if (overStop > 2)
            bench::verdict().miss("release -> ptzStopRun", "p95 more than 2 ms over its anchor");
    }

    // The release made at once, behind a start the camera answers 100 ms late.
    peer.control(Json::parse(R"({"faults": {"ptzMoveUp": "slow:0.1"}})"));
    std::vector<double> behind;
    int lost = 0;
    for (int i = 0; i < std::max(10, rounds / 5); ++i) {
        const qint64 sent = monotonicNs();
        model.press(kUp);
        model.release(kUp);
        settle();
        const auto started = arrivalOf(peer, "ptzMoveUp", sent);
        const auto stopped = started ? arrivalOf(peer, "ptzStopRun", *started) : std::nullopt;
        if (started && stopped)
            behind.push_back(double(*stopped - *started) / 1e6 - 100.0);
        else
            ++lost;
    }
    if (report("stop after the delayed answer", Samples { behind, lost }) && percentile(behind, 0.95) > 2)
        bench::verdict().miss("stop after a start answered 100 ms late", "p95 over 2 ms");
    model.close();
    settle();
}

constexpr const char *kReolinkDevice = R"({
    "Ability": {"abilityChn": [{"ptzType": {"ver": 2}}]},
    "ZoomFocus": {"0": {"zoom": {"pos": 0}, "focus": {"pos": 0}}},
    "ZoomFocusRange": {"0": {"zoom": {"pos": {"min": 0, "max": 400}}, "focus": {"pos": {"min": 0, "max": 9}}}}})";

void benchReolink()
{
    PeerProcess process;
    const auto ready = process.start(systemPython(), { peerScript(QStringLiteral("reolink_http_peer.py")) });
    if (!ready) {
        bench::verdict().fail("setLens", "reolink_http_peer.py did not start");
        return;
    }
    const quint16 port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    Peer peer(fetcher, port);
    Json scenario = Json::object();
    scenario["scenario"] = Json::parse(kReolinkDevice);
    peer.control(scenario);

    auto api = std::make_shared<ReolinkCameraAPI>(QStringLiteral("127.0.0.1"), port, false,
                                                  QStringLiteral("admin"), kPassword, fetcher);
    const auto driver = runTask(ReolinkPTZ::open(api, 0, QStringLiteral("admin")));
    PTZPanelModel::Options options;
    options.timing.lensFollowInterval = std::chrono::hours(1);
    PTZPanelModel model(options);
    runTask(model.connectTo(driver));
    peer.control(Json::parse(R"({"delayMs": 50, "clearLog": true})"));

    // One position every 10 ms for 2 s, on the event loop.
    int chosen = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, &ticks, [&] {
        while (chosen < 200 && elapsed.elapsed() >= chosen * 10) {
            ++chosen;
            model.setLens(PTZLensAxis::zoom, chosen * 2);
        }
        if (chosen == 200)
            ticks.stop();
    });
    ticks.start(1);
    waitUntil([&] { return chosen == 200; }, 60s);
    waitUntil([&model] { return model.pendingCalls() == 0; }, 60s);
    const double seconds = double(elapsed.elapsed()) / 1000.0;

    int sent = 0;
    int last = -1;
    const Json state = peer.state(); // kept: the loop reads inside it
    for (const Json &entry : state["log"]) {
        if (entry["cmd"] != "StartZoomFocus")
            continue;
        ++sent;
        last = Json::parse(entry["param"].get<std::string>())["ZoomFocus"]["pos"].get<int>();
    }
    if (sent == 0) {
        bench::verdict().fail("setLens", "no position reached the camera");
        return;
    }
    std::printf("setLens: 200 positions over %.2f s at 50 ms per command: %d sent (%.0f round trips fit), "
                "last sent %d (chosen last %d)\n",
                seconds, sent, seconds / 0.05, last, chosen * 2);
    model.close();
    waitUntil([&] { return peer.state()["openSessions"].get<int>() == 0; }, 10s);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    if (argc > 2 || (argc == 2 && std::atoi(argv[1]) < 1))
        bench::usage("ptz_gate [rounds]");
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    bench::guarded("foscam", [&] { benchFoscam(rounds); });
    bench::guarded("setLens", [&] { benchReolink(); });
    return bench::verdict().exitCode();
}
