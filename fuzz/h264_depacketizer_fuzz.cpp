// RTP packet sequences (markers missing, timestamps moving on) through the H.264
// depacketiser, the picture assembler and the access unit builder, and the parameter sets a
// picture offers through the SPS reader.
#include "FuzzPackets.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"

#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::FuzzPacketReader reader(data, size);
    H264Depacketizer depacketizer;
    AccessUnitAssembler assembler(&H264AccessUnit::isSlice);
    QList<QByteArray> units;
    while (auto packet = reader.next()) {
        units.clear();
        depacketizer.depacketize(packet->payload, units);
        for (const QByteArray &unit : units) {
            if (unit.size() < 5 || !unit.startsWith(QByteArrayView("\0\0\0\1", 4)))
                std::abort();
        }
        assembler.push(units, packet->marker, packet->timestamp, [&](AccessUnitAssembler::Picture &&picture) {
            const H264AccessUnit unit(picture.units);
            // A picture is closed by its marker, or by a new timestamp once it holds a slice.
            if (picture.units.isEmpty()
                || (picture.timestamp != packet->timestamp && unit.avccSliceData.isEmpty()))
                std::abort();
            if (auto sets = unit.parameterSets()) {
                if (auto size = sets->pictureSize(); size && (size->width <= 0 || size->height <= 0))
                    std::abort();
            }
        });
    }
    return 0;
}
