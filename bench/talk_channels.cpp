// The recorders' talk channels: our IMA ADPCM block encoder against FFmpeg's adpcm_ima_wav on the
// same 1 kHz tone (throughput and signal-to-noise, both decoded by FFmpeg's decoder), the time one
// chunk takes from send() to the simulator's log line per channel (Reolink Baichuan, Lumora
// WebSocket), and the Lumora channel's backlog against a server reading at 90 % of real time.
#include "BenchMain.h"
#include "Media/FFmpegHandles.h"
#include "Model/CameraConfig.h"
#include "Protocols/Reolink/ReolinkTalkAudio.h"
#include "Streaming/LumoraNVRTalk.h"
#include "Streaming/ReolinkTalk.h"
#include "support/PeerProcess.h"
#include "support/RunTask.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// The sample rate of the tone, the encoders and the decoder.
constexpr int kRate = 16000;
// A 516-byte mono IMA ADPCM block is a 4-byte header that holds one sample, plus 512 bytes of
// 4-bit codes: 1 + 512 × 2 = 1025 samples.
constexpr int kBlockSamples = 1025;
constexpr int kBlockBytes = 516;

// Makes a 1 kHz sine at 16 kHz, which is 16 samples per cycle; 10 s gives 160000 samples. seconds
// × kRate is truncated to a whole count.
std::vector<std::int16_t> toneSeconds(double seconds)
{
    std::vector<std::int16_t> samples(std::size_t(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(std::lround(8231 * std::sin(2 * M_PI * 1000 * double(i) / kRate)));
    return samples;
}

// Returns the SNR in dB over the shorter of the two signals: 10·log10(signal power / error power).
// For example, a ratio of 1000 gives 30 dB. An exact match would divide by zero, so it reports 200
// instead.
double snr(const std::vector<std::int16_t> &sent, const std::vector<std::int16_t> &heard)
{
    const std::size_t n = std::min(sent.size(), heard.size());
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        signal += double(sent[i]) * sent[i];
        noise += (double(heard[i]) - sent[i]) * (double(heard[i]) - sent[i]);
    }
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

// FFmpeg's adpcm_ima_wav decoder over blocks of 516 bytes (1025 samples each).
std::vector<std::int16_t> decodeBlocks(const std::vector<QByteArray> &blocks, int blockAlign = kBlockBytes)
{
    // Mono, 4 bits per code and block_align tell the decoder how long each block is. A failed open
    // returns an empty vector.
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, 1);
    context->block_align = blockAlign;
    context->bits_per_coded_sample = 4;
    std::vector<std::int16_t> out;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return out;
    ffmpeg::PacketHandle packet(av_packet_alloc());
    ffmpeg::FrameHandle frame(av_frame_alloc());
    for (const QByteArray &block : blocks) {
        // Each block becomes one packet. It is copied into a freshly allocated packet buffer,
        // which is released once sent.
        av_new_packet(packet.get(), int(block.size()));
        std::copy(block.begin(), block.end(), packet->data);
        avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        // Drains every frame that packet produced; the audio is mono, so plane 0 holds all the
        // samples.
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            const auto *samples = reinterpret_cast<const std::int16_t *>(frame->data[0]);
            out.insert(out.end(), samples, samples + frame->nb_samples);
        }
    }
    return out;
}

// Encodes whole blocks only: 160000 samples make 156 blocks (159900 samples), and the last 100
// samples are dropped. Items processed are the samples encoded per iteration.
void BM_ADPCMOurs(benchmark::State &state)
{
    const std::vector<std::int16_t> input = toneSeconds(10);
    const std::size_t blocks = input.size() / kBlockSamples;
    std::vector<QByteArray> encoded;
    for (auto _ : state) {
        encoded.clear();
        for (std::size_t b = 0; b < blocks; ++b)
            encoded.push_back(
                IMAADPCM::encodeBlock(std::span(input.data() + b * kBlockSamples, kBlockSamples)));
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(blocks * kBlockSamples));
    // The SNR is measured once, after timing. It compares the last iteration's blocks with the
    // same 159900 input samples.
    const std::vector<std::int16_t> decoded = decodeBlocks(encoded);
    state.counters["snr_db"] = snr(
        std::vector<std::int16_t>(input.begin(), input.begin() + std::ptrdiff_t(blocks * kBlockSamples)),
        decoded);
}
BENCHMARK(BM_ADPCMOurs)->Unit(benchmark::kMillisecond);

// A fresh encoder context is opened in every iteration, so opening it is part of the timed work.
// Only whole frames are fed. With 1017-sample frames, 157 frames use 159669 of the 160000 samples,
// and used counts exactly those.
void BM_ADPCMFFmpeg(benchmark::State &state)
{
    const std::vector<std::int16_t> input = toneSeconds(10);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    std::vector<QByteArray> encoded;
    std::size_t used = 0;
    int blockAlign = 512;
    for (auto _ : state) {
        ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
        context->sample_rate = kRate;
        av_channel_layout_default(&context->ch_layout, 1);
        context->sample_fmt = codec->sample_fmts[0];
        // FFmpeg takes only power-of-two blocks: 512 bytes, 1017 samples, the nearest to ours.
        AVDictionary *settings = nullptr;
        av_dict_set_int(&settings, "block_size", 512, 0);
        // The settings dictionary is freed right after the open, whether or not the open
        // succeeded.
        const int opened = avcodec_open2(context.get(), codec, &settings);
        av_dict_free(&settings);
        if (opened < 0) {
            state.SkipWithError("adpcm_ima_wav did not open");
            return;
        }
        // The encoder sets frame_size when it opens, and each frame must carry exactly that many
        // samples.
        const int frameSize = context->frame_size;
        ffmpeg::FrameHandle frame(av_frame_alloc());
        ffmpeg::PacketHandle packet(av_packet_alloc());
        encoded.clear();
        used = 0;
        for (std::size_t start = 0; start + std::size_t(frameSize) <= input.size();
             start += std::size_t(frameSize)) {
            // av_frame_unref resets the frame, so the sample count, format, layout and buffer are
            // set again for every frame.
            frame->nb_samples = frameSize;
            frame->format = context->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
            av_frame_get_buffer(frame.get(), 0);
            // The input is copied as 16-bit samples into plane 0.
            std::copy_n(input.data() + start, frameSize, reinterpret_cast<std::int16_t *>(frame->data[0]));
            avcodec_send_frame(context.get(), frame.get());
            av_frame_unref(frame.get());
            // After each frame, every packet the encoder has ready is drained and copied into
            // encoded.
            while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
                encoded.emplace_back(reinterpret_cast<const char *>(packet->data), packet->size);
                av_packet_unref(packet.get());
            }
            used += std::size_t(frameSize);
        }
        blockAlign = context->block_align;
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(used));
    const std::vector<std::int16_t> decoded = decodeBlocks(encoded);
    state.counters["snr_db"]
        = snr(std::vector<std::int16_t>(input.begin(), input.begin() + std::ptrdiff_t(used)), decoded);
}
BENCHMARK(BM_ADPCMFFmpeg)->Unit(benchmark::kMillisecond);

// Holds a simulator process plus the port and fingerprint from its ready line. start() runs the
// script with the system Python and any extra arguments. It fails when no ready line arrives or
// the port parses to 0. The fingerprint is passed on to the camera config.
struct Peer
{
    test::PeerProcess process;
    quint16 port = 0;
    QString fingerprint;
    bool start(const QString &script, const QStringList &args = {})
    {
        const auto ready
            = process.start(test::systemPython(), QStringList { test::peerScript(script) } + args);
        if (!ready)
            return false;
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        return port != 0;
    }
};

// Makes the same tone as toneSeconds, restarted at phase 0 in every chunk.
std::vector<std::int16_t> chunkOf(int samples)
{
    std::vector<std::int16_t> chunk(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        chunk[std::size_t(i)] = std::int16_t(std::lround(8231 * std::sin(2 * M_PI * 1000 * i / 16000.0)));
    return chunk;
}

// Waits for the simulator's line while our event loop runs (the socket writes only there).
bool waitForLine(test::PeerProcess &peer, const QString &prefix)
{
    QElapsedTimer timer;
    timer.start();
    // Polls for the line for 1 ms, then runs pending events for up to 1 ms, for at most 10 s in
    // all.
    while (timer.elapsed() < 10'000) {
        if (peer.waitForLine(prefix, 1ms))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return false;
}

// Sorts in place. p50 is element n/2, and p95 is element n × 95 / 100 capped at n − 1; for
// example, 100 samples give indexes 50 and 95. With no samples nothing is reported.
void reportLatency(benchmark::State &state, std::vector<double> &millis)
{
    std::sort(millis.begin(), millis.end());
    if (millis.empty())
        return;
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

// send() until the simulator has logged the chunk.
void BM_ReolinkChunkToSimulator(benchmark::State &state)
{
    // Each talk benchmark starts its own simulator, which belongs to this function's scope.
    Peer peer;
    if (!peer.start(QStringLiteral("reolink_baichuan_peer.py"))) {
        state.SkipWithError("the Baichuan simulator did not start");
        return;
    }
    ReolinkTalk::Options options;
    options.port = peer.port;
    // The talk channel is opened once, before timing, and every iteration reuses it.
    const auto talk = test::runTask(ReolinkTalk::open(QStringLiteral("127.0.0.1"), QStringLiteral("admin"),
                                                      QStringLiteral("secret"), 0, options));
    const std::vector<std::int16_t> chunk = chunkOf(1025);
    std::vector<double> millis;
    int n = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        test::runTask(talk->send(chunk));
        ++n;
        // Matches the log line for the nth block. The trailing space keeps block=1 from matching
        // block=10 and higher.
        if (!waitForLine(peer.process, QStringLiteral("TALK block=%1 ").arg(n))) {
            state.SkipWithError("the simulator did not log the chunk");
            break;
        }
        // Latency covers both send() and the wait for the log line.
        millis.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // The channel is ended even after a break out of the loop.
    test::runTask(talk->end());
    reportLatency(state, millis);
}
BENCHMARK(BM_ReolinkChunkToSimulator)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

CameraConfig lumoraCamera(const Peer &peer)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.host = QStringLiteral("127.0.0.1");
    // Points at the simulator's port and passes on its reported fingerprint.
    camera.transport = LumoraNVRChannel { QStringLiteral("cam1"), peer.port, peer.fingerprint, true };
    return camera;
}

void BM_LumoraChunkToSimulator(benchmark::State &state)
{
    Peer peer;
    if (!peer.start(QStringLiteral("lumora_nvr.py"))) {
        state.SkipWithError("the Lumora simulator did not start");
        return;
    }
    // Opening may take up to 40 s, and the chunk size comes from the opened channel.
    const auto talk
        = test::runTask(LumoraNVRTalk::open(lumoraCamera(peer), QStringLiteral("device-token")), 40s);
    const std::vector<std::int16_t> chunk = chunkOf(talk->chunkSamples());
    std::vector<double> millis;
    int n = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        test::runTask(talk->send(chunk));
        ++n;
        // The simulator logs the 1st and every 50th message.
        if (n == 1 || n % 50 == 0) {
            if (!waitForLine(peer.process, QStringLiteral("TALK AUDIO"))) {
                state.SkipWithError("the simulator did not log the chunk");
                break;
            }
            // Only logged chunks give samples: 500 iterations give 11 (chunks 1, 50, 100 … 500).
            // After sorting, p50 is the 6th sample and p95 the 11th.
            millis.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    test::runTask(talk->end());
    reportLatency(state, millis);
}
BENCHMARK(BM_LumoraChunkToSimulator)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// A microphone's pace (one chunk per 20 ms) against a server reading at 90 % of real time for
// 60 s: the controller's queue (chunks captured but not yet taken by the socket) and the socket's
// own backlog grow without bound.
void BM_LumoraSlowReader60s(benchmark::State &state)
{
    Peer peer;
    if (!peer.start(QStringLiteral("lumora_nvr.py"))) {
        state.SkipWithError("the Lumora simulator did not start");
        return;
    }
    // Tells the simulator over stdin to read talk audio slowly, and waits for its OK before
    // opening the channel.
    peer.process.process().write("{\"talk\": \"slow\"}\n");
    peer.process.waitForLine(QStringLiteral("OK"));
    const auto talk
        = test::runTask(LumoraNVRTalk::open(lumoraCamera(peer), QStringLiteral("device-token")), 40s);
    const std::vector<std::int16_t> chunk = chunkOf(talk->chunkSamples());
    // The length of one chunk in ms; for example, 320 samples at 16000 Hz is 20 ms.
    const double chunkMs = 1000.0 * talk->chunkSamples() / talk->sampleRate();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        double worstLatency = 0;
        while (clock.elapsed() < 60'000) {
            // The chunks the microphone has made by now, each sent in turn as the socket takes it.
            const int captured = int(double(clock.elapsed()) / chunkMs);
            // With chunkMs of 20, 50 chunks are captured by 1000 ms. While sent lags behind, one
            // chunk is sent per pass; otherwise events run for up to 5 ms so the socket can write.
            if (sent < captured) {
                // Chunk k, counting from 0, is captured when its span ends, at (k + 1) × chunkMs;
                // for example, chunk 0 at 20 ms.
                const double capturedAt = (sent + 1) * chunkMs;
                // send() may wait up to 60 s for the socket to take the chunk, and captured chunks
                // keep piling up meanwhile.
                test::runTask(talk->send(chunk), 60s);
                ++sent;
                // Latency runs from the chunk's capture time to the moment send() returns.
                worstLatency = std::max(worstLatency, double(clock.elapsed()) - capturedAt);
            } else {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
        }
        // Counts the chunks captured but never sent by the 60 s mark; for example, 3000 captured
        // and 2700 sent leaves 300.
        const int captured = int(double(clock.elapsed()) / chunkMs);
        state.counters["queued_chunks_at_60s"] = captured - sent;
        // The bytes the channel still holds unsent when the minute ends.
        state.counters["socket_backlog_kib"] = double(talk->pendingBytes()) / 1024;
        state.counters["worst_latency_ms"] = worstLatency;
    }
    test::runTask(talk->end());
}
BENCHMARK(BM_LumoraSlowReader60s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // No simulator starts here and no logging filter is set; each talk benchmark starts and owns
    // its own simulator.
    QCoreApplication app(argc, argv);
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
