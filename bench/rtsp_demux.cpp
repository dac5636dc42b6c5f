// Interleaved demultiplexing plus RTP header parsing over a captured RTSP session (H.264 and
// AAC from the GStreamer test peer), the work the receive path does per byte before decoding.
// Reported as bytes per second on one core: the live grid runs one such path per camera.
#include "BenchMain.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPInterleavedDemux.h"

#include <QFile>

#include <benchmark/benchmark.h>

using namespace daze;

namespace {

QByteArray capture()
{
    static const QByteArray bytes = [] {
        QFile file(QStringLiteral(DAZE_SOURCE_DIR "/tests/data/rtsp_h264aac_interleaved.bin"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return bytes;
}

// Reads as a socket hands them over: `readSize` bytes at a time.
void BM_DemuxAndParseRTP(benchmark::State &state)
{
    const QByteArray bytes = capture();
    if (bytes.isEmpty()) {
        state.SkipWithError("tests/data/rtsp_h264aac_interleaved.bin is missing");
        return;
    }
    const qsizetype readSize = state.range(0);
    std::int64_t packets = 0;
    for (auto _ : state) {
        RTSPInterleavedDemux demux;
        for (qsizetype at = 0; at < bytes.size(); at += readSize) {
            demux.append(QByteArrayView(bytes).sliced(at, std::min(readSize, bytes.size() - at)));
            while (auto chunk = demux.next()) {
                if (const auto *frame = std::get_if<RTSPInterleavedDemux::Interleaved>(&*chunk)) {
                    auto packet = RTPPacket::parse(frame->payload);
                    benchmark::DoNotOptimize(packet);
                    ++packets;
                }
            }
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * bytes.size());
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemuxAndParseRTP)->Arg(1460)->Arg(16 * 1024)->Arg(64 * 1024);

} // namespace

DAZE_BENCHMARK_MAIN()
