/*
 * Pulls lines from the transport's line stream into the server-sent-events assembler and turns
 * each completed payload into a LumoraLiveEvent, looping past lines that complete nothing and
 * payloads liveEvent rejects.
 */
#include "Protocols/Lumora/LumoraLiveEvents.h"

#include "Protocols/Lumora/LumoraNVRAPI.h"

namespace daze {

LumoraLiveEvents::LumoraLiveEvents(std::unique_ptr<LumoraLineStream> lines)
    : m_lines(std::move(lines))
{ }

QCoro::Task<std::optional<LumoraLiveEvent>> LumoraLiveEvents::next()
{
    for (;;) {
        std::optional<QString> line = co_await m_lines->next();
        if (!line)
            co_return std::nullopt;
        const std::optional<QString> payload = m_events.feed(*line);
        if (!payload)
            continue;
        if (std::optional<LumoraLiveEvent> event = LumoraNVRAPI::liveEvent(*payload))
            co_return event;
    }
}

void LumoraLiveEvents::cancel()
{
    m_lines->cancel();
}

} // namespace daze
