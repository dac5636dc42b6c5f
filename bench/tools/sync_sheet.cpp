// "Sync Selected" of the clock sheet over twenty Foscam camera simulators (one HTTP port each,
// 20 ms per answer as in bench/clock_sync.cpp), beside the runner alone on the same cameras in the
// same process:
//   runner     the runner with a connector straight to the cameras' CGI (as bench/clock_sync.cpp)
//   model      the runner with the model's own connector (stored password, vendor probe)
//   sheet      the sheet's button, with the model's connector, its rows following every status
// Each is run `rounds` times, alternating; printed: mean and best wall time of each, the sheet
// over the model run (the sheet's own cost), and the longest main-thread stall seen while a
// sheet run's rows updated (the largest gap between ticks of a 1 ms timer, less the interval).
//
//   sync_sheet [rounds]        (needs an X server or QT_QPA_PLATFORM=offscreen)
//
// Exit status as in Verdict.h: a camera that was not synced fails the run (its figures would
// time less work). With DAZE_BENCH_BREAK=1 the first camera points at a closed port.

#include "App/AppModel.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "TestServer.h"
#include "UI/Settings/SyncClocksView.h"
#include "Verdict.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>

using namespace daze;
using daze::bench::waitUntil;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 20;
constexpr int kDelayMs = 20;

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QList<quint16> startPeer(QProcess &peer)
{
    peer.start(QStringLiteral("/usr/bin/python3"),
               { QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/foscam_camera.py"), "--cameras",
                 QString::number(kCameras), "--latency-ms", QString::number(kDelayMs) });
    QList<quint16> ports;
    if (!peer.waitForReadyRead(20000))
        return ports;
    const QByteArray line = peer.readLine().trimmed();
    const qsizetype at = line.indexOf("ports=");
    if (!line.startsWith("READY") || at < 0)
        return ports;
    for (const QByteArray &port : line.mid(at + 6).split(','))
        ports << quint16(port.toUInt());
    return ports;
}

QCoro::Task<> drive(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

struct Figures
{
    std::vector<double> seconds;
    double mean() const
    {
        return std::accumulate(seconds.begin(), seconds.end(), 0.0) / double(seconds.size());
    }
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

int allDone(const ClockSyncRunner &runner)
{
    int done = 0;
    for (const ClockSyncRunner::Status &status : runner.statuses())
        done += std::holds_alternative<ClockSyncRunner::Done>(status);
    return done;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 2 || (argc == 2 && atoi(argv[1]) < 1))
        bench::usage("sync_sheet [rounds]");
    const int rounds = argc > 1 ? atoi(argv[1]) : 10;

    QProcess peer;
    const QList<quint16> ports = startPeer(peer);
    if (ports.size() != kCameras) {
        bench::verdict().fail("clock sheet", "the camera simulator did not start");
        return bench::verdict().exitCode();
    }
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("pins.conf")));
    URLSessionFetcher fetcher(trust);
    auto credentials = std::make_shared<MemoryCredentialStore>();
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    services.trustStore = &trust;
    services.management.fetcher = &fetcher;
    services.management.probe.trust = &trust;
    services.management.probe.ports.foscam = { closedPort() };
    services.management.probe.ports.reolinkHTTP = closedPort();
    services.management.probe.ports.reolinkHTTPS = closedPort();
    AppModel model(credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()),
                   false, std::move(services));
    QList<CameraConfig> cameras;
    for (int i = 0; i < kCameras; ++i) {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = QStringLiteral("Camera %1").arg(i + 1);
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = i == 0 ? bench::portOrClosed(ports[i]) : ports[i];
        camera.username = QStringLiteral("admin");
        camera.transport = DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
        model.cameraList().addCamera(camera, QStringLiteral("secret"));
        cameras << camera;
    }

    CameraManagementConnector direct = [&fetcher](CameraConfig camera) {
        return [](HTTPFetching *sender, CameraConfig target) -> QCoro::Task<std::unique_ptr<CameraManaging>> {
            co_return std::make_unique<FoscamCameraAPI>(target.host, target.port, target.username,
                                                        QStringLiteral("secret"), *sender);
        }(&fetcher, std::move(camera));
    };
    double baselineStall = 0;
    const auto runAlone = [&](const CameraManagementConnector &connect) {
        ClockSyncRunner runner;
        bool done = false;
        // The same 1 ms tick as during the sheet's runs: what the machine's load alone delays it by.
        QElapsedTimer clock;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        qint64 last = -1;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0)
                baselineStall = std::max(baselineStall, double(now - last) / 1e6 - 1.0);
            last = now;
        });
        clock.start();
        tick.start(1);
        const auto start = Steady::now();
        auto task = drive(
            runner.run(cameras, QTimeZone::systemTimeZone(), &ClockSyncRunner::currentTime, connect), &done);
        waitUntil([&] { return done; }, std::chrono::seconds(120));
        const double took = std::chrono::duration<double>(Steady::now() - start).count();
        return std::make_pair(took, allDone(runner));
    };

    Figures runner, viaModel, sheet;
    double longestStall = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto [a, aDone] = runAlone(direct);
        runner.seconds.push_back(a);
        const auto [b, bDone] = runAlone(model.managementConnector());
        viaModel.seconds.push_back(b);

        SyncClocksView view(model);
        view.show();
        QApplication::processEvents();
        // A 1 ms tick on the main thread: a late tick is a stall.
        QElapsedTimer clock;
        double stall = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        qint64 last = -1;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0)
                stall = std::max(stall, double(now - last) / 1e6 - 1.0);
            last = now;
        });
        const auto start = Steady::now();
        clock.start();
        tick.start(1);
        view.syncButton()->click();
        waitUntil([&] { return !view.runner().isRunning(); }, std::chrono::seconds(120));
        const double took = std::chrono::duration<double>(Steady::now() - start).count();
        tick.stop();
        sheet.seconds.push_back(took);
        longestStall = std::max(longestStall, stall);
        std::printf("round %d: runner %.1f ms, model %.1f ms, sheet %.1f ms, stall %.1f ms\n", round + 1,
                    a * 1e3, b * 1e3, took * 1e3, stall);
        failures += (kCameras - aDone) + (kCameras - bDone) + (kCameras - allDone(view.runner()));
    }

    if (failures) {
        bench::verdict().fail("clock sheet",
                              std::to_string(failures) + " camera syncs of "
                                  + std::to_string(3 * kCameras * rounds) + " did not succeed");
        peer.kill();
        peer.waitForFinished();
        return bench::verdict().exitCode();
    }
    std::printf("cameras=%d rounds=%d answer_delay_ms=%d\n", kCameras, rounds, kDelayMs);
    std::printf("runner (direct connector): mean %.1f ms, best %.1f ms\n", runner.mean() * 1e3,
                runner.best() * 1e3);
    std::printf("runner (model connector):  mean %.1f ms, best %.1f ms\n", viaModel.mean() * 1e3,
                viaModel.best() * 1e3);
    std::printf("sheet  (model connector):  mean %.1f ms, best %.1f ms\n", sheet.mean() * 1e3,
                sheet.best() * 1e3);
    std::printf("sheet / runner with the same connector: %.3f (mean), %.3f (best)\n",
                sheet.mean() / viaModel.mean(), sheet.best() / viaModel.best());
    std::printf("sheet / runner with the direct connector: %.3f (mean)\n", sheet.mean() / runner.mean());
    std::printf("longest main-thread stall during sheet runs: %.1f ms (during runner-alone runs: %.1f ms)\n",
                longestStall, baselineStall);
    std::printf("failures=%d\n", failures);
    peer.kill();
    peer.waitForFinished();
    // Judged against the runner with the sheet's own connector: the same work without the sheet.
    if (sheet.mean() > 1.2 * viaModel.mean())
        bench::verdict().miss("Sync Selected", "sheet over 1.2 times the runner alone");
    if (longestStall > 16)
        bench::verdict().miss("longest main-thread stall", "over 16 ms");
    return bench::verdict().exitCode();
}
