#include "Media/LensComposer.h"

#include "Media/Decode/ScalerChoices.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace daze {

namespace {

constexpr AVPixelFormat kOutputFormat = AV_PIX_FMT_YUV420P;
// Limited-range black.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;
// Row alignment of the output planes, wide enough for every SIMD path of swscale.
constexpr int kRowAlignment = 64;

// swscale copies YUV samples between YUV formats without changing the matrix, so the composed
// frame carries the matrix its pictures were coded in. Left unsignalled, the display would pick
// one by the composed height, which differs from what it would pick for a small lens alone.
AVColorSpace effectiveColorspace(const AVFrame &picture)
{
    if (picture.colorspace != AVCOL_SPC_UNSPECIFIED && picture.colorspace != AVCOL_SPC_RESERVED)
        return picture.colorspace;
    return picture.height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

void fillBlack(AVFrame &output, int x, int width)
{
    const int chromaX = x / 2;
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (output.height + 1) / 2;
    for (int row = 0; row < output.height; ++row)
        std::memset(output.data[0] + row * output.linesize[0] + x, kBlackLuma, width);
    for (int plane = 1; plane <= 2; ++plane)
        for (int row = 0; row < chromaHeight; ++row)
            std::memset(output.data[plane] + row * output.linesize[plane] + chromaX, kBlackChroma,
                        chromaWidth);
}

QSize sizeOf(const std::optional<VideoFrame> &frame)
{
    return QSize(frame->width(), frame->height());
}

} // namespace

LensComposer::LensComposer() = default;
LensComposer::~LensComposer() = default;

int LensComposer::scaledWidth(int width, int height, int targetHeight)
{
    // std::round rounds halves away from zero.
    return 2 * int(std::round(double(width) * targetHeight / height / 2));
}

std::optional<LensComposer::Layout> LensComposer::layout(std::optional<QSize> first,
                                                         std::optional<QSize> second)
{
    if (!first && !second)
        return std::nullopt;
    // A lens without a picture takes the other's size, so its black half matches.
    const QSize a = first ? *first : *second;
    const QSize b = second ? *second : *first;
    if (a.height() <= 0 || b.height() <= 0)
        return std::nullopt;
    Layout result;
    result.height = std::max(a.height(), b.height());
    result.firstWidth = scaledWidth(a.width(), a.height(), result.height);
    result.secondWidth = scaledWidth(b.width(), b.height(), result.height);
    if (result.firstWidth <= 0 || result.secondWidth <= 0)
        return std::nullopt;
    return result;
}

AVFrame *LensComposer::makeBuffer(int width, int height)
{
    int linesize[4] = {};
    if (av_image_fill_linesizes(linesize, kOutputFormat, FFALIGN(width, kRowAlignment)) < 0)
        return nullptr;
    size_t planeSize[4] = {};
    const ptrdiff_t strides[4] = { linesize[0], linesize[1], linesize[2], linesize[3] };
    if (av_image_fill_plane_sizes(planeSize, kOutputFormat, height, strides) < 0)
        return nullptr;
    const size_t total = planeSize[0] + planeSize[1] + planeSize[2];

    const QSize size(width, height);
    if (!m_pool || m_poolSize != size) {
        // Pad the end, as libavutil does, for SIMD readers that overshoot the last row.
        m_pool.reset(av_buffer_pool_init(total + kRowAlignment, nullptr));
        m_poolSize = m_pool ? size : QSize();
        if (!m_pool)
            return nullptr;
    }
    AVBufferRef *buffer = av_buffer_pool_get(m_pool.get());
    if (!buffer)
        return nullptr;
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
        av_buffer_unref(&buffer);
        return nullptr;
    }
    frame->buf[0] = buffer;
    frame->format = kOutputFormat;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->data[0] = buffer->data;
    frame->data[1] = frame->data[0] + planeSize[0];
    frame->data[2] = frame->data[1] + planeSize[1];
    for (int plane = 0; plane < 3; ++plane)
        frame->linesize[plane] = linesize[plane];
    return frame;
}

bool LensComposer::draw(Scaler &scaler, const AVFrame &picture, AVFrame &output, int x, int width)
{
    bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = withoutJPEGRange(AVPixelFormat(picture.format), &fullRange);
    const ScalerKey key { picture.width, picture.height, format, fullRange, width, output.height };
    if (!scaler.context || !(scaler.key == key)) {
        scaler.context.reset();
        ffmpeg::ScalerHandle context(sws_alloc_context());
        if (!context)
            return false;
        // Ranges go in before initialising: with them set afterwards, a same-size picture
        // would take swscale's plain copy and keep a full-range picture's levels.
        SwsContext *c = context.get();
        if (av_opt_set_int(c, "srcw", picture.width, 0) < 0
            || av_opt_set_int(c, "srch", picture.height, 0) < 0
            || av_opt_set_int(c, "src_format", format, 0) < 0 || av_opt_set_int(c, "dstw", width, 0) < 0
            || av_opt_set_int(c, "dsth", output.height, 0) < 0
            || av_opt_set_int(c, "dst_format", kOutputFormat, 0) < 0
            || av_opt_set_int(c, "src_range", fullRange ? 1 : 0, 0) < 0
            || av_opt_set_int(c, "dst_range", 0, 0) < 0
            || av_opt_set_int(c, "sws_flags",
                              scalingFlags(QSize(picture.width, picture.height), QSize(width, output.height)),
                              0)
                < 0)
            return false;
        if (sws_init_context(c, nullptr, nullptr) < 0)
            return false;
        scaler.context = std::move(context);
        scaler.key = key;
    }
    // Each half starts on an even column, so its chroma starts on a whole chroma sample.
    uint8_t *destination[4] = { output.data[0] + x, output.data[1] + x / 2, output.data[2] + x / 2, nullptr };
    const int rows = sws_scale(scaler.context.get(), picture.data, picture.linesize, 0, picture.height,
                               destination, output.linesize);
    return rows > 0;
}

std::optional<VideoFrame> LensComposer::compose(const std::optional<VideoFrame> &first,
                                                const std::optional<VideoFrame> &second,
                                                double presentationTime)
{
    const bool hasFirst = first && !first->isNull();
    const bool hasSecond = second && !second->isNull();
    const auto shape = layout(hasFirst ? std::optional(sizeOf(first)) : std::nullopt,
                              hasSecond ? std::optional(sizeOf(second)) : std::nullopt);
    if (!shape)
        return std::nullopt;

    AVFrame *output = makeBuffer(shape->width(), shape->height);
    if (!output)
        return std::nullopt;
    // Owns the output until it is handed on.
    VideoFrame result = VideoFrame::adopt(output, presentationTime);
    output->colorspace = effectiveColorspace(hasFirst ? *first->picture : *second->picture);

    if (hasFirst) {
        if (!draw(m_scalers[0], *first->picture, *output, 0, shape->firstWidth))
            return std::nullopt;
    } else {
        fillBlack(*output, 0, shape->firstWidth);
    }
    if (hasSecond) {
        if (!draw(m_scalers[1], *second->picture, *output, shape->firstWidth, shape->secondWidth))
            return std::nullopt;
    } else {
        fillBlack(*output, shape->firstWidth, shape->secondWidth);
    }
    return result;
}

} // namespace daze
