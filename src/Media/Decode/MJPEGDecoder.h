#pragma once

#include "Media/Decode/DecodeCounts.h"
#include "Media/Decode/FrameConverter.h"
#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegLog.h"

#include <QByteArray>
#include <QSize>

#include <cstdint>
#include <memory>
#include <mutex>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace daze {

// Decodes the JPEG files of a Motion-JPEG stream with libavcodec (one context, one thread).
// Pictures are stamped one millisecond apart by their count: the RTP timestamps of JPEG
// streams are not used. Not thread-safe: one thread decodes.
class MJPEGDecoder
{
public:
    // Throws DecoderError when libavcodec has no JPEG decoder. `logSubject`: as VideoDecoder's.
    explicit MJPEGDecoder(FFmpegLogSubject logSubject = nullptr);
    ~MJPEGDecoder();
    MJPEGDecoder(const MJPEGDecoder &) = delete;
    MJPEGDecoder &operator=(const MJPEGDecoder &) = delete;

    // Decodes one file and hands the picture to the frame callback on this thread. Never
    // fails: a picture the decoder rejects is dropped.
    void decode(const QByteArray &jpeg);

    void setOnDecodedFrame(FrameSink onDecodedFrame);
    void setDisplaySize(QSize size); // any thread, as VideoDecoder's
    const DecodeCounts &counts() const { return m_counts; }
    std::int64_t frameCount() const { return m_frameCount; }

private:
    ffmpeg::CodecContextHandle m_context;
    ffmpeg::PacketHandle m_packet;
    ffmpeg::FrameHandle m_frame;
    std::int64_t m_frameCount = 0;
    FrameConverter m_converter;
    DecodeCounts m_counts;

    std::mutex m_settingsMutex;
    FrameSink m_onDecodedFrame;
    QSize m_displaySize;
};

} // namespace daze
