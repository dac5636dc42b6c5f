#pragma once

#include "Base/SerialGate.h"
#include "Model/PTZControlling.h"
#include "Protocols/NVR/NVRControlCodec.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace daze {

class NVRControlSession;

// The driver of a camera behind a Foscam NVR, over one control session with the recorder:
// moves, zoom, focus and presets on the session's PTZ path, abilities and the preset list on its
// query path, the camera's own settings forwarded to it (with the recorder's infrared setting in
// their place when the camera does not answer forwarded infrared reads).
//
// Reopening: when a session call fails (time-out, a refused forward, a broken connection), the
// session is closed, a new one opened and the call run once more; a refusal the recorder writes
// in a result code never reopens. The driver runs its own operations one after another, so two
// failing calls never open two sessions.
//
// Main thread; held by std::shared_ptr by its opener (see PTZControlling).
class FoscamNVRPTZ final : public PTZControlling
{
public:
    FoscamNVRPTZ(QString host, quint16 port, QString username, QString password, int channel,
                 std::unique_ptr<NVRControlSession> session);
    ~FoscamNVRPTZ() override;

    PTZPresetNaming presetNaming() const override { return PTZPresetNaming::foscam; }
    QCoro::Task<PTZFeatures> features() override;
    // The list's own result code is not looked at.
    QCoro::Task<QList<PTZPreset>> presets() override;
    QCoro::Task<> start(PTZAction action, double speed) override;
    QCoro::Task<> stop(PTZAction action) override;
    QCoro::Task<> goTo(PTZPreset preset) override;
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    // Never fails.
    QCoro::Task<QList<CameraSetting>> settings() override;
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    // Closes the session; a later operation opens a new one. Harmless twice.
    QCoro::Task<> close() override;

    // What one channel offers, over a session the caller holds (never reopened here): the
    // recorder's infrared read (optional) and the channel's PTZ abilities (its failure is thrown).
    static QCoro::Task<PTZFeatures> features(NVRControlSession *session, int channel);

    int channel() const { return m_channel; }
    bool usesNVRInfrared() const { return m_usesNVRInfrared; }
    bool hasSession() const { return m_session != nullptr; }
    // Sessions opened by the reopen rule so far (tests).
    int reopenings() const { return m_reopenings; }

    // The name of a command text for a message: the text up to its first "&".
    static QString commandName(const QString &command);

private:
    using Response = NVRControlCodec::Response;
    enum class Path { query, ptz, forward };

    // One session call under the reopen rule.
    QCoro::Task<Response> withSession(Path path, QString command);
    QCoro::Task<Response> call(NVRControlSession *session, Path path, QString command);
    QCoro::Task<> openSession();
    void dropSession();

    QCoro::Task<Response> send(std::optional<QString> command, std::optional<qint64> accepted);
    QCoro::Task<> forward(QString command);
    QCoro::Task<QMap<QString, QString>> forwardedFields(QString command);
    QCoro::Task<std::optional<QString>> deleteCode(QString name);

    QCoro::Task<PTZFeatures> featuresNow();
    QCoro::Task<QList<PTZPreset>> presetsNow();
    QCoro::Task<> startNow(PTZAction action);
    QCoro::Task<> stopNow(PTZAction action);
    QCoro::Task<> goToNow(PTZPreset preset);
    QCoro::Task<PTZPreset> savePresetNow(QString name, std::optional<PTZPreset> replacing);
    QCoro::Task<> deletePresetNow(PTZPreset preset);
    QCoro::Task<QList<CameraSetting>> settingsNow();
    QCoro::Task<> changeNow(CameraSettingID setting, CameraSetting::Value value);
    QCoro::Task<> closeNow();

    const QString m_host;
    const quint16 m_port;
    const QString m_username;
    const QString m_password;
    const int m_channel;
    std::unique_ptr<NVRControlSession> m_session;
    bool m_usesNVRInfrared = false;
    int m_reopenings = 0;
    SerialGate m_gate;
};

} // namespace daze
