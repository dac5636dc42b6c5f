// The media record parser of the recorder's live and recorded frames over arbitrary bytes, and
// what the live channel does with a video record: split its Annex B data and build the picture.
#include "Protocols/NVR/NVRMediaCodec.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    NVRMediaCodec::VideoFrame frame;
    try {
        frame = NVRMediaCodec::parseVideoFrame(bytes);
    } catch (const NVRMediaCodec::MediaCodecError &) {
        return 0;
    }
    if (size < 52 || frame.encoded.size() != qsizetype(size) - 52)
        std::abort();
    if (frame.isAudio())
        return 0;
    const QList<QByteArray> units = AnnexB::split(frame.encoded);
    qsizetype total = 0;
    for (const QByteArray &unit : units) {
        if (unit.size() <= AnnexB::kStartCodeSize || !unit.startsWith(QByteArray(AnnexB::kStartCode, 4)))
            std::abort();
        total += unit.size() - AnnexB::kStartCodeSize;
    }
    if (total > frame.encoded.size())
        std::abort();
    if (!units.isEmpty()) {
        const H264AccessUnit unit(units);
        if (unit.avccSliceData.size() > frame.encoded.size() + 4 * units.size())
            std::abort();
    }
    return 0;
}
