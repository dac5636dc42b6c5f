#pragma once

#include "Model/CameraSetting.h"
#include "Model/PTZFeatures.h"
#include "Model/PTZValues.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace daze {

// One open control connection to one camera: the Foscam camera, Foscam NVR channel, Reolink,
// ONVIF and Lumora NVR drivers implement it. The driver factory opens one; the camera-control
// window drives it and the capability probe asks it for features().
//
// Ownership. The opener holds the driver by std::shared_ptr, and every call it starts keeps a
// copy of that pointer until the call has ended: QCoro cannot cancel a call in flight, so a
// window closed in the middle of one must not free the driver under it. A driver owns its
// client, session or connection.
//
// What callers keep to, so no driver guards against more:
// - One caller at a time, and its calls one after another: the next begins after the previous
//   one has ended (the control window runs every call through its serial gate; the probe calls
//   features() and then close()).
// - At most one action is active. Every start() is followed by exactly one stop() with an equal
//   action, before any other start().
// - close() is called once, and last.
//
// Failures. A driver passes the error of the layer that failed on unchanged (the Foscam and
// Reolink HTTP clients' CameraManagementError, the Foscam NVR session's errors, the Lumora NVR
// server's error, the ONVIF driver's errors); every such class carries the sentence to show in
// what(), so the window shows it without knowing the layer. Whatever the device cannot do throws
// CameraManagementError::notSupported(). Optional information (capabilities, settings) is
// gathered query by query: one failed query only leaves its item out; what the user asked for
// (moves, presets, setting changes) throws.
class PTZControlling
{
public:
    virtual ~PTZControlling() = default;

    // 1. The rules a new preset name must pass (problem()) before savePreset() is called.
    virtual PTZPresetNaming presetNaming() const = 0;
    // 2. What the camera offers now; a failure leaves the capabilities undetermined.
    virtual QCoro::Task<PTZFeatures> features() = 0;
    // 3. The presets the device holds, in the device's order (PTZPreset::ordered() sorts them
    //    for display).
    virtual QCoro::Task<QList<PTZPreset>> presets() = 0;
    // 4. Begins the continuous action. `speed` is a fraction of the device's full speed, 0 to 1;
    //    each driver maps it to its device's scale and clamps it there, or ignores it where the
    //    device's commands take no speed.
    virtual QCoro::Task<> start(PTZAction action, double speed) = 0;
    // 5. Ends the action start() began; passed again because devices stop moves, zoom and focus
    //    with different commands.
    virtual QCoro::Task<> stop(PTZAction action) = 0;
    // 6. Moves to the preset; the whole preset, since devices address presets by number, token
    //    or name.
    virtual QCoro::Task<> goTo(PTZPreset preset) = 0;
    // 7. Stores the current position under `name` (which passed presetNaming()'s rules): a new
    //    preset, or over `replacing` when given. Returns the preset as the device now knows it,
    //    for PTZPreset::list().
    virtual QCoro::Task<PTZPreset> savePreset(QString name, std::optional<PTZPreset> replacing) = 0;
    // 8. Removes the preset from the device.
    virtual QCoro::Task<> deletePreset(PTZPreset preset) = 0;
    // 9. The absolute zoom and focus positions with their ranges; both absent on a device
    //    without absolute positions.
    virtual QCoro::Task<PTZLens> lens() = 0;
    // 10. Moves the axis to an absolute position within the range lens() reported; a device
    //     without absolute positions throws CameraManagementError::notSupported().
    virtual QCoro::Task<> setLens(PTZLensAxis axis, int position) = 0;
    // 11. The adjustable settings with their current values.
    virtual QCoro::Task<QList<CameraSetting>> settings() = 0;
    // 12. Writes one setting.
    virtual QCoro::Task<> change(CameraSettingID setting, CameraSetting::Value value) = 0;
    // 13. Ends the connection, session or login the driver holds. Never throws.
    virtual QCoro::Task<> close() = 0;
};

} // namespace daze
