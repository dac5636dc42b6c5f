// The live audio path per packet: AAC-hbr splitting, AAC decoding to mono float, G.711
// expansion, and the jitter buffer's write and render read (the read runs on the output's
// thread for every device period, so it must stay a short copy).
#include "BenchMain.h"
#include "Media/Audio/AACDecoder.h"
#include "Media/Audio/AACDepacketizer.h"
#include "Media/Audio/G711.h"
#include "Media/Audio/SampleBuffer.h"
#include "Protocols/RTP/RTPPacket.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

using namespace daze;

namespace {

const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path() / "../tests/data/audio";

QList<RTPPacket> packets(const char *name)
{
    QFile file(QString::fromStdString((kData / name).string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QList<RTPPacket> result;
    for (qsizetype at = 0; at + 2 <= bytes.size();) {
        const qsizetype length = (qsizetype(quint8(bytes[at])) << 8) | quint8(bytes[at + 1]);
        if (auto packet = RTPPacket::parse(bytes.mid(at + 2, length)))
            result.append(*packet);
        at += 2 + length;
    }
    return result;
}

AACConfig monoConfig()
{
    AACConfig config;
    config.audioSpecificConfig = QByteArray::fromHex("140856e500");
    config.sampleRate = 16000;
    return config;
}

void BM_AACDepacketize(benchmark::State &state)
{
    const auto input = packets("aac16000mono.rtp");
    AACDepacketizer depacketizer(monoConfig());
    qsizetype i = 0;
    for (auto _ : state) {
        const auto &packet = input[i++ % input.size()];
        benchmark::DoNotOptimize(depacketizer.feed(packet.payload, packet.marker, packet.timestamp));
    }
}
BENCHMARK(BM_AACDepacketize);

// One 64 ms AAC frame at 16 kHz decoded and converted.
void BM_AACDecode(benchmark::State &state)
{
    const auto input = packets("aac16000mono.rtp");
    auto decoder = AACDecoder::create(monoConfig(), 16000);
    qsizetype i = 0;
    for (auto _ : state) {
        const auto &packet = input[i++ % input.size()];
        benchmark::DoNotOptimize(decoder->decode(packet.payload.mid(4)));
    }
}
BENCHMARK(BM_AACDecode);

// One 20 ms G.711 packet expanded to float.
void BM_G711Expand(benchmark::State &state)
{
    const QByteArray payload(160, char(0x55));
    std::vector<float> out(160);
    const auto &table = G711::muLaw();
    for (auto _ : state) {
        for (qsizetype i = 0; i < payload.size(); ++i)
            out[size_t(i)] = float(table[quint8(payload[i])]) * (1.0f / 32768.0f);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_G711Expand);

// A steady stream: write one 20 ms packet, read one 20 ms device period (8 kHz).
void BM_JitterBufferWriteRead(benchmark::State &state)
{
    SampleBuffer buffer(SampleBuffer::startAtForRate(8000), SampleBuffer::keepAtMostForRate(8000));
    std::vector<float> packet(160, 0.25f);
    std::vector<float> period(160);
    for (int i = 0; i < 10; ++i)
        buffer.write(packet);
    for (auto _ : state) {
        buffer.write(packet);
        buffer.read(period);
        benchmark::DoNotOptimize(period.data());
    }
}
BENCHMARK(BM_JitterBufferWriteRead);

} // namespace

DAZE_BENCHMARK_MAIN()
