// RTP packet sequences through the AAC-hbr depacketiser, under every AU-header layout a
// session description may announce. The first three bytes choose the size, index and
// index-delta lengths; the rest is a packet sequence (FuzzPackets.h).
#include "FuzzPackets.h"
#include "Media/Audio/AACDepacketizer.h"

#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    AACConfig config;
    config.audioSpecificConfig = QByteArray::fromHex("1408");
    config.sampleRate = 16000;
    config.sizeLength = 1 + data[0] % AACConfig::kMaxFieldBits;
    config.indexLength = data[1] % (AACConfig::kMaxFieldBits + 1);
    config.indexDeltaLength = data[2] % (AACConfig::kMaxFieldBits + 1);

    fuzz::FuzzPacketReader reader(data + 3, size - 3);
    AACDepacketizer depacketizer(config);
    while (auto packet = reader.next()) {
        qsizetype total = 0;
        for (const QByteArray &unit : depacketizer.feed(packet->payload, packet->marker, packet->timestamp)) {
            // Units are never empty; whole units come out of one packet, joined ones are capped.
            if (unit.isEmpty())
                std::abort();
            total += unit.size();
        }
        if (total > std::max(packet->payload.size(), AACDepacketizer::kMaxAccessUnitBytes))
            std::abort();
    }
    return 0;
}
