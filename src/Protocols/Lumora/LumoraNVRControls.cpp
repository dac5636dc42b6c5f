// The camera-control operations of the Lumora NVR client: capabilities, continuous moves,
// presets, absolute lens positions, device settings and the talk socket's address.
#include "Base/Clock.h"
#include "Protocols/Lumora/LumoraJsonReading.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTalkSocket.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include <QNetworkRequest>

#include <cmath>
#include <limits>

namespace daze {

namespace {

using lumora::member;
using lumora::text;
using lumora::texts;

// ---- reading members (a member of another JSON type counts as missing) ----

bool flag(const Json &object, const char *key)
{
    // Only a JSON boolean `true` reads as true. A missing key, `null`, the number 1 or the string
    // "true" all read as false, so a feature the server leaves out counts as absent.
    const Json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A number without a fractional part that fits an int; anything else is unreadable (a wider
// number would not survive the conversion).
std::optional<int> integer(const Json &object, const char *key)
{
    // JSON numbers arrive as one of three kinds (unsigned, signed or floating), so each kind gets
    // its own range check. For example, 7 and 7.0 read as 7, while 7.5, 3e9 and the string "7"
    // give nothing.
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    if (value->is_number_unsigned()) {
        const std::uint64_t n = value->get<std::uint64_t>();
        // An unsigned value can only overflow upwards: 2147483648 is refused, and 2147483647
        // passes.
        return n <= std::uint64_t(highest) ? std::optional<int>(int(n)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        const std::int64_t n = value->get<std::int64_t>();
        return n >= lowest && n <= highest ? std::optional<int>(int(n)) : std::nullopt;
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // Non-finite, fractional and out-of-range doubles are turned away before the cast, because
        // converting an out-of-range double to int is undefined behaviour.
        if (!std::isfinite(d) || std::trunc(d) != d || d < double(lowest) || d > double(highest))
            return std::nullopt;
        return int(d);
    }
    return std::nullopt;
}

// Turns a JSONDecodingError into malformedResponse and names the answer in the context, so callers
// only ever catch LumoraNVRError.
Json parse(const QByteArray &body, const char *what)
{
    try {
        return parseJson(body);
    } catch (const JSONDecodingError &) {
        throw LumoraNVRError::malformedResponse(QStringLiteral("%1: not JSON").arg(QLatin1String(what)));
    }
}

Json parseObject(const QByteArray &body, const char *what)
{
    Json answer = parse(body, what);
    // The readers look keys up with `member`, so the top level has to be an object; an array or a
    // bare number fails here, not later.
    if (!answer.is_object())
        throw LumoraNVRError::malformedResponse(QStringLiteral("%1: not an object").arg(QLatin1String(what)));
    return answer;
}

// An array of objects; a single element of another kind spoils the whole answer.
Json parseListOfObjects(const QByteArray &body, const char *what)
{
    Json answer = parse(body, what);
    if (!answer.is_array())
        throw LumoraNVRError::malformedResponse(QStringLiteral("%1: not a list").arg(QLatin1String(what)));
    // Every element is checked before any is read: one string among the presets throws for the
    // whole list. By contrast, an object without an id is only skipped later by readPresets.
    for (const Json &element : answer) {
        if (!element.is_object())
            throw LumoraNVRError::malformedResponse(
                QStringLiteral("%1: a non-object").arg(QLatin1String(what)));
    }
    return answer;
}

// Reads {"value","min","max"}. For example, {"value":120,"min":0,"max":100} becomes position 120
// with range 0..100. A min equal to the max gives nothing here, though a level setting accepts it.
std::optional<PTZLensPosition> lensAxis(const Json &answer, const char *key)
{
    const Json *axis = member(answer, key);
    if (!axis || !axis->is_object())
        return std::nullopt;
    const std::optional<int> value = integer(*axis, "value");
    const std::optional<int> min = integer(*axis, "min");
    const std::optional<int> max = integer(*axis, "max");
    if (!value || !min || !max || !(*min < *max))
        return std::nullopt;
    // The value stays as the server reports it, even outside the range.
    return PTZLensPosition { *value, CameraSetting::Range { *min, *max } };
}

const char *axisText(PTZLensAxis axis)
{
    // Any axis other than zoom is sent as "focus".
    return axis == PTZLensAxis::zoom ? "zoom" : "focus";
}

Json presetReference(const PTZPreset &preset)
{
    // Both id and name are sent, as {"id":"3","name":"Door"}, for goto, delete and the "replacing"
    // member of a save.
    Json body = Json::object();
    body["id"] = preset.id.toStdString();
    body["name"] = preset.name.toStdString();
    return body;
}

// "cameras/<id>/controls", then up to two more segments. (No braced lists: g++ 12 cannot keep
// one alive across a suspension.)
QStringList controlsPath(const QString &cameraID, const QString &first = {}, const QString &second = {})
{
    QStringList segments;
    segments << QStringLiteral("cameras") << cameraID << QStringLiteral("controls");
    // Empty arguments are skipped. controlsPath(id) gives three segments, and controlsPath(id,
    // "presets", "goto") gives five.
    if (!first.isEmpty())
        segments << first;
    if (!second.isEmpty())
        segments << second;
    return segments;
}

// ---- the operations, each on its own copy of the client ----

QCoro::Task<HTTPResponse> get(LumoraNVRAPI api, QStringList segments)
{
    // Every operation is a GET with no body. `checked` gets the verb, the segments, the optional
    // body and a final `true`, which is passed unchanged by every caller here.
    co_return co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true);
}

// A command whose answer, any 2xx, is read and dropped.
QCoro::Task<> command(LumoraNVRAPI api, QByteArray method, QStringList segments, Json body)
{
    // A failure raised by `checked` still leaves the task when it is awaited. Only a successful
    // body is ignored.
    co_await api.checked(method, segments, std::move(body), true);
}

QCoro::Task<LumoraNVRAPI::Controls> controlsOf(LumoraNVRAPI api, QString cameraID)
{
    // Parsing is left to the static reader, which only needs the bytes, so reading an answer does
    // not depend on the request.
    const HTTPResponse response = co_await get(api, controlsPath(cameraID));
    co_return LumoraNVRAPI::readControls(response.body);
}

QCoro::Task<QList<PTZPreset>> presetsOf(LumoraNVRAPI api, QString cameraID)
{
    const HTTPResponse response = co_await get(api, controlsPath(cameraID, QStringLiteral("presets")));
    co_return LumoraNVRAPI::readPresets(response.body);
}

QCoro::Task<PTZPreset> savePresetOf(LumoraNVRAPI api, QString cameraID, QString name,
                                    std::optional<PTZPreset> replacing)
{
    // The body is {"name": ...}, plus "replacing": {"id","name"} only when a preset is replaced;
    // without one, the key is left out entirely.
    Json body = Json::object();
    body["name"] = name.toStdString();
    if (replacing)
        body["replacing"] = presetReference(*replacing);
    const QStringList segments = controlsPath(cameraID, QStringLiteral("presets"));
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("POST"), segments, std::move(body), true);
    // The server's echo gives the saved preset its id; a missing id throws in readSavedPreset.
    co_return LumoraNVRAPI::readSavedPreset(response.body);
}

QCoro::Task<PTZLens> lensOf(LumoraNVRAPI api, QString cameraID)
{
    const HTTPResponse response = co_await get(api, controlsPath(cameraID, QStringLiteral("lens")));
    co_return LumoraNVRAPI::readLens(response.body);
}

QCoro::Task<QList<CameraSetting>> settingsOf(LumoraNVRAPI api, QString cameraID)
{
    const HTTPResponse response = co_await get(api, controlsPath(cameraID, QStringLiteral("settings")));
    co_return LumoraNVRAPI::readSettings(response.body);
}

} // namespace

QCoro::Task<LumoraNVRAPI::Controls> LumoraNVRAPI::controls(QString cameraID) const
{
    // `*this` is copied into the coroutine's parameters, so the running task does not depend on
    // this object living on.
    return controlsOf(*this, std::move(cameraID));
}

QCoro::Task<QList<PTZPreset>> LumoraNVRAPI::presets(QString cameraID) const
{
    return presetsOf(*this, std::move(cameraID));
}

QCoro::Task<> LumoraNVRAPI::start(QString cameraID, PTZAction action, double speed) const
{
    // A continuous move becomes, for example, {"action":"move","direction":"left","speed":0.5}.
    // The speed is sent as given, without a clamp.
    Json body = actionBody(action);
    body["speed"] = speed;
    return command(*this, QByteArrayLiteral("POST"), controlsPath(cameraID, QStringLiteral("start")),
                   std::move(body));
}

QCoro::Task<> LumoraNVRAPI::stop(QString cameraID, PTZAction action) const
{
    // Stop sends the same action body as start, without "speed".
    return command(*this, QByteArrayLiteral("POST"), controlsPath(cameraID, QStringLiteral("stop")),
                   actionBody(action));
}

QCoro::Task<> LumoraNVRAPI::goTo(QString cameraID, PTZPreset preset) const
{
    // Going to a preset and deleting one are both POSTs with the preset reference; only the last
    // segment differs.
    return command(*this, QByteArrayLiteral("POST"),
                   controlsPath(cameraID, QStringLiteral("presets"), QStringLiteral("goto")),
                   presetReference(preset));
}

QCoro::Task<PTZPreset> LumoraNVRAPI::savePreset(QString cameraID, QString name,
                                                std::optional<PTZPreset> replacing) const
{
    return savePresetOf(*this, std::move(cameraID), std::move(name), std::move(replacing));
}

QCoro::Task<> LumoraNVRAPI::deletePreset(QString cameraID, PTZPreset preset) const
{
    return command(*this, QByteArrayLiteral("POST"),
                   controlsPath(cameraID, QStringLiteral("presets"), QStringLiteral("delete")),
                   presetReference(preset));
}

QCoro::Task<PTZLens> LumoraNVRAPI::lens(QString cameraID) const
{
    return lensOf(*this, std::move(cameraID));
}

QCoro::Task<> LumoraNVRAPI::setLens(QString cameraID, PTZLensAxis axis, int position) const
{
    Json body = Json::object();
    body["axis"] = axisText(axis);
    // For example, {"axis":"zoom","position":250}. The position is not checked against the range
    // that lens() reported.
    body["position"] = position;
    return command(*this, QByteArrayLiteral("PUT"), controlsPath(cameraID, QStringLiteral("lens")),
                   std::move(body));
}

QCoro::Task<QList<CameraSetting>> LumoraNVRAPI::settings(QString cameraID) const
{
    return settingsOf(*this, std::move(cameraID));
}

QCoro::Task<> LumoraNVRAPI::change(QString cameraID, CameraSettingID setting,
                                   CameraSetting::Value value) const
{
    return command(*this, QByteArrayLiteral("PUT"),
                   controlsPath(cameraID, QStringLiteral("settings"), toText(setting)), settingBody(value));
}

QUrl LumoraNVRAPI::talkAddress(const QString &cameraID) const
{
    // The same address rules as every request (one percent-encoded segment per id, nothing that
    // could move the host), then the WebSocket scheme.
    const QStringList segments { QStringLiteral("cameras"), cameraID, QStringLiteral("talk") };
    QUrl url;
    try {
        // Whatever LumoraNVRError `address` throws is replaced by unauthorized, so callers see a
        // single kind for a talk address that cannot be built.
        url = address(segments);
    } catch (const LumoraNVRError &) {
        throw LumoraNVRError::unauthorized(QStringLiteral("talk: no valid address"));
    }
    // The scheme is only swapped after `address` has checked the host and segments; isValid then
    // catches a URL Qt cannot accept with the new scheme.
    url.setScheme(QStringLiteral("wss"));
    if (!url.isValid())
        throw LumoraNVRError::unauthorized(QStringLiteral("talk: no valid address"));
    return url;
}

std::unique_ptr<LumoraTalkSocket> LumoraNVRAPI::talkSocket(QString cameraID) const
{
    // The missing token is caught before any address is built, so a client without a token fails
    // the same way for every camera id.
    if (!token)
        throw LumoraNVRError::unauthorized(QStringLiteral("talk: no token"));
    QNetworkRequest request(talkAddress(cameraID));
    request.setTransferTimeout(int(LumoraTalkSocket::kOpenTimeout.count()));
    // Redirects are not followed automatically, so the request carrying the bearer token only goes
    // to the address built above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8());
    return std::make_unique<LumoraTalkSocket>(
        std::move(request), std::dynamic_pointer_cast<PinnedHTTPSTransport>(transport), Clock::system());
}

// ---- bodies ----

Json LumoraNVRAPI::actionBody(const PTZAction &action)
{
    Json body = Json::object();
    // No default branch: a kind outside these five would leave the body as an empty object.
    switch (action.kind()) {
    case PTZAction::Kind::move:
        body["action"] = "move";
        // A move that carries no direction is sent as "up".
        body["direction"] = rawValue(action.direction().value_or(PTZDirection::up)).toStdString();
        break;
    case PTZAction::Kind::zoomIn:
        body["action"] = "zoomIn";
        break;
    case PTZAction::Kind::zoomOut:
        body["action"] = "zoomOut";
        break;
    case PTZAction::Kind::focusNear:
        body["action"] = "focusNear";
        break;
    case PTZAction::Kind::focusFar:
        body["action"] = "focusFar";
        break;
    }
    return body;
}

Json LumoraNVRAPI::settingBody(const CameraSetting::Value &value)
{
    Json body = Json::object();
    // The variant alternative that is held decides "kind". For example, Level{40,{0,100}} gives
    // {"kind":"level","level":40,"min":0,"max":100}. A choice also sends its full option list. Any
    // other alternative is sent as {"kind":"action"}.
    if (const auto *toggle = std::get_if<CameraSetting::Toggle>(&value)) {
        body["kind"] = "toggle";
        body["on"] = toggle->on;
    } else if (const auto *choice = std::get_if<CameraSetting::Choice>(&value)) {
        body["kind"] = "choice";
        body["choice"] = choice->current.toStdString();
        Json options = Json::array();
        for (const QString &option : choice->options)
            options.push_back(option.toStdString());
        body["options"] = std::move(options);
    } else if (const auto *level = std::get_if<CameraSetting::Level>(&value)) {
        body["kind"] = "level";
        body["level"] = level->current;
        body["min"] = level->range.lower;
        body["max"] = level->range.upper;
    } else {
        body["kind"] = "action";
    }
    return body;
}

// ---- readers ----

LumoraNVRAPI::Controls LumoraNVRAPI::readControls(const QByteArray &body)
{
    const Json answer = parseObject(body, "controls");
    Controls controls;
    // Each missing flag reads false, so an empty object {} yields no features at all.
    controls.features.panTilt = flag(answer, "pan_tilt");
    controls.features.zoom = flag(answer, "zoom");
    controls.features.focus = flag(answer, "focus");
    controls.features.presets = flag(answer, "presets");
    controls.features.speed = flag(answer, "speed");
    controls.features.settings = flag(answer, "settings");
    controls.features.talk = flag(answer, "talk");
    // Exact texts only: "Foscam" is no family name.
    const QString naming = text(answer, "preset_naming").value_or(QString());
    // A missing or non-text value, like any other spelling, falls back to onvif.
    controls.naming = naming == QLatin1String("foscam") ? PTZPresetNaming::foscam
        : naming == QLatin1String("reolink")            ? PTZPresetNaming::reolink
                                                        : PTZPresetNaming::onvif;
    return controls;
}

std::optional<PTZPreset> LumoraNVRAPI::preset(const Json &object)
{
    const std::optional<QString> id = text(object, "id");
    if (!id)
        return std::nullopt;
    // The name falls back to the id, and "built_in" falls back to false. For example, {"id":"3"}
    // becomes the preset "3", named "3", not built in.
    return PTZPreset { *id, text(object, "name").value_or(*id), flag(object, "built_in") };
}

QList<PTZPreset> LumoraNVRAPI::readPresets(const QByteArray &body)
{
    QList<PTZPreset> result;
    for (const Json &entry : parseListOfObjects(body, "presets")) {
        // Entries without a text id are dropped silently, so the list can be shorter than the
        // server's array.
        if (std::optional<PTZPreset> found = preset(entry))
            result.append(std::move(*found));
    }
    return result;
}

PTZPreset LumoraNVRAPI::readSavedPreset(const QByteArray &body)
{
    // Unlike in a list, a saved preset without an id is an error, because the caller needs the id
    // to reference the preset later.
    const std::optional<PTZPreset> saved = preset(parseObject(body, "saved preset"));
    if (!saved)
        throw LumoraNVRError::malformedResponse(QStringLiteral("saved preset without an \"id\""));
    return *saved;
}

PTZLens LumoraNVRAPI::readLens(const QByteArray &body)
{
    const Json answer = parseObject(body, "lens");
    // The two axes are read independently: a broken "zoom" still leaves a readable "focus".
    return PTZLens { lensAxis(answer, "zoom"), lensAxis(answer, "focus") };
}

std::optional<CameraSetting> LumoraNVRAPI::setting(const Json &object)
{
    // A missing id, or one that cameraSettingIDFromText does not map, skips the setting.
    const std::optional<CameraSettingID> id = cameraSettingIDFromText(text(object, "id").value_or(QString()));
    if (!id)
        return std::nullopt;
    const QString kind = text(object, "kind").value_or(QString());
    if (kind == QLatin1String("toggle"))
        return CameraSetting { *id, CameraSetting::Toggle { flag(object, "on") } };
    if (kind == QLatin1String("choice")) {
        const std::optional<QString> choice = text(object, "choice");
        const std::optional<QStringList> options = texts(object, "options");
        // A choice needs both texts. The current choice is not checked against the options.
        if (!choice || !options)
            return std::nullopt;
        return CameraSetting { *id, CameraSetting::Choice { *choice, *options } };
    }
    if (kind == QLatin1String("level")) {
        const std::optional<int> level = integer(object, "level");
        const std::optional<int> min = integer(object, "min");
        const std::optional<int> max = integer(object, "max");
        // Here min may equal max. The level itself is not checked against the range.
        if (!level || !min || !max || *max < *min)
            return std::nullopt;
        return CameraSetting { *id, CameraSetting::Level { *level, CameraSetting::Range { *min, *max } } };
    }
    if (kind == QLatin1String("action"))
        return CameraSetting { *id, CameraSetting::Action {} };
    // An unknown or missing kind skips the setting, as do the failed checks above.
    return std::nullopt;
}

QList<CameraSetting> LumoraNVRAPI::readSettings(const QByteArray &body)
{
    QList<CameraSetting> result;
    // A malformed object is skipped, but a non-object entry has already failed the whole list in
    // parseListOfObjects.
    for (const Json &entry : parseListOfObjects(body, "settings")) {
        if (std::optional<CameraSetting> found = setting(entry))
            result.append(std::move(*found));
    }
    return result;
}

} // namespace daze
