// The microphone through the talk controller to the recorders' simulators: PulseAudio's pipe
// microphone (scripts/with-services.sh; 1 kHz at -12 dBFS for 2 s of every 4), the capture, the
// gate, and the Reolink (IMA ADPCM, decoded by ffmpeg) and Lumora (PCM over the talk WebSocket)
// channels. What the simulators saved holds the tone at the source's level.
#include "App/TalkController.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Protocols/Reolink/BaichuanPeer.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/LumoraNVRTalk.h"
#include "Streaming/ReolinkTalk.h"
#include "Streaming/VideoCameraSource.h"
#include "support/TalkAudio.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace daze;
using namespace daze::test;

namespace {

// A live source whose talk goes wherever the test says, counting the sends.
class OpenerSource final : public VideoCameraSource
{
public:
    explicit OpenerSource(std::function<QCoro::Task<std::shared_ptr<TalkChannel>>()> open)
        : m_open(std::move(open))
    { }
    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return false; }
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        const auto open = m_open;
        std::shared_ptr<TalkChannel> channel = co_await open();
        co_return channel;
    }

private:
    std::function<QCoro::Task<std::shared_ptr<TalkChannel>>()> m_open;
};

// The loud part of what a simulator heard: chunks of `chunk` samples whose RMS passes 3000 (the
// gate fully open on the tone, whose RMS is 5820).
std::vector<std::int16_t> loudPart(const std::vector<std::int16_t> &heard, int chunk)
{
    std::vector<std::int16_t> loud;
    for (std::size_t start = 0; start + std::size_t(chunk) <= heard.size(); start += std::size_t(chunk)) {
        double sum = 0;
        for (int i = 0; i < chunk; ++i)
            sum += double(heard[start + std::size_t(i)]) * heard[start + std::size_t(i)];
        if (std::sqrt(sum / chunk) > 3000)
            loud.insert(loud.end(), heard.begin() + std::ptrdiff_t(start),
                        heard.begin() + std::ptrdiff_t(start) + chunk);
    }
    return loud;
}

// The tone's frequency in each chunk from the span between its first and last zero crossing,
// the median over the chunks: the loud chunks are not all contiguous, and a loaded machine may
// drop a few microphone samples, which spoils a chunk or two but not the median.
double chunkwiseFrequency(const std::vector<std::int16_t> &samples, int chunk, int rate)
{
    std::vector<double> estimates;
    for (std::size_t start = 0; start + std::size_t(chunk) <= samples.size(); start += std::size_t(chunk)) {
        int crossings = 0, first = -1, last = -1;
        for (int i = 1; i < chunk; ++i) {
            if ((samples[start + std::size_t(i) - 1] < 0) != (samples[start + std::size_t(i)] < 0)) {
                ++crossings;
                first = first < 0 ? i : first;
                last = i;
            }
        }
        if (crossings > 2)
            estimates.push_back((crossings - 1) / 2.0 / (double(last - first) / rate));
    }
    if (estimates.empty())
        return 0;
    std::sort(estimates.begin(), estimates.end());
    return estimates[estimates.size() / 2];
}

// Talks until the source has fed a whole cycle of the feeder, then stops.
void talkOneCycle(TalkController &talk, VideoCameraSource &source, const std::function<int()> &sent,
                  int cycleChunks)
{
    bool ended = false;
    QObject::connect(&talk, &TalkController::talkEnded, [&] { ended = true; });
    talk.start(&source, QUuid::createUuid());
    ASSERT_TRUE(waitUntil([&] { return talk.state() == TalkController::State::talking; }, 40s))
        << (talk.error() ? talk.error()->toStdString() : std::string());
    ASSERT_TRUE(waitUntil([&] { return sent() >= cycleChunks; }, 60s));
    talk.stop(false);
    ASSERT_TRUE(waitUntil([&] { return ended; }, 30s));
}

TEST(RecorderTalkEndToEnd, ReolinkHearsTheToneThroughADPCM)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("reolink.wav"));
    BaichuanPeer peer({ QStringLiteral("--talk-wav"), wav });
    const quint16 port = peer.start();
    ASSERT_NE(port, 0);
    OpenerSource source([port]() -> QCoro::Task<std::shared_ptr<TalkChannel>> {
        ReolinkTalk::Options options;
        options.port = port;
        std::shared_ptr<TalkChannel> channel = co_await ReolinkTalk::open(
            QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("secret"), 0, options);
        co_return channel;
    });
    TalkController talk(MicrophoneCapture::access(), std::make_shared<MemoryKeyValueStore>());
    talkOneCycle(
        talk, source, [&] { return int(peer.lines(QStringLiteral("TALK block=")).size()); },
        4 * 16000 / 1025 + 2);
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("CLOSED")));
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
    const std::vector<std::int16_t> loud = loudPart(ffmpegDecode(wav), 1025);
    ASSERT_GT(loud.size(), 16000u); // over a second of the tone
    const ToneMeasure measure = measureTone(loud, 16000);
    EXPECT_NEAR(chunkwiseFrequency(loud, 1025, 16000), 1000, 15);
    EXPECT_NEAR(measure.levelDbfs, -12, 1);
}

TEST(RecorderTalkEndToEnd, LumoraHearsTheToneSampleForSample)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("lumora.wav"));
    PeerProcess server;
    const auto ready = server.start(systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")) });
    ASSERT_TRUE(ready);
    server.process().write(QByteArray(R"({"talk_wav": ")") + wav.toUtf8() + "\"}\n");
    ASSERT_TRUE(server.waitForLine(QStringLiteral("OK")));
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.host = QStringLiteral("127.0.0.1");
    camera.transport
        = LumoraNVRChannel { QStringLiteral("cam1"),
                             quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt()),
                             PeerProcess::field(*ready, QStringLiteral("fingerprint")), true };
    std::shared_ptr<TalkChannel> opened;
    OpenerSource source([camera, &opened]() -> QCoro::Task<std::shared_ptr<TalkChannel>> {
        std::shared_ptr<TalkChannel> channel
            = co_await LumoraNVRTalk::open(camera, QStringLiteral("device-token"));
        opened = channel;
        co_return channel;
    });
    TalkController talk(MicrophoneCapture::access(), std::make_shared<MemoryKeyValueStore>());
    talkOneCycle(
        talk, source,
        [&] { return opened ? int(wavSamples(wav).size() / std::size_t(opened->chunkSamples())) : 0; },
        4 * 16000 / 320 + 2);
    std::optional<QString> closed;
    waitUntil(
        [&] {
            closed = server.waitForLine(QStringLiteral("TALK CLOSE"), 1ms);
            return closed.has_value();
        },
        20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(PeerProcess::field(*closed, QStringLiteral("code")), QStringLiteral("1000"));
    // The gate's floor creeps up under a steady tone by 1 % per chunk: with 20 ms chunks it closes
    // again after some 40 of them, so less than a second of the tone passes.
    const std::vector<std::int16_t> loud = loudPart(wavSamples(wav), 320);
    ASSERT_GT(loud.size(), 8000u);
    const ToneMeasure measure = measureTone(loud, 16000);
    EXPECT_NEAR(chunkwiseFrequency(loud, 320, 16000), 1000, 15);
    EXPECT_NEAR(measure.levelDbfs, -12, 1);
}

} // namespace
