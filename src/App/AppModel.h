#pragma once

#include "App/CameraList.h"
#include "App/CapabilityProbe.h"
#include "App/DetectionMonitor.h"
#include "App/LayoutBook.h"
#include "App/LiveSourceFactory.h"
#include "App/LiveView.h"
#include "App/ModelChanges.h"
#include "App/TalkController.h"
#include "Devices/DeviceManagement.h"
#include "Devices/PTZ.h"
#include "Devices/RecorderImport.h"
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
    // How the device operations reach the devices. Empty members: the application's defaults.
    ManagementServices management;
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

    // ---- Device management and adding recorders (AppModelDevices.cpp) ----
    //
    // The model-free operations live in DeviceManagement and RecorderImport; these are the same
    // by name. Imports add cameras to the list, never to a slot.

    const ManagementServices &managementServices() const { return m_management; }

    // Opens the management client of a camera with its stored password, from any task. It holds
    // the credential store (not the model) and reads it on a worker thread; none stored fails with
    // ManagementError::noStoredPassword and connects nothing, a store that cannot be read with
    // its own message.
    CameraManagementConnector managementConnector() const;
    // Computed from the cameras on every call.
    QList<ClockSyncTarget> clockSyncTargets() const;
    QList<CameraConfig> directCameras() const;

    static QCoro::Task<std::unique_ptr<CameraManaging>>
    connectForManagement(CameraConfig camera, QString password, ManagementServices services = {});
    static QCoro::Task<> renameOnDevice(CameraConfig camera, QString password, QString name,
                                        ManagementServices services = {});
    static QCoro::Task<> applyOverlay(CameraConfig camera, QString password, OverlaySettings settings,
                                      ManagementServices services = {});
    static QCoro::Task<CameraDetails> loadDetails(CameraConfig camera, QString password,
                                                  ManagementServices services = {});
    static QCoro::Task<CameraDetails> foscamNVRDetails(NVRControlSession *session, int channel);
    // The Reolink client with a working login (HTTPS first), for the Reolink NVR sheet and drivers.
    static QCoro::Task<std::unique_ptr<ReolinkCameraAPI>>
    connectReolink(QString host, QString username, QString password, ManagementServices services = {});

    // The enabled channels of a Foscam NVR, each marked when a camera of the same host text, port
    // and index is configured. The sheet adds the chosen ones with cameraList().addCamera().
    QCoro::Task<FoscamNVRDiscovery> discoverFoscamNVR(QString host, quint16 port, QString username,
                                                      QString password);
    // Adds the ticked, online channels not yet configured (same host text and channel), in
    // discovery order, in one change of the list with one write of the password.
    ReolinkNVRAddResult addReolinkNVRChannels(const QString &host, const QString &username,
                                              const QString &password, const ReolinkNVRDiscovery &discovery,
                                              const QSet<qint64> &channels);
    static QCoro::Task<LumoraNVRDiscovery> discoverLumoraNVR(QString host, quint16 httpsPort,
                                                             QString fingerprint, QString username,
                                                             QString password,
                                                             ManagementServices services = {});
    // Makes the device token (its failure changes nothing), signs the session out, then renews the
    // ticked cameras already configured (same host text, HTTPS port and camera id) and adds the
    // rest, each with the device token as its password.
    QCoro::Task<LumoraNVRAddResult> addLumoraNVRCameras(LumoraNVRDiscovery discovery,
                                                        QSet<QString> cameraIDs);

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
    ManagementServices m_management;
};

} // namespace daze
