#include "Media/LensCompositor.h"
#include "support/LensTestFrames.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

using Layout = LensComposer::Layout;

struct LayoutCase
{
    const char *name;
    std::optional<QSize> first;
    std::optional<QSize> second;
    std::optional<Layout> expected;
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class LensLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(LensLayout, HalvesAreScaledToTheTallerHeight)
{
    const LayoutCase c = GetParam();
    const auto layout = LensComposer::layout(c.first, c.second);
    ASSERT_EQ(layout.has_value(), c.expected.has_value());
    if (layout) {
        EXPECT_EQ(layout->firstWidth, c.expected->firstWidth);
        EXPECT_EQ(layout->secondWidth, c.expected->secondWidth);
        EXPECT_EQ(layout->height, c.expected->height);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LensComposer, LensLayout,
    ::testing::Values(
        LayoutCase { "FullHDBesideHD", QSize(1920, 1080), QSize(1280, 720), Layout { 1920, 1920, 1080 } },
        LayoutCase { "PALBesideFullHD", QSize(704, 576), QSize(1920, 1080), Layout { 1320, 1920, 1080 } },
        LayoutCase { "OnlyFirst", QSize(640, 480), std::nullopt, Layout { 640, 640, 480 } },
        LayoutCase { "OnlySecond", std::nullopt, QSize(1280, 720), Layout { 1280, 1280, 720 } },
        // 1279 / 2 = 639.5 and 1281 / 2 = 640.5: halves round away from zero.
        LayoutCase { "OddWidthRoundsHalfUp", QSize(1279, 720), QSize(1281, 720), Layout { 1280, 1282, 720 } },
        LayoutCase { "Neither", std::nullopt, std::nullopt, std::nullopt },
        LayoutCase { "ZeroHeight", QSize(640, 0), QSize(640, 480), std::nullopt }),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// Each picture lands in its own half at the composed size, keeping its left and right; a
// missing picture's half is black.
TEST(LensComposer, DrawsEachPictureIntoItsHalf)
{
    LensComposer composer;
    const VideoFrame first = yuvFrame(1920, 1080, kRed, kBlue);
    const VideoFrame second = yuvFrame(1280, 720, kGreen, kWhite);

    struct Row
    {
        const char *name;
        std::optional<VideoFrame> first, second;
        int width, height;
        // Expected colours at 1/4 and 3/4 of each half.
        Yuv firstLeft, firstRight, secondLeft, secondRight;
    };
    const Row rows[] = {
        { "both", first, second, 3840, 1080, kRed, kBlue, kGreen, kWhite },
        { "only first", first, std::nullopt, 3840, 1080, kRed, kBlue, kBlack, kBlack },
        { "only second", std::nullopt, second, 2560, 720, kBlack, kBlack, kGreen, kWhite },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto composed = composer.compose(row.first, row.second, 12.5);
        ASSERT_TRUE(composed);
        ASSERT_EQ(composed->width(), row.width);
        ASSERT_EQ(composed->height(), row.height);
        EXPECT_EQ(composed->picture->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(composed->picture->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(composed->presentationTime, 12.5);
        const int half = row.width / 2;
        const int y = row.height / 2;
        const std::pair<int, Yuv> samples[] = { { half / 4, row.firstLeft },
                                                { half * 3 / 4, row.firstRight },
                                                { half + half / 4, row.secondLeft },
                                                { half + half * 3 / 4, row.secondRight } };
        for (const auto &[x, colour] : samples)
            EXPECT_PRED2(near, sampleAt(*composed, x, y), colour)
                << "at x=" << x << ": " << sampleAt(*composed, x, y);
        // The rows at the edges too: nothing of an earlier pooled frame shows through.
        EXPECT_PRED2(near, sampleAt(*composed, half + half / 4, 0), row.secondLeft);
        EXPECT_PRED2(near, sampleAt(*composed, half / 4, row.height - 1), row.firstLeft);
    }
}

// A JPEG-range picture (white = 255) comes out at limited-range levels, also when its half
// needs no scaling and swscale would otherwise just copy it.
TEST(LensComposer, ConvertsFullRangePicturesToLimitedRange)
{
    LensComposer composer;
    const Yuv fullWhite { 255, 128, 128 };
    const Yuv fullBlack { 0, 128, 128 };
    for (const auto &[format, range] : { std::pair { AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG },
                                         std::pair { AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG } }) {
        const auto composed = composer.compose(yuvFrame(640, 360, fullWhite, fullBlack, format, range),
                                               yuvFrame(640, 360, kRed), 0);
        ASSERT_TRUE(composed);
        EXPECT_PRED2(near, sampleAt(*composed, 100, 100), kWhite);
        EXPECT_PRED2(near, sampleAt(*composed, 500, 100), kBlack);
        EXPECT_PRED2(near, sampleAt(*composed, 900, 100), kRed);
    }
}

// Frames still held by the tile keep their pixels while later composites are made.
TEST(LensComposer, HeldFramesAreNotOverwrittenByLaterComposites)
{
    LensComposer composer;
    const auto red = composer.compose(yuvFrame(320, 240, kRed), std::nullopt, 0);
    const auto blue = composer.compose(yuvFrame(320, 240, kBlue), std::nullopt, 0);
    const auto resized = composer.compose(yuvFrame(640, 480, kGreen), std::nullopt, 0);
    ASSERT_TRUE(red && blue && resized);
    EXPECT_NE(red->picture->data[0], blue->picture->data[0]);
    EXPECT_PRED2(near, sampleAt(*red, 10, 10), kRed);
    EXPECT_PRED2(near, sampleAt(*blue, 10, 10), kBlue);
    EXPECT_PRED2(near, sampleAt(*resized, 10, 10), kGreen);
}

// Collects what the compositor delivers; can hold the delivering thread.
struct Output
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<VideoFrame> frames;
    std::vector<std::thread::id> threads;
    bool holding = false;
    bool held = false;

    FrameSink sink()
    {
        return [this](const VideoFrame &frame) {
            std::unique_lock guard(lock);
            frames.push_back(frame);
            threads.push_back(std::this_thread::get_id());
            held = holding;
            changed.notify_all();
            changed.wait(guard, [this] { return !holding; });
            held = false;
        };
    }
    void hold()
    {
        std::lock_guard guard(lock);
        holding = true;
    }
    void waitUntilHeld()
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [this] { return held; }));
    }
    void release()
    {
        std::lock_guard guard(lock);
        holding = false;
        changed.notify_all();
    }
    size_t count()
    {
        std::lock_guard guard(lock);
        return frames.size();
    }
    VideoFrame last()
    {
        std::lock_guard guard(lock);
        return frames.back();
    }
};

class LensCompositorTest : public ::testing::Test
{
protected:
    LensCompositorTest() { compositor.setOutput(output.sink()); }

    void submit(const VideoFrame &frame, int lens)
    {
        compositor.submit(frame, lens);
        compositor.waitUntilIdle();
    }
    // The colours at the middle of the left and right halves of the last composite.
    std::pair<Yuv, Yuv> lastHalves()
    {
        const VideoFrame frame = output.last();
        const int y = frame.height() / 2;
        return { sampleAt(frame, frame.width() / 4, y), sampleAt(frame, frame.width() * 3 / 4, y) };
    }

    ManualClock clock;
    Output output;
    LensCompositor compositor { clock };
};

// The first lens sets the pace; the second lens's pictures wait for it and only drive the
// output once the first lens has been silent for more than half a second.
TEST_F(LensCompositorTest, FirstLensDrivesAndSecondTakesOverWhenItFallsSilent)
{
    const VideoFrame first = yuvFrame(640, 360, kRed);
    submit(first, 0);
    ASSERT_EQ(output.count(), 1u);
    EXPECT_PRED2(near, lastHalves().second, kBlack);

    for (int frame = 0; frame < 12; ++frame) { // 25 fps for about half a second
        clock.advance(40ms);
        submit(yuvFrame(640, 360, kBlue), 1);
    }
    EXPECT_EQ(output.count(), 1u) << "second-lens frames within 0.5 s of the first lens's drove the output";

    submit(first, 0); // the stored second picture joins the first lens's next frame
    ASSERT_EQ(output.count(), 2u);
    EXPECT_PRED2(near, lastHalves().first, kRed);
    EXPECT_PRED2(near, lastHalves().second, kBlue);

    clock.advance(500ms);
    submit(yuvFrame(640, 360, kGreen), 1); // exactly 0.5 s: still waiting
    EXPECT_EQ(output.count(), 2u);
    clock.advance(1ms);
    submit(yuvFrame(640, 360, kWhite), 1);
    ASSERT_EQ(output.count(), 3u);
    EXPECT_PRED2(near, lastHalves().first, kRed) << "the silent lens's last picture stays in its half";
    EXPECT_PRED2(near, lastHalves().second, kWhite);
    clock.advance(40ms);
    submit(yuvFrame(640, 360, kBlue), 1);
    EXPECT_EQ(output.count(), 4u);
}

// Before the first lens ever delivered, each second-lens frame yields a composite with a
// black left half; the composites come from the compositor's own thread and become latest.
TEST_F(LensCompositorTest, SecondLensAloneDrivesWithABlackLeftHalf)
{
    EXPECT_FALSE(compositor.latest());
    submit(yuvFrame(1280, 720, kGreen), 1);
    submit(yuvFrame(1280, 720, kBlue), 1);
    ASSERT_EQ(output.count(), 2u);
    EXPECT_EQ(output.last().width(), 2560);
    EXPECT_PRED2(near, lastHalves().first, kBlack);
    EXPECT_PRED2(near, lastHalves().second, kBlue);
    EXPECT_NE(output.threads.front(), std::this_thread::get_id());
    ASSERT_TRUE(compositor.latest());
    EXPECT_EQ(compositor.latest()->picture, output.last().picture);
}

// While one composition is out, pictures only replace the stored ones: a held sink leaves
// at most one more composition behind it, however many pictures arrive meanwhile.
TEST_F(LensCompositorTest, PicturesArrivingDuringACompositionBuildNoBacklog)
{
    output.hold();
    compositor.submit(yuvFrame(320, 240, kRed), 0);
    output.waitUntilHeld();
    for (int frame = 0; frame < 10; ++frame)
        compositor.submit(yuvFrame(320, 240, kBlue), 0);
    output.release();
    compositor.waitUntilIdle();
    EXPECT_EQ(output.count(), 2u);
}

// After reset the compositor holds no picture and no latest frame, and treats the first lens
// as silent: the next composite holds only what came after. A composition under way when the
// reset came still reaches the sink but does not become the latest frame.
TEST_F(LensCompositorTest, ResetForgetsPicturesAndTheLatestFrame)
{
    submit(yuvFrame(640, 360, kRed), 0);
    clock.advance(1s);
    submit(yuvFrame(640, 360, kBlue), 1);
    ASSERT_TRUE(compositor.latest());

    output.hold();
    compositor.submit(yuvFrame(640, 360, kRed), 0);
    output.waitUntilHeld();
    compositor.submit(yuvFrame(640, 360, kRed), 0); // queued behind the held delivery
    compositor.reset();
    output.release();
    compositor.waitUntilIdle();
    EXPECT_EQ(output.count(), 4u);
    EXPECT_FALSE(compositor.latest());

    submit(yuvFrame(640, 360, kGreen), 1); // no first-lens frame since the reset: it drives
    ASSERT_EQ(output.count(), 5u);
    EXPECT_PRED2(near, lastHalves().first, kBlack);
    EXPECT_PRED2(near, lastHalves().second, kGreen);
}

TEST_F(LensCompositorTest, IgnoresEmptyFramesAndUnknownLenses)
{
    submit(VideoFrame {}, 0);
    submit(yuvFrame(64, 64, kRed), 2);
    submit(yuvFrame(64, 64, kRed), -1);
    EXPECT_EQ(output.count(), 0u);
    EXPECT_FALSE(compositor.latest());
}

} // namespace
