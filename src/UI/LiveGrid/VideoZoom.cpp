#include "UI/LiveGrid/VideoZoom.h"

#include <algorithm>
#include <cmath>

namespace daze {

VideoZoom VideoZoom::zoomedAbout(double factor, QPointF point, QSizeF size) const
{
    const double newScale = std::clamp(scale * factor, kMinScale, kMaxScale);
    const double ax = size.width() > 0 ? point.x() / size.width() : 0.5;
    const double ay = size.height() > 0 ? point.y() / size.height() : 0.5;
    // The picture point under the anchor sits at (anchor − offset) / scale of the picture;
    // keeping it under the anchor after the scale change gives the new offset.
    const double ratio = newScale / scale;
    const double ox = ax - (ax - offset.x()) * ratio;
    const double oy = ay - (ay - offset.y()) * ratio;
    const double lowest = 1 - newScale;
    return VideoZoom { newScale, QPointF(std::clamp(ox, lowest, 0.0), std::clamp(oy, lowest, 0.0)) };
}

std::optional<double> VideoZoom::wheelFactor(QPoint pixelDelta, QPoint angleDelta, bool inverted)
{
    const bool precise = !pixelDelta.isNull();
    double dy = precise ? pixelDelta.y() : angleDelta.y() / 120.0;
    if (inverted)
        dy = -dy;
    if (dy == 0)
        return std::nullopt;
    // A trackpad sends many small deltas, a wheel a few whole lines: each gets a curve that
    // feels the same per physical movement.
    return precise ? std::exp(dy * 0.01) : std::pow(1.2, dy);
}

} // namespace daze
