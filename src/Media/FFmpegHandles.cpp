#include "Media/FFmpegHandles.h"

#include "Media/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace daze::ffmpeg {

void Deleter::operator()(AVBufferPool *pool) const
{
    av_buffer_pool_uninit(&pool);
}

void Deleter::operator()(AVCodecContext *context) const
{
    // The log keeps per-context state keyed by the address; a later context at the same
    // address must not inherit it.
    const void *source = context;
    avcodec_free_context(&context);
    forgetFFmpegLogSource(source);
}

void Deleter::operator()(AVFrame *frame) const
{
    av_frame_free(&frame);
}

void Deleter::operator()(AVPacket *packet) const
{
    av_packet_free(&packet);
}

void Deleter::operator()(SwrContext *context) const
{
    swr_free(&context);
}

void Deleter::operator()(SwsContext *context) const
{
    sws_freeContext(context);
}

} // namespace daze::ffmpeg
