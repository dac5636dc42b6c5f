#pragma once

#include "Media/Decode/VideoFrame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace daze::test {

struct Yuv
{
    uint8_t y, u, v;
    bool operator==(const Yuv &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Yuv &c)
{
    return os << "(" << int(c.y) << "," << int(c.u) << "," << int(c.v) << ")";
}

// Limited-range BT.601 colours, far apart in every component.
inline constexpr Yuv kRed { 81, 90, 240 };
inline constexpr Yuv kBlue { 41, 240, 110 };
inline constexpr Yuv kGreen { 145, 54, 34 };
inline constexpr Yuv kWhite { 235, 128, 128 };
inline constexpr Yuv kBlack { 16, 128, 128 };

// A planar YUV picture (4:2:0 by default) whose left half is one colour and right half another.
inline VideoFrame yuvFrame(int width, int height, Yuv left, Yuv right,
                           AVPixelFormat format = AV_PIX_FMT_YUV420P,
                           AVColorRange range = AVCOL_RANGE_UNSPECIFIED)
{
    AVFrame *frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    if (av_frame_get_buffer(frame, 0) < 0)
        throw std::runtime_error("no frame buffer");
    const auto *descriptor = av_pix_fmt_desc_get(format);
    const int chromaWidth = AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w);
    const int chromaHeight = AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
    auto fill = [](uint8_t *plane, int stride, int w, int h, uint8_t a, uint8_t b) {
        for (int row = 0; row < h; ++row) {
            std::memset(plane + row * stride, a, w / 2);
            std::memset(plane + row * stride + w / 2, b, w - w / 2);
        }
    };
    fill(frame->data[0], frame->linesize[0], width, height, left.y, right.y);
    fill(frame->data[1], frame->linesize[1], chromaWidth, chromaHeight, left.u, right.u);
    fill(frame->data[2], frame->linesize[2], chromaWidth, chromaHeight, left.v, right.v);
    return VideoFrame::adopt(frame, 0);
}

inline VideoFrame yuvFrame(int width, int height, Yuv colour)
{
    return yuvFrame(width, height, colour, colour);
}

// The Y, U and V samples at a pixel of a YUV 4:2:0 picture.
inline Yuv sampleAt(const VideoFrame &frame, int x, int y)
{
    const AVFrame &p = *frame.picture;
    return { p.data[0][y * p.linesize[0] + x], p.data[1][(y / 2) * p.linesize[1] + x / 2],
             p.data[2][(y / 2) * p.linesize[2] + x / 2] };
}

// Whether two colours agree within a few levels (scaling and range conversion round).
inline bool near(Yuv a, Yuv b)
{
    constexpr int tolerance = 3;
    auto close = [](int p, int q) { return std::abs(p - q) <= tolerance; };
    return close(a.y, b.y) && close(a.u, b.u) && close(a.v, b.v);
}

} // namespace daze::test
