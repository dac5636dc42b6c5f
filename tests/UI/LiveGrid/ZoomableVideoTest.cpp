#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/FakeVideoSource.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QUuid>
#include <QWheelEvent>

#include <cmath>

using namespace daze;
using namespace daze::test;

namespace {

// A window with two 400 × 300 videos side by side and, over the first, a label (as the tile's
// overlay lies over its video), and a plain widget below them.
struct Window
{
    QWidget window;
    ZoomableVideo *left = new ZoomableVideo(&window, RecordingConversion {});
    ZoomableVideo *right = new ZoomableVideo(&window, RecordingConversion {});
    QLabel *overlay = new QLabel(QStringLiteral("Front door"), &window);
    QWidget *below = new QWidget(&window);

    Window()
    {
        window.resize(800, 400);
        left->setGeometry(0, 0, 400, 300);
        right->setGeometry(400, 0, 400, 300);
        overlay->setGeometry(10, 10, 100, 20);
        overlay->raise();
        below->setGeometry(0, 300, 800, 100);
        window.show();
    }

    // Sends a wheel event to `receiver` at a point of the window, as Qt delivers it.
    bool wheel(QWidget *receiver, QPoint windowPoint, QPoint angleDelta, QPoint pixelDelta = {},
               bool inverted = false)
    {
        const QPointF global = window.mapToGlobal(QPointF(windowPoint));
        QWheelEvent event(receiver->mapFromGlobal(global), global, pixelDelta, angleDelta, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, inverted);
        return QApplication::sendEvent(receiver, &event) && event.isAccepted();
    }

    void gesture(QWidget *receiver, Qt::NativeGestureType type, double value, QPoint windowPoint)
    {
        const QPointF global = window.mapToGlobal(QPointF(windowPoint));
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2,
                                  receiver->mapFromGlobal(global), receiver->mapFromGlobal(global), global,
                                  value, QPointF(), 0);
        QApplication::sendEvent(receiver, &event);
    }
};

TEST(ZoomableVideo, WheelOverTheVideoZoomsAboutThePointerEvenThroughItsOverlay)
{
    Window w;
    // Five lines at the centre of the left video, delivered to the overlay label on top.
    EXPECT_TRUE(w.wheel(w.overlay, { 20, 20 }, { 0, 600 }));
    EXPECT_NEAR(w.left->zoom().scale, std::pow(1.2, 5), 1e-9);
    EXPECT_TRUE(w.right->zoom().isNeutral()) << "only the video under the pointer zooms";
    // The picture point under the pointer stays under it.
    const VideoZoom z = w.left->zoom();
    EXPECT_NEAR(z.offset.x(), 20.0 / 400 - (20.0 / 400) * z.scale, 1e-9);
    EXPECT_EQ(w.left->surface()->zoom(), z) << "the surface draws what the wrapper decided";
}

TEST(ZoomableVideo, HorizontalScrollIsTakenWithoutZoomingAndScrollElsewhereIsLeftAlone)
{
    Window w;
    EXPECT_TRUE(w.wheel(w.right, { 600, 150 }, { 120, 0 }));
    EXPECT_TRUE(w.right->zoom().isNeutral());
    EXPECT_FALSE(w.wheel(w.below, { 100, 350 }, { 0, 120 })) << "a scroll below the videos was taken";
    EXPECT_TRUE(w.left->zoom().isNeutral());
    EXPECT_TRUE(w.right->zoom().isNeutral());
}

TEST(ZoomableVideo, InvertedScrollingZoomsTheSameWayForTheSameHandMovement)
{
    Window a;
    Window b;
    a.wheel(a.left, { 200, 150 }, { 0, 80 }, { 0, 10 }, /*inverted=*/false);
    b.wheel(b.left, { 200, 150 }, { 0, -80 }, { 0, -10 }, /*inverted=*/true);
    EXPECT_NEAR(a.left->zoom().scale, std::exp(0.1), 1e-9);
    EXPECT_EQ(a.left->zoom(), b.left->zoom());
}

TEST(ZoomableVideo, SecondPinchContinuesFromTheFirstAboutItsOwnStart)
{
    Window w;
    // A trackpad pinch grows to 3× in two steps (1.5 × 2) and is released.
    w.gesture(w.left, Qt::BeginNativeGesture, 0, { 100, 100 });
    w.gesture(w.left, Qt::ZoomNativeGesture, 0.5, { 100, 100 });
    w.gesture(w.left, Qt::ZoomNativeGesture, 1.0, { 120, 120 });
    w.gesture(w.left, Qt::EndNativeGesture, 0, { 120, 120 });
    EXPECT_NEAR(w.left->zoom().scale, 3, 1e-9);
    // The anchor is where the pinch began, not where the fingers went.
    EXPECT_EQ(w.left->zoom(), VideoZoom {}.zoomedAbout(3, { 100, 100 }, { 400, 300 }));

    const VideoZoom afterFirst = w.left->zoom();
    w.gesture(w.left, Qt::BeginNativeGesture, 0, { 300, 200 });
    w.gesture(w.left, Qt::ZoomNativeGesture, 1.0, { 300, 200 });
    w.gesture(w.left, Qt::EndNativeGesture, 0, { 300, 200 });
    EXPECT_NEAR(w.left->zoom().scale, 6, 1e-9);
    EXPECT_EQ(w.left->zoom(), afterFirst.zoomedAbout(2, { 300, 200 }, { 400, 300 }));
}

TEST(ZoomableVideo, ANewResetKeyReturnsToOneTimes)
{
    Window w;
    const QUuid camera = QUuid::createUuid();
    w.left->setResetKey(camera);
    w.wheel(w.left, { 200, 150 }, { 0, 360 });
    ASSERT_FALSE(w.left->zoom().isNeutral());
    w.left->setResetKey(camera);
    EXPECT_FALSE(w.left->zoom().isNeutral()) << "the same key reset the zoom";
    w.left->setResetKey(QUuid::createUuid());
    EXPECT_TRUE(w.left->zoom().isNeutral());
    EXPECT_TRUE(w.left->surface()->zoom().isNeutral());
}

TEST(ZoomableVideo, HiddenVideoLeavesTheWheelToWhatIsShown)
{
    // The grid's cell layer is hidden while a slot is focused; its tiles must not zoom.
    Window w;
    w.left->hide();
    EXPECT_FALSE(w.wheel(w.overlay, { 20, 20 }, { 0, 120 }));
    EXPECT_TRUE(w.left->zoom().isNeutral());
}

} // namespace
