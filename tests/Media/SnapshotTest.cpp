#include "Media/Snapshot.h"
#include "support/TestSupport.h"

#include <QImage>

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

using namespace daze;

namespace {

struct Yuv
{
    uint8_t y, u, v;
};

// A planar YUV picture whose left half is one colour and right half another, so that both the
// colour conversion and the orientation show in the PNG.
VideoFrame twoColourFrame(AVPixelFormat format, int width, int height, Yuv left, Yuv right,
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

struct SnapshotCase
{
    const char *name;
    AVPixelFormat format;
    AVColorRange range;
    int width, height;
    Yuv left, right;
};

void PrintTo(const SnapshotCase &c, std::ostream *os)
{
    *os << c.name;
}

// BT.601 red and a dark grey of RGB 40, in limited range (16-235) and full range (JPEG) code
// values. The grey tells the ranges apart: read with the wrong range it comes out 12 levels off.
constexpr Yuv kRedLimited { 81, 90, 240 };
constexpr Yuv kGreyLimited { 50, 128, 128 };
constexpr Yuv kRedFull { 76, 85, 255 };
constexpr Yuv kGreyFull { 40, 128, 128 };

class SnapshotEncoding : public ::testing::TestWithParam<SnapshotCase>
{
};

TEST_P(SnapshotEncoding, IsPngOfWholePictureInItsColours)
{
    const SnapshotCase c = GetParam();
    const QByteArray png
        = Snapshot::pngData(twoColourFrame(c.format, c.width, c.height, c.left, c.right, c.range));
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));

    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    auto near = [](QColor colour, int r, int g, int b) {
        return std::abs(colour.red() - r) <= 5 && std::abs(colour.green() - g) <= 5
            && std::abs(colour.blue() - b) <= 5;
    };
    const QColor left = image.pixelColor(c.width / 4, c.height / 2);
    const QColor right = image.pixelColor(c.width * 3 / 4, c.height / 2);
    EXPECT_TRUE(near(left, 255, 0, 0)) << left.name().toStdString();
    EXPECT_TRUE(near(right, 40, 40, 40)) << right.name().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Snapshot, SnapshotEncoding,
    ::testing::Values(SnapshotCase { "FullHD420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 1920, 1080,
                                     kRedLimited, kGreyLimited },
                      // Odd sizes: the last chroma column and row are half-covered.
                      SnapshotCase { "OddSize420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 353, 241,
                                     kRedLimited, kGreyLimited },
                      // What MJPEG decodes to: the deprecated JPEG-range format.
                      SnapshotCase { "MotionJpeg420", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 704, 576,
                                     kRedFull, kGreyFull },
                      SnapshotCase { "MotionJpeg422", AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_JPEG, 640, 480,
                                     kRedFull, kGreyFull },
                      SnapshotCase { "FullRange420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 320, 240, kRedFull,
                                     kGreyFull }),
    [](const ::testing::TestParamInfo<SnapshotCase> &info) { return std::string(info.param.name); });

TEST(Snapshot, FrameWithoutPictureFailsWithNoImageBuffer)
{
    auto kindOf = [](const VideoFrame &frame) {
        try {
            Snapshot::pngData(frame);
        } catch (const Snapshot::SnapshotError &error) {
            return error.kind();
        }
        ADD_FAILURE() << "no error";
        return Snapshot::SnapshotError::Kind::renderFailed;
    };
    EXPECT_EQ(kindOf(VideoFrame {}), Snapshot::SnapshotError::Kind::noImageBuffer);
    // A frame object that never received pixels.
    EXPECT_EQ(kindOf(VideoFrame::adopt(av_frame_alloc(), 0)), Snapshot::SnapshotError::Kind::noImageBuffer);
}

} // namespace
