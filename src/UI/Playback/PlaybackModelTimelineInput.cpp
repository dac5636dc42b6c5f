/*
 * Adapts the playback model to the timeline's input interface. Each getter and setter forwards to
 * the model through a guarded pointer, so once the model is destroyed, reads give empty lists, no
 * day, UTC, zero seconds or false, and writes do nothing. The constructor folds seven of the
 * model's change signals into contentChanged and maps currentSecondsChanged alone to
 * playheadChanged, so a moving playhead never makes the timeline rebuild its lanes.
 */
#include "UI/Playback/PlaybackModelTimelineInput.h"

#include "App/PlaybackModel.h"

#include <algorithm>

namespace daze {

PlaybackModelTimelineInput::PlaybackModelTimelineInput(PlaybackModel &model, QObject *parent)
    : PlaybackTimelineInput(parent)
    , m_model(&model)
{
    // Every listed signal feeds the same contentChanged, and the timeline rebuilds all lanes on
    // any one of them. A model signal that changes what the lanes show must be added here, or the
    // timeline keeps its old content.
    for (const auto signal : { &PlaybackModel::selectedCameraIDsChanged, &PlaybackModel::segmentsChanged,
                               &PlaybackModel::eventsChanged, &PlaybackModel::shownEventKindsChanged,
                               &PlaybackModel::dayStartChanged, &PlaybackModel::deviceTimeZoneChanged,
                               &PlaybackModel::cameraErrorsChanged })
        connect(&model, signal, this, &PlaybackTimelineInput::contentChanged);
    connect(&model, &PlaybackModel::currentSecondsChanged, this, &PlaybackTimelineInput::playheadChanged);
}

QList<QUuid> PlaybackModelTimelineInput::selectedCameraIDs() const
{
    return m_model ? m_model->selectedCameraIDs() : QList<QUuid> {};
}

// True as soon as one selected camera has at least one event in the model, whether shown or not.
// It reads events(), not shownEvents(), so hiding every kind keeps it true. A camera missing from
// the map counts as having none, because value() gives an empty list.
bool PlaybackModelTimelineInput::selectedCamerasHaveEvents() const
{
    if (!m_model)
        return false;
    const auto &events = m_model->events();
    const QList<QUuid> &cameras = m_model->selectedCameraIDs();
    return std::any_of(cameras.begin(), cameras.end(),
                       [&](const QUuid &camera) { return !events.value(camera).isEmpty(); });
}

QList<PlaybackSegment> PlaybackModelTimelineInput::segments(const QUuid &camera) const
{
    return m_model ? m_model->segments().value(camera) : QList<PlaybackSegment> {};
}

bool PlaybackModelTimelineInput::recordingsFailed(const QUuid &camera) const
{
    // A camera counts as failed only while the model's cameraErrors has an entry for it.
    return m_model && m_model->cameraErrors().contains(camera);
}

QList<PlaybackEvent> PlaybackModelTimelineInput::shownEvents(const QUuid &camera) const
{
    return m_model ? m_model->shownEvents(camera) : QList<PlaybackEvent> {};
}

PlaybackTimelineInput::Kinds PlaybackModelTimelineInput::shownEventKinds() const
{
    return m_model ? m_model->shownEventKinds() : Kinds {};
}

void PlaybackModelTimelineInput::setShownEventKinds(Kinds kinds)
{
    if (m_model)
        m_model->setShownEventKinds(kinds);
}

std::optional<quint32> PlaybackModelTimelineInput::dayStart() const
{
    return m_model ? m_model->dayStart() : std::nullopt;
}

QTimeZone PlaybackModelTimelineInput::deviceTimeZone() const
{
    return m_model ? m_model->deviceTimeZone() : QTimeZone::utc();
}

double PlaybackModelTimelineInput::currentSeconds() const
{
    return m_model ? m_model->currentSeconds() : 0;
}

void PlaybackModelTimelineInput::setCurrentSeconds(double seconds)
{
    if (m_model)
        m_model->setCurrentSeconds(seconds);
}

void PlaybackModelTimelineInput::seek(double secondsOfDay)
{
    if (m_model)
        m_model->seek(secondsOfDay);
}

void PlaybackModelTimelineInput::jumpToEvent(bool forward)
{
    if (m_model)
        m_model->jumpToEvent(forward);
}

// Only reports whether the model's event lookup finds something; unlike jumpToEvent it moves
// nothing.
bool PlaybackModelTimelineInput::hasEvent(double seconds, bool forward) const
{
    return m_model && m_model->event(seconds, forward).has_value();
}

} // namespace daze
