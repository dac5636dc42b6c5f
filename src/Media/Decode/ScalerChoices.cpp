/*
 * Turns the JPEG decoder's full-range "j" pixel formats into their plain ones for swscale, and
 * picks area or bilinear filtering from the two sizes.
 */
#include "Media/Decode/ScalerChoices.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace daze {

AVPixelFormat withoutJPEGRange(AVPixelFormat format, bool *fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *fullRange = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        *fullRange = true;
        return AV_PIX_FMT_YUV411P;
    // Other formats come back unchanged and leave `*fullRange` as the caller set it.
    default:
        return format;
    }
}

int scalingFlags(QSize source, QSize target)
{
    // Both sides must shrink: 1920x1080 to 1920x540 keeps the width, so it gets bilinear.
    if (target.width() < source.width() && target.height() < source.height())
        return SWS_AREA;
    return SWS_BILINEAR;
}

} // namespace daze
