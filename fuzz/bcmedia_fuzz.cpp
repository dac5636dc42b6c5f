// The BcMedia packet parser over arbitrary bytes: no crash, and a video payload never reaches
// past the packet or past what the header announces.
#include "Protocols/Reolink/BcMediaPacket.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto packet = BcMediaParser::parse(bytes);
    if (!packet)
        return 0;
    if (const auto *video = std::get_if<BcMediaPacket::Video>(&packet->value)) {
        if (bytes.size() < BcMediaParser::kVideoHeaderBytes)
            std::abort();
        const std::uint64_t announced = BcMediaParser::u32(bytes, 8);
        const std::uint64_t start
            = BcMediaParser::kVideoHeaderBytes + std::uint64_t(BcMediaParser::u32(bytes, 12));
        if (std::uint64_t(video->payload.size()) > announced
            || start + std::uint64_t(video->payload.size()) > std::uint64_t(bytes.size()))
            std::abort();
        if (video->payload != bytes.mid(qsizetype(start), video->payload.size()))
            std::abort();
    }
    return 0;
}
