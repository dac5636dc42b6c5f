/*
 * Drives a camera behind a Foscam NVR over one NVRControlSession. Each public operation queues its
 * …Now counterpart on the instance's own gate, so only one runs at a time. The …Now methods build
 * command texts and send them through withSession. withSession uses call to pick the query, PTZ or
 * forward path. When a call on an existing session throws, it drops that session, opens a new one
 * and tries exactly once more. send, forward and forwardedFields check the result code only after
 * that, so a nonzero code throws without any reopening. settingsNow records in m_usesNVRInfrared
 * which infrared source it read, and changeNow writes to that same source.
 */
#include "Devices/FoscamNVRPTZ.h"

#include "Devices/FoscamPTZ.h"
#include "Model/CameraManagementError.h"
#include "Protocols/NVR/NVRControlSession.h"

#include <QLoggingCategory>

#include <exception>
#include <functional>

namespace daze {

Q_LOGGING_CATEGORY(logFoscamNVRPTZ, "com.lumora.daze.ptz.foscam-nvr")

namespace {

using Response = NVRControlCodec::Response;

bool validChannel(int channel)
{
    // Channels 0 through kMaxChannel inclusive are valid.
    return channel >= 0 && channel <= NVRControlCodec::kMaxChannel;
}

// Unlike QMap::value, this keeps an absent field apart from an empty one.
std::optional<QString> field(const QMap<QString, QString> &fields, const QString &name)
{
    const auto it = fields.constFind(name);
    return it == fields.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

// Example: refused("setAudioVolume", 1) gives the message "setAudioVolume: result 1".
CameraManagementError refused(const QString &name, qint64 code)
{
    return CameraManagementError::rejected(CameraVendor::foscam,
                                           name + QStringLiteral(": result ") + QString::number(code));
}

// Turns a stored exception into log text: an Error gives its logText, a std::exception gives
// what(), and anything else gives "unknown failure".
QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Each of these wrappers is a coroutine that owns its command string. The Task that call returns
// therefore keeps the text alive after call itself has returned.
QCoro::Task<Response> queryOn(NVRControlSession *session, QString command)
{
    co_return co_await session->query(std::move(command));
}

QCoro::Task<Response> ptzOn(NVRControlSession *session, QString command)
{
    co_return co_await session->ptz(std::move(command));
}

QCoro::Task<Response> forwardOn(NVRControlSession *session, QString command, int channel)
{
    co_return co_await session->forward(std::move(command), channel);
}

} // namespace

// session may be null; the first operation then opens one.
FoscamNVRPTZ::FoscamNVRPTZ(QString host, quint16 port, QString username, QString password, int channel,
                           std::unique_ptr<NVRControlSession> session)
    : m_host(std::move(host))
    , m_port(port)
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_channel(channel)
    , m_session(std::move(session))
{ }

FoscamNVRPTZ::~FoscamNVRPTZ() = default;

// Example: "ptzAddPresetPoint&name=Gate" gives "ptzAddPresetPoint"; a text with no "&" is returned
// whole.
QString FoscamNVRPTZ::commandName(const QString &command)
{
    const qsizetype amp = command.indexOf(u'&');
    return amp < 0 ? command : command.left(amp);
}

// ---- the session and the reopen rule ----

void FoscamNVRPTZ::dropSession()
{
    // A second call does nothing, which makes close harmless when repeated.
    if (!m_session)
        return;
    // Afterwards m_session is null, so hasSession() is false and the next withSession opens a new
    // session.
    m_session->close();
    // Deleted on a later turn: nothing of the failed call may still be on its stack.
    m_session.release()->deleteLater();
}

QCoro::Task<> FoscamNVRPTZ::openSession()
{
    // If opening throws, m_session keeps its old value and the counter is not raised.
    std::unique_ptr<NVRControlSession> opened
        = co_await NVRControlSession::open(m_host, m_port, m_username, m_password);
    // Counts every successful open made here, including one made only because no session existed
    // yet.
    ++m_reopenings;
    m_session = std::move(opened);
}

QCoro::Task<Response> FoscamNVRPTZ::call(NVRControlSession *session, Path path, QString command)
{
    // Path::forward breaks out of the switch to the final return, so every Path gives a task.
    switch (path) {
    case Path::query:
        return queryOn(session, std::move(command));
    case Path::ptz:
        return ptzOn(session, std::move(command));
    case Path::forward:
        break;
    }
    return forwardOn(session, std::move(command), m_channel);
}

QCoro::Task<Response> FoscamNVRPTZ::withSession(Path path, QString command)
{
    // Only a call on an existing session gets a second try. With no session, the open and the call
    // are the only attempt, and their failures propagate.
    if (m_session) {
        std::exception_ptr first;
        try {
            // command is passed as a copy, not moved, because the retry below needs it again.
            co_return co_await call(m_session.get(), path, command);
        } catch (...) {
            first = std::current_exception();
        }
        // The first failure is dropped: the second attempt's outcome is the answer.
        qCInfo(logFoscamNVRPTZ).noquote() << "channel" << m_channel << commandName(command)
                                          << "failed, reopening the session:" << describe(first);
        // If the following openSession throws, the driver is left with no session.
        dropSession();
    }
    co_await openSession();
    // A failure of this second attempt propagates to the caller.
    co_return co_await call(m_session.get(), path, command);
}

QCoro::Task<Response> FoscamNVRPTZ::send(std::optional<QString> command, std::optional<qint64> accepted)
{
    // An empty command means the codec has no text for that action, which is reported as
    // notSupported before any network use.
    if (!command)
        throw CameraManagementError::notSupported();
    const Response response = co_await withSession(Path::ptz, *command);
    // A missing or zero result passes, and so does a result equal to accepted. Example with
    // accepted = -9: result -9 returns normally, while result 1 throws "…: result 1".
    if (response.result && *response.result != 0 && (!accepted || *response.result != *accepted))
        throw refused(commandName(*command), *response.result);
    co_return response;
}

QCoro::Task<> FoscamNVRPTZ::forward(QString command)
{
    const Response response = co_await withSession(Path::forward, command);
    // Here a missing result counts as success.
    if (response.result && *response.result != 0)
        throw refused(commandName(command), *response.result);
}

QCoro::Task<QMap<QString, QString>> FoscamNVRPTZ::forwardedFields(QString command)
{
    const Response response = co_await withSession(Path::forward, command);
    // Stricter than forward: a missing result fails too, reported as code -1. Example:
    // "getAudioVolume" with no result gives "getAudioVolume: result -1".
    if (!response.result || *response.result != 0)
        throw refused(commandName(command), response.result.value_or(-1));
    co_return response.fields;
}

QCoro::Task<std::optional<QString>> FoscamNVRPTZ::deleteCode(QString name)
{
    // -9 is let through send so that checkDelete can give it its own message instead of a generic
    // refusal.
    const Response response = co_await send(
        NVRControlCodec::ptzCommand(NVRControlCodec::PTZDeletePreset { name }, m_channel), -9);
    // A result of -9 stands in as the delete code. Otherwise the delresult field is used; if it is
    // absent, checkDelete treats the missing code as success.
    if (response.result == -9)
        co_return QStringLiteral("-9");
    co_return field(response.fields, QStringLiteral("delresult"));
}

// Runs on the caller's session with no reopening. featuresNow wraps it in the retry rule itself.
QCoro::Task<PTZFeatures> FoscamNVRPTZ::features(NVRControlSession *session, int channel)
{
    const QString ch = QString::number(channel);
    PTZFeatures features;
    try {
        // A failed infrared query is only logged and leaves settings false; a nonzero result also
        // gives false.
        const Response infrared = co_await session->query(QStringLiteral("getInfraLedConfig&chnnl=") + ch);
        features.settings = infrared.result == 0;
    } catch (const std::exception &failure) {
        qCDebug(logFoscamNVRPTZ).noquote()
            << "channel" << channel << "no infrared configuration:" << failure.what();
    }
    // This query is not caught, so its failure reaches the caller.
    const Response ability = co_await session->query(QStringLiteral("ptzGetAbility&chnnl=") + ch);
    // A nonzero or missing ability result keeps all of panTilt, presets, zoom and focus at their
    // defaults.
    if (ability.result == 0) {
        const auto one = [&ability](const char *name) {
            // Only the exact text "1" counts as supported; a missing field counts as unsupported.
            return field(ability.fields, QString::fromLatin1(name)) == QStringLiteral("1");
        };
        features.panTilt = features.presets = one("ptSupport");
        features.zoom = one("zoomSupport");
        features.focus = one("focusSupport");
    }
    co_return features;
}

// ---- operations, each through the gate ----

QCoro::Task<PTZFeatures> FoscamNVRPTZ::features()
{
    // The lambda captures this, so the instance must stay alive until the queued operation has
    // run.
    return m_gate.run<PTZFeatures>([this] { return featuresNow(); });
}

QCoro::Task<QList<PTZPreset>> FoscamNVRPTZ::presets()
{
    return m_gate.run<QList<PTZPreset>>([this] { return presetsNow(); });
}

// The speed argument is ignored: the NVR commands carry none.
QCoro::Task<> FoscamNVRPTZ::start(PTZAction action, double)
{
    return m_gate.run<void>([this, action] { return startNow(action); });
}

QCoro::Task<> FoscamNVRPTZ::stop(PTZAction action)
{
    return m_gate.run<void>([this, action] { return stopNow(action); });
}

QCoro::Task<> FoscamNVRPTZ::goTo(PTZPreset preset)
{
    return m_gate.run<void>([this, preset] { return goToNow(preset); });
}

QCoro::Task<PTZPreset> FoscamNVRPTZ::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    return m_gate.run<PTZPreset>([this, name, replacing] { return savePresetNow(name, replacing); });
}

QCoro::Task<> FoscamNVRPTZ::deletePreset(PTZPreset preset)
{
    return m_gate.run<void>([this, preset] { return deletePresetNow(preset); });
}

QCoro::Task<PTZLens> FoscamNVRPTZ::lens()
{
    // Returns an empty lens; setLens below is not supported.
    co_return PTZLens {};
}

QCoro::Task<> FoscamNVRPTZ::setLens(PTZLensAxis, int)
{
    throw CameraManagementError::notSupported();
    co_return;
}

QCoro::Task<QList<CameraSetting>> FoscamNVRPTZ::settings()
{
    return m_gate.run<QList<CameraSetting>>([this] { return settingsNow(); });
}

QCoro::Task<> FoscamNVRPTZ::change(CameraSettingID setting, CameraSetting::Value value)
{
    return m_gate.run<void>([this, setting, value] { return changeNow(setting, value); });
}

QCoro::Task<> FoscamNVRPTZ::close()
{
    return m_gate.run<void>([this] { return closeNow(); });
}

// Repeats withSession's retry rule around both queries of features(): one retry after dropping a
// failed session.
QCoro::Task<PTZFeatures> FoscamNVRPTZ::featuresNow()
{
    // An invalid channel fails before any session is opened.
    if (!validChannel(m_channel))
        throw CameraManagementError::notSupported();
    if (m_session) {
        std::exception_ptr first;
        try {
            co_return co_await features(m_session.get(), m_channel);
        } catch (...) {
            first = std::current_exception();
        }
        qCInfo(logFoscamNVRPTZ).noquote()
            << "channel" << m_channel << "abilities failed, reopening the session:" << describe(first);
        dropSession();
    }
    co_await openSession();
    co_return co_await features(m_session.get(), m_channel);
}

QCoro::Task<QList<PTZPreset>> FoscamNVRPTZ::presetsNow()
{
    if (!validChannel(m_channel))
        throw CameraManagementError::notSupported();
    const Response list = co_await withSession(
        Path::query, QStringLiteral("getPTZPresetPointList&chnnl=") + QString::number(m_channel));
    // The count is read from pointNum; presetList skips empty slots.
    co_return FoscamPTZ::presetList(list.fields, QStringLiteral("pointNum"));
}

QCoro::Task<> FoscamNVRPTZ::startNow(PTZAction action)
{
    // No extra result code is accepted here: only a missing result or 0 passes.
    co_await send(NVRControlCodec::ptzCommand(NVRControlCodec::PTZStart { action }, m_channel), std::nullopt);
}

QCoro::Task<> FoscamNVRPTZ::stopNow(PTZAction action)
{
    co_await send(NVRControlCodec::ptzCommand(NVRControlCodec::PTZStop { action }, m_channel), std::nullopt);
}

QCoro::Task<> FoscamNVRPTZ::goToNow(PTZPreset preset)
{
    co_await send(NVRControlCodec::ptzCommand(NVRControlCodec::PTZGoTo { preset.id }, m_channel),
                  std::nullopt);
}

// Handles three cases: a brand-new preset, storing a preset again under its own name, and renaming
// a preset to a new name.
QCoro::Task<PTZPreset> FoscamNVRPTZ::savePresetNow(QString name, std::optional<PTZPreset> replacing)
{
    const auto add = [this](const QString &presetName) {
        return send(NVRControlCodec::ptzCommand(NVRControlCodec::PTZAddPreset { presetName }, m_channel),
                    std::nullopt);
    };
    const QString addResult = QStringLiteral("addresult");

    if (!replacing) {
        // A new preset needs only the add; a nonzero addresult throws through checkAdd.
        FoscamPTZ::checkAdd(field((co_await add(name)).fields, addResult), name);
    } else if (replacing->id == name) {
        FoscamPTZ::checkDelete(co_await deleteCode(replacing->id), replacing->name);
        FoscamPTZ::checkAdd(field((co_await add(name)).fields, addResult), name);
    } else {
        // For a rename, the add comes first, so a failed add leaves the old preset in place.
        FoscamPTZ::checkAdd(field((co_await add(name)).fields, addResult), name);
        std::exception_ptr failure;
        try {
            FoscamPTZ::checkDelete(co_await deleteCode(replacing->id), replacing->name);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                // The rollback's result code is not checked. A rollback exception is only logged,
                // and the delete's failure is what gets rethrown.
                co_await deleteCode(name);
            } catch (const std::exception &rollback) {
                qCDebug(logFoscamNVRPTZ).noquote() << "rollback of a new preset failed:" << rollback.what();
            }
            std::rethrow_exception(failure);
        }
    }
    // The returned preset uses the new name as both id and name and is never marked built in.
    co_return PTZPreset { name, name, false };
}

QCoro::Task<> FoscamNVRPTZ::deletePresetNow(PTZPreset preset)
{
    FoscamPTZ::checkDelete(co_await deleteCode(preset.id), preset.name);
}

QCoro::Task<QList<CameraSetting>> FoscamNVRPTZ::settingsNow()
{
    QList<CameraSetting> settings;
    // An invalid channel gives an empty list rather than an error, so settings() does not fail.
    if (!validChannel(m_channel))
        co_return settings;

    std::optional<QMap<QString, QString>> config;
    try {
        // A failure of the camera's own infrared read leaves config empty and moves the code to
        // the recorder's setting below.
        config = co_await forwardedFields(QStringLiteral("getInfraLedConfig"));
    } catch (const std::exception &failure) {
        qCDebug(logFoscamNVRPTZ).noquote() << "channel" << m_channel << "camera infrared:" << failure.what();
    }
    if (config) {
        std::optional<QMap<QString, QString>> devState;
        // The device state is read only in manual mode. If that read fails, infraredSetting
        // reports "off".
        if (FoscamPTZ::infraredManual(*config)) {
            try {
                devState = co_await forwardedFields(QStringLiteral("getDevState"));
            } catch (const std::exception &failure) {
                qCDebug(logFoscamNVRPTZ).noquote()
                    << "channel" << m_channel << "device state:" << failure.what();
            }
        }
        settings.append(FoscamPTZ::infraredSetting(*config, devState));
        // This flag decides which path changeNow uses for infrared.
        m_usesNVRInfrared = false;
    } else {
        // The recorder keeps an infrared setting of its own for the channel.
        try {
            const Response nvr = co_await withSession(
                Path::query, QStringLiteral("getInfraLedConfig&chnnl=") + QString::number(m_channel));
            // Mode "1" reads as "on" and anything else as "auto". A nonzero result adds nothing
            // and leaves m_usesNVRInfrared as it was.
            if (nvr.result == 0) {
                const bool on = field(nvr.fields, QStringLiteral("mode")) == QStringLiteral("1");
                settings.append(CameraSetting {
                    CameraSettingID::infrared,
                    CameraSetting::Choice { on ? QStringLiteral("on") : QStringLiteral("auto"),
                                            CameraSetting::Option::infraredAutoOn() } });
                m_usesNVRInfrared = true;
            }
        } catch (const std::exception &failure) {
            qCDebug(logFoscamNVRPTZ).noquote()
                << "channel" << m_channel << "recorder infrared:" << failure.what();
        }
    }
    // The status light and the volume are read independently; a failure only skips its own
    // setting.
    try {
        if (auto light
            = FoscamPTZ::statusLightSetting(co_await forwardedFields(QStringLiteral("getLedEnableState"))))
            settings.append(*light);
    } catch (const std::exception &failure) {
        qCDebug(logFoscamNVRPTZ).noquote() << "channel" << m_channel << "status light:" << failure.what();
    }
    try {
        if (auto volume
            = FoscamPTZ::speakerVolumeSetting(co_await forwardedFields(QStringLiteral("getAudioVolume"))))
            settings.append(*volume);
    } catch (const std::exception &failure) {
        qCDebug(logFoscamNVRPTZ).noquote() << "channel" << m_channel << "speaker volume:" << failure.what();
    }
    co_return settings;
}

QCoro::Task<> FoscamNVRPTZ::changeNow(CameraSettingID setting, CameraSetting::Value value)
{
    if (!validChannel(m_channel))
        throw CameraManagementError::notSupported();
    // Each matching branch co_returns after its commands. A value of the wrong kind for its
    // setting falls through to notSupported at the end.
    if (setting == CameraSettingID::infrared) {
        if (const auto *choice = std::get_if<CameraSetting::Choice>(&value)) {
            if (m_usesNVRInfrared) {
                // infraredCommand maps the choice; if it gives no command, send throws
                // notSupported.
                co_await send(NVRControlCodec::infraredCommand(choice->current, m_channel), std::nullopt);
                co_return;
            }
            if (choice->current == QStringLiteral("auto")) {
                co_await forward(QStringLiteral("setInfraLedConfig&mode=0"));
                co_return;
            }
            // Manual mode is set first, then the LED: "on" sends openInfraLed and any other value
            // sends closeInfraLed. If the first forward throws, the second is not sent.
            co_await forward(QStringLiteral("setInfraLedConfig&mode=1"));
            co_await forward(choice->current == QStringLiteral("on") ? QStringLiteral("openInfraLed")
                                                                     : QStringLiteral("closeInfraLed"));
            co_return;
        }
    } else if (setting == CameraSettingID::statusLight) {
        if (const auto *toggle = std::get_if<CameraSetting::Toggle>(&value)) {
            co_await forward(toggle->on ? QStringLiteral("setLedEnableState&isEnable=1")
                                        : QStringLiteral("setLedEnableState&isEnable=0"));
            co_return;
        }
    } else if (setting == CameraSettingID::speakerVolume) {
        if (const auto *level = std::get_if<CameraSetting::Level>(&value)) {
            // Example: level 40 sends "setAudioVolume&volume=40".
            co_await forward(QStringLiteral("setAudioVolume&volume=") + QString::number(level->current));
            co_return;
        }
    }
    throw CameraManagementError::notSupported();
}

QCoro::Task<> FoscamNVRPTZ::closeNow()
{
    // Runs through the gate like every other operation; the next operation opens a new session.
    dropSession();
    co_return;
}

} // namespace daze
