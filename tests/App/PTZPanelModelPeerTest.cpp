// The camera-control panel model over real drivers and their simulators: the Foscam CGI camera
// (connect sequence, a stop sent behind a slow start, presets, a refusal shown without the
// login) and the Reolink HTTP API (merged lens sends, the lens follower, settings read-backs,
// close while a move is held).
#include "App/PTZPanelModel.h"
#include "Devices/FoscamPTZ.h"
#include "Devices/ReolinkPTZ.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "support/RunTask.h"
#include "support/TestClocks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

const PTZAction kUp = PTZAction::move(PTZDirection::up);
// Given both to the simulator and to connect; the error-text checks make sure it never shows.
const QString kFoscamPassword = QStringLiteral("Pw-7781xq");

QStringList idsOf(const QList<PTZPreset> &presets)
{
    QStringList ids;
    for (const PTZPreset &preset : presets)
        ids << preset.id;
    return ids;
}

// ---- Foscam ----

class PTZPanelFoscamTest : public ::testing::Test
{
protected:
    // Starts the Foscam simulator with this password. options.open builds a FoscamPTZ against the
    // simulator's port through the fixture's fetcher and ignores the CameraConfig. The lambda
    // captures the fetcher pointer and port, not the fixture.
    void SetUp() override
    {
        ASSERT_TRUE(m_peer.start(1, { QStringLiteral("--password"), kFoscamPassword }))
            << m_peer.process().errorOutput().toStdString();
        PTZPanelModel::Options options;
        URLSessionFetcher *fetcher = &m_fetcher;
        const quint16 port = m_peer.port();
        options.open = [fetcher, port](CameraConfig, QString password) {
            return open(fetcher, port, std::move(password));
        };
        model = std::make_unique<PTZPanelModel>(options);
    }
    // The model is reset before the simulator is queried, so any requests from its teardown reach
    // the log. The test fails if the simulator recorded violations.
    void TearDown() override
    {
        model.reset();
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    }

    static QCoro::Task<std::shared_ptr<PTZControlling>> open(URLSessionFetcher *fetcher, quint16 port,
                                                             QString password)
    {
        co_return std::make_shared<FoscamPTZ>(
            FoscamCameraAPI(QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"), password, *fetcher));
    }
    void control(const char *settings) { m_peer.control(m_fetcher, settings); }
    // Returns only the commands logged since the previous call, with m_seen as offset into the
    // full log. For example, a log of 5 after a call that saw 3 returns the last 2.
    QStringList commands()
    {
        const QStringList all = m_peer.commands(m_fetcher);
        const QStringList fresh = all.mid(m_seen);
        m_seen = int(all.size());
        return fresh;
    }
    // Runs the connect to completion with the right password; every later step needs the ready
    // state.
    void connect()
    {
        runTask(model->connectCamera(CameraConfig {}, kFoscamPassword));
        ASSERT_EQ(model->state(), PTZPanelModel::State::ready());
    }
    // Waits until the model has no camera calls in flight.
    void waitForGate()
    {
        ASSERT_TRUE(waitUntil([this] { return model->pendingCalls() == 0; }));
    }

    // Declared before m_trust and m_fetcher because members are built in declaration order and the
    // trust store needs the directory's path.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    FoscamCameraPeer m_peer;
    std::unique_ptr<PTZPanelModel> model;
    int m_seen = 0;
};

TEST_F(PTZPanelFoscamTest, ConnectsThenStopsAMoveBehindItsSlowStart)
{
    connect();
    const QStringList connecting = commands();
    // Features first, then the presets, then the settings; no lens command on this camera.
    ASSERT_FALSE(connecting.isEmpty());
    // The product info query comes first; the preset list follows it, and the LED state read comes
    // after the list.
    EXPECT_EQ(connecting.first(), QStringLiteral("getProductAllInfo"));
    const qsizetype list = connecting.indexOf(QStringLiteral("getPTZPresetPointList"));
    ASSERT_GE(list, 1);
    EXPECT_TRUE(connecting.mid(list + 1).contains(QStringLiteral("getLedEnableState")));
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "TopMost", "BottomMost", "Door" }));
    EXPECT_FALSE(model->settings().isEmpty());

    // The simulator answers ptzMoveUp only after a delay.
    control(R"({"faults": {"ptzMoveUp": "slow:0.3"}})");
    model->press(kUp);
    model->release(kUp); // long before the camera answers the start
    waitForGate();
    // The stop is sent after the slow start, not dropped or sent ahead of it.
    EXPECT_EQ(commands(), (QStringList { "ptzMoveUp", "ptzStopRun" }));
    EXPECT_EQ(model->lastError(), std::nullopt);
}

TEST_F(PTZPanelFoscamTest, SavesDeletesAndReReadsPresets)
{
    connect();
    // Discards the connect commands so the next check sees only the save.
    commands();
    std::optional<QString> saved = runTask(model->savePreset(QStringLiteral("Porch"), std::nullopt));
    EXPECT_EQ(saved, std::nullopt);
    // A save is followed by a re-read of the preset list.
    EXPECT_EQ(commands(), (QStringList { "ptzAddPresetPoint", "getPTZPresetPointList" }));
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "TopMost", "BottomMost", "Door", "Porch" }));

    model->deletePreset(PTZPreset { "Door", "Door", false });
    waitForGate();
    // A delete is also followed by a re-read.
    EXPECT_EQ(commands(), (QStringList { "ptzDeletePresetPoint", "getPTZPresetPointList" }));
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "TopMost", "BottomMost", "Porch" }));
    EXPECT_EQ(model->lastError(), std::nullopt);
}

TEST_F(PTZPanelFoscamTest, ARefusalShowsItsSentenceWithoutTheLogin)
{
    connect();
    // The simulator refuses ptzMoveUp with result -3.
    control(R"({"faults": {"ptzMoveUp": "result:-3"}})");
    model->press(kUp);
    waitForGate();
    ASSERT_TRUE(model->lastError());
    const QString shown = *model->lastError();
    EXPECT_FALSE(shown.isEmpty());
    // The error text must carry neither the password nor the query's login parts.
    EXPECT_FALSE(shown.contains(kFoscamPassword)) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("pwd"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("usr="))) << shown.toStdString();
    model->release(kUp);
    waitForGate();
    // Releasing the move clears the error.
    EXPECT_EQ(model->lastError(), std::nullopt);

    // A wrong password never opens the controls, and its text carries no login either.
    PTZPanelModel::Options options;
    URLSessionFetcher *fetcher = &m_fetcher;
    const quint16 port = m_peer.port();
    options.open = [fetcher, port](CameraConfig, QString password) { return open(fetcher, port, password); };
    PTZPanelModel refused(options);
    runTask(refused.connectCamera(CameraConfig {}, QStringLiteral("wrong-Pw-55")));
    EXPECT_EQ(refused.state().kind, PTZPanelModel::State::Kind::unavailable);
    EXPECT_FALSE(refused.state().text.contains(QStringLiteral("wrong-Pw-55")))
        << refused.state().text.toStdString();
}

// ---- Reolink ----

constexpr const char *kReolinkDevice = R"({
    "Ability": {"abilityChn": [
        {"ptzType": {"ver": 2}, "ptzPreset": {"ver": 1}, "floodLight": {"ver": 1}, "indicatorLight": {"ver": 1}}]},
    "WhiteLed": {"0": {"state": 0, "bright": 50}},
    "PowerLed": {"0": {"state": "On"}},
    "Enc": {"0": {"audio": 1}},
    "PtzPreset": {"0": [{"enable": 1, "id": 0, "name": "Door"}]},
    "ZoomFocus": {"0": {"zoom": {"pos": 5}, "focus": {"pos": 4}}},
    "ZoomFocusRange": {"0": {"zoom": {"pos": {"min": 0, "max": 40}}, "focus": {"pos": {"min": 0, "max": 9}}}}})";

// The same device with its status light switched off.
Json reolinkDeviceWithLightOff()
{
    // Copies the device description and switches its status light to off.
    Json device = Json::parse(kReolinkDevice);
    device["PowerLed"]["0"]["state"] = "Off";
    return device;
}

class PTZPanelReolinkTest : public ReolinkPeerTest
{
protected:
    // Every test starts with the device described by kReolinkDevice.
    void SetUp() override
    {
        ReolinkPeerTest::SetUp();
        device(kReolinkDevice);
    }
    // When a driver was opened, waits for the simulator to show no open sessions before the base
    // teardown runs.
    void TearDown() override
    {
        model.reset();
        if (driver) {
            // The close submitted by the model's destructor signs out.
            EXPECT_TRUE(waitUntil([this] { return openSessions() == 0; }));
        }
        ReolinkPeerTest::TearDown();
    }

    // The model with short waits on the system clock: every test waits for what it expects.
    void connect(PTZPanelModel::Timing timing = {})
    {
        // Opens a ReolinkPTZ on channel 0 as admin and hands it to the model. The log is cleared
        // afterwards, so later checks see only what the test causes.
        PTZPanelModel::Options options;
        options.timing = timing;
        model = std::make_unique<PTZPanelModel>(options);
        driver = runTask(ReolinkPTZ::open(client(), 0, QStringLiteral("admin")));
        runTask(model->connectTo(driver));
        ASSERT_EQ(model->state(), PTZPanelModel::State::ready());
        control(R"({"clearLog": true})");
    }
    // "op" or "op pos" of each lens command since the log was cleared.
    QStringList lensCommands()
    {
        // Parses each StartZoomFocus parameter; for example op "ZoomPos" with pos 10 becomes
        // "ZoomPos 10".
        QStringList sent;
        for (const QString &param : params("StartZoomFocus")) {
            const Json value = Json::parse(param.toStdString())["ZoomFocus"];
            sent << QString::fromStdString(value["op"].get<std::string>()) + u' '
                    + QString::number(value["pos"].get<int>());
        }
        return sent;
    }
    void waitForGate()
    {
        ASSERT_TRUE(waitUntil([this] { return model->pendingCalls() == 0; }));
    }

    std::shared_ptr<ReolinkPTZ> driver;
    std::unique_ptr<PTZPanelModel> model;
};

TEST_P(PTZPanelReolinkTest, LensPositionsChosenWhileTheCameraIsBusyAreMerged)
{
    PTZPanelModel::Timing timing;
    timing.lensFollowInterval = std::chrono::hours(1); // no follower reads here
    connect(timing);
    ASSERT_TRUE(model->lens().zoom);
    EXPECT_EQ(model->lens().zoom->value, 5);
    EXPECT_EQ(model->lens().zoom->range, (CameraSetting::Range { 0, 40 }));
    // Each simulator answer now takes 100 ms, so the later positions arrive while the first is in
    // flight.
    control(R"({"delayMs": 100})");
    model->setLens(PTZLensAxis::zoom, 10);
    model->setLens(PTZLensAxis::zoom, 20);
    model->setLens(PTZLensAxis::zoom, 30);
    // The model shows the last chosen value at once, before the camera answers.
    EXPECT_EQ(model->lens().zoom->value, 30);
    waitForGate();
    // 10 goes out at once; 20 is superseded by 30 while 10 is pending, so only two commands are
    // sent.
    EXPECT_EQ(lensCommands(), (QStringList { "ZoomPos 10", "ZoomPos 30" }));
    control(R"({"delayMs": 0})");
}

TEST_P(PTZPanelReolinkTest, TheFollowerShowsWhereTheCameraMovedTo)
{
    PTZPanelModel::Timing timing;
    // Short follower and quiet intervals, so the follower reads the lens soon after connect.
    timing.lensFollowInterval = std::chrono::milliseconds(20);
    timing.lensQuiet = std::chrono::milliseconds(20);
    connect(timing);
    // The camera alone moves to zoom 33 and focus 2; the model can learn this only by reading it.
    control(R"({"scenario": {"Ability": {"abilityChn": [{"ptzType": {"ver": 2}}]},
                "ZoomFocus": {"0": {"zoom": {"pos": 33}, "focus": {"pos": 2}}},
                "ZoomFocusRange": {"0": {"zoom": {"pos": {"min": 0, "max": 40}},
                                         "focus": {"pos": {"min": 0, "max": 9}}}}}})");
    EXPECT_TRUE(waitUntil([this] { return model->lens().zoom && model->lens().zoom->value == 33; }));
    EXPECT_EQ(model->lens().focus->value, 2);
    EXPECT_TRUE(commands().contains(QStringLiteral("GetZoomFocus")));
}

TEST_P(PTZPanelReolinkTest, ASettingTheCameraAppliesLateOrNeverIsShownAsItReports)
{
    struct Row
    {
        const char *name;
        const char *camera;
        int reads; // of the read-back
        int shownBrightness;
    };
    // The first row's camera applies the change at its second read-back, taking 2 GetWhiteLed
    // reads, and shows 80. The second row's camera never applies it, so all four read-back delays
    // are used and the read value 50 is shown.
    const Row rows[] = {
        { "applied at the second read", R"({"applyAfterReads": 1})", 2, 80 },
        { "never applied", R"({"keepOld": true})", 4, 50 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the original device.
        device(kReolinkDevice);
        PTZPanelModel::Timing timing;
        timing.lensFollowInterval = std::chrono::hours(1);
        timing.settingsReadBack = { std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                                    std::chrono::milliseconds(60), std::chrono::milliseconds(120) };
        connect(timing);
        control(row.camera);
        // The status light goes off on the camera alone: a list the model takes shows it.
        Json camera = Json::object();
        camera["scenario"] = reolinkDeviceWithLightOff();
        m_peer.control(m_fetcher, camera);
        // What each list the model showed said of the brightness and the status light.
        QList<std::pair<int, bool>> shown;
        QObject::connect(model.get(), &PTZPanelModel::settingsChanged, model.get(), [&] {
            int brightness = -1;
            bool light = false;
            for (const CameraSetting &setting : model->settings()) {
                if (setting.id == CameraSettingID::floodlightBrightness)
                    brightness = std::get<CameraSetting::Level>(setting.value).current;
                if (setting.id == CameraSettingID::statusLight)
                    light = std::get<CameraSetting::Toggle>(setting.value).on;
            }
            shown.append({ brightness, light });
        });
        model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 80, { 0, 100 } });
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.first(), std::make_pair(80, true)); // optimistic, at once
        // Only a list read from the camera can show the light off, since the optimistic list keeps
        // it on.
        ASSERT_TRUE(waitUntil([&] { return shown.last().second == false; }));
        EXPECT_EQ(shown.size(), 2) << "only the last read-back read is shown";
        EXPECT_EQ(shown.last().first, row.shownBrightness);
        EXPECT_EQ(commands().count(QStringLiteral("GetWhiteLed")), row.reads);
        // Clears the row's camera behaviour before the next row.
        control(R"({"keepOld": false, "applyAfterReads": 0})");
        // Each row ends its session before the next row connects.
        model.reset();
        EXPECT_TRUE(waitUntil([this] { return openSessions() == 0; }));
        driver.reset();
    }
}

TEST_P(PTZPanelReolinkTest, ClosingWhileAMoveIsHeldStopsItThenSignsOut)
{
    PTZPanelModel::Timing timing;
    timing.lensFollowInterval = std::chrono::hours(1);
    connect(timing);
    // The move is still held when close is called.
    model->press(kUp);
    model->close();
    model.reset();
    ASSERT_TRUE(waitUntil([this] { return openSessions() == 0; }));
    QStringList ops;
    for (const QString &param : params("PtzCtrl"))
        ops << QString::fromStdString(Json::parse(param.toStdString())["op"].get<std::string>());
    // The held move is stopped before the session signs out.
    EXPECT_EQ(ops, (QStringList { "Up", "Stop" }));
    EXPECT_EQ(commands().last(), QStringLiteral("Logout"));
}

// The plain Reolink suite runs only with false; the TLS subclass runs with true.
INSTANTIATE_TEST_SUITE_P(Transports, PTZPanelReolinkTest, ::testing::Values(false), transportName);

class PTZPanelReolinkTLSTest : public PTZPanelReolinkTest
{
};

// The device starts showing another certificate while the window is open: the read-back after a
// change meets it. The settings shown stay, and the window's error line says why.
TEST_P(PTZPanelReolinkTLSTest, AChangedCertificateKeepsTheSettingsShownAndIsShown)
{
    // Time on this clock passes only when the test advances it.
    VirtualClock clock; // the read-back waits until the test lets time pass
    PTZPanelModel::Options options;
    options.clock = &clock;
    // The follower never reads during this test.
    options.timing.lensFollowInterval = std::chrono::hours(1000);
    model = std::make_unique<PTZPanelModel>(options);
    driver = runTask(ReolinkPTZ::open(client(), 0, QStringLiteral("admin")));
    runTask(model->connectTo(driver));
    ASSERT_EQ(model->state(), PTZPanelModel::State::ready());
    ASSERT_FALSE(model->settings().isEmpty());

    model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 80, { 0, 100 } });
    ASSERT_TRUE(waitUntil([this] { return commands().contains(QStringLiteral("SetWhiteLed")); }));
    waitForGate();
    EXPECT_EQ(model->lastError(), std::nullopt);
    const QList<CameraSetting> shown = model->settings();

    // Stops the simulator and starts another on the same port with s_deviceB, so the same address
    // now presents another certificate.
    const quint16 port = m_peer.port();
    m_peer.process().stop();
    ReolinkPeer replaced;
    ASSERT_TRUE(replaced.start(s_deviceB, port)) << replaced.process().errorOutput().toStdString();
    // Each poll lets half a second pass on the virtual clock, so the pending read-back eventually
    // runs and meets the new certificate.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(0.5);
        return model->lastError().has_value();
    }));
    EXPECT_TRUE(model->lastError()->startsWith(QStringLiteral("The certificate of 127.0.0.1 has changed.")))
        << model->lastError()->toStdString();
    // The settings shown before the change of certificate are kept as they were.
    EXPECT_EQ(model->settings(), shown);

    model.reset(); // its sign-out meets the other certificate too
    driver.reset();
    // Not a byte of a request reached the other certificate (read with a trust of its own).
    TrustStore controlTrust(m_dir.filePath(QStringLiteral("control.conf")));
    URLSessionFetcher control(controlTrust);
    EXPECT_EQ(replaced.state(control).at("log").size(), 0u);
    m_checkPeer = false;
}

INSTANTIATE_TEST_SUITE_P(Transports, PTZPanelReolinkTLSTest, ::testing::Values(true), transportName);

} // namespace
