#include "App/PlaybackModel.h"

#include "Base/Cancellation.h"
#include "Base/UuidText.h"

#include <algorithm>
#include <vector>

namespace daze {

namespace {

// A forward search skips what starts within 3.5 s after the playhead and a backward one takes
// only what starts before 2.5 s after it: a jump lands 3 s before its event, and the next jump
// either way must find another one.
constexpr double kForwardMargin = 3.5;
constexpr double kBackwardMargin = 2.5;

} // namespace

QList<PlaybackEvent> PlaybackModel::shownEvents(const QUuid &cameraID) const
{
    QList<PlaybackEvent> shown;
    const auto found = m_events.constFind(cameraID);
    if (found == m_events.constEnd())
        return shown;
    for (const PlaybackEvent &event : *found) {
        if (m_shownEventKinds.contains(event.kind))
            shown.append(event);
    }
    return shown;
}

QString PlaybackModel::ListedEvent::key() const
{
    return uuidText(cameraID) + u'|' + QString::number(event.id) + u'|' + QString::number(event.start) + u'|'
        + rawValue(event.kind);
}

void PlaybackModel::rebuildEventList()
{
    // Built once per change: the list and the timeline read it on every redraw, and a busy
    // camera has ten thousand events a day. Recorders list a camera's events in time order, so
    // the cameras' lists (a sorted copy of one that is not) are merged in one pass, leaving out
    // the kinds not shown: in time order, and at equal times in the order of the selected
    // cameras and then of the lists.
    const auto earlier = [](const PlaybackEvent &a, const PlaybackEvent &b) { return a.start < b.start; };
    struct Share
    {
        QUuid cameraID;
        QList<PlaybackEvent> events; // shares the model's list unless that was out of order
        qsizetype next = 0;
    };
    std::vector<Share> shares;
    qsizetype most = 0;
    for (const QUuid &cameraID : std::as_const(m_selectedCameraIDs)) {
        const auto found = m_events.constFind(cameraID);
        if (found == m_events.constEnd() || found->isEmpty())
            continue;
        Share share { cameraID, *found };
        if (!std::is_sorted(share.events.cbegin(), share.events.cend(), earlier))
            std::stable_sort(share.events.begin(), share.events.end(), earlier);
        most += share.events.size();
        shares.push_back(std::move(share));
    }
    const auto skipHidden = [this](Share &share) {
        while (share.next < share.events.size() && !m_shownEventKinds.contains(share.events[share.next].kind))
            ++share.next;
    };
    for (Share &share : shares)
        skipHidden(share);
    QList<ListedEvent> list;
    list.reserve(most);
    for (;;) {
        Share *from = nullptr;
        for (Share &share : shares) {
            if (share.next < share.events.size()
                && (!from || earlier(share.events[share.next], from->events[from->next])))
                from = &share;
        }
        if (!from)
            break;
        list.append(ListedEvent { from->cameraID, from->events[from->next++] });
        skipHidden(*from);
    }
    if (list == m_eventList)
        return;
    m_eventList = std::move(list);
    Q_EMIT eventListChanged();
}

std::optional<PlaybackEvent> PlaybackModel::event(double from, bool forward) const
{
    if (!m_dayStart)
        return std::nullopt;
    const double dayStart = *m_dayStart;
    std::optional<PlaybackEvent> best;
    double bestOffset = 0;
    for (const QUuid &cameraID : m_selectedCameraIDs) {
        const auto found = m_events.constFind(cameraID);
        if (found == m_events.constEnd())
            continue;
        for (const PlaybackEvent &candidate : *found) {
            if (!m_shownEventKinds.contains(candidate.kind))
                continue;
            const double offset = double(candidate.start) - dayStart;
            if (forward) {
                if (offset > from + kForwardMargin && (!best || offset < bestOffset)) {
                    best = candidate;
                    bestOffset = offset;
                }
            } else if (offset < from + kBackwardMargin && (!best || offset > bestOffset)) {
                best = candidate;
                bestOffset = offset;
            }
        }
    }
    return best;
}

void PlaybackModel::jumpToEvent(bool forward)
{
    const std::optional<PlaybackEvent> target = event(m_currentSeconds, forward);
    if (!target || !m_dayStart)
        return;
    seek(std::max(0.0, (double(target->start) - double(*m_dayStart)) - kEventLeadSeconds));
}

QCoro::Task<std::optional<QByteArray>>
PlaybackModel::snapshot(QUuid cameraID, PlaybackEvent event, std::shared_ptr<const Cancellation> cancellation)
{
    return fetchSnapshot(QPointer<PlaybackModel>(this), cameraID, event, std::move(cancellation));
}

QCoro::Task<std::optional<QByteArray>>
PlaybackModel::fetchSnapshot(QPointer<PlaybackModel> self, QUuid cameraID, PlaybackEvent event,
                             std::shared_ptr<const Cancellation> cancellation)
{
    if (!self)
        co_return std::nullopt;
    const QString key = uuidText(cameraID) + u'|' + QString::number(event.id);
    if (const auto cached = self->m_snapshots.constFind(key); cached != self->m_snapshots.constEnd())
        co_return *cached;
    const std::shared_ptr<PlaybackBackend> backend = self->m_backend;
    const std::optional<CameraConfig> camera = self->nvrCamera(cameraID);
    const auto abandoned = [&] { return cancellation && cancellation->isCancelled(); };
    if (!event.hasSnapshot || !backend || !camera || abandoned())
        co_return std::nullopt;
    std::optional<QByteArray> picture = co_await backend->snapshot(*camera, event, cancellation);
    // A missing picture is not kept, so a later look asks again; nor is one nobody wants any
    // more, which would only take the place of pictures in use.
    if (!self || !picture || abandoned())
        co_return std::nullopt;
    // Emptied whole rather than kept in use order: by count, and by size, as 500 pictures of
    // a recorder that sends large ones would otherwise hold gigabytes.
    if (self->m_snapshots.size() > kSnapshotCacheEntries
        || self->m_snapshotBytes + picture->size() > kSnapshotCacheBytes) {
        self->m_snapshots.clear();
        self->m_snapshotBytes = 0;
    }
    if (const auto old = self->m_snapshots.constFind(key); old != self->m_snapshots.constEnd())
        self->m_snapshotBytes -= old->size();
    self->m_snapshots.insert(key, *picture);
    self->m_snapshotBytes += picture->size();
    co_return picture;
}

void PlaybackModel::open(const QUuid &cameraID, const QDateTime &at)
{
    int groupIndex = -1;
    for (int i = 0; i < m_groups.size() && groupIndex < 0; ++i) {
        for (const CameraConfig &camera : m_groups[i].cameras) {
            if (camera.id == cameraID) {
                groupIndex = i;
                break;
            }
        }
    }
    if (groupIndex < 0)
        return;
    m_pendingOpen = PendingOpen { cameraID, at };
    if (groupIndex == m_selectedGroupIndex) {
        // Behind a day whose recordings failed nothing plays: the day loads again, and its load
        // applies the request.
        if (m_backend && m_loadError)
            reloadDay(QPointer<PlaybackModel>(this));
        else if (m_backend)
            applyPendingOpen();
        return;
    }
    selectGroup(groupIndex);
}

void PlaybackModel::applyPendingOpen()
{
    if (!m_pendingOpen || !m_backend || !m_dayStart || !m_dayEnd)
        return;
    const double offset = double(m_pendingOpen->start.toMSecsSinceEpoch()) / 1000.0 - double(*m_dayStart);
    if (offset >= 0 && offset <= double(*m_dayEnd - *m_dayStart)) {
        const PendingOpen request = *m_pendingOpen;
        m_pendingOpen.reset();
        if (!m_selectedCameraIDs.contains(request.cameraID)) {
            if (m_selectedCameraIDs.size() >= kMaxSelectedCameras)
                toggleCamera(m_selectedCameraIDs.first());
            toggleCamera(request.cameraID);
        }
        seek(std::max(0.0, offset - kEventLeadSeconds));
        return;
    }
    // Another day: it loads, and its load applies the request; the same day waits for the
    // next completed load.
    setSelectedDate(m_pendingOpen->start);
}

} // namespace daze
