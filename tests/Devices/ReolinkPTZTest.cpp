// The Reolink driver against the device peer: one login held from open to close (and none
// after a refused one), the speed scale, presets in numbered slots, lens and settings.
#include "Devices/ReolinkPTZ.h"
#include "Protocols/Reolink/ReolinkPeer.h"

#include <cmath>
#include <limits>

using namespace daze;
using namespace daze::test;

namespace {

using ReolinkPTZTest = ReolinkPeerTest;

// Channel 3 of an NVR: a PTZ camera with presets, a lens and a status light.
constexpr const char *kDevice = R"({
    "Ability": {"abilityChn": [{}, {}, {},
        {"ptzType": {"ver": 2}, "ptzPreset": {"ver": 1}, "indicatorLight": {"ver": 1}}]},
    "PowerLed": {"3": {"state": "On"}},
    "Enc": {"3": {"audio": 1}},
    "PtzPreset": {"3": [{"enable": 1, "id": 0, "name": "Door"}, {"enable": 0, "id": 3, "name": ""},
                        {"enable": 0, "id": 1, "name": ""}]},
    "ZoomFocus": {"3": {"zoom": {"pos": 10}, "focus": {"pos": 4}}},
    "ZoomFocusRange": {"3": {"zoom": {"pos": {"min": 0, "max": 30}}, "focus": {"pos": {"min": 0, "max": 9}}}}})";

// Runs the driver's asynchronous open to completion as user "admin". The default channel 3 is the
// only entry of the scripted device's abilityChn list that has PTZ abilities.
std::shared_ptr<ReolinkPTZ> open(std::shared_ptr<ReolinkCameraAPI> api, int channel = 3)
{
    return runTask(ReolinkPTZ::open(std::move(api), channel, QStringLiteral("admin")));
}

} // namespace

// deviceSpeed maps a speed fraction onto 1…64. For example, 0.5·64 = 32. 3/128·64 = 1.5 rounds
// away from zero to 2. 1/128·64 = 0.5 rounds to 1. 63.5/64·64 = 63.5 rounds to 64. Zero,
// negatives, NaN and −∞ all come out as 1. Anything at or above 1, including +∞, comes out as 64.
TEST(ReolinkPTZSpeed, ScalesToSixtyFourRoundsHalvesAwayFromZeroAndClamps)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, int> rows[] = {
        { 0, 1 },      { -1, 1 },           { 1, 64 },   { 0.5, 32 }, { 3.0 / 128, 2 }, { 2, 64 },
        { 1e300, 64 }, { std::nan(""), 1 }, { inf, 64 }, { -inf, 1 }, { 1.0 / 128, 1 }, { 63.5 / 64, 64 },
    };
    for (const auto &[speed, expected] : rows)
        EXPECT_EQ(ReolinkPTZ::deviceSpeed(speed), expected) << speed;
}

// Five motion calls go out but only four PtzCtrl commands arrive, all between one Login and one
// Logout. A single operation is counted on the client while the driver is open.
TEST_P(ReolinkPTZTest, HoldsOneLoginFromOpenToClose)
{
    std::shared_ptr<ReolinkCameraAPI> api = client();
    device(kDevice);
    auto ptz = open(api);
    EXPECT_TRUE(ptz->holdsLogin());
    runTask(ptz->start(PTZAction::zoomIn(), 0.5));
    runTask(ptz->stop(PTZAction::zoomIn()));
    // 3/128 becomes device speed 2, as in the speed table. Down-left is sent as "LeftDown".
    runTask(ptz->start(PTZAction::move(PTZDirection::downLeft), 3.0 / 128));
    // A numeric preset id becomes a ToPos with that id, at speed 32 with no speed given.
    runTask(ptz->goTo(PTZPreset { QStringLiteral("5"), QStringLiteral("Five"), false }));
    // A preset id that is not a number sends nothing to the device: the PtzCtrl list below has no
    // fourth-position entry for it.
    runTask(ptz->goTo(PTZPreset { QStringLiteral("abc"), QStringLiteral("Text"), false }));
    EXPECT_EQ(api->activeOperations(), 1);
    runTask(ptz->close());
    // A second close is harmless. It sends no second Logout and does not push the operation count
    // below zero.
    runTask(ptz->close());
    EXPECT_EQ(api->activeOperations(), 0);
    EXPECT_EQ(commands(), QStringList({ "Login", "PtzCtrl", "PtzCtrl", "PtzCtrl", "PtzCtrl", "Logout" }));
    EXPECT_EQ(params("PtzCtrl"),
              QStringList({ R"({"channel":3,"op":"ZoomInc","speed":32})", R"({"channel":3,"op":"Stop"})",
                            R"({"channel":3,"op":"LeftDown","speed":2})",
                            R"({"channel":3,"op":"ToPos","id":5,"speed":32})" }));
    EXPECT_EQ(openSessions(), 0);
}

// A sessionLimit of 0 makes the peer refuse the login. Open still yields a driver, but one that
// holds no login and counts no operation.
TEST_P(ReolinkPTZTest, AfterARefusedLoginCloseGivesBackNoCount)
{
    std::shared_ptr<ReolinkCameraAPI> api = client();
    device(kDevice);
    control(R"({"sessionLimit": 0})");
    auto ptz = open(api);
    EXPECT_FALSE(ptz->holdsLogin());
    EXPECT_EQ(api->activeOperations(), 0);

    // Someone else holds the client's login meanwhile; the driver's close must not end it.
    control(R"({"sessionLimit": 32})");
    // This second Login comes from another user of the same client, now under a raised limit, and
    // is not the driver's.
    runTask(api->beginOperation());
    // The driver never counted an operation, so its close must leave the other holder's count of 1
    // and its session in place.
    runTask(ptz->close());
    EXPECT_EQ(api->activeOperations(), 1);
    EXPECT_EQ(openSessions(), 1);
    // The Logout goes out only when the real holder ends its operation.
    runTask(api->endOperation());
    EXPECT_EQ(openSessions(), 0);
    EXPECT_EQ(commands(), QStringList({ "Login", "Login", "Logout" }));
}

// The scripted channel has slot 0 in use ("Door") and slots 3 and 1 free. Every save and delete
// here happens over the single login opened at the start.
TEST_P(ReolinkPTZTest, PresetsUseNumberedSlots)
{
    std::shared_ptr<ReolinkCameraAPI> api = client();
    device(kDevice);
    auto ptz = open(api);
    // With no preset to replace, the new preset takes slot 1. That is the lowest free number,
    // although slot 3 is listed first.
    EXPECT_EQ(runTask(ptz->savePreset(QStringLiteral("Gate"), std::nullopt)),
              (PTZPreset { QStringLiteral("1"), QStringLiteral("Gate"), false }));
    // Saving over an existing preset keeps its slot (0) and gives it the new name.
    EXPECT_EQ(runTask(ptz->savePreset(QStringLiteral("Porch"),
                                      PTZPreset { QStringLiteral("0"), QStringLiteral("Door"), false }))
                  .id,
              QStringLiteral("0"));
    runTask(ptz->deletePreset(PTZPreset { QStringLiteral("1"), QStringLiteral("Gate"), false }));
    // Only enabled slots are listed, so the deleted slot 1 disappears.
    EXPECT_EQ(runTask(ptz->presets()),
              (QList<PTZPreset> { { QStringLiteral("0"), QStringLiteral("Porch"), false } }));
    const auto notSupported = CameraManagementError::notSupported();
    // Ids that are not whole numbers ("x", "1.5") are refused as not supported, both for delete
    // and for save.
    EXPECT_EQ(failureOf<CameraManagementError>(
                  ptz->deletePreset(PTZPreset { QStringLiteral("x"), QStringLiteral("x"), false })),
              notSupported);
    EXPECT_EQ(failureOf<CameraManagementError>(ptz->savePreset(
                  QStringLiteral("y"), PTZPreset { QStringLiteral("1.5"), QStringLiteral("x"), false })),
              notSupported);
    // "A" and "B" take the two remaining free slots, 1 and 3, leaving none for "C".
    runTask(ptz->savePreset(QStringLiteral("A"), std::nullopt));
    runTask(ptz->savePreset(QStringLiteral("B"), std::nullopt));
    const CameraManagementError full
        = failureOf<CameraManagementError>(ptz->savePreset(QStringLiteral("C"), std::nullopt));
    EXPECT_EQ(full.userText(),
              QStringLiteral("Reolink camera rejected the request (every preset slot is in use)."));
    runTask(ptz->close());
    EXPECT_EQ(commands().count(QStringLiteral("Login")), 1);
}

TEST_P(ReolinkPTZTest, FeaturesLensAndSettingsOfTheChannel)
{
    std::shared_ptr<ReolinkCameraAPI> api = client();
    device(kDevice);
    auto ptz = open(api);
    EXPECT_EQ(runTask(ptz->features()),
              (PTZFeatures { true, true, true, true, true, true, false, std::nullopt }));
    // Channel 7 has no entry in abilityChn, so it reports default, empty features rather than
    // failing.
    auto unlisted = open(api, 7);
    EXPECT_EQ(runTask(unlisted->features()), PTZFeatures {});
    runTask(unlisted->close());
    // Lens positions come from ZoomFocus (zoom 10). After setLens, a fresh read shows the new
    // position.
    const PTZLens lens = runTask(ptz->lens());
    ASSERT_TRUE(lens.zoom && lens.focus);
    EXPECT_EQ(lens.zoom->value, 10);
    runTask(ptz->setLens(PTZLensAxis::zoom, 25));
    EXPECT_EQ(runTask(ptz->lens()).zoom->value, 25);

    const QList<CameraSetting> settings = runTask(ptz->settings());
    // The status light comes from PowerLed "On" and recorded audio from Enc audio 1, in that
    // order.
    EXPECT_EQ(settings,
              (QList<CameraSetting> { { CameraSettingID::statusLight, CameraSetting::Toggle { true } },
                                      { CameraSettingID::recordAudio, CameraSetting::Toggle { true } } }));
    runTask(ptz->change(CameraSettingID::statusLight, CameraSetting::Toggle { false }));
    EXPECT_EQ(runTask(ptz->settings()).first().value,
              (CameraSetting::Value { CameraSetting::Toggle { false } }));
    // The ids are asked once: two features() and one settings() read the abilities.
    EXPECT_EQ(commands().count(QStringLiteral("GetAbility")), 3);
    // A Level value for a toggle setting is refused as not supported.
    EXPECT_EQ(failureOf<CameraManagementError>(
                  ptz->change(CameraSettingID::statusLight, CameraSetting::Level { 1, { 0, 1 } })),
              CameraManagementError::notSupported());
    runTask(ptz->close());
}

// A single instantiation, with parameter false; transportName names it.
INSTANTIATE_TEST_SUITE_P(Transports, ReolinkPTZTest, ::testing::Values(false), transportName);
