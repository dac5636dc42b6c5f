// A detection end to end: the simulated Lumora NVR announces a person at a configured camera,
// the tile shows the badge, dunst (the desktop notification server, on a bus of the test's own
// and an Xvfb display) shows the bubble, `dunstctl action 0` clicks it, and the main window
// switches to the recordings screen.
#include "App/DetectionMonitor.h"
#include "App/SystemDetectionNotifier.h"
#include "UI/MainWindow.h"
#include "UI/Playback/PlaybackView.h"
#include "UI/WindowTestSupport.h"
#include "support/PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QStandardPaths>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Waits for a peer's line while the event loop runs (the client's work goes on meanwhile).
std::optional<QString> awaitLine(PeerProcess &peer, const QString &prefix,
                                 std::chrono::milliseconds timeout = 20s)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeout.count()) {
        if (auto line = peer.waitForLine(prefix, 5ms))
            return line;
        spinFor(10ms);
    }
    return std::nullopt;
}

struct Program
{
    QProcess process;
    ~Program()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
};

QString runOnBus(const PrivateBus &bus, const QString &display, const QStringList &args)
{
    QProcess ctl;
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("DISPLAY"), display);
    ctl.setProcessEnvironment(env);
    ctl.start(QStringLiteral("dunstctl"), args);
    if (!waitUntil([&] { return ctl.state() == QProcess::NotRunning; }, 10s))
        return QStringLiteral("<timed out>");
    return QString::fromUtf8(ctl.readAllStandardOutput()).trimmed();
}

TEST(DetectionsEndToEnd, ADetectionShowsABadgeAndABubbleWhoseClickOpensTheRecordings)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dunst")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "needs dunst and Xvfb (scripts/setup.sh)";
    PrivateBus bus;
    ASSERT_TRUE(bus.isValid());

    // A display for dunst to draw on.
    Program xvfb;
    xvfb.process.start(QStringLiteral("Xvfb"),
                       { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp") });
    ASSERT_TRUE(waitUntil([&] { return xvfb.process.canReadLine(); }, 20s));
    const QString display = u':' + QString::fromUtf8(xvfb.process.readLine()).trimmed();

    QTemporaryDir home;
    Program dunst;
    QProcessEnvironment env = bus.environment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    dunst.process.setProcessEnvironment(env);
    dunst.process.start(QStringLiteral("dunst"), {});
    QDBusConnection connection = bus.connection();
    ASSERT_TRUE(waitUntil(
        [&] {
            return connection.interface()->isServiceRegistered(
                QLatin1String(SystemDetectionNotifier::kService));
        },
        20s));

    PeerProcess nvr;
    const auto ready = nvr.start(systemPython(),
                                 { peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--live") });
    ASSERT_TRUE(ready) << nvr.errorOutput().toStdString();

    UITestModel m;
    CameraConfig porch;
    porch.id = QUuid::createUuid();
    porch.name = QStringLiteral("Porch");
    porch.host = QStringLiteral("127.0.0.1");
    porch.port = 8322;
    porch.useTLS = true;
    porch.transport = LumoraNVRChannel { QStringLiteral("cam1"),
                                         quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt()),
                                         PeerProcess::field(*ready, QStringLiteral("fingerprint")), false };
    ASSERT_FALSE(m.model->cameraList().addCamera(porch, QStringLiteral("device-token")));
    DetectionMonitor &detections = m.model->detections();
    detections.setNotifier(std::make_shared<SystemDetectionNotifier>(&detections, connection));

    auto window = std::make_unique<MainWindow>(*m.model);
    window->show();
    ASSERT_TRUE(awaitLine(nvr, QStringLiteral("LIVE OPEN")));
    nvr.process().write(R"({"detect": {"id": 42, "camera": "cam1", "kind": "person", "start": -1}})"
                        "\n");

    // The detection goes on at the camera (what its tile's badge shows).
    ASSERT_TRUE(waitUntil([&] { return detections.active().contains(porch.id); }, 20s));
    EXPECT_EQ(detections.active().value(porch.id), (DetectionMonitor::Kinds { PlaybackEvent::Kind::person }));
    ASSERT_TRUE(waitUntil(
        [&] {
            return runOnBus(bus, display, { QStringLiteral("count"), QStringLiteral("displayed") })
                == QStringLiteral("1");
        },
        20s));

    EXPECT_FALSE(window->isShowingPlayback());
    runOnBus(bus, display, { QStringLiteral("action"), QStringLiteral("0") });
    ASSERT_TRUE(waitUntil([&] { return window->isShowingPlayback(); }, 20s));
    // The recordings screen took the request (it opens that camera at the detection).
    ASSERT_NE(window->playbackView(), nullptr);
    EXPECT_FALSE(detections.openRequest());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Recordings"));

    // The monitor's stream ends with the model, before the peers go.
    window.reset();
    m.model.reset();
    spinFor(200ms);
}

} // namespace
