#pragma once

#include <QList>
#include <QRectF>
#include <QSizeF>

namespace daze {

// Where the recordings screen puts its tiles: pure arithmetic over the tile area's size, so the
// tests can hold it to its tables.
struct PlaybackTileLayout
{
    static constexpr double kGap = 4;
    static constexpr double kMargin = 16;

    // The column count for n tiles in a w × h area: one row of n (two: side by side) or two
    // columns, whichever gives the wider 16:9 picture; a tie keeps the first. One column for
    // n ≤ 1 or an empty area.
    static int columns(int n, QSizeF area);

    // The n cells, in reading order, inside an area of this size (origin at its top-left),
    // `columns(n, area)` wide with 4 pt gaps. A cell never has a negative size: an area too
    // small for the gaps gives empty cells.
    static QList<QRectF> cells(int n, QSizeF area);
};

} // namespace daze
