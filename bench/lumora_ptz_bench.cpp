// The Lumora NVR PTZ driver against its simulator (tests/peers/lumora_nvr.py) over pinned TLS on
// loopback: 200 start/stop pairs as hold-to-move sends them (a start, then its stop, one after
// another), through LumoraNVRPTZ. Reports the p50 and p95 round trip of one command, the TLS
// handshakes it took (goal 1: the connection is reused), and the same for one connection-reusing
// `curl -sk` posting the same bodies (goal: our p95 at most 1.2 times curl's).
#include "Base/Clock.h"
#include "BenchMain.h"
#include "Devices/LumoraNVRPTZ.h"
#include "LumoraPeer.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

template<typename T>
T run(QCoro::Task<T> task)
{
    return test::runTask(std::move(task), 120s);
}

void run(QCoro::Task<> task)
{
    test::runTask(std::move(task), 120s);
}

constexpr int kPairs = 200;

PTZAction actionOf(int n)
{
    return PTZAction::move(kAllPTZDirections[std::size_t(n) % kAllPTZDirections.size()]);
}

double percentile(std::vector<double> values, int p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() * std::size_t(p) / 100];
}

void BM_HoldToMove(benchmark::State &state)
{
    bench::LumoraSimulator sim;
    if (!sim.start()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    CameraConfig camera;
    camera.host = QStringLiteral("127.0.0.1");
    camera.transport = LumoraNVRChannel { QStringLiteral("cam1"), sim.port, sim.fingerprint, true };

    std::vector<double> ours;
    int handshakes = 0;
    for (auto _ : state) {
        auto transport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprint, Clock::system());
        const auto driver = run(LumoraNVRPTZ::open(camera, QStringLiteral("device-token"), transport));
        QElapsedTimer total;
        total.start();
        for (int n = 0; n < kPairs; ++n) {
            QElapsedTimer one;
            one.start();
            run(driver->start(actionOf(n), 0.5));
            ours.push_back(double(one.nsecsElapsed()) / 1e6);
            one.restart();
            run(driver->stop(actionOf(n)));
            ours.push_back(double(one.nsecsElapsed()) / 1e6);
        }
        state.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
        handshakes = transport->handshakes();
    }
    state.counters["p50_ms"] = percentile(ours, 50);
    state.counters["p95_ms"] = percentile(ours, 95);
    state.counters["handshakes"] = handshakes;

    // The same bodies through one curl process, which reuses its connection; curl reports each
    // transfer's own time.
    const QString base = QStringLiteral("https://127.0.0.1:%1/api/v1/cameras/cam1/controls/").arg(sim.port);
    QStringList args;
    auto transfer = [&](const QString &body, const QString &url) {
        if (!args.isEmpty())
            args << QStringLiteral("--next");
        args << QStringLiteral("-sk") << QStringLiteral("-o") << QStringLiteral("/dev/null")
             << QStringLiteral("-w") << QStringLiteral("%{time_total}\\n") << QStringLiteral("-H")
             << QStringLiteral("Accept: application/json") << QStringLiteral("-H")
             << QStringLiteral("Content-Type: application/json") << QStringLiteral("-H")
             << QStringLiteral("Authorization: Bearer device-token") << QStringLiteral("--data") << body
             << url;
    };
    for (int n = 0; n < kPairs; ++n) {
        const QString direction = rawValue(*actionOf(n).direction());
        transfer(QStringLiteral(R"({"action":"move","direction":"%1","speed":0.5})").arg(direction),
                 base + QStringLiteral("start"));
        transfer(QStringLiteral(R"({"action":"move","direction":"%1"})").arg(direction),
                 base + QStringLiteral("stop"));
    }
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    curl.waitForStarted(10000);
    QElapsedTimer curlWait;
    curlWait.start();
    QByteArray timings;
    while (curl.state() != QProcess::NotRunning && curlWait.elapsed() < 300000) {
        curl.waitForFinished(50);
        // The simulator logs every request: its output is read on the event loop.
        QCoreApplication::processEvents();
        timings += curl.readAllStandardOutput();
        // No event loop runs here: the simulator's log is drained by hand, or it would block.
        sim.process.process().readAllStandardOutput();
    }
    timings += curl.readAllStandardOutput();
    std::vector<double> theirs;
    for (const QByteArray &line : timings.split('\n')) {
        bool ok = false;
        const double seconds = line.trimmed().toDouble(&ok);
        if (ok)
            theirs.push_back(seconds * 1000);
    }
    state.counters["curl_transfers"] = double(theirs.size());
    state.counters["curl_p50_ms"] = percentile(theirs, 50);
    state.counters["curl_p95_ms"] = percentile(theirs, 95);
    state.counters["p95_to_curl"] = percentile(ours, 95) / std::max(percentile(theirs, 95), 1e-9);
}
BENCHMARK(BM_HoldToMove)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cancelled transfer timers end on a later turn of the event loop.
    QTimer::singleShot(50, &app, &QCoreApplication::quit);
    app.exec();
    return status;
}
