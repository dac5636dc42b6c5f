#pragma once

#include "Model/JsonCoding.h"

#include <QHashFunctions>
#include <QList>

#include <array>
#include <functional>
#include <optional>

namespace daze {

// One tile of a grid: the slot whose camera it shows and the raster units it covers.
struct GridCell
{
    int slot = 0; // 0-based; the cell's identity where views list cells
    int x = 0; // column of the top-left unit
    int y = 0; // row of the top-left unit
    int width = 0;
    int height = 0;

    bool operator==(const GridCell &) const = default;
};

size_t qHash(const GridCell &cell, size_t seed = 0) noexcept;

// What the grid draws: a raster of columns × rows units and one cell per tile.
struct GridShape
{
    int columns = 0;
    int rows = 0;
    QList<GridCell> cells;

    bool operator==(const GridShape &) const = default;
};

// The built-in layouts; the value is the tile count, which is also their stored form and identity.
enum class GridLayout {
    one = 1,
    two = 2,
    four = 4,
    six = 6,
    eight = 8,
    nine = 9,
    sixteen = 16,
};

// In menu order.
inline constexpr std::array<GridLayout, 7> kAllGridLayouts = {
    GridLayout::one,   GridLayout::two,  GridLayout::four,    GridLayout::six,
    GridLayout::eight, GridLayout::nine, GridLayout::sixteen,
};

constexpr int rawValue(GridLayout layout)
{
    return static_cast<int>(layout);
}

// The layout with that many tiles; nothing for a count no built-in layout has.
std::optional<GridLayout> gridLayoutFromRawValue(int tiles);

// The full raster of unit tiles, slots running row by row: two is 2×1, six 3×2, eight 4×2.
GridShape shape(GridLayout layout);

size_t qHash(GridLayout layout, size_t seed = 0) noexcept;

// A GridLayout is its tile count as a JSON integer; a GridCell the object
// {"slot", "x", "y", "width", "height"}.
Json toJson(GridLayout layout);
Json toJson(const GridCell &cell);

template<>
GridLayout fromJson<GridLayout>(const Json &json, const CodingPath &path);
template<>
GridCell fromJson<GridCell>(const Json &json, const CodingPath &path);

} // namespace daze

template<>
struct std::hash<daze::GridCell>
{
    size_t operator()(const daze::GridCell &cell) const noexcept { return daze::qHash(cell); }
};
