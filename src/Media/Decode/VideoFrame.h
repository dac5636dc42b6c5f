#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <QImage>

#include <functional>
#include <memory>

namespace daze {

// One decoded picture as every source delivers it: a reference-counted libavutil frame plus
// its presentation time in seconds on the stream's own timeline. Copies share the picture;
// the pixels are never written after decoding, so a frame may cross threads freely.
struct VideoFrame
{
    std::shared_ptr<const AVFrame> picture;
    double presentationTime = 0;
    // The picture converted for display at the size its viewer asked for, made on the decode
    // worker (FrameConverter); null when nobody asked for a size.
    QImage image;

    // Takes over the caller's reference: the frame is freed when the last copy goes.
    static VideoFrame adopt(AVFrame *frame, double presentationTime)
    {
        VideoFrame result;
        result.picture = std::shared_ptr<const AVFrame>(frame, [](const AVFrame *f) {
            auto *owned = const_cast<AVFrame *>(f);
            av_frame_free(&owned);
        });
        result.presentationTime = presentationTime;
        return result;
    }

    bool isNull() const { return !picture; }
    int width() const { return picture ? picture->width : 0; }
    int height() const { return picture ? picture->height : 0; }
};

// Where a source hands each decoded frame; called from the producing thread, never blocks.
using FrameSink = std::function<void(const VideoFrame &)>;

} // namespace daze
