#pragma once

#include <QPoint>
#include <QPointF>
#include <QSizeF>

#include <optional>

namespace daze {

// How far a video view is zoomed: the picture is scaled by `scale` about the view's top-left
// corner and then moved by `offset`, given as fractions of the view's width and height. The
// offset stays within 1 − scale … 0 on both axes, so the enlarged picture always covers the
// whole view.
struct VideoZoom
{
    static constexpr double kMinScale = 1;
    static constexpr double kMaxScale = 32;

    double scale = 1;
    QPointF offset;

    bool operator==(const VideoZoom &) const = default;
    bool isNeutral() const { return scale == 1 && offset.isNull(); }

    // The zoom after scaling by `factor` about `point` (measured from the view's top-left
    // corner) in a view of `size`: the picture point under the anchor stays where it is, as far
    // as the clamps allow.
    VideoZoom zoomedAbout(double factor, QPointF point, QSizeF size) const;

    // The zoom factor of one wheel event. Trackpads report precise deltas in points
    // (`pixelDelta`), a wheel reports eighths of a degree (`angleDelta`, 120 per line); only the
    // vertical component counts, taken back to the device's own direction when the system
    // inverted it. Nothing when the event has no vertical movement (the event is still the
    // zoom's: it is consumed without zooming).
    static std::optional<double> wheelFactor(QPoint pixelDelta, QPoint angleDelta, bool inverted);
};

} // namespace daze
