#pragma once

#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegHandles.h"

#include <QImage>
#include <QSize>

#include <memory>

struct SwsContext;

namespace daze {

// Makes the display image of a decoded picture (QImage::Format_RGB32) at a requested size
// with libswscale: colour conversion and scaling in one pass, straight into the image. Keeps
// its scaler between calls while the picture format and size stay the same, so it belongs to
// one thread at a time: the decode worker of one stream, or one view's deliveries.
//
// The images' pixels come from a small pool of buffers of the converter's own: an image gives
// its buffer back when its last copy goes, so a steady stream of pictures maps no new memory
// (a 400x250 image is 400 KB, above the C library's threshold for mapping every allocation
// afresh and faulting its pages in again).
class FrameConverter
{
public:
    FrameConverter();
    ~FrameConverter(); // images still out keep their buffers until they go
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    // At the picture's own size when `size` is empty; a null image when the picture cannot
    // be converted.
    QImage convert(const VideoFrame &frame, QSize size = {});

    // Buffers made since the converter was (diagnostics and tests).
    quint64 buffersMade() const;

private:
    struct Key
    {
        int width = 0;
        int height = 0;
        int format = -1;
        int colorspace = 0;
        bool fullRange = false;
        QSize target;
        bool operator==(const Key &) const = default;
    };
    class BufferPool;

    ffmpeg::ScalerHandle m_scaler;
    Key m_key;
    std::shared_ptr<BufferPool> m_pool;
};

// The libswscale colour space of a decoded picture (SWS_CS_*): its signalled matrix, or for
// an unsignalled one BT.709 from 720 lines up and BT.601 below.
int pictureColorspace(const AVFrame &picture);

} // namespace daze
