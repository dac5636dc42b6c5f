#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

namespace daze {

// The poster through which the detection monitor raises a user notification when a detection
// of an enabled kind begins. post() returns at once; the poster does its work on its own.
class DetectionNotifier
{
public:
    virtual ~DetectionNotifier() = default;

    // id: the event's key (server host, HTTPS port and event identifier), also the identifier
    // of the notification; title: camera name, ": ", kind; body: "Detected at " and the time.
    virtual void post(const QString &id, const QString &title, const QString &body, const QUuid &cameraID,
                      const QDateTime &start)
        = 0;
};

} // namespace daze
