// Arbitrary bytes as the Lumora NVR's first talk message: the reader either refuses them or gives
// a rate and a chunk inside the bounds the capture can take (never a crash, never a huge size).
#include "Protocols/Lumora/LumoraTalkReady.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<LumoraTalkReady> ready = LumoraTalkReady::parse(text);
    if (ready
        && (ready->sampleRate < 1 || ready->sampleRate > LumoraTalkReady::kMaxSampleRate
            || ready->chunkSamples < 1 || ready->chunkSamples > ready->sampleRate))
        std::abort();
    return 0;
}
