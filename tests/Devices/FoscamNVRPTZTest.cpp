// The driver of a camera behind a Foscam NVR against the recorder simulator: the texts each
// operation sends on which path, the preset codes, the recorder's infrared fallback, and the
// reopen rule (once on a failed call, never on a result code, one session at a time).
#include "Devices/FoscamNVRPTZ.h"
#include "Model/CameraManagementError.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "support/RunTask.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace daze;
using namespace daze::test;
using namespace Qt::StringLiterals;

namespace {

// Host of the recorder simulator; both the first session and the driver get it together with the
// peer's port.
const QString kHost = u"127.0.0.1"_s;

// Builds the Foscam rejection a test expects, so a comparison checks the exact message text.
CameraManagementError rejected(const QString &message)
{
    return CameraManagementError::rejected(CameraVendor::foscam, message);
}

// Runs the task to its end within 60 seconds and keeps whatever it throws, or returns nullptr on
// success. Tests can then inspect either a CameraManagementError or a session ControlError.
template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 60s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Yields the error only when the failure holds a CameraManagementError. A null pointer or any
// other exception type gives nullopt, so a comparison against an expected error fails instead of
// throwing.
std::optional<CameraManagementError> managementError(std::exception_ptr failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const CameraManagementError &error) {
        return error;
    } catch (...) { }
    return std::nullopt;
}

class FoscamNVRPTZTest : public ::testing::Test
{
protected:
    // The fault strings go to the simulator's constructor. Each test must call start() before
    // driver(), channel(), history() or sessions(), which all dereference m_peer.
    void start(const QStringList &faults = {}) { m_peer = std::make_unique<FoscamNVRPeer>(faults); }
    // The simulator's own rule checks are asked for only when a test started one.
    void TearDown() override
    {
        if (m_peer)
            m_peer->expectNoViolations();
    }

    // Opens a control session first and hands it over. The driver also gets host, port and
    // credentials, which is what lets it open further sessions, as the session totals in later
    // tests count.
    std::shared_ptr<FoscamNVRPTZ> driver(int channel = 2)
    {
        auto session = runTask(NVRControlSession::open(kHost, m_peer->port(), u"admin"_s, u"secret"_s), 30s);
        return std::make_shared<FoscamNVRPTZ>(kHost, m_peer->port(), u"admin"_s, u"secret"_s, channel,
                                              std::move(session));
    }
    // Sends "ptz-channel" followed by the channel number and key=value pairs, and requires the
    // DONE reply to name the command back.
    void channel(const QString &settings)
    {
        EXPECT_EQ(m_peer->ask(u"ptz-channel "_s + settings, u"DONE"_s, u"what"_s), u"ptz-channel"_s);
    }
    // The query and forward texts the recorder received since the last call.
    QStringList history()
    {
        // The recorder returns every text ever received, joined by '|'. m_seen counts those
        // already handed out, so each call yields only new ones. For example, with 7 texts and
        // m_seen 0 it returns all 7; with 9 texts on the next call it returns the last 2.
        const QString texts = m_peer->ask(u"ptz-history"_s, u"PTZHISTORY"_s, u"texts"_s);
        QStringList all = texts.split(u'|', Qt::SkipEmptyParts);
        const QStringList fresh = all.mid(m_seen);
        m_seen = int(all.size());
        return fresh;
    }
    // Reads one field of the simulator's session report, such as "total", the number of control
    // sessions opened so far.
    QString sessions(const QString &key) { return m_peer->ask(u"sessions"_s, u"SESSIONS"_s, key); }

    std::unique_ptr<FoscamNVRPeer> m_peer;
    int m_seen = 0;
};

// The speed (0.3 or 1) leaves no trace in the texts. Each stop has its own value, and the focus
// stop sends action=2 although it names focusNear after a focusFar start.
TEST_F(FoscamNVRPTZTest, MovesLensAndPresetsGoOnThePTZPath)
{
    start();
    auto ptz = driver();
    runTask(ptz->start(PTZAction::move(PTZDirection::upLeft), 0.3));
    runTask(ptz->stop(PTZAction::move(PTZDirection::upLeft)));
    runTask(ptz->start(PTZAction::zoomOut(), 1));
    runTask(ptz->stop(PTZAction::zoomOut()));
    runTask(ptz->start(PTZAction::focusFar(), 1));
    runTask(ptz->stop(PTZAction::focusNear()));
    runTask(ptz->goTo(PTZPreset { u"Door"_s, u"Door"_s, false }));
    EXPECT_EQ(history(),
              (QStringList { u"ptzCMD&chnnl=2&value=10011"_s, u"ptzCMD&chnnl=2&value=10001"_s,
                             u"ptzCMD&chnnl=2&value=10005"_s, u"ptzCMD&chnnl=2&value=10006"_s,
                             u"ptzSetIpcFocus&chnnl=2&action=0"_s, u"ptzSetIpcFocus&chnnl=2&action=2"_s,
                             u"ptzGotoPresetPoint&point=Door&chnnl=2"_s }));
    // The default channel reports its abilities. Once the recorder answers -1 to both the ability
    // and infrared reads, features() returns an all-default PTZFeatures instead of failing.
    EXPECT_EQ(runTask(ptz->features()),
              (PTZFeatures { true, true, false, true, false, true, false, std::nullopt }));
    channel(u"2 abilityResult=-1 nvrInfraResult=-1"_s);
    EXPECT_EQ(runTask(ptz->features()), PTZFeatures {});
    runTask(ptz->close());
}

// The empty middle entry is skipped, and only TopMost is marked built in. Gate is listed in
// nvrKeeps, so the recorder refuses to delete it.
TEST_F(FoscamNVRPTZTest, PresetCodesAndTheRecordersRefusal)
{
    start();
    channel(u"2 presets=TopMost,,Gate pointNum=3 nvrKeeps=Gate"_s);
    auto ptz = driver();
    EXPECT_EQ(runTask(ptz->presets()),
              (QList<PTZPreset> { { u"TopMost"_s, u"TopMost"_s, true }, { u"Gate"_s, u"Gate"_s, false } }));
    EXPECT_EQ(managementError(failureOf(ptz->deletePreset(PTZPreset { u"Gate"_s, u"Gate"_s, false }))),
              rejected(u"the NVR refused to delete Gate; it may be where the camera turns after its start-up "
                       "self-test, which can be changed in the camera's settings"_s));
    EXPECT_EQ(managementError(failureOf(ptz->deletePreset(PTZPreset { u"TopMost"_s, u"TopMost"_s, true }))),
              rejected(u"TopMost is built in or used by a cruise, so it can't be deleted"_s));
    EXPECT_EQ(managementError(failureOf(ptz->savePreset(u"Gate"_s, std::nullopt))),
              rejected(u"a preset named Gate already exists"_s));
    // Discards the texts sent so far, so the next comparison sees only the rename.
    history();

    // A rename whose delete the recorder refuses takes the new preset back.
    const std::optional<CameraManagementError> renameFailure
        = managementError(failureOf(ptz->savePreset(u"Yard"_s, PTZPreset { u"Gate"_s, u"Gate"_s, false })));
    // Stops the test before the message is read if no management error came back.
    ASSERT_TRUE(renameFailure);
    EXPECT_TRUE(renameFailure->message().startsWith(u"the NVR refused to delete Gate;"_s));
    // The rename adds the new name, deletes the old one, and after the refusal deletes the new
    // name again.
    EXPECT_EQ(history(),
              (QStringList { u"ptzAddPresetPoint&point=Yard&chnnl=2"_s,
                             u"ptzDeletePresetPoint&point=Gate&chnnl=2"_s,
                             u"ptzDeletePresetPoint&point=Yard&chnnl=2"_s }));
    // A name the builder refuses is not supported, and nothing is sent.
    EXPECT_EQ(managementError(failureOf(ptz->savePreset(u"two words"_s, std::nullopt))),
              CameraManagementError::notSupported());
    EXPECT_TRUE(history().isEmpty());
    // None of these refusals reopened the session: everything ran on the first one.
    EXPECT_EQ(sessions(u"total"_s), u"1"_s);
}

TEST_F(FoscamNVRPTZTest, ACameraWithoutForwardedInfraredUsesTheRecordersSetting)
{
    // The fault makes the recorder refuse to forward the camera's infrared read on the CGI path,
    // so the driver must use the recorder's own infrared setting.
    start({ u"refuse-forward:getInfraLedConfig@CGI"_s });
    channel(u"2 nvrInfraMode=1 cam.isEnable=0 cam.volume=35"_s);
    auto ptz = driver();
    // Infrared comes from nvrInfraMode=1 with the auto-on options, while the status light and
    // volume still come from the camera values.
    EXPECT_EQ(runTask(ptz->settings()),
              (QList<CameraSetting> {
                  { CameraSettingID::infrared,
                    CameraSetting::Choice { u"on"_s, CameraSetting::Option::infraredAutoOn() } },
                  { CameraSettingID::statusLight, CameraSetting::Toggle { false } },
                  { CameraSettingID::speakerVolume, CameraSetting::Level { 35, { 0, 100 } } } }));
    EXPECT_TRUE(ptz->usesNVRInfrared());
    history();
    // The change goes to the recorder itself (no fwd: prefix): "auto" becomes mode=0 with
    // isEnable=1.
    runTask(ptz->change(CameraSettingID::infrared, CameraSetting::Choice { u"auto"_s, {} }));
    EXPECT_EQ(history(), QStringList { u"setInfraLedConfig&mode=0&chnnl=2&isEnable=1"_s });
    // "dim" is no option of the recorder's infrared, so the change is not supported and nothing is
    // sent.
    EXPECT_EQ(managementError(
                  failureOf(ptz->change(CameraSettingID::infrared, CameraSetting::Choice { u"dim"_s, {} }))),
              CameraManagementError::notSupported());
    EXPECT_TRUE(history().isEmpty());
}

TEST_F(FoscamNVRPTZTest, CameraSettingsAreForwarded_AndACamerasRefusalNeverReopens)
{
    start();
    // Forwarded readings of mode=1 with the light on give "on" with the camera's plain infrared
    // options, so usesNVRInfrared() stays false.
    channel(u"2 cam.mode=1 cam.infraLedState=1"_s);
    auto ptz = driver();
    EXPECT_EQ(runTask(ptz->settings()).first(),
              (CameraSetting { CameraSettingID::infrared,
                               CameraSetting::Choice { u"on"_s, CameraSetting::Option::infrared() } }));
    EXPECT_FALSE(ptz->usesNVRInfrared());
    history();
    runTask(ptz->change(CameraSettingID::infrared, CameraSetting::Choice { u"off"_s, {} }));
    runTask(ptz->change(CameraSettingID::statusLight, CameraSetting::Toggle { true }));
    runTask(ptz->change(CameraSettingID::speakerVolume, CameraSetting::Level { 0, { 0, 100 } }));
    // Each forwarded text carries the fwd: prefix. Turning infrared off sends two of them, the
    // mode and then closeInfraLed.
    EXPECT_EQ(history(),
              (QStringList { u"fwd:setInfraLedConfig&mode=1"_s, u"fwd:closeInfraLed"_s,
                             u"fwd:setLedEnableState&isEnable=1"_s, u"fwd:setAudioVolume&volume=0"_s }));
    // The camera now answers -3 to setLedEnableState. That comes back as a rejection naming the
    // command and code, and it is a result code, so no reopening happens.
    channel(u"2 camResult.setLedEnableState=-3"_s);
    EXPECT_EQ(managementError(
                  failureOf(ptz->change(CameraSettingID::statusLight, CameraSetting::Toggle { false }))),
              rejected(u"setLedEnableState: result -3"_s));
    EXPECT_EQ(ptz->reopenings(), 0);

    // 101 is outside the forward allowlist: a session failure, so one reopening and a second refusal.
    const std::exception_ptr refused
        = failureOf(ptz->change(CameraSettingID::speakerVolume, CameraSetting::Level { 101, { 0, 100 } }));
    // Catching by type checks that the failure is a session error, not a management error.
    try {
        std::rethrow_exception(refused);
    } catch (const NVRControlSession::ControlError &error) {
        EXPECT_EQ(error.kind(), NVRControlSession::ControlError::Kind::queryNotInAllowlist);
    } catch (...) {
        ADD_FAILURE() << "not a session error";
    }
    // The allowlist failure reopened once, and the retry used a second session.
    EXPECT_EQ(ptz->reopenings(), 1);
    EXPECT_EQ(sessions(u"total"_s), u"2"_s);
}

TEST_F(FoscamNVRPTZTest, AFailedCallReopensOnce_AndTwoFailingCallsOpenOneSession)
{
    // The first control connection dies at its first query; the next one works.
    start({ u"drop-after:0@CTRL#1"_s });
    auto ptz = driver();
    // Two callers at once: the second waits for the first, which already reopened.
    auto first = ptz->features();
    auto second = ptz->presets();
    // Both calls succeed: the features read after a reopening, and the presets read with the
    // simulator's two default presets.
    EXPECT_EQ(runTask(std::move(first)).panTilt, true);
    EXPECT_EQ(runTask(std::move(second)).size(), 2);
    // A single reopening and two sessions in total show that the second caller reused the session
    // the first one reopened.
    EXPECT_EQ(ptz->reopenings(), 1);
    EXPECT_EQ(sessions(u"total"_s), u"2"_s);

    // close() twice is harmless; the next call opens a session of its own.
    runTask(ptz->close());
    runTask(ptz->close());
    // Closing drops the session. The next goTo() opens a fresh one without any failure, which
    // makes the third session.
    EXPECT_FALSE(ptz->hasSession());
    runTask(ptz->goTo(PTZPreset { u"Door"_s, u"Door"_s, false }));
    EXPECT_TRUE(ptz->hasSession());
    EXPECT_EQ(sessions(u"total"_s), u"3"_s);
    runTask(ptz->close());
}

TEST_F(FoscamNVRPTZTest, ForwardsTheRecorderCannotPassOnFailAfterOneReopening)
{
    // Every forward on the CGI path gets this status back from the recorder, so no forward can
    // succeed.
    start({ u"forward-status:FEFFFFFF@CGI"_s });
    auto ptz = driver();
    const std::exception_ptr failure
        = failureOf(ptz->change(CameraSettingID::statusLight, CameraSetting::Toggle { true }));
    try {
        std::rethrow_exception(failure);
    } catch (const NVRControlSession::ControlError &error) {
        EXPECT_EQ(error.kind(), NVRControlSession::ControlError::Kind::forwardRejected);
    } catch (...) {
        ADD_FAILURE() << "not a forward refusal";
    }
    // The forward refusal is retried once on a new session and then rethrown as it was.
    EXPECT_EQ(ptz->reopenings(), 1);
    // settings() never fails; the infrared read falls back to the recorder's.
    EXPECT_EQ(runTask(ptz->settings()).size(), 1);
}

TEST_F(FoscamNVRPTZTest, AChannelOutsideTheRecordersRangeIsNotSupported_WithoutASend)
{
    start();
    // Channel 32 is outside the simulator recorder's range.
    auto ptz = driver(32);
    const auto notSupported = CameraManagementError::notSupported();
    EXPECT_EQ(managementError(failureOf(ptz->start(PTZAction::zoomIn(), 1))), notSupported);
    EXPECT_EQ(managementError(failureOf(ptz->stop(PTZAction::zoomIn()))), notSupported);
    EXPECT_EQ(managementError(failureOf(ptz->goTo(PTZPreset { u"Door"_s, u"Door"_s, false }))), notSupported);
    EXPECT_EQ(managementError(failureOf(ptz->savePreset(u"Door"_s, std::nullopt))), notSupported);
    EXPECT_EQ(managementError(failureOf(ptz->deletePreset(PTZPreset { u"Door"_s, u"Door"_s, false }))),
              notSupported);
    // Every operation fails as not supported before anything is sent, and settings() returns an
    // empty list rather than failing.
    EXPECT_EQ(managementError(failureOf(ptz->features())), notSupported);
    EXPECT_TRUE(runTask(ptz->settings()).isEmpty());
    EXPECT_TRUE(history().isEmpty());
    // These refusals are no session failures, so the driver never reopened.
    EXPECT_EQ(ptz->reopenings(), 0);
}

} // namespace
