#pragma once

#include "Model/DetectionNotifier.h"

#include <QPointer>

namespace daze {

class DetectionMonitor;

// The desktop's notification poster for the detection monitor: it posts each detection as a
// desktop notification and turns a click into the monitor's open request. It refers to the
// monitor weakly, since the monitor owns it.
//
// Not connected to the notification service yet: it posts nothing.
class SystemDetectionNotifier final : public DetectionNotifier
{
public:
    explicit SystemDetectionNotifier(DetectionMonitor *monitor);

    void post(const QString &id, const QString &title, const QString &body, const QUuid &cameraID,
              const QDateTime &start) override;

    DetectionMonitor *monitor() const { return m_monitor.data(); }

private:
    QPointer<DetectionMonitor> m_monitor;
};

} // namespace daze
