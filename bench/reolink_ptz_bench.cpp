// A Reolink move inside a held session, against the device peer (tests/peers/reolink_http_peer.py)
// over plain HTTP: `ptzControl` while one count of the client's session is held (as a PTZ driver
// holds it from open to close), beside a bare POST of the same "PtzCtrl" body through the same
// fetcher with the same token. Goal: the move's p95 within 1.1 × the bare POST's, so that no
// "Login" or "Logout" hides behind a move.
//
// Counters: p50 and p95 per request in ms, requests the peer saw per move, and (on the move)
// p95 over the bare POST's p95.
#include "BenchMain.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Protocols/Reolink/ReolinkEnvelope.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

using namespace daze;

namespace {

// With 300 samples per benchmark, p95 reads sorted index 285 and p50 reads index 150.
constexpr int kIterations = 300;

QTemporaryDir *workDir;
QProcess *peer;
quint16 peerPort = 0;
// BM_BarePost writes this and BM_PtzControlHeld reads it. Registration order runs the bare POST
// first. If that benchmark is filtered out, the value stays 0 and the ratio is not reported.
double bareP95 = 0;

// Awaits the task inside a coroutine and keeps either its value or its exception, then sets done
// and stops the loop.
template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *error, bool *done,
                    QEventLoop *loop)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    // driver holds the coroutine alive until run returns.
    auto driver = drive(std::move(task), &value, &error, &done, &loop);
    // If the task finished before drive returned, quit() already ran on a loop that was not
    // running yet, and a later exec() would not see it. In that case exec() is skipped.
    if (!done)
        loop.exec();
    // A failure inside the task is rethrown here, so the value is read only on success.
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Turns a Task<> into a Task<bool>, because run keeps its result in std::optional<T> and needs a
// non-void T.
QCoro::Task<bool> finished(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

void runVoid(QCoro::Task<> task)
{
    run(finished(std::move(task)));
}

// Starts the peer over plain HTTP with no certificate and waits up to 20 s for its first line,
// which must read "READY port=N". mid(11) skips those 11 prefix characters, so "READY port=8123"
// gives 8123.
bool startPeer()
{
    peer = new QProcess;
    peer->start(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/reolink_http_peer.py") });
    if (!peer->waitForReadyRead(20000))
        return false;
    const QByteArray line = peer->readLine().trimmed();
    if (!line.startsWith("READY port="))
        return false;
    peerPort = quint16(line.mid(11).toUInt());
    return true;
}

QUrl controlURL()
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(peerPort));
}

void clearPeerLog(URLSessionFetcher &fetcher)
{
    HTTPRequest request(controlURL());
    request.method = "POST";
    request.body = R"({"clearLog": true})";
    run(fetcher.send(request));
}

// Returns the number of requests in the peer's log since it was last cleared.
std::int64_t peerRequests(URLSessionFetcher &fetcher)
{
    return std::int64_t(parseJson(run(fetcher.send(controlURL())))["log"].size());
}

// Both benchmarks send these same move parameters: channel 0, Up, speed 32.
Json moveParam()
{
    return Json::parse(R"({"channel": 0, "op": "Up", "speed": 32})");
}

// Sorts a copy and takes index floor(fraction × n), capped at n − 1. With 300 samples, 0.95 gives
// index 285 and 1.0 would give 299.
double percentile(std::vector<double> samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())))];
}

void report(benchmark::State &state, const std::vector<double> &samples, std::int64_t requests)
{
    // Converts seconds to milliseconds. A requests_per_call of 1.0 means one request reached the
    // peer per call, for example 300 log entries over 300 samples.
    state.counters["p50_ms"] = percentile(samples, 0.50) * 1000;
    state.counters["p95_ms"] = percentile(samples, 0.95) * 1000;
    state.counters["requests_per_call"] = double(requests) / double(samples.size());
}

void BM_BarePost(benchmark::State &state)
{
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    const QString login = QStringLiteral("Login");
    // Logs in once through the static sender, with no token, outside the timed loop.
    const Json token = run(ReolinkCameraAPI::send(
        login,
        reolink::requestBody(
            login, Json::parse(R"({"User": {"Version": "0", "userName": "admin", "password": "secret"}})"),
            0),
        std::nullopt, QStringLiteral("127.0.0.1"), peerPort, false, &fetcher));
    // The token name comes from the Login reply's Token object; get() throws if that field is
    // absent or not a string.
    const QString name = QString::fromStdString(token["Token"]["name"].get<std::string>());
    const QString command = QStringLiteral("PtzCtrl");
    // Clearing the log after the login keeps the login out of the request count.
    clearPeerLog(fetcher);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Each iteration is one PtzCtrl POST with the held token, sent over the same fetcher.
        run(ReolinkCameraAPI::send(command, reolink::requestBody(command, moveParam(), 0), name,
                                   QStringLiteral("127.0.0.1"), peerPort, false, &fetcher));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count());
    }
    report(state, samples, peerRequests(fetcher));
    bareP95 = percentile(samples, 0.95);
}
BENCHMARK(BM_BarePost)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

void BM_PtzControlHeld(benchmark::State &state)
{
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    ReolinkCameraAPI api(QStringLiteral("127.0.0.1"), peerPort, false, QStringLiteral("admin"),
                         QStringLiteral("secret"), fetcher);
    // Takes one hold on the session before the log is cleared, so any Login it sends is not
    // counted; the moves then run inside that held session.
    runVoid(api.beginOperation());
    clearPeerLog(fetcher);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        runVoid(api.ptzControl(0, QStringLiteral("Up"), std::nullopt, 32));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count());
    }
    report(state, samples, peerRequests(fetcher));
    if (bareP95 > 0)
        state.counters["p95_over_bare"] = percentile(samples, 0.95) / bareP95;
    // The hold is released only after the request count is read, so a Logout is not counted
    // either.
    runVoid(api.endOperation());
}
BENCHMARK(BM_PtzControlHeld)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.debug=false"));
    QTemporaryDir dir;
    workDir = &dir;
    if (!startPeer()) {
        return daze::bench::failed("setup", "the Reolink peer did not start");
    }
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peer is a plain QProcess here, so it is killed and awaited before deletion.
    peer->kill();
    peer->waitForFinished();
    delete peer;
    return status;
}
