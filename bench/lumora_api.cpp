// The Lumora NVR client against its simulator (tests/peers/lumora_nvr.py) over pinned TLS on
// loopback:
// - BM_SequentialRequests: 200 requests one after another over one transport (server info,
//   camera list, a day's recordings and events, in turn): TLS handshakes (goal 1), p50 and p95
//   per request, and the total beside one connection-reusing `curl -sk` run over the same URLs
//   (goal: at most 1.3 times curl's time; curl also starts a process and parses nothing).
// - BM_MonthConcurrent: a month of days for 4 cameras, recordings and events, all asked at once,
//   as the playback calendar does: wall time and the connections it took.
#include "Base/Clock.h"
#include "BenchMain.h"
#include "LumoraPeer.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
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

bench::LumoraSimulator &simulator()
{
    static bench::LumoraSimulator *s = [] {
        auto *started = new bench::LumoraSimulator;
        if (!started->start())
            started->port = 0;
        return started;
    }();
    return *s;
}

template<typename T>
T run(QCoro::Task<T> task)
{
    return test::runTask(std::move(task), 120s);
}

const QDateTime kFirstDay(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);

// One request of the sequence: 0 info, 1 cameras, 2 recordings, 3 events, of day n / 4.
QCoro::Task<int> request(LumoraNVRAPI api, int n)
{
    const QDateTime day = kFirstDay.addDays((n / 4) % 30);
    switch (n % 4) {
    case 0:
        co_return (co_await api.info()).rtspsPort;
    case 1:
        co_return int((co_await api.cameras()).size());
    case 2:
        co_return int(
            (co_await api.recordings(QStringLiteral("cam1"), QStringLiteral("main"), day, day.addDays(1)))
                .size());
    default:
        co_return int((co_await api.events(QStringLiteral("cam1"), day, day.addDays(1))).size());
    }
}

QString curlURL(quint16 port, int n)
{
    const qint64 day = kFirstDay.addDays((n / 4) % 30).toSecsSinceEpoch();
    const QString base = QStringLiteral("https://127.0.0.1:%1/api/v1/").arg(port);
    switch (n % 4) {
    case 0:
        return base + QStringLiteral("info");
    case 1:
        return base + QStringLiteral("cameras");
    case 2:
        return base
            + QStringLiteral("cameras/cam1/recordings?stream=main&from=%1&to=%2").arg(day).arg(day + 86400);
    default:
        return base + QStringLiteral("cameras/cam1/events?from=%1&to=%2").arg(day).arg(day + 86400);
    }
}

constexpr int kRequests = 200;

void BM_SequentialRequests(benchmark::State &state)
{
    bench::LumoraSimulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    std::vector<double> latencies;
    double ours = 0;
    int handshakes = 0;
    for (auto _ : state) {
        auto transport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprint, Clock::system());
        const LumoraNVRAPI api(QStringLiteral("127.0.0.1"), sim.port, QStringLiteral("device-token"),
                               transport);
        QElapsedTimer total;
        total.start();
        for (int n = 0; n < kRequests; ++n) {
            QElapsedTimer one;
            one.start();
            benchmark::DoNotOptimize(run(request(api, n)));
            latencies.push_back(double(one.nsecsElapsed()) / 1e6);
        }
        ours += double(total.nsecsElapsed()) / 1e6;
        handshakes = transport->handshakes();
        state.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["handshakes"] = handshakes;
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    state.counters["ours_ms"] = ours / double(state.iterations());

    // The same URLs through one curl process, which reuses its connection.
    QStringList args { QStringLiteral("-sk"),
                       QStringLiteral("-o"),
                       QStringLiteral("/dev/null"),
                       QStringLiteral("-H"),
                       QStringLiteral("Accept: application/json"),
                       QStringLiteral("-H"),
                       QStringLiteral("Authorization: Bearer device-token") };
    for (int n = 0; n < kRequests; ++n)
        args << curlURL(sim.port, n) << QStringLiteral("-o") << QStringLiteral("/dev/null");
    QProcess curl;
    QElapsedTimer curlTime;
    curlTime.start();
    curl.start(QStringLiteral("curl"), args);
    curl.waitForFinished(120000);
    const double curlMs = double(curlTime.nsecsElapsed()) / 1e6;
    state.counters["curl_ms"] = curlMs;
    state.counters["ratio_to_curl"] = (ours / double(state.iterations())) / curlMs;
}
BENCHMARK(BM_SequentialRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

QCoro::Task<int> monthOf(LumoraNVRAPI api)
{
    // Every request started before any is awaited: they run at the same time.
    std::vector<QCoro::Task<QList<LumoraNVRAPI::Span>>> spans;
    std::vector<QCoro::Task<QList<LumoraNVRAPI::Event>>> events;
    const QStringList cameras { "cam1", "yard/2", "cam3", "odd" };
    for (const QString &camera : cameras) {
        for (int d = 0; d < 30; ++d) {
            const QDateTime day = kFirstDay.addDays(d);
            spans.push_back(api.recordings(camera, QStringLiteral("main"), day, day.addDays(1)));
            events.push_back(api.events(camera, day, day.addDays(1)));
        }
    }
    int read = 0;
    for (auto &task : spans)
        read += int((co_await std::move(task)).size());
    for (auto &task : events)
        read += int((co_await std::move(task)).size());
    co_return read;
}

void BM_MonthConcurrent(benchmark::State &state)
{
    bench::LumoraSimulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    int handshakes = 0;
    for (auto _ : state) {
        auto transport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprint, Clock::system());
        const LumoraNVRAPI api(QStringLiteral("127.0.0.1"), sim.port, QStringLiteral("device-token"),
                               transport);
        QElapsedTimer total;
        total.start();
        benchmark::DoNotOptimize(run(monthOf(api)));
        state.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
        handshakes = transport->handshakes();
    }
    state.counters["requests"] = 240;
    state.counters["handshakes"] = handshakes;
}
BENCHMARK(BM_MonthConcurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
