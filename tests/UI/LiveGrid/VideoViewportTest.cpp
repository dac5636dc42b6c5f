#include "UI/LiveGrid/VideoViewport.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

TEST(VideoViewport, UnzoomedPictureIsFittedOnWholePixelsAndConvertedWhole)
{
    // 16:9 into 4:3: bars above and below.
    const VideoViewport v = VideoViewport::plan({ 400, 300 }, 1, { 1920, 1080 }, {});
    EXPECT_EQ(v.pictureRect, QRectF(0, 37, 400, 225));
    EXPECT_EQ(v.crop, QRect(0, 0, 1920, 1080));
    EXPECT_EQ(v.imageSize(v.crop, 1), QSize(400, 225));
    // On a 2× screen the image has twice the pixels and lands at the same place.
    const VideoViewport hiDpi = VideoViewport::plan({ 400, 300 }, 2, { 1920, 1080 }, {});
    EXPECT_EQ(hiDpi.imageSize(hiDpi.crop, 2), QSize(800, 450));
    EXPECT_EQ(hiDpi.pictureRect, QRectF(0, 37.5, 400, 225));
}

// A 4x4 grid's tile in a 1600-pixel window is 395 pixels wide; an odd width would be converted
// on libswscale's slow path, so the picture gives up one column to a black bar.
TEST(VideoViewport, APictureIsConvertedAtAnEvenWidth)
{
    const VideoViewport v = VideoViewport::plan({ 395, 245 }, 1, { 640, 360 }, {});
    EXPECT_EQ(v.imageSize(v.crop, 1), QSize(394, 222));
    // A picture one pixel wide stays one pixel wide.
    const VideoViewport thin = VideoViewport::plan({ 1, 245 }, 1, { 640, 360 }, {});
    EXPECT_EQ(thin.imageSize(thin.crop, 1).width(), 1);
}

TEST(VideoViewport, SmallPictureIsEnlargedToTheView)
{
    const VideoViewport v = VideoViewport::plan({ 1600, 900 }, 1, { 320, 180 }, {});
    EXPECT_EQ(v.imageSize(v.crop, 1), QSize(1600, 900));
}

TEST(VideoViewport, DeepZoomConvertsOnlyTheVisibleCropAtTheViewsSize)
{
    // 32× about the centre of a 640 × 360 picture filling a 640 × 360 view: 20 × 11.25 picture
    // pixels are visible, converted to the view's size, not to 32 times the picture's.
    const VideoZoom zoom = VideoZoom {}.zoomedAbout(32, { 320, 180 }, { 640, 360 });
    const VideoViewport v = VideoViewport::plan({ 640, 360 }, 1, { 640, 360 }, zoom);
    EXPECT_EQ(v.crop, QRect(310, 174, 20, 12));
    const QSize size = v.imageSize(v.crop, 1);
    EXPECT_EQ(size.width(), 640);
    EXPECT_NEAR(size.height(), 12 * 32, 1);
    // The crop covers the whole view.
    EXPECT_TRUE(v.viewRect(v.crop).contains(QRectF(0, 0, 640, 360)));
}

TEST(VideoViewport, ZoomIntoABarShowsNoPicture)
{
    // A tall view with bars above and below; zoomed 32× into the top-left corner, only bar is
    // visible.
    const VideoZoom zoom = VideoZoom {}.zoomedAbout(32, { 0, 0 }, { 400, 900 });
    const VideoViewport v = VideoViewport::plan({ 400, 900 }, 1, { 1600, 900 }, zoom);
    EXPECT_TRUE(v.isEmpty());
}

TEST(VideoViewport, EmptyViewOrPictureHasNothingToConvert)
{
    EXPECT_TRUE(VideoViewport::plan({ 0, 0 }, 1, { 640, 360 }, {}).isEmpty());
    EXPECT_TRUE(VideoViewport::plan({ 400, 300 }, 1, { 0, 0 }, {}).isEmpty());
}

} // namespace
