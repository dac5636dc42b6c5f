#include "App/DetectionMonitor.h"

namespace daze {

DetectionMonitor::DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(std::move(defaults))
{ }

DetectionMonitor::~DetectionMonitor() = default;

void DetectionMonitor::setOpenRequest(std::optional<OpenRequest> request)
{
    if (request == m_openRequest)
        return;
    m_openRequest = std::move(request);
    Q_EMIT openRequestChanged();
}

void DetectionMonitor::setNotifier(std::shared_ptr<DetectionNotifier> notifier)
{
    if (notifier == m_notifier)
        return;
    m_notifier = std::move(notifier);
    Q_EMIT notifierChanged();
}

DetectionMonitor::Kinds DetectionMonitor::defaultAlertKinds()
{
    return { PlaybackEvent::Kind::person, PlaybackEvent::Kind::vehicle };
}

DetectionMonitor::Kinds DetectionMonitor::alerts(const QUuid &cameraID) const
{
    const auto stored = m_alertKinds.constFind(cameraID);
    return stored == m_alertKinds.constEnd() ? defaultAlertKinds() : *stored;
}

void DetectionMonitor::setAlert(PlaybackEvent::Kind kind, bool on, const QUuid &cameraID)
{
    Kinds kinds = alerts(cameraID);
    if (on)
        kinds.insert(kind);
    else
        kinds.remove(kind);
    // Stored even when it equals the default set: the user's choice, not a fallback.
    const auto stored = m_alertKinds.constFind(cameraID);
    if (stored != m_alertKinds.constEnd() && *stored == kinds)
        return;
    m_alertKinds.insert(cameraID, kinds);
    Q_EMIT alertKindsChanged();
}

void DetectionMonitor::follow(const QList<CameraConfig> &cameras, const std::shared_ptr<CredentialStore> &)
{
    m_names.clear();
    for (const CameraConfig &camera : cameras)
        m_names.insert(camera.id, camera.name);
}

} // namespace daze
