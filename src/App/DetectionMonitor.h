#pragma once

#include "Model/CameraConfig.h"
#include "Model/DetectionNotifier.h"
#include "Model/PlaybackEvent.h"
#include "Storage/CredentialStore.h"
#include "Storage/KeyValueStore.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <memory>
#include <optional>

namespace daze {

// Follows the live detection streams of the Lumora NVR servers that serve configured cameras
// and turns them into the detections going on per camera (the tiles' badges), user
// notifications for the kinds enabled per camera, and a request to open recorded playback at a
// clicked notification.
//
// Only its outside is in place: no server is followed yet, so nothing is ever detected or
// posted, and the per-camera alert kinds live for the run only.
//
// Main thread only. Observable values signal only a real change.
class DetectionMonitor : public QObject
{
    Q_OBJECT

public:
    using Kinds = QSet<PlaybackEvent::Kind>;

    // A request to open the recordings of a camera at a detection, set when the user clicks
    // its notification and taken (set back to none) by the playback screen.
    struct OpenRequest
    {
        QUuid cameraID;
        QDateTime start;

        bool operator==(const OpenRequest &) const = default;
    };

    // defaults: the user settings the per-camera alert kinds belong in.
    explicit DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, QObject *parent = nullptr);
    ~DetectionMonitor() override;

    // Kinds going on right now per camera; a camera with nothing going on has no entry.
    const QHash<QUuid, Kinds> &active() const { return m_active; }
    // Raised on every recomputation of `active`, changed or not.
    int revision() const { return m_revision; }

    const std::optional<OpenRequest> &openRequest() const { return m_openRequest; }
    void setOpenRequest(std::optional<OpenRequest> request);

    // The poster of notifications; while none, nothing is posted. The monitor owns it.
    DetectionNotifier *notifier() const { return m_notifier.get(); }
    void setNotifier(std::shared_ptr<DetectionNotifier> notifier);

    // Person and vehicle: the kinds of a camera whose choice the user never changed.
    static Kinds defaultAlertKinds();
    // The kinds that raise a notification for the camera: its stored set, else the default.
    Kinds alerts(const QUuid &cameraID) const;
    // Switches one kind on or off for the camera, starting from alerts(cameraID).
    void setAlert(PlaybackEvent::Kind kind, bool on, const QUuid &cameraID);
    const QHash<QUuid, Kinds> &alertKinds() const { return m_alertKinds; }

    // Called with the whole camera list whenever it changes: refreshes the camera names and
    // the followed servers.
    void follow(const QList<CameraConfig> &cameras, const std::shared_ptr<CredentialStore> &credentials);

Q_SIGNALS:
    void activeChanged();
    void revisionChanged(int revision);
    void openRequestChanged();
    void notifierChanged();
    void alertKindsChanged();

private:
    std::shared_ptr<KeyValueStore> m_defaults;
    QHash<QUuid, Kinds> m_active;
    int m_revision = 0;
    std::optional<OpenRequest> m_openRequest;
    std::shared_ptr<DetectionNotifier> m_notifier;
    QHash<QUuid, Kinds> m_alertKinds;
    QHash<QUuid, QString> m_names;
};

} // namespace daze
