// The receive path of a Baichuan replay per byte: framing of 64 KiB socket reads, then the
// media bytes of each frame (extension deciphered, payload deciphered as far as encryptLen
// asks), beside memcpy of the same reads and AES-CFB of the enciphered bytes alone, in the same
// run. Frames of 40 KiB, the size of a sub-stream key frame; encryptLen covers the whole
// payload (the worst case) or its first 1 KiB.
#include "Base/AesCfb.h"
#include "BenchMain.h"
#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanFrame.h"
#include "Protocols/Reolink/BaichuanRequest.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace daze;

namespace {

const QByteArray kKey = QByteArrayLiteral("0123456789ABCDEF");
constexpr qsizetype kReadSize = 64 * 1024;
constexpr qsizetype kFrameBytes = 40 * 1024;
constexpr int kFrames = 400; // 16 MiB

struct Stream
{
    QByteArray bytes;
    std::vector<qsizetype> encipheredBytes; // per frame
};

const Stream &stream(qsizetype encryptLen)
{
    static std::map<qsizetype, Stream> made;
    auto &s = made[encryptLen];
    if (!s.bytes.isEmpty())
        return s;
    const QString extension = BaichuanMessages::declaration()
        + QStringLiteral(
              "<Extension version=\"1.1\">\n<binaryData>1</binaryData>\n<encryptLen>%1</encryptLen>\n"
              "</Extension>\n")
              .arg(encryptLen);
    const QByteArray ext = *BaichuanCrypto::aesCFB(extension.toUtf8(), kKey, false);
    for (int i = 0; i < kFrames; ++i) {
        QByteArray media(kFrameBytes, char(i));
        const qsizetype n = std::min(encryptLen, media.size());
        const QByteArray payload = *BaichuanCrypto::aesCFB(media.left(n), kKey, false) + media.mid(n);
        s.bytes += BaichuanRequest::frame(5, 4, std::uint32_t(ext.size()), ext + payload);
        s.encipheredBytes.push_back(n + ext.size());
    }
    return s;
}

void report(benchmark::State &state, const Stream &s)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * s.bytes.size());
}

void BM_Memcpy(benchmark::State &state)
{
    const Stream &s = stream(state.range(0));
    QByteArray target(kReadSize, Qt::Uninitialized);
    for (auto _ : state) {
        for (qsizetype at = 0; at < s.bytes.size(); at += kReadSize) {
            const qsizetype n = std::min(kReadSize, s.bytes.size() - at);
            std::memcpy(target.data(), s.bytes.constData() + at, size_t(n));
            benchmark::ClobberMemory();
        }
    }
    report(state, s);
}

void BM_Framing(benchmark::State &state)
{
    const Stream &s = stream(state.range(0));
    for (auto _ : state) {
        BaichuanFrameParser parser;
        for (qsizetype at = 0; at < s.bytes.size(); at += kReadSize) {
            parser.append(s.bytes.constData() + at, std::min(kReadSize, s.bytes.size() - at));
            while (auto frame = parser.nextFrame())
                benchmark::DoNotOptimize(frame);
        }
    }
    report(state, s);
}

void BM_FramingAndMediaBytes(benchmark::State &state)
{
    const Stream &s = stream(state.range(0));
    const BaichuanSessionCrypto crypto { kKey };
    for (auto _ : state) {
        BaichuanFrameParser parser;
        for (qsizetype at = 0; at < s.bytes.size(); at += kReadSize) {
            parser.append(s.bytes.constData() + at, std::min(kReadSize, s.bytes.size() - at));
            while (auto frame = parser.nextFrame()) {
                auto media = crypto.mediaBytes(*frame);
                benchmark::DoNotOptimize(media);
            }
        }
    }
    report(state, s);
}

// AES-CFB over exactly the bytes mediaBytes deciphers (extension and encryptLen bytes), one
// call per piece: the floor the media path is measured against.
void BM_AesCfbAlone(benchmark::State &state)
{
    const Stream &s = stream(state.range(0));
    QByteArray scratch(kFrameBytes + 4096, Qt::Uninitialized);
    for (auto _ : state) {
        for (const qsizetype n : s.encipheredBytes) {
            AesCfb::apply(s.bytes.constData(), scratch.data(), n, kKey, BaichuanCrypto::iv(), true);
            benchmark::ClobberMemory();
        }
    }
    report(state, s);
}

BENCHMARK(BM_Memcpy)->Arg(kFrameBytes)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Framing)->Arg(kFrameBytes)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramingAndMediaBytes)->Arg(kFrameBytes)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCfbAlone)->Arg(kFrameBytes)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

DAZE_BENCHMARK_MAIN()
