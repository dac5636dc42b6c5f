// The detection monitor against the Lumora NVR simulator's live stream over real TLS: which
// changes of the camera list reconnect, detections reaching `active`, and the waits between
// attempts over a killed and restarted server and a refused token (on a ManualClock, so the
// waits take no real time).
#include "App/DetectionMonitor.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>

using namespace daze;
using namespace std::chrono_literals;

namespace {

const QUuid kPorch = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));

// Waits for a peer's line while the event loop runs (the client's work goes on meanwhile).
std::optional<QString> awaitLine(test::PeerProcess &peer, const QString &prefix,
                                 std::chrono::milliseconds timeout = 20s)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeout.count()) {
        if (auto line = peer.waitForLine(prefix, 5ms))
            return line;
        test::spinFor(10ms);
    }
    return std::nullopt;
}

struct LiveSimulator
{
    test::PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;
    QString cert;

    bool start(QStringList extra = {})
    {
        // Its certificates are made at start: on a loaded machine that has taken over 20 s.
        const auto ready = peer.start(
            test::systemPython(),
            QStringList { test::peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--live") }
                + extra,
            QStringLiteral("READY"), std::chrono::seconds(60));
        if (!ready)
            return false;
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        cert = test::PeerProcess::field(*ready, QStringLiteral("cert"));
        return port != 0;
    }
    // The same server again on the same port with the same certificate.
    bool restart()
    {
        peer.stop();
        QString key = cert;
        key.replace(QStringLiteral(".pem"), QStringLiteral(".key"));
        const QString oldCert = cert;
        const quint16 oldPort = port;
        return start({ QStringLiteral("--port"), QString::number(oldPort), QStringLiteral("--cert"), oldCert,
                       QStringLiteral("--key"), key })
            && port == oldPort;
    }
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    // Requests the simulator served: each stream the monitor opened is one (Qt may open a
    // spare connection without a request, so connections are not counted).
    int requests()
    {
        peer.process().write("{\"report\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("REPORT"));
        return line ? test::PeerProcess::field(*line, QStringLiteral("requests")).toInt() : -1;
    }
};

CameraConfig porch(const LiveSimulator &sim, const QString &fingerprint)
{
    CameraConfig camera;
    camera.id = kPorch;
    camera.name = QStringLiteral("Porch");
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = 8322;
    camera.transport = LumoraNVRChannel { QStringLiteral("cam1"), sim.port, fingerprint, true };
    return camera;
}

// Whether `waits` is `head` followed only by repeats of `tail`.
bool followsPattern(const QList<qint64> &waits, const QList<qint64> &head, qint64 tail)
{
    if (waits.size() < head.size() || waits.mid(0, head.size()) != head)
        return false;
    return std::all_of(waits.begin() + head.size(), waits.end(), [tail](qint64 w) { return w == tail; });
}

TEST(DetectionMonitorServer, ReconnectsOnlyForARecordChangeAndBacksOffOverKillRestartAndARefusal)
{
    LiveSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.peer.errorOutput().toStdString();
    ManualClock clock(QDateTime::currentDateTimeUtc());
    auto credentials = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(credentials->setPassword(QStringLiteral("device-token"), kPorch).ok());
    auto monitor = std::make_unique<DetectionMonitor>(std::make_shared<MemoryKeyValueStore>(), clock);
    QList<qint64> waits;
    QObject::connect(monitor.get(), &DetectionMonitor::waitChosen,
                     [&](const QString &, qint64 ms) { waits.append(ms / 1000); });

    QList<CameraConfig> cameras { porch(sim, sim.fingerprint) };
    monitor->follow(cameras, credentials);
    ASSERT_TRUE(awaitLine(sim.peer, QStringLiteral("LIVE OPEN")));
    const int opened = sim.requests();

    // The same list and a rename keep the stream; another spelling of the pin is a new record.
    monitor->follow(cameras, credentials);
    cameras[0].name = QStringLiteral("Front porch");
    monitor->follow(cameras, credentials);
    cameras[0].transport
        = LumoraNVRChannel { QStringLiteral("cam1"), sim.port, sim.fingerprint.toLower(), true };
    monitor->follow(cameras, credentials);
    ASSERT_TRUE(awaitLine(sim.peer, QStringLiteral("LIVE OPEN")));
    test::spinFor(200ms);
    EXPECT_EQ(sim.requests(), opened + 1);

    sim.control(R"({"detect": {"id": 1, "camera": "cam1", "kind": "person", "start": -1}})");
    ASSERT_TRUE(test::waitUntil([&] { return monitor->active().contains(kPorch); }));
    EXPECT_TRUE(waits.isEmpty());

    // Killed: the detection goes with the stream, and the waits double up to a minute.
    sim.peer.stop();
    ASSERT_TRUE(test::waitUntil([&] { return waits.size() >= 7; }, 30s));
    EXPECT_FALSE(monitor->active().contains(kPorch));
    ASSERT_TRUE(sim.restart()) << sim.peer.errorOutput().toStdString();
    ASSERT_TRUE(awaitLine(sim.peer, QStringLiteral("LIVE OPEN")));
    const qsizetype afterRestart = waits.size();
    EXPECT_TRUE(followsPattern(waits, { 2, 4, 8, 16, 32, 60, 60 }, 60))
        << QDebug::toString(waits).toStdString();

    // An attempt over a minute long is followed by 2 s; a refused token by 300 s.
    clock.advance(61s);
    sim.control(R"({"hangup": true})");
    ASSERT_TRUE(awaitLine(sim.peer, QStringLiteral("LIVE OPEN")));
    sim.control(R"({"revoke": "device-token"})");
    sim.control(R"({"hangup": true})");
    ASSERT_TRUE(test::waitUntil([&] { return waits.size() >= afterRestart + 4; }, 30s));
    EXPECT_TRUE(followsPattern(waits.mid(afterRestart), { 2, 4, 300 }, 300))
        << QDebug::toString(waits).toStdString();

    // Gone while retrying: its sleep and its task end.
    monitor.reset();
    test::spinFor(50ms);
}

// A stream given up while it still opens lets its request go at once; it would otherwise be
// held until the head came or the minute without data ran out.
TEST(DetectionMonitorServer, AStreamDroppedWhileOpeningLetsItsRequestGo)
{
    LiveSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.peer.errorOutput().toStdString();
    sim.control(R"({"delay": 50})");
    auto credentials = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(credentials->setPassword(QStringLiteral("device-token"), kPorch).ok());
    DetectionMonitor monitor(std::make_shared<MemoryKeyValueStore>());
    monitor.follow({ porch(sim, sim.fingerprint) }, credentials);
    ASSERT_TRUE(awaitLine(sim.peer, QStringLiteral("REQUEST GET /api/v1/events/stream")));

    monitor.follow({}, credentials);
    EXPECT_TRUE(awaitLine(sim.peer, QStringLiteral("HUNG UP"), 30s));
}

} // namespace
