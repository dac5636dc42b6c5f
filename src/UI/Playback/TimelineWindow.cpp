/*
 * Keeps the visible slice of a day as a start and a span, and clamps every change so the span
 * stays between the minimum and a whole day and the window stays inside the day. effectiveSpan and
 * effectiveStart lay a pinch in progress over the stored window without changing it, and
 * endMagnify folds the pinch into the stored span through zoom. Drawing reads pointsPerSecond and
 * tickStep. Each zoom sets the span first and then clamps the start against that new span.
 */
#include "UI/Playback/TimelineWindow.h"

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

double clampSpan(double span)
{
    return std::clamp(span, TimelineWindow::kMinimumSpan, TimelineWindow::kDaySeconds);
}

double clampStart(double start, double span)
{
    // Needs span ≤ a day, which clampSpan or the span invariant gives at each caller; with a 3,600
    // s span the start ranges over 0 … 82,800.
    return std::clamp(start, 0.0, TimelineWindow::kDaySeconds - span);
}

} // namespace

double TimelineWindow::effectiveSpan() const
{
    return clampSpan(m_visibleSeconds / m_magnifyBy);
}

double TimelineWindow::effectiveStart() const
{
    return clampStart(m_visibleStart, effectiveSpan());
}

double TimelineWindow::pointsPerSecond(double width) const
{
    // The width is held at 1 point or more, so a collapsed widget still gives a positive scale;
    // 1,200 points over 3,600 s gives 1/3 point per second.
    return std::max(width, 1.0) / effectiveSpan();
}

double TimelineWindow::tickStep(double pointsPerSecond)
{
    for (const double step : kTickSteps) {
        // At 1/3 point per second, 60 s gives 20 points and 300 s gives 100 points, so 300 is the
        // step returned.
        if (pointsPerSecond * step >= kSmallestTickSpacing)
            return step;
    }
    return kTickSteps.back();
}

QString TimelineWindow::zoomLabel() const
{
    if (m_visibleSeconds >= kDaySeconds)
        return QStringLiteral("24 h");
    if (m_visibleSeconds >= 3600)
        return QString::number(m_visibleSeconds / 3600, 'f', 1) + QStringLiteral(" h");
    // std::round takes halves away from zero: 150 s reads 3 min.
    return QString::number(static_cast<long long>(std::round(m_visibleSeconds / 60)))
        + QStringLiteral(" min");
}

void TimelineWindow::zoomCentered(double factor, double playhead)
{
    if (!std::isfinite(factor) || !std::isfinite(playhead))
        return;
    const double span = clampSpan(factor * m_visibleSeconds);
    m_visibleSeconds = span;
    m_visibleStart = clampStart(playhead - span / 2, span);
}

void TimelineWindow::zoom(double factor, double fraction)
{
    if (!std::isfinite(factor) || !std::isfinite(fraction))
        return;
    const double oldSpan = m_visibleSeconds;
    const double span = clampSpan(factor * oldSpan);
    m_visibleSeconds = span;
    // Keeps the second under `fraction` fixed: it was at start + fraction·oldSpan and is now at
    // newStart + fraction·span. With start 0, span 3,600, fraction 0.5 and factor 0.5, the new
    // start is 1,800 − 900 = 900, so second 1,800 stays in the middle.
    m_visibleStart = clampStart(m_visibleStart + fraction * oldSpan - fraction * span, span);
}

void TimelineWindow::pan(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    m_visibleStart = clampStart(m_visibleStart + seconds, m_visibleSeconds);
}

void TimelineWindow::followPlayhead(double from, double to)
{
    const double s = m_visibleStart;
    const double v = m_visibleSeconds;
    // Both ends are inclusive, so a playhead exactly on an edge counts as inside and does not move
    // the window.
    const bool wasInside = s <= from && from <= s + v;
    const bool isOutside = to < s || to > s + v;
    if (wasInside && isOutside && std::isfinite(to))
        m_visibleStart = clampStart(to - 0.1 * v, v);
}

void TimelineWindow::setMagnifyBy(double scale)
{
    if (!std::isfinite(scale))
        return;
    m_magnifyBy = std::max(scale, kSmallestPinchScale);
}

void TimelineWindow::endMagnify()
{
    const double scale = m_magnifyBy;
    m_magnifyBy = 1;
    // The pinch divided the span by `scale`, so committing it zooms by 1/scale. The magnification
    // is reset first so effectiveSpan stops applying it on top.
    zoom(1 / scale, 0.5);
}

void TimelineWindow::setWindow(double start, double seconds)
{
    if (!std::isfinite(start) || !std::isfinite(seconds))
        return;
    m_visibleSeconds = clampSpan(seconds);
    m_visibleStart = clampStart(start, m_visibleSeconds);
}

} // namespace daze
