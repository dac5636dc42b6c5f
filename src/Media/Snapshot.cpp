/*
 * Converts a decoded software frame into PNG bytes. pngData refuses frames without readable pixel
 * planes or in a hardware format, and maps a JPEG-range format to its plain format plus a
 * full-range flag. It then runs swscale once at the same size into an RGB888 QImage using the
 * frame's colour matrix, and lets Qt's PNG writer fill a QByteArray through a QBuffer. Each
 * failure throws a SnapshotError whose kind picks a fixed text from kindText and which is marked
 * not worth retrying.
 */
#include "Media/Snapshot.h"

#include "Media/FFmpegHandles.h"

#include <QBuffer>
#include <QImage>

#include <memory>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace daze {

namespace {

const char *kindText(Snapshot::SnapshotError::Kind kind)
{
    switch (kind) {
    case Snapshot::SnapshotError::Kind::noImageBuffer:
        return "snapshot: no image buffer";
    case Snapshot::SnapshotError::Kind::renderFailed:
        return "snapshot: render failed";
    case Snapshot::SnapshotError::Kind::pngEncodingFailed:
        return "snapshot: PNG encoding failed";
    }
    // Reached only when kind holds none of the three enumerators, for example a value cast from an
    // integer.
    return "snapshot failed";
}

// The JPEG-range ("yuvj") formats are deprecated in swscale: it wants the plain format and the
// range stated separately.
AVPixelFormat withoutJpegRange(AVPixelFormat format, bool &fullRange)
{
    // fullRange is only ever set here, never cleared, so a true range taken from the frame's
    // colour_range survives plain formats; for example YUVJ420P returns YUV420P with fullRange
    // true.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        fullRange = true;
        return AV_PIX_FMT_YUV440P;
    default:
        return format;
    }
}

} // namespace

Snapshot::SnapshotError::SnapshotError(Kind kind)
    : Error(QString::fromLatin1(kindText(kind)), Retry::pointless)
    , m_kind(kind)
{ }

QByteArray Snapshot::pngData(const VideoFrame &frame)
{
    using Kind = SnapshotError::Kind;
    const AVFrame *picture = frame.picture.get();
    if (!picture || !picture->data[0] || picture->width <= 0 || picture->height <= 0 || picture->format < 0)
        throw SnapshotError(Kind::noImageBuffer);
    const auto *descriptor = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
    // Hardware formats keep surface handles rather than pixels in data, so swscale could not read
    // them and they are refused like a frame with no buffer.
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL))
        throw SnapshotError(Kind::noImageBuffer);

    const int width = picture->width;
    const int height = picture->height;
    // Starts from the frame's own range tag; withoutJpegRange can only turn it on.
    bool fullRange = picture->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source = withoutJpegRange(AVPixelFormat(picture->format), fullRange);

    // RGB888 stores three bytes per pixel, matching AV_PIX_FMT_RGB24 below; a null image means the
    // allocation failed.
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        throw SnapshotError(Kind::renderFailed);

    // Same size in and out: only the colour conversion runs, so every pixel is kept.
    ffmpeg::ScalerHandle scaler(sws_getContext(width, height, source, width, height, AV_PIX_FMT_RGB24,
                                               SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                               nullptr, nullptr));
    if (!scaler)
        throw SnapshotError(Kind::renderFailed);
    // Unspecified colour spaces are taken as BT.601, as swscale and most decoders do.
    const int colorspace
        = picture->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(picture->colorspace);
    const int *coefficients = sws_getCoefficients(colorspace);
    // Output range 1 gives full 0 to 255 RGB; brightness 0 and contrast and saturation of 1 << 16,
    // which is 1.0 in 16.16 fixed point, leave the picture unchanged.
    sws_setColorspaceDetails(scaler.get(), coefficients, fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

    // Packed RGB needs one plane, so the other pointers and strides stay null and zero; the stride
    // is bytesPerLine rather than width * 3 because QImage pads each row to a 32-bit boundary.
    uint8_t *destination[4] = { image.bits(), nullptr, nullptr, nullptr };
    const int destinationStride[4] = { int(image.bytesPerLine()), 0, 0, 0 };
    const int rows = sws_scale(scaler.get(), picture->data, picture->linesize, 0, height, destination,
                               destinationStride);
    // sws_scale returns the number of output rows written, so any other count, including a
    // negative error, means the picture is incomplete.
    if (rows != height)
        throw SnapshotError(Kind::renderFailed);

    QByteArray png;
    QBuffer buffer(&png);
    // An empty buffer after a reported success is also treated as a failure, so a caller never
    // receives a zero-length PNG.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty())
        throw SnapshotError(Kind::pngEncodingFailed);
    return png;
}

} // namespace daze
