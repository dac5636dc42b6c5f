// Arbitrary bytes as every answer of the Lumora NVR API: each reader either gives a value that
// keeps its promises or throws LumoraNVRError (never anything else, never a crash or an
// undefined conversion of a huge number).
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

namespace {

template<typename F>
void guarded(F read)
{
    try {
        read();
    } catch (const LumoraNVRError &) { }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    guarded([&] { LumoraNVRAPI::readInfo(body); });
    guarded([&] {
        for (const LumoraNVRAPI::Camera &camera : LumoraNVRAPI::readCameras(body)) {
            if (camera.id.isEmpty() || camera.name.isEmpty())
                std::abort();
        }
    });
    guarded([&] { LumoraNVRAPI::readLogin(body, QStringLiteral("user")); });
    guarded([&] {
        if (LumoraNVRAPI::readToken(body).isEmpty())
            std::abort();
    });
    guarded([&] {
        for (const LumoraNVRAPI::Span &span : LumoraNVRAPI::readSpans(body)) {
            if (!span.start.isValid() || span.end < span.start)
                std::abort();
        }
    });
    guarded([&] {
        for (const LumoraNVRAPI::Event &event : LumoraNVRAPI::readEvents(body)) {
            if (!event.start.isValid() || (event.end && !event.end->isValid()))
                std::abort();
        }
    });
    if (LumoraNVRAPI::errorMessage(body).size() > LumoraNVRError::kMaxMessageLength)
        std::abort();
    return 0;
}
