#include "App/AppModel.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Net/TrustStore.h"
#include "Storage/SettingsFileStore.h"
#include "Streaming/NVRCameraSource.h"
#include "Streaming/VideoCameraSource.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>
#include <utility>

namespace daze {

using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(logModel, "com.lumora.daze.model")

} // namespace

// Every observable value, plain and derived, as observers last saw it.
struct AppModel::Observed
{
    QList<CameraConfig> cameras;
    LayoutSelection layout;
    QList<CustomGridLayout> customLayouts;
    PresetOrders presetOrders;
    QMap<LayoutSelection, SlotMap> assignmentsByLayout;
    QMap<LayoutSelection, QSet<QUuid>> excludedCamerasByLayout;
    QList<LayoutSelection> favoriteLayouts;
    std::optional<int> focusedSlot;
    bool liveSuspended = false;
    std::optional<QUuid> listeningCameraID;
    bool addCameraRequested = false;
    FeatureMap ptzFeatures;
    SlotMap slotAssignments;
    GridShape gridShape;
    bool canFillEmptyTiles = false;
    QList<CameraConfig> unassignedCameras;
};

AppModel::AppModel(std::shared_ptr<CredentialStore> credentialStore,
                   std::shared_ptr<SettingsStore> settingsStore, bool probesPTZ, Services services,
                   QObject *parent)
    : QObject(parent)
    , m_probesPTZ(probesPTZ)
    , m_gone(std::make_shared<Cancellation>())
    , m_credentialStore(std::move(credentialStore))
    , m_settingsStore(std::move(settingsStore))
    , m_sourceFactory(std::move(services.sourceFactory))
    , m_talk(services.talk ? services.talk.release() : new TalkController)
    , m_trustStore(services.trustStore)
    , m_probe(services.probe ? std::move(services.probe) : PTZProbe(&PTZ::probe))
    , m_clock(services.clock ? services.clock : &Clock::system())
{
    m_talk->setParent(this);
    std::shared_ptr<KeyValueStore> detectionDefaults = std::move(services.detectionDefaults);
    if (!detectionDefaults)
        detectionDefaults
            = std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kIdentifier));
    m_detections = new DetectionMonitor(std::move(detectionDefaults), this);

    const PersistedState state = m_settingsStore->load();
    m_cameras = state.cameras;
    m_layout = state.layout;
    m_customLayouts = state.customLayouts;
    m_presetOrders = state.presetOrders;
    m_favoriteLayouts = state.favoriteLayouts;
    // Two entries for one layout: the later one wins, slots and exclusions alike.
    for (const LayoutAssignments &entry : state.layoutAssignments) {
        m_assignmentsByLayout.insert(entry.layout, entry.slots);
        m_excludedCamerasByLayout.insert(entry.layout, entry.excludedCameras);
    }

    reconcileSources();
    QList<QUuid> all;
    all.reserve(m_cameras.size());
    for (const CameraConfig &camera : std::as_const(m_cameras))
        all.append(camera.id);
    probePTZ(all, kStartupProbeDelay);
}

AppModel::~AppModel()
{
    m_gone->cancel();
}

// --- Observation -------------------------------------------------------------------------------

AppModel::Observed AppModel::observe() const
{
    return Observed {
        m_cameras,
        m_layout,
        m_customLayouts,
        m_presetOrders,
        m_assignmentsByLayout,
        m_excludedCamerasByLayout,
        m_favoriteLayouts,
        m_focusedSlot,
        m_liveSuspended,
        m_listeningCameraID,
        m_addCameraRequested,
        m_ptzFeatures,
        slotAssignments(),
        gridShape(),
        canFillEmptyTiles(),
        unassignedCameras(),
    };
}

void AppModel::publish(const Observed &before)
{
    const Observed now = observe();
    if (now.cameras != before.cameras)
        Q_EMIT camerasChanged();
    if (now.layout != before.layout)
        Q_EMIT layoutChanged();
    if (now.customLayouts != before.customLayouts)
        Q_EMIT customLayoutsChanged();
    if (now.presetOrders != before.presetOrders)
        Q_EMIT presetOrdersChanged();
    if (now.favoriteLayouts != before.favoriteLayouts)
        Q_EMIT favoriteLayoutsChanged();
    if (now.focusedSlot != before.focusedSlot)
        Q_EMIT focusedSlotChanged();
    if (now.liveSuspended != before.liveSuspended)
        Q_EMIT liveSuspendedChanged(now.liveSuspended);
    if (now.listeningCameraID != before.listeningCameraID)
        Q_EMIT listeningCameraIDChanged();
    if (now.addCameraRequested != before.addCameraRequested)
        Q_EMIT addCameraRequestedChanged(now.addCameraRequested);
    if (now.ptzFeatures != before.ptzFeatures)
        Q_EMIT ptzFeaturesChanged();
    if (now.assignmentsByLayout != before.assignmentsByLayout
        || now.excludedCamerasByLayout != before.excludedCamerasByLayout)
        Q_EMIT assignmentsChanged();
    if (now.slotAssignments != before.slotAssignments)
        Q_EMIT slotAssignmentsChanged();
    if (now.gridShape != before.gridShape)
        Q_EMIT gridShapeChanged();
    if (now.canFillEmptyTiles != before.canFillEmptyTiles)
        Q_EMIT canFillEmptyTilesChanged(now.canFillEmptyTiles);
    if (now.unassignedCameras != before.unassignedCameras)
        Q_EMIT unassignedCamerasChanged();
}

void AppModel::setAddCameraRequested(bool requested)
{
    if (requested == m_addCameraRequested)
        return;
    const Observed before = observe();
    m_addCameraRequested = requested;
    publish(before);
}

// --- Saving ------------------------------------------------------------------------------------

void AppModel::persist()
{
    PersistedState state;
    state.cameras = m_cameras;
    state.layout = m_layout;
    state.favoriteLayouts = m_favoriteLayouts;
    state.customLayouts = m_customLayouts;
    state.presetOrders = m_presetOrders;
    // One entry per layout that has a slot map or an exclusion set, also an emptied one.
    QList<LayoutSelection> layouts = m_assignmentsByLayout.keys();
    for (auto it = m_excludedCamerasByLayout.cbegin(); it != m_excludedCamerasByLayout.cend(); ++it) {
        if (!m_assignmentsByLayout.contains(it.key()))
            layouts.append(it.key());
    }
    std::sort(layouts.begin(), layouts.end());
    for (const LayoutSelection &layout : std::as_const(layouts)) {
        state.layoutAssignments.append(LayoutAssignments {
            layout,
            m_assignmentsByLayout.value(layout),
            m_excludedCamerasByLayout.value(layout),
        });
    }
    m_settingsStore->save(state);
}

// --- Cameras -----------------------------------------------------------------------------------

std::optional<SecretStoreError> AppModel::passwordWritten(const SecretWrite &write)
{
    if (write.ok())
        return std::nullopt;
    qCWarning(logModel) << "could not write the password of a camera:" << write.error().message;
    return write.error();
}

std::optional<SecretStoreError> AppModel::addCamera(const CameraConfig &camera, const QString &password)
{
    const Observed before = observe();
    m_cameras.append(camera);
    std::optional<SecretStoreError> failure;
    if (!password.isEmpty())
        failure = passwordWritten(m_credentialStore->setPassword(password, camera.id));
    publish(before);
    persist();
    reconcileSources();
    probePTZ({ camera.id }, kChangedCameraProbeDelay);
    if (failure)
        Q_EMIT passwordWriteFailed(camera.id, failure->message);
    return failure;
}

AppModel::ImportResult AppModel::importCameras(const QList<CameraListFile::Entry> &entries)
{
    QSet<QString> seen;
    seen.reserve(m_cameras.size() + entries.size());
    for (const CameraConfig &camera : std::as_const(m_cameras))
        seen.insert(CameraListFile::identity(camera));

    const Observed before = observe();
    ImportResult result;
    QList<std::pair<QUuid, QString>> passwords;
    // A list of thousands of cameras would otherwise be copied over and over as it grows.
    m_cameras.reserve(m_cameras.size() + entries.size());
    result.added.reserve(entries.size());
    for (const CameraListFile::Entry &entry : entries) {
        const QString identity = CameraListFile::identity(entry.camera);
        if (seen.contains(identity)) {
            ++result.duplicates;
            continue;
        }
        seen.insert(identity);
        m_cameras.append(entry.camera);
        if (entry.password)
            passwords.append({ entry.camera.id, *entry.password });
        result.added.append(entry.camera);
    }
    if (result.added.isEmpty())
        return result;
    // One change of the keyring item for the whole list, not one per camera.
    if (!passwords.isEmpty()) {
        const SecretWrite write = m_credentialStore->setPasswords(passwords);
        if (!write) {
            for (const auto &stored : std::as_const(passwords))
                result.passwordsNotStored.append(stored.first);
            result.passwordFailure = write.error();
            qCWarning(logModel) << "could not write the passwords of" << passwords.size()
                                << "imported cameras:" << write.error().message;
        }
    }

    publish(before);
    persist();
    reconcileSources();
    QList<QUuid> added;
    added.reserve(result.added.size());
    for (const CameraConfig &camera : std::as_const(result.added))
        added.append(camera.id);
    probePTZ(added, kChangedCameraProbeDelay);
    return result;
}

std::optional<SecretStoreError> AppModel::updateCamera(const CameraConfig &camera,
                                                       const std::optional<QString> &newPassword)
{
    const auto found = std::find_if(m_cameras.cbegin(), m_cameras.cend(),
                                    [&](const CameraConfig &c) { return c.id == camera.id; });
    if (found == m_cameras.cend())
        return std::nullopt;
    const qsizetype index = found - m_cameras.cbegin();
    const Observed before = observe();
    // By index, after the snapshot: the snapshot shares the list's data, and writing through
    // an iterator taken before it would change both, so no observer would hear of the change.
    m_cameras[index] = camera;
    std::optional<SecretStoreError> failure;
    if (newPassword)
        failure = passwordWritten(m_credentialStore->setPassword(*newPassword, camera.id));
    publish(before);
    persist();
    // The old source was built from the old record; a visible camera gets a new one.
    dropSource(camera.id);
    reconcileSources();
    probePTZ({ camera.id }, kChangedCameraProbeDelay);
    if (failure)
        Q_EMIT passwordWriteFailed(camera.id, failure->message);
    return failure;
}

std::optional<SecretStoreError> AppModel::removeCamera(const QUuid &id)
{
    const Observed before = observe();
    QStringList removedHosts;
    for (const CameraConfig &camera : std::as_const(m_cameras)) {
        if (camera.id == id)
            removedHosts.append(camera.host);
    }
    m_cameras.removeIf([&](const CameraConfig &camera) { return camera.id == id; });
    for (SlotMap &slots : m_assignmentsByLayout)
        slots.removeIf([&](const auto &entry) { return entry.value() == id; });
    for (QSet<QUuid> &excluded : m_excludedCamerasByLayout)
        excluded.remove(id);
    const std::optional<SecretStoreError> failure = passwordWritten(m_credentialStore->removePassword(id));
    dropSource(id);
    // The talk would otherwise go on sending the microphone to a device the user deleted.
    if (m_talk->isTalking(id))
        m_talk->stop(false);
    m_ptzFeatures.remove(id);
    m_presetOrders.remove(id);
    // Removing a camera is how the user lets go of its certificate; a pin other cameras of the
    // same host still rely on stays.
    if (m_trustStore) {
        for (const QString &host : std::as_const(removedHosts)) {
            const QString key = TrustStore::key(host, 0);
            const bool stillUsed
                = std::any_of(m_cameras.cbegin(), m_cameras.cend(),
                              [&](const CameraConfig &c) { return TrustStore::key(c.host, 0) == key; });
            if (!stillUsed)
                m_trustStore->forgetHost(host);
        }
    }
    publish(before);
    persist();
    if (failure)
        Q_EMIT passwordWriteFailed(id, failure->message);
    return failure;
}

void AppModel::forgetTrustedCertificates(const QString &host)
{
    if (m_trustStore)
        m_trustStore->forgetHost(host);
}

void AppModel::setPresetOrder(const QStringList &order, const QUuid &cameraID)
{
    const Observed before = observe();
    if (order.isEmpty())
        m_presetOrders.remove(cameraID);
    else
        m_presetOrders.insert(cameraID, order);
    publish(before);
    persist();
}

// --- Live view ---------------------------------------------------------------------------------

void AppModel::setLiveSuspended(bool suspended)
{
    if (suspended == m_liveSuspended)
        return;
    const Observed before = observe();
    m_liveSuspended = suspended;
    publish(before);
    reconcileSources();
}

void AppModel::setFocusedSlot(std::optional<int> slot)
{
    const Observed before = observe();
    m_focusedSlot = slot;
    publish(before);
    reconcileSources();
}

void AppModel::reconcileSources()
{
    const Observed before = observe();
    const SlotMap slots = slotAssignments();
    const qsizetype cellCount = gridShape().cells.size();

    // The cameras of the visible slots, each once, in slot order.
    QList<QUuid> wanted;
    if (!m_liveSuspended) {
        for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
            if (it.key() >= 0 && it.key() < cellCount && !wanted.contains(it.value()))
                wanted.append(it.value());
        }
    }

    // Everything that goes is stopped before anything that stays is touched, so a camera
    // that moves from one visible slot to another keeps its running source.
    bool changed = false;
    const QList<QUuid> running = m_sources.keys();
    for (const QUuid &id : running) {
        if (wanted.contains(id))
            continue;
        changed |= dropSource(id, true);
        if (m_listeningCameraID == id)
            m_listeningCameraID.reset();
        if (m_talk->isTalking(id))
            m_talk->stop(false);
    }
    if (!m_listeningCameraID)
        m_talk->closeMicrophone();

    for (const QUuid &id : std::as_const(wanted)) {
        const auto camera = std::find_if(m_cameras.cbegin(), m_cameras.cend(),
                                         [&](const CameraConfig &c) { return c.id == id; });
        // A slot may still name a camera that was removed: its tile stays empty.
        if (camera == m_cameras.cend())
            continue;
        VideoCameraSource *source = m_sources.value(id);
        if (!source) {
            std::unique_ptr<VideoCameraSource> made
                = m_sourceFactory ? m_sourceFactory->makeSource(*camera, m_credentialStore) : nullptr;
            if (!made)
                continue;
            source = made.release();
            source->setParent(this);
            if (auto *nvr = qobject_cast<NVRCameraSource *>(source))
                nvr->setDirectTalk(directTalkRoute(id));
            m_sources.insert(id, source);
            changed = true;
        }
        // A running source on the same stream ignores both calls; one whose stream changed
        // reconnects on the new stream by itself.
        source->setUseSubStream(wantsSubStream(id, slots, cellCount));
        source->start();
        source->setListening(m_listeningCameraID == id);
    }

    publish(before);
    if (changed)
        Q_EMIT sourcesChanged();
}

bool AppModel::wantsSubStream(const QUuid &cameraID, const SlotMap &slots, qsizetype cellCount) const
{
    if (m_focusedSlot && slots.contains(*m_focusedSlot) && slots.value(*m_focusedSlot) == cameraID)
        return false;
    // A one-cell layout shows its camera as large as a focused tile.
    return cellCount != 1;
}

std::optional<DirectTalkRoute> AppModel::directTalkRoute(const QUuid &cameraID) const
{
    const auto features = m_ptzFeatures.constFind(cameraID);
    return features == m_ptzFeatures.constEnd() ? std::nullopt : features->directTalk;
}

bool AppModel::dropSource(const QUuid &cameraID, bool quietly)
{
    VideoCameraSource *source = m_sources.take(cameraID);
    if (!source)
        return false;
    source->stop();
    // Its own tasks may still be winding down; deleting it later lets them see it go.
    source->deleteLater();
    if (!quietly)
        Q_EMIT sourcesChanged();
    return true;
}

void AppModel::listen(const std::optional<QUuid> &cameraID)
{
    const Observed before = observe();
    if (m_listeningCameraID && m_listeningCameraID != cameraID) {
        if (VideoCameraSource *previous = m_sources.value(*m_listeningCameraID))
            previous->setListening(false);
    }
    m_listeningCameraID = cameraID;
    publish(before);
    if (cameraID) {
        // A camera without a source is heard as soon as reconciliation builds one.
        if (VideoCameraSource *source = m_sources.value(*cameraID))
            source->setListening(true);
    } else {
        m_talk->closeMicrophone();
    }
}

void AppModel::toggleTalk(const QUuid &cameraID)
{
    const bool keepMicrophone = m_listeningCameraID.has_value();
    const bool wasTalking = m_talk->isTalking(cameraID);
    m_talk->stop(keepMicrophone);
    if (wasTalking)
        return;
    if (VideoCameraSource *source = m_sources.value(cameraID))
        m_talk->start(source, cameraID);
}

bool AppModel::canTalk(const QUuid &cameraID) const
{
    const auto features = m_ptzFeatures.constFind(cameraID);
    if (features == m_ptzFeatures.constEnd() || !features->talk)
        return false;
    VideoCameraSource *source = m_sources.value(cameraID);
    return source && source->canTalk();
}

// --- Layouts -----------------------------------------------------------------------------------

const CustomGridLayout *AppModel::customLayout(const QUuid &id) const
{
    for (const CustomGridLayout &layout : m_customLayouts) {
        if (layout.id == id)
            return &layout;
    }
    return nullptr;
}

int AppModel::tileCount(const LayoutSelection &layout) const
{
    if (const auto builtIn = layout.standardLayout())
        return rawValue(*builtIn);
    const CustomGridLayout *custom = customLayout(*layout.customID());
    return custom ? int(custom->cells.size()) : rawValue(GridLayout::four);
}

GridShape AppModel::gridShape() const
{
    if (const auto builtIn = m_layout.standardLayout())
        return shape(*builtIn);
    const CustomGridLayout *custom = customLayout(*m_layout.customID());
    return custom ? custom->shape() : shape(GridLayout::four);
}

QString AppModel::shortName(const LayoutSelection &layout) const
{
    if (const auto builtIn = layout.standardLayout())
        return QString::number(rawValue(*builtIn));
    const CustomGridLayout *custom = customLayout(*layout.customID());
    return custom ? custom->name : QStringLiteral("Custom");
}

AppModel::SlotMap AppModel::slotAssignments() const
{
    return m_assignmentsByLayout.value(m_layout);
}

void AppModel::repairOutOfRangeAssignments(const LayoutSelection &layout)
{
    const auto entry = m_assignmentsByLayout.find(layout);
    if (entry == m_assignmentsByLayout.end())
        return;
    const int count = tileCount(layout);
    SlotMap slots = *entry;
    QList<int> outOfRange;
    for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
        if (it.key() >= count)
            outOfRange.append(it.key()); // ascending: the map is ordered
    }
    if (outOfRange.isEmpty())
        return;
    for (const int slot : std::as_const(outOfRange)) {
        for (int free = 0; free < count; ++free) {
            if (!slots.contains(free)) {
                slots.insert(free, slots.take(slot));
                break;
            }
        }
        // No free slot left: the entry stays out of sight until the layout has room.
    }
    *entry = slots;
}

void AppModel::setLayout(const LayoutSelection &layout)
{
    const Observed before = observe();
    if (layout != m_layout) {
        m_layout = layout;
        m_focusedSlot.reset();
    }
    repairOutOfRangeAssignments(layout);
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::toggleFavorite(const LayoutSelection &layout)
{
    const Observed before = observe();
    const qsizetype index = m_favoriteLayouts.indexOf(layout);
    if (index >= 0)
        m_favoriteLayouts.removeAt(index);
    else
        m_favoriteLayouts.append(layout);
    publish(before);
    persist();
}

QList<CameraConfig> AppModel::fillCandidates() const
{
    const SlotMap current = slotAssignments();
    const QSet<QUuid> excluded = m_excludedCamerasByLayout.value(m_layout);
    QSet<QUuid> shownElsewhere;
    for (auto it = m_assignmentsByLayout.cbegin(); it != m_assignmentsByLayout.cend(); ++it) {
        if (it.key() == m_layout)
            continue;
        for (const QUuid &id : it.value())
            shownElsewhere.insert(id);
    }
    QList<CameraConfig> fresh;
    QList<CameraConfig> seenElsewhere;
    for (const CameraConfig &camera : m_cameras) {
        // Out-of-range slots count as assigned.
        if (excluded.contains(camera.id)
            || std::find(current.cbegin(), current.cend(), camera.id) != current.cend())
            continue;
        (shownElsewhere.contains(camera.id) ? seenElsewhere : fresh).append(camera);
    }
    return fresh + seenElsewhere;
}

bool AppModel::canFillEmptyTiles() const
{
    const int count = int(gridShape().cells.size());
    if (count <= 0)
        return false;
    const SlotMap current = slotAssignments();
    bool anyEmpty = false;
    for (int slot = 0; slot < count && !anyEmpty; ++slot)
        anyEmpty = !current.contains(slot);
    return anyEmpty && !fillCandidates().isEmpty();
}

void AppModel::fillEmptyTiles()
{
    const Observed before = observe();
    SlotMap slots = slotAssignments();
    const int count = int(gridShape().cells.size());
    const QList<CameraConfig> candidates = fillCandidates();
    qsizetype next = 0;
    for (int slot = 0; slot < count && next < candidates.size(); ++slot) {
        if (!slots.contains(slot))
            slots.insert(slot, candidates[next++].id);
    }
    // Stored also when nothing was placed: the layout then has an (empty) entry.
    m_assignmentsByLayout.insert(m_layout, slots);
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::saveCustomLayout(const CustomGridLayout &layout)
{
    const Observed before = observe();
    const auto existing = std::find_if(m_customLayouts.begin(), m_customLayouts.end(),
                                       [&](const CustomGridLayout &l) { return l.id == layout.id; });
    if (existing != m_customLayouts.end())
        *existing = layout;
    else
        m_customLayouts.append(layout);
    repairOutOfRangeAssignments(LayoutSelection::custom(layout.id));
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::deleteCustomLayout(const QUuid &id)
{
    const Observed before = observe();
    const LayoutSelection selection = LayoutSelection::custom(id);
    m_assignmentsByLayout.remove(selection);
    m_favoriteLayouts.removeAll(selection);
    if (m_layout == selection) {
        m_layout = LayoutSelection::four();
        m_focusedSlot.reset();
    }
    m_customLayouts.removeIf([&](const CustomGridLayout &layout) { return layout.id == id; });
    m_excludedCamerasByLayout.remove(selection);
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::assign(const QUuid &cameraID, int slot)
{
    SlotMap slots = slotAssignments();
    for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
        if (it.value() != cameraID || it.key() == slot)
            continue;
        const int from = it.key();
        if (from < gridShape().cells.size()) {
            // Visible elsewhere: the two tiles trade places.
            swapSlots(from, slot);
            return;
        }
        slots.remove(from);
        break;
    }
    const Observed before = observe();
    slots.insert(slot, cameraID);
    m_assignmentsByLayout.insert(m_layout, slots);
    const auto excluded = m_excludedCamerasByLayout.find(m_layout);
    if (excluded != m_excludedCamerasByLayout.end())
        excluded->remove(cameraID);
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::swapSlots(int a, int b)
{
    if (a == b)
        return;
    const Observed before = observe();
    SlotMap slots = slotAssignments();
    const std::optional<QUuid> atA = slots.contains(a) ? std::optional(slots.value(a)) : std::nullopt;
    const std::optional<QUuid> atB = slots.contains(b) ? std::optional(slots.value(b)) : std::nullopt;
    if (atA)
        slots.insert(b, *atA);
    else
        slots.remove(b);
    if (atB)
        slots.insert(a, *atB);
    else
        slots.remove(a);
    m_assignmentsByLayout.insert(m_layout, slots);
    publish(before);
    persist();
    reconcileSources();
}

void AppModel::clearSlot(int slot)
{
    const Observed before = observe();
    const auto slots = m_assignmentsByLayout.find(m_layout);
    if (slots != m_assignmentsByLayout.end()) {
        const auto entry = slots->find(slot);
        if (entry != slots->end()) {
            m_excludedCamerasByLayout[m_layout].insert(entry.value());
            slots->erase(entry);
        }
    }
    if (m_focusedSlot == slot)
        m_focusedSlot.reset();
    publish(before);
    persist();
    reconcileSources();
}

std::optional<CameraConfig> AppModel::cameraForSlot(int slot) const
{
    const SlotMap slots = slotAssignments();
    const auto entry = slots.constFind(slot);
    if (entry == slots.constEnd())
        return std::nullopt;
    for (const CameraConfig &camera : m_cameras) {
        if (camera.id == entry.value())
            return camera;
    }
    return std::nullopt;
}

VideoCameraSource *AppModel::sourceForSlot(int slot) const
{
    const SlotMap slots = slotAssignments();
    const auto entry = slots.constFind(slot);
    return entry == slots.constEnd() ? nullptr : m_sources.value(entry.value());
}

QList<CameraConfig> AppModel::unassignedCameras() const
{
    const SlotMap slots = slotAssignments();
    QList<CameraConfig> result;
    for (const CameraConfig &camera : m_cameras) {
        if (std::find(slots.cbegin(), slots.cend(), camera.id) == slots.cend())
            result.append(camera);
    }
    return result;
}

// --- Capability probe --------------------------------------------------------------------------

void AppModel::probePTZ(const QList<QUuid> &cameraIDs, std::chrono::milliseconds after)
{
    if (!m_probesPTZ || cameraIDs.isEmpty())
        return;
    for (const QUuid &id : cameraIDs)
        m_pendingPTZProbe.insert(id);
    // The task that exists takes these cameras along; its own delay stands.
    if (m_scheduledProbeDelay)
        return;
    m_scheduledProbeDelay = after;
    // Detached on purpose: the task ends by itself once nothing is pending, and holds the model
    // only through the guard.
    runPTZProbes(QPointer<AppModel>(this), m_clock, m_gone, after);
}

QCoro::Task<> AppModel::runPTZProbes(QPointer<AppModel> model, Clock *clock,
                                     std::shared_ptr<Cancellation> modelGone, std::chrono::milliseconds delay)
{
    try {
        co_await clock->sleepUnlessCancelled(delay, modelGone);
    } catch (...) {
        // A sleep that ends early still leads to the probe.
    }
    while (model && !model->m_pendingPTZProbe.isEmpty()) {
        const QSet<QUuid> ids = std::exchange(model->m_pendingPTZProbe, {});
        QList<CameraConfig> targets;
        for (const CameraConfig &camera : std::as_const(model->m_cameras)) {
            if (ids.contains(camera.id))
                targets.append(camera);
        }
        // Read without holding up the main thread: the secret store may take its time. An
        // unreadable store is probed like a camera without a password.
        const std::shared_ptr<CredentialStore> store = model->m_credentialStore;
        QHash<QUuid, QString> passwords;
        for (const CameraConfig &camera : std::as_const(targets)) {
            const SecretRead password = co_await store->readPassword(camera.id);
            if (password.ok() && password.value())
                passwords.insert(camera.id, *password.value());
        }
        if (!model)
            co_return;
        // A copy, so the probe's callable outlives the pass even if the model goes.
        const PTZProbe probe = model->m_probe;
        std::optional<QHash<QUuid, PTZFeatures>> answer;
        try {
            answer = co_await probe(std::move(targets), std::move(passwords));
        } catch (const std::exception &failure) {
            // The probe is meant never to fail. One that does learnt nothing, not that the
            // cameras lost their features; the task goes on so later requests are still served.
            qCWarning(logModel) << "capability probe failed:" << failure.what();
        } catch (...) {
            qCWarning(logModel) << "capability probe failed";
        }
        if (!model)
            co_return;
        if (answer)
            model->mergePTZAnswer(ids, *answer);
    }
    // The loop's last look at the pending set and this run in one step on the main thread,
    // so a request never joins a task that has stopped looking.
    if (model)
        model->m_scheduledProbeDelay.reset();
}

void AppModel::mergePTZAnswer(const QSet<QUuid> &cameraIDs, const QHash<QUuid, PTZFeatures> &answer)
{
    const Observed before = observe();
    for (const QUuid &id : cameraIDs) {
        // Removed while the probe ran: nothing may be left behind for it.
        const bool configured = std::any_of(m_cameras.cbegin(), m_cameras.cend(),
                                            [&](const CameraConfig &c) { return c.id == id; });
        if (!configured)
            continue;
        const auto learnt = answer.constFind(id);
        if (learnt != answer.constEnd())
            m_ptzFeatures.insert(id, *learnt);
        else
            m_ptzFeatures.remove(id);
    }
    publish(before);
    for (const QUuid &id : cameraIDs) {
        if (auto *nvr = qobject_cast<NVRCameraSource *>(m_sources.value(id)))
            nvr->setDirectTalk(directTalkRoute(id));
    }
}

} // namespace daze
