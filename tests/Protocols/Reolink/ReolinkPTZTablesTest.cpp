// The Reolink camera-control vocabulary: abilities to features and setting ids, answers to
// settings, changes to write commands, actions to "PtzCtrl" operations.
#include "Protocols/Reolink/ReolinkPTZTables.h"

#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

using namespace daze;

namespace {

using ID = CameraSettingID;

// Builds the expected features with speed tied to panTilt, so every row expects speed exactly when
// pan/tilt is offered; directTalk keeps its default, which the loop checks stays empty.
PTZFeatures flags(bool panTilt, bool zoom, bool focus, bool presets, bool settings, bool talk)
{
    PTZFeatures features;
    features.panTilt = panTilt;
    features.zoom = zoom;
    features.focus = focus;
    features.presets = presets;
    features.speed = panTilt;
    features.settings = settings;
    features.talk = talk;
    return features;
}

// Compares flags as text, so a failing row prints every flag on both sides and shows which one
// differs.
std::string show(const PTZFeatures &f)
{
    return QStringLiteral("pan %1 zoom %2 focus %3 presets %4 speed %5 settings %6 talk %7")
        .arg(f.panTilt)
        .arg(f.zoom)
        .arg(f.focus)
        .arg(f.presets)
        .arg(f.speed)
        .arg(f.settings)
        .arg(f.talk)
        .toStdString();
}

CameraSetting toggle(ID id, bool on)
{
    return { id, CameraSetting::Toggle { on } };
}
// The range is fixed at 0..100 for every expected level, so a reading such as 150 still expects
// that range while its value lies outside it.
CameraSetting level(ID id, int value)
{
    return { id, CameraSetting::Level { value, { 0, 100 } } };
}
// Only the current key is converted from UTF-8; the option list is expected exactly as the tables
// hand it out.
CameraSetting choice(ID id, const char *current, const QStringList &options)
{
    return { id, CameraSetting::Choice { QString::fromUtf8(current), options } };
}

} // namespace

// Traced rows: ptzType ver 1 with ptzPreset gives zoom, focus and presets but no pan; ver 2 gives
// pan, zoom and focus; ver 3 gives pan, plus focus from supportFocus, or zoom and focus from
// supportZoom; ver 4 with supportZoom gives zoom and focus without pan; ver 0 and ver 9 give
// nothing, even with ptzPreset.
TEST(ReolinkPTZTables, AbilityVersionsGiveTheFeatures)
{
    // Each row pairs ability JSON text with the features expected from it; the text is also the
    // failure message.
    const struct
    {
        const char *ability;
        PTZFeatures features;
    } rows[] = {
        { R"({})", flags(false, false, false, false, false, false) },
        { R"({"ptzType": {"ver": 0}, "ptzPreset": {"ver": 1}})",
          flags(false, false, false, false, false, false) },
        { R"({"ptzType": {"ver": 1}, "ptzPreset": {"ver": 1}})",
          flags(false, true, true, true, false, false) },
        { R"({"ptzType": {"ver": 2}})", flags(true, true, true, false, false, false) },
        { R"({"ptzType": {"ver": 5}, "ptzPreset": {"ver": 2}})",
          flags(true, true, true, true, false, false) },
        { R"({"ptzType": {"ver": 3}, "supportZoom": {"ver": 0}, "supportFocus": {"ver": 1}})",
          flags(true, false, true, false, false, false) },
        { R"({"ptzType": {"ver": 3}, "supportZoom": {"ver": 1}})",
          flags(true, true, true, false, false, false) },
        { R"({"ptzType": {"ver": 3}})", flags(true, false, false, false, false, false) },
        { R"({"ptzType": {"ver": 4}, "supportZoom": {"ver": 1}})",
          flags(false, true, true, false, false, false) },
        { R"({"ptzType": {"ver": -1}, "supportFocus": {"ver": 1}})",
          flags(false, false, true, false, false, false) },
        { R"({"ptzType": {"ver": 9}})", flags(false, false, false, false, false, false) },
        // The version rule: a text, a non-object or a missing "ver" is 0; 2.0 is an integer.
        { R"({"ptzType": {"ver": "2"}, "ptzPreset": 1})", flags(false, false, false, false, false, false) },
        { R"({"ptzType": 2, "floodLight": {}})", flags(false, false, false, false, false, false) },
        { R"({"ptzType": {"ver": 2.0}, "ptzPreset": {"ver": 1.5}})",
          flags(true, true, true, false, false, false) },
        // Settings count only beyond the sound recording, which every channel lists.
        { R"({"floodLight": {"ver": 1}})", flags(false, false, false, false, true, false) },
        { R"({"talk": {"ver": 1}})", flags(false, false, false, false, true, true) },
        { R"({"supportAudioAlarm": {"ver": 1}, "talk": {"ver": 0}})",
          flags(false, false, false, false, true, false) },
    };
    for (const auto &row : rows) {
        // features() reads only the parsed ability object; no other device state enters the
        // result.
        const PTZFeatures features = ReolinkPTZTables::features(Json::parse(row.ability));
        EXPECT_EQ(show(features), show(row.features)) << row.ability;
        // No ability in these rows sets directTalk.
        EXPECT_FALSE(features.directTalk.has_value());
    }
}

// The ids follow a fixed listing order, not the key order of the ability: the last row names
// indicatorLight first, yet floodlight comes first. recordAudio is in every list; a text "ver", a
// non-object entry or ver 0 adds nothing. talk adds speakerVolume; supportAudioAlarm adds
// speakerVolume and siren.
TEST(ReolinkPTZTables, AbilityVersionsGiveTheSettingIDsInListingOrder)
{
    const struct
    {
        const char *ability;
        QList<ID> ids;
    } rows[] = {
        { R"({})", { ID::recordAudio } },
        { R"({"floodLight": {"ver": 0}, "ledControl": {"ver": "1"}, "talk": 1})", { ID::recordAudio } },
        { R"({"supportAudioAlarm": {"ver": 1}, "talk": {"ver": 0}})",
          { ID::speakerVolume, ID::recordAudio, ID::siren } },
        { R"({"talk": {"ver": 1}})", { ID::speakerVolume, ID::recordAudio } },
        { R"({"indicatorLight": {"ver": 1}, "ispDayNight": {"ver": 2}, "ledControl": {"ver": 1},
              "floodLight": {"ver": 1}, "talk": {"ver": 1}, "supportAudioAlarm": {"ver": 1}})",
          { ID::floodlight, ID::floodlightBrightness, ID::infrared, ID::dayNight, ID::statusLight,
            ID::speakerVolume, ID::recordAudio, ID::siren } },
    };
    // QList equality is order-sensitive, so the listing order is checked as well as the members.
    for (const auto &row : rows)
        EXPECT_EQ(ReolinkPTZTables::settingIDs(Json::parse(row.ability)), row.ids) << row.ability;
}

// Every setting but the siren has a read, and the floodlight and its brightness share GetWhiteLed,
// so one answer can serve both.
TEST(ReolinkPTZTables, SevenReadsAndNoneForTheSiren)
{
    EXPECT_EQ(ReolinkPTZTables::settingReads().size(), 7u);
    // The siren is an action with nothing to read, so it has no entry.
    EXPECT_FALSE(ReolinkPTZTables::settingRead(ID::siren));
    // Each Read pairs the Get command with the key under which its answer holds the values.
    const std::pair<ID, ReolinkPTZTables::Read> rows[] = {
        { ID::floodlight, { "GetWhiteLed", "WhiteLed" } },
        { ID::floodlightBrightness, { "GetWhiteLed", "WhiteLed" } },
        { ID::infrared, { "GetIrLights", "IrLights" } },
        { ID::dayNight, { "GetIsp", "Isp" } },
        { ID::statusLight, { "GetPowerLed", "PowerLed" } },
        { ID::speakerVolume, { "GetAudioCfg", "AudioCfg" } },
        { ID::recordAudio, { "GetEnc", "Enc" } },
    };
    // toText(id) names the failing setting in the message.
    for (const auto &[id, read] : rows)
        EXPECT_EQ(ReolinkPTZTables::settingRead(id), read) << toText(id).toStdString();
}

// Rules traced by the rows: the floodlight is on only for state 1 (2 is off, the text "1" is
// rejected); brightness above 100 is kept, but 3000000000 does not fit an int and gives nothing;
// infrared text is matched regardless of case; "black&white" becomes blackWhite; the status light
// is on only for exactly "On", and "on" reads as off; a boolean for audio is rejected.
TEST(ReolinkPTZTables, AnswersBecomeSettingsOrNothing)
{
    // References to the shared option lists, which the expected choices must carry unchanged.
    const QStringList &autoOff = CameraSetting::Option::infraredAutoOff();
    const QStringList &dayNight = CameraSetting::Option::dayNight();
    const struct
    {
        ID id;
        const char *command;
        const char *answer;
        // nullopt means the answer cannot be turned into a setting.
        std::optional<CameraSetting> setting;
    } rows[] = {
        { ID::floodlight, "GetWhiteLed", R"({"state": 1})", toggle(ID::floodlight, true) },
        { ID::floodlight, "GetWhiteLed", R"({"state": 2})", toggle(ID::floodlight, false) },
        { ID::floodlight, "GetWhiteLed", R"({"state": "1"})", std::nullopt },
        { ID::floodlightBrightness, "GetWhiteLed", R"({"bright": 70})", level(ID::floodlightBrightness, 70) },
        // Read as the device reports it; no clamping on the way in either.
        { ID::floodlightBrightness, "GetWhiteLed", R"({"bright": 150})",
          level(ID::floodlightBrightness, 150) },
        { ID::floodlightBrightness, "GetWhiteLed", R"({"bright": 3000000000})", std::nullopt },
        { ID::infrared, "GetIrLights", R"({"state": "AUTO"})", choice(ID::infrared, "auto", autoOff) },
        { ID::infrared, "GetIrLights", R"({"state": "Off"})", choice(ID::infrared, "off", autoOff) },
        // Not among the options offered, and passed on so.
        { ID::infrared, "GetIrLights", R"({"state": "On"})", choice(ID::infrared, "on", autoOff) },
        { ID::infrared, "GetIrLights", R"({"state": "Blink"})", std::nullopt },
        { ID::infrared, "GetIrLights", R"({"state": 1})", std::nullopt },
        { ID::dayNight, "GetIsp", R"({"dayNight": "black&white"})",
          choice(ID::dayNight, "blackWhite", dayNight) },
        { ID::dayNight, "GetIsp", R"({"dayNight": "Color"})", choice(ID::dayNight, "color", dayNight) },
        { ID::dayNight, "GetIsp", R"({"dayNight": "Night"})", std::nullopt },
        { ID::statusLight, "GetPowerLed", R"({"state": "On"})", toggle(ID::statusLight, true) },
        { ID::statusLight, "GetPowerLed", R"({"state": "on"})", toggle(ID::statusLight, false) },
        { ID::statusLight, "GetPowerLed", R"({"state": 1})", std::nullopt },
        { ID::speakerVolume, "GetAudioCfg", R"({"volume": 0})", level(ID::speakerVolume, 0) },
        { ID::recordAudio, "GetEnc", R"({"audio": 1, "mainStream": {}})", toggle(ID::recordAudio, true) },
        { ID::recordAudio, "GetEnc", R"({"audio": true})", std::nullopt },
        // The answer of another command does not count.
        { ID::recordAudio, "GetAudioCfg", R"({"audio": 1})", std::nullopt },
        { ID::siren, "GetWhiteLed", R"({})", CameraSetting { ID::siren, CameraSetting::Action {} } },
    };
    for (const auto &row : rows) {
        // Replies map a command name to its parsed answer; each row supplies just one, so a
        // setting whose command is missing finds nothing.
        const ReolinkPTZTables::Replies replies { { QString::fromUtf8(row.command),
                                                    Json::parse(row.answer) } };
        EXPECT_EQ(ReolinkPTZTables::setting(row.id, replies), row.setting)
            << toText(row.id).toStdString() << " " << row.answer;
    }
    // With no replies at all the siren still comes back as an Action, as it reads nothing.
    EXPECT_EQ(ReolinkPTZTables::setting(ID::siren, {}),
              (CameraSetting { ID::siren, CameraSetting::Action {} }));
}

// settingChange(channel, id, value) returns the Set command and its param, or nothing when the
// value's kind does not match the setting or its option key is unknown. Option keys are matched
// exactly ("Auto" is refused) and written in the device's spelling ("auto" becomes "Auto",
// "blackWhite" becomes "Black&White"). Levels are written unclamped (250, -5). The siren's param
// has no wrapping object and plays once.
TEST(ReolinkPTZTables, ChangesBecomeWriteCommandsWhenTheValueFits)
{
    using Value = CameraSetting::Value;
    const Value on = CameraSetting::Toggle { true };
    const Value off = CameraSetting::Toggle { false };
    // Every level carries the range 0..100, yet 250 and -5 are still written as given.
    const auto levelOf = [](int n) { return Value(CameraSetting::Level { n, { 0, 100 } }); };
    // Only the option key counts, not the list it came with.
    const auto pick = [](const char *option) { return Value(CameraSetting::Choice { option, { "x" } }); };
    const Value action = CameraSetting::Action {};
    const struct
    {
        ID id;
        Value value;
        const char *command; // nullptr: no write
        const char *param;
    } rows[] = {
        { ID::floodlight, on, "SetWhiteLed", R"({"WhiteLed":{"channel":3,"state":1}})" },
        { ID::floodlight, off, "SetWhiteLed", R"({"WhiteLed":{"channel":3,"state":0}})" },
        { ID::floodlight, levelOf(50), nullptr, nullptr },
        { ID::floodlightBrightness, levelOf(250), "SetWhiteLed",
          R"({"WhiteLed":{"channel":3,"bright":250}})" },
        { ID::floodlightBrightness, on, nullptr, nullptr },
        { ID::infrared, pick("on"), "SetIrLights", R"({"IrLights":{"channel":3,"state":"On"}})" },
        { ID::infrared, pick("auto"), "SetIrLights", R"({"IrLights":{"channel":3,"state":"Auto"}})" },
        { ID::infrared, pick("Auto"), nullptr, nullptr },
        { ID::infrared, pick("color"), nullptr, nullptr },
        { ID::dayNight, pick("blackWhite"), "SetIsp", R"({"Isp":{"channel":3,"dayNight":"Black&White"}})" },
        { ID::dayNight, on, nullptr, nullptr },
        { ID::statusLight, on, "SetPowerLed", R"({"PowerLed":{"channel":3,"state":"On"}})" },
        { ID::statusLight, off, "SetPowerLed", R"({"PowerLed":{"channel":3,"state":"Off"}})" },
        { ID::speakerVolume, levelOf(-5), "SetAudioCfg", R"({"AudioCfg":{"channel":3,"volume":-5}})" },
        { ID::recordAudio, on, "SetEnc", R"({"Enc":{"channel":3,"audio":1}})" },
        { ID::recordAudio, action, nullptr, nullptr },
        { ID::siren, action, "AudioAlarmPlay",
          R"({"channel":3,"alarm_mode":"times","times":1,"manual_switch":0})" },
        { ID::siren, on, nullptr, nullptr },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(toText(row.id).toStdString());
        // Channel 3 is passed for every row and must appear in every param.
        const auto write = ReolinkPTZTables::settingChange(3, row.id, row.value);
        // Rows with no command expect settingChange to refuse the value.
        if (!row.command) {
            EXPECT_FALSE(write);
            continue;
        }
        // ASSERT stops the row here, so write is never dereferenced when empty.
        ASSERT_TRUE(write);
        EXPECT_EQ(write->command, QString::fromUtf8(row.command));
        // The dumped text is compared exactly, so the key order and the compact form are both part
        // of the expectation.
        EXPECT_EQ(write->param.dump(), row.param);
    }
}

// Diagonals put the horizontal part first ("LeftUp"), and focusNear maps to FocusDec while
// focusFar maps to FocusInc.
TEST(ReolinkPTZTables, ActionsNameTheirOperations)
{
    const std::pair<PTZAction, const char *> rows[] = {
        { PTZAction::move(PTZDirection::upLeft), "LeftUp" },
        { PTZAction::move(PTZDirection::up), "Up" },
        { PTZAction::move(PTZDirection::upRight), "RightUp" },
        { PTZAction::move(PTZDirection::left), "Left" },
        { PTZAction::move(PTZDirection::right), "Right" },
        { PTZAction::move(PTZDirection::downLeft), "LeftDown" },
        { PTZAction::move(PTZDirection::down), "Down" },
        { PTZAction::move(PTZDirection::downRight), "RightDown" },
        { PTZAction::zoomIn(), "ZoomInc" },
        { PTZAction::zoomOut(), "ZoomDec" },
        { PTZAction::focusNear(), "FocusDec" },
        { PTZAction::focusFar(), "FocusInc" },
    };
    for (const auto &[action, op] : rows)
        EXPECT_EQ(ReolinkPTZTables::operation(action), QString::fromUtf8(op))
            << describe(action).toStdString();
    // Only the counts of the infrared states and day/night modes are checked here; their members
    // appear in the answer rows above.
    EXPECT_EQ(ReolinkPTZTables::irStates().size(), 3);
    EXPECT_EQ(ReolinkPTZTables::dayNightModes().size(), 3);
}
