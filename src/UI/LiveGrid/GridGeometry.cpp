/*
 * Turns grid cells into rectangles. cellRect shares out the area between columns and rows after
 * taking off the gaps, and tileGeometry enlarges a too-small result about its centre. pixelRect
 * rounds each edge on its own, and tileGeometry ends with that rounding.
 */
#include "UI/LiveGrid/GridGeometry.h"

#include <algorithm>
#include <cmath>

namespace daze {

QRectF GridGeometry::cellRect(const GridCell &cell, int columns, int rows, QSizeF area)
{
    if (columns < 1 || rows < 1)
        return {};
    // Example: width 400 with 3 columns gives (400 − 2·4) / 3 ≈ 130.67 per unit. A cell at x 1
    // spanning 2 units starts at 134.67 and is 265.33 wide, so it ends exactly at 400.
    const double cellW = (area.width() - (columns - 1) * kGap) / columns;
    const double cellH = (area.height() - (rows - 1) * kGap) / rows;
    return QRectF(cell.x * (cellW + kGap), cell.y * (cellH + kGap),
                  cell.width * cellW + std::max(cell.width - 1, 0) * kGap,
                  cell.height * cellH + std::max(cell.height - 1, 0) * kGap);
}

QRect GridGeometry::tileGeometry(const QRectF &cellRect, QPointF origin)
{
    QRectF rect = cellRect.translated(origin);
    if (rect.width() < kMinimumTileSize.width() || rect.height() < kMinimumTileSize.height()) {
        const QPointF centre = rect.center();
        rect.setSize(QSizeF(std::max<double>(rect.width(), kMinimumTileSize.width()),
                            std::max<double>(rect.height(), kMinimumTileSize.height())));
        rect.moveCenter(centre);
    }
    return pixelRect(rect);
}

QRect GridGeometry::pixelRect(const QRectF &rect)
{
    // Each edge is rounded and the size is then taken as a difference, rather than rounding the
    // width. This way a cell's right edge and its neighbour's left edge round from the same
    // fractional positions.
    const int left = int(std::lround(rect.left()));
    const int top = int(std::lround(rect.top()));
    const int right = int(std::lround(rect.right()));
    const int bottom = int(std::lround(rect.bottom()));
    return QRect(left, top, right - left, bottom - top);
}

} // namespace daze
