// The receive path of a live stream: interleaved frames cut out of arbitrary bytes, each read as
// an RTP packet. The payload must lie inside the frame it came from.
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPInterleavedDemux.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    RTSPInterleavedDemux demux;
    // Two reads, cut where the first byte says, as a socket might deliver them.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype cut = size > 0 ? qsizetype(data[0]) * qsizetype(size) / 256 : 0;
    demux.append(QByteArrayView(bytes).first(cut));
    for (int read = 0; read < 2; ++read) {
        while (auto chunk = demux.next()) {
            const auto *frame = std::get_if<RTSPInterleavedDemux::Interleaved>(&*chunk);
            if (!frame)
                continue;
            if (frame->payload.size() > 65535)
                std::abort();
            if (const auto packet = RTPPacket::parse(frame->payload)) {
                if (packet->payload.size() > frame->payload.size() - 12 || packet->payloadType > 127
                    || packet->version > 3)
                    std::abort();
            }
        }
        if (read == 0)
            demux.append(QByteArrayView(bytes).sliced(cut));
    }
    return 0;
}
