// The connection client's accumulator fed the input in random chunks, reading only while its
// rule allows and taking frames now and then, as a slow consumer does: it yields frames or a
// permanent parse error, never grows past its cap, and cutting the stream differently never
// changes the frames.
#include "Protocols/NVR/NVRFrameAccumulator.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace daze;

namespace {

// The most a reader may hold: the stop threshold or the biggest frame, plus one read.
constexpr qsizetype kCap
    = NVRFrame::kHeaderSize + 15 + qsizetype(NVRFrame::kMaxPayloadLength) + NVRFrameAccumulator::kReadChunk;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The input is a short script (chunk sizes and a take pattern) followed by the stream.
    const std::uint32_t seed = data[0] | (std::uint32_t(data[1]) << 8);
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    auto run
        = [&](std::uint32_t state, std::vector<NVRFrame> &frames) -> std::optional<NVRFrame::ParseError> {
        NVRFrameAccumulator acc;
        qsizetype at = 0;
        bool suspended = false;
        for (int guard = 0; guard < 100000; ++guard) {
            state = state * 1103515245u + 12345u;
            if (!suspended && at < stream.size()) {
                const qsizetype piece = std::min<qsizetype>(1 + (state >> 16) % 97, stream.size() - at);
                acc.append(QByteArrayView(stream).sliced(at, piece));
                at += piece;
                if (!acc.mayKeepReading())
                    suspended = true;
            }
            if (acc.buffered() > kCap)
                std::abort();
            if ((state >> 8) % 3 == 0 || suspended || at == stream.size()) {
                auto next = acc.take();
                if (auto *frame = std::get_if<NVRFrame>(&next)) {
                    frames.push_back(std::move(*frame));
                    if (suspended && acc.shouldResume())
                        suspended = false;
                } else if (auto *error = std::get_if<NVRFrame::ParseError>(&next)) {
                    if (!NVRFrame::isPermanent(*error))
                        std::abort();
                    return *error;
                } else if (at == stream.size()) {
                    return std::nullopt;
                } else if (suspended && !acc.shouldResume()) {
                    std::abort(); // stopped with nothing to hand out: a reader that waits for ever
                } else {
                    suspended = false;
                }
            }
        }
        return std::nullopt;
    };

    std::vector<NVRFrame> first;
    std::vector<NVRFrame> second;
    const auto endFirst = run(seed, first);
    const auto endSecond = run(seed ^ 0x9E3779B9u, second);
    if (first != second || endFirst != endSecond)
        std::abort();
    return 0;
}
