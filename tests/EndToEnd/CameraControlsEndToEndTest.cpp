// Camera controls end to end: the application's main window and its camera-control windows over
// a model whose capability probe and control panels reach two simulators through the real
// drivers: a Foscam camera (tests/peers/foscam_camera.py) and a Reolink camera
// (tests/peers/reolink_http_peer.py). Each window is opened from its tile's menu. What the user
// does with the mouse and the keyboard must arrive at the camera, and only that: a held pad
// button or a held arrow key gives one start and one stop, switching to the main window stops a
// held move, presets are saved, replaced and deleted, a lens drag, a floodlight switch and a
// confirmed siren arrive. A reorder and a moved window's offset outlive the window.
//
// With DAZE_SHOT_DIR set, the windows are saved there as PNGs (tests/screenshots/camera_controls.sh).
#include "App/PTZPanelModel.h"
#include "Devices/PTZ.h"
#include "EndToEnd/WindowManager.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/Controls/CameraSettingsSection.h"
#include "UI/Controls/ContinuousSlider.h"
#include "UI/Controls/ControlValues.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/Controls/PTZHoldButton.h"
#include "UI/Controls/PTZLensSlider.h"
#include "UI/Controls/PTZWindowPlacement.h"
#include "UI/Controls/PresetListSection.h"
#include "UI/FakeVideoSource.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/TileActions.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/MainWindow.h"
#include "support/LogCapture.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace daze;
using namespace daze::test;

namespace {

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// A pan-tilt camera with a zoom lens that reports its positions, presets, a floodlight, a
// speaker and a siren.
constexpr const char *kReolinkCamera = R"({"scenario": {
    "DevInfo": {"name": "Driveway", "model": "RLC-823A", "channelNum": 1},
    "Ability": {"abilityChn": [{"ptzType": {"ver": 2}, "ptzPreset": {"ver": 1}, "floodLight": {"ver": 1},
                                "supportAudioAlarm": {"ver": 1}}]},
    "PtzPreset": {"0": [{"enable": 1, "id": 0, "name": "Gate"}, {"enable": 0, "id": 1, "name": ""},
                        {"enable": 0, "id": 2, "name": ""}]},
    "ZoomFocus": {"0": {"zoom": {"pos": 10}, "focus": {"pos": 200}}},
    "ZoomFocusRange": {"0": {"zoom": {"pos": {"min": 0, "max": 30}}, "focus": {"pos": {"min": 0, "max": 300}}}},
    "WhiteLed": {"0": {"state": 0, "bright": 60}},
    "AudioCfg": {"0": {"volume": 70}},
    "Enc": {"0": {"audio": 1}}}})";

// The screen's picture of `area` (screen coordinates).
void saveShot(QRect area, const QString &name)
{
    const QString dir = qEnvironmentVariable("DAZE_SHOT_DIR");
    if (dir.isEmpty())
        return;
    spinFor(400ms);
    const QPixmap shot
        = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    shot.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

void saveShot(QWidget &window, const QString &name)
{
    saveShot(window.frameGeometry().adjusted(-8, -8, 8, 8), name);
}

// A peer's /control state read without the event loop: nothing the application left queued
// can run meanwhile, as after its process has ended.
Json stateAfterExit(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return {};
    socket.write("GET /control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(10000))
        reply += socket.readAll();
    reply += socket.readAll();
    const qsizetype body = reply.indexOf("\r\n\r\n");
    return body < 0 ? Json() : parseJson(reply.mid(body + 4));
}

// The message box a section opened, once it is on screen.
QMessageBox *openBox()
{
    QMessageBox *found = nullptr;
    waitUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                found = box;
        return found != nullptr;
    });
    return found;
}

void clickButton(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text().remove(u'&') == text)
            return button->click();
    ADD_FAILURE() << "no button " << text.toStdString();
}

void key(QWidget *target, QEvent::Type type, int code, bool repeat = false)
{
    QKeyEvent event(type, code, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(target, &event);
}

// The tiles need a live source to show their camera; the simulators serve no video.
class StillSources final : public LiveSourceFactory
{
public:
    std::unique_ptr<VideoCameraSource> makeSource(const CameraConfig &,
                                                  const std::shared_ptr<CredentialStore> &) override
    {
        return std::make_unique<test::FakeVideoSource>();
    }
};

class CameraControlsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_foscam.start(1)) << m_foscam.process().errorOutput().toStdString();
        ASSERT_TRUE(m_reolink.start());
        m_reolink.control(m_fetcher, Json::parse(kReolinkCamera));
    }

    // The windows' last calls (a stop, the sign-out) still run after the application is gone,
    // through this fixture's fetcher: each test ends once the camera has no session left open.
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([&] { return m_reolink.state(m_fetcher)["openSessions"] == 0; }, 30s))
            << "a Reolink session is left open";
    }

    PTZServices services()
    {
        PTZServices s;
        s.fetcher = &m_fetcher;
        s.management.trust = &m_trust;
        s.management.ports.foscam = {};
        s.management.ports.reolinkHTTP = m_reolink.port();
        s.management.ports.reolinkHTTPS = m_closed;
        s.onvifSearchPorts = QList<quint16> { m_closed };
        return s;
    }

    // The application as start-up would build it, over stores in memory that outlive it.
    std::unique_ptr<LumoraDAZEApp> startApp()
    {
        AppModelServices model;
        model.detectionDefaults = m_defaults;
        model.sourceFactory = std::make_shared<StillSources>();
        model.probe = [s = services()](QList<CameraConfig> cameras, QHash<QUuid, QString> passwords) {
            return PTZ::probe(std::move(cameras), std::move(passwords), s);
        };
        auto app = std::make_unique<LumoraDAZEApp>(std::make_unique<AppModel>(
            m_passwords, std::make_shared<SettingsStore>(m_state), true, std::move(model)));
        PTZPanelModel::Options panel;
        panel.open = [s = services()](CameraConfig camera, QString password) {
            return PTZ::connect(std::move(camera), std::move(password), s);
        };
        app->setControlPanelOptions(panel);
        if (app->model().cameraList().cameras().isEmpty()) {
            addCamera(*app, QStringLiteral("Porch"), m_foscam.port(0),
                      DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") }, m_foscamID);
            addCamera(
                *app, QStringLiteral("Driveway"), m_closed,
                DirectRTSP { QStringLiteral("h264Preview_01_main"), QStringLiteral("h264Preview_01_sub") },
                m_reolinkID);
        }
        app->show();
        app->mainWindow().fillEmptyTilesAction()->trigger();
        return app;
    }

    void addCamera(LumoraDAZEApp &app, const QString &name, quint16 port, CameraTransport transport,
                   QUuid &id, const QString &password = QStringLiteral("secret"))
    {
        CameraConfig camera;
        camera.id = id = QUuid::createUuid();
        camera.name = name;
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = port;
        camera.username = QStringLiteral("admin");
        camera.transport = std::move(transport);
        (void)app.model().cameraList().addCamera(camera, password);
    }

    // Opens the camera's control window from its tile's menu and waits until it is ready.
    PTZControlView *openFromTile(LumoraDAZEApp &app, const QUuid &camera)
    {
        EXPECT_TRUE(waitUntil([&] { return app.model().capabilities().ptzFeatures().contains(camera); }, 60s))
            << "the capability probe found no controls";
        CameraGridView *grid = app.mainWindow().grid();
        CameraTileView *tile = nullptr;
        for (int slot = 0; slot < 16 && !tile; ++slot)
            if (CameraTileView *candidate = grid->tile(slot);
                candidate && candidate->camera() && candidate->camera()->id == camera)
                tile = candidate;
        if (!tile) {
            ADD_FAILURE() << "no tile shows the camera";
            return nullptr;
        }
        QMenu *menu = tile->findChild<TileActions *>()->makeContextMenu();
        QAction *controls = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == QStringLiteral("Camera Controls…"))
                controls = action;
        EXPECT_TRUE(controls) << "the tile offers no camera controls";
        if (!controls)
            return nullptr;
        controls->trigger();
        menu->close();
        QWidget *window = app.cameraControls().window(camera);
        auto *view = window ? window->findChild<PTZControlView *>() : nullptr;
        EXPECT_TRUE(view);
        if (view)
            EXPECT_TRUE(waitUntil(
                [&] { return view->phase() == QStringLiteral("ready") && view->panel().pendingCalls() == 0; },
                60s))
                << view->message().toStdString();
        return view;
    }

    bool idle(PTZControlView *view)
    {
        return waitUntil([&] { return view->panel().pendingCalls() == 0; }, 30s);
    }

    QStringList foscamMoves()
    {
        static const QStringList moves { "ptzMoveUp",  "ptzMoveDown", "ptzMoveLeft", "ptzMoveRight",
                                         "ptzStopRun", "zoomIn",      "zoomOut",     "zoomStop" };
        QStringList seen;
        for (const QString &command : m_foscam.commands(m_fetcher))
            if (moves.contains(command))
                seen << command;
        return seen;
    }
    void clearFoscamLog() { m_foscam.control(m_fetcher, R"({"clearLog": true})"); }

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    const quint16 m_closed = closedPort();
    FoscamCameraPeer m_foscam;
    ReolinkPeer m_reolink;
    std::shared_ptr<MemoryCredentialStore> m_passwords = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<MemoryKeyValueStore> m_state = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<MemoryKeyValueStore> m_defaults = std::make_shared<MemoryKeyValueStore>();
    QUuid m_foscamID;
    QUuid m_reolinkID;
};

TEST_F(CameraControlsEndToEnd, AFoscamCameraMovesAndKeepsPresets)
{
    auto app = startApp();
    PTZControlView *view = openFromTile(*app, m_foscamID);
    ASSERT_TRUE(view);
    QWidget *window = view->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Porch"));
    saveShot(*window, QStringLiteral("camera_controls_foscam"));

    // A held pad button: one start, one stop.
    clearFoscamLog();
    PTZHoldButton *up = view->holdButton(PTZAction::move(PTZDirection::up));
    ASSERT_TRUE(up);
    QTest::mousePress(up, Qt::LeftButton);
    ASSERT_TRUE(idle(view));
    saveShot(*window, QStringLiteral("camera_controls_foscam_pad"));
    QTest::mouseMove(up, QPoint(-60, 10));
    QTest::mouseRelease(up, Qt::LeftButton, {}, QPoint(-60, 10));
    ASSERT_TRUE(idle(view));
    EXPECT_EQ(foscamMoves(), (QStringList { "ptzMoveUp", "ptzStopRun" }));

    // A held arrow key, repeated the X11 way: one start, one stop.
    clearFoscamLog();
    QWidget *column = view->controlsColumn();
    key(column, QEvent::KeyPress, Qt::Key_Right);
    for (int i = 0; i < 4; ++i) {
        key(column, QEvent::KeyRelease, Qt::Key_Right, true);
        key(column, QEvent::KeyPress, Qt::Key_Right, true);
    }
    key(column, QEvent::KeyRelease, Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] { return !view->panel().active(); }));
    ASSERT_TRUE(idle(view));
    EXPECT_EQ(foscamMoves(), (QStringList { "ptzMoveRight", "ptzStopRun" }));

    // Switching to the main window stops a held move; its key-up never comes here.
    clearFoscamLog();
    // Without a window manager the X server activates nothing by itself: the activations are
    // set the way a click on each window would set them.
    window->windowHandle()->requestActivate();
    waitUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }, 5s);
    key(column, QEvent::KeyPress, Qt::Key_Left);
    app->mainWindow().activateWindow();
    app->mainWindow().windowHandle()->requestActivate();
    ASSERT_TRUE(waitUntil([&] { return !view->panel().active(); }, 10s));
    ASSERT_TRUE(idle(view));
    EXPECT_EQ(foscamMoves(), (QStringList { "ptzMoveLeft", "ptzStopRun" }));

    // Presets: save a new one, save another position into it, delete it.
    PresetListSection *presets = view->presetSection();
    ASSERT_TRUE(presets && presets->isVisible());
    presets->addButton()->accessiblePress();
    PresetEditorView *editor = presets->editor();
    ASSERT_TRUE(editor);
    editor->nameField()->setText(QStringLiteral("Gate"));
    saveShot(*editor, QStringLiteral("camera_controls_preset_editor"));
    QTest::keyClick(editor->nameField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return presets->row(QStringLiteral("Gate")) != nullptr; }, 30s));
    presets->edit(presets->row(QStringLiteral("Gate"))->preset());
    editor = presets->editor();
    editor->nameField()->setText(QStringLiteral("Gate2"));
    editor->save();
    ASSERT_TRUE(waitUntil([&] { return presets->row(QStringLiteral("Gate2")) != nullptr; }, 30s));
    presets->askDelete(presets->row(QStringLiteral("Gate2"))->preset());
    QMessageBox *box = openBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Delete the preset “Gate2”?"));
    saveShot(*box, QStringLiteral("camera_controls_delete"));
    clickButton(box, QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return presets->row(QStringLiteral("Gate2")) == nullptr; }, 30s));
    ASSERT_TRUE(idle(view));
    const QStringList commands = m_foscam.commands(m_fetcher);
    EXPECT_EQ(commands.filter(QRegularExpression(QStringLiteral("^ptz(Add|Delete)PresetPoint$"))),
              (QStringList { "ptzAddPresetPoint", "ptzAddPresetPoint", "ptzDeletePresetPoint",
                             "ptzDeletePresetPoint" }));

    // A reorder is kept with the camera and survives the window.
    const QStringList before = view->panel().presetOrder();
    presets->setDragging(QStringLiteral("Door"));
    QMimeData data;
    data.setText(QStringLiteral("Door"));
    QDragEnterEvent enter(QPoint(4, 4), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(presets->rows().first(), &enter);
    presets->setDragging(std::nullopt);
    const QStringList reordered = app->model().cameraList().presetOrders().value(m_foscamID);
    ASSERT_FALSE(reordered.isEmpty());
    EXPECT_EQ(reordered.first(), QStringLiteral("Door"));
    EXPECT_NE(reordered, before);

    // Moved by the user: the offset is kept for the next window.
    ASSERT_TRUE(waitUntil([&] { return view->placer() && view->placer()->isPlaced(); }, 10s));
    window->move(app->mainWindow().frameGeometry().topLeft() + QPoint(40, 50));
    ASSERT_TRUE(
        waitUntil([&] { return PTZWindowPlacement::savedOffset(*m_defaults) == QPointF(40, -50); }, 10s));
    window->close();
    ASSERT_TRUE(waitUntil([&] { return app->cameraControls().count() == 0; }));

    // A new run of the application: the order is read back with the cameras, and the window
    // opens at the offset.
    app.reset();
    app = startApp();
    EXPECT_EQ(app->model().cameraList().presetOrders().value(m_foscamID), reordered);
    view = openFromTile(*app, m_foscamID);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->presetSection()->rows().first()->preset().id, QStringLiteral("Door"));
    const QPoint expected = app->mainWindow().frameGeometry().topLeft() + QPoint(40, 50);
    EXPECT_TRUE(waitUntil([&] { return view->window()->frameGeometry().topLeft() == expected; }, 10s))
        << view->window()->frameGeometry().x() << "," << view->window()->frameGeometry().y();
    saveShot(app->mainWindow().frameGeometry().united(view->window()->frameGeometry()).adjusted(-8, -8, 8, 8),
             QStringLiteral("camera_controls_placed"));
    EXPECT_TRUE(m_foscam.state(m_fetcher)["violations"].empty());
}

TEST_F(CameraControlsEndToEnd, AReolinkCameraTakesLensSettingsAndTheSiren)
{
    auto app = startApp();
    PTZControlView *view = openFromTile(*app, m_reolinkID);
    ASSERT_TRUE(view);
    QWidget *window = view->window();
    PTZLensSlider *zoom = view->zoomSlider();
    ASSERT_TRUE(zoom && zoom->isVisible());
    ASSERT_TRUE(view->settingsSection() && view->settingsSection()->isVisible());
    saveShot(*window, QStringLiteral("camera_controls_reolink"));

    // A lens drag.
    ContinuousSlider *slider = zoom->slider();
    slider->setSliderDown(true);
    slider->setSliderPosition(ControlValues::sliderPosition(20, { 0, 30 }));
    slider->setSliderDown(false);
    ASSERT_TRUE(idle(view));

    // The floodlight switch.
    auto *floodlight = qobject_cast<QCheckBox *>(view->settingsSection()->row(CameraSettingID::floodlight));
    ASSERT_TRUE(floodlight);
    floodlight->click();
    ASSERT_TRUE(idle(view));

    // The siren, once confirmed in its dialog.
    auto *siren = qobject_cast<QPushButton *>(view->settingsSection()->row(CameraSettingID::siren));
    ASSERT_TRUE(siren);
    siren->click();
    QMessageBox *box = openBox();
    ASSERT_TRUE(box);
    saveShot(*box, QStringLiteral("camera_controls_siren"));
    clickButton(box, QStringLiteral("Sound Siren"));
    ASSERT_TRUE(idle(view));

    const QStringList commands = m_reolink.commands(m_fetcher);
    EXPECT_TRUE(commands.contains(QStringLiteral("StartZoomFocus"))) << commands.join(u' ').toStdString();
    EXPECT_TRUE(commands.contains(QStringLiteral("SetWhiteLed"))) << commands.join(u' ').toStdString();
    EXPECT_EQ(commands.count(QStringLiteral("AudioAlarmPlay")), 1) << commands.join(u' ').toStdString();
    EXPECT_TRUE(m_reolink.state(m_fetcher)["violations"].empty());
}

} // namespace

namespace {

// Closing the main window ends the event loop, and nothing queued runs after it: what the
// control windows still owe their cameras (the stop of a held move, a Reolink session's sign-out)
// goes out before the application is gone.
TEST_F(CameraControlsEndToEnd, QuittingStopsHeldMovesAndSignsOut)
{
    auto app = startApp();
    // A camera of a Lumora NVR: its controls are read over TLS, so the quit also ends what the
    // application keeps for secure connections.
    PeerProcess lumora;
    const std::optional<QString> ready
        = lumora.start(systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")) });
    ASSERT_TRUE(ready) << lumora.errorOutput().toStdString();
    QUuid garageID;
    addCamera(*app, QStringLiteral("Garage"), m_closed,
              LumoraNVRChannel { QStringLiteral("cam1"),
                                 quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt()),
                                 PeerProcess::field(*ready, QStringLiteral("fingerprint")), true },
              garageID, QStringLiteral("device-token"));
    PTZControlView *porch = openFromTile(*app, m_foscamID);
    PTZControlView *driveway = openFromTile(*app, m_reolinkID);
    ASSERT_TRUE(porch && driveway);
    ASSERT_TRUE(waitUntil([&] { return app->model().capabilities().ptzFeatures().contains(garageID); }, 60s))
        << "the Lumora camera's controls were not read";
    clearFoscamLog();
    m_reolink.control(m_fetcher, Json::parse(R"({"clearLog": true})"));
    const PTZAction up = PTZAction::move(PTZDirection::up);
    QTest::mousePress(porch->holdButton(up), Qt::LeftButton);
    QTest::mousePress(driveway->holdButton(up), Qt::LeftButton);
    ASSERT_TRUE(idle(porch) && idle(driveway));
    ASSERT_TRUE(porch->panel().active() && driveway->panel().active());

    // The user closes the main window with both moves held; the loop ends, then the application.
    QTimer::singleShot(0, &app->mainWindow(), [&] { app->mainWindow().close(); });
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stuck.start(60s);
    ASSERT_EQ(QApplication::exec(), 0) << "closing the main window did not end the event loop";
    app.reset();

    const Json foscamState = stateAfterExit(m_foscam.port());
    QStringList foscam;
    for (const Json &entry : foscamState["commands"])
        foscam << QString::fromStdString(entry["cmd"].get<std::string>());
    EXPECT_EQ(foscam.filter(QRegularExpression(QStringLiteral("^ptz(Move|Stop)"))),
              (QStringList { "ptzMoveUp", "ptzStopRun" }));

    const Json reolink = stateAfterExit(m_reolink.port());
    QStringList calls;
    for (const Json &entry : reolink["log"]) {
        const QString call = QString::fromStdString(entry["cmd"].get<std::string>());
        if (call == QLatin1String("PtzCtrl"))
            calls
                << (QString::fromStdString(entry["param"].get<std::string>()).contains(QLatin1String("Stop"))
                        ? QStringLiteral("stop")
                        : QStringLiteral("move"));
        else if (call == QLatin1String("Logout"))
            calls << call;
    }
    EXPECT_EQ(calls, (QStringList { "move", "stop", "Logout" }));
    EXPECT_EQ(reolink["openSessions"], 0) << "a session is left signed in";
    EXPECT_TRUE(reolink["violations"].empty());
}

// The same quit as a process of its own: Qt has nothing to say as the process ends, after the
// application object is gone.
TEST(QuittingAsAProcess, LeavesQtNothingToSay)
{
    if (qEnvironmentVariableIsSet("DAZE_QUIT_CHILD"))
        GTEST_SKIP() << "this is the child";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DAZE_QUIT_CHILD"), QStringLiteral("1"));
    env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(env);
    child.start(
        QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=CameraControlsEndToEnd.QuittingStopsHeldMovesAndSignsOut") });
    ASSERT_TRUE(child.waitForFinished(300'000));
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    ASSERT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test")))
        << out.toStdString() << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("QObject::"))) << err.toStdString();
}

// However the main window is closed, the quit waits for what the cameras still owe answers to
// (a held move's stop, the driver's close), and only for that: Qt's quit closes the control
// windows first, and they are deleted while the quit waits. The bound is made long here, so that
// only the camera's answers can end the wait.
TEST_F(CameraControlsEndToEnd, QuittingWaitsForTheCamerasAnswersOnly)
{
    auto app = startApp();
    PTZControlView *porch = openFromTile(*app, m_foscamID);
    ASSERT_TRUE(porch);
    app->setQuitWait(10min);
    // Every answer comes late: the start and the stop are still on their way at the quit.
    m_foscam.control(m_fetcher, R"({"latencyMs": 300})");
    clearFoscamLog();
    QTest::mousePress(porch->holdButton(PTZAction::move(PTZDirection::up)), Qt::LeftButton);

    LogCapture log;
    QTimer::singleShot(0, &app->mainWindow(), [&] { app->mainWindow().close(); });
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stuck.start(60s);
    ASSERT_EQ(QApplication::exec(), 0) << "closing the main window did not end the event loop";
    app.reset();

    EXPECT_EQ(log.count(QStringLiteral("quit: the cameras answered the last calls")), 1)
        << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("unanswered")), 0) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("invalid nullptr parameter")), 0) << log.text().toStdString();
    const Json state = stateAfterExit(m_foscam.port());
    QStringList foscam;
    for (const Json &entry : state["commands"])
        foscam << QString::fromStdString(entry["cmd"].get<std::string>());
    EXPECT_EQ(foscam.filter(QRegularExpression(QStringLiteral("^ptz(Move|Stop)"))),
              (QStringList { "ptzMoveUp", "ptzStopRun" }));
}

TEST_F(CameraControlsEndToEnd, AWindowSaysWhenThereIsNoPasswordAndWhenTheCameraIsGone)
{
    auto app = startApp();
    PTZControlView *view = openFromTile(*app, m_foscamID);
    ASSERT_TRUE(view);
    // The password was removed after the probe found the camera's controls.
    (void)m_passwords->removePassword(m_reolinkID);
    QWidget *window = app->cameraControls().open(m_reolinkID);
    auto *lost = window->findChild<PTZControlView *>();
    ASSERT_TRUE(lost);
    ASSERT_TRUE(waitUntil([&] { return lost->phase() == QStringLiteral("unavailable"); }, 30s));
    EXPECT_EQ(lost->message(), QStringLiteral("No saved password for this camera."));
    saveShot(*window, QStringLiteral("camera_controls_no_password"));

    (void)app->model().cameraList().removeCamera(m_foscamID);
    EXPECT_EQ(view->phase(), QStringLiteral("removed"));
    saveShot(*view->window(), QStringLiteral("camera_controls_removed"));
    view->window()->close();
    EXPECT_TRUE(waitUntil([&] { return app->cameraControls().window(m_foscamID) == nullptr; }));
}

} // namespace

namespace {

// The control window as a person drives it on an X11 desktop: the X server's own key repeat
// and a window manager (openbox) that places new windows and moves them when the user drags
// their title bar.
class UnderAWindowManager : public CameraControlsEndToEnd
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server (ctest runs this under xvfb-run)";
        for (const char *tool : { "openbox", "xprop", "xdotool" })
            ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                << tool << " is missing (scripts/setup.sh)";
        ASSERT_TRUE(startOpenbox(m_manager, m_home)) << "openbox did not take the display";
        CameraControlsEndToEnd::SetUp();
    }
    void TearDown() override
    {
        if (!IsSkipped())
            CameraControlsEndToEnd::TearDown();
    }

    static void xdotool(const QStringList &args) { output(QStringLiteral("xdotool"), args); }

    // Where the X server has a window's client area now.
    static QPoint clientPosition(const QString &id)
    {
        const QString info = output(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
        const QRegularExpressionMatch x
            = QRegularExpression(QStringLiteral("Absolute upper-left X:\\s*(-?\\d+)")).match(info);
        const QRegularExpressionMatch y
            = QRegularExpression(QStringLiteral("Absolute upper-left Y:\\s*(-?\\d+)")).match(info);
        return x.hasMatch() && y.hasMatch() ? QPoint(x.captured(1).toInt(), y.captured(1).toInt())
                                            : QPoint(-1, -1);
    }

    // Opens the camera's window and waits until the window manager has it active and its
    // placement is over.
    // With `clock`, the views' time moves on while it waits.
    PTZControlView *openManaged(LumoraDAZEApp &app, VirtualClock *clock = nullptr)
    {
        PTZControlView *view = openFromTile(app, m_foscamID);
        if (!view)
            return nullptr;
        QWidget *window = view->window();
        xdotool({ QStringLiteral("windowactivate"), QString::number(window->winId()) });
        EXPECT_TRUE(waitUntil(
            [&] {
                if (clock)
                    clock->advance(0.1);
                return activeWindow() == window->winId() && view->controlsColumn()->hasFocus()
                    && view->placer()->isPlaced();
            },
            20s));
        // The window manager's reports of the new window have come in.
        spinFor(500ms);
        return view;
    }

    void closeWindow(LumoraDAZEApp &app, QWidget *window)
    {
        window->close();
        ASSERT_TRUE(waitUntil([&] { return app.cameraControls().count() == 0; }));
    }

    QTemporaryDir m_home;
    Program m_manager;
};

// X11 repeats a held key as release/press pairs, which Qt marks as repeats only when it reads
// both at once; on a loaded machine it often does not (run this with busy loops on every core).
TEST_F(UnderAWindowManager, AHeldArrowKeyIsOneMoveAndOneStop)
{
    auto app = startApp();
    PTZControlView *view = openManaged(*app);
    ASSERT_TRUE(view);
    clearFoscamLog();
    xdotool({ QStringLiteral("keydown"), QStringLiteral("Left") });
    spinFor(3s);
    xdotool({ QStringLiteral("keyup"), QStringLiteral("Left") });
    ASSERT_TRUE(waitUntil([&] { return !view->panel().active(); }, 20s));
    ASSERT_TRUE(idle(view));
    EXPECT_EQ(foscamMoves(), (QStringList { "ptzMoveLeft", "ptzStopRun" }));
}

// The window manager places a new window after it was mapped, and on X11 its reports of that
// may come after the window was exposed, and so placed: those moves are not the user's. The
// views' time stands still here until the window manager is done, and it moves the window once
// more after the placement (as a late report of its own placing does), so that such a move is
// seen every run. A drag of the title bar is the user's, and it is kept unchanged through windows
// that open and close.
TEST_F(UnderAWindowManager, OnlyTheUsersMoveIsSaved)
{
    VirtualClock clock;
    LogCapture log;
    auto app = startApp();
    app->setControlViewClock(&clock);
    PTZControlView *view = openFromTile(*app, m_foscamID);
    ASSERT_TRUE(view);
    QWidget *window = view->window();
    const QString id = QString::number(window->winId());
    // Placed at its first expose, framed by openbox, and where openbox put it (its own record).
    ASSERT_TRUE(waitUntil(
        [&] {
            return log.count(QStringLiteral("not placed: nothing saved yet")) == 1
                && window->geometry().topLeft() == clientPosition(id)
                && output(QStringLiteral("xprop"),
                          { QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS") })
                       .contains(u'=');
        },
        20s))
        << log.text().toStdString();
    // xdotool moves the client area, inside the frame. Where exactly the window manager puts it
    // is its own affair (it may keep a title bar on the screen): that it moved is what counts.
    const QPoint placedAt = window->geometry().topLeft();
    const QPoint moved = placedAt + QPoint(-40, -20);
    xdotool({ QStringLiteral("windowmove"), id, QString::number(moved.x()), QString::number(moved.y()) });
    ASSERT_TRUE(waitUntil(
        [&] {
            return window->geometry().topLeft() != placedAt
                && window->geometry().topLeft() == clientPosition(id);
        },
        20s))
        << "the window manager did not move the window";
    EXPECT_FALSE(PTZWindowPlacement::savedOffset(*m_defaults).has_value())
        << "saved the window manager's placement as the user's move";
    clock.advance(1.0);
    ASSERT_TRUE(view->placer()->isPlaced());
    xdotool({ QStringLiteral("windowactivate"), id });
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == window->winId(); }, 20s));

    // The user drags the title bar.
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    ASSERT_GT(client.top(), frame.top()) << "the window has no title bar";
    const QPoint grab(client.center().x(), (frame.top() + client.top()) / 2);
    xdotool({ QStringLiteral("mousemove"), QString::number(grab.x()), QString::number(grab.y()) });
    xdotool({ QStringLiteral("mousedown"), QStringLiteral("1") });
    for (int step = 1; step <= 5; ++step)
        xdotool({ QStringLiteral("mousemove"), QString::number(grab.x() - 30 * step),
                  QString::number(grab.y() - 2 * step) });
    xdotool({ QStringLiteral("mouseup"), QStringLiteral("1") });
    ASSERT_TRUE(waitUntil(
        [&] { return window->frameGeometry().topLeft() == frame.topLeft() + QPoint(-150, -10); }, 20s))
        << "the window manager did not move the window";
    ASSERT_TRUE(waitUntil(
        [&] {
            return PTZWindowPlacement::savedOffset(*m_defaults)
                == PTZWindowPlacement::offsetBetween(window->frameGeometry(),
                                                     app->mainWindow().frameGeometry());
        },
        20s));
    const QPointF offset = *PTZWindowPlacement::savedOffset(*m_defaults);
    closeWindow(*app, window);

    // Five windows opened and closed without a move: the offset stays, and each opens there.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        view = openManaged(*app, &clock);
        ASSERT_TRUE(view);
        EXPECT_EQ(PTZWindowPlacement::offsetBetween(view->window()->frameGeometry(),
                                                    app->mainWindow().frameGeometry()),
                  offset);
        closeWindow(*app, view->window());
        EXPECT_EQ(PTZWindowPlacement::savedOffset(*m_defaults), offset);
    }
}

} // namespace
