/*
 * Opens a driver for a camera the Lumora NVR server serves and forwards each PTZ operation to the
 * server's client together with the camera's id. open() checks that the camera uses the NVR
 * channel transport, falls back to the process-wide pinned transport when none is given, builds
 * the client and reads the camera's controls once to learn its preset naming before constructing
 * the driver. After that, each operation returns the client's task directly, except features(),
 * which goes through a helper coroutine that reads the controls again. close() ends nothing.
 */
#include "Devices/LumoraNVRPTZ.h"

#include "Model/CameraManagementError.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

namespace daze {

namespace {

// Takes the client and the id by value, so the coroutine frame holds its own copies while
// controls() is awaited; only the features part of the answer is kept here.
QCoro::Task<PTZFeatures> featuresOf(LumoraNVRAPI api, QString cameraID)
{
    const LumoraNVRAPI::Controls controls = co_await api.controls(std::move(cameraID));
    co_return controls.features;
}

} // namespace

QCoro::Task<std::shared_ptr<LumoraNVRPTZ>> LumoraNVRPTZ::open(CameraConfig camera, QString token)
{
    // A null transport makes the other overload pick the pinned transport for the channel's
    // fingerprint.
    return open(std::move(camera), std::move(token), nullptr);
}

QCoro::Task<std::shared_ptr<LumoraNVRPTZ>> LumoraNVRPTZ::open(CameraConfig camera, QString token,
                                                              std::shared_ptr<LumoraNVRTransport> transport)
{
    // get_if yields null when the camera holds another transport alternative, so the failure comes
    // before any transport is made or request sent.
    const auto *channel = std::get_if<LumoraNVRChannel>(&camera.transport);
    if (!channel)
        throw CameraManagementError::notSupported();
    if (!transport)
        transport = PinnedHTTPSTransport::shared(channel->fingerprint);
    LumoraNVRAPI api(camera.host, channel->httpsPort, std::move(token), std::move(transport));
    // Copied out because the id is both sent in the controls request and kept by the driver.
    const QString cameraID = channel->cameraID;
    // The naming read here is fixed for the driver's life; presetNaming() returns it without
    // asking the server again.
    const LumoraNVRAPI::Controls controls = co_await api.controls(cameraID);
    co_return std::make_shared<LumoraNVRPTZ>(std::move(api), cameraID, controls.naming);
}

LumoraNVRPTZ::LumoraNVRPTZ(LumoraNVRAPI api, QString cameraID, PTZPresetNaming naming)
    : m_api(std::move(api))
    , m_cameraID(std::move(cameraID))
    , m_presetNaming(naming)
{ }

// Each forward hands the client and the id to the client's own coroutine by value, so a call
// in flight never reaches back into the driver.

QCoro::Task<PTZFeatures> LumoraNVRPTZ::features()
{
    // Goes through the helper because controls() answers with more than the features.
    return featuresOf(m_api, m_cameraID);
}

QCoro::Task<QList<PTZPreset>> LumoraNVRPTZ::presets()
{
    return m_api.presets(m_cameraID);
}

QCoro::Task<> LumoraNVRPTZ::start(PTZAction action, double speed)
{
    return m_api.start(m_cameraID, action, speed);
}

QCoro::Task<> LumoraNVRPTZ::stop(PTZAction action)
{
    return m_api.stop(m_cameraID, action);
}

QCoro::Task<> LumoraNVRPTZ::goTo(PTZPreset preset)
{
    return m_api.goTo(m_cameraID, std::move(preset));
}

QCoro::Task<PTZPreset> LumoraNVRPTZ::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    return m_api.savePreset(m_cameraID, std::move(name), std::move(replacing));
}

QCoro::Task<> LumoraNVRPTZ::deletePreset(PTZPreset preset)
{
    return m_api.deletePreset(m_cameraID, std::move(preset));
}

QCoro::Task<PTZLens> LumoraNVRPTZ::lens()
{
    return m_api.lens(m_cameraID);
}

QCoro::Task<> LumoraNVRPTZ::setLens(PTZLensAxis axis, int position)
{
    return m_api.setLens(m_cameraID, axis, position);
}

QCoro::Task<QList<CameraSetting>> LumoraNVRPTZ::settings()
{
    return m_api.settings(m_cameraID);
}

QCoro::Task<> LumoraNVRPTZ::change(CameraSettingID setting, CameraSetting::Value value)
{
    return m_api.change(m_cameraID, setting, std::move(value));
}

QCoro::Task<> LumoraNVRPTZ::close()
{
    // Nothing to release; the driver keeps no connection.
    co_return;
}

} // namespace daze
