#pragma once

#include <QHashFunctions>
#include <QList>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

namespace daze {

// One cell while a layout is being designed; never stored. The designer numbers the cells into
// GridCells when the user saves.
struct DraftGridCell
{
    QUuid id; // fixed at creation; what the designer's selection holds
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const DraftGridCell &) const = default;
};

size_t qHash(const DraftGridCell &cell, size_t seed = 0) noexcept;

// The designer's editing operations. They never change their input, and every cell they make
// gets a new random id, so a selection of old ids never names a new cell.
namespace CustomLayoutEditing {

// columns × rows unit cells, row by row; empty when either count is below 1.
QList<DraftGridCell> unitGrid(int columns, int rows);

// The cells not selected, in their order, followed by one cell covering the selected ones.
// Nothing when fewer than two cells are selected (ids no cell has are ignored), when they do not
// fill their bounding box exactly, or when another cell overlaps the box (touching is fine).
std::optional<QList<DraftGridCell>> merge(const QList<DraftGridCell> &cells, const QSet<QUuid> &ids);

// Every cell but the one with `id`, followed by unit cells covering that one row by row; the list
// unchanged when no cell has `id`. A cell of zero width or height leaves no unit cells.
QList<DraftGridCell> split(const QList<DraftGridCell> &cells, const QUuid &id);

} // namespace CustomLayoutEditing
} // namespace daze

template<>
struct std::hash<daze::DraftGridCell>
{
    size_t operator()(const daze::DraftGridCell &cell) const noexcept { return daze::qHash(cell); }
};
