/*
 * Turns synthetic two-colour YUV frames into PNG bytes with Snapshot::pngData, then decodes the
 * bytes again with QImage to check the result. The frames cover several pixel formats, colour
 * ranges and sizes. Each row pairs a format and range with the code values meant for that range,
 * so reading the wrong range or misreading a chroma plane shows up as a colour outside the
 * tolerance. A second test checks that a frame with no picture makes pngData throw SnapshotError
 * of kind noImageBuffer.
 */
#include "Media/Snapshot.h"
#include "support/LensTestFrames.h"
#include "support/TestSupport.h"

#include <QImage>

#include <cstring>

using namespace daze;
using daze::test::Yuv;

namespace {

// One parameter row: the label used as the test name, the frame's pixel format and range, its
// size, and the YUV values given for its left and right.
struct SnapshotCase
{
    const char *name;
    AVPixelFormat format;
    AVColorRange range;
    int width, height;
    Yuv left, right;
};

// Prints only the row's label, so failure messages name the case instead of dumping the whole
// struct.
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
        = Snapshot::pngData(test::yuvFrame(c.width, c.height, c.left, c.right, c.format, c.range));
    // This is the eight-byte PNG file signature, checked before decoding so that output which is
    // not PNG fails here.
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));

    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    // A tolerance of 5 levels per channel allows for rounding in the conversion and stays well
    // below the grey's error under the wrong range.
    auto near = [](QColor colour, int r, int g, int b) {
        return std::abs(colour.red() - r) <= 5 && std::abs(colour.green() - g) <= 5
            && std::abs(colour.blue() - b) <= 5;
    };
    // Sample points are a quarter and three quarters of the width, on the middle row; for 353 by
    // 241 that is x 88 and 264 at y 120.
    const QColor left = image.pixelColor(c.width / 4, c.height / 2);
    const QColor right = image.pixelColor(c.width * 3 / 4, c.height / 2);
    EXPECT_TRUE(near(left, 255, 0, 0)) << left.name().toStdString();
    EXPECT_TRUE(near(right, 40, 40, 40)) << right.name().toStdString();
}

// The OddSize420 row gives an unspecified range with limited-range values and still expects pure
// red, so an unspecified range has to be read as limited.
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
    // Returns the kind of the thrown SnapshotError. If nothing is thrown, it records a failure and
    // returns renderFailed, which neither check below expects.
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
