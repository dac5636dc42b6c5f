// Clock synchronisation runs over Foscam camera peers (tests/peers/foscam_camera.py, one HTTP port
// per camera: Qt queues requests past six connections per host and port, which would serialise
// cameras that share one), each answer delayed by 20 ms as a camera on a busy network takes.
//
// BM_Cameras/1 is one camera alone, BM_Cameras/20 twenty at once in the same process. The goal is
// twenty within 1.3 × one: cameras are set side by side. Counter: wall_over_one (the run's wall
// time over the mean of the one-camera runs so far).
//
// BM_NVRChannels/1 and /8: cameras behind one Foscam NVR (tests/peers/foscam_nvr.py), whose clocks
// are set through one process-wide gate, a control session each, one after another. The
// expectation is eight channels at about 8 × one; wall_over_one as above.
#include "BenchMain.h"
#include "Devices/ClockSyncRunner.h"
#include "Devices/FoscamNVRChannelClock.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace daze;

namespace {

constexpr int kCameras = 20;
constexpr int kDelayMs = 20;

QTemporaryDir *workDir;
QProcess *peer;
QProcess *nvrPeer;
QList<quint16> cameraPorts;
quint16 nvrPort = 0;
double oneCameraSeconds = 0;
double oneChannelSeconds = 0;
constexpr int kChannels = 8;

QCoro::Task<> drive(QCoro::Task<> task, bool *done, QEventLoop *loop)
{
    co_await std::move(task);
    *done = true;
    loop->quit();
}

void run(QCoro::Task<> task)
{
    bool done = false;
    QEventLoop loop;
    auto driver = drive(std::move(task), &done, &loop);
    if (!done)
        loop.exec();
}

bool startPeer()
{
    peer = new QProcess;
    peer->start(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/foscam_camera.py"), "--cameras",
                  QString::number(kCameras), "--latency-ms", QString::number(kDelayMs) });
    if (!peer->waitForReadyRead(20000))
        return false;
    const QByteArray line = peer->readLine().trimmed();
    const qsizetype at = line.indexOf("ports=");
    if (!line.startsWith("READY") || at < 0)
        return false;
    for (const QByteArray &port : line.mid(at + 6).split(','))
        cameraPorts << quint16(port.toUInt());
    return cameraPorts.size() == kCameras;
}

bool startNVRPeer()
{
    nvrPeer = new QProcess;
    nvrPeer->start(
        QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/foscam_nvr.py"), "--fault", "one-session" });
    // The simulator prepares its video clips before it listens (once per machine).
    while (nvrPeer->waitForReadyRead(120000)) {
        while (nvrPeer->canReadLine()) {
            const QByteArray line = nvrPeer->readLine().trimmed();
            if (line.startsWith("READY port=")) {
                nvrPort = quint16(line.mid(11).toUInt());
                // Its log of every frame is not needed here: drop it as it comes.
                QObject::connect(nvrPeer, &QProcess::readyReadStandardOutput,
                                 [] { nvrPeer->readAllStandardOutput(); });
                return nvrPort != 0;
            }
        }
    }
    return false;
}

QCoro::Task<std::unique_ptr<CameraManaging>> connectChannel(quint16 port, int channel)
{
    co_return std::make_unique<FoscamNVRChannelClock>(
        QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"), QStringLiteral("secret"), channel);
}

QList<CameraConfig> cameras(int count)
{
    QList<CameraConfig> list;
    for (int i = 0; i < count; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = cameraPorts[i];
        camera.username = QStringLiteral("admin");
        list << camera;
    }
    return list;
}

void BM_Cameras(benchmark::State &state)
{
    const int count = int(state.range(0));
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    CameraManagementConnector connect = [&fetcher](CameraConfig camera) {
        return [](HTTPFetching *sender, CameraConfig target) -> QCoro::Task<std::unique_ptr<CameraManaging>> {
            co_return std::make_unique<FoscamCameraAPI>(target.host, target.port, target.username,
                                                        QStringLiteral("secret"), *sender);
        }(&fetcher, std::move(camera));
    };
    double seconds = 0;
    int failures = 0;
    for (auto _ : state) {
        const QList<CameraConfig> list = cameras(count);
        ClockSyncRunner runner;
        const auto start = std::chrono::steady_clock::now();
        run(runner.run(list, QTimeZone("Europe/Berlin"), &ClockSyncRunner::currentTime, connect));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        for (const auto &status : runner.statuses())
            failures += !std::holds_alternative<ClockSyncRunner::Done>(status);
    }
    const double mean = seconds / double(state.iterations());
    if (count == 1)
        oneCameraSeconds = mean;
    if (failures)
        state.SkipWithError("a camera's clock was not set");
    if (oneCameraSeconds > 0)
        state.counters["wall_over_one"] = mean / oneCameraSeconds;
}
BENCHMARK(BM_Cameras)->Arg(1)->Arg(kCameras)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_NVRChannels(benchmark::State &state)
{
    const int count = int(state.range(0));
    CameraManagementConnector connect
        = [](CameraConfig camera) { return connectChannel(nvrPort, camera.port); };
    double seconds = 0;
    int failures = 0;
    for (auto _ : state) {
        QList<CameraConfig> list;
        for (int i = 0; i < count; ++i) {
            CameraConfig camera;
            camera.id = QUuid::createUuid();
            camera.host = QStringLiteral("127.0.0.1");
            camera.port = quint16(i); // the channel, for the connector above
            list << camera;
        }
        ClockSyncRunner runner;
        const auto start = std::chrono::steady_clock::now();
        run(runner.run(list, QTimeZone("Europe/Berlin"), &ClockSyncRunner::currentTime, connect));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        for (const auto &status : runner.statuses())
            failures += !std::holds_alternative<ClockSyncRunner::Done>(status);
    }
    const double mean = seconds / double(state.iterations());
    if (count == 1)
        oneChannelSeconds = mean;
    if (failures)
        state.SkipWithError("a channel's clock was not set");
    if (oneChannelSeconds > 0)
        state.counters["wall_over_one"] = mean / oneChannelSeconds;
}
BENCHMARK(BM_NVRChannels)
    ->Arg(1)
    ->Arg(kChannels)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(
        QStringLiteral("com.lumora.daze.*.debug=false\ncom.lumora.daze.nvr.info=false"));
    QTemporaryDir dir;
    workDir = &dir;
    if (!startPeer()) {
        return daze::bench::failed("setup", "the Foscam camera peer did not start");
    }
    if (!startNVRPeer()) {
        return daze::bench::failed("setup", "the Foscam NVR peer did not start");
    }
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The last NVR session's cancelled time-outs end on the next turns of the event loop.
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    for (QProcess *process : { peer, nvrPeer }) {
        process->kill();
        process->waitForFinished();
        delete process;
    }
    return status;
}
