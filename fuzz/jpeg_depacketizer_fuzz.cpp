// RTP packet sequences through the RFC 2435 depacketiser; every file it rebuilds must be
// framed as a JPEG file (SOI first, EOI last).
#include "FuzzPackets.h"
#include "Protocols/RTP/MJPEGDepacketizer.h"

#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::FuzzPacketReader reader(data, size);
    MJPEGDepacketizer depacketizer;
    while (auto packet = reader.next()) {
        if (auto jpeg = depacketizer.feed(packet->payload, packet->marker)) {
            if (!jpeg->startsWith(QByteArrayView("\xFF\xD8", 2))
                || !jpeg->endsWith(QByteArrayView("\xFF\xD9", 2)))
                std::abort();
        }
    }
    return 0;
}
