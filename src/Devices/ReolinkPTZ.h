#pragma once

#include "Model/PTZControlling.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace daze {

class ReolinkCameraAPI;

// The driver of a Reolink camera (channel 0) or of one channel of a Reolink NVR, over the
// device's HTTP JSON client: moves, zoom and focus at a speed, presets in numbered slots,
// absolute lens positions and the channel's settings. The vocabulary (abilities, setting reads
// and writes, "PtzCtrl" operations) is ReolinkPTZTables'; this class only drives the client.
//
// Login: the driver holds one of the client's operation counts from open() to close(), so the
// client stays signed in between commands and signs out at close(). When the login in open()
// failed the driver holds none, and close() gives none back (the client then signs in and out
// around each command).
//
// Main thread; held by std::shared_ptr by its opener (see PTZControlling).
class ReolinkPTZ final : public PTZControlling
{
public:
    // The speed scale of "PtzCtrl": 1 (slowest) to 64.
    static constexpr int kMaxSpeed = 64;
    // The speed of a move to a preset.
    static constexpr int kPresetSpeed = 32;

    // Never fails: a refused or failed login is dropped here and shows at the first command.
    static QCoro::Task<std::shared_ptr<ReolinkPTZ>> open(std::shared_ptr<ReolinkCameraAPI> api, int channel,
                                                         QString username);
    ~ReolinkPTZ() override;

    PTZPresetNaming presetNaming() const override { return PTZPresetNaming::reolink; }
    // Every flag false for a channel the device does not list.
    QCoro::Task<PTZFeatures> features() override;
    QCoro::Task<QList<PTZPreset>> presets() override;
    QCoro::Task<> start(PTZAction action, double speed) override;
    // One "Stop" for every action.
    QCoro::Task<> stop(PTZAction action) override;
    // Sends nothing for an id that is not a whole number.
    QCoro::Task<> goTo(PTZPreset preset) override;
    // A new preset takes the lowest free slot; rejected "every preset slot is in use" when none.
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    // The ids the channel offers are asked once, then kept.
    QCoro::Task<QList<CameraSetting>> settings() override;
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    // Gives back the count open() took, when it took one; harmless twice.
    QCoro::Task<> close() override;

    int channel() const { return m_channel; }
    bool holdsLogin() const { return m_holdsCount; }
    const std::shared_ptr<ReolinkCameraAPI> &api() const { return m_api; }

    // A fraction of full speed (0 to 1) on the device's scale: ×64, halves rounded away from
    // zero, then kept within 1...64 (NaN is the slowest).
    static int deviceSpeed(double speed);
    // A preset id as the device numbers it: optional sign, digits only.
    static std::optional<qint64> presetNumber(const QString &id);

private:
    ReolinkPTZ(std::shared_ptr<ReolinkCameraAPI> api, int channel, QString username, bool holdsCount);

    std::shared_ptr<ReolinkCameraAPI> m_api;
    const int m_channel;
    const QString m_username;
    std::optional<QList<CameraSettingID>> m_settingIDCache;
    bool m_holdsCount;
};

} // namespace daze
