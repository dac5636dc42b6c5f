// Clock synchronisation runs over Foscam camera peers (tests/peers/foscam_camera.py, one HTTP port
// per camera: Qt queues requests past six connections per host and port, which would serialise
// cameras that share one), each answer delayed by 20 ms as a camera on a busy network takes.
//
// BM_Cameras/1 is one camera alone, BM_Cameras/20 twenty at once in the same process. The goal is
// twenty within 1.3 × one: cameras are set side by side. Counter: wall_over_one (the run's wall
// time over the mean of the one-camera runs so far).
#include "Devices/ClockSyncRunner.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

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
QList<quint16> cameraPorts;
double oneCameraSeconds = 0;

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.debug=false"));
    QTemporaryDir dir;
    workDir = &dir;
    if (!startPeer()) {
        std::fprintf(stderr, "the Foscam camera peer did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peer->kill();
    peer->waitForFinished();
    delete peer;
    return 0;
}
