#pragma once

#include "Model/CameraConfig.h"
#include "Model/PTZControlling.h"
#include "Model/PTZFeatures.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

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

    // Opens the driver that fits the camera, given its stored password (for a camera of the
    // Lumora NVR server, the server's device token). The caller owns the driver and closes it.
    // Fails with the opening driver's error unchanged. Cameras of the Lumora NVR server get
    // LumoraNVRPTZ; the other transports have no driver wired in yet and fail with
    // CameraManagementError::notSupported.
    static QCoro::Task<std::shared_ptr<PTZControlling>> connect(CameraConfig camera, QString password);

    // Contacts each camera (or the recorder that serves it) once, one after another, and returns
    // what it offers. A camera of the Lumora NVR server with a stored token is asked for its
    // controls over the server's pinned transport; a camera without a token is skipped. Only
    // cameras offering pan/tilt, zoom, focus, settings or talk are in the answer (presets or
    // speed alone do not count). Cameras of the other transports are not probed yet.
    static QCoro::Task<QHash<QUuid, PTZFeatures>> probe(QList<CameraConfig> cameras,
                                                        QHash<QUuid, QString> passwords);
};

} // namespace daze
