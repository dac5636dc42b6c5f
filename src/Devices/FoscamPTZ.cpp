/*
 * Drives a Foscam camera directly through its CGI API (m_api.command). It also holds the parsing
 * and result-code checks that FoscamNVRPTZ reuses. Static helpers map PTZ actions to command
 * names, turn answer fields into presets and CameraSettings, and turn add and delete codes into
 * rejection messages. The instance methods send commands and pass the answers to those helpers.
 * m_api is the only state, so close has nothing to release.
 */
#include "Devices/FoscamPTZ.h"

#include "Model/CameraManagementError.h"
#include "Protocols/NVR/NVRControlCodec.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>
#include <limits>

namespace daze {

Q_LOGGING_CATEGORY(logFoscamPTZ, "com.lumora.daze.ptz.foscam")

namespace {

QString fieldOr(const FoscamFields &fields, const QString &name)
{
    // An absent field gives an empty string, for callers that treat empty and missing alike.
    return fields.value(name);
}

std::optional<QString> field(const FoscamFields &fields, const QString &name)
{
    const auto it = fields.constFind(name);
    return it == fields.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

// One (name, value) parameter. Built outside the co_await expression: g++ 12 cannot take a
// braced list of string literals as a coroutine call's argument.
FoscamParameters one(const QString &name, const QString &value)
{
    return FoscamParameters { { name, value } };
}

CameraManagementError rejectedBy(const QString &message)
{
    return CameraManagementError::rejected(CameraVendor::foscam, message);
}

} // namespace

FoscamPTZ::FoscamPTZ(FoscamCameraAPI api)
    : m_api(std::move(api))
{ }

QString FoscamPTZ::startCommand(const PTZAction &action)
{
    // Zoom and focus kinds map directly; only move goes on to the direction.
    switch (action.kind()) {
    case PTZAction::Kind::zoomIn:
        return QStringLiteral("zoomIn");
    case PTZAction::Kind::zoomOut:
        return QStringLiteral("zoomOut");
    case PTZAction::Kind::focusNear:
        return QStringLiteral("focusNear");
    case PTZAction::Kind::focusFar:
        return QStringLiteral("focusFar");
    case PTZAction::Kind::move:
        break;
    }
    // A move with no direction is sent as ptzMoveUp.
    switch (action.direction().value_or(PTZDirection::up)) {
    case PTZDirection::upLeft:
        return QStringLiteral("ptzMoveTopLeft");
    case PTZDirection::up:
        return QStringLiteral("ptzMoveUp");
    case PTZDirection::upRight:
        return QStringLiteral("ptzMoveTopRight");
    case PTZDirection::left:
        return QStringLiteral("ptzMoveLeft");
    case PTZDirection::right:
        return QStringLiteral("ptzMoveRight");
    case PTZDirection::downLeft:
        return QStringLiteral("ptzMoveBottomLeft");
    case PTZDirection::down:
        return QStringLiteral("ptzMoveDown");
    case PTZDirection::downRight:
        return QStringLiteral("ptzMoveBottomRight");
    }
    // Reached only for a direction value outside the cases listed above.
    return QStringLiteral("ptzMoveUp");
}

QString FoscamPTZ::stopCommand(const PTZAction &action)
{
    // Stopping ignores the direction: every move stops with ptzStopRun.
    switch (action.kind()) {
    case PTZAction::Kind::zoomIn:
    case PTZAction::Kind::zoomOut:
        return QStringLiteral("zoomStop");
    case PTZAction::Kind::focusNear:
    case PTZAction::Kind::focusFar:
        return QStringLiteral("focusStop");
    case PTZAction::Kind::move:
        break;
    }
    return QStringLiteral("ptzStopRun");
}

std::optional<std::int64_t> FoscamPTZ::wholeNumber(const std::optional<QString> &text)
{
    // Absent text gives nullopt; otherwise NVRControlCodec::readNumber does the parsing.
    if (!text)
        return std::nullopt;
    return NVRControlCodec::readNumber(*text);
}

void FoscamPTZ::checkAdd(const std::optional<QString> &code, const QString &name)
{
    const std::optional<std::int64_t> value = wholeNumber(code);
    // A missing or unparsable code counts as success, the same as 0.
    if (!value || *value == 0)
        return;
    // Code 2 means the name exists. Example of any other code: 5 for "Gate" gives "couldn't save
    // Gate: code 5; the list holds at most 16".
    if (*value == 2)
        throw rejectedBy(QStringLiteral("a preset named %1 already exists").arg(name));
    throw rejectedBy(QStringLiteral("couldn't save %1: code %2; the list holds at most 16")
                         .arg(name, QString::number(*value)));
}

void FoscamPTZ::checkDelete(const std::optional<QString> &code, const QString &name)
{
    const std::optional<std::int64_t> value = wholeNumber(code);
    if (!value || *value == 0)
        return;
    // Codes 1, 3, 4 and -9 each get their own message. Any other code, such as 7 for "Door", gives
    // "couldn't delete Door: code 7".
    switch (*value) {
    case 1:
        throw rejectedBy(QStringLiteral("there is no preset %1").arg(name));
    case 3:
        throw rejectedBy(QStringLiteral("%1 is where the camera turns after its start-up self-test; choose "
                                        "another preset for that in the camera's settings first")
                             .arg(name));
    case 4:
        throw rejectedBy(
            QStringLiteral("%1 is built in or used by a cruise, so it can't be deleted").arg(name));
    case -9:
        throw rejectedBy(
            QStringLiteral("the NVR refused to delete %1; it may be where the camera turns after "
                           "its start-up self-test, which can be changed in the camera's settings")
                .arg(name));
    default:
        throw rejectedBy(QStringLiteral("couldn't delete %1: code %2").arg(name, QString::number(*value)));
    }
}

QList<PTZPreset> FoscamPTZ::presetList(const FoscamFields &fields, const QString &countField)
{
    QList<PTZPreset> presets;
    const std::optional<std::int64_t> count = wholeNumber(field(fields, countField));
    // A count that is missing, unparsable or below 1 gives an empty list.
    if (!count || *count < 1)
        return presets;
    // A count above kMaxPresetSlots reads only that many slots, point0 upward.
    const int slots = int(std::min<std::int64_t>(*count, kMaxPresetSlots));
    for (int i = 0; i < slots; ++i) {
        const QString name = fieldOr(fields, QStringLiteral("point") + QString::number(i));
        // Empty slots are skipped. Example: with count 3 and point1 empty, the list holds two
        // presets.
        if (name.isEmpty())
            continue;
        // Both id and name are the slot text; a preset is built in when its name is in
        // foscamBuiltInNames.
        presets.append(PTZPreset { name, name, PTZPreset::foscamBuiltInNames().contains(name) });
    }
    return presets;
}

bool FoscamPTZ::infraredManual(const FoscamFields &config)
{
    // Only mode exactly "1" counts as manual; a missing or other mode counts as automatic.
    return field(config, QStringLiteral("mode")) == QStringLiteral("1");
}

CameraSetting FoscamPTZ::infraredSetting(const FoscamFields &config,
                                         const std::optional<FoscamFields> &devState)
{
    QString selected = QStringLiteral("auto");
    if (infraredManual(config)) {
        // In manual mode, the LED reads "on" only when devState exists and its infraLedState is
        // "1"; without devState it reads "off".
        const bool on = devState && field(*devState, QStringLiteral("infraLedState")) == QStringLiteral("1");
        selected = on ? QStringLiteral("on") : QStringLiteral("off");
    }
    return CameraSetting { CameraSettingID::infrared,
                           CameraSetting::Choice { selected, CameraSetting::Option::infrared() } };
}

std::optional<CameraSetting> FoscamPTZ::statusLightSetting(const FoscamFields &fields)
{
    const std::optional<QString> enabled = field(fields, QStringLiteral("isEnable"));
    // A missing isEnable gives no setting; any value other than "1" reads as off.
    if (!enabled)
        return std::nullopt;
    return CameraSetting { CameraSettingID::statusLight,
                           CameraSetting::Toggle { *enabled == QStringLiteral("1") } };
}

std::optional<CameraSetting> FoscamPTZ::speakerVolumeSetting(const FoscamFields &fields)
{
    const std::optional<std::int64_t> volume = wholeNumber(field(fields, QStringLiteral("volume")));
    // Passed on as read, even outside 0...100; only what an int cannot hold is dropped.
    if (!volume || *volume < std::numeric_limits<int>::min() || *volume > std::numeric_limits<int>::max())
        return std::nullopt;
    // The range is always 0–100, whatever the camera reports.
    return CameraSetting { CameraSettingID::speakerVolume,
                           CameraSetting::Level { int(*volume), CameraSetting::Range { 0, 100 } } };
}

QCoro::Task<PTZFeatures> FoscamPTZ::features()
{
    // A failure here is not caught, so features() throws. ptFlag sets panTilt and presets;
    // zoomFlag sets zoom and focus.
    const FoscamFields product = co_await m_api.command(QStringLiteral("getProductAllInfo"));
    PTZFeatures features;
    features.panTilt = features.presets = field(product, QStringLiteral("ptFlag")) == QStringLiteral("1");
    features.zoom = features.focus = field(product, QStringLiteral("zoomFlag")) == QStringLiteral("1");
    try {
        // Any successful read turns settings on; its fields are not looked at.
        co_await m_api.command(QStringLiteral("getInfraLedConfig"));
        features.settings = true;
    } catch (const std::exception &failure) {
        qCDebug(logFoscamPTZ).noquote() << "no infrared configuration:" << failure.what();
    }
    try {
        const FoscamFields volume = co_await m_api.command(QStringLiteral("getAudioVolume"));
        // talk is set only when the answer carries a volume field.
        features.talk = volume.contains(QStringLiteral("volume"));
    } catch (const std::exception &failure) {
        qCDebug(logFoscamPTZ).noquote() << "no speaker volume:" << failure.what();
    }
    co_return features;
}

QCoro::Task<QList<PTZPreset>> FoscamPTZ::presets()
{
    const FoscamFields list = co_await m_api.command(QStringLiteral("getPTZPresetPointList"));
    // The camera's count field is "cnt"; the NVR path reads "pointNum".
    co_return presetList(list, QStringLiteral("cnt"));
}

QCoro::Task<> FoscamPTZ::start(PTZAction action, double)
{
    // The speed is ignored; the commands take no speed parameter.
    co_await m_api.command(startCommand(action));
}

QCoro::Task<> FoscamPTZ::stop(PTZAction action)
{
    co_await m_api.command(stopCommand(action));
}

QCoro::Task<> FoscamPTZ::goTo(PTZPreset preset)
{
    const FoscamParameters parameters = one(QStringLiteral("name"), preset.id);
    co_await m_api.command(QStringLiteral("ptzGotoPresetPoint"), parameters);
}

QCoro::Task<PTZPreset> FoscamPTZ::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    const auto add = [this](const QString &presetName) {
        return m_api.command(QStringLiteral("ptzAddPresetPoint"), one(QStringLiteral("name"), presetName));
    };
    const auto del = [this](const QString &presetName) {
        return m_api.command(QStringLiteral("ptzDeletePresetPoint"), one(QStringLiteral("name"), presetName));
    };
    // These field names differ in case from the NVR's "addresult" and "delresult".
    const QString addResult = QStringLiteral("addResult");
    const QString deleteResult = QStringLiteral("deleteResult");

    if (!replacing) {
        // A new preset needs only the add.
        checkAdd(field(co_await add(name), addResult), name);
    } else if (replacing->id == name) {
        // Stored again under its own name: the camera refuses a second preset of that name.
        checkDelete(field(co_await del(replacing->id), deleteResult), replacing->name);
        checkAdd(field(co_await add(name), addResult), name);
    } else {
        // The add comes first, so a failed add leaves the old preset untouched.
        checkAdd(field(co_await add(name), addResult), name);
        std::exception_ptr failure;
        try {
            checkDelete(field(co_await del(replacing->id), deleteResult), replacing->name);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Take the new preset back so a failed rename leaves the camera as it was.
            try {
                co_await del(name);
            } catch (const std::exception &rollback) {
                qCDebug(logFoscamPTZ).noquote() << "rollback of a new preset failed:" << rollback.what();
            }
            std::rethrow_exception(failure);
        }
    }
    // The returned preset uses the new name as both id and name and is never marked built in.
    co_return PTZPreset { name, name, false };
}

QCoro::Task<> FoscamPTZ::deletePreset(PTZPreset preset)
{
    const FoscamParameters parameters = one(QStringLiteral("name"), preset.id);
    const FoscamFields answer = co_await m_api.command(QStringLiteral("ptzDeletePresetPoint"), parameters);
    // A missing deleteResult counts as success.
    checkDelete(field(answer, QStringLiteral("deleteResult")), preset.name);
}

QCoro::Task<PTZLens> FoscamPTZ::lens()
{
    co_return PTZLens {};
}

QCoro::Task<> FoscamPTZ::setLens(PTZLensAxis, int)
{
    throw CameraManagementError::notSupported();
    co_return;
}

QCoro::Task<QList<CameraSetting>> FoscamPTZ::settings()
{
    QList<CameraSetting> settings;
    try {
        // Any failure of this read skips the infrared setting entirely; there is no fallback here.
        const FoscamFields config = co_await m_api.command(QStringLiteral("getInfraLedConfig"));
        std::optional<FoscamFields> devState;
        if (infraredManual(config)) {
            try {
                devState = co_await m_api.command(QStringLiteral("getDevState"));
            } catch (const std::exception &failure) {
                qCDebug(logFoscamPTZ).noquote() << "no device state:" << failure.what();
            }
        }
        settings.append(infraredSetting(config, devState));
    } catch (const std::exception &failure) {
        qCDebug(logFoscamPTZ).noquote() << "no infrared setting:" << failure.what();
    }
    try {
        if (auto light = statusLightSetting(co_await m_api.command(QStringLiteral("getLedEnableState"))))
            settings.append(*light);
    } catch (const std::exception &failure) {
        qCDebug(logFoscamPTZ).noquote() << "no status light:" << failure.what();
    }
    try {
        if (auto volume = speakerVolumeSetting(co_await m_api.command(QStringLiteral("getAudioVolume"))))
            settings.append(*volume);
    } catch (const std::exception &failure) {
        qCDebug(logFoscamPTZ).noquote() << "no speaker volume:" << failure.what();
    }
    co_return settings;
}

QCoro::Task<> FoscamPTZ::change(CameraSettingID setting, CameraSetting::Value value)
{
    // The commands of the change, in order; none when the setting or the kind does not fit.
    QList<std::pair<QString, FoscamParameters>> commands;
    const QString mode = QStringLiteral("mode");
    // The setting and the kind of value must both fit. Example: a Toggle for infrared queues
    // nothing, so the change throws notSupported.
    if (const auto *choice = std::get_if<CameraSetting::Choice>(&value);
        choice && setting == CameraSettingID::infrared) {
        if (choice->current == QStringLiteral("auto")) {
            commands.append({ QStringLiteral("setInfraLedConfig"), one(mode, QStringLiteral("0")) });
        } else {
            commands.append({ QStringLiteral("setInfraLedConfig"), one(mode, QStringLiteral("1")) });
            // "on" sends openInfraLed; any other choice, such as "off", sends closeInfraLed.
            commands.append({ choice->current == QStringLiteral("on") ? QStringLiteral("openInfraLed")
                                                                      : QStringLiteral("closeInfraLed"),
                              FoscamParameters {} });
        }
    } else if (const auto *toggle = std::get_if<CameraSetting::Toggle>(&value);
               toggle && setting == CameraSettingID::statusLight) {
        commands.append(
            { QStringLiteral("setLedEnableState"),
              one(QStringLiteral("isEnable"), toggle->on ? QStringLiteral("1") : QStringLiteral("0")) });
    } else if (const auto *level = std::get_if<CameraSetting::Level>(&value);
               level && setting == CameraSettingID::speakerVolume) {
        commands.append({ QStringLiteral("setAudioVolume"),
                          one(QStringLiteral("volume"), QString::number(level->current)) });
    }
    if (commands.isEmpty())
        throw CameraManagementError::notSupported();
    // A failed command ends the change: the next one is not sent.
    for (const auto &[command, parameters] : std::as_const(commands))
        co_await m_api.command(command, parameters);
}

QCoro::Task<> FoscamPTZ::close()
{
    // There is no connection to close: each command goes through m_api on its own.
    co_return;
}

} // namespace daze
