#include "App/SystemDetectionNotifier.h"

#include "App/DetectionMonitor.h"

namespace daze {

SystemDetectionNotifier::SystemDetectionNotifier(DetectionMonitor *monitor)
    : m_monitor(monitor)
{ }

void SystemDetectionNotifier::post(const QString &, const QString &, const QString &, const QUuid &,
                                   const QDateTime &)
{ }

} // namespace daze
