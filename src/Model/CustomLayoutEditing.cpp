#include "Model/CustomLayoutEditing.h"

#include <algorithm>
#include <limits>

namespace daze {

size_t qHash(const DraftGridCell &cell, size_t seed) noexcept
{
    return qHashMulti(seed, cell.id, cell.x, cell.y, cell.width, cell.height);
}

namespace CustomLayoutEditing {

namespace {
DraftGridCell newCell(int x, int y, int width, int height)
{
    return DraftGridCell { QUuid::createUuid(), x, y, width, height };
}

void appendUnitCells(QList<DraftGridCell> &cells, int left, int top, int width, int height)
{
    // 64-bit bounds: a cell at the edge of the int range must not wrap into a huge loop.
    const qint64 right = qint64(left) + width;
    const qint64 bottom = qint64(top) + height;
    for (qint64 y = top; y < bottom; ++y) {
        for (qint64 x = left; x < right; ++x)
            cells.append(newCell(int(x), int(y), 1, 1));
    }
}
} // namespace

QList<DraftGridCell> unitGrid(int columns, int rows)
{
    QList<DraftGridCell> cells;
    if (columns < 1 || rows < 1)
        return cells;
    cells.reserve(qsizetype(columns) * rows);
    appendUnitCells(cells, 0, 0, columns, rows);
    return cells;
}

std::optional<QList<DraftGridCell>> merge(const QList<DraftGridCell> &cells, const QSet<QUuid> &ids)
{
    QList<DraftGridCell> selected;
    QList<DraftGridCell> kept;
    for (const DraftGridCell &cell : cells)
        (ids.contains(cell.id) ? selected : kept).append(cell);
    if (selected.size() < 2)
        return std::nullopt;

    // Edges and areas in 64 bits: x + width and width × height of int cells can overflow int.
    qint64 left = std::numeric_limits<qint64>::max();
    qint64 top = std::numeric_limits<qint64>::max();
    qint64 right = std::numeric_limits<qint64>::min();
    qint64 bottom = std::numeric_limits<qint64>::min();
    for (const DraftGridCell &cell : selected) {
        // The designer never makes negative sizes; such cells have no area to merge.
        if (cell.width < 0 || cell.height < 0)
            return std::nullopt;
        left = std::min<qint64>(left, cell.x);
        top = std::min<qint64>(top, cell.y);
        right = std::max(right, qint64(cell.x) + cell.width);
        bottom = std::max(bottom, qint64(cell.y) + cell.height);
    }
    constexpr qint64 kMaxSize = std::numeric_limits<int>::max();
    if (right - left > kMaxSize || bottom - top > kMaxSize)
        return std::nullopt;
    // A selection with a hole or a notch covers less than its box. Stopping as soon as the sum
    // passes the box keeps it from overflowing.
    const qint64 boxArea = (right - left) * (bottom - top);
    qint64 area = 0;
    for (const DraftGridCell &cell : selected) {
        area += qint64(cell.width) * cell.height;
        if (area > boxArea)
            return std::nullopt;
    }
    if (area != boxArea)
        return std::nullopt;

    for (const DraftGridCell &cell : kept) {
        const bool overlaps = cell.x < right && left < qint64(cell.x) + cell.width && cell.y < bottom
            && top < qint64(cell.y) + cell.height;
        if (overlaps)
            return std::nullopt;
    }
    // The merged cell comes last, so the designer can select it as the newest cell.
    kept.append(newCell(int(left), int(top), int(right - left), int(bottom - top)));
    return kept;
}

QList<DraftGridCell> split(const QList<DraftGridCell> &cells, const QUuid &id)
{
    const auto target
        = std::find_if(cells.begin(), cells.end(), [&](const auto &cell) { return cell.id == id; });
    if (target == cells.end())
        return cells;
    const DraftGridCell splitCell = *target;
    QList<DraftGridCell> result;
    for (const DraftGridCell &cell : cells) {
        if (cell.id != id)
            result.append(cell);
    }
    appendUnitCells(result, splitCell.x, splitCell.y, splitCell.width, splitCell.height);
    return result;
}

} // namespace CustomLayoutEditing
} // namespace daze
