// Camera control of a Reolink channel (abilities, settings, presets, moves, lens), against the
// device peer.
#include "Protocols/Reolink/ReolinkPeer.h"

#include "Protocols/Reolink/ReolinkPTZTables.h"

using namespace daze;
using namespace daze::test;

namespace {

using ReolinkControlTest = ReolinkPeerTest;
using ID = CameraSettingID;

// Two channels: a PTZ camera with a floodlight and a siren, and a fixed one with talk.
constexpr const char *kAbilities = R"({"Ability": {"abilityChn": [
    {"ptzType": {"ver": 2}, "ptzPreset": {"ver": 1}, "floodLight": {"ver": 1}, "supportAudioAlarm": {"ver": 1}},
    {"ptzType": {"ver": 0}, "talk": {"ver": 1}}]}})";

// Channel 0 with every setting object, presets, and lens positions with their ranges.
constexpr const char *kCamera = R"({
    "WhiteLed": {"0": {"bright": 80, "mode": 1, "state": 0}},
    "IrLights": {"0": {"state": "On"}},
    "Isp": {"0": {"antiFlicker": "Outdoor", "dayNight": "Black&White"}},
    "PowerLed": {"0": {"state": "On"}},
    "AudioCfg": {"0": {"volume": 75}},
    "Enc": {"0": {"audio": 0, "mainStream": {"vType": "h264"}}},
    "PtzPreset": {"0": [
        {"enable": 0, "id": 9, "name": ""}, {"enable": 1, "id": 3, "name": ""}, {"enable": 1, "id": 4},
        {"enable": 0, "id": 2, "name": "old"}, {"enable": 0, "id": 7, "name": ""},
        {"enable": 1, "id": 5, "name": "Gate"}, {"enable": 1, "id": "6", "name": "Text id"},
        {"enable": "1", "id": 8, "name": "Text enable"}, {"id": 1, "name": "No enable"}]},
    "ZoomFocus": {"0": {"zoom": {"pos": 40}, "focus": {"pos": 12}}},
    "ZoomFocusRange": {"0": {"zoom": {"pos": {"min": 0, "max": 33}}, "focus": {"pos": {"min": 0, "max": 0}}}}})";

// Builds one device scenario from two JSON texts. Top-level keys of the abilities text are merged
// into the camera text; the two constants here share no top-level key, so the merged scenario
// carries both the settings and the "Ability" answer.
std::string scenario(const char *camera, const char *abilities = kAbilities)
{
    Json merged = Json::parse(camera);
    merged.update(Json::parse(abilities));
    return merged.dump();
}

// Builds an expected preset list in the order given. Each numeric id becomes its decimal text, and
// the third member is always false.
QList<PTZPreset> names(std::initializer_list<std::pair<int, const char *>> presets)
{
    QList<PTZPreset> list;
    for (const auto &[id, name] : presets)
        list << PTZPreset { QString::number(id), QString::fromUtf8(name), false };
    return list;
}

} // namespace

// Channel 0 has ptzType ver 2 and a ptzPreset entry, so it gets pan/tilt and presets. Channel 1
// has ver 0, so it gets neither, but its "talk" entry sets talk. Both channels report settings.
TEST_P(ReolinkControlTest, AbilitiesGiveEachChannelsFeaturesAndSettings)
{
    auto api = client();
    device(scenario(kCamera).c_str());
    const QMap<qint64, PTZFeatures> features = runTask(api->ptzFeatures(QStringLiteral("admin")));
    ASSERT_EQ(features.keys(), QList<qint64>({ 0, 1 }));
    EXPECT_TRUE(features[0].panTilt && features[0].presets && features[0].settings && !features[0].talk);
    EXPECT_TRUE(!features[1].panTilt && !features[1].presets && features[1].settings && features[1].talk);
    // The ability request names the user passed to ptzFeatures, wrapped as User.userName.
    EXPECT_EQ(params("GetAbility"), QStringList({ R"({"User":{"userName":"admin"}})" }));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetAbility", "Logout" }));

    // Channel 0's floodLight ability yields two ids (switch and brightness), and supportAudioAlarm
    // yields the siren. Speaker volume and audio recording appear on both channels. A channel past
    // the end of the list, or a negative one, yields no ids.
    const std::pair<qint64, QList<ID>> rows[] = {
        { 0, { ID::floodlight, ID::floodlightBrightness, ID::speakerVolume, ID::recordAudio, ID::siren } },
        { 1, { ID::speakerVolume, ID::recordAudio } },
        { 2, {} },
        { -1, {} },
    };
    for (const auto &[channel, ids] : rows)
        EXPECT_EQ(runTask(api->settingIDs(QStringLiteral("admin"), channel)), ids) << channel;

    // An answer without "Ability", or with a channel list holding a non-object, lists nothing.
    device(R"({"answers": {"GetAbility": {"Other": {}}}})");
    // The answer has no "Ability" member, so no channel is listed.
    EXPECT_TRUE(runTask(api->ptzFeatures(QStringLiteral("admin"))).isEmpty());
    // One non-object entry in abilityChn empties the whole result. The valid first entry is
    // dropped too, both for the features and for channel 0's setting ids.
    device(R"({"answers": {"GetAbility": {"Ability": {"abilityChn": [{"ptzType": {"ver": 2}}, 7]}}}})");
    EXPECT_TRUE(runTask(api->ptzFeatures(QStringLiteral("admin"))).isEmpty());
    EXPECT_TRUE(runTask(api->settingIDs(QStringLiteral("admin"), 0)).isEmpty());
}

TEST_P(ReolinkControlTest, SettingsShareTheirReadsAndSkipWhatFails)
{
    auto api = client();
    const QList<ID> all = allCameraSettingIDs();
    device(kCamera);
    // The scenario holds no "Ability" answer here, and the command list shows that reading
    // settings sends no GetAbility.
    const QList<CameraSetting> settings = runTask(api->cameraSettings(0, all));
    // Traced from kCamera: WhiteLed state 0 gives an off floodlight, and bright 80 gives a level
    // in 0...100. IrLights "On" becomes the choice "on", and Isp "Black&White" becomes
    // "blackWhite". PowerLed "On" turns the status light on, and Enc audio 0 means audio is not
    // recorded. The siren is an action with no value to read.
    const QList<CameraSetting> expected = {
        { ID::floodlight, CameraSetting::Toggle { false } },
        { ID::floodlightBrightness, CameraSetting::Level { 80, { 0, 100 } } },
        { ID::infrared, CameraSetting::Choice { "on", CameraSetting::Option::infraredAutoOff() } },
        { ID::dayNight, CameraSetting::Choice { "blackWhite", CameraSetting::Option::dayNight() } },
        { ID::statusLight, CameraSetting::Toggle { true } },
        { ID::speakerVolume, CameraSetting::Level { 75, { 0, 100 } } },
        { ID::recordAudio, CameraSetting::Toggle { false } },
        { ID::siren, CameraSetting::Action {} },
    };
    EXPECT_EQ(settings, expected);
    // Eight settings are read with six requests. The floodlight switch and its brightness share
    // one GetWhiteLed, and each read is sent once.
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetWhiteLed", "GetIrLights", "GetIsp", "GetPowerLed", "GetAudioCfg",
                            "GetEnc", "Logout" }));
    // Each read names only the channel.
    EXPECT_EQ(params("GetIsp"), QStringList({ R"({"channel":0})" }));

    // In the order asked; the siren alone reads nothing, yet the session opens and closes.
    device(kCamera);
    // Results come back in the order of the ids asked, not in table order.
    EXPECT_EQ(runTask(api->cameraSettings(0, { ID::siren, ID::floodlightBrightness, ID::floodlight })),
              QList<CameraSetting>({ expected[7], expected[1], expected[0] }));
    device(kCamera);
    // The siren needs no read, yet the call still logs in and out.
    EXPECT_EQ(runTask(api->cameraSettings(0, { ID::siren })), QList<CameraSetting>({ expected[7] }));
    EXPECT_EQ(commands(), QStringList({ "Login", "Logout" }));

    // A refused read leaves its setting out; an unusable answer is asked again for a later id.
    device(R"({"IrLights": {"0": {"state": "Auto"}}, "answers": {"GetWhiteLed": {"WhiteLed": [1]}}})");
    // Traced: the floodlight's GetWhiteLed answer holds an array, not an object, so it is dropped.
    // dayNight's GetIsp is refused, so it is dropped. The brightness sends GetWhiteLed again,
    // because the earlier answer gave nothing, and is dropped as well. Only the infrared setting,
    // from "Auto", remains.
    control(R"({"faults": {"GetIsp": "refuse"}})");
    EXPECT_EQ(runTask(api->cameraSettings(
                  0, { ID::floodlight, ID::dayNight, ID::floodlightBrightness, ID::infrared })),
              QList<CameraSetting>(
                  { { ID::infrared,
                      CameraSetting::Choice { "auto", CameraSetting::Option::infraredAutoOff() } } }));
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetWhiteLed", "GetIsp", "GetWhiteLed", "GetIrLights", "Logout" }));

    // Even a login the renewal cannot mend only empties the list; a bracket login that fails
    // fails the call.
    device(kCamera);
    // Every token is refused. The read is retried after one renewal login, then left out, so the
    // call returns an empty list rather than failing.
    control(R"({"rejectTokens": true})");
    EXPECT_TRUE(runTask(api->cameraSettings(0, { ID::statusLight })).isEmpty());
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetPowerLed(dead)", "Login", "GetPowerLed(dead)", "Logout(dead)" }));
    device(kCamera);
    // With the client made from "wrong", the opening login fails, and that failure, unlike a
    // failed read, reaches the caller.
    EXPECT_EQ(failureOf<CameraManagementError>(client(QStringLiteral("wrong"))->cameraSettings(0, all)),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
}

TEST_P(ReolinkControlTest, ChangesAreWrittenAsTheTableSaysAndUnfitOnesSendNothing)
{
    auto api = client();
    device(kCamera);
    // Each write sends only the changed member beside the channel, as the SetWhiteLed parameters
    // below show: state 1 for the switch, bright 20 for the level.
    runTask(api->changeSetting(0, ID::floodlight, CameraSetting::Toggle { true }));
    runTask(api->changeSetting(0, ID::floodlightBrightness, CameraSetting::Level { 20, { 0, 100 } }));
    runTask(api->changeSetting(0, ID::infrared, CameraSetting::Choice { "off", {} }));
    runTask(api->changeSetting(0, ID::dayNight, CameraSetting::Choice { "auto", {} }));
    runTask(api->changeSetting(0, ID::statusLight, CameraSetting::Toggle { false }));
    runTask(api->changeSetting(0, ID::speakerVolume, CameraSetting::Level { 5, { 0, 100 } }));
    runTask(api->changeSetting(0, ID::recordAudio, CameraSetting::Toggle { true }));
    // The siren action plays the audio alarm once, in "times" mode.
    runTask(api->changeSetting(0, ID::siren, CameraSetting::Action {}));
    EXPECT_EQ(params("SetWhiteLed"),
              QStringList({ R"({"WhiteLed":{"channel":0,"state":1}})",
                            R"({"WhiteLed":{"channel":0,"bright":20}})" }));
    EXPECT_EQ(params("AudioAlarmPlay"),
              QStringList({ R"({"channel":0,"alarm_mode":"times","times":1,"manual_switch":0})" }));
    // Reading back shows the peer kept every written value. The siren, the eighth entry, is cut
    // off by mid because it carries no value.
    const QList<CameraSetting> readBack = runTask(api->cameraSettings(0, allCameraSettingIDs()));
    EXPECT_EQ(readBack.mid(0, 7),
              QList<CameraSetting>({
                  { ID::floodlight, CameraSetting::Toggle { true } },
                  { ID::floodlightBrightness, CameraSetting::Level { 20, { 0, 100 } } },
                  { ID::infrared, CameraSetting::Choice { "off", CameraSetting::Option::infraredAutoOff() } },
                  { ID::dayNight, CameraSetting::Choice { "auto", CameraSetting::Option::dayNight() } },
                  { ID::statusLight, CameraSetting::Toggle { false } },
                  { ID::speakerVolume, CameraSetting::Level { 5, { 0, 100 } } },
                  { ID::recordAudio, CameraSetting::Toggle { true } },
              }));

    // Nothing fits: no login, no request.
    device(kCamera);
    // A level sent to a switch does not fit the setting. The call fails before any login, so no
    // command is sent and no session stays open.
    EXPECT_EQ(failureOf<CameraManagementError>(
                  api->changeSetting(0, ID::floodlight, CameraSetting::Level { 50, { 0, 100 } })),
              CameraManagementError::notSupported());
    // "color" is not one of the infrared options, so the call is refused locally as not supported.
    EXPECT_EQ(failureOf<CameraManagementError>(
                  api->changeSetting(0, ID::infrared, CameraSetting::Choice { "color", {} })),
              CameraManagementError::notSupported());
    EXPECT_TRUE(commands().isEmpty());
    EXPECT_EQ(openSessions(), 0);

    // A refused write reaches the caller.
    control(R"({"faults": {"SetIsp": "refuse"}})");
    // "color" is accepted for day/night, so SetIsp is sent. The device's refusal text is then
    // passed to the caller unchanged.
    EXPECT_EQ(failureOf<CameraManagementError>(
                  api->changeSetting(0, ID::dayNight, CameraSetting::Choice { "color", {} })),
              CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("SetIsp: not support")));
}

TEST_P(ReolinkControlTest, PresetsListFindAFreeSlotAndStore)
{
    auto api = client();
    device(kCamera);
    // Traced from kCamera: only entries whose numeric enable is 1 and whose id is a number are
    // listed, in device order. Ids 3 and 4 have an empty or missing name, so they get "Preset N".
    // The text id "6", the text enable "1" and the entry without enable are all skipped.
    EXPECT_EQ(runTask(api->ptzPresets(0)), names({ { 3, "Preset 3" }, { 4, "Preset 4" }, { 5, "Gate" } }));
    // The free slot is the smallest id among entries whose enable is the number 0 (9, 2 and 7), so
    // the answer is 2. The entry without enable (id 1) does not count.
    EXPECT_EQ(runTask(api->ptzFreePresetID(0)), 2);

    runTask(api->ptzSetPreset(0, 2, QStringLiteral("Drive"), true));
    runTask(api->ptzSetPreset(0, 5, QStringLiteral("Gate"), false));
    EXPECT_EQ(params("SetPtzPreset"),
              QStringList({ R"({"PtzPreset":{"channel":0,"enable":1,"id":2,"name":"Drive"}})",
                            R"({"PtzPreset":{"channel":0,"enable":0,"id":5,"name":"Gate"}})" }));
    // Slot 2 now shows in its device position, after 3 and 4. Slot 5 is gone because it was
    // disabled.
    EXPECT_EQ(runTask(api->ptzPresets(0)), names({ { 3, "Preset 3" }, { 4, "Preset 4" }, { 2, "Drive" } }));
    // After the writes, the disabled ids are 9, 7 and 5, so 5 is the smallest.
    EXPECT_EQ(runTask(api->ptzFreePresetID(0)), 5);

    // Every slot in use, and a list of another type.
    device(R"({"PtzPreset": {"0": [{"enable": 1, "id": 1}, {"enable": 1, "id": 0}]}})");
    // Every entry is enabled, so there is no free id, even with id 0 present.
    EXPECT_EQ(runTask(api->ptzFreePresetID(0)), std::nullopt);
    // A PtzPreset answer that is an object instead of a list gives neither presets nor a free
    // slot.
    device(R"({"answers": {"GetPtzPreset": {"PtzPreset": {"id": 1}}}})");
    EXPECT_TRUE(runTask(api->ptzPresets(0)).isEmpty());
    EXPECT_EQ(runTask(api->ptzFreePresetID(0)), std::nullopt);
}

TEST_P(ReolinkControlTest, MovesCarryOnlyTheMembersGiven)
{
    auto api = client();
    device(kCamera);
    // Optional members left as nullopt are left out of the request; the parameters below carry no
    // id or speed for them.
    runTask(api->ptzControl(0, QStringLiteral("LeftUp"), std::nullopt, 32));
    runTask(api->ptzControl(0, QStringLiteral("Stop"), std::nullopt, std::nullopt));
    runTask(api->ptzControl(1, QStringLiteral("ToPos"), 5, 32));
    EXPECT_EQ(params("PtzCtrl"),
              QStringList({ R"({"channel":0,"op":"LeftUp","speed":32})", R"({"channel":0,"op":"Stop"})",
                            R"({"channel":1,"op":"ToPos","id":5,"speed":32})" }));
    // Each move outside an operation opens and closes its own session.
    EXPECT_EQ(commands().count(QStringLiteral("Login")), 3);

    // Held open by a caller, the moves share one login.
    device(kCamera);
    // beginOperation keeps one login open until endOperation, so the four moves below share it.
    runTask(api->beginOperation());
    // Every "Stop" is sent without a speed; the other moves carry speed 64.
    for (const char *op : { "Up", "Stop", "ZoomInc", "Stop" })
        runTask(api->ptzControl(0, QString::fromUtf8(op), std::nullopt,
                                std::string_view(op) == "Stop" ? std::nullopt : std::optional<qint64>(64)));
    runTask(api->endOperation());
    EXPECT_EQ(commands(), QStringList({ "Login", "PtzCtrl", "PtzCtrl", "PtzCtrl", "PtzCtrl", "Logout" }));
}

TEST_P(ReolinkControlTest, TheLensIsReadWithItsRangesAndSet)
{
    auto api = client();
    device(kCamera);
    // Zoom 40 clamped into 0...33; a focus range of one point gives no focus.
    EXPECT_EQ(runTask(api->ptzLens(0)), (PTZLens { PTZLensPosition { 33, { 0, 33 } }, std::nullopt }));
    runTask(api->ptzSetLens(0, PTZLensAxis::zoom, 20));
    // Focus is written with FocusPos even though it read as absent.
    runTask(api->ptzSetLens(0, PTZLensAxis::focus, 7));
    EXPECT_EQ(params("StartZoomFocus"),
              QStringList({ R"({"ZoomFocus":{"channel":0,"op":"ZoomPos","pos":20}})",
                            R"({"ZoomFocus":{"channel":0,"op":"FocusPos","pos":7}})" }));
    EXPECT_EQ(runTask(api->ptzLens(0)), (PTZLens { PTZLensPosition { 20, { 0, 33 } }, std::nullopt }));

    // Without ranges there is no position at all.
    device(R"({"ZoomFocus": {"0": {"zoom": {"pos": 4}, "focus": {"pos": 5}}}})");
    // With no range answer, both axes read as absent. The ranges travel in the same GetZoomFocus
    // answer, so only that one command is sent.
    EXPECT_EQ(runTask(api->ptzLens(0)), PTZLens {});
    EXPECT_EQ(commands(), QStringList({ "Login", "GetZoomFocus", "Logout" }));
}

// Calls the static parser directly. A position needs a numeric value and both numeric bounds under
// "pos".
TEST(ReolinkLens, PositionsNeedTheValueAndBothBounds)
{
    const struct
    {
        const char *result;
        PTZLens lens;
    } rows[] = {
        { R"({"ZoomFocus": {"zoom": {"pos": -3}, "focus": {"pos": 50}},
              "range": {"ZoomFocus": {"zoom": {"pos": {"min": 0, "max": 10}}, "focus": {"pos": {"min": 1, "max": 99}}}}})",
          { PTZLensPosition { 0, { 0, 10 } }, PTZLensPosition { 50, { 1, 99 } } } },
        { R"({"ZoomFocus": {"zoom": {"pos": 5}}, "range": {"ZoomFocus": {"zoom": {"pos": {"min": 9, "max": 3}}}}})",
          {} },
        { R"({"ZoomFocus": {"zoom": {"pos": "5"}}, "range": {"ZoomFocus": {"zoom": {"pos": {"min": 0, "max": 9}}}}})",
          {} },
        { R"({"ZoomFocus": {"zoom": {"pos": 5}}, "range": {"ZoomFocus": {"zoom": {"pos": {"min": 0}}}}})",
          {} },
        { R"({"ZoomFocus": {"zoom": {"pos": 5}}, "range": {"ZoomFocus": {"zoom": {"min": 0, "max": 9}}}})",
          {} },
        { R"({"ZoomFocus": {"zoom": {"pos": 5}}, "range": {"ZoomFocus": {"zoom": {"pos": {"min": 0, "max": 4294967296}}}}})",
          {} },
        { R"({"ZoomFocus": [], "range": []})", {} },
    };
    for (const auto &row : rows)
        EXPECT_EQ(ReolinkCameraAPI::lens(Json::parse(row.result)), row.lens) << row.result;
}

TEST_P(ReolinkControlTest, AForgottenTokenIsRenewedOnceAndASecondRefusalReachesTheCaller)
{
    auto api = client();
    device(kCamera);
    // Each named command's first answer reports an expired token. The client logs in again and
    // repeats the request once, so both calls succeed.
    control(R"({"expireOn": {"PtzCtrl": 1, "GetZoomFocus": 1}})");
    runTask(api->ptzControl(0, QStringLiteral("Stop"), std::nullopt, std::nullopt));
    EXPECT_EQ(runTask(api->ptzLens(0)).zoom, (PTZLensPosition { 33, { 0, 33 } }));
    EXPECT_EQ(commands(),
              QStringList({ "Login", "PtzCtrl(dead)", "Login", "PtzCtrl", "Logout", "Login",
                            "GetZoomFocus(dead)", "Login", "GetZoomFocus", "Logout" }));

    device(kCamera);
    // Two expired answers in a row exhaust the single renewal. The call fails with an
    // authentication error, and even the closing logout meets a dead token.
    control(R"({"expireOn": {"GetPtzPreset": 2}})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->ptzPresets(0)),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetPtzPreset(dead)", "Login", "GetPtzPreset(dead)", "Logout(dead)" }));
    // No operation stays counted after the failure.
    EXPECT_EQ(api->activeOperations(), 0);
}

// Every test runs twice, once for each value of the transport flag.
INSTANTIATE_TEST_SUITE_P(Transport, ReolinkControlTest, ::testing::Values(false, true), transportName);
