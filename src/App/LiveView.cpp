#include "App/LiveView.h"

#include "App/CameraList.h"
#include "App/CapabilityProbe.h"
#include "App/LayoutBook.h"
#include "App/LiveSourceFactory.h"
#include "App/ModelChanges.h"
#include "App/TalkController.h"
#include "Streaming/NVRCameraSource.h"
#include "Streaming/VideoCameraSource.h"

#include <utility>

namespace daze {

namespace {

std::optional<DirectTalkRoute> directTalkRoute(const CapabilityProbe &capabilities, const QUuid &cameraID)
{
    const auto features = capabilities.ptzFeatures().constFind(cameraID);
    return features == capabilities.ptzFeatures().constEnd() ? std::nullopt : features->directTalk;
}

} // namespace

LiveView::LiveView(std::shared_ptr<LiveSourceFactory> sourceFactory, TalkController &talk,
                   const CameraList &cameras, const LayoutBook &layouts, const CapabilityProbe &capabilities,
                   ModelReactions &reactions, QObject *parent)
    : QObject(parent)
    , m_sourceFactory(std::move(sourceFactory))
    , m_talk(talk)
    , m_cameras(cameras)
    , m_layouts(layouts)
    , m_capabilities(capabilities)
    , m_reactions(reactions)
{ }

void LiveView::setLiveSuspended(bool suspended)
{
    if (suspended == m_liveSuspended)
        return;
    const ModelChanges::Snapshot before = m_reactions.observe();
    m_liveSuspended = suspended;
    before.publish();
    m_reactions.reconcileSources();
}

void LiveView::setFocusedSlot(std::optional<int> slot)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    m_focusedSlot = slot;
    before.publish();
    m_reactions.reconcileSources();
}

void LiveView::leaveFocus(std::optional<int> slot)
{
    if (!slot || m_focusedSlot == slot)
        m_focusedSlot.reset();
}

void LiveView::reconcileSources()
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    const LayoutBook::SlotMap slots = m_layouts.slotAssignments();
    const qsizetype cellCount = m_layouts.gridShape().cells.size();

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
        if (m_talk.isTalking(id))
            m_talk.stop(false);
    }
    if (!m_listeningCameraID)
        m_talk.closeMicrophone();

    for (const QUuid &id : std::as_const(wanted)) {
        const CameraConfig *camera = m_cameras.camera(id);
        // A slot may still name a camera that was removed: its tile stays empty.
        if (!camera)
            continue;
        VideoCameraSource *source = m_sources.value(id);
        if (!source) {
            std::unique_ptr<VideoCameraSource> made = m_sourceFactory
                ? m_sourceFactory->makeSource(*camera, m_cameras.credentialStore())
                : nullptr;
            if (!made)
                continue;
            source = made.release();
            source->setParent(this);
            if (auto *nvr = qobject_cast<NVRCameraSource *>(source))
                nvr->setDirectTalk(directTalkRoute(m_capabilities, id));
            m_sources.insert(id, source);
            changed = true;
        }
        // A running source on the same stream ignores both calls; one whose stream changed
        // reconnects on the new stream by itself.
        source->setUseSubStream(wantsSubStream(id, slots, cellCount));
        source->start();
        source->setListening(m_listeningCameraID == id);
    }

    before.publish();
    if (changed)
        Q_EMIT sourcesChanged();
}

bool LiveView::wantsSubStream(const QUuid &cameraID, const QMap<int, QUuid> &slots, qsizetype cellCount) const
{
    if (m_focusedSlot && slots.contains(*m_focusedSlot) && slots.value(*m_focusedSlot) == cameraID)
        return false;
    // A one-cell layout shows its camera as large as a focused tile.
    return cellCount != 1;
}

bool LiveView::dropSource(const QUuid &cameraID, bool quietly)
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

void LiveView::forgetCamera(const QUuid &cameraID)
{
    dropSource(cameraID);
    // The talk would otherwise go on sending the microphone to a device the user deleted.
    if (m_talk.isTalking(cameraID))
        m_talk.stop(false);
}

void LiveView::listen(const std::optional<QUuid> &cameraID)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    if (m_listeningCameraID && m_listeningCameraID != cameraID) {
        if (VideoCameraSource *previous = m_sources.value(*m_listeningCameraID))
            previous->setListening(false);
    }
    m_listeningCameraID = cameraID;
    before.publish();
    if (cameraID) {
        // A camera without a source is heard as soon as reconciliation builds one.
        if (VideoCameraSource *source = m_sources.value(*cameraID))
            source->setListening(true);
    } else {
        m_talk.closeMicrophone();
    }
}

void LiveView::toggleTalk(const QUuid &cameraID)
{
    const bool keepMicrophone = m_listeningCameraID.has_value();
    const bool wasTalking = m_talk.isTalking(cameraID);
    m_talk.stop(keepMicrophone);
    if (wasTalking)
        return;
    if (VideoCameraSource *source = m_sources.value(cameraID))
        m_talk.start(source, cameraID);
}

bool LiveView::canTalk(const QUuid &cameraID) const
{
    const auto features = m_capabilities.ptzFeatures().constFind(cameraID);
    if (features == m_capabilities.ptzFeatures().constEnd() || !features->talk)
        return false;
    VideoCameraSource *source = m_sources.value(cameraID);
    return source && source->canTalk();
}

VideoCameraSource *LiveView::sourceForSlot(int slot) const
{
    const LayoutBook::SlotMap slots = m_layouts.slotAssignments();
    const auto entry = slots.constFind(slot);
    return entry == slots.constEnd() ? nullptr : m_sources.value(entry.value());
}

void LiveView::routeDirectTalk(const QSet<QUuid> &cameraIDs)
{
    for (const QUuid &id : cameraIDs) {
        if (auto *nvr = qobject_cast<NVRCameraSource *>(m_sources.value(id)))
            nvr->setDirectTalk(directTalkRoute(m_capabilities, id));
    }
}

} // namespace daze
