// Arbitrary bytes as a live detection stream: lines, then Server-Sent-Events payloads, then
// live events. Nothing may crash; a refused line or an event over the cap ends the stream the
// way the client does; a delivered event always has its required members.
#include "Protocols/Lumora/LumoraLineSplitter.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/ServerSentEvents.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    LumoraLineSplitter splitter;
    QStringList lines;
    if (!splitter.feed(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)), lines))
        return 0;
    ServerSentEvents events;
    try {
        for (const QString &line : lines) {
            const std::optional<QString> payload = events.feed(line);
            if (!payload)
                continue;
            if (const auto event = LumoraNVRAPI::liveEvent(*payload)) {
                if (!event->start.isValid() || (event->end && !event->end->isValid()))
                    std::abort();
            }
        }
    } catch (const LumoraNVRError &error) {
        if (error.kind() != LumoraNVRError::Kind::malformedResponse)
            std::abort();
    }
    return 0;
}
