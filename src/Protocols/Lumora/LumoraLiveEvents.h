#pragma once

#include "Protocols/Lumora/LumoraNVRTransport.h"
#include "Protocols/Lumora/ServerSentEvents.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

// One detection announced by a server as it happens; the start and the end announcement of a
// detection carry the same id.
struct LumoraLiveEvent
{
    qint64 id = 0;
    QString cameraID; // the camera's identifier on the server
    QString kind; // as the server names it
    QDateTime start;
    std::optional<QDateTime> end; // none while the detection goes on

    bool operator==(const LumoraLiveEvent &) const = default;
};

// The open live detection stream of one server: its lines cut into events, unreadable payloads
// skipped. Pulled by one consumer; dropping it ends the download.
class LumoraLiveEvents
{
public:
    explicit LumoraLiveEvents(std::unique_ptr<LumoraLineStream> lines);

    // The next event; nothing once the server closed the stream (an event whose blank line never
    // came is lost). A broken stream, or one event over 1 MiB, throws LumoraNVRError.
    QCoro::Task<std::optional<LumoraLiveEvent>> next();
    // Ends a pending or later next() at once with a failure (the download is aborted).
    void cancel();

private:
    std::unique_ptr<LumoraLineStream> m_lines;
    ServerSentEvents m_events;
};

} // namespace daze
