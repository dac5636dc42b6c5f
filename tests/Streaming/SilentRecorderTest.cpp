// A Foscam NVR that goes silent without closing anything: hung while its kernel still
// acknowledges (the simulator's "hang"), or behind a path that stops forwarding both ways
// (tests/peers/tcp_relay.py). A live channel and a playing recording, wired as the application
// wires them (the shared control connection pool, the shared key pair), each show an error, a
// playback reopened meanwhile shows one too instead of "connecting" for as long as the silence
// lasts, and both come back once the path does.
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRMediaSession.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/NVRCameraSource.h"
#include "Streaming/NVRPlaybackChannelSource.h"
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "support/TestSupport.h"

#include <QUuid>

using namespace daze;
using namespace daze::test;

namespace {

constexpr quint32 kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC, the simulator's day
constexpr quint32 kDayEnd = kDayStart + 86'399;
const QString kHost = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");
// About a second of the test clip.
constexpr qsizetype kReadAhead = 64 * 1024;
const QUuid kCameraId = QUuid::fromString(QStringLiteral("{0b7d5c1e-6a3f-4e2d-8c9b-1f2e3d4c5b6a}"));

// tests/peers/tcp_relay.py in front of a port.
class Relay
{
public:
    explicit Relay(quint16 target)
    {
        const auto ready = m_process.start(
            systemPython(),
            { peerScript(QStringLiteral("tcp_relay.py")), QStringLiteral("--to"), QString::number(target) });
        if (!ready)
            throw std::runtime_error("the relay did not start");
        m_port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
    }
    quint16 port() const { return m_port; }
    // Sends the command and waits for its answer, so the path is cut (or whole) on return.
    bool command(const QString &word, const QString &answer)
    {
        m_process.process().write((word + u'\n').toUtf8());
        return m_process.waitForLine(answer, 30s).has_value();
    }

private:
    PeerProcess m_process;
    quint16 m_port = 0;
};

CameraConfig channelZero(quint16 port)
{
    CameraConfig camera;
    camera.id = kCameraId;
    camera.name = QStringLiteral("Yard");
    camera.host = kHost;
    camera.port = port;
    camera.username = kUser;
    camera.transport = NVRChannelIndex { 0 };
    return camera;
}

QCoro::Task<std::shared_ptr<NVRControlConnection>> pooledControl(quint16 port)
{
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtaining
        = NVRControlConnectionPool::shared().obtain(kHost, port, kUser, kPassword);
    co_return co_await std::move(obtaining);
}

struct Row
{
    const char *name;
    bool relay; // the path stops forwarding; else the recorder hangs
};

} // namespace

TEST(SilentRecorder, LiveAndPlaybackShowTheirErrorsAndComeBackWithThePath)
{
    for (const Row row : { Row { "the recorder hangs", false }, Row { "the path stops forwarding", true } }) {
        SCOPED_TRACE(row.name);
        // The recorder sends a recording as fast as it is taken, and what is on the way when it
        // stops still plays at 1x before the stall can show: the recorder's send buffer, and on
        // our side the client's read-ahead (2 MiB, tens of seconds of this low-rate clip) and
        // the system's receive buffer (megabytes once grown). Both ends hold little here, so the
        // hang is seen in seconds on any machine.
        FoscamNVRPeer peer({}, { QStringLiteral("--send-buffer"), QStringLiteral("65536") });
        std::optional<Relay> relay;
        if (row.relay)
            relay.emplace(peer.port());
        const quint16 port = row.relay ? relay->port() : peer.port();
        // Each returns once the simulator or the relay confirmed the change.
        const auto cut = [&] {
            if (relay)
                return relay->command(QStringLiteral("stop"), QStringLiteral("STOPPED"));
            peer.command(QStringLiteral("hang"));
            return peer.waitForLog(QStringLiteral("HUNG")).has_value();
        };
        const auto mend = [&] {
            if (relay)
                return relay->command(QStringLiteral("resume"), QStringLiteral("RESUMED"));
            peer.command(QStringLiteral("wake"));
            return peer.waitForLog(QStringLiteral("AWAKE")).has_value();
        };

        auto store = std::make_shared<MemoryCredentialStore>(
            QMap<QString, QString> { { kCameraId.toString(QUuid::WithoutBraces).toUpper(), kPassword } });
        NVRCameraSource live(channelZero(port), 0, store, true);
        const auto control = runTask(pooledControl(port));
        NVRPlaybackMultiplexer::Dependencies dependencies;
        dependencies.readAhead = kReadAhead;
        NVRPlaybackMultiplexer playback(
            control, [port] { return pooledControl(port); }, kDayStart, kDayEnd, kDayStart, dependencies);
        NVRPlaybackChannelSource &recorded = *playback.channelSource(1);
        live.start();
        playback.setActiveChannels({ 1 });
        ASSERT_TRUE(waitUntil([&] { return live.status().isLive() && recorded.status().isLive(); }, 60s))
            << live.status().errorText().toStdString() << " / "
            << recorded.status().errorText().toStdString();

        ASSERT_TRUE(cut());
        // Generous limits: each error comes from waits of its own that run on the real clock
        // (what was on the way played out, a stall watchdog, then a reopen whose request times
        // out), slow on two loaded cores.
        EXPECT_TRUE(waitUntil([&] { return live.status().isError(); }, 120s));
        EXPECT_TRUE(waitUntil([&] { return recorded.status().isError(); }, 120s));
        // A seek reopens the playback: its recording search goes to a recorder that does not
        // answer, and that is an error too.
        playback.seek(QDateTime::fromSecsSinceEpoch(kDayStart + 600, Qt::UTC));
        EXPECT_TRUE(waitUntil([&] { return recorded.status().isError(); }, 120s))
            << "still " << int(recorded.status().kind());

        ASSERT_TRUE(mend());
        EXPECT_TRUE(waitUntil([&] { return live.status().isLive(); }, 90s))
            << live.status().errorText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return recorded.status().isLive(); }, 90s))
            << recorded.status().errorText().toStdString();

        live.stop();
        playback.stop();
        control->release();
        // The last closes go out, and their acknowledgements are waited for, before the
        // simulator goes.
        waitUntil([] {
            return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone();
        });
        spinFor(NVRMediaSession::kCloseAckTimeout + 1s);
    }
}
