#pragma once

#include <QString>

#include <array>

namespace daze {

// The visible part of a recorded day on the playback timeline, in seconds of day (0 … 86,400),
// and the arithmetic every drawing and pointer step shares. Plain values: the timeline widget
// owns one, tests drive it directly.
//
// Invariants: 60 ≤ visibleSeconds ≤ 86,400 and 0 ≤ visibleStart ≤ 86,400 − visibleSeconds after
// every operation; magnifyBy > 0. A non-finite factor or offset leaves the window as it was, so
// a bad wheel or gesture value cannot make the span infinite or NaN.
class TimelineWindow
{
public:
    static constexpr double kDaySeconds = 86400;
    static constexpr double kMinimumSpan = 60;
    // A pinch can report a scale of zero or below (a finger crossing over); the span is divided
    // by the scale, so it is held at this instead.
    static constexpr double kSmallestPinchScale = 0.01;
    // The smallest distance between two ruler ticks, in points.
    static constexpr double kSmallestTickSpacing = 64;
    // The candidate ruler spacings, in seconds, finest first.
    static constexpr std::array<double, 14> kTickSteps = {
        1, 2, 5, 10, 30, 60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
    };

    double visibleStart() const { return m_visibleStart; }
    double visibleSeconds() const { return m_visibleSeconds; }
    double magnifyBy() const { return m_magnifyBy; }

    // The span and start drawn right now: the window divided by a pinch under way, anchored at
    // the window's start.
    double effectiveSpan() const;
    double effectiveStart() const;
    // Points per second across a timeline `width` points wide.
    double pointsPerSecond(double width) const;

    // The ruler spacing for this scale: the finest with at least 64 points between ticks, else
    // the coarsest.
    static double tickStep(double pointsPerSecond);
    // "24 h", "1.5 h" (a dot in every locale), "3 min": of visibleSeconds, not the pinched span.
    QString zoomLabel() const;

    // Zooms by `factor` around the playhead at `playhead`: the playhead lands in the middle
    // (as far as the day allows).
    void zoomCentered(double factor, double playhead);
    // Zooms by `factor` keeping the second at `fraction` of the window in place.
    void zoom(double factor, double fraction);
    void pan(double seconds);
    // Playback carried the playhead out of the window: when `from` lay inside and `to` does
    // not, the window moves so the playhead sits a tenth of the way in. A window the user
    // scrolled away from the playhead stays where it is.
    void followPlayhead(double from, double to);

    // A pinch under way has reached `scale` (the product of its steps).
    void setMagnifyBy(double scale);
    // The pinch ended at its current scale: the zoom is committed around the window's centre.
    void endMagnify();

    // Straight assignment, clamped as every operation is (for restoring and tests).
    void setWindow(double start, double seconds);

private:
    double m_visibleStart = 0;
    double m_visibleSeconds = kDaySeconds;
    double m_magnifyBy = 1;
};

} // namespace daze
