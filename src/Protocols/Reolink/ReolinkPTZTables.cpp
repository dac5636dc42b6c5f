/*
 * Translates a channel's Reolink ability object and its read answers into PTZFeatures and
 * CameraSettings, and turns edited settings and PTZ actions into command names and "param"
 * objects. The usual path runs in this order. settingIDs lists what a channel offers. settingReads
 * names the read command of each setting, so answers can be gathered into a Replies map keyed by
 * command name. setting turns that map back into values, and settingChange builds the write for an
 * edited value. The two option tables are used in both directions: option() when reading and
 * deviceText() when writing. Apart from the function-local static tables, nothing is kept between
 * calls.
 */
#include "Protocols/Reolink/ReolinkPTZTables.h"

#include "Protocols/Reolink/ReolinkEnvelope.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace daze {

namespace {

using reolink::integer;
using reolink::string;

// A missing key, a non-object member or a non-integer "ver" reads as version 0, and a negative
// "ver" is also below 1, so all of these count as not offered.
bool offered(const Json &ability, std::string_view key)
{
    return ReolinkPTZTables::version(ability, key) > 0;
}

// A device integer that fits the int the value types hold; a larger one counts as mistyped.
std::optional<int> smallInteger(const Json &object, std::string_view key)
{
    // Narrowing without this check would not keep the value. For example, a brightness of
    // 3000000000 is above 2147483647, so it reads as missing rather than as a wrapped level.
    const std::optional<qint64> value = integer(object, key);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*value);
}

// The option whose device text equals `text`, ignoring case.
std::optional<QString> option(const ReolinkPTZTables::OptionTable &table, const std::optional<QString> &text)
{
    // No text (the member is missing or not a string) gives no option. Otherwise the first row in
    // table order whose device text matches wins, so "AUTO" becomes "auto".
    if (!text)
        return std::nullopt;
    for (const auto &[name, device] : table) {
        if (device.compare(*text, Qt::CaseInsensitive) == 0)
            return name;
    }
    return std::nullopt;
}

// The reverse of option(), but exact and case-sensitive on the option name, so "Auto" finds
// nothing in irStates. A miss makes settingChange return nothing.
std::optional<QString> deviceText(const ReolinkPTZTables::OptionTable &table, const QString &name)
{
    for (const auto &[option, device] : table) {
        if (option == name)
            return device;
    }
    return std::nullopt;
}

// {"<wrapper>": {"channel": ch, "<key>": value}}
template<typename V>
Json wrapped(const char *wrapper, qint64 channel, const char *key, V value)
{
    // For example, wrapped("WhiteLed", 0, "state", 1) gives {"WhiteLed": {"channel": 0, "state":
    // 1}}. V must be a type the Json type can be assigned from.
    Json inner = Json::object();
    inner["channel"] = channel;
    inner[key] = std::move(value);
    Json param = Json::object();
    param[wrapper] = std::move(inner);
    return param;
}

} // namespace

// "ver" defaults to 0 when it is absent or not an integer; the fallback is the same when the
// capability member itself is missing.
qint64 ReolinkPTZTables::version(const Json &ability, std::string_view key)
{
    const Json *capability = reolink::object(ability, key);
    return capability ? integer(*capability, "ver").value_or(0) : 0;
}

// ptzType 1 and types 2 or 5 fix the features without reading "supportZoom" or "supportFocus".
// Every other non-zero type, negative ones included, reads those capabilities. For example, type 3
// with "supportFocus" at ver 1 and no "supportZoom" gives panTilt on, zoom off and focus on.
PTZFeatures ReolinkPTZTables::features(const Json &ability)
{
    PTZFeatures features;
    const qint64 ptzType = version(ability, "ptzType");
    switch (ptzType) {
    case 0:
        break;
    case 1:
        features.zoom = features.focus = true;
        break;
    case 2:
    case 5:
        features.panTilt = features.zoom = features.focus = true;
        break;
    default:
        // 3 moves; every other type is read as 3 without the moves.
        features.panTilt = ptzType == 3;
        features.zoom = offered(ability, "supportZoom");
        features.focus = features.zoom || offered(ability, "supportFocus");
        break;
    }
    // Presets need both a non-zero ptzType and an offered "ptzPreset", so type 0 never has
    // presets.
    features.presets = ptzType != 0 && offered(ability, "ptzPreset");
    features.speed = features.panTilt;
    // settingIDs always appends recordAudio, so settings is on only when something besides it is
    // offered. A channel offering nothing else gets settings off.
    const QList<CameraSettingID> ids = settingIDs(ability);
    features.settings = std::any_of(ids.begin(), ids.end(),
                                    [](CameraSettingID id) { return id != CameraSettingID::recordAudio; });
    features.talk = offered(ability, "talk");
    return features;
}

// The order of the appends is the listing order. The floodlight brings two ids, the speaker volume
// is offered by either "talk" or "supportAudioAlarm", and the siren comes after recordAudio.
QList<CameraSettingID> ReolinkPTZTables::settingIDs(const Json &ability)
{
    QList<CameraSettingID> ids;
    if (offered(ability, "floodLight"))
        ids << CameraSettingID::floodlight << CameraSettingID::floodlightBrightness;
    if (offered(ability, "ledControl"))
        ids << CameraSettingID::infrared;
    if (offered(ability, "ispDayNight"))
        ids << CameraSettingID::dayNight;
    if (offered(ability, "indicatorLight"))
        ids << CameraSettingID::statusLight;
    if (offered(ability, "talk") || offered(ability, "supportAudioAlarm"))
        ids << CameraSettingID::speakerVolume;
    ids << CameraSettingID::recordAudio;
    if (offered(ability, "supportAudioAlarm"))
        ids << CameraSettingID::siren;
    return ids;
}

// The floodlight and its brightness share "GetWhiteLed", so one read answers both. The siren has
// no row, which is why settingRead gives nothing for it.
const std::map<CameraSettingID, ReolinkPTZTables::Read> &ReolinkPTZTables::settingReads()
{
    static const std::map<CameraSettingID, Read> reads = {
        { CameraSettingID::floodlight, { QStringLiteral("GetWhiteLed"), "WhiteLed" } },
        { CameraSettingID::floodlightBrightness, { QStringLiteral("GetWhiteLed"), "WhiteLed" } },
        { CameraSettingID::infrared, { QStringLiteral("GetIrLights"), "IrLights" } },
        { CameraSettingID::dayNight, { QStringLiteral("GetIsp"), "Isp" } },
        { CameraSettingID::statusLight, { QStringLiteral("GetPowerLed"), "PowerLed" } },
        { CameraSettingID::speakerVolume, { QStringLiteral("GetAudioCfg"), "AudioCfg" } },
        { CameraSettingID::recordAudio, { QStringLiteral("GetEnc"), "Enc" } },
    };
    return reads;
}

std::optional<ReolinkPTZTables::Read> ReolinkPTZTables::settingRead(CameraSettingID id)
{
    const auto found = settingReads().find(id);
    if (found == settingReads().end())
        return std::nullopt;
    return found->second;
}

// The siren is returned before any reply is consulted. Every other id looks up its answer by read
// command, so two ids sharing a command read the same answer object.
std::optional<CameraSetting> ReolinkPTZTables::setting(CameraSettingID id, const Replies &replies)
{
    using Value = CameraSetting::Value;
    if (id == CameraSettingID::siren)
        return CameraSetting { id, CameraSetting::Action {} };
    const std::optional<Read> read = settingRead(id);
    if (!read)
        return std::nullopt;
    const auto reply = replies.find(read->command);
    // A missing answer, or one that is not an object, means this setting cannot be shown yet.
    if (reply == replies.end() || !reply->second.is_object())
        return std::nullopt;
    const Json &answer = reply->second;
    const auto make = [id](const std::optional<Value> &value) {
        return value ? std::optional<CameraSetting>(CameraSetting { id, *value }) : std::nullopt;
    };
    // Only the integer 1 counts as on. Any other integer, 2 for example, reads as off, and a
    // non-integer reads as missing.
    const auto toggle = [&answer](std::string_view key) -> std::optional<Value> {
        const std::optional<qint64> state = integer(answer, key);
        return state ? std::optional<Value>(CameraSetting::Toggle { *state == 1 }) : std::nullopt;
    };
    // The range is always 0 to 100, whatever the device allows. A "bright" of 75 becomes Level{75,
    // {0, 100}}.
    const auto level = [&answer](std::string_view key) -> std::optional<Value> {
        const std::optional<int> current = smallInteger(answer, key);
        return current ? std::optional<Value>(CameraSetting::Level { *current, { 0, 100 } }) : std::nullopt;
    };
    const auto choice = [&answer](std::string_view key, const OptionTable &table,
                                  const QStringList &options) -> std::optional<Value> {
        // A device answer outside the offered options (infrared "On" among "auto" and "off")
        // is passed on as the device reported it.
        const std::optional<QString> current = option(table, string(answer, key));
        return current ? std::optional<Value>(CameraSetting::Choice { *current, options }) : std::nullopt;
    };

    switch (id) {
    case CameraSettingID::floodlight:
        return make(toggle("state"));
    case CameraSettingID::floodlightBrightness:
        return make(level("bright"));
    case CameraSettingID::infrared:
        return make(choice("state", irStates(), CameraSetting::Option::infraredAutoOff()));
    case CameraSettingID::dayNight:
        return make(choice("dayNight", dayNightModes(), CameraSetting::Option::dayNight()));
    // Unlike the other toggles, the status light is text. Only the exact, case-sensitive "On" is
    // on, any other string (even "on") is off, and a non-string gives nothing.
    case CameraSettingID::statusLight: {
        const std::optional<QString> state = string(answer, "state");
        return state ? make(CameraSetting::Toggle { *state == QLatin1String("On") }) : std::nullopt;
    }
    case CameraSettingID::speakerVolume:
        return make(level("volume"));
    case CameraSettingID::recordAudio:
        return make(toggle("audio"));
    case CameraSettingID::siren:
        break;
    }
    return std::nullopt;
}

// The kind of value must fit the id: a Level sent for the floodlight gives nothing. Toggles go out
// as integers 1 or 0, except the status light, which goes out as "On" or "Off", matching how
// setting() reads each of them back.
std::optional<ReolinkPTZTables::Write> ReolinkPTZTables::settingChange(qint64 channel, CameraSettingID id,
                                                                       const CameraSetting::Value &value)
{
    const auto *toggle = std::get_if<CameraSetting::Toggle>(&value);
    const auto *level = std::get_if<CameraSetting::Level>(&value);
    const auto *choice = std::get_if<CameraSetting::Choice>(&value);
    switch (id) {
    case CameraSettingID::floodlight:
        if (toggle)
            return Write { QStringLiteral("SetWhiteLed"),
                           wrapped("WhiteLed", channel, "state", toggle->on ? 1 : 0) };
        break;
    case CameraSettingID::floodlightBrightness:
        if (level)
            return Write { QStringLiteral("SetWhiteLed"),
                           wrapped("WhiteLed", channel, "bright", level->current) };
        break;
    case CameraSettingID::infrared:
        if (choice) {
            // The option name is turned back into device text, so the "on" option writes "On".
            if (const std::optional<QString> state = deviceText(irStates(), choice->current))
                return Write { QStringLiteral("SetIrLights"),
                               wrapped("IrLights", channel, "state", state->toStdString()) };
        }
        break;
    case CameraSettingID::dayNight:
        if (choice) {
            // For example, "blackWhite" writes the device text "Black&White".
            if (const std::optional<QString> mode = deviceText(dayNightModes(), choice->current))
                return Write { QStringLiteral("SetIsp"),
                               wrapped("Isp", channel, "dayNight", mode->toStdString()) };
        }
        break;
    case CameraSettingID::statusLight:
        if (toggle)
            return Write { QStringLiteral("SetPowerLed"),
                           wrapped("PowerLed", channel, "state", std::string(toggle->on ? "On" : "Off")) };
        break;
    case CameraSettingID::speakerVolume:
        if (level)
            return Write { QStringLiteral("SetAudioCfg"),
                           wrapped("AudioCfg", channel, "volume", level->current) };
        break;
    case CameraSettingID::recordAudio:
        if (toggle)
            return Write { QStringLiteral("SetEnc"), wrapped("Enc", channel, "audio", toggle->on ? 1 : 0) };
        break;
    case CameraSettingID::siren:
        // The siren is triggered only by an Action value; a Toggle or Level for it gives nothing.
        if (std::holds_alternative<CameraSetting::Action>(value)) {
            // Not wrapped: the siren command takes its members at the top.
            Json param = Json::object();
            param["channel"] = channel;
            param["alarm_mode"] = "times";
            param["times"] = 1;
            param["manual_switch"] = 0;
            return Write { QStringLiteral("AudioAlarmPlay"), std::move(param) };
        }
        break;
    }
    return std::nullopt;
}

// Zoom and focus actions return before the direction is read. Note that focusNear is "FocusDec"
// and focusFar is "FocusInc".
QString ReolinkPTZTables::operation(const PTZAction &action)
{
    switch (action.kind()) {
    case PTZAction::Kind::zoomIn:
        return QStringLiteral("ZoomInc");
    case PTZAction::Kind::zoomOut:
        return QStringLiteral("ZoomDec");
    case PTZAction::Kind::focusNear:
        return QStringLiteral("FocusDec");
    case PTZAction::Kind::focusFar:
        return QStringLiteral("FocusInc");
    case PTZAction::Kind::move:
        break;
    }
    // A move without a direction is treated as up, giving "Up".
    switch (action.direction().value_or(PTZDirection::up)) {
    case PTZDirection::upLeft:
        return QStringLiteral("LeftUp");
    case PTZDirection::up:
        return QStringLiteral("Up");
    case PTZDirection::upRight:
        return QStringLiteral("RightUp");
    case PTZDirection::left:
        return QStringLiteral("Left");
    case PTZDirection::right:
        return QStringLiteral("Right");
    case PTZDirection::downLeft:
        return QStringLiteral("LeftDown");
    case PTZDirection::down:
        return QStringLiteral("Down");
    case PTZDirection::downRight:
        return QStringLiteral("RightDown");
    }
    return {};
}

// The option names are lower-case and the device texts capitalised. Reading compares the device
// text case-insensitively; writing compares the option name exactly.
const ReolinkPTZTables::OptionTable &ReolinkPTZTables::irStates()
{
    static const OptionTable table = {
        { QStringLiteral("auto"), QStringLiteral("Auto") },
        { QStringLiteral("on"), QStringLiteral("On") },
        { QStringLiteral("off"), QStringLiteral("Off") },
    };
    return table;
}

// Listed in the order the options appear in this table.
const ReolinkPTZTables::OptionTable &ReolinkPTZTables::dayNightModes()
{
    static const OptionTable table = {
        { QStringLiteral("auto"), QStringLiteral("Auto") },
        { QStringLiteral("color"), QStringLiteral("Color") },
        { QStringLiteral("blackWhite"), QStringLiteral("Black&White") },
    };
    return table;
}

} // namespace daze
