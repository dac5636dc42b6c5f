/*
 * Drives pan, tilt, zoom, presets, lens and camera settings for one channel through a
 * ReolinkCameraAPI shared with other users of that camera. open tries to sign in once through
 * beginOperation. On success the object holds one operation count until close releases it; on
 * failure the object is still returned and runs without holding a count. Preset ids are strings
 * that must read as numbers before the camera can use them, and setting ids are fetched once and
 * then reused for the object's lifetime.
 */
#include "Devices/ReolinkPTZ.h"

#include "Model/CameraManagementError.h"
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Protocols/Reolink/ReolinkPTZTables.h"

#include <QLoggingCategory>

#include <cmath>

namespace daze {

Q_LOGGING_CATEGORY(logReolinkPTZ, "com.lumora.daze.ptz.reolink")

QCoro::Task<std::shared_ptr<ReolinkPTZ>> ReolinkPTZ::open(std::shared_ptr<ReolinkCameraAPI> api, int channel,
                                                          QString username)
{
    bool holds = false;
    try {
        // Counts one operation and signs in; a failed login uncounts it again.
        co_await api->beginOperation();
        holds = true;
    } catch (const std::exception &failure) {
        qCInfo(logReolinkPTZ).noquote()
            << "channel" << channel << "login failed, signing in per command:" << failure.what();
    }
    co_return std::shared_ptr<ReolinkPTZ>(
        new ReolinkPTZ(std::move(api), channel, std::move(username), holds));
}

ReolinkPTZ::ReolinkPTZ(std::shared_ptr<ReolinkCameraAPI> api, int channel, QString username, bool holdsCount)
    : m_api(std::move(api))
    , m_channel(channel)
    , m_username(std::move(username))
    , m_holdsCount(holdsCount)
{ }

ReolinkPTZ::~ReolinkPTZ() = default;

int ReolinkPTZ::deviceSpeed(double speed)
{
    // std::round rounds halves away from zero; the clamp comes before the conversion, so NaN and
    // the infinities never reach an int.
    const double scaled = std::round(speed * kMaxSpeed);
    // The negated comparison also catches NaN. Values below 1 after scaling, including speed 0 and
    // negative speeds, become 1, and +infinity clamps to kMaxSpeed at the next check.
    if (!(scaled >= 1.0))
        return 1;
    if (scaled >= kMaxSpeed)
        return kMaxSpeed;
    return int(scaled);
}

std::optional<qint64> ReolinkPTZ::presetNumber(const QString &id)
{
    // An id that does not read as a number gives nullopt; goTo then does nothing, while savePreset
    // and deletePreset throw notSupported.
    return NVRControlCodec::readNumber(id);
}

QCoro::Task<PTZFeatures> ReolinkPTZ::features()
{
    const QMap<qint64, PTZFeatures> all = co_await m_api->ptzFeatures(m_username);
    // A channel missing from the camera's answer yields default-constructed features instead of a
    // failure.
    co_return all.value(m_channel, PTZFeatures {});
}

QCoro::Task<QList<PTZPreset>> ReolinkPTZ::presets()
{
    co_return co_await m_api->ptzPresets(m_channel);
}

QCoro::Task<> ReolinkPTZ::start(PTZAction action, double speed)
{
    co_await m_api->ptzControl(m_channel, ReolinkPTZTables::operation(action), std::nullopt,
                               deviceSpeed(speed));
}

QCoro::Task<> ReolinkPTZ::stop(PTZAction)
{
    co_await m_api->ptzControl(m_channel, QStringLiteral("Stop"), std::nullopt, std::nullopt);
}

QCoro::Task<> ReolinkPTZ::goTo(PTZPreset preset)
{
    const std::optional<qint64> id = presetNumber(preset.id);
    if (!id)
        co_return;
    co_await m_api->ptzControl(m_channel, QStringLiteral("ToPos"), *id, kPresetSpeed);
}

QCoro::Task<PTZPreset> ReolinkPTZ::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    qint64 id = 0;
    if (replacing) {
        const std::optional<qint64> number = presetNumber(replacing->id);
        if (!number)
            throw CameraManagementError::notSupported();
        id = *number;
    } else {
        // A new preset takes a slot the camera reports free; when none is free the save is
        // rejected before anything is written.
        const std::optional<qint64> free = co_await m_api->ptzFreePresetID(m_channel);
        if (!free)
            throw CameraManagementError::rejected(CameraVendor::reolink,
                                                  QStringLiteral("every preset slot is in use"));
        id = *free;
    }
    // true writes the preset; deletePreset sends the same call with false.
    co_await m_api->ptzSetPreset(m_channel, id, name, true);
    co_return PTZPreset { QString::number(id), name, false };
}

QCoro::Task<> ReolinkPTZ::deletePreset(PTZPreset preset)
{
    const std::optional<qint64> id = presetNumber(preset.id);
    if (!id)
        throw CameraManagementError::notSupported();
    co_await m_api->ptzSetPreset(m_channel, *id, preset.name, false);
}

QCoro::Task<PTZLens> ReolinkPTZ::lens()
{
    co_return co_await m_api->ptzLens(m_channel);
}

QCoro::Task<> ReolinkPTZ::setLens(PTZLensAxis axis, int position)
{
    co_await m_api->ptzSetLens(m_channel, axis, position);
}

QCoro::Task<QList<CameraSetting>> ReolinkPTZ::settings()
{
    // Fetched only on the first call. A failed fetch leaves the cache empty, so the next call
    // tries again.
    if (!m_settingIDCache)
        m_settingIDCache = co_await m_api->settingIDs(m_username, m_channel);
    const QList<CameraSettingID> ids = *m_settingIDCache;
    co_return co_await m_api->cameraSettings(m_channel, ids);
}

QCoro::Task<> ReolinkPTZ::change(CameraSettingID setting, CameraSetting::Value value)
{
    co_await m_api->changeSetting(m_channel, setting, std::move(value));
}

QCoro::Task<> ReolinkPTZ::close()
{
    if (!m_holdsCount)
        co_return;
    // Cleared before the await, so a second close returns at once and endOperation runs at most
    // once per held count.
    m_holdsCount = false;
    co_await m_api->endOperation();
}

} // namespace daze
