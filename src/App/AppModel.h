#pragma once

#include "App/CameraList.h"
#include "App/CapabilityProbe.h"
#include "App/DetectionMonitor.h"
#include "App/LayoutBook.h"
#include "App/LiveSourceFactory.h"
#include "App/LiveView.h"
#include "App/ModelChanges.h"
#include "App/TalkController.h"
#include "Devices/PTZ.h"
#include "Storage/CredentialStore.h"
#include "Storage/KeyValueStore.h"
#include "Storage/SettingsStore.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace daze {

class Clock;
class TrustStore;

// What the model works with besides its two stores. Each member left empty gets the running
// application's default; tests replace what they need to watch.
struct AppModelServices
{
    // Builds the live source of a camera. Empty: no live source is ever built (the running
    // application passes LiveSourceFactory::standard()).
    std::shared_ptr<LiveSourceFactory> sourceFactory;
    // Empty: a new, idle controller.
    std::unique_ptr<TalkController> talk;
    // The user settings of the detection monitor. Empty: the application's settings file.
    std::shared_ptr<KeyValueStore> detectionDefaults;
    // Where the certificate pins of removed cameras' hosts are forgotten. Empty: nowhere.
    TrustStore *trustStore = nullptr;
    // The capability probe. Empty: PTZ::probe.
    PTZProbe probe;
    // What the capability probe's delays are slept on. Empty: Clock::system().
    Clock *clock = nullptr;
};

// The composition root of the application's main-thread state. Its parts each hold one concern
// with its own operations and change signals:
//
//   cameraList()     the cameras, their passwords and preset orders, the add-camera request
//   layouts()        the current layout, slot maps, exclusions, favourites, custom layouts
//   live()           focus, live suspension, the live sources, listening and talk routing
//   capabilities()   the capability probe's scheduling and its merged answers
//
// The root wires their reactions so that every operation that changes saved data goes in one
// order: change the state (a camera's password goes to the credential store with it), tell
// observers, save the whole state as one document, bring the live sources in line with the
// visible slots, ask for a capability probe where cameras were added or edited. Focus,
// listening, live suspension, sources, capability results and the add-camera request are never
// saved. The saved state is read once, when the model is built; nothing is left to save at quit.
// It also owns the talk controller, the detection monitor and both stores for the whole run.
//
// Main thread only. Every observable value has a change signal on its part, emitted only when
// the value really changed, after the operation's whole state change (in every part it
// touched) and before it saves. Slots may read the model; they should not call its operations
// directly (queue them), as the operation that signalled is still running.
class AppModel : public QObject, private ModelReactions
{
    Q_OBJECT

public:
    using Services = AppModelServices;

    static constexpr std::chrono::milliseconds kStartupProbeDelay = CapabilityProbe::kStartupProbeDelay;
    static constexpr std::chrono::milliseconds kChangedCameraProbeDelay
        = CapabilityProbe::kChangedCameraProbeDelay;

    // Loads the saved state, starts the live sources of the visible slots and asks for a
    // capability probe of every camera in 3 s. It neither repairs the slot maps nor saves.
    AppModel(std::shared_ptr<CredentialStore> credentialStore, std::shared_ptr<SettingsStore> settingsStore,
             bool probesPTZ, Services services = {}, QObject *parent = nullptr);
    // Releases what the model owns; it stops no source. A waiting capability probe task ends
    // on its next wake-up (a running pass's answer is dropped).
    ~AppModel() override;

    CameraList &cameraList() const { return *m_cameraList; }
    LayoutBook &layouts() const { return *m_layouts; }
    LiveView &live() const { return *m_live; }
    CapabilityProbe &capabilities() const { return *m_capabilities; }

    TalkController &talk() const { return *m_talk; }
    DetectionMonitor &detections() const { return *m_detections; }
    const std::shared_ptr<CredentialStore> &credentialStore() const { return m_credentialStore; }
    SettingsStore &settingsStore() const { return *m_settingsStore; }
    // The user settings the detection monitor and the playback screen keep their choices in.
    const std::shared_ptr<KeyValueStore> &detectionDefaults() const { return m_detectionDefaults; }

private:
    // ModelReactions
    ModelChanges::Snapshot observe() const override { return m_changes.snapshot(); }
    void save() override;
    void reconcileSources() override;
    void probe(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after) override;
    void forgetCamera(const QUuid &cameraID) override;
    void cameraReplaced(const QUuid &cameraID) override;
    void focusLeft(std::optional<int> slot) override;
    void capabilitiesLearnt(const QSet<QUuid> &cameraIDs) override;

    std::shared_ptr<CredentialStore> m_credentialStore;
    std::shared_ptr<SettingsStore> m_settingsStore;
    std::shared_ptr<KeyValueStore> m_detectionDefaults;
    TalkController *m_talk; // child
    DetectionMonitor *m_detections; // child
    // Children, built in this order (each reads the ones before it).
    CameraList *m_cameraList;
    LayoutBook *m_layouts;
    CapabilityProbe *m_capabilities;
    LiveView *m_live;
    ModelChanges m_changes;
};

} // namespace daze
