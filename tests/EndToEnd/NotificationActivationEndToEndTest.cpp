// A click on a detection notification brings the main window forward, under a real window
// manager (openbox) on the test's X server: from behind another application's window, and from
// its minimised state. The notification server (tests/peers/notification_server.py, on a bus of
// the test's own) sends the activation token first, as servers do, then the click; what the
// window manager reports on the root window (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING) is
// what the test waits for.
#include "App/DetectionMonitor.h"
#include "App/SystemDetectionNotifier.h"
#include "EndToEnd/WindowManager.h"
#include "UI/MainWindow.h"
#include "UI/UITestModel.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace daze;
using namespace daze::test;

namespace {

TEST(NotificationActivation, AClickBringsTheMainWindowForwardUnderAWindowManager)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (ctest runs this under xvfb-run)";
    for (const char *tool : { "openbox", "xmessage", "xprop", "xdotool" })
        ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            << tool << " is missing (scripts/setup.sh)";

    QTemporaryDir home;
    Program manager;
    ASSERT_TRUE(startOpenbox(manager, home)) << "openbox did not take the display";

    PrivateBus bus;
    ASSERT_TRUE(bus.isValid());
    PeerProcess server;
    ASSERT_TRUE(server.start(
        systemPython(),
        { peerScript(QStringLiteral("notification_server.py")), QStringLiteral("--address"), bus.address() }))
        << server.errorOutput().toStdString();

    UITestModel m;
    DetectionMonitor &detections = m.model->detections();
    SystemDetectionNotifier notifier(&detections, bus.connection());
    MainWindow window(*m.model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20'000));
    const quint64 main = window.winId();
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == main; }, 20s));

    notifier.post(QStringLiteral("nvr|8443|1"), QStringLiteral("Porch: person"), QStringLiteral("Detected"),
                  QUuid::createUuid(), QDateTime::currentDateTimeUtc());
    // The post goes out from the event loop (after the server's capabilities), so the wait for
    // the server's record of it keeps the loop running.
    std::optional<QString> notify;
    ASSERT_TRUE(waitUntil(
        [&] {
            notify = server.waitForLine(QStringLiteral("{\"call\": \"Notify\""), 50ms);
            return notify.has_value();
        },
        20s));
    ASSERT_TRUE(waitUntil([&] { return notifier.remembered() == 1; }));
    const QByteArray id = QByteArray::number(
        QJsonDocument::fromJson(notify->toUtf8()).object().value(QStringLiteral("id")).toInt());

    // Another application's window covers the main window and takes the focus.
    Program other;
    other.process.start(QStringLiteral("xmessage"),
                        { QStringLiteral("-geometry"), QStringLiteral("1280x800+0+0"),
                          QStringLiteral("another application") });
    ASSERT_TRUE(waitUntil([&] { return activeWindow() && activeWindow() != main; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !window.isActiveWindow(); }));

    struct Case
    {
        const char *name;
        bool minimised;
    };
    for (const Case c : { Case { "behind another window", false }, Case { "minimised", true } }) {
        SCOPED_TRACE(c.name);
        if (c.minimised) {
            output(QStringLiteral("xdotool"), { QStringLiteral("windowminimize"), QString::number(main) });
            ASSERT_TRUE(waitUntil([&] { return window.isMinimized() && activeWindow() != main; }, 20s));
        }
        server.process().write(R"({"activation_token": [)" + id + R"(, "token-from-the-server"], "action": [)"
                               + id + R"(, "default"]})" + '\n');
        ASSERT_TRUE(server.waitForLine(QStringLiteral("OK")));

        EXPECT_TRUE(waitUntil([&] { return activeWindow() == main; }, 20s))
            << "the window manager still shows another window as the active one";
        EXPECT_TRUE(waitUntil([&] { return window.isActiveWindow() && !window.isMinimized(); }, 20s));
        const QList<quint64> stacking = rootWindows("_NET_CLIENT_LIST_STACKING");
        EXPECT_TRUE(!stacking.isEmpty() && stacking.last() == main) << "not raised above the other window";
        EXPECT_TRUE(window.isShowingPlayback());
        EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "token-from-the-server");
    }
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

} // namespace
