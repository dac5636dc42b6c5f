#pragma once

#include "Model/CameraSetting.h"
#include "Model/PTZControlling.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Foscam/FoscamXML.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace daze {

// The driver of a Foscam camera reached straight over its CGI: eight moves, zoom and focus,
// presets (which the camera knows by name), what the camera offers, and three settings
// (infrared lights, the status light, the speaker volume).
//
// A plain value around the camera's client: every operation is one or a few independent CGI
// requests, nothing is cached and close() has nothing to end. The camera takes no move speed.
// Failures are the client's CameraManagementError unchanged; preset result codes become
// rejected() with a sentence of their own (checkAdd / checkDelete, which the Foscam NVR
// channel driver shares, as it shares the readers of the settings and the preset list).
class FoscamPTZ final : public PTZControlling
{
public:
    // The most preset slots a Foscam list holds; a larger count is read as this many.
    static constexpr int kMaxPresetSlots = 16;

    explicit FoscamPTZ(FoscamCameraAPI api);

    PTZPresetNaming presetNaming() const override { return PTZPresetNaming::foscam; }
    // Fails when "getProductAllInfo" does; the infrared and volume reads are optional.
    QCoro::Task<PTZFeatures> features() override;
    QCoro::Task<QList<PTZPreset>> presets() override;
    // `speed` is not used: the camera's move commands take none.
    QCoro::Task<> start(PTZAction action, double speed) override;
    QCoro::Task<> stop(PTZAction action) override;
    QCoro::Task<> goTo(PTZPreset preset) override;
    // A rename adds the new name first and deletes the old one after; when that delete fails
    // the new preset is deleted again and the delete's error thrown, so the camera stays as it
    // was. Saving over a preset of the same name deletes first, then adds (no rollback).
    QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) override;
    QCoro::Task<> deletePreset(PTZPreset preset) override;
    // No absolute lens positions; nothing is sent.
    QCoro::Task<PTZLens> lens() override;
    QCoro::Task<> setLens(PTZLensAxis axis, int position) override;
    // Never fails: a read that fails only leaves its setting out.
    QCoro::Task<QList<CameraSetting>> settings() override;
    // notSupported, nothing sent, for a setting it does not offer or a value of the wrong kind.
    QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) override;
    QCoro::Task<> close() override;

    const FoscamCameraAPI &api() const { return m_api; }

    // The command that starts an action ("ptzMoveTopLeft", "zoomIn", ...) and the one that
    // stops it ("ptzStopRun", "zoomStop", "focusStop").
    static QString startCommand(const PTZAction &action);
    static QString stopCommand(const PTZAction &action);

    // A preset result code ("addResult", "deleteResult"; absent allowed): returns for success
    // (0, absent, empty or not a whole decimal), else throws rejected(foscam, sentence).
    static void checkAdd(const std::optional<QString> &code, const QString &name);
    static void checkDelete(const std::optional<QString> &code, const QString &name);

    // A whole decimal as the camera writes it: optional sign, ASCII digits only, 64 bits.
    static std::optional<std::int64_t> wholeNumber(const std::optional<QString> &text);
    // The presets of a list answer, from its count field ("cnt" or "pointNum") and "point0" ...:
    // at most 16 slots, empty names skipped, built-in names marked.
    static QList<PTZPreset> presetList(const FoscamFields &fields, const QString &countField);
    // The infrared choice ("auto", "on", "off") from "getInfraLedConfig" and, in manual mode,
    // "getDevState" (nothing when that read failed: "off").
    static CameraSetting infraredSetting(const FoscamFields &config,
                                         const std::optional<FoscamFields> &devState);
    // Whether "getInfraLedConfig" is in manual mode (so "getDevState" tells the lights' state).
    static bool infraredManual(const FoscamFields &config);
    static std::optional<CameraSetting> statusLightSetting(const FoscamFields &fields);
    static std::optional<CameraSetting> speakerVolumeSetting(const FoscamFields &fields);

private:
    FoscamCameraAPI m_api;
};

} // namespace daze
