#include "Media/Decode/FrameConverter.h"

#include "Media/FFmpegLog.h"

#include "Media/Decode/ScalerChoices.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace daze {

namespace {

int swsColorspace(const AVFrame &frame)
{
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    default:
        // Unsignalled: HD pictures are BT.709 in practice, smaller ones BT.601.
        return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

} // namespace

FrameConverter::FrameConverter() = default;
FrameConverter::~FrameConverter() = default;

QImage FrameConverter::convert(const VideoFrame &frame, QSize size)
{
    if (frame.isNull())
        return {};
    const AVFrame &picture = *frame.picture;
    if (picture.width <= 0 || picture.height <= 0)
        return {};
    if (size.isEmpty())
        size = QSize(picture.width, picture.height);

    bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = withoutJPEGRange(AVPixelFormat(picture.format), &fullRange);
    const Key key { picture.width, picture.height, format, swsColorspace(picture), fullRange, size };
    if (!m_scaler || !(key == m_key)) {
        installFFmpegLog();
        m_scaler.reset(sws_getContext(
            picture.width, picture.height, format, size.width(), size.height(), AV_PIX_FMT_RGB32,
            scalingFlags(QSize(picture.width, picture.height), size), nullptr, nullptr, nullptr));
        if (!m_scaler)
            return {};
        const int *coefficients = sws_getCoefficients(key.colorspace);
        // Output is full-range RGB whatever the input's range.
        sws_setColorspaceDetails(m_scaler.get(), coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        m_key = key;
    }

    // AV_PIX_FMT_RGB32 is 0xAARRGGBB in native order, Qt's RGB32 layout; swscale writes an
    // opaque alpha for inputs without one.
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    uint8_t *destination[4] = { image.bits(), nullptr, nullptr, nullptr };
    const int destinationStride[4] = { int(image.bytesPerLine()), 0, 0, 0 };
    const int rows = sws_scale(m_scaler.get(), picture.data, picture.linesize, 0, picture.height, destination,
                               destinationStride);
    if (rows <= 0)
        return {};
    return image;
}

} // namespace daze
