/*
 * Decodes a JPEG file by copying it into a reused packet, sending it to a single-threaded context
 * and draining every frame returned. Each frame moves into a new AVFrame so m_frame is free for
 * the next. It is stamped from the running count, given a display image when a size is set, and
 * handed to the callback.
 */
#include "Media/Decode/MJPEGDecoder.h"

#include "Media/FFmpegLog.h"

#include "Media/Decode/DecoderError.h"
#include "Media/Decode/PicturePool.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace daze {

MJPEGDecoder::MJPEGDecoder(FFmpegLogSubject logSubject)
    : m_packet(av_packet_alloc())
    , m_frame(av_frame_alloc())
{
    installFFmpegLog();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, AVERROR_DECODER_NOT_FOUND);
    m_context.reset(avcodec_alloc_context3(codec));
    if (!m_context || !m_packet || !m_frame)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, AVERROR(ENOMEM));
    // Keeps libavcodec from starting threads of its own: each picture decodes inside decode().
    m_context->thread_count = 1;
    // Carries the log subject through the context for the FFmpeg log installed above.
    m_context->opaque = const_cast<QString *>(logSubject);
    PicturePool::install(m_context.get());
    if (const int status = avcodec_open2(m_context.get(), codec, nullptr); status < 0)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, status);
}

MJPEGDecoder::~MJPEGDecoder() = default;

void MJPEGDecoder::setOnDecodedFrame(FrameSink onDecodedFrame)
{
    std::lock_guard lock(m_settingsMutex);
    m_onDecodedFrame = std::move(onDecodedFrame);
}

void MJPEGDecoder::setDisplaySize(QSize size)
{
    std::lock_guard lock(m_settingsMutex);
    m_displaySize = size;
}

void MJPEGDecoder::decode(const QByteArray &jpeg)
{
    // An empty file never reaches libavcodec; the copy gives the packet data it owns.
    if (jpeg.isEmpty() || av_new_packet(m_packet.get(), int(jpeg.size())) < 0)
        return;
    std::memcpy(m_packet->data, jpeg.constData(), size_t(jpeg.size()));
    const int sent = avcodec_send_packet(m_context.get(), m_packet.get());
    av_packet_unref(m_packet.get());
    if (sent < 0)
        return;
    while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
        AVFrame *owned = av_frame_alloc();
        if (!owned) {
            av_frame_unref(m_frame.get());
            continue;
        }
        av_frame_move_ref(owned, m_frame.get());
        ++m_frameCount;
        m_counts.recordDecoded();
        // The count sets the size once, from the first picture, and the timestamp: the third
        // picture decoded is stamped 0.003 s.
        if (m_frameCount == 1)
            m_counts.setDimensions(PictureSize { owned->width, owned->height });
        VideoFrame frame = VideoFrame::adopt(owned, double(m_frameCount) / 1000.0);

        FrameSink sink;
        QSize displaySize;
        {
            std::lock_guard lock(m_settingsMutex);
            sink = m_onDecodedFrame;
            displaySize = m_displaySize;
        }
        if (!displaySize.isEmpty())
            frame.image = m_converter.convert(frame, displaySize);
        if (sink)
            sink(frame);
    }
}

} // namespace daze
