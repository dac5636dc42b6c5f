#pragma once

#include "Model/GridLayout.h"

#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

namespace daze {

// The one rule by which the live grid (and the layout designer's canvas) places cells: a gap
// of 4 points between neighbouring cells, a cell spanning w units being w unit widths plus the
// w − 1 gaps between them. Sizes are fractional; rounding to whole pixels happens once, at the
// end, on both edges of a cell, so neighbouring gaps stay equal.
class GridGeometry
{
public:
    static constexpr double kGap = 4;
    // Around the whole grid, and around the focused tile.
    static constexpr double kMargin = 4;
    // The smallest a tile becomes; a smaller cell gets a tile of this size about its centre.
    static constexpr QSize kMinimumTileSize { 80, 60 };

    // The cell's rectangle inside an area of `area` (already inside the margin). Empty, at the
    // origin, when the raster has no columns or no rows.
    static QRectF cellRect(const GridCell &cell, int columns, int rows, QSizeF area);

    // The widget geometry of a tile for a cell rectangle: rounded to whole pixels edge by edge,
    // at least the minimum tile size (centred on the cell), shifted by `origin`.
    static QRect tileGeometry(const QRectF &cellRect, QPointF origin = {});

    // A cell rectangle rounded to whole pixels edge by edge, with no minimum size (the
    // designer's canvas draws even the smallest cells at their size).
    static QRect pixelRect(const QRectF &cellRect);
};

} // namespace daze
