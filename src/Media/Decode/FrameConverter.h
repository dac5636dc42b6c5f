#pragma once

#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegHandles.h"

#include <QImage>
#include <QSize>

#include <memory>

struct SwsContext;

namespace daze {

// Makes the display image of a decoded picture (QImage::Format_RGB32) at a requested size
// with libswscale. Keeps its scaler between calls while the picture format and size stay
// the same, so it belongs to one thread: the decode worker of one stream.
class FrameConverter
{
public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    // At the picture's own size when `size` is empty; a null image when the picture cannot
    // be converted.
    QImage convert(const VideoFrame &frame, QSize size = {});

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

    ffmpeg::ScalerHandle m_scaler;
    Key m_key;
};

} // namespace daze
