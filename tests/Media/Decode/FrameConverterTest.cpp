#include "Media/Decode/FrameConverter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

using namespace daze;

namespace {

// The seven 75 % colour bars and black, left to right.
struct Rgb
{
    double r, g, b;
};
constexpr Rgb kBars[] = { { 0.75, 0.75, 0.75 }, { 0.75, 0.75, 0 }, { 0, 0.75, 0.75 }, { 0, 0.75, 0 },
                          { 0.75, 0, 0.75 },    { 0.75, 0, 0 },    { 0, 0, 0.75 },    { 0, 0, 0 } };
constexpr int kBarCount = int(std::size(kBars));
constexpr int kBarWidth = 64;
constexpr int kHeight = 64;

struct ColourCase
{
    const char *name;
    AVColorSpace colorspace;
    AVColorRange range;
    AVPixelFormat format;
    double kr, kb; // the matrix the picture was made with
    bool fullRange;
};

void PrintTo(const ColourCase &c, std::ostream *os)
{
    *os << c.name;
}

const ColourCase kCases[] = {
    { "bt601", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, 0.299, 0.114, false },
    { "bt709", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, 0.2126, 0.0722, false },
    { "bt601_full", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, 0.299, 0.114, true },
    { "bt709_full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, 0.2126, 0.0722, true },
    // As the JPEG decoder reports it: the range in the format, no matrix signalled.
    { "jpeg", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, 0.299, 0.114, true },
};

uint8_t code(double value)
{
    return uint8_t(std::clamp(std::lround(value), 0L, 255L));
}

// The bars coded with the case's matrix and range, as an encoder would.
VideoFrame colourBars(const ColourCase &c)
{
    AVFrame *frame = av_frame_alloc();
    frame->format = c.format;
    frame->width = kBarWidth * kBarCount;
    frame->height = kHeight;
    frame->colorspace = c.colorspace;
    frame->color_range = c.range;
    if (av_frame_get_buffer(frame, 0) < 0)
        throw std::runtime_error("no frame buffer");
    for (int bar = 0; bar < kBarCount; ++bar) {
        const Rgb &rgb = kBars[bar];
        const double y = c.kr * rgb.r + (1 - c.kr - c.kb) * rgb.g + c.kb * rgb.b;
        const double cb = (rgb.b - y) / (2 * (1 - c.kb));
        const double cr = (rgb.r - y) / (2 * (1 - c.kr));
        const uint8_t Y = c.fullRange ? code(255 * y) : code(16 + 219 * y);
        const uint8_t U = c.fullRange ? code(128 + 255 * cb) : code(128 + 224 * cb);
        const uint8_t V = c.fullRange ? code(128 + 255 * cr) : code(128 + 224 * cr);
        for (int row = 0; row < kHeight; ++row)
            std::fill_n(frame->data[0] + row * frame->linesize[0] + bar * kBarWidth, kBarWidth, Y);
        for (int row = 0; row < kHeight / 2; ++row) {
            std::fill_n(frame->data[1] + row * frame->linesize[1] + bar * kBarWidth / 2, kBarWidth / 2, U);
            std::fill_n(frame->data[2] + row * frame->linesize[2] + bar * kBarWidth / 2, kBarWidth / 2, V);
        }
    }
    return VideoFrame::adopt(frame, 0);
}

class FrameConverterColours : public testing::TestWithParam<ColourCase>
{
};

// Each bar's middle comes out as the colour it was coded from, at the picture's size and
// scaled (shrunk as for a grid tile, enlarged as for a full window, and to an odd width, which
// libswscale converts on another path), and the picture reaches the image's right edge.
TEST_P(FrameConverterColours, BarsKeepTheirColours)
{
    const ColourCase &c = GetParam();
    const VideoFrame bars = colourBars(c);
    FrameConverter converter;
    for (const QSize size : { QSize(), QSize(kBarWidth * kBarCount * 5 / 8, kHeight / 2),
                              QSize(kBarWidth * kBarCount * 3 / 2, kHeight * 2),
                              QSize(kBarWidth * kBarCount * 5 / 8 + 1, kHeight / 2 + 1) }) {
        const QImage image = converter.convert(bars, size);
        ASSERT_FALSE(image.isNull());
        ASSERT_EQ(image.format(), QImage::Format_RGB32);
        if (!size.isEmpty())
            ASSERT_EQ(image.size(), size);
        const QColor edge = image.pixelColor(image.width() - 1, image.height() / 2);
        EXPECT_LE(std::max({ edge.red(), edge.green(), edge.blue() }), 4)
            << "the black bar does not reach the right edge at " << image.width() << "x" << image.height();
        const int barWidth = image.width() / kBarCount;
        for (int bar = 0; bar < kBarCount; ++bar) {
            const QColor got = image.pixelColor(bar * barWidth + barWidth / 2, image.height() / 2);
            const Rgb &want = kBars[bar];
            SCOPED_TRACE(testing::Message()
                         << "size " << image.width() << "x" << image.height() << ", bar " << bar << ": got "
                         << got.red() << "," << got.green() << "," << got.blue());
            EXPECT_NEAR(got.red(), 255 * want.r, 4);
            EXPECT_NEAR(got.green(), 255 * want.g, 4);
            EXPECT_NEAR(got.blue(), 255 * want.b, 4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, FrameConverterColours, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The images' pixels are reused once the images go, so a stream of pictures maps no new memory;
// images kept longer get buffers of their own and stay intact, even after the converter goes.
TEST(FrameConverterBuffers, ReusedOnceReleasedAndKeptWhileHeld)
{
    const VideoFrame bars = colourBars(kCases[0]);
    auto converter = std::make_unique<FrameConverter>();
    const QSize size(300, 40);
    for (int i = 0; i < 20; ++i) {
        const QImage image = converter->convert(bars, size);
        ASSERT_FALSE(image.isNull());
    }
    EXPECT_EQ(converter->buffersMade(), 1u);

    std::vector<QImage> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(converter->convert(bars, size));
    EXPECT_EQ(converter->buffersMade(), 6u);
    // A copy shares the pixels; writing to it must not touch the pooled original.
    QImage copy = held.front();
    copy.fill(Qt::green);
    converter.reset();
    const QImage expected = held.back();
    for (const QImage &image : held) {
        EXPECT_EQ(image, expected);
        EXPECT_NE(image.pixelColor(10, 10), QColor(Qt::green));
    }
}

} // namespace
