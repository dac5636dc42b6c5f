// Discovering a 16-channel Reolink NVR, every channel online, over HTTPS against the device
// peer (tests/peers/reolink_http_peer.py) with 20 ms added to every answer, as a device on a
// busy network takes. The floor is 21 requests (Login, GetDevInfo, GetChannelstatus, GetNetPort,
// 16 × GetEnc, Logout) × 20 ms, one after another; the goal is at most 1.1 × that floor, over
// one TLS handshake (the connection is kept and reused).
//
// Counters: requests and handshakes per discovery as the peer saw them, and wall / floor.
#include "BenchMain.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <optional>

using namespace daze;
using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 16;
constexpr int kDelayMs = 20;
// With 16 channels this is 21 requests. At 20 ms each the floor is 420 ms, so the goal is at most
// 462 ms per discovery.
constexpr int kFloorRequests = 1 + 3 + kChannels + 1;

// Points at main's stack-owned temporary directory, which holds the certificate, key, scenario and
// trust file.
QTemporaryDir *workDir;
test::PeerProcess *peer;
quint16 peerPort = 0;

// Every task here runs until it completes or until a 120 s limit.
template<typename T>
T run(QCoro::Task<T> task)
{
    return test::runTask(std::move(task), 120s);
}

bool startPeer()
{
    const QString cert = workDir->filePath(QStringLiteral("nvr.pem"));
    const QString key = workDir->filePath(QStringLiteral("nvr.key"));
    if (QProcess::execute(QStringLiteral("openssl"),
                          { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "2", "-subj", "/CN=daze-bench-nvr", "-keyout", key, "-out",
                            cert, "-addext", "subjectAltName=IP:127.0.0.1" })
        != 0)
        return false;
    // The scenario the peer answers from marks every channel online with its own name and uid, and
    // gives all channels the same main and sub stream settings. For example, channel 3 is named
    // "Camera 4". Enc is keyed by the channel number as a string.
    Json scenario = Json::object();
    scenario["DevInfo"]
        = Json::parse(R"({"type": "NVR", "name": "Bench", "model": "RLN16-410", "firmVer": "v3"})");
    scenario["NetPort"] = Json::parse(R"({"rtspPort": 554, "mediaPort": 9000})");
    scenario["status"] = Json::array();
    scenario["Enc"] = Json::object();
    for (int channel = 0; channel < kChannels; ++channel) {
        Json entry = Json::object();
        entry["channel"] = channel;
        entry["online"] = 1;
        entry["name"] = "Camera " + std::to_string(channel + 1);
        entry["uid"] = "9527000" + std::to_string(channel);
        scenario["status"].push_back(entry);
        scenario["Enc"][std::to_string(channel)] = Json::parse(
            R"({"mainStream": {"size": "2560*1440", "vType": "h265", "frameRate": 20},
                "subStream": {"size": "640*360", "vType": "h264", "frameRate": 15}})");
    }
    const QString scenarioFile = workDir->filePath(QStringLiteral("nvr.json"));
    QFile file(scenarioFile);
    // An unwritable work directory aborts setup just as a failed openssl run does.
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(serializeJson(scenario));
    file.close();

    peer = new test::PeerProcess;
    // The peer gets the certificate, key, delay per answer and scenario file. Its ready line
    // carries the port; with no ready line peerPort stays 0, which reports failure.
    const auto ready
        = peer->start(test::systemPython(),
                      { test::peerScript(QStringLiteral("reolink_http_peer.py")), "--cert", cert, "--key",
                        key, "--delay-ms", QString::number(kDelayMs), "--scenario", scenarioFile });
    peerPort = ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
    return peerPort != 0;
}

// Reads the peer's state, its request log and cumulative handshake count, through the control
// endpoint.
Json peerState(URLSessionFetcher &fetcher)
{
    return parseJson(run(fetcher.send(QUrl(QStringLiteral("https://127.0.0.1:%1/control").arg(peerPort)))));
}

// Empties the peer's request log, so the next reading counts only what follows.
void clearPeerLog(URLSessionFetcher &fetcher)
{
    HTTPRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/control").arg(peerPort)));
    request.method = "POST";
    request.body = R"({"clearLog": true})";
    run(fetcher.send(request));
}

void BM_DiscoverNVR(benchmark::State &state)
{
    // One trust store backs both the control fetcher and each per-iteration fetcher.
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher control(trust);
    std::int64_t requests = 0;
    std::int64_t handshakes = 0;
    double seconds = 0;
    for (auto _ : state) {
        clearPeerLog(control);
        // The peer's handshake count is cumulative, so it is read before the discovery and
        // subtracted after it.
        const std::int64_t handshakesBefore = peerState(control)["handshakes"].get<std::int64_t>();
        // A fresh fetcher each time: its first request pays the handshake, as the first command
        // to a device does.
        URLSessionFetcher fetcher(trust);
        ReolinkCameraAPI api(QStringLiteral("127.0.0.1"), peerPort, true, QStringLiteral("admin"),
                             QStringLiteral("secret"), fetcher);
        // Only the discovery is timed; clearing the log and reading state fall outside the timed
        // span.
        const auto start = std::chrono::steady_clock::now();
        const ReolinkCameraAPI::NVRDiscovery discovery = run(api.discoverNVR());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        // SkipWithError marks the run as failed, and the loop ends at its next check. For example,
        // 15 channels coming back instead of 16 triggers it.
        if (discovery.channels.size() != kChannels)
            state.SkipWithError("channels were lost");
        const Json after = peerState(control);
        // The log size after the discovery; it is 21 entries when each step is one request.
        requests += std::int64_t(after["log"].size());
        handshakes += after["handshakes"].get<std::int64_t>() - handshakesBefore;
    }
    // All counters are averages over iterations. wall_over_floor divides the mean seconds by 0.42
    // s, so a mean of 441 ms gives 1.05.
    const double iterations = double(state.iterations());
    state.counters["requests"] = double(requests) / iterations;
    state.counters["handshakes"] = double(handshakes) / iterations;
    state.counters["wall_over_floor"] = seconds / iterations / (kFloorRequests * kDelayMs / 1000.0);
}
BENCHMARK(BM_DiscoverNVR)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.*.debug=false"));
    QTemporaryDir dir;
    workDir = &dir;
    // Benchmark flags are parsed only once the peer is up; a parse failure exits with 2.
    if (!startPeer()) {
        return daze::bench::failed("setup", "the Reolink peer did not start");
    }
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peer is deleted after Shutdown, so it serves every benchmark.
    delete peer;
    return status;
}
