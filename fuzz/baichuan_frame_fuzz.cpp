// The Baichuan frame parser over arbitrary bytes cut at input-chosen points: it must not crash,
// must give the same frames and the same failure whether the bytes come whole or in pieces,
// must keep its bound on bodies, and every frame it yields goes through mediaBytes and the
// nonce reader under a fixed session key.
#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanFrame.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace daze;

namespace {

struct Result
{
    std::vector<BaichuanFrame> frames;
    bool failed = false;
};

void drain(BaichuanFrameParser &parser, Result &result)
{
    while (!result.failed) {
        try {
            auto frame = parser.nextFrame();
            if (!frame)
                return;
            result.frames.push_back(std::move(*frame));
        } catch (const BaichuanError &) {
            result.failed = true;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    BaichuanFrameParser whole;
    Result expected;
    whole.append(bytes);
    drain(whole, expected);

    BaichuanFrameParser split;
    Result got;
    qsizetype at = 0;
    std::uint32_t state = size > 0 ? data[size - 1] : 0;
    while (at < bytes.size() && !got.failed) {
        state = state * 1103515245u + 12345u;
        const qsizetype piece = std::min<qsizetype>(1 + (state >> 16) % 97, bytes.size() - at);
        split.append(bytes.constData() + at, piece);
        at += piece;
        drain(split, got);
    }
    if (got.failed != expected.failed || got.frames != expected.frames)
        std::abort();

    static const BaichuanSessionCrypto crypto { QByteArrayLiteral("0123456789ABCDEF") };
    for (const BaichuanFrame &frame : expected.frames) {
        if (frame.body.size() > qsizetype(Baichuan::maxBodyBytes))
            std::abort();
        if (frame.payloadBytes().size() + frame.extensionBytes().size() > frame.body.size())
            std::abort();
        if (const auto media = crypto.mediaBytes(frame);
            media && media->size() != frame.payloadBytes().size())
            std::abort();
        (void)BaichuanCrypto::nonce(frame);
    }
    return 0;
}
