/*
 * Builds the application's parts from the saved state and the injected services, then writes them
 * back on save. The constructor loads the state once and splits its layout entries into the two
 * maps LayoutBook takes. It then creates the camera list, layout book, capability probe and live
 * view in that order, each taking references to the ones before it, and fills in defaults for any
 * service left empty. It registers the change watches, reconciles live sources and schedules a
 * probe of every saved camera. The remaining methods rebuild a PersistedState or forward a camera
 * event to the parts concerned.
 */
#include "App/AppModel.h"

#include "Base/Clock.h"
#include "Storage/SettingsFileStore.h"

#include <algorithm>
#include <utility>

namespace daze {

AppModel::AppModel(std::shared_ptr<CredentialStore> credentialStore,
                   std::shared_ptr<SettingsStore> settingsStore, bool probesPTZ, Services services,
                   QObject *parent)
    : QObject(parent)
    , m_credentialStore(std::move(credentialStore))
    , m_settingsStore(std::move(settingsStore))
    , m_talk(services.talk ? services.talk.release() : new TalkController)
{
    m_management = std::move(services.management);
    // The talk controller, whether injected or created here, becomes a child of this object, so
    // the Qt object tree owns it from here on.
    m_talk->setParent(this);
    std::shared_ptr<KeyValueStore> detectionDefaults = std::move(services.detectionDefaults);
    if (!detectionDefaults)
        detectionDefaults
            = std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kIdentifier));
    // Copied into the member before the move on the next line; swapping these two lines would
    // leave m_detectionDefaults null.
    m_detectionDefaults = detectionDefaults;
    m_detections = new DetectionMonitor(std::move(detectionDefaults), this);

    const PersistedState state = m_settingsStore->load();
    LayoutBook::Saved layouts;
    layouts.layout = state.layout;
    layouts.customLayouts = state.customLayouts;
    layouts.favoriteLayouts = state.favoriteLayouts;
    // Two entries for one layout: the later one wins, slots and exclusions alike.
    for (const LayoutAssignments &entry : state.layoutAssignments) {
        layouts.assignmentsByLayout.insert(entry.layout, entry.slots);
        layouts.excludedCamerasByLayout.insert(entry.layout, entry.excludedCameras);
    }

    // Construction order matters: LayoutBook needs the camera list, CapabilityProbe needs the
    // camera list, and LiveView needs all three plus the talk controller.
    m_cameraList = new CameraList(state.cameras, state.presetOrders, m_credentialStore, services.trustStore,
                                  *this, this);
    m_layouts = new LayoutBook(std::move(layouts), *m_cameraList, *this, this);
    // Without an injected probe, the default calls PTZ::probe; without an injected clock, the
    // system clock is used.
    m_capabilities = new CapabilityProbe(
        probesPTZ,
        services.probe ? std::move(services.probe)
                       : PTZProbe([](QList<CameraConfig> cameras, QHash<QUuid, QString> passwords) {
                             return PTZ::probe(std::move(cameras), std::move(passwords));
                         }),
        services.clock ? *services.clock : Clock::system(), *m_cameraList, *this, this);
    m_live = new LiveView(std::move(services.sourceFactory), *m_talk, *m_cameraList, *m_layouts,
                          *m_capabilities, *this, this);

    // The order observers hear of the changes of one operation.
    m_changes.watch(m_cameraList, &CameraList::cameras, &CameraList::camerasChanged);
    m_changes.watch(m_layouts, &LayoutBook::layout, &LayoutBook::layoutChanged);
    m_changes.watch(m_layouts, &LayoutBook::customLayouts, &LayoutBook::customLayoutsChanged);
    m_changes.watch(m_cameraList, &CameraList::presetOrders, &CameraList::presetOrdersChanged);
    m_changes.watch(m_layouts, &LayoutBook::favoriteLayouts, &LayoutBook::favoriteLayoutsChanged);
    m_changes.watch(m_live, &LiveView::focusedSlot, &LiveView::focusedSlotChanged);
    m_changes.watch(m_live, &LiveView::liveSuspended, &LiveView::liveSuspendedChanged);
    m_changes.watch(m_live, &LiveView::listeningCameraID, &LiveView::listeningCameraIDChanged);
    m_changes.watch(m_cameraList, &CameraList::addCameraRequested, &CameraList::addCameraRequestedChanged);
    m_changes.watch(m_capabilities, &CapabilityProbe::ptzFeatures, &CapabilityProbe::ptzFeaturesChanged);
    // The selector returns both maps as one pair, so assignmentsChanged counts as a change when
    // either the slots or the exclusions of any layout differ.
    m_changes.watch(
        m_layouts,
        [](const LayoutBook &book) {
            return std::pair(book.saved().assignmentsByLayout, book.saved().excludedCamerasByLayout);
        },
        &LayoutBook::assignmentsChanged);
    m_changes.watch(m_layouts, &LayoutBook::slotAssignments, &LayoutBook::slotAssignmentsChanged);
    m_changes.watch(m_layouts, &LayoutBook::gridShape, &LayoutBook::gridShapeChanged);
    m_changes.watch(m_layouts, &LayoutBook::canFillEmptyTiles, &LayoutBook::canFillEmptyTilesChanged);
    m_changes.watch(m_layouts, &LayoutBook::unassignedCameras, &LayoutBook::unassignedCamerasChanged);

    // Runs only after every watch is registered, so the startup reconciliation goes through the
    // same change tracking as later operations.
    m_live->reconcileSources();
    QList<QUuid> all;
    all.reserve(m_cameraList->cameras().size());
    for (const CameraConfig &camera : m_cameraList->cameras())
        all.append(camera.id);
    // Every saved camera is probed once, delayed by kStartupProbeDelay.
    m_capabilities->probe(all, kStartupProbeDelay);
}

AppModel::~AppModel() = default;

void AppModel::save()
{
    const LayoutBook::Saved &layouts = m_layouts->saved();
    PersistedState state;
    state.cameras = m_cameraList->cameras();
    state.layout = layouts.layout;
    state.favoriteLayouts = layouts.favoriteLayouts;
    state.customLayouts = layouts.customLayouts;
    state.presetOrders = m_cameraList->presetOrders();
    // One entry per layout that has a slot map or an exclusion set, also an emptied one.
    QList<LayoutSelection> withEntry = layouts.assignmentsByLayout.keys();
    for (auto it = layouts.excludedCamerasByLayout.cbegin(); it != layouts.excludedCamerasByLayout.cend();
         ++it) {
        if (!layouts.assignmentsByLayout.contains(it.key()))
            withEntry.append(it.key());
    }
    // Sorting makes the saved order independent of the order of the map keys.
    std::sort(withEntry.begin(), withEntry.end());
    for (const LayoutSelection &layout : std::as_const(withEntry)) {
        // value() on a missing key gives an empty container, so a layout with only exclusions is
        // saved with empty slots, and the reverse.
        state.layoutAssignments.append(LayoutAssignments {
            layout,
            layouts.assignmentsByLayout.value(layout),
            layouts.excludedCamerasByLayout.value(layout),
        });
    }
    m_settingsStore->save(state);
}

void AppModel::reconcileSources()
{
    m_live->reconcileSources();
}

void AppModel::probe(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after)
{
    m_capabilities->probe(cameraIDs, after);
}

void AppModel::forgetCamera(const QUuid &cameraID)
{
    // Each part drops its own state for the camera; none of these calls reads the others' state
    // here.
    m_layouts->forgetCamera(cameraID);
    m_live->forgetCamera(cameraID);
    m_capabilities->forgetCamera(cameraID);
}

void AppModel::cameraReplaced(const QUuid &cameraID)
{
    // Only the live source is dropped; layout slots and learnt capabilities keep the camera's ID.
    m_live->dropSource(cameraID);
}

void AppModel::focusLeft(std::optional<int> slot)
{
    m_live->leaveFocus(slot);
}

void AppModel::capabilitiesLearnt(const QSet<QUuid> &cameraIDs)
{
    // Newly learnt capabilities can change the talk routing, so only the cameras just probed are
    // re-routed.
    m_live->routeDirectTalk(cameraIDs);
}

} // namespace daze
