#pragma once

#include "Model/PlaybackEvent.h"
#include "Model/PlaybackSegment.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <optional>

namespace daze {

// What the playback timeline reads from and writes to the playback model, and nothing more:
// the lanes' cameras, their recordings and shown events, the day and its zone, the playhead,
// the shown kinds, and the seeks. The timeline keeps no recording data of its own.
//
// Main thread. The two signals tell the timeline what to draw again: contentChanged() for
// anything but the playhead (cameras, day, recordings, events, kinds), playheadChanged() for
// currentSeconds alone, which moves every second while playing and on every pointer move of a
// drag, so it must not cost a rebuild of the lanes.
class PlaybackTimelineInput : public QObject
{
    Q_OBJECT

public:
    using Kinds = QSet<PlaybackEvent::Kind>;

    explicit PlaybackTimelineInput(QObject *parent = nullptr)
        : QObject(parent)
    { }
    ~PlaybackTimelineInput() override = default;

    // One lane each, top to bottom.
    virtual QList<QUuid> selectedCameraIDs() const = 0;
    // Whether any selected camera has an event of any kind, shown or not.
    virtual bool selectedCamerasHaveEvents() const = 0;
    virtual QList<PlaybackSegment> segments(const QUuid &camera) const = 0;
    // Whether the camera's recordings of the day could not be listed: its lane is drawn as not
    // loaded, never as a day without recordings.
    virtual bool recordingsFailed(const QUuid &) const { return false; }
    // The camera's events whose kind is shown, in the model's order.
    virtual QList<PlaybackEvent> shownEvents(const QUuid &camera) const = 0;
    virtual Kinds shownEventKinds() const = 0;
    virtual void setShownEventKinds(Kinds kinds) = 0;
    // The loaded day's first second (seconds since 1970), nothing while no day is loaded.
    virtual std::optional<quint32> dayStart() const = 0;
    virtual QTimeZone deviceTimeZone() const = 0;
    // The playhead, in seconds of day.
    virtual double currentSeconds() const = 0;
    // Moves the playhead only; playback is not moved.
    virtual void setCurrentSeconds(double seconds) = 0;
    // Moves the playhead and playback; the model clamps to the day.
    virtual void seek(double secondsOfDay) = 0;
    // Plays from just before the previous or next shown event.
    virtual void jumpToEvent(bool forward) = 0;
    // Whether there is a previous or next shown event from `seconds` of day.
    virtual bool hasEvent(double seconds, bool forward) const = 0;

Q_SIGNALS:
    void contentChanged();
    void playheadChanged();
};

} // namespace daze
