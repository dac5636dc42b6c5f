#pragma once

#include "Media/Decode/DecodeCounts.h"
#include "Media/Decode/DecoderError.h"
#include "Media/Decode/FrameConverter.h"
#include "Media/Decode/FrameReorderBuffer.h"
#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegLog.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/VideoParameterSets.h"

#include <QSize>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace daze {

// Decodes one stream's H.264 or HEVC pictures with libavcodec: one codec context, built from
// the stream's parameter sets and rebuilt whenever a picture brings different ones, with a
// single decoding thread (frame threads would add a frame of latency each; parallelism comes
// from decoding many streams). After every (re)build it waits for a key frame, but gives up
// waiting after 150 pictures and shows what it can rather than a frozen picture.
//
// decode() is synchronous and must not be called from two threads at once; every picture it
// completes goes, in presentation order, to the frame callback on the calling thread.
class VideoDecoder
{
public:
    static constexpr int kMaxSkippedBeforeKeyFrame = 150;

    // With parameter sets the context is built at once (throws DecoderError when it cannot
    // be); without, the decoder waits for sets carried in the stream. Every context it builds
    // speaks to the log as `logSubject` (when given), so a stream's FFmpeg messages are limited
    // together across rebuilds and reconnects.
    explicit VideoDecoder(std::optional<VideoParameterSets> parameterSets = std::nullopt,
                          FFmpegLogSubject logSubject = nullptr);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;

    // One picture. `presentationTicks` is its time in 1/90000 s; without it the picture is
    // stamped with the count of pictures decoded so far, one millisecond apart. With `output`
    // false the picture is decoded only as a reference and never delivered, also when the
    // decoder releases it pictures later. Throws DecoderError.
    void decode(const H264AccessUnit &unit, std::optional<std::int64_t> presentationTicks, bool output);
    void decode(const HEVCAccessUnit &unit, std::optional<std::int64_t> presentationTicks, bool output);

    // Receives every released frame, on the thread that called decode(). Set it before
    // decoding starts or from that thread.
    void setOnDecodedFrame(FrameSink onDecodedFrame);
    // When not empty, every delivered frame also carries its display image at this size,
    // converted on the decoding thread. May be called from any thread.
    void setDisplaySize(QSize size);

    const DecodeCounts &counts() const { return m_counts; }
    const std::optional<VideoParameterSets> &parameterSets() const { return m_lastParameterSets; }
    bool isAwaitingKeyFrame() const { return m_awaitingKeyFrame; }

private:
    // What travels with a packet through the decoder's reorder delay.
    struct PacketInfo
    {
        double presentationTime = 0;
        bool output = true;
    };

    void decodeUnit(const std::optional<VideoParameterSets> &sets, const QByteArray &codedData,
                    bool isKeyFrame, std::optional<std::int64_t> presentationTicks, bool output);
    void configure(const VideoParameterSets &sets);
    void receiveFrames();
    void deliver(AVFrame *decoded);

    ffmpeg::CodecContextHandle m_context;
    ffmpeg::PacketHandle m_packet;
    ffmpeg::FrameHandle m_frame;
    FFmpegLogSubject m_logSubject = nullptr;
    std::optional<VideoParameterSets> m_lastParameterSets;
    std::int64_t m_frameCount = 0;
    bool m_awaitingKeyFrame = true;
    int m_skippedBeforeKeyFrame = 0;
    // Keyed by the packet's sequence number, which rides through libavcodec as the pts.
    std::map<std::int64_t, PacketInfo> m_inFlight;
    std::int64_t m_nextSequence = 0;

    FrameReorderBuffer m_reorder;
    FrameConverter m_converter;
    DecodeCounts m_counts;

    std::mutex m_settingsMutex; // guards the two below
    FrameSink m_onDecodedFrame;
    QSize m_displaySize;
};

} // namespace daze
