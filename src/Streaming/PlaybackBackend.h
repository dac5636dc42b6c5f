#pragma once

#include "Model/CameraConfig.h"
#include "Model/PlaybackEvent.h"
#include "Model/PlaybackSegment.h"
#include "Streaming/PlaybackEngine.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimeZone>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

class Cancellation;

// One recorder group's access to its recordings (the cameras that share one recorder): the
// Foscam NVR, Reolink and Lumora NVR backends implement it. The playback model reaches
// recorders only through it and the engines it makes.
//
// A main-thread QObject: every call is made on the main thread and runs there between its
// waits. Days are passed as their first and last second, both included (dayStart,
// playbackDayEnd(dayStart)); all times are seconds since 1970-01-01 00:00:00 UTC.
//
// Calling order. The model makes a backend for a group and calls prepare() once, at once. After
// a successful prepare() it calls recordingDays(), segments(), events(), snapshot(),
// makeEngine() and channel() in any order and as often as it needs (recordingDays() per shown
// month; per loaded day makeEngine() and then, per shown camera, segments(), events() and
// channel(); snapshot() when the event list shows an event). teardown() comes last, when the
// user picks another recorder or leaves the playback screen. A failed prepare(), or a
// successful one the model no longer wants, is followed only by teardown().
//
// Failure. prepare() throws when the recorder cannot be reached. The listings (recordingDays(),
// segments(), events()) answer empty when nothing is recorded, and may fail with the recorder's
// error when it failed to answer: an empty answer must never stand for a failure. The model
// shows a camera's failure on that camera's tile with "Try Again", a month's as a month not
// loaded, and a day on which no camera could be listed in place of playback (a refresh keeps
// what it showed). A backend that cannot tell a failure from nothing answers empty. One failing
// camera never hides the days of the others. snapshot() never fails.
class PlaybackBackend : public QObject
{
    Q_OBJECT

public:
    explicit PlaybackBackend(QObject *parent = nullptr)
        : QObject(parent)
    { }
    ~PlaybackBackend() override = default;

    // 1. Connects or signs in; returns the zone the recorder files its recordings in (every day
    //    and month boundary is taken in it). Throws an error whose what() is the sentence the
    //    model shows inside its connection-failed message.
    virtual QCoro::Task<QTimeZone> prepare() = 0;
    // 2. The days (1 to 31) of the month (1 to 12) with a recording of any camera of the group;
    //    `zone` is what prepare() returned.
    virtual QCoro::Task<QSet<int>> recordingDays(int year, int month, QTimeZone zone) = 0;
    // 3. The camera's recorded spans of the day, in the recorder's order. Empty for a camera
    //    this backend does not serve.
    virtual QCoro::Task<QList<PlaybackSegment>> segments(CameraConfig camera, quint32 dayStart,
                                                         quint32 dayEnd)
        = 0;
    // 4. The camera's detection events of the day. Empty for a recorder kind without events.
    virtual QCoro::Task<QList<PlaybackEvent>> events(CameraConfig camera, quint32 dayStart, quint32 dayEnd)
        = 0;
    // 5. The event's snapshot image, or nothing when there is none or it cannot be fetched.
    //    Cancelling `cancellation` (may be null) abandons the fetch: it answers nothing.
    virtual QCoro::Task<std::optional<QByteArray>> snapshot(CameraConfig camera, PlaybackEvent event,
                                                            std::shared_ptr<const Cancellation> cancellation)
        = 0;
    // 6. A new engine for the day, positioned at initialSeek (within the day; the model passes
    //    dayStart), playing no channel yet. Null before a successful prepare() and after
    //    teardown(): there is no connection to play from, and the model checks. The model then
    //    sets the engine up in the order PlaybackEngine describes.
    virtual std::unique_ptr<PlaybackEngine> makeEngine(quint32 dayStart, quint32 dayEnd, quint32 initialSeek)
        = 0;
    // 7. The engine channel that shows the camera, or nothing for a camera this backend does
    //    not serve; the key of channelSource() and setActiveChannels().
    virtual std::optional<int> channel(const CameraConfig &camera) const = 0;
    // 8. Lets go of the recorder connection or session; the backend is not used afterwards.
    virtual void teardown() = 0;
};

} // namespace daze
