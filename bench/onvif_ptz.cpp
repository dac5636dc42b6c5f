// The ONVIF PTZ driver against the camera simulator (tests/peers/onvif_device.py) on loopback:
// - BM_OpenAndFeatures: `open` with the port given (clock, services, profiles, node, imaging)
//   and `features()`, per opening, with the requests it took.
// - BM_MoveStopPair: a ContinuousMove and its Stop through the driver, per request.
// - BM_CurlMoveStopPair: the same envelopes, each with a fresh login digest, posted by one
//   curl process that keeps its connection; goal: the driver within 1.2 times curl per request.
// - BM_FourSilentPorts: `open` given four ports that accept connections and never answer before
//   the live one: the worst case a user waits for a camera whose ONVIF port is listed last.
#include "Base/Clock.h"
#include "BenchMain.h"
#include "Devices/ONVIFPTZ.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/ONVIF/ONVIFClient.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// The same credentials go to the simulator and to every digest, so the driver's and curl's
// requests authenticate alike.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("bench-secret");
const QString kHost = QStringLiteral("127.0.0.1");
// 100 move/stop pairs, so each iteration makes 200 requests.
constexpr int kPairs = 100;

// Starts the camera simulator with the credentials and a request log in a temporary directory. The
// log's lines are counted and searched to see what the driver sent.
struct Simulator
{
    QTemporaryDir dir;
    test::PeerProcess process;
    quint16 port = 0;

    // The log sits in the temporary directory, which is removed together with the Simulator.
    QString logPath() const { return dir.filePath(QStringLiteral("requests.jsonl")); }

    bool start()
    {
        const auto ready = process.start(test::systemPython(),
                                         { test::peerScript(QStringLiteral("onvif_device.py")),
                                           QStringLiteral("--user"), kUser, QStringLiteral("--password"),
                                           kPassword, QStringLiteral("--log"), logPath() });
        port = ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
        return port != 0;
    }

    // Counts newline-terminated log lines, or returns 0 if the log cannot be opened. Callers use
    // the difference between two counts.
    int requestsLogged() const
    {
        QFile log(logPath());
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
    }

    // The operation bodies the driver sent, last first.
    QStringList bodies(const QString &op) const
    {
        // Prepending puts the latest match first, so first() in callers is the body most recently
        // sent.
        QStringList found;
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : log.readAll().split('\n')) {
            // A line that is not JSON, such as the empty piece after the final newline, yields an
            // empty object whose op never matches.
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.value(QStringLiteral("op")).toString() == op)
                found.prepend(record.value(QStringLiteral("body")).toString());
        }
        return found;
    }
};

Simulator &simulator()
{
    // One simulator serves all four benchmarks and is never destroyed. A failed start leaves port
    // 0, which each benchmark checks before use.
    static Simulator *s = [] {
        auto *started = new Simulator;
        started->start();
        return started;
    }();
    return *s;
}

std::shared_ptr<ONVIFPTZ> openDriver(QList<quint16> ports)
{
    // The driver shares the fetcher and system clock the application uses and has 120 seconds to
    // open.
    return test::runTask(ONVIFPTZ::open(kHost, std::move(ports), kUser, kPassword,
                                        URLSessionFetcher::shared(), Clock::system()),
                         120s);
}

// For 200 samples, p50 is index 100 and p95 is index 190. The min with size - 1 keeps the index
// inside the vector.
void percentiles(benchmark::State &state, std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

void BM_OpenAndFeatures(benchmark::State &state)
{
    Simulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    std::vector<double> millis;
    // The count is taken before the loop, so requests per open excludes earlier traffic to the
    // shared simulator.
    const int before = sim.requestsLogged();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Each sample covers both the open and features(), and with manual time only this span is
        // reported.
        const auto driver = openDriver({ sim.port });
        benchmark::DoNotOptimize(test::runTask(driver->features()));
        millis.push_back(double(timer.nsecsElapsed()) / 1e6);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    percentiles(state, millis);
    // For example, 50 iterations that add 600 log lines give 12 requests per open.
    state.counters["requests_per_open"] = double(sim.requestsLogged() - before) / double(state.iterations());
}
BENCHMARK(BM_OpenAndFeatures)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Set by BM_MoveStopPair and read by BM_CurlMoveStopPair. It stays 0 when the move/stop benchmark
// has not run, and the ratio counter is then left out.
double driverPerRequestMs = 0;

void BM_MoveStopPair(benchmark::State &state)
{
    Simulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    // The driver is opened once, outside the timed loop, so only the move and stop requests are
    // measured.
    const auto driver = openDriver({ sim.port });
    const PTZAction left = PTZAction::move(PTZDirection::left);
    std::vector<double> millis;
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int n = 0; n < kPairs; ++n) {
            QElapsedTimer one;
            one.start();
            test::runTask(driver->start(left, 0.5));
            millis.push_back(double(one.nsecsElapsed()) / 1e6);
            one.restart();
            test::runTask(driver->stop(left));
            millis.push_back(double(one.nsecsElapsed()) / 1e6);
        }
        total += double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    percentiles(state, millis);
    // For example, 3 iterations totalling 1200 ms make 400 ms per iteration, divided by 200
    // requests: 2 ms per request.
    driverPerRequestMs = total / double(state.iterations()) / (2 * kPairs);
    state.counters["per_request_ms"] = driverPerRequestMs;
}
BENCHMARK(BM_MoveStopPair)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlMoveStopPair(benchmark::State &state)
{
    Simulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    // The bodies and address the driver used, and its view of the camera clock for the digests.
    const auto driver = openDriver({ sim.port });
    // One move and one stop put the driver's own bodies into the log for curl to replay.
    test::runTask(driver->start(PTZAction::move(PTZDirection::left), 0.5));
    test::runTask(driver->stop(PTZAction::move(PTZDirection::left)));
    const QStringList moves = sim.bodies(QStringLiteral("ContinuousMove"));
    const QStringList stops = sim.bodies(QStringLiteral("Stop"));
    const auto url = driver->client().serviceURL(ONVIFClient::Service::ptz);
    // A missing body or an unknown PTZ service address skips the benchmark, since curl would have
    // nothing to post.
    if (moves.isEmpty() || stops.isEmpty() || !url) {
        state.SkipWithError("the driver's requests were not logged");
        return;
    }
    // The offset is in seconds; multiplied by 1000 and rounded, it shifts local UTC time onto the
    // camera's clock for the digest timestamps.
    const qint64 offsetMs = std::llround(driver->client().clockOffset() * 1000);
    double total = 0;
    int accepted = 0;
    // The camera refuses a digest created more than a few seconds ago, so the envelopes are made
    // in batches just before each curl run; only the runs are timed.
    constexpr int kBatch = 20;
    const QStringList each { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                             QStringLiteral("-w"), QStringLiteral("%{http_code}\n") };
    for (auto _ : state) {
        double elapsed = 0;
        // 200 requests in batches of 20 make 10 curl runs per iteration. Writing the envelopes
        // stays outside each run's timer.
        for (int first = 0; first < 2 * kPairs; first += kBatch) {
            QTemporaryDir dir;
            QStringList args;
            for (int n = first; n < first + kBatch; ++n) {
                // Each envelope gets its own nonce and current timestamp, as the driver's requests
                // do.
                const QString header
                    = ONVIFClient::securityHeader(kUser, kPassword, ONVIFClient::randomNonce(),
                                                  QDateTime::currentDateTimeUtc().addMSecs(offsetMs));
                const QString path = dir.filePath(QString::number(n));
                QFile file(path);
                // A file that cannot be created ends the batch early, so that curl run posts fewer
                // envelopes.
                if (!file.open(QIODevice::WriteOnly))
                    break;
                // Even n posts the move body and odd n the stop body, so requests alternate move,
                // stop as in the driver benchmark.
                file.write(ONVIFClient::envelope(n % 2 ? stops.first() : moves.first(), header));
                file.close();
                // --next starts a new transfer with its own options, while curl keeps the
                // connection from the previous one.
                if (n > first)
                    args << QStringLiteral("--next");
                // --data-binary with @path posts the file byte for byte, leaving the envelope
                // unaltered.
                args << each << QStringLiteral("-H")
                     << QStringLiteral("Content-Type: application/soap+xml; charset=utf-8")
                     << QStringLiteral("--data-binary") << (QLatin1Char('@') + path) << url->toString();
            }
            QProcess curl;
            QElapsedTimer timer;
            timer.start();
            curl.start(QStringLiteral("curl"), args);
            curl.waitForFinished(120000);
            elapsed += double(timer.nsecsElapsed()) / 1e6;
            // -w prints each transfer's status code on its own line, so counting 200 lines counts
            // accepted requests.
            accepted += int(curl.readAllStandardOutput().count("200\n"));
        }
        total += elapsed;
        state.SetIterationTime(elapsed / 1e3);
    }
    // Same normalisation as the driver's figure: mean time per iteration divided by the 200
    // requests it made.
    const double curlPerRequest = total / double(state.iterations()) / (2 * kPairs);
    state.counters["per_request_ms"] = curlPerRequest;
    if (driverPerRequestMs > 0)
        state.counters["driver_to_curl"] = driverPerRequestMs / curlPerRequest;
    // Every envelope must be accepted as the driver's are, or curl timed refusals.
    state.counters["curl_accepted_share"] = double(accepted) / double(2 * kPairs * state.iterations());
}
BENCHMARK(BM_CurlMoveStopPair)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FourSilentPorts(benchmark::State &state)
{
    Simulator &sim = simulator();
    if (!sim.port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    // Listeners that take connections into their backlog and never read or answer.
    std::vector<std::unique_ptr<QTcpServer>> silent;
    QList<quint16> ports;
    // Each listener takes port 0 on localhost and then pauses accepting, so incoming connections
    // wait in the backlog unanswered and the driver has to give up on every one of them.
    for (int n = 0; n < 4; ++n) {
        auto server = std::make_unique<QTcpServer>();
        // Room for up to 64 connections queued on each silent listener.
        server->setMaxPendingConnections(64);
        server->listen(QHostAddress::LocalHost);
        server->pauseAccepting();
        ports.append(server->serverPort());
        silent.push_back(std::move(server));
    }
    // The live port is listed last, so the driver must get past all four silent ones first.
    ports.append(sim.port);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto driver = openDriver(ports);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Is 1 only if the driver settled on the simulator's port rather than a silent one.
        state.counters["found_live_port"] = driver->client().port() == sim.port;
    }
}
// One iteration reported in seconds, since the waits on the silent ports dominate.
BENCHMARK(BM_FourSilentPorts)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // The application object must exist before the sockets, servers and processes the benchmarks
    // create.
    QCoreApplication app(argc, argv);
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
