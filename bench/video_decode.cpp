// What one stream's video costs: depacketising and decoding per picture (H.264 and HEVC,
// 1080p and 360p) next to ffmpeg decoding the same clip with one thread, converting a
// picture to its display image, and depacketising throughput.
//
// The clips are made at start into $TMPDIR/daze-bench-video (kept for later runs) with
// GStreamer: camera-like streams (no B-frames, a key frame every second, camera bitrates).
#include "BenchMain.h"
#include "Media/Decode/FrameConverter.h"
#include "Media/Decode/PresentationTimeline.h"
#include "Media/Decode/RecordedRTPDecodePipeline.h"
#include "Media/Decode/VideoDecoder.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/HEVCDepacketizer.h"
#include "Protocols/RTP/RTPPacket.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace daze;

namespace {

struct Clip
{
    const char *name;
    bool hevc;
    int width;
    int height;
    int kbps;
    QString rtpPath;
    QString esPath;
    QList<RTPPacket> packets;
    int frames = 0;
};

constexpr int kFrames = 150; // five seconds at 30 fps

QString captureScript()
{
    return QString::fromStdString(
        (std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "peers" / "capture_rtp.py")
            .string());
}

// Reuses the two files when both exist and rebuilds both when either is missing. It then parses
// the capture and writes the tenfold stream, and returns true only if at least one parsed packet
// carries the marker bit.
bool makeClip(Clip &clip, const QString &directory)
{
    clip.rtpPath = directory + "/" + clip.name + ".rtp";
    clip.esPath = directory + "/" + clip.name + ".es";
    if (!QFileInfo::exists(clip.rtpPath) || !QFileInfo::exists(clip.esPath)) {
        // key-int-max=30 at the 30 fps of the source gives one key frame per second, so the 150
        // pictures of kFrames hold five key frames. bframes=0 keeps pictures in decode order, as
        // camera streams are.
        const QString encoder = clip.hevc
            ? QStringLiteral("x265enc speed-preset=veryfast key-int-max=30 bitrate=%1 "
                             "option-string=bframes=0:repeat-headers=1 ! "
                             "video/x-h265,stream-format=byte-stream,alignment=au")
                  .arg(clip.kbps)
            : QStringLiteral("x264enc speed-preset=veryfast key-int-max=30 bframes=0 bitrate=%1 ! "
                             "video/x-h264,stream-format=byte-stream,alignment=au,profile=main")
                  .arg(clip.kbps);
        const QString payloader
            = clip.hevc ? "rtph265pay config-interval=-1" : "rtph264pay config-interval=-1";
        // The tee sends one encoded stream both to the Annex B file and to the payloader, so
        // libavcodec and ffmpeg decode exactly the pictures that the depacketiser sees as RTP.
        const QString pipeline
            = QStringLiteral("videotestsrc num-buffers=%1 pattern=smpte horizontal-speed=3 ! "
                             "video/x-raw,format=I420,width=%2,height=%3,framerate=30/1 ! %4 ! "
                             "tee name=t t. ! queue ! filesink location=%5 t. ! queue ! %6")
                  .arg(kFrames)
                  .arg(clip.width)
                  .arg(clip.height)
                  .arg(encoder, clip.esPath, payloader);
        std::cerr << "making " << clip.name << "...\n";
        // The pipeline text and output path go to the capture script as arguments. A nonzero exit,
        // or a failure to start at all (which QProcess::execute reports as a negative value),
        // makes the clip unusable.
        if (QProcess::execute("/usr/bin/python3", { captureScript(), clip.rtpPath, pipeline }) != 0)
            return false;
    }
    QFile file(clip.rtpPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    // Each record is a 2-byte big-endian length followed by that many packet bytes. For example,
    // 0x05 0xDC announces 1500 bytes, and the next record starts 1502 bytes on. A record that
    // fails to parse is skipped, but its length still moves the offset.
    for (qsizetype offset = 0; offset + 2 <= bytes.size();) {
        const qsizetype length = qsizetype(uchar(bytes[offset])) << 8 | uchar(bytes[offset + 1]);
        if (auto packet = RTPPacket::parse(bytes.mid(offset + 2, length)))
            clip.packets.append(*packet);
        offset += 2 + length;
    }
    // The marker bit ends each picture, so the number of marker packets is the picture count that
    // later runs use as n.
    for (const RTPPacket &packet : clip.packets)
        clip.frames += packet.marker;

    QFile stream(clip.esPath);
    // The tenfold copy is rewritten on every start, even when the clips are reused, so it always
    // matches the current elementary stream.
    QFile repeated(clip.esPath + ".x10");
    if (!stream.open(QIODevice::ReadOnly) || !repeated.open(QIODevice::WriteOnly))
        return false;
    const QByteArray once = stream.readAll();
    for (int i = 0; i < 10; ++i)
        repeated.write(once);
    return clip.frames > 0;
}

// Only this thread's CPU time is counted, so work on other threads of the process stays out of the
// figures.
double threadCPUSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Sums user and system time of children that have ended and been waited for. QProcess::execute
// waits, so a difference taken around one call gives that ffmpeg run's cost.
double childrenCPUSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds an ffmpeg process spends decoding, with one thread, the clip ten times over
// (its Annex B stream repeated; raw streams cannot loop), or only the first picture.
double ffmpegSeconds(const Clip &clip, bool whole)
{
    // The elementary streams have no container, so the raw format must be named for ffmpeg to read
    // them.
    QStringList arguments { "-v", "error", "-threads", "1", "-f", clip.hevc ? "hevc" : "h264" };
    if (whole)
        arguments << "-i" << clip.esPath + ".x10";
    else
        arguments << "-i" << clip.esPath << "-frames:v"
                  << "1";
    // Writing to the null muxer discards the pictures, so the run costs decoding and little else.
    arguments << "-f"
              << "null"
              << "-";
    const double before = childrenCPUSeconds();
    QProcess::execute("ffmpeg", arguments);
    return childrenCPUSeconds() - before;
}

// The floor measured in this process: libavcodec's parser and decoder on the Annex B stream
// (what ffmpeg does, without its process), one thread. Returns the pictures decoded.
int decodeAnnexB(const Clip &clip, int pictures)
{
    QFile file(clip.esPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stream = file.readAll();
    const AVCodec *codec = avcodec_find_decoder(clip.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecParserContext *parser = av_parser_init(codec->id);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            ++frames;
            av_frame_unref(frame);
        }
    };
    const auto *data = reinterpret_cast<const uint8_t *>(stream.constData());
    int left = int(stream.size());
    // Stops once `pictures` frames are out, or at the end of the data after a flush. One drain can
    // return several frames, so the count may pass the request.
    while (frames < pictures) {
        // Returns the bytes consumed. packet->size stays 0 until the parser has cut out a whole
        // unit, so some rounds only consume input.
        const int used = av_parser_parse2(parser, context, &packet->data, &packet->size, data, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (packet->size > 0) {
            avcodec_send_packet(context, packet);
            drain();
        } else if (left == 0) {
            avcodec_send_packet(context, nullptr); // the end: let the last pictures out
            drain();
            break;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    av_parser_close(parser);
    return frames;
}

// Depacketise and decode the clip's first pictures as the recorded path does (no queue, the
// calling thread); returns the pictures delivered.
int decodeClip(const Clip &clip, int pictures)
{
    auto decoder = std::make_shared<VideoDecoder>();
    int frames = 0;
    // The callback counts what the decoder delivers, which can be fewer than the pictures fed if
    // the decoder holds some back.
    decoder->setOnDecodedFrame([&frames](const VideoFrame &) { ++frames; });
    RecordedRTPDecodePipeline pipeline(clip.hevc ? RecordedRTPDecodePipeline::Codec::hevc
                                                 : RecordedRTPDecodePipeline::Codec::h264,
                                       decoder, std::make_shared<PresentationTimeline>());
    int fed = 0;
    for (const RTPPacket &packet : clip.packets) {
        pipeline.feed(packet, true);
        // Feeding stops right after the packet that completes the requested picture, so
        // decodeClip(clip, 1) costs the start-up plus one picture.
        if (packet.marker && ++fed == pictures)
            break;
    }
    return frames;
}

template<typename F>
double cpuSecondsOf(F &&work)
{
    const double start = threadCPUSeconds();
    work();
    return threadCPUSeconds() - start;
}

// With the seven iterations set in main there are seven values, and the fourth smallest is taken.
// An even count would give the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU per picture on each side, without start-up (building the decoder and the first
// picture's allocations): a run over the whole clip minus a run that stops after one
// picture. ffmpeg decodes the clip ten times over in one process, so that its start-up
// (tens of milliseconds, and noisy) weighs little. The median of the runs is reported, as
// the machine may be shared.
void decodeVersusFFmpeg(benchmark::State &state, const Clip *clip)
{
    constexpr int kFFmpegLoops = 10;
    const int n = clip->frames;
    std::vector<double> ours, floor, ffmpeg;
    int frames = 0;
    for (auto _ : state) {
        ours.push_back(cpuSecondsOf([&] { frames = decodeClip(*clip, n); })
                       - cpuSecondsOf([&] { decodeClip(*clip, 1); }));
        // Paused, so the benchmark's own time reflects only this program's decode; the floor and
        // ffmpeg runs are left out of it.
        state.PauseTiming();
        floor.push_back(cpuSecondsOf([&] { decodeAnnexB(*clip, n); })
                        - cpuSecondsOf([&] { decodeAnnexB(*clip, 1); }));
        // The whole run decodes 10n pictures and the one-picture run decodes 1, so their
        // difference covers 10n−1 pictures. Scaling by (n−1)/(10n−1) (for n = 150, 149/1499)
        // matches the n−1 pictures of the other two sides.
        ffmpeg.push_back((ffmpegSeconds(*clip, true) - ffmpegSeconds(*clip, false)) * (n - 1)
                         / (kFFmpegLoops * n - 1));
        state.ResumeTiming();
    }
    // The sides measure n−1 pictures in seconds, so this turns them into milliseconds per picture.
    // For example, 0.298 s over 149 pictures gives 2 ms.
    const double perPicture = 1e3 / (n - 1);
    state.counters["ours_ms"] = median(ours) * perPicture;
    state.counters["libavcodec_ms"] = median(floor) * perPicture;
    state.counters["ffmpeg_ms"] = median(ffmpeg) * perPicture;
    // Ratios above 1 mean this program spends more CPU per picture than the other side.
    state.counters["vs_ffmpeg"] = median(ours) / median(ffmpeg);
    state.counters["vs_libavcodec"] = median(ours) / median(floor);
    state.counters["frames"] = frames;
}

// Returns a null frame if no picture is decoded from the whole clip.
VideoFrame firstFrameOf(const Clip &clip)
{
    VideoDecoder decoder;
    VideoFrame first;
    decoder.setOnDecodedFrame([&first](const VideoFrame &frame) {
        if (first.isNull())
            first = frame;
    });
    // The decoder lives on the stack, so the no-op deleter lets the pipeline share it without
    // freeing it. The pipeline is declared after the decoder, so it is destroyed first.
    RecordedRTPDecodePipeline pipeline(clip.hevc ? RecordedRTPDecodePipeline::Codec::hevc
                                                 : RecordedRTPDecodePipeline::Codec::h264,
                                       std::shared_ptr<VideoDecoder>(&decoder, [](VideoDecoder *) {}),
                                       std::make_shared<PresentationTimeline>());
    for (const RTPPacket &packet : clip.packets) {
        pipeline.feed(packet, true);
        if (!first.isNull())
            break;
    }
    return first;
}

void convertToDisplay(benchmark::State &state, const Clip *clip, QSize size)
{
    // The frame is decoded once outside the loop, so each iteration times only the conversion to
    // `size`.
    const VideoFrame frame = firstFrameOf(*clip);
    FrameConverter converter;
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.convert(frame, size));
}

template<typename Depacketizer, typename AccessUnit>
void depacketize(benchmark::State &state, const Clip *clip)
{
    qint64 bytes = 0;
    for (const RTPPacket &packet : clip->packets)
        bytes += packet.payload.size();
    for (auto _ : state) {
        // Both are built afresh in each iteration, so no partial picture or state carries over
        // from the previous pass.
        Depacketizer depacketizer;
        AccessUnitAssembler assembler(&AccessUnit::isSlice);
        QList<QByteArray> units;
        for (const RTPPacket &packet : clip->packets) {
            // Cleared before each packet, so the assembler is given only the units of that packet.
            units.clear();
            depacketizer.depacketize(packet.payload, units);
            assembler.push(units, packet.marker, packet.timestamp,
                           [](AccessUnitAssembler::Picture &&picture) {
                               // Building the access unit inside DoNotOptimize keeps its parsing
                               // from being dropped as unused work.
                               benchmark::DoNotOptimize(AccessUnit(picture.units));
                           });
        }
    }
    // Only payload bytes are counted, so the reported rate is payload throughput, without RTP
    // headers.
    state.SetBytesProcessed(state.iterations() * bytes);
}

} // namespace

int main(int argc, char **argv)
{
    if (!daze::bench::initialize(&argc, argv))
        return 2;
    const QString directory = QDir::tempPath() + "/daze-bench-video";
    QDir().mkpath(directory);
    // Static storage keeps the clips alive for the whole run, since each registered benchmark
    // holds a pointer to its clip.
    static Clip clips[] = {
        { "h264-1080p", false, 1920, 1080, 4000, {}, {}, {} },
        { "h264-360p", false, 640, 360, 512, {}, {}, {} },
        { "hevc-1080p", true, 1920, 1080, 2500, {}, {}, {} },
        { "hevc-360p", true, 640, 360, 384, {}, {}, {} },
    };
    for (Clip &clip : clips) {
        // The first clip that cannot be made ends the program before any benchmark runs.
        if (!makeClip(clip, directory)) {
            return daze::bench::failed(clip.name,
                                       "could not make the clip (GStreamer with x264enc/x265enc needed)");
        }
        benchmark::RegisterBenchmark((std::string("DecodeVersusFFmpeg/") + clip.name).c_str(),
                                     decodeVersusFFmpeg, &clip)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(7);
        if (clip.hevc)
            benchmark::RegisterBenchmark((std::string("Depacketize/") + clip.name).c_str(),
                                         depacketize<HEVCDepacketizer, HEVCAccessUnit>, &clip);
        else
            benchmark::RegisterBenchmark((std::string("Depacketize/") + clip.name).c_str(),
                                         depacketize<H264Depacketizer, H264AccessUnit>, &clip);
    }
    // clips[0] is the 1080p H.264 clip and clips[1] the 360p one; the three cases scale down, keep
    // the size, or keep a small frame.
    benchmark::RegisterBenchmark("ConvertToDisplay/1080p-to-1080p", convertToDisplay, &clips[0],
                                 QSize(1920, 1080))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ConvertToDisplay/1080p-to-640x360", convertToDisplay, &clips[0],
                                 QSize(640, 360))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ConvertToDisplay/360p-to-640x360", convertToDisplay, &clips[1],
                                 QSize(640, 360))
        ->Unit(benchmark::kMicrosecond);
    const int status = daze::bench::runSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
