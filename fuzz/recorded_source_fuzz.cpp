// The recorded-channel source offered random access units: the first input byte splits the rest
// into units and picks, per unit, its codec and whether it claims to be a key frame. Nothing
// may crash, hang or leak, whatever the decoders make of it; the source never reports more
// queued units than its bound.
#include "Streaming/NVRPlaybackChannelSource.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "recorded_source_fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    if (size < 2)
        return 0;
    NVRPlaybackChannelSource source(0);
    const std::uint8_t script = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Units are cut at every 0xFF byte, so start codes and slices survive inside them.
    qsizetype at = 0;
    int index = 0;
    while (at <= bytes.size()) {
        qsizetype end = bytes.indexOf('\xff', at);
        if (end < 0)
            end = bytes.size();
        const int bit = index++ % 8;
        const bool key = (script >> bit) & 1;
        const auto codec = ((script >> ((bit + 3) % 8)) & 1) ? NVRPlaybackChannelSource::Codec::hevc
                                                             : NVRPlaybackChannelSource::Codec::h264;
        source.ingest(bytes.mid(at, end - at), key, codec);
        if (source.queuedUnits() > NVRPlaybackChannelSource::kMaxQueuedUnits)
            std::abort();
        at = end + 1;
    }
    source.waitUntilDecoded();
    return 0;
}
