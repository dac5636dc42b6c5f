#pragma once

#include "App/DetectionMonitor.h"
#include "App/LiveSourceFactory.h"
#include "App/TalkController.h"
#include "Devices/PTZ.h"
#include "Model/CameraConfig.h"
#include "Model/CustomGridLayout.h"
#include "Model/GridLayout.h"
#include "Model/LayoutSelection.h"
#include "Model/PTZFeatures.h"
#include "Storage/CameraListFile.h"
#include "Storage/CredentialStore.h"
#include "Storage/KeyValueStore.h"
#include "Storage/SettingsStore.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class Clock;
class TrustStore;
class VideoCameraSource;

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

// The one application model every screen acts through. It owns the camera list, the layout
// state (current layout, the slot map and exclusions of every layout, favourites, custom
// layouts) and the PTZ preset orders, and saves all of it as one document after every change;
// it keeps one live source per camera in a visible slot, and owns the talk controller, the
// detection monitor and both stores for the whole run.
//
// Every operation that changes saved data goes in one order: change the state (a camera's
// password goes to the credential store with it), tell observers, save the whole state,
// bring the live sources in line with the visible slots, ask for a capability probe where
// cameras were added or edited. Focus, listening, live suspension, sources, capability results
// and the add-camera request are never saved. The saved state is read once, when the model is
// built; nothing is left to save at quit.
//
// Main thread only. Each observable value has a change signal, emitted only when the value
// really changed (sourcesChanged() on every change of the source map), after the operation's
// state change is complete and before it saves. Slots may read the model; they should not call
// its operations directly (queue them), as the operation that signalled is still running.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<daze::CameraConfig> cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(daze::LayoutSelection layout READ layout NOTIFY layoutChanged)
    Q_PROPERTY(QList<daze::CustomGridLayout> customLayouts READ customLayouts NOTIFY customLayoutsChanged)
    Q_PROPERTY(daze::AppModel::PresetOrders presetOrders READ presetOrders NOTIFY presetOrdersChanged)
    Q_PROPERTY(
        QList<daze::LayoutSelection> favoriteLayouts READ favoriteLayouts NOTIFY favoriteLayoutsChanged)
    Q_PROPERTY(std::optional<int> focusedSlot READ focusedSlot WRITE setFocusedSlot NOTIFY focusedSlotChanged)
    Q_PROPERTY(bool liveSuspended READ liveSuspended WRITE setLiveSuspended NOTIFY liveSuspendedChanged)
    Q_PROPERTY(std::optional<QUuid> listeningCameraID READ listeningCameraID NOTIFY listeningCameraIDChanged)
    Q_PROPERTY(bool addCameraRequested READ addCameraRequested WRITE setAddCameraRequested NOTIFY
                   addCameraRequestedChanged)
    Q_PROPERTY(daze::AppModel::FeatureMap ptzFeatures READ ptzFeatures NOTIFY ptzFeaturesChanged)
    Q_PROPERTY(daze::AppModel::SlotMap slotAssignments READ slotAssignments NOTIFY slotAssignmentsChanged)
    Q_PROPERTY(daze::GridShape gridShape READ gridShape NOTIFY gridShapeChanged)
    Q_PROPERTY(bool canFillEmptyTiles READ canFillEmptyTiles NOTIFY canFillEmptyTilesChanged)
    Q_PROPERTY(
        QList<daze::CameraConfig> unassignedCameras READ unassignedCameras NOTIFY unassignedCamerasChanged)

public:
    using SlotMap = QMap<int, QUuid>; // slot index -> camera
    using PresetOrders = QMap<QUuid, QStringList>; // camera -> preset identifiers in the user's order
    using FeatureMap = QHash<QUuid, PTZFeatures>;
    using SourceMap = QMap<QUuid, VideoCameraSource *>;

    using Services = AppModelServices;

    // Delays before a capability probe: start-up leaves the visible cameras the network first;
    // cameras that were just added, edited or imported are probed sooner.
    static constexpr std::chrono::milliseconds kStartupProbeDelay { 3000 };
    static constexpr std::chrono::milliseconds kChangedCameraProbeDelay { 2000 };

    // Loads the saved state, starts the live sources of the visible slots and asks for a
    // capability probe of every camera in 3 s. It neither repairs the slot maps nor saves.
    AppModel(std::shared_ptr<CredentialStore> credentialStore, std::shared_ptr<SettingsStore> settingsStore,
             bool probesPTZ, Services services = {}, QObject *parent = nullptr);
    // Releases what the model owns; it stops no source. A waiting capability probe task ends
    // on its next wake-up (a running pass's answer is dropped).
    ~AppModel() override;

    // --- Observable state -------------------------------------------------------------------

    // All configured cameras in the user's order; passwords are never part of them.
    const QList<CameraConfig> &cameras() const { return m_cameras; }
    const LayoutSelection &layout() const { return m_layout; }
    // In the user's order; an edited layout keeps its place.
    const QList<CustomGridLayout> &customLayouts() const { return m_customLayouts; }
    const PresetOrders &presetOrders() const { return m_presetOrders; }
    // In the order the user added them.
    const QList<LayoutSelection> &favoriteLayouts() const { return m_favoriteLayouts; }
    // The slot shown alone and on the main stream.
    const std::optional<int> &focusedSlot() const { return m_focusedSlot; }
    // True while the recorded-playback screen is shown; then no live source runs.
    bool liveSuspended() const { return m_liveSuspended; }
    // The live source of each camera in a visible slot.
    const SourceMap &sources() const { return m_sources; }
    // The one camera whose sound plays.
    const std::optional<QUuid> &listeningCameraID() const { return m_listeningCameraID; }
    // Raised by the grid when the user clicks an empty tile while no camera is left to place,
    // so the settings open their new-camera form; the settings clear it when they do.
    bool addCameraRequested() const { return m_addCameraRequested; }
    void setAddCameraRequested(bool requested);
    // What each camera offers, as the capability probe learnt it; no entry until probed.
    const FeatureMap &ptzFeatures() const { return m_ptzFeatures; }
    // Whether capability probing runs at all (off in test mode).
    bool probesPTZ() const { return m_probesPTZ; }

    TalkController &talk() const { return *m_talk; }
    DetectionMonitor &detections() const { return *m_detections; }
    const std::shared_ptr<CredentialStore> &credentialStore() const { return m_credentialStore; }
    SettingsStore &settingsStore() const { return *m_settingsStore; }

    // --- Cameras ------------------------------------------------------------------------------
    // Each returns the credential store's failure when the password could not be written (the
    // camera change itself stands), and also announces it with passwordWriteFailed(), so the
    // user who asked is told. Nothing is returned when the password was written or none was
    // to be written.

    // Appends the camera (an existing id is not looked for; callers make a fresh UUID) and
    // stores a non-empty password under its id. The camera sits in no slot yet.
    std::optional<SecretStoreError> addCamera(const CameraConfig &camera, const QString &password);
    // Replaces the first camera with that id; a given password (even an empty one) replaces
    // the stored one, none keeps it. The camera's source is rebuilt from the new record.
    // An id that is not configured changes nothing.
    std::optional<SecretStoreError> updateCamera(const CameraConfig &camera,
                                                 const std::optional<QString> &newPassword);
    // Removes every camera with that id, its slots, exclusions, password, source, capability
    // result and preset order, stops a talk to it, and forgets the certificate pins of its host
    // unless another camera still uses that host. An id that is not configured still clears
    // whatever is kept under it.
    std::optional<SecretStoreError> removeCamera(const QUuid &id);
    // Forgets the certificate pins of every port of the host. Saving a camera in the camera form
    // calls it for the camera's host: that is how the user accepts a device's new certificate.
    // Nothing without a trust store.
    void forgetTrustedCertificates(const QString &host);

    // What an import did.
    struct ImportResult
    {
        QList<CameraConfig> added; // in input order
        int duplicates = 0; // entries skipped because their camera was already configured
        // Cameras added whose password could not be stored (in input order), and the first
        // failure; the import's report says so.
        QList<QUuid> passwordsNotStored;
        std::optional<SecretStoreError> passwordFailure;
    };
    // Appends the cameras of a camera-list file that are not configured yet (by
    // CameraListFile::identity; the first of several equal entries wins) and stores the
    // passwords they carry, even empty ones. When something was added: saves, brings the
    // sources in line and asks for a probe of the added cameras in 2 s; otherwise changes
    // nothing. Password failures are reported in the result, not by passwordWriteFailed().
    ImportResult importCameras(const QList<CameraListFile::Entry> &entries);

    // Sets the camera's preset order; an empty order removes its entry.
    void setPresetOrder(const QStringList &order, const QUuid &cameraID);

    // --- Live view -------------------------------------------------------------------------

    // Suspending stops every live source; resuming starts the visible ones again. The current
    // value does nothing.
    void setLiveSuspended(bool suspended);
    // Focuses a slot (none leaves focus), then brings the sources in line, also when unchanged.
    void setFocusedSlot(std::optional<int> slot);
    // Brings the live sources in line with the visible slots of the current layout: one source
    // per camera in a slot below the layout's cell count (none while live view is suspended),
    // on the main stream when its slot is focused or the layout has one cell, else on the
    // sub-stream. Sources no longer wanted are stopped and dropped first (with their listening
    // and any talk to them); each wanted one then gets its stream, start() and its listening,
    // in that order, so a running source whose stream did not change is not disturbed.
    void reconcileSources();
    // Plays the sound of one camera (none: of no camera); the previous one falls silent.
    void listen(const std::optional<QUuid> &cameraID);
    // Stops any talk; starts talking to the camera unless it was the one talked to.
    void toggleTalk(const QUuid &cameraID);
    // Whether the camera's tile offers talk: the probe said it can, and its live source can now.
    bool canTalk(const QUuid &cameraID) const;

    // --- Layouts, slots and favourites --------------------------------------------------------

    // Switches the layout (leaving focus when it is another one); in every case moves the
    // layout's assignments beyond its tile count into its lowest free slots.
    void setLayout(const LayoutSelection &layout);
    // Adds the layout to the end of the favourites, or removes its first entry.
    void toggleFavorite(const LayoutSelection &layout);
    // A built-in layout's tile count in digits; a custom layout's name ("Custom" when gone).
    QString shortName(const LayoutSelection &layout) const;
    // A custom layout whose definition is gone counts 4 tiles.
    int tileCount(const LayoutSelection &layout) const;
    // The current layout's shape; a custom layout that is gone has the four-tile shape.
    GridShape gridShape() const;
    // The current layout's slot map; out-of-range slots included.
    SlotMap slotAssignments() const;
    // Whether "Fill Empty Tiles" would place a camera.
    bool canFillEmptyTiles() const;
    // Puts the cameras not shown in the current layout (and not taken out of it) into its empty
    // slots, cameras shown in no other layout first, in ascending slot order.
    void fillEmptyTiles();
    // Inserts or replaces (in place) a custom layout, and moves its assignments that no longer
    // fit into free slots. Does not switch to it.
    void saveCustomLayout(const CustomGridLayout &layout);
    // Removes a custom layout and everything kept for it; the four-tile layout replaces it when
    // it was current.
    void deleteCustomLayout(const QUuid &id);
    // Puts the camera into a slot of the current layout. A camera already in another visible
    // slot swaps places with the slot's camera instead.
    void assign(const QUuid &cameraID, int slot);
    // Exchanges two slots of the current layout.
    void swapSlots(int a, int b);
    // Empties a slot and keeps its camera out of this layout's fill.
    void clearSlot(int slot);
    // The configured camera in a slot of the current layout.
    std::optional<CameraConfig> cameraForSlot(int slot) const;
    // The live source of the camera in a slot, or null.
    VideoCameraSource *sourceForSlot(int slot) const;
    // The cameras, in list order, that have no slot in the current layout.
    QList<CameraConfig> unassignedCameras() const;

    // --- Capability probe ----------------------------------------------------------------------

    // Asks for the capabilities of these cameras after the delay. One background task does all
    // probing: requests made while it waits join its first pass (the first request's delay
    // alone counts); requests made during a pass get one more pass right after it. Each pass
    // replaces the cameras' ptzFeatures entries with the answer and hands running Foscam NVR
    // channel sources their direct-talk route. Nothing when probing is off or the list is empty.
    void probePTZ(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after);
    // The cameras waiting for the next probe pass.
    const QSet<QUuid> &pendingPTZProbe() const { return m_pendingPTZProbe; }
    // While the probe task exists (waiting or probing): the delay of the request that started
    // it; nothing once its last pass is merged.
    std::optional<std::chrono::milliseconds> scheduledPTZProbeDelay() const { return m_scheduledProbeDelay; }

Q_SIGNALS:
    void camerasChanged();
    void layoutChanged();
    void customLayoutsChanged();
    void presetOrdersChanged();
    void favoriteLayoutsChanged();
    void focusedSlotChanged();
    void liveSuspendedChanged(bool suspended);
    void sourcesChanged();
    void listeningCameraIDChanged();
    void addCameraRequestedChanged(bool requested);
    void ptzFeaturesChanged();
    // The slot map or exclusions of any layout changed.
    void assignmentsChanged();
    // Derived values, each signalled when its value changed.
    void slotAssignmentsChanged();
    void gridShapeChanged();
    void canFillEmptyTilesChanged(bool canFill);
    void unassignedCamerasChanged();
    // A password could not be written to (or removed from) the credential store; the message
    // is the store's, fit to show as it stands.
    void passwordWriteFailed(const QUuid &cameraID, const QString &message);

private:
    struct Observed;
    Observed observe() const;
    // Emits the change signal of every value that differs from `before`.
    void publish(const Observed &before);

    // Writes the whole saved state.
    void persist();
    const CustomGridLayout *customLayout(const QUuid &id) const;
    void repairOutOfRangeAssignments(const LayoutSelection &layout);
    QList<CameraConfig> fillCandidates() const;
    // Stops the camera's source and lets it go; sourcesChanged() unless `quietly`.
    bool dropSource(const QUuid &cameraID, bool quietly = false);
    // The stream a wanted camera should be on.
    bool wantsSubStream(const QUuid &cameraID, const SlotMap &slots, qsizetype cellCount) const;
    std::optional<DirectTalkRoute> directTalkRoute(const QUuid &cameraID) const;

    // The one probe task: sleeps out `delay`, then runs passes until nothing is pending.
    static QCoro::Task<> runPTZProbes(QPointer<AppModel> model, Clock *clock,
                                      std::shared_ptr<Cancellation> modelGone,
                                      std::chrono::milliseconds delay);
    void mergePTZAnswer(const QSet<QUuid> &cameraIDs, const QHash<QUuid, PTZFeatures> &answer);
    static std::optional<SecretStoreError> passwordWritten(const SecretWrite &write);

    // Saved.
    QList<CameraConfig> m_cameras;
    LayoutSelection m_layout = LayoutSelection::four();
    QList<CustomGridLayout> m_customLayouts;
    PresetOrders m_presetOrders;
    QMap<LayoutSelection, SlotMap> m_assignmentsByLayout;
    QMap<LayoutSelection, QSet<QUuid>> m_excludedCamerasByLayout;
    QList<LayoutSelection> m_favoriteLayouts;
    // Not saved.
    std::optional<int> m_focusedSlot;
    bool m_liveSuspended = false;
    SourceMap m_sources;
    std::optional<QUuid> m_listeningCameraID;
    bool m_addCameraRequested = false;
    FeatureMap m_ptzFeatures;
    const bool m_probesPTZ;
    QSet<QUuid> m_pendingPTZProbe;
    // Set while the probe task exists.
    std::optional<std::chrono::milliseconds> m_scheduledProbeDelay;
    // Cancelled when the model goes, so a sleeping probe task wakes at once and ends instead of
    // keeping its timer for the rest of the delay.
    std::shared_ptr<Cancellation> m_gone;

    std::shared_ptr<CredentialStore> m_credentialStore;
    std::shared_ptr<SettingsStore> m_settingsStore;
    std::shared_ptr<LiveSourceFactory> m_sourceFactory;
    TalkController *m_talk; // child
    DetectionMonitor *m_detections; // child
    TrustStore *m_trustStore;
    PTZProbe m_probe;
    Clock *m_clock;
};

} // namespace daze
