// The capability probe over a simulated site: a Foscam NVR with 16 channels
// (tests/peers/foscam_nvr.py), a Reolink NVR with 8 (tests/peers/reolink_http_peer.py), and 12
// direct Foscam cameras (tests/peers/foscam_camera.py) plus 2 that nothing answers for. Each
// group is probed alone, one probe per iteration.
//
// Counters: wall time per probe (the benchmark's time), the recorder's logins per probe
// (Foscam NVR: control sessions; Reolink: "Login" requests) and the cameras in the answer.
#include "BenchMain.h"
#include "Devices/PTZ.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace daze;
using namespace daze::test;

namespace {

// Set by main to a temporary directory that lives on main's stack, so it is valid only while main
// runs; every benchmark puts its trust file there.
QTemporaryDir *workDir;
// The three simulators are created in main and deleted only after benchmark::Shutdown, so every
// benchmark can query them.
PeerProcess *nvr;
PeerProcess *reolink;
PeerProcess *cameras;
// Each port is filled from a simulator's ready line; 0 means that simulator never reported a port.
quint16 nvrPort = 0;
quint16 reolinkPort = 0;
QList<quint16> cameraPorts;
// A loopback port with no listener, used for the two unanswered cameras, the secure management
// port and the only discovery search port.
quint16 closedPort = 0;

CameraConfig camera(quint16 port, CameraTransport transport)
{
    CameraConfig config;
    config.id = QUuid::createUuid();
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.username = QStringLiteral("admin");
    config.transport = std::move(transport);
    return config;
}

// Builds one entry per config id, all with the same password.
QHash<QUuid, QString> passwordsOf(const QList<CameraConfig> &list)
{
    QHash<QUuid, QString> passwords;
    for (const CameraConfig &config : list)
        passwords.insert(config.id, QStringLiteral("secret"));
    return passwords;
}

// A new set is built for each probe, but it points at the fetcher and trust store that last the
// whole benchmark. One management port list is cleared. The HTTP port points at the 8-channel
// simulator. The secure port and the discovery search list point only at the dead port. Direct
// talk preparation does nothing.
PTZServices services(URLSessionFetcher &fetcher, TrustStore &trust)
{
    PTZServices s;
    s.fetcher = &fetcher;
    s.management.trust = &trust;
    s.management.ports.foscam = {};
    s.management.ports.reolinkHTTP = reolinkPort;
    s.management.ports.reolinkHTTPS = closedPort;
    s.onvifSearchPorts = QList<quint16> { closedPort };
    s.prepareDirectTalk = [] {};
    return s;
}

// Writes one command line to the simulator's stdin and waits up to 10 s for a reply line that
// starts with prefix, then returns that line's key field. On timeout it returns an empty string,
// which toInt() turns into 0.
QString ask(PeerProcess &peer, const QString &line, const QString &prefix, const QString &key)
{
    peer.process().write((line + u'\n').toUtf8());
    const auto answer = peer.waitForLine(prefix, 10s);
    return answer ? PeerProcess::field(*answer, key) : QString();
}

// Reads the simulator's request log from its control endpoint and counts the entries whose cmd is
// Login; each comparison gives a bool, added as 1 or 0. The count is cumulative, so callers take
// differences. nlohmann::json::parse throws if the body is not JSON.
int reolinkLogins(URLSessionFetcher &fetcher)
{
    const QByteArray state
        = runTask(fetcher.send(QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(reolinkPort))));
    int logins = 0;
    for (const auto &entry : nlohmann::json::parse(state.toStdString())["log"])
        logins += entry["cmd"] == "Login";
    return logins;
}

// Times each probe with a steady clock and reports it through manual timing, so only the probe is
// measured, and each probe may wait up to 120 s. The login counter is read once before and once
// after all iterations. For example, 4 rising to 24 over 10 iterations gives 2.0 logins per probe.
// cameras_found is the size of the last iteration's answer. An empty logins function leaves out
// the login counter.
void probeGroup(benchmark::State &state, const QList<CameraConfig> &site, const std::function<int()> &logins)
{
    // The same trust store and fetcher serve every iteration, so any state they keep carries from
    // one probe to the next.
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    const QHash<QUuid, QString> passwords = passwordsOf(site);
    const int before = logins ? logins() : 0;
    qsizetype found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        found = runTask(PTZ::probe(site, passwords, services(fetcher, trust)), 120s).size();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
    state.counters["cameras_found"] = double(found);
    if (logins)
        state.counters["logins_per_probe"] = double(logins() - before) / double(state.iterations());
}

// Sixteen configs share the one simulator port and differ only in channel index, 0 to 15. Logins
// come from the simulator's total session count, asked for over stdin.
void BM_FoscamNVR16(benchmark::State &state)
{
    QList<CameraConfig> site;
    for (int index = 0; index < 16; ++index)
        site << camera(nvrPort, NVRChannelIndex { index });
    probeGroup(state, site, [] {
        return ask(*nvr, QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("total"))
            .toInt();
    });
}
BENCHMARK(BM_FoscamNVR16)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Builds eight channel configs, 0 to 7. The simulator itself listens on reolinkPort, which
// services passes as the HTTP management port; the configs' own port is 554.
void BM_ReolinkNVR8(benchmark::State &state)
{
    QList<CameraConfig> site;
    for (int channel = 0; channel < 8; ++channel) {
        ReolinkNVRChannel reolinkChannel;
        reolinkChannel.channel = channel;
        site << camera(554, reolinkChannel);
    }
    // This fetcher serves only to read the simulator's log. The lambda captures it by reference,
    // and it outlives probeGroup's calls to that lambda.
    TrustStore trust(workDir->filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    probeGroup(state, site, [&fetcher] { return reolinkLogins(fetcher); });
}
BENCHMARK(BM_ReolinkNVR8)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Twelve configs use the ports the camera simulator reported, and two more use the dead port.
// There is no login counter, and this benchmark runs 5 iterations.
void BM_Direct12And2Refused(benchmark::State &state)
{
    QList<CameraConfig> site;
    for (const quint16 port : std::as_const(cameraPorts))
        site << camera(port, DirectRTSP {});
    site << camera(closedPort, DirectRTSP {}) << camera(closedPort, DirectRTSP {});
    probeGroup(state, site, {});
}
BENCHMARK(BM_Direct12And2Refused)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Returns the port field of a ready line, or 0 when the simulator printed none; main treats 0 as a
// failed start.
quint16 portOf(const std::optional<QString> &ready)
{
    return ready ? quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Turns off debug and info output from the application's own categories, so logging does not
    // add to the timed probes.
    QLoggingCategory::setFilterRules(
        QStringLiteral("com.lumora.daze.*.debug=false\ncom.lumora.daze.*.info=false"));
    QTemporaryDir dir;
    workDir = &dir;
    {
        // Binds an ephemeral loopback port to learn a free number. The server is destroyed at the
        // closing brace, which leaves that port with no listener.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        closedPort = server.serverPort();
    }
    const QString peers = QStringLiteral(DAZE_SOURCE_DIR "/tests/peers/");
    nvr = new PeerProcess;
    reolink = new PeerProcess;
    cameras = new PeerProcess;
    nvrPort = portOf(nvr->start(systemPython(), { peers + QStringLiteral("foscam_nvr.py") }));
    reolinkPort = portOf(reolink->start(systemPython(), { peers + QStringLiteral("reolink_http_peer.py") }));
    const auto camerasReady = cameras->start(
        systemPython(),
        { peers + QStringLiteral("foscam_camera.py"), QStringLiteral("--cameras"), QStringLiteral("12") });
    // The camera simulator reports a list of ports instead of one, so its start is checked by
    // whether a ready line arrived.
    if (!nvrPort || !reolinkPort || !camerasReady) {
        return daze::bench::failed("setup", "a simulator did not start");
    }
    // The ports field is comma-separated; for example, "40001,40002" gives two entries.
    for (const QString &port : PeerProcess::field(*camerasReady, QStringLiteral("ports")).split(u','))
        cameraPorts << quint16(port.toUInt());
    {
        TrustStore trust(dir.filePath(QStringLiteral("setup.conf")));
        URLSessionFetcher fetcher(trust);
        // Before any benchmark runs, this POSTs a scenario to the 8-channel simulator's control
        // endpoint. It gives each of the 8 channels the same PTZ ability entries, uses a separate
        // trust file and ignores the reply.
        nlohmann::json abilities = nlohmann::json::array();
        for (int channel = 0; channel < 8; ++channel)
            abilities.push_back({ { "ptzType", { { "ver", 2 } } }, { "ptzPreset", { { "ver", 1 } } } });
        HTTPRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/control").arg(reolinkPort)));
        request.method = "POST";
        request.body = QByteArray::fromStdString(
            nlohmann::json { { "scenario", { { "Ability", { { "abilityChn", abilities } } } } } }.dump());
        runTask(fetcher.send(request));
    }
    // Benchmark flags are parsed only after the simulators are up; a parse failure exits with 2.
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete cameras;
    delete reolink;
    delete nvr;
    return status;
}
