#pragma once

#include "Model/CameraConfig.h"
#include "Model/CameraVendor.h"
#include "Model/ClockSyncReport.h"
#include "Model/DetectedCamera.h"
#include "Model/OverlaySettings.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace daze {

// The management client of one device (a Foscam camera, a camera behind a Foscam NVR, a
// Reolink device). Failures are CameraManagementError or the HTTP layer's transport failures
// (HTTPTransportError, CertificateMismatchError). The caller keeps the client alive until
// each awaited operation has finished.
class CameraManaging
{
public:
    virtual ~CameraManaging() = default;

    virtual CameraVendor vendor() const = 0;
    virtual quint16 apiPort() const = 0;

    virtual QCoro::Task<DetectedCamera> detect() = 0;
    // Sets the device clock to the date's wall clock in the zone.
    virtual QCoro::Task<ClockSyncReport> syncClock(QDateTime date, QTimeZone timeZone) = 0;
    virtual QCoro::Task<> rename(QString name) = 0;
    // Nothing when the device has no overlay.
    virtual QCoro::Task<std::optional<OverlaySettings>> overlay() = 0;
    // Sets both switches.
    virtual QCoro::Task<> setOverlay(OverlaySettings settings) = 0;
};

// Opens the management client of one camera (the application model's connector, by vendor and
// transport). Fails with the reason there is none (no saved password, no API answering); the
// caller owns the client and keeps it until its last operation has ended.
using CameraManagementConnector
    = std::function<QCoro::Task<std::unique_ptr<CameraManaging>>(CameraConfig camera)>;

} // namespace daze
