/*
 * Exercises VideoSurface end to end: each test builds a Fixture whose view converts through a
 * RecordingConversion, feeds it frames from a FakeVideoSource, then waits with waitUntil or
 * spinFor and checks the grabbed pixels, the recorded conversion calls and the view's counters.
 * Frames arrive either once, through decoded before attach, or repeatedly from startPushing's own
 * thread. Each recorded call carries its thread and target size, so a test can tell whether the
 * work ran on the main thread, the pusher thread or neither. paintedFrames, sinkInstalls,
 * shown().serial and pacerTiming().hasRun let the tests observe attaching, reconnection, switching
 * sources, hiding and zoom.
 */
#include "UI/LiveGrid/VideoSurface.h"
#include "Base/Clock.h"
#include "Media/PlayoutPacer.h"
#include "UI/FakeVideoSource.h"
#include "support/TestSupport.h"

#include <QApplication>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Each colour is far from the others in every channel, so one sampled pixel tells which frame is
// on screen.
const QColor kRed(200, 10, 10);
const QColor kBlue(10, 10, 200);
const QColor kGreen(10, 200, 10);

// A shown view over a recording conversion, 320 × 180 like its pictures.
struct Fixture
{
    // Declared before view because members are built in declaration order, and view takes this by
    // reference in its initializer.
    RecordingConversion conversion;
    VideoSurface view { nullptr, conversion };

    // Passing false leaves the view hidden, for tests of what a hidden view does.
    explicit Fixture(bool show = true)
    {
        view.resize(320, 180);
        if (show)
            view.show();
    }

    // Grabs the widget as painted and samples (160, 90), the middle of the 320 × 180 view, so this
    // reads the screen rather than the last converted image.
    QColor centre() { return view.grab().toImage().pixelColor(160, 90); }
    // Reads the image the view last showed; an invalid QColor means nothing has been shown yet.
    QColor shownCentre() const
    {
        const QImage image = view.shown().image;
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }
};

TEST(VideoSurface, NewSourceShowsItsLatestFrameAtOnce)
{
    Fixture f;
    FakeVideoSource source;
    source.decoded(makeFrame(320, 180, kRed));
    f.view.attach(&source);
    // The ASSERT ends the test if waitUntil gives up before anything is painted.
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 1; }));
    EXPECT_EQ(f.centre(), kRed);
    // Made off the main thread, at the view's size.
    const auto calls = f.conversion.snapshot();
    // A frame decoded before attach leads to exactly one conversion.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].size, QSize(320, 180));
}

TEST(VideoSurface, LiveFramesFromADecodingThreadArePacedAndPainted)
{
    Fixture f;
    FakeVideoSource source;
    f.view.attach(&source);
    // Pushes a frame every 40 ms from a separate thread, whose id the source keeps in
    // pusherThread.
    source.startPushing(makeFrame(320, 180, kGreen), 40ms);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 10; }));
    source.stopPushing();
    EXPECT_EQ(f.centre(), kGreen);
    // hasRun shows the pacer scheduled these frames; the unpaced test expects the opposite.
    EXPECT_TRUE(f.view.pacerTiming().hasRun);
    // Delivered by the pacer's thread: neither the decoder's nor the main thread.
    for (const auto &call : f.conversion.snapshot()) {
        EXPECT_NE(call.thread, std::this_thread::get_id());
        EXPECT_NE(call.thread, source.pusherThread.load());
    }
}

TEST(VideoSurface, RecordedFramesAreShownAsDecodedOnTheDecodingThread)
{
    Fixture f;
    // With paced set to false the frames skip the pacer, so hasRun stays false and each conversion
    // runs on the pusher thread itself.
    FakeVideoSource source(/*paced=*/false);
    f.view.attach(&source);
    source.startPushing(makeFrame(320, 180, kBlue), 20ms);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 3; }));
    source.stopPushing();
    EXPECT_FALSE(f.view.pacerTiming().hasRun);
    for (const auto &call : f.conversion.snapshot())
        EXPECT_EQ(call.thread, source.pusherThread.load());
    EXPECT_EQ(f.centre(), kBlue);
}

TEST(VideoSurface, RedrawWithNothingChangedOnlyInstallsTheSinkAgain)
{
    Fixture f;
    FakeVideoSource source;
    source.decoded(makeFrame(320, 180, kRed));
    f.view.attach(&source);
    source.startPushing(makeFrame(320, 180, kGreen), 40ms);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 3; }));
    source.stopPushing();
    // Every frame pushed is due once the pacer's last planned time has passed (its lead grows on
    // a loaded machine); then its delivery settles.
    ASSERT_TRUE(waitUntil(
        [&] { return PlayoutPacer::seconds(Clock::system().now()) > f.view.pacerTiming().lastPlay + 0.05; }));
    // Runs the event loop so that any conversion still in flight finishes before the serial and
    // the install count are recorded.
    spinFor(200ms);
    const quint64 serial = f.view.shown().serial;
    const quint64 installs = f.view.sinkInstalls();

    // Attaching the same source again with nothing changed must add exactly one sink install, show
    // no new frame and leave the pacer running.
    f.view.attach(&source);
    ASSERT_TRUE(waitUntil([&] { return f.view.sinkInstalls() == installs + 1; }));
    spinFor(100ms); // time for a frame that should not come
    EXPECT_EQ(f.view.sinkInstalls(), installs + 1);
    EXPECT_EQ(f.view.shown().serial, serial) << "the latest frame was shown again";
    EXPECT_TRUE(f.view.pacerTiming().hasRun) << "the pacer was reset";
    EXPECT_EQ(f.centre(), kGreen);
}

TEST(VideoSurface, ReconnectionKeepsThePictureAndRestartsThePacer)
{
    Fixture f;
    FakeVideoSource source;
    f.view.attach(&source);
    source.startPushing(makeFrame(320, 180, kGreen), 40ms);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 3; }));
    source.stopPushing();
    spinFor(200ms);
    const quint64 serial = f.view.shown().serial;
    ASSERT_TRUE(f.view.pacerTiming().hasRun);

    // The source starts a new stream; the view notices by itself.
    source.reconnect();
    // Checked with no wait, so the reset must already have happened by the time reconnect returns.
    EXPECT_FALSE(f.view.pacerTiming().hasRun);
    spinFor(100ms);
    EXPECT_EQ(f.view.shown().serial, serial) << "the latest frame was shown again";
    EXPECT_EQ(f.centre(), kGreen) << "the last picture went away";

    source.startPushing(makeFrame(320, 180, kBlue), 40ms);
    // Waits on the shown colour rather than paintedFrames, whose count carries on from before the
    // reconnect.
    ASSERT_TRUE(waitUntil([&] { return f.shownCentre() == kBlue; }));
    source.stopPushing();
}

TEST(VideoSurface, AnotherSourceReplacesThePictureAndTheOldSourcesFramesNeverShow)
{
    Fixture f;
    FakeVideoSource first;
    FakeVideoSource second;
    f.view.attach(&first);
    // The first source keeps delivering to the sink it was given, also after the switch.
    first.startPushing(makeFrame(320, 180, kRed), 10ms);
    // The 10 ms interval keeps the first source delivering throughout the switch below.
    ASSERT_TRUE(waitUntil([&] { return f.shownCentre() == kRed; }));

    second.decoded(makeFrame(320, 180, kBlue));
    f.view.attach(&second);
    // Attaching another source resets the pacer at once.
    EXPECT_FALSE(f.view.pacerTiming().hasRun);
    // Nothing, or already the new source's picture (a pool thread converts it at once).
    const QColor atSwitch = f.shownCentre();
    EXPECT_TRUE(!atSwitch.isValid() || atSwitch == kBlue) << "the old picture stayed";
    ASSERT_TRUE(waitUntil([&] { return f.shownCentre() == kBlue; }));
    // Frames the pacer planned before the switch, and frames still coming, are dropped.
    for (int i = 0; i < 30; ++i) {
        spinFor(10ms);
        ASSERT_EQ(f.shownCentre(), kBlue) << "after " << i * 10 << " ms";
    }
    first.stopPushing();
}

TEST(VideoSurface, TheShownViewTakesTheSinkAndAViewShownAgainTakesItBack)
{
    // The grid's tile and the focused tile of one slot show the same source in turn.
    Fixture grid;
    // Starts hidden; it is shown before attach so that it takes the sink while the grid tile is
    // still visible.
    Fixture focus(/*show=*/false);
    FakeVideoSource source;
    grid.view.attach(&source);
    focus.view.show();
    focus.view.attach(&source);
    grid.view.hide();
    source.startPushing(makeFrame(320, 180, kGreen), 20ms);
    ASSERT_TRUE(waitUntil([&] { return focus.view.paintedFrames() >= 3; }));
    // The grid tile was hidden after focus took the sink, so it painted nothing.
    EXPECT_EQ(grid.view.paintedFrames(), 0u);

    focus.view.hide();
    grid.view.show();
    // The count is taken after showing the grid again, so the wait below needs three new paints.
    const quint64 before = grid.view.paintedFrames();
    ASSERT_TRUE(waitUntil([&] { return grid.view.paintedFrames() >= before + 3; }));
    source.stopPushing();
}

TEST(VideoSurface, DeepZoomConvertsTheVisibleCropSharplyAtTheViewsSize)
{
    Fixture f;
    FakeVideoSource source;
    // Left half red, right half blue; zoom 32× about the middle of the right half.
    source.decoded(makeFrame(320, 180, kRed, kBlue));
    f.view.attach(&source);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 1; }));
    // The anchor (240, 90) lies in the blue half. At 32× the visible width is 320 / 32 = 10
    // picture pixels, so the whole crop is blue.
    f.view.setZoom(VideoZoom {}.zoomedAbout(32, { 240, 90 }, { 320, 180 }));
    ASSERT_TRUE(waitUntil([&] {
        const auto calls = f.conversion.snapshot();
        // A source picture narrower than 32 pixels marks the zoomed conversion, as distinct from
        // the first, full-size one.
        return calls.size() >= 2 && calls.back().picture.width() < 32;
    }));
    const auto last = f.conversion.snapshot().back();
    EXPECT_GE(last.size.width(), 320) << "converted small and scaled up on screen";
    // Waits until the converted image is shown before grabbing, so the corners come from the
    // zoomed picture.
    ASSERT_TRUE(waitUntil([&] { return f.view.shown().image.size() == last.size; }));
    const QImage screen = f.view.grab().toImage();
    EXPECT_EQ(screen.pixelColor(5, 5), kBlue);
    EXPECT_EQ(screen.pixelColor(315, 175), kBlue);
}

TEST(VideoSurface, PictureIsFittedOnBlackAndAZoomCoversTheBars)
{
    Fixture f;
    // The 320 × 180 picture fits the 320-pixel width, leaving (240 − 180) / 2 = 30 black rows
    // above and below. Rows 31 and 208 lie just inside the picture, and rows 10 and 229 lie in the
    // bars.
    f.view.resize(320, 240); // a 16:9 picture in a 4:3 view: bars above and below
    FakeVideoSource source;
    source.decoded(makeFrame(320, 180, kRed));
    f.view.attach(&source);
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 1; }));
    QImage screen = f.view.grab().toImage();
    EXPECT_EQ(screen.pixelColor(160, 10), QColor(Qt::black));
    EXPECT_EQ(screen.pixelColor(160, 229), QColor(Qt::black));
    EXPECT_EQ(screen.pixelColor(160, 31), kRed);
    EXPECT_EQ(screen.pixelColor(160, 208), kRed);
    EXPECT_EQ(screen.pixelColor(0, 120), kRed);

    // At 2× the picture is 640 × 360 in view pixels, taller than the 240-pixel view, so the bars
    // are covered.
    f.view.setZoom(VideoZoom {}.zoomedAbout(2, { 160, 120 }, { 320, 240 }));
    // crop is in picture pixels; unzoomed it is the whole 180-pixel height.
    ASSERT_TRUE(waitUntil([&] { return f.view.shown().crop.height() < 180; }));
    screen = f.view.grab().toImage();
    EXPECT_EQ(screen.pixelColor(160, 2), kRed);
    EXPECT_EQ(screen.pixelColor(160, 237), kRed);
}

TEST(VideoSurface, HiddenViewConvertsNothingUntilShown)
{
    Fixture f(/*show=*/false);
    FakeVideoSource source;
    f.view.attach(&source);
    source.startPushing(makeFrame(320, 180, kGreen), 10ms);
    // 30 frames pushed at 10 ms apart give the hidden view plenty of chances to convert.
    ASSERT_TRUE(waitUntil([&] { return source.pushed >= 30; }));
    source.stopPushing();
    spinFor(200ms);
    // A hidden view must have made no conversions at all.
    EXPECT_TRUE(f.conversion.snapshot().empty());
    f.view.show();
    ASSERT_TRUE(waitUntil([&] { return f.view.paintedFrames() >= 1; }));
    EXPECT_EQ(f.centre(), kGreen);
}

// Has no expectations: the sink given to a view that is then destroyed must take 20 pushed frames
// without crashing, and the 50 ms spin lets any queued work run.
TEST(VideoSurface, ASinkOutlivingItsViewDropsFrames)
{
    FakeVideoSource source;
    {
        Fixture f;
        f.view.attach(&source);
    }
    source.startPushing(makeFrame(320, 180, kGreen), 5ms);
    ASSERT_TRUE(waitUntil([&] { return source.pushed >= 20; }));
    source.stopPushing();
    spinFor(50ms);
}

} // namespace

namespace {

TEST(VideoSurface, LibswscaleConversionShowsTheRealColoursAlsoOfADeepZoomCrop)
{
    // BT.601 limited-range YUV of pure red (left half) and pure blue (right half).
    const QColor redYUV(81, 90, 240);
    const QColor blueYUV(41, 240, 110);
    // Built without a RecordingConversion, so the view converts with its own conversion path,
    // which this test checks for real colours.
    VideoSurface view;
    view.resize(320, 180);
    view.show();
    FakeVideoSource source;
    source.decoded(makeFrame(320, 180, redYUV, blueYUV));
    view.attach(&source);
    ASSERT_TRUE(waitUntil([&] { return view.paintedFrames() >= 1; }));
    // The tolerance of 12 per channel allows for rounding in the colour conversion.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12
            && std::abs(a.blue() - b.blue()) < 12;
    };
    QImage screen = view.grab().toImage();
    EXPECT_TRUE(near(screen.pixelColor(80, 90), Qt::red)) << screen.pixelColor(80, 90).name().toStdString();
    EXPECT_TRUE(near(screen.pixelColor(240, 90), Qt::blue))
        << screen.pixelColor(240, 90).name().toStdString();

    // An odd crop that starts nowhere near an aligned address.
    view.setZoom(VideoZoom {}.zoomedAbout(32, { 243, 91 }, { 320, 180 }));
    // Fewer than 32 picture pixels wide means the 32× crop, about 10 pixels across, is in use.
    ASSERT_TRUE(waitUntil([&] { return view.shown().crop.width() < 32; }));
    // Gives the zoomed image time to reach the screen before grabbing.
    spinFor(std::chrono::milliseconds(50));
    screen = view.grab().toImage();
    EXPECT_TRUE(near(screen.pixelColor(3, 3), Qt::blue)) << screen.pixelColor(3, 3).name().toStdString();
    // Opposite corner from (3, 3), so the whole view shows the blue half.
    EXPECT_TRUE(near(screen.pixelColor(316, 176), Qt::blue));
}

} // namespace
