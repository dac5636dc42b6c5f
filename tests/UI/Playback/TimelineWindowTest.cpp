/*
 * Tests TimelineWindow's arithmetic on its own: tick spacing for a width, zoom labels, centred and
 * pinch zooms, handling of non-finite and non-positive factors, and following the playhead. Each
 * case sets a window with setWindow(start, span) in seconds and reads back visibleStart and
 * visibleSeconds, which are the committed values. During a pinch, effectiveStart and effectiveSpan
 * give what is drawn. The tested results stay within the 86,400-second day and never go below a
 * 60-second span.
 */
#include "UI/Playback/TimelineWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace daze {
namespace {

TEST(TimelineWindow, TickStep_IsTheFinestWithSixtyFourPointsBetweenTicks)
{
    struct Row
    {
        double width;
        double span;
        double step;
    };
    // The whole day on 1,200 points; 60 s on 600 points (5 s would be 50 points); a window so
    // narrow that even 6 h ticks are closer than 64 points.
    for (const Row row : { Row { 1200, 86400, 7200 }, Row { 600, 60, 10 }, Row { 100, 86400, 21600 } }) {
        // 1200 points over 86,400 s is 1/72 point per second, so 2 h ticks are 100 points apart
        // and 1 h ticks only 50. A 100-point width leaves 6 h ticks 25 apart, and 6 h is still the
        // answer.
        TimelineWindow window;
        window.setWindow(0, row.span);
        EXPECT_EQ(TimelineWindow::tickStep(window.pointsPerSecond(row.width)), row.step)
            << row.width << " points, " << row.span << " s";
    }
}

TEST(TimelineWindow, ZoomLabel_HoursWithADotAndMinutesRoundedAwayFromZero)
{
    struct Row
    {
        double span;
        const char *label;
    };
    // 1.5 min rounds to 2 min and 2.5 min to 3 min. 1.5 h and 1 h show one decimal, while the full
    // day reads 24 h.
    for (const Row row : { Row { 86400, "24 h" }, Row { 5400, "1.5 h" }, Row { 3600, "1.0 h" },
                           Row { 90, "2 min" }, Row { 150, "3 min" }, Row { 60, "1 min" } }) {
        TimelineWindow window;
        window.setWindow(0, row.span);
        EXPECT_EQ(window.zoomLabel(), QString::fromLatin1(row.label)) << row.span;
    }
}

TEST(TimelineWindow, ZoomCentered_StaysWithinTheDayAndAMinute)
{
    TimelineWindow window;
    // A factor of 1.6 ends at the full day, starting at 0.
    window.zoomCentered(1.6, 43200);
    EXPECT_EQ(window.visibleSeconds(), 86400);
    EXPECT_EQ(window.visibleStart(), 0);

    // 0.625 to the fortieth power would take the span far below a minute; it stops at 60 s.
    for (int i = 0; i < 40; ++i)
        window.zoomCentered(0.625, 10);
    EXPECT_EQ(window.visibleSeconds(), 60);
    EXPECT_EQ(window.zoomLabel(), QStringLiteral("1 min"));
    EXPECT_EQ(window.visibleStart(), 0); // the playhead at 00:00:10 cannot be centred

    // Centring 60 s on 86,390 would start at 86,360 and run past the day, so the start is pulled
    // back to 86,340. Centred on 1,000, it starts at 1,000 − 30 = 970.
    window.zoomCentered(1, 86390);
    EXPECT_EQ(window.visibleStart(), 86400 - 60);
    window.zoomCentered(1, 1000);
    EXPECT_EQ(window.visibleStart(), 970);
}

TEST(TimelineWindow, Pinch_ScalesFromTheStartThenCommitsAroundTheCentre)
{
    TimelineWindow window;
    window.setWindow(1000, 3600);
    // A factor of 2 halves the span to 1,800 while the start stays at 1,000.
    window.setMagnifyBy(2);
    EXPECT_EQ(window.effectiveSpan(), 1800);
    EXPECT_EQ(window.effectiveStart(), 1000);
    EXPECT_EQ(window.visibleSeconds(), 3600); // the label keeps the committed span meanwhile
    // 2,800 is the centre of the window before the pinch, 1,000 + 3,600 / 2, so the committed
    // start is 2,800 − 900.
    window.endMagnify();
    EXPECT_EQ(window.magnifyBy(), 1);
    EXPECT_EQ(window.visibleSeconds(), 1800);
    EXPECT_EQ(window.visibleStart(), 1900); // centre 2,800 kept
}

TEST(TimelineWindow, BadFactors_LeaveTheWindowFinite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    TimelineWindow window;
    window.setWindow(1000, 3600);
    // A pinch through zero would divide by zero: the scale stops at 0.01.
    for (const double scale : { 0.0, -3.0 }) {
        // At 0.01 the span would be 3,600 / 0.01 = 360,000 s, so it is capped at the whole day,
        // starting at 0.
        window.setMagnifyBy(scale);
        EXPECT_EQ(window.magnifyBy(), TimelineWindow::kSmallestPinchScale);
        EXPECT_EQ(window.effectiveSpan(), 86400);
        EXPECT_EQ(window.effectiveStart(), 0);
    }
    // After these two non-finite factors, the scale still reads 0.01.
    window.setMagnifyBy(nan);
    window.setMagnifyBy(inf);
    EXPECT_EQ(window.magnifyBy(), TimelineWindow::kSmallestPinchScale);
    window.endMagnify();
    EXPECT_EQ(window.visibleSeconds(), 86400);

    window.setWindow(1000, 3600);
    // Non-finite zoom factors and pan distances leave the window as it was.
    window.zoomCentered(nan, 500);
    window.zoomCentered(inf, 500);
    window.zoom(nan, 0.5);
    window.pan(-inf);
    window.pan(nan);
    EXPECT_EQ(window.visibleStart(), 1000);
    EXPECT_EQ(window.visibleSeconds(), 3600);
}

TEST(TimelineWindow, FollowPlayhead_OnlyWhenPlaybackLeavesTheWindow)
{
    struct Row
    {
        const char *name;
        double from;
        double to;
        double start;
    };
    // Window 1,000 … 1,600.
    for (const Row row : {
             Row { "past the right edge", 1590, 1610, 1550 },
             Row { "before the left edge", 1000, 900, 840 },
             Row { "inside", 1100, 1200, 1000 },
             Row { "scrolled away already", 5000, 5001, 1000 },
             Row { "near the day's end", 1600, 86399, 86400 - 600 },
         }) {
        TimelineWindow window;
        window.setWindow(1000, 600);
        // Takes the playhead's previous and new time. In these rows, the window moves only when
        // the playhead starts inside it and goes past an edge. Past the right edge, the new window
        // ends 60 s after 1,610 (start 1,550). Before the left edge, it starts 60 s before 900
        // (start 840). Near the day's end, it is held at 86,400 − 600.
        window.followPlayhead(row.from, row.to);
        EXPECT_EQ(window.visibleStart(), row.start) << row.name;
        EXPECT_EQ(window.visibleSeconds(), 600) << row.name;
    }
}

} // namespace
} // namespace daze
