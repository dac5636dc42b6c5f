// The Foscam NVR control side against the recorder simulator: a query's round trip through the
// pooled connection beside the same query on a bare client (the simulator's own answer time
// plus the bare socket), and a control session's open beside a bare open (exchange and login).
#include "BenchMain.h"
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlLogin.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Storage/NVRKeypairCache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// One loopback host for the simulator, the readiness probes and every open.
const QString kHost = QStringLiteral("127.0.0.1");

// Same p50/p95 calculation as elsewhere: 500 query samples put p50 at index 250 and p95 at index
// 475.
void percentiles(benchmark::State &state, std::vector<double> millis)
{
    if (millis.empty())
        return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

// Awaits the task and stores either its value or its exception. It then sets done and quits the
// loop, so run can tell whether the task finished before the loop was entered.
template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done,
                    QEventLoop *loop)
{
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Runs a task to completion on a local event loop with no time limit, returning its value or
// rethrowing its exception.
template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    // The driver coroutine runs until its first suspension here. A task that completes without
    // suspending has already set done, and exec is skipped because a quit issued before exec would
    // not end it.
    auto driver = drive(std::move(task), &result, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// Starts the simulator script on a chosen port with its stdout discarded. Success only means the
// process started, not that it is listening.
struct Simulator
{
    QProcess process;
    quint16 port = 0;
    bool start()
    {
        // Its log lines are not needed here.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral("/usr/bin/python3"),
                      { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/foscam_nvr.py"),
                        QStringLiteral("--port"), QString::number(port) });
        return process.waitForStarted(10000);
    }
    // Kills the script and waits for it, so no simulator outlives its benchmark.
    ~Simulator()
    {
        process.kill();
        process.waitForFinished();
    }
};

// A free port: the simulator is told which one, its stdout goes nowhere.
quint16 freePort()
{
    // Listens on localhost port 0 and returns the port the system assigned. The server closes when
    // it goes out of scope, so the simulator can bind that port.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

NVRKeypairCache &keypairs()
{
    // Allocated once and never freed: every open in every benchmark shares this cache, and it
    // stays valid through main's final event-loop turns.
    static auto *cache = new NVRKeypairCache(nullptr);
    return *cache;
}

NVRWire::OpenContext context()
{
    // Bare and pooled opens share the same clock, keypair cache and exchange coordinator, so they
    // differ only in the code being timed.
    return NVRWire::OpenContext { &Clock::system(), &keypairs(), &NVRExchangeCoordinator::shared() };
}

bool startSimulator(Simulator &simulator, benchmark::State &state)
{
    // The port must be chosen before start, because the script receives it on its command line.
    simulator.port = freePort();
    if (!simulator.start()) {
        state.SkipWithError("no simulator");
        return false;
    }
    // Ready once a connection is accepted.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(kHost, simulator.port);
        if (probe.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    state.SkipWithError("simulator not listening");
    return false;
}

// A logged-in client and its session key: enough to seal and open frames without the pooled
// connection layer.
struct Bare
{
    std::shared_ptr<NVRLoginClient> client;
    QByteArray key;
};

// Exchange, then login, on a client held by shared_ptr, because the login call takes it in that
// form and Bare keeps it alive afterwards.
QCoro::Task<Bare> bareOpen(quint16 port)
{
    auto client = std::make_shared<NVRLoginClient>(Clock::system());
    const auto exchanged
        = co_await NVRWire::connectAndExchange(client.get(), kHost, port, NVRWire::kControlMarker, context());
    co_await NVRControlLogin::logIn(client, exchanged.sessionKey, QStringLiteral("admin"),
                                    QStringLiteral("secret"));
    co_return Bare { client, exchanged.sessionKey };
}

// Sends a getDevInfo query sealed on the given channel. It then skips every frame that is not a
// query answer and returns the number of parsed fields.
QCoro::Task<int> bareQuery(NVRLoginClient *client, QByteArray key, std::uint8_t channel)
{
    co_await client->send(NVRFrame::seal(NVRCommand::cgiQuery, channel,
                                         NVRControlCodec::queryBody(QStringLiteral("getDevInfo")), key));
    while (true) {
        const NVRFrame frame = co_await client->receiveFrame(15s);
        if (frame.command == NVRCommand::cgiQueryAnswer)
            co_return int(NVRControlCodec::parseResponse(frame.openedPayload(key)).fields.size());
    }
}

void BM_QueryBareClient(benchmark::State &state)
{
    Simulator simulator;
    if (!startSimulator(simulator, state))
        return;
    const Bare bare = run(bareOpen(simulator.port));
    std::vector<double> millis;
    // The channel starts at 36 and wraps from 255 back to 36, so consecutive queries carry
    // different channel bytes.
    std::uint8_t channel = 36;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(run(bareQuery(bare.client.get(), bare.key, channel)));
        millis.push_back(timer.nsecsElapsed() / 1e6);
        channel = channel == 255 ? 36 : channel + 1;
    }
    // The bare client is opened before the loop and closed after it, so only the queries are
    // timed.
    bare.client->close();
    percentiles(state, millis);
}
BENCHMARK(BM_QueryBareClient)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryControlConnection(benchmark::State &state)
{
    Simulator simulator;
    if (!startSimulator(simulator, state))
        return;
    // Opened once before the loop, so each sample is one query's round trip through the pooled
    // connection.
    const auto connection = run(NVRControlConnection::open(kHost, simulator.port, QStringLiteral("admin"),
                                                           QStringLiteral("secret"), context()));
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(run(connection->query(QStringLiteral("getDevInfo"))).fields.size());
        millis.push_back(timer.nsecsElapsed() / 1e6);
    }
    connection->retain();
    connection->release();
    percentiles(state, millis);
}
BENCHMARK(BM_QueryControlConnection)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenBare(benchmark::State &state)
{
    Simulator simulator;
    if (!startSimulator(simulator, state))
        return;
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Each sample covers exchange and login; the close comes after the timer is read.
        const Bare bare = run(bareOpen(simulator.port));
        millis.push_back(timer.nsecsElapsed() / 1e6);
        bare.client->close();
    }
    percentiles(state, millis);
}
BENCHMARK(BM_OpenBare)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenControlSession(benchmark::State &state)
{
    Simulator simulator;
    if (!startSimulator(simulator, state))
        return;
    std::vector<double> millis;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Each sample covers the session's full open; the close is left out of the timing.
        auto session = run(NVRControlSession::open(kHost, simulator.port, QStringLiteral("admin"),
                                                   QStringLiteral("secret"), context()));
        millis.push_back(timer.nsecsElapsed() / 1e6);
        session->close();
    }
    percentiles(state, millis);
}
BENCHMARK(BM_OpenControlSession)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The application object must exist before the simulators, sockets and event loops the
    // benchmarks create.
    QCoreApplication app(argc, argv);
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopped loops and closed clients end on later turns of the event loop.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    // Pending deleteLater deletions are delivered by hand before main returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
