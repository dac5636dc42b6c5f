// Device management: what the vendor probe costs next to the one request it stands for, and
// how long adding a recorder's cameras holds the main thread.
//
// Run under scripts/with-services.sh for the real keyring.
#include "App/AppModel.h"
#include "BenchMain.h"
#include "Devices/CameraManagement.h"
#include "LumoraPeer.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Set by main to the temporary directory that lives for the whole run; each benchmark keeps its
// own trust file under it, so the two trust stores never share state.
QTemporaryDir *workDir;

// Listens on a free localhost port to learn its number, then closes it, so connecting to that port
// afterwards is refused rather than left waiting.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Runs the Foscam simulator script under the system Python as a child process; port stays 0 until
// start succeeds.
struct FoscamCamera
{
    test::PeerProcess process;
    quint16 port = 0;

    // The ready fields that process.start hands back carry the simulator's port; extra arguments
    // go after the script path.
    bool start(const QStringList &extra = {})
    {
        const auto ready
            = process.start(test::systemPython(),
                            QStringList { test::peerScript(QStringLiteral("foscam_camera.py")) } + extra);
        if (!ready)
            return false;
        // toUInt yields 0 for a missing or non-numeric field, and start reports that as failure.
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        return port != 0;
    }
};

// The probe of a Foscam camera on its own port, every other candidate refused, against the one
// getDevInfo it amounts to (arg 0), in the same run.
void BM_FoscamProbeVersusOneRequest(benchmark::State &state)
{
    FoscamCamera camera;
    if (!camera.start()) {
        state.SkipWithError("the Foscam simulator did not start");
        return;
    }
    TrustStore trust(workDir->filePath(QStringLiteral("probe-trust.conf")));
    URLSessionFetcher fetcher(trust);
    CameraManagement::Options options;
    options.trust = &trust;
    // Every Foscam and Reolink candidate port except the camera's own is a refused port, so the
    // probe's other attempts end quickly and the measured cost is mostly the real exchange.
    options.ports.foscam = { closedPort(), closedPort() };
    options.ports.reolinkHTTP = closedPort();
    options.ports.reolinkHTTPS = closedPort();
    // Arg 0 times one getDevInfo command alone; Arg 1 times the whole CameraManagement::connect
    // probe against the same simulator.
    const bool probe = state.range(0) == 1;
    for (auto _ : state) {
        if (probe) {
            auto client = test::runTask(CameraManagement::connect(
                QStringLiteral("127.0.0.1"), camera.port, QStringLiteral("admin"), QStringLiteral("secret"),
                fetcher, defaultPortProbe(), false, options));
            // Keeps the result observable so the optimizer cannot drop the call.
            benchmark::DoNotOptimize(client);
        } else {
            FoscamCameraAPI client(QStringLiteral("127.0.0.1"), camera.port, QStringLiteral("admin"),
                                   QStringLiteral("secret"), fetcher);
            auto fields = test::runTask(client.command(QStringLiteral("getDevInfo")));
            benchmark::DoNotOptimize(fields);
        }
    }
    state.SetLabel(probe ? "probe" : "getDevInfo");
}
BENCHMARK(BM_FoscamProbeVersusOneRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A silent host: the Foscam camera answers nothing, so the probe lasts as long as the fetcher
// lets one request wait (every candidate runs to its end). Once: it takes seconds.
void BM_ProbeOfASilentCamera(benchmark::State &state)
{
    FoscamCamera camera;
    if (!camera.start()) {
        state.SkipWithError("the Foscam simulator did not start");
        return;
    }
    TrustStore trust(workDir->filePath(QStringLiteral("silent-trust.conf")));
    URLSessionFetcher fetcher(trust);
    // A POST to the simulator's control endpoint sets a fault on getDevInfo; it is sent once
    // before timing, so it holds for the single iteration.
    HTTPRequest silence(QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(camera.port)));
    silence.method = "POST";
    silence.body = R"({"faults": {"getDevInfo": "slow:60"}})";
    test::runTask(fetcher.send(silence));
    CameraManagement::Options options;
    options.trust = &trust;
    // Only one refused Foscam candidate here, so the time is dominated by the stalled request on
    // the camera's port.
    options.ports.foscam = { closedPort() };
    options.ports.reolinkHTTP = closedPort();
    options.ports.reolinkHTTPS = closedPort();
    for (auto _ : state) {
        try {
            // The 120s limit on runTask bounds the wait; an exception is the expected outcome and
            // is swallowed, while an answer marks the run as an error.
            test::runTask(CameraManagement::connect(QStringLiteral("127.0.0.1"), camera.port,
                                                    QStringLiteral("admin"), QStringLiteral("secret"),
                                                    fetcher, defaultPortProbe(), false, options),
                          120s);
            state.SkipWithError("a silent camera answered");
        } catch (const std::exception &) { }
    }
}
BENCHMARK(BM_ProbeOfASilentCamera)->Iterations(1)->Unit(benchmark::kMillisecond);

// A new UUID in the service name gives each call an empty keyring, so entries from earlier
// iterations or runs never count toward a later add.
std::shared_ptr<KeychainCredentialStore> freshKeyring()
{
    const QString service
        = QStringLiteral("com.lumora.daze.bench-") + QUuid::createUuid().toString(QUuid::Id128);
    return std::make_shared<KeychainCredentialStore>(service, QStringLiteral("bench"));
}

// Settings and detection defaults are in-memory stores, so only the credential store passed in
// touches real storage.
std::unique_ptr<AppModel> modelOver(std::shared_ptr<CredentialStore> credentials,
                                    ManagementServices management = {})
{
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    services.management = std::move(management);
    return std::make_unique<AppModel>(
        std::move(credentials), std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()),
        false, std::move(services));
}

// 32 channels of a Reolink NVR into the model and the real keyring: all on the main thread.
void BM_AddReolinkNVRChannels(benchmark::State &state)
{
    // A lookup for a random id checks that the keyring service responds at all; a falsy result
    // skips the benchmark instead of timing failures.
    if (!freshKeyring()->password(QUuid::createUuid())) {
        state.SkipWithError("no Secret Service (run under scripts/with-services.sh)");
        return;
    }
    ReolinkNVRDiscovery discovery;
    discovery.name = QStringLiteral("Yard");
    QSet<qint64> ticked;
    // Builds range(0) online channels with indexes 0 to n-1, all ticked; Arg(32) gives "Channel 0"
    // to "Channel 31", and every one is expected in result.added.
    for (int i = 0; i < state.range(0); ++i) {
        ReolinkNVRDiscovery::Channel channel;
        channel.index = i;
        channel.name = QStringLiteral("Channel %1").arg(i);
        channel.online = true;
        discovery.channels.append(channel);
        ticked.insert(i);
    }
    for (auto _ : state) {
        // Creating the model and keyring is left out of the timing, and so is its destruction
        // below, so only addReolinkNVRChannels is measured.
        state.PauseTiming();
        auto model = modelOver(freshKeyring());
        state.ResumeTiming();
        const auto result
            = model->addReolinkNVRChannels(QStringLiteral("192.168.1.9"), QStringLiteral("admin"),
                                           QStringLiteral("secret"), discovery, ticked);
        // A short count or a password failure means the keyring writes did not all succeed, so the
        // timing would not be comparable.
        if (result.added.size() != state.range(0) || result.passwordFailure)
            state.SkipWithError("channels were not added");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddReolinkNVRChannels)->Arg(32)->Iterations(5)->Unit(benchmark::kMillisecond);

// 32 cameras of a Lumora NVR server: the device token, the sign-out and the adds with the real
// keyring. The discovery (sign-in, information, camera list) is not timed.
void BM_AddLumoraNVRCameras(benchmark::State &state)
{
    if (!freshKeyring()->password(QUuid::createUuid())) {
        state.SkipWithError("no Secret Service (run under scripts/with-services.sh)");
        return;
    }
    bench::LumoraSimulator simulator;
    if (!simulator.start()) {
        state.SkipWithError("the Lumora NVR simulator did not start");
        return;
    }
    // Assembles the camera list as JSON with a comma before every entry but the first; for two
    // cameras it reads {"camera_list": [{...cam0...},{...cam1...}]} followed by a newline.
    QByteArray list = R"({"camera_list": [)";
    QSet<QString> ids;
    for (int i = 0; i < state.range(0); ++i) {
        list += (i ? "," : "")
            + QStringLiteral(R"({"id": "cam%1", "name": "Camera %1", "streams": ["main", "sub"]})")
                  .arg(i)
                  .toUtf8();
        ids.insert(QStringLiteral("cam%1").arg(i));
    }
    list += "]}\n";
    // The list goes to the simulator's standard input once, before any iteration.
    simulator.process.process().write(list);
    ManagementServices management;
    // One pinned transport is shared by discovery and every model, trusting only the simulator's
    // fingerprint.
    management.lumoraTransport
        = std::make_shared<PinnedHTTPSTransport>(simulator.fingerprint, Clock::system());
    for (auto _ : state) {
        state.PauseTiming();
        auto model = modelOver(freshKeyring(), management);
        // The simulator takes the list on its own thread: ask until it lists them all.
        LumoraNVRDiscovery discovery;
        // Up to 50 discovery rounds, all untimed, until the server lists exactly range(0) cameras.
        for (int attempt = 0; attempt < 50 && discovery.cameras.size() != state.range(0); ++attempt) {
            discovery = test::runTask(AppModel::discoverLumoraNVR(
                QStringLiteral("127.0.0.1"), simulator.port, simulator.fingerprint, QStringLiteral("admin"),
                QStringLiteral("secret"), management));
        }
        if (discovery.cameras.size() != state.range(0)) {
            state.SkipWithError("the server did not list the cameras");
            // Leaves the loop after reporting, since no later iteration would find a different
            // list.
            break;
        }
        state.ResumeTiming();
        // ids holds every listed id, so all cameras are to be added; this awaited task is the only
        // timed part of the iteration.
        const auto result = test::runTask(model->addLumoraNVRCameras(discovery, ids));
        if (result.added.size() != state.range(0) || result.passwordFailure)
            state.SkipWithError("cameras were not added");
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddLumoraNVRCameras)->Arg(32)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The Qt application object exists before any benchmark runs, and dir outlives them all
    // because runSpecifiedBenchmarks returns before main ends.
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    workDir = &dir;
    // Exit status 2 marks a failure to initialize, apart from the status the benchmarks themselves
    // return.
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
