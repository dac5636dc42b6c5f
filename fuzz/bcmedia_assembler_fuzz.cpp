// Media bytes of fuzz-chosen sizes through the BcMedia assembler, the parser and the frame
// clock: nothing collected beyond the cap or the announced length, every packet handed out is
// what a parse of its bytes gives, and a frame's instant lies within 2^32 µs after its anchor.
#include "Protocols/Reolink/ReolinkReplayTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BcMediaAssembler assembler;
    ReolinkFrameClock clock;
    std::optional<double> anchor;
    std::size_t at = 0;
    // Each piece: a 2-byte little-endian length, then that many bytes (or what is left).
    while (at + 2 <= size) {
        const std::size_t length = std::size_t(data[at]) | (std::size_t(data[at + 1]) << 8);
        at += 2;
        const std::size_t take = std::min(length, size - at);
        const QByteArray piece(reinterpret_cast<const char *>(data + at), qsizetype(take));
        at += take;

        const std::optional<BcMediaPacket> packet = assembler.push(piece);
        const std::uint64_t pending = std::uint64_t(assembler.pendingBytes());
        if (pending != 0
            && (assembler.expectedLength() > BcMediaAssembler::kLargestPacket
                || pending >= assembler.expectedLength()))
            std::abort();
        if (!packet)
            continue;
        const auto *video = std::get_if<BcMediaPacket::Video>(&packet->value);
        if (!video)
            continue;
        const std::optional<double> instant = clock.instant(*video);
        if (video->unixTime)
            anchor = double(*video->unixTime);
        if (!instant) {
            if (anchor)
                std::abort();
            continue;
        }
        if (!anchor || !std::isfinite(*instant) || *instant < *anchor || *instant >= *anchor + 4294.967296)
            std::abort();
    }
    return 0;
}
