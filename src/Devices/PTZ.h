#pragma once

#include "Model/CameraConfig.h"
#include "Model/PTZFeatures.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>

namespace daze {

// The capability probe as the application model calls it: the cameras to probe and the stored
// password of each (a camera without an entry has none) in, the features of every camera it
// could learn out. It never fails; an unreachable camera is simply absent from the answer.
using PTZProbe = std::function<QCoro::Task<QHash<QUuid, PTZFeatures>>(QList<CameraConfig> cameras,
                                                                      QHash<QUuid, QString> passwords)>;

// The device-control entry points shared by the camera-control window and the capability probe.
class PTZ
{
public:
    PTZ() = delete;

    // Contacts each camera (or the recorder that serves it) once and returns what it offers.
    // No driver is wired in yet, so it learns nothing: every camera is absent from the answer,
    // which the model reads as "offers no controls and no talk".
    static QCoro::Task<QHash<QUuid, PTZFeatures>> probe(QList<CameraConfig> cameras,
                                                        QHash<QUuid, QString> passwords);
};

} // namespace daze
