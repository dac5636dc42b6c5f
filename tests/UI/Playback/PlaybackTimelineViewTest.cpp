/*
 * Drives PlaybackTimelineView alone, fed by a TimelineTestInput in place of a model. The fixture
 * fills the input's cameras, segments and events, and a test calls input.changed() after editing
 * them so the view takes them up. What the view asks for comes back as records on the input
 * (seeks, moves, jumps, kinds) that the tests compare, while input.play moves the playhead as
 * playback would. Mouse, wheel and pinch events go straight to the canvas, and painting is checked
 * by grabbing the canvas and reading pixel colours at known points.
 */
#include "UI/Playback/PlaybackTimelineView.h"
#include "UI/Playback/PlaybackTimelineCanvas.h"
#include "UI/Playback/TimelineTestInput.h"
#include "UI/WindowTestSupport.h"
#include "support/TestClocks.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace daze {
namespace {

using test::TimelineTestInput;
using Kind = PlaybackEvent::Kind;

// 2026-12-14 00:00:00 UTC.
constexpr quint32 kDay = 1'797'206'400;
// Fixed IDs, so every run keys segments and events for the two lanes the same way.
const QUuid kFront = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-00000000000a}"));
const QUuid kYard = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-00000000000b}"));

PlaybackEvent event(Kind kind, double from, std::optional<double> to, qint64 id = 0)
{
    PlaybackEvent e;
    e.kind = kind;
    // from and to are cast to whole seconds after kDay; without to, end stays unset, as for the
    // person event still going on.
    e.start = kDay + quint32(from);
    if (to)
        e.end = kDay + quint32(*to);
    e.id = id;
    return e;
}

void sendMouse(QWidget &widget, QEvent::Type type, QPointF at)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &e);
}

void sendWheel(QWidget &widget, QPoint pixels, QPoint angle)
{
    // Sent at the widget's centre; pixels is a trackpad's delta, angle a mouse wheel's in eighths
    // of a degree, 120 per notch.
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    QWheelEvent e(at, widget.mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(&widget, &e);
}

void sendPinch(QWidget &widget, Qt::NativeGestureType type, double value)
{
    const QPointF at(10, 10);
    // A two-finger gesture at (10, 10); value is the scale step, read as a factor of 1 + value by
    // the pinch test.
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, at, at, widget.mapToGlobal(at),
                          value, QPointF());
    QApplication::sendEvent(&widget, &e);
}

// Two lanes of a loaded day: a 600-point area showing 00:00 … 00:10, one second per point.
class PlaybackTimeline : public ::testing::Test
{
protected:
    PlaybackTimeline()
    {
        // Only the front lane has a recorded span and events: motion 100–200 with a vehicle
        // 150–160 inside it, face 300–310 and package 302–312 overlapping, and a person from 400
        // with no end.
        input.cameras = { kFront, kYard };
        input.day = kDay;
        input.segmentsByCamera[kFront] = { { kDay + 20, kDay + 500 } };
        input.eventsByCamera[kFront] = {
            event(Kind::motion, 100, 200, 1),
            event(Kind::vehicle, 150, 160, 2),
            event(Kind::face, 300, 310, 3),
            event(Kind::package, 302, 312, 4),
            event(Kind::person, 400, std::nullopt, 5),
        };
        // The clock stands at 500 s into the day, the present moment an event without an end is
        // drawn up to.
        clock = std::make_unique<ManualClock>(QDateTime::fromSecsSinceEpoch(kDay + 500, Qt::UTC));
        view = std::make_unique<PlaybackTimelineView>(input, *clock);
        view->resize(600, view->sizeHint().height());
        view->show();
        // 600 s over 600 points, so an x coordinate equals seconds after kDay.
        canvas().setWindow(0, 600);
    }

    PlaybackTimelineCanvas &canvas() { return view->canvas(); }
    // A point in lane `lane` at `below` points under its top, at second `t` (one point each).
    QPointF at(double t, int lane = 0, double below = 12)
    {
        return { t, PlaybackTimelineCanvas::kRulerHeight + lane * canvas().laneHeight() + below };
    }
    void click(QPointF press, QPointF release)
    {
        // The move before the release gives the canvas the pointer's travel from the press, which
        // decides between a click and a drag.
        sendMouse(canvas(), QEvent::MouseButtonPress, press);
        sendMouse(canvas(), QEvent::MouseMove, release);
        sendMouse(canvas(), QEvent::MouseButtonRelease, release);
    }
    QImage picture() { return canvas().grab().toImage(); }

    TimelineTestInput input;
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<PlaybackTimelineView> view;
};

TEST_F(PlaybackTimeline, Release_SeeksToTheEventUnderAClickOrElseToItsOwnPoint)
{
    ASSERT_EQ(canvas().width(), 600);
    struct Row
    {
        const char *name;
        QPointF press;
        QPointF release;
        double seek;
    };
    for (const Row row : {
             // A hit plays from 3 s before the event's start (vehicle at 150 gives 147, motion at
             // 100 gives 97); a travel of 3 points still counts as a click, while 4 is a drag that
             // seeks where it was let go.
             Row { "3 points over an event", at(153), at(156), 147 },
             Row { "4 points over an event", at(152), at(156), 156 },
             Row { "over empty lane space", at(250), at(250), 250 },
             Row { "motion under vehicle", at(120), at(120), 97 },
             Row { "vehicle over motion", at(155), at(155), 147 },
             Row { "face listed before package", at(306), at(306), 297 },
             Row { "7 points below the lane's top", at(155, 0, 7), at(155, 0, 7), 155 },
             Row { "6 points beside an event", at(94), at(94), 97 },
             Row { "7 points beside an event", at(93), at(93), 93 },
             Row { "second lane has no events", at(155, 1), at(155, 1), 155 },
             Row { "event in progress, near its start", at(405), at(405), 397 },
             Row { "event in progress, after its start", at(450), at(450), 450 },
             Row { "over the ruler", QPointF(155, 5), QPointF(155, 5), 155 },
         }) {
        // Cleared for each row so the check sees exactly the one seek of that click.
        input.seeks.clear();
        click(row.press, row.release);
        EXPECT_EQ(input.seeks, QList<double> { row.seek }) << row.name;
    }
}

TEST_F(PlaybackTimeline, Drag_MovesOnlyThePlayheadUntilReleased)
{
    sendMouse(canvas(), QEvent::MouseButtonPress, at(100));
    // Moves over the second lane still drag; each reports a move, none a seek.
    for (double x = 110; x <= 200; x += 10)
        sendMouse(canvas(), QEvent::MouseMove, at(x, 1));
    // Past the left edge: held at the day's start.
    canvas().setWindow(0, 600);
    // x = −50 is 50 s before the window's start at 0, and the playhead stops at 0 rather than
    // going negative.
    sendMouse(canvas(), QEvent::MouseMove, QPointF(-50, 30));
    EXPECT_TRUE(input.seeks.isEmpty());
    EXPECT_EQ(input.moves.front(), 100);
    EXPECT_EQ(input.moves.back(), 0);
    sendMouse(canvas(), QEvent::MouseButtonRelease, at(300));
    EXPECT_EQ(input.seeks, QList<double> { 300 });
    // Released at 300, the person at 400 still lies ahead.
    EXPECT_TRUE(view->nextEventButton().isEnabled());

    // The step buttons follow where the drag ended.
    sendMouse(canvas(), QEvent::MouseButtonPress, at(300));
    sendMouse(canvas(), QEvent::MouseMove, at(450));
    sendMouse(canvas(), QEvent::MouseButtonRelease, at(450));
    // At 450 the person's start at 400 is behind, and no event starts later.
    EXPECT_FALSE(view->nextEventButton().isEnabled());
    EXPECT_TRUE(view->previousEventButton().isEnabled());
}

TEST_F(PlaybackTimeline, NoDay_ClicksSeekAndLabelsAreDashes)
{
    input.day.reset();
    input.changed();
    EXPECT_EQ(view->timeLabel().text(), QStringLiteral("--:--:--"));
    for (const auto &[x, label] : canvas().rulerTicks())
        EXPECT_EQ(label, QStringLiteral("--:--")) << x;
    canvas().setWindow(0, 60);
    // The narrower 60 s window labels to the second, so its dashes come in three groups.
    for (const auto &[x, label] : canvas().rulerTicks())
        EXPECT_EQ(label, QStringLiteral("--:--:--")) << x;
    canvas().setWindow(0, 600);
    click(at(155), at(155));
    // Without a day a click still seeks its own point within the window.
    EXPECT_EQ(input.seeks, QList<double> { 155 });
}

TEST_F(PlaybackTimeline, Ruler_TicksAndLabelsInTheRecordersZone)
{
    view->resize(1200, view->height());
    // 86400 s over 1200 points is 72 s a point, so the 2-hour ticks fall 100 points apart: 00:00
    // to 24:00 gives 13 labels.
    canvas().setWindow(0, 86400);
    ASSERT_EQ(canvas().width(), 1200);
    QStringList labels;
    for (const auto &[x, label] : canvas().rulerTicks())
        labels.append(QStringLiteral("%1@%2").arg(label).arg(qRound(x)));
    EXPECT_EQ(labels.mid(0, 3), (QStringList { "00:00@0", "02:00@100", "04:00@200" }));
    EXPECT_EQ(labels.size(), 13);

    view->resize(600, view->height());
    // At 10 points a second from 125 s, the tick at 120 s lies at (120 − 125) × 10 = −50, just off
    // the left edge, and the next one, at 130 s, sits at 50.
    canvas().setWindow(125, 60);
    labels.clear();
    for (const auto &[x, label] : canvas().rulerTicks())
        labels.append(QStringLiteral("%1@%2").arg(label).arg(qRound(x)));
    EXPECT_EQ(labels.mid(0, 2), (QStringList { "00:02:00@-50", "00:02:10@50" }));

    // Labels follow the recorder's zone: the same 120 s tick read at UTC+5:30 is 05:32:00.
    input.zone = QTimeZone(3600 * 5 + 1800);
    input.changed();
    EXPECT_EQ(canvas().rulerTicks().front().second, QStringLiteral("05:32:00"));
}

TEST_F(PlaybackTimeline, Lanes_AreTallerWithAnEventStripOnceAnyCameraHasAnEvent)
{
    // Each lane is 17 points with an event strip and 10 without, under a 24-point ruler.
    EXPECT_EQ(canvas().height(), 17 * 2 + 24);
    EXPECT_TRUE(view->eventControls().isVisibleTo(view.get()));
    // A hidden kind still counts.
    input.kinds = { Kind::vehicle };
    input.eventsByCamera[kFront] = { event(Kind::motion, 100, 200) };
    input.changed();
    EXPECT_EQ(canvas().height(), 17 * 2 + 24);
    EXPECT_TRUE(view->eventControls().isVisibleTo(view.get()));

    input.eventsByCamera.clear();
    input.changed();
    EXPECT_EQ(canvas().height(), 10 * 2 + 24);
    EXPECT_FALSE(view->eventControls().isVisibleTo(view.get()));

    input.cameras.clear();
    input.changed();
    // With no cameras, one 10-point row is still kept under the ruler.
    EXPECT_EQ(canvas().height(), 10 + 24);
}

TEST_F(PlaybackTimeline, Painting_SegmentsEventsByPriorityAndThePlayhead)
{
    input.play(50);
    const QImage image = picture();
    // The ruler's 24 points, then the 10-point recording row, then 3 points into the event strip.
    const int stripMiddle = 24 + 10 + 3;
    auto colourAt = [&](int x, int y) { return image.pixelColor(x, y).rgb() & 0xffffff; };
    // The playhead, red, over the full height.
    EXPECT_EQ(colourAt(50, 2), 0xff3b30u);
    EXPECT_EQ(colourAt(50, image.height() - 1), 0xff3b30u);
    // Vehicle (orange) over motion (gray); motion alone is a line in the middle of the strip.
    EXPECT_EQ(colourAt(155, stripMiddle), 0xff9500u);
    EXPECT_EQ(colourAt(155, stripMiddle - 2), 0xff9500u);
    EXPECT_EQ(colourAt(120, stripMiddle), 0x8e8e93u);
    // Motion alone is only a thin line: 2 points above the middle is not grey, while the vehicle
    // fills that height.
    EXPECT_NE(colourAt(120, stripMiddle - 2), 0x8e8e93u);
    // The person event still going on reaches the present moment (500), no further.
    EXPECT_EQ(colourAt(480, stripMiddle), 0xff3b30u);
    EXPECT_NE(colourAt(520, stripMiddle), 0xff3b30u);
    // The recorded span is tinted, the rest of the row is not.
    EXPECT_NE(image.pixelColor(300, 28), image.pixelColor(550, 28));
    // x = 10 is before the span's start at 20, so it has the same untinted colour as 550.
    EXPECT_EQ(image.pixelColor(10, 28), image.pixelColor(550, 28));

    // A hidden kind is not drawn.
    input.kinds.remove(Kind::vehicle);
    input.changed();
    EXPECT_EQ(picture().pixelColor(155, stripMiddle).rgb() & 0xffffff, 0x8e8e93u);
}

TEST_F(PlaybackTimeline, BadInput_IsClippedOrSkipped)
{
    QList<PlaybackEvent> many;
    // Events every 8 s from 0 to about 80000 s, so the lane is dense.
    for (int i = 0; i < 10000; ++i)
        many.append(event(Kind::motion, i * 8, i * 8 + 4));
    PlaybackEvent backwards = event(Kind::person, 300, 200);
    PlaybackEvent before;
    before.kind = Kind::vehicle;
    before.start = kDay - 1000;
    before.end = kDay + 10; // cut to 0 … 10
    many.append(backwards);
    many.append(before);
    input.eventsByCamera[kYard] = many;
    // One span runs backwards (300 to 200); the other starts 50 s before the day and is clipped to
    // 0 … 40.
    input.segmentsByCamera[kYard] = { { kDay + 300, kDay + 200 }, { kDay - 50, kDay + 40 } };
    input.changed();
    const QImage image = picture();
    // Top of the second lane: the ruler's 24 points plus the first lane's 17.
    const int lane = 24 + 17;
    EXPECT_NE(image.pixelColor(220, lane + 3), image.pixelColor(30, lane + 3))
        << "a span ending first is not drawn";
    // The vehicle clipped to 0 … 10 is drawn orange at x = 5 in the strip.
    EXPECT_EQ(image.pixelColor(5, lane + 10 + 3).rgb() & 0xffffff, 0xff9500u);
    // The backwards person event, 300 to 200, leaves no red at 250.
    EXPECT_NE(image.pixelColor(250, lane + 10 + 1).rgb() & 0xffffff, 0xff3b30u);

    view->resize(600, view->height());
    canvas().setWindow(0, 86400);
    // Showing the whole day with all 10000 events still yields a picture.
    EXPECT_FALSE(picture().isNull());
}

TEST_F(PlaybackTimeline, Wheel_PansSidewaysAndZoomsAroundThePlayhead)
{
    // 0.5 points per second.
    canvas().setWindow(2000, 1200);
    // A sideways pixel delta of 30 points is 60 s at 0.5 points a second; the window moves 60 s
    // earlier, to 1940.
    sendWheel(canvas(), QPoint(30, 0), QPoint(0, 0));
    EXPECT_EQ(canvas().window().visibleStart(), 1940);
    // A horizontal angle of 30 notches moves the start by 600 s, from 1940 to 1340.
    sendWheel(canvas(), QPoint(0, 0), QPoint(30 * 120, 0));
    EXPECT_EQ(canvas().window().visibleStart(), 1340);

    input.play(1500);
    sendWheel(canvas(), QPoint(0, 0), QPoint(0, 120)); // a notch up zooms in
    // One notch scales the span by e^−0.1, and the playhead at 1500 stays in the middle.
    EXPECT_NEAR(canvas().window().visibleSeconds(), 1200 * std::exp(-0.1), 1e-9);
    EXPECT_NEAR(canvas().window().visibleStart(), 1500 - canvas().window().visibleSeconds() / 2, 1e-9);
    sendWheel(canvas(), QPoint(0, -50), QPoint(0, 0)); // a trackpad down zooms out
    // A 50-pixel trackpad delta scales by e^0.5: 0.01 per pixel, against 0.1 per 120-unit notch.
    EXPECT_NEAR(canvas().window().visibleSeconds(), 1200 * std::exp(-0.1) * std::exp(0.5), 1e-9);
    const TimelineWindow before = canvas().window();
    // A wheel event with no delta leaves the window alone.
    sendWheel(canvas(), QPoint(0, 0), QPoint(0, 0));
    EXPECT_EQ(canvas().window().visibleStart(), before.visibleStart());
    EXPECT_EQ(canvas().window().visibleSeconds(), before.visibleSeconds());
}

TEST_F(PlaybackTimeline, Wheel_IsTakenOverTheTimelineButNotOverTheControlRow)
{
    // An event left unaccepted goes on to the parents (a scroll area around the screen); one
    // taken stops here.
    auto accepted = [](QWidget &widget) {
        const QPointF at(2, 2);
        QWheelEvent e(at, widget.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(&widget, &e);
        return e.isAccepted();
    };
    EXPECT_TRUE(accepted(canvas()));
    // Over the labels and over the view itself the event is left for the parents.
    EXPECT_FALSE(accepted(view->timeLabel()));
    EXPECT_FALSE(accepted(view->zoomLabel()));
    EXPECT_FALSE(accepted(*view));
    // A wheel turn that changes nothing is taken all the same.
    canvas().setWindow(0, 86400);
    EXPECT_TRUE(accepted(canvas()));
}

TEST_F(PlaybackTimeline, Pinch_ShowsTheScaledSpanThenCommitsAroundTheCentre)
{
    canvas().setWindow(1000, 600);
    sendPinch(canvas(), Qt::BeginNativeGesture, 0);
    sendPinch(canvas(), Qt::ZoomNativeGesture, 0.5);
    sendPinch(canvas(), Qt::ZoomNativeGesture, 1.0 / 3.0); // 1.5 × 4/3 = 2
    EXPECT_DOUBLE_EQ(canvas().window().effectiveSpan(), 300);
    // During the gesture the span is scaled but the start stays at 1000, and the label still shows
    // the committed 10 min.
    EXPECT_EQ(canvas().window().effectiveStart(), 1000);
    EXPECT_EQ(view->zoomLabel().text(), QStringLiteral("10 min"));
    sendPinch(canvas(), Qt::EndNativeGesture, 0);
    EXPECT_DOUBLE_EQ(canvas().window().visibleSeconds(), 300);
    // Ending commits around the centre: 1000 + 600/2 = 1300, minus 300/2 gives 1150; magnifyBy
    // goes back to 1.
    EXPECT_DOUBLE_EQ(canvas().window().visibleStart(), 1150);
    EXPECT_EQ(canvas().window().magnifyBy(), 1);
    EXPECT_EQ(view->zoomLabel().text(), QStringLiteral("5 min"));

    // Fingers crossing over: a step of −1 or less would make the span infinite.
    sendPinch(canvas(), Qt::BeginNativeGesture, 0);
    sendPinch(canvas(), Qt::ZoomNativeGesture, -1.5);
    // The step of −1.5 is clamped to kSmallestPinchScale, so the span stays finite and positive.
    EXPECT_DOUBLE_EQ(canvas().window().effectiveSpan(), 300 / TimelineWindow::kSmallestPinchScale);
    sendPinch(canvas(), Qt::EndNativeGesture, 0);
    EXPECT_DOUBLE_EQ(canvas().window().visibleSeconds(), 300 / TimelineWindow::kSmallestPinchScale);
    EXPECT_FALSE(picture().isNull());
}

TEST_F(PlaybackTimeline, Playback_PullsTheWindowAlongUnlessTheUserScrolledAway)
{
    input.play(590);
    input.play(601);
    // Passing the right edge at 600 moves the window so that the playhead is 60 s past its start:
    // 601 − 60 = 541.
    EXPECT_EQ(canvas().window().visibleStart(), 601 - 60);
    canvas().pan(5000);
    input.play(602);
    input.play(700);
    // pan adds 5000 s to the start, taking it from 541 to 5541, and playback no longer moves it.
    EXPECT_EQ(canvas().window().visibleStart(), 5541);
}

TEST_F(PlaybackTimeline, ControlRow_ButtonsZoomStepAndChooseKinds)
{
    EXPECT_EQ(test::toolTipText(view->zoomOutButton()), QStringLiteral("Zoom out (scroll down)"));
    EXPECT_EQ(test::toolTipText(view->zoomInButton()), QStringLiteral("Zoom in (scroll up)"));
    EXPECT_EQ(test::toolTipText(view->previousEventButton()), QStringLiteral("Previous event"));
    EXPECT_EQ(test::toolTipText(view->nextEventButton()), QStringLiteral("Next event"));
    EXPECT_EQ(test::toolTipText(view->kindsButton()), QStringLiteral("Which detections to show"));

    input.play(3725);
    // 3725 s is shown as 01:02:05.
    EXPECT_EQ(view->timeLabel().text(), QStringLiteral("01:02:05"));
    canvas().setWindow(0, 86400);
    EXPECT_EQ(view->zoomLabel().text(), QStringLiteral("24 h"));
    view->zoomInButton().click();
    // One zoom-in click takes 24 h to 15.0 h, and the start stays at the day's start.
    EXPECT_EQ(view->zoomLabel().text(), QStringLiteral("15.0 h"));
    EXPECT_DOUBLE_EQ(canvas().window().visibleStart(), 0);
    view->zoomOutButton().click();
    EXPECT_EQ(view->zoomLabel().text(), QStringLiteral("24 h"));

    // Events at 100 … 400: none before 50, none after 450.
    input.play(50);
    EXPECT_FALSE(view->previousEventButton().isEnabled());
    EXPECT_TRUE(view->nextEventButton().isEnabled());
    input.play(450);
    EXPECT_TRUE(view->previousEventButton().isEnabled());
    EXPECT_FALSE(view->nextEventButton().isEnabled());
    view->previousEventButton().click();
    // Previous asks the input for a jump, recorded by name, rather than seeking.
    EXPECT_EQ(input.jumps, QStringList { "previous" });

    EXPECT_EQ(test::entryTitles(view->kindsMenu()),
              (QStringList { "People", "Vehicles", "Animals", "Motion", "Faces", "Packages" }));
    QAction &motion = *test::findEntry(view->kindsMenu(), QStringLiteral("Motion"));
    EXPECT_TRUE(motion.isChecked());
    motion.trigger();
    // Triggering a checked entry removes its kind, leaving five.
    EXPECT_FALSE(input.kinds.contains(Kind::motion));
    EXPECT_EQ(input.kinds.size(), 5);
    input.kinds = { Kind::face };
    input.changed();
    // After changed(), the menu's checks follow the input's kinds.
    EXPECT_TRUE(test::findEntry(view->kindsMenu(), QStringLiteral("Faces"))->isChecked());
    EXPECT_FALSE(test::findEntry(view->kindsMenu(), QStringLiteral("People"))->isChecked());
}

} // namespace
} // namespace daze
