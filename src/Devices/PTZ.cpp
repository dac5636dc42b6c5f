#include "Devices/PTZ.h"

namespace daze {

QCoro::Task<QHash<QUuid, PTZFeatures>> PTZ::probe(QList<CameraConfig> cameras,
                                                  QHash<QUuid, QString> passwords)
{
    Q_UNUSED(cameras);
    Q_UNUSED(passwords);
    co_return QHash<QUuid, PTZFeatures> {};
}

} // namespace daze
