#pragma once

#include "Devices/PTZ.h"
#include "Model/PTZFeatures.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class CameraList;
class Clock;
class ModelReactions;

// The capability probe of the application model: it schedules the background probe of what
// the cameras offer (PTZ, talk, the NVR's direct-talk route) and merges the answers. Nothing of
// it is saved. Main thread only.
class CapabilityProbe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::CapabilityProbe::FeatureMap ptzFeatures READ ptzFeatures NOTIFY ptzFeaturesChanged)

public:
    using FeatureMap = QHash<QUuid, PTZFeatures>;

    // Delays before a capability probe: start-up leaves the visible cameras the network first;
    // cameras that were just added, edited or imported are probed sooner.
    static constexpr std::chrono::milliseconds kStartupProbeDelay { 3000 };
    static constexpr std::chrono::milliseconds kChangedCameraProbeDelay { 2000 };

    // `enabled`: whether probing runs at all (off in test mode).
    CapabilityProbe(bool enabled, PTZProbe probe, Clock &clock, const CameraList &cameras,
                    ModelReactions &reactions, QObject *parent = nullptr);
    // A waiting probe task ends on its next wake-up (a running pass's answer is dropped).
    ~CapabilityProbe() override;

    // What each camera offers, as the probe learnt it; no entry until probed.
    const FeatureMap &ptzFeatures() const { return m_ptzFeatures; }
    bool enabled() const { return m_enabled; }

    // Asks for the capabilities of these cameras after the delay. One background task does all
    // probing: requests made while it waits join its first pass (the first request's delay
    // alone counts); requests made during a pass get one more pass right after it. Each pass
    // replaces the cameras' ptzFeatures entries with the answer and hands running Foscam NVR
    // channel sources their direct-talk route. Nothing when probing is off or the list is empty.
    void probe(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after);
    // The cameras waiting for the next probe pass.
    const QSet<QUuid> &pending() const { return m_pending; }
    // While the probe task exists (waiting or probing): the delay of the request that started
    // it; nothing once its last pass is merged.
    std::optional<std::chrono::milliseconds> scheduledDelay() const { return m_scheduledDelay; }

    // Drops what was learnt of the camera, without telling.
    void forgetCamera(const QUuid &cameraID) { m_ptzFeatures.remove(cameraID); }

Q_SIGNALS:
    void ptzFeaturesChanged();

private:
    // The one probe task: sleeps out `delay`, then runs passes until nothing is pending.
    static QCoro::Task<> run(QPointer<CapabilityProbe> self, Clock *clock, std::shared_ptr<Cancellation> gone,
                             std::chrono::milliseconds delay);
    void merge(const QSet<QUuid> &cameraIDs, const FeatureMap &answer);

    const bool m_enabled;
    PTZProbe m_probe;
    Clock &m_clock;
    const CameraList &m_cameras;
    ModelReactions &m_reactions;
    FeatureMap m_ptzFeatures;
    QSet<QUuid> m_pending;
    // Set while the probe task exists.
    std::optional<std::chrono::milliseconds> m_scheduledDelay;
    // Cancelled when the probe goes, so a sleeping task wakes at once and ends instead of
    // keeping its timer for the rest of the delay.
    std::shared_ptr<Cancellation> m_gone;
};

} // namespace daze
