/*
 * Implements PlaybackTimelineInput over public members, so timeline tests set the selection,
 * segments, events, day, zone and playhead directly. The setters the timeline calls log their
 * argument and then move the playhead through play(), which emits playheadChanged. Content edits
 * made by a test reach the timeline only when it calls changed().
 */
#pragma once

#include "UI/Playback/PlaybackTimelineInput.h"

#include <QHash>
#include <QStringList>

#include <algorithm>

namespace daze::test {

// The timeline's input held in plain members, for tests of the drawing and the pointer without
// a recorder. The public members are the state; changed() tells the timeline. seeks() and
// moves() log what the timeline asked for.
class TimelineTestInput final : public PlaybackTimelineInput
{
public:
    QList<QUuid> cameras;
    QHash<QUuid, QList<PlaybackSegment>> segmentsByCamera;
    QHash<QUuid, QList<PlaybackEvent>> eventsByCamera;
    // Starts with every kind shown, so shownEvents returns every event until a test narrows the
    // set.
    Kinds kinds { kAllPlaybackEventKinds.begin(), kAllPlaybackEventKinds.end() };
    // Without a day, hasEvent finds nothing.
    std::optional<quint32> day;
    QTimeZone zone = QTimeZone::utc();
    double current = 0;
    QList<double> seeks;
    QList<double> moves;
    QStringList jumps;

    // Call this after editing the public members; editing a member emits nothing by itself.
    void changed() { Q_EMIT contentChanged(); }
    // Moves the playhead without logging. setCurrentSeconds and seek log their argument first and
    // then call this.
    void play(double seconds)
    {
        current = seconds;
        Q_EMIT playheadChanged();
    }

    QList<QUuid> selectedCameraIDs() const override { return cameras; }
    // Looks at all events regardless of the shown kinds, so a filter that hides every event still
    // counts as having events.
    bool selectedCamerasHaveEvents() const override
    {
        return std::any_of(cameras.begin(), cameras.end(),
                           [&](const QUuid &c) { return !eventsByCamera.value(c).isEmpty(); });
    }
    QList<PlaybackSegment> segments(const QUuid &camera) const override
    {
        return segmentsByCamera.value(camera);
    }
    QList<PlaybackEvent> shownEvents(const QUuid &camera) const override
    {
        QList<PlaybackEvent> shown;
        for (const PlaybackEvent &event : eventsByCamera.value(camera)) {
            if (kinds.contains(event.kind))
                shown.append(event);
        }
        return shown;
    }
    Kinds shownEventKinds() const override { return kinds; }
    void setShownEventKinds(Kinds shown) override
    {
        kinds = shown;
        Q_EMIT contentChanged();
    }
    std::optional<quint32> dayStart() const override { return day; }
    QTimeZone deviceTimeZone() const override { return zone; }
    double currentSeconds() const override { return current; }
    // Logged and applied as given, without clamping.
    void setCurrentSeconds(double seconds) override
    {
        moves.append(seconds);
        play(seconds);
    }
    // The request is logged as asked, but the playhead is clamped to 0 … 86399. seek(90000) logs
    // 90000 and sets 86399.
    void seek(double secondsOfDay) override
    {
        seeks.append(secondsOfDay);
        play(std::clamp(secondsOfDay, 0.0, 86399.0));
    }
    // Only the direction is recorded; the playhead does not move.
    void jumpToEvent(bool forward) override
    {
        jumps.append(forward ? QStringLiteral("next") : QStringLiteral("previous"));
    }
    // Event starts become seconds of the day by subtracting day. The comparison is strict: with
    // day 1000, an event starting at 1060 does not count from 60 in either direction.
    bool hasEvent(double seconds, bool forward) const override
    {
        if (!day)
            return false;
        for (const QUuid &camera : cameras) {
            for (const PlaybackEvent &event : shownEvents(camera)) {
                const double at = double(event.start) - double(*day);
                if (forward ? at > seconds : at < seconds)
                    return true;
            }
        }
        return false;
    }
};

} // namespace daze::test
