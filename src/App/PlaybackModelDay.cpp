#include "App/PlaybackModel.h"

#include "Base/PlaybackLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace daze {

namespace {

constexpr double kLastSecondOfDay = kPlaybackDayLastSecondOffset;

} // namespace

QDate PlaybackModel::dayOf(const QDateTime &instant) const
{
    return instant.toTimeZone(m_deviceTimeZone).date();
}

void PlaybackModel::setSelectedDate(const QDateTime &date)
{
    if (m_selectedDate == date)
        return;
    const QDate oldDay = dayOf(m_selectedDate);
    m_selectedDate = date;
    Q_EMIT selectedDateChanged();
    if (dayOf(date) != oldDay)
        reloadDay(QPointer<PlaybackModel>(this));
}

void PlaybackModel::selectDay(int year, int month, int day)
{
    const QDate date(year, month, day);
    if (!date.isValid())
        return;
    const QDateTime noon(date, QTime(12, 0), m_deviceTimeZone);
    if (!noon.isValid())
        return;
    setSelectedDate(noon);
}

QCoro::Task<> PlaybackModel::reloadDay(QPointer<PlaybackModel> self)
{
    // Steps up to the first camera run without a wait, so nothing sees half a new day.
    if (!self || !self->m_backend)
        co_return;
    const quint64 generation = ++self->m_dayLoad;

    const QDate day = self->dayOf(self->m_selectedDate);
    const qint64 start = day.startOfDay(self->m_deviceTimeZone).toSecsSinceEpoch();
    const quint32 dayStart = quint32(std::clamp<qint64>(start, 0, std::numeric_limits<quint32>::max()));
    self->setDay(dayStart, playbackDayEnd(dayStart));
    self->setCurrentSeconds(0);

    if (self->m_engine) {
        self->m_engine->stop();
        self->m_engine.reset();
    }
    self->setPlaybackSources({});

    std::unique_ptr<PlaybackEngine> engine
        = self->m_backend->makeEngine(dayStart, playbackDayEnd(dayStart), dayStart);
    if (engine) {
        engine->setPlaybackRate(self->m_playbackRateMultiplier);
        engine->setOnFailure([model = QPointer<PlaybackModel>(self), generation](const QString &text) {
            if (!model || model->m_dayLoad != generation || !model->m_engine)
                return;
            model->fail(LoadError::connectionFailed(text), QStringLiteral("model playback failed: ") + text);
        });
        engine->setOnPositionChange([model = QPointer<PlaybackModel>(self), generation](quint32 position) {
            if (!model || model->m_dayLoad != generation || !model->m_dayStart || !model->m_dayEnd)
                return;
            // A report outside the loaded day (a recorder's clock edge) is no playhead in it.
            if (position < *model->m_dayStart || position > *model->m_dayEnd)
                return;
            model->setCurrentSeconds(double(quint32(position - *model->m_dayStart)));
        });
        if (!self->m_isPlaying)
            engine->pause();
        self->m_engine.reset(engine.release());
    } else {
        PlaybackLog::info(QStringLiteral("model day load: the recorder gave no engine"));
    }

    // The failures belong to the day they were met on.
    self->setCameraErrors({});
    if (self->m_loadError && self->m_loadError->kind == LoadError::Kind::recordingsFailed)
        self->setLoadError(std::nullopt);

    const QList<QUuid> cameras = self->m_selectedCameraIDs;
    for (const QUuid &cameraID : cameras) {
        const bool current = co_await startCamera(self, cameraID, generation);
        if (!self || !current)
            co_return;
    }
    // One failing camera hides no other: it says so on its own tile. Only when the recorder
    // listed none of the selected cameras does the day fail as a whole.
    QList<QUuid> listed;
    for (const QUuid &cameraID : std::as_const(self->m_selectedCameraIDs)) {
        const std::optional<CameraConfig> camera = self->nvrCamera(cameraID);
        if (camera && self->m_backend && self->m_backend->channel(*camera))
            listed.append(cameraID);
    }
    const bool allFailed = !listed.isEmpty()
        && std::all_of(listed.cbegin(), listed.cend(),
                       [&](const QUuid &cameraID) { return self->m_cameraErrors.contains(cameraID); });
    if (allFailed) {
        self->failAllCameras(self->m_cameraErrors.value(listed.first()));
        co_return;
    }
    self->rebuildActiveChannels();
    self->applyPendingOpen();
}

QCoro::Task<bool> PlaybackModel::startCamera(QPointer<PlaybackModel> self, QUuid cameraID, quint64 load)
{
    if (!self || self->m_dayLoad != load)
        co_return false;
    const std::shared_ptr<PlaybackBackend> backend = self->m_backend;
    if (!backend)
        co_return true;
    const std::optional<CameraConfig> camera = self->nvrCamera(cameraID);
    if (!camera)
        co_return true;
    const std::optional<int> channel = backend->channel(*camera);
    if (!channel)
        co_return true;
    if (!self->m_dayStart || !self->m_dayEnd || !self->m_engine)
        co_return true;
    const quint32 dayStart = *self->m_dayStart;
    const quint32 dayEnd = *self->m_dayEnd;

    // After each wait the load must still be current and its recorder still held: a teardown
    // (leaving the screen, a retry, another group) takes the engine and backend without a new
    // day load, and nothing may then be asked of them.
    const auto stillCurrent
        = [&] { return self && self->m_dayLoad == load && self->m_backend == backend && self->m_engine; };
    QList<PlaybackSegment> segments;
    QList<PlaybackEvent> events;
    std::exception_ptr failure;
    try {
        segments = co_await backend->segments(*camera, dayStart, dayEnd);
        if (stillCurrent())
            events = co_await backend->events(*camera, dayStart, dayEnd);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stillCurrent())
        co_return false;
    if (failure)
        PlaybackLog::info(QStringLiteral("model camera ") + camera->name
                          + QStringLiteral(" recordings failed: ") + logTextOf(failure));

    if (!self->m_selectedCameraIDs.contains(cameraID))
        co_return true; // deselected meanwhile: nothing is kept
    QHash<QUuid, QList<PlaybackSegment>> allSegments = self->m_segments;
    QHash<QUuid, QList<PlaybackEvent>> allEvents = self->m_events;
    if (failure) {
        // The recorder failed to answer for this camera: that is no day without recordings,
        // so it has no lists (not empty ones), and its tile says why. Its video still plays.
        allSegments.remove(cameraID);
        allEvents.remove(cameraID);
        self->setCameraError(cameraID, userTextOf(failure));
    } else {
        allSegments.insert(cameraID, segments);
        allEvents.insert(cameraID, events);
        self->setCameraError(cameraID, std::nullopt);
    }
    self->setSegments(std::move(allSegments));
    self->setEvents(std::move(allEvents));
    QHash<QUuid, QPointer<NVRPlaybackChannelSource>> sources = self->m_playbackSources;
    sources.insert(cameraID, self->m_engine->channelSource(*channel));
    self->setPlaybackSources(std::move(sources));
    if (!failure)
        PlaybackLog::info(QStringLiteral("model camera ") + camera->name + QStringLiteral(" ready, segments=")
                          + QString::number(segments.size()));
    co_return true;
}

void PlaybackModel::rebuildActiveChannels()
{
    if (!m_engine)
        return;
    QSet<int> channels;
    for (const QUuid &cameraID : std::as_const(m_selectedCameraIDs)) {
        const std::optional<CameraConfig> camera = nvrCamera(cameraID);
        if (!camera || !m_backend)
            continue;
        if (const std::optional<int> channel = m_backend->channel(*camera))
            channels.insert(*channel);
    }
    m_engine->setActiveChannels(channels);
}

void PlaybackModel::toggleCamera(const QUuid &id)
{
    // A copy: the caller may pass an element of the selection this replaces.
    const QUuid cameraID = id;
    if (!m_selectedCameraIDs.contains(cameraID)) {
        if (m_selectedCameraIDs.size() >= kMaxSelectedCameras)
            return;
        QList<QUuid> ids = m_selectedCameraIDs;
        ids.append(cameraID);
        setSelectedCameraIDs(std::move(ids));
        toggleTask(QPointer<PlaybackModel>(this), cameraID, m_dayLoad);
        return;
    }
    QList<QUuid> ids = m_selectedCameraIDs;
    ids.removeAll(cameraID);
    setSelectedCameraIDs(std::move(ids));
    if (const std::optional<CameraConfig> camera = nvrCamera(cameraID); camera && m_backend && m_engine) {
        if (const std::optional<int> channel = m_backend->channel(*camera))
            m_engine->removeChannelSource(*channel);
    }
    QHash<QUuid, QPointer<NVRPlaybackChannelSource>> sources = m_playbackSources;
    sources.remove(cameraID);
    setPlaybackSources(std::move(sources));
    QHash<QUuid, QList<PlaybackSegment>> segments = m_segments;
    segments.remove(cameraID);
    setSegments(std::move(segments));
    QHash<QUuid, QList<PlaybackEvent>> events = m_events;
    events.remove(cameraID);
    setEvents(std::move(events));
    setCameraError(cameraID, std::nullopt);
    rebuildActiveChannels();
}

void PlaybackModel::retryCamera(const QUuid &id)
{
    const QUuid cameraID = id;
    // Only a failed camera of a day that plays; a day that failed as a whole has "Try Again".
    if (!m_cameraErrors.contains(cameraID) || !m_selectedCameraIDs.contains(cameraID) || !m_backend
        || !m_engine || m_loadError)
        return;
    setCameraError(cameraID, std::nullopt);
    toggleTask(QPointer<PlaybackModel>(this), cameraID, m_dayLoad);
}

QCoro::Task<> PlaybackModel::toggleTask(QPointer<PlaybackModel> self, QUuid cameraID, quint64 load)
{
    const bool current = co_await startCamera(self, cameraID, load);
    if (self && current)
        self->rebuildActiveChannels();
}

void PlaybackModel::playPause()
{
    setIsPlaying(!m_isPlaying);
    if (!m_engine)
        return;
    if (m_isPlaying)
        m_engine->resume();
    else
        m_engine->pause();
}

void PlaybackModel::setPlaybackRate(double rate)
{
    setPlaybackRateValue(rate);
    if (m_engine)
        m_engine->setPlaybackRate(rate);
}

void PlaybackModel::seek(double secondsOfDay)
{
    // NaN is no position; it goes to the day's start rather than through the engine.
    const double seconds = std::isnan(secondsOfDay) ? 0 : std::clamp(secondsOfDay, 0.0, kLastSecondOfDay);
    setCurrentSeconds(seconds);
    if (!m_dayStart || !m_engine)
        return;
    const qint64 ms = qint64(*m_dayStart) * 1000 + qint64(std::llround(seconds * 1000));
    m_engine->seek(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

void PlaybackModel::refreshToday()
{
    // Behind a day that failed as a whole nothing plays: it is loaded again at the user's word.
    if (!m_dayStart || !m_dayEnd || !m_backend || m_refreshQueued || m_loadError)
        return;
    const qint64 now = m_clock.wallNow().toSecsSinceEpoch();
    if (now < qint64(*m_dayStart) || now > qint64(*m_dayEnd))
        return;
    m_refreshQueued = true;
    std::chrono::milliseconds wait(0);
    if (m_lastRefresh) {
        const auto elapsed
            = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - *m_lastRefresh);
        wait = std::max(std::chrono::milliseconds(0), std::chrono::milliseconds(kRefreshSpacing) - elapsed);
    }
    refreshTask(QPointer<PlaybackModel>(this), wait, m_dayLoad, m_backend, *m_dayStart, *m_dayEnd);
}

QCoro::Task<> PlaybackModel::refreshTask(QPointer<PlaybackModel> self, std::chrono::milliseconds wait,
                                         quint64 load, std::shared_ptr<PlaybackBackend> backend,
                                         quint32 dayStart, quint32 dayEnd)
{
    Clock &clock = self->m_clock;
    co_await clock.sleep(wait);
    if (!self)
        co_return;
    self->m_refreshQueued = false;
    self->m_lastRefresh = clock.now();

    // The remembered recorder and day; the engine and the sources are not touched.
    const auto stillCurrent = [&] { return self && self->m_dayLoad == load && self->m_backend == backend; };
    const QList<QUuid> cameras = self->m_selectedCameraIDs;
    for (const QUuid &cameraID : cameras) {
        if (!stillCurrent())
            co_return;
        const std::optional<CameraConfig> camera = self->nvrCamera(cameraID);
        if (!camera)
            co_return;
        QList<PlaybackSegment> segments;
        QList<PlaybackEvent> events;
        try {
            segments = co_await backend->segments(*camera, dayStart, dayEnd);
            if (stillCurrent())
                events = co_await backend->events(*camera, dayStart, dayEnd);
        } catch (...) {
            // What is shown stays: playback goes on over the last good lists, and the next
            // refresh asks again. The cameras after this one are asked all the same.
            PlaybackLog::info(QStringLiteral("model refresh failed: ") + logTextOf(std::current_exception()));
            continue;
        }
        if (!stillCurrent())
            co_return;
        if (!self->m_selectedCameraIDs.contains(cameraID))
            continue;
        QHash<QUuid, QList<PlaybackSegment>> allSegments = self->m_segments;
        allSegments.insert(cameraID, segments);
        self->setSegments(std::move(allSegments));
        QHash<QUuid, QList<PlaybackEvent>> allEvents = self->m_events;
        allEvents.insert(cameraID, events);
        self->setEvents(std::move(allEvents));
        // A camera whose listing had failed has its lists now.
        self->setCameraError(cameraID, std::nullopt);
    }
}

} // namespace daze
