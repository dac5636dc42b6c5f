/*
 * Places the recordings screen's tiles from the area's size alone: it picks between two candidate
 * column counts, then cuts the area into equal cells separated by kGap.
 */
#include "UI/Playback/PlaybackTileLayout.h"

#include <algorithm>

namespace daze {

int PlaybackTileLayout::columns(int n, QSizeF area)
{
    const double w = area.width();
    const double h = area.height();
    if (n <= 1 || !(w > 0) || !(h > 0))
        return 1;
    // For two tiles the candidates are one or two columns; otherwise two columns or one row of n.
    // For n = 3 in 1600 × 400, two columns fit min(200·16/9, 800) ≈ 356 wide and three fit
    // min(711, 533) = 533, so three win.
    const int a = n == 2 ? 1 : 2;
    const int b = n == 2 ? 2 : n;
    // The width of the largest 16:9 picture a grid of c columns allows (gaps left out).
    const auto fit = [&](int c) {
        const int rows = (n + c - 1) / c;
        return std::min(h / rows * 16.0 / 9.0, w / c);
    };
    return fit(a) < fit(b) ? b : a;
}

QList<QRectF> PlaybackTileLayout::cells(int n, QSizeF area)
{
    QList<QRectF> result;
    if (n <= 0)
        return result;
    const int cols = columns(n, area);
    const int rows = (n + cols - 1) / cols;
    const double width = std::max(0.0, (area.width() - (cols - 1) * kGap) / cols);
    const double height = std::max(0.0, (area.height() - (rows - 1) * kGap) / rows);
    result.reserve(n);
    for (int i = 0; i < n; ++i) {
        const int column = i % cols;
        const int row = i / cols;
        const QPointF centre(width * 0.5 + (width + kGap) * column, height * 0.5 + (height + kGap) * row);
        result.append(QRectF(centre.x() - width / 2, centre.y() - height / 2, width, height));
    }
    return result;
}

} // namespace daze
