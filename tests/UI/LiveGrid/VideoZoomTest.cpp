/*
 * Checks VideoZoom's pure arithmetic with table-driven gtest suites: zoomedAbout, which multiplies
 * a zoom's scale by a factor about an anchor in view pixels, and wheelFactor, which turns wheel or
 * trackpad deltas into a factor. Offsets are fractions of the view. Anchoring at (400, 300) in an
 * 800 × 600 view gives 0.5 on each axis, so 2× from rest gives an offset of 0.5 − 0.5 × 2 = −0.5.
 * PrintTo and the name lambdas make each failure report its case's name.
 */
#include "UI/LiveGrid/VideoZoom.h"
#include "support/TestSupport.h"

#include <cmath>

using namespace daze;

namespace {

// One zoomedAbout case: the starting zoom, the factor, the anchor in view pixels, the view size
// and the expected zoom.
struct AnchorCase
{
    const char *name;
    VideoZoom start;
    double factor;
    QPointF point;
    QSizeF size;
    VideoZoom expected;
};

// Without this, gtest would print the struct as raw bytes.
void PrintTo(const AnchorCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZoomAboutAnchor : public ::testing::TestWithParam<AnchorCase>
{
};

TEST_P(ZoomAboutAnchor, KeepsThePictureUnderTheAnchorWithinTheClamps)
{
    const AnchorCase c = GetParam();
    const VideoZoom result = c.start.zoomedAbout(c.factor, c.point, c.size);
    EXPECT_NEAR(result.scale, c.expected.scale, 1e-9);
    EXPECT_NEAR(result.offset.x(), c.expected.offset.x(), 1e-9);
    EXPECT_NEAR(result.offset.y(), c.expected.offset.y(), 1e-9);
}

// Clamp cases: 1.5 × 0.1 falls below 1, so the zoom returns to 1 with no offset. In the last case,
// 2 × 0.75 = 1.5, and anchoring at 0 would give 0 − 0.5 × 1.5 = −0.75, but the offset cannot go
// below 1 − 1.5 = −0.5 without the picture leaving part of the view uncovered.
INSTANTIATE_TEST_SUITE_P(
    VideoZoom, ZoomAboutAnchor,
    ::testing::Values(
        AnchorCase { "CentreTwice", {}, 2, { 400, 300 }, { 800, 600 }, { 2, { -0.5, -0.5 } } },
        AnchorCase { "BottomRightCornerTwice", {}, 2, { 800, 600 }, { 800, 600 }, { 2, { -1, -1 } } },
        AnchorCase { "TopLeftStaysPut", {}, 4, { 0, 0 }, { 800, 600 }, { 4, { 0, 0 } } },
        AnchorCase {
            "BelowOneStaysAtOne", { 1.5, { -0.25, -0.5 } }, 0.1, { 10, 10 }, { 800, 600 }, { 1, { 0, 0 } } },
        AnchorCase { "BeyondThirtyTwoStaysAtThirtyTwo",
                     { 20, { -5, -5 } },
                     4,
                     { 400, 300 },
                     { 800, 600 },
                     { 32, { 0.5 - (0.5 + 5) * 32.0 / 20, 0.5 - (0.5 + 5) * 32.0 / 20 } } },
        AnchorCase { "EmptyViewAnchorsAtTheMiddle", {}, 2, { 5, 5 }, { 0, 0 }, { 2, { -0.5, -0.5 } } },
        AnchorCase { "OffsetClampedSoPictureCoversTheView",
                     { 2, { -1, -1 } },
                     0.75,
                     { 0, 0 },
                     { 800, 600 },
                     { 1.5, { -0.5, -0.5 } } }),
    [](const ::testing::TestParamInfo<AnchorCase> &info) { return std::string(info.param.name); });

TEST(VideoZoom, SecondPinchMultipliesFromWhereTheFirstEnded)
{
    // 3× about a point, released, then a pinch of 2 about another point: 6× in all.
    const VideoZoom first = VideoZoom {}.zoomedAbout(3, { 200, 150 }, { 800, 600 });
    // The anchor x of 600 / 800 = 0.75 differs from the first anchor, so the second offset depends
    // on the first zoom's result.
    const VideoZoom second = first.zoomedAbout(2, { 600, 450 }, { 800, 600 });
    EXPECT_DOUBLE_EQ(second.scale, 6);
    // The picture point that was under the second anchor still is.
    const double ax = 600.0 / 800;
    // Inverts offset + pictureX × scale = anchor to find which picture point lay under the anchor
    // before the second pinch.
    const double pictureX = (ax - first.offset.x()) / first.scale;
    EXPECT_NEAR(second.offset.x() + pictureX * second.scale, ax, 1e-9);
}

struct WheelCase
{
    const char *name;
    QPoint pixelDelta;
    QPoint angleDelta;
    bool inverted;
    // nullopt when the deltas should give no zoom at all.
    std::optional<double> expected;
};

void PrintTo(const WheelCase &c, std::ostream *os)
{
    *os << c.name;
}

class WheelFactor : public ::testing::TestWithParam<WheelCase>
{
};

TEST_P(WheelFactor, FollowsTheLineOrPointCurve)
{
    const WheelCase c = GetParam();
    const auto factor = VideoZoom::wheelFactor(c.pixelDelta, c.angleDelta, c.inverted);
    // Both sides must agree on whether there is a factor before the values are compared.
    ASSERT_EQ(factor.has_value(), c.expected.has_value());
    if (factor)
        EXPECT_NEAR(*factor, *c.expected, 1e-9);
}

// Each 120 of angle delta is one line, worth 1.2, and 600 gives 1.2^5. A non-zero pixel delta is
// used instead: 10 points give exp(0.1), not the 1.2^(80/120) its angle delta would give.
// Horizontal-only deltas give no factor.
INSTANTIATE_TEST_SUITE_P(
    VideoZoom, WheelFactor,
    ::testing::Values(WheelCase { "OneLine", {}, { 0, 120 }, false, 1.2 },
                      WheelCase { "FiveLines", {}, { 0, 600 }, false, std::pow(1.2, 5) },
                      WheelCase { "OneLineBack", {}, { 0, -120 }, false, 1 / 1.2 },
                      WheelCase { "TrackpadTenPoints", { 0, 10 }, { 0, 80 }, false, std::exp(0.1) },
                      WheelCase { "TrackpadTenPointsBack", { 0, -10 }, { 0, -80 }, false, std::exp(-0.1) },
                      // Natural scrolling reports the opposite sign for the same hand movement.
                      WheelCase { "InvertedLine", {}, { 0, -120 }, true, 1.2 },
                      WheelCase { "InvertedTrackpad", { 0, -10 }, { 0, -80 }, true, std::exp(0.1) },
                      WheelCase { "HorizontalOnly", { 12, 0 }, { 120, 0 }, false, std::nullopt },
                      WheelCase { "HorizontalWheel", {}, { 120, 0 }, false, std::nullopt }),
    [](const ::testing::TestParamInfo<WheelCase> &info) { return std::string(info.param.name); });

} // namespace
