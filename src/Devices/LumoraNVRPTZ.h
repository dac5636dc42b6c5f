#pragma once

#include "Model/CameraConfig.h"
#include "Model/PTZControlling.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"

#include <QString>

#include <memory>
#include <optional>

namespace daze {

class LumoraNVRTransport;

// The driver of a camera the Lumora NVR server serves. It keeps no connection of its own: every
// operation is one request of the server's client under the camera's control endpoints, and the
// server does the device work. Nothing in it changes after open(), so any caller may use it and
// close() has nothing to end. Failures are the client's LumoraNVRError, unchanged.
class LumoraNVRPTZ final : public PTZControlling
{
public:
    // For a camera of the lumoraNVR transport (any other fails with
    // CameraManagementError::notSupported before anything is sent): the server at the camera's
    // host and the channel's HTTPS port, pinned to the channel's fingerprint, with `token` (the
    // device token stored as the camera's password). Reads the camera's controls once and keeps
    // the preset-naming rules they name.
    static QCoro::Task<std::shared_ptr<LumoraNVRPTZ>> open(CameraConfig camera, QString token);
    // The same over a given transport (tests, benchmarks); none: the process-wide pinned one.
    static QCoro::Task<std::shared_ptr<LumoraNVRPTZ>> open(CameraConfig camera, QString token,
                                                           std::shared_ptr<LumoraNVRTransport> transport);

    LumoraNVRPTZ(LumoraNVRAPI api, QString cameraID, PTZPresetNaming naming);

    PTZPresetNaming presetNaming() const override { return m_presetNaming; }
    // Asks the server afresh every time.
    QCoro::Task<PTZFeatures> features() override;
    QCoro::Task<QList<PTZPreset>> presets() override;
    QCoro::Task<> start(PTZAction action, double speed) override;
    QCoro::Task<> stop(PTZAction action) override;
    QCoro::Task<> goTo(PTZPreset preset) override;
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    QCoro::Task<QList<CameraSetting>> settings() override;
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    // Nothing to end; the driver stays usable.
    QCoro::Task<> close() override;

    const LumoraNVRAPI &api() const { return m_api; }
    const QString &cameraID() const { return m_cameraID; }

private:
    LumoraNVRAPI m_api;
    QString m_cameraID;
    PTZPresetNaming m_presetNaming;
};

} // namespace daze
