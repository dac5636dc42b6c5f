/*
 * Maps the built-in grid layouts to the raster they draw and to and from their stored JSON form.
 * shape() turns a layout's tile count into columns, rows and one unit cell per tile.
 * gridLayoutFromRawValue() checks a count against kAllGridLayouts, and the GridLayout reader
 * relies on it to refuse counts that no layout has.
 */
#include "Model/GridLayout.h"

#include <nlohmann/json.hpp>

#include <string>

namespace daze {

size_t qHash(const GridCell &cell, size_t seed) noexcept
{
    // Hashes every field that operator== compares, so equal cells always hash equal.
    return qHashMulti(seed, cell.slot, cell.x, cell.y, cell.width, cell.height);
}

std::optional<GridLayout> gridLayoutFromRawValue(int tiles)
{
    // A linear search over the seven layouts: 6 finds six, while 5 finds nothing.
    for (const GridLayout layout : kAllGridLayouts) {
        if (rawValue(layout) == tiles)
            return layout;
    }
    return std::nullopt;
}

GridShape shape(GridLayout layout)
{
    GridShape result;
    switch (layout) {
    case GridLayout::one:
        result.columns = 1, result.rows = 1;
        break;
    case GridLayout::two:
        result.columns = 2, result.rows = 1;
        break;
    case GridLayout::four:
        result.columns = 2, result.rows = 2;
        break;
    case GridLayout::six:
        result.columns = 3, result.rows = 2;
        break;
    case GridLayout::eight:
        result.columns = 4, result.rows = 2;
        break;
    case GridLayout::nine:
        result.columns = 3, result.rows = 3;
        break;
    case GridLayout::sixteen:
        result.columns = 4, result.rows = 4;
        break;
    }
    // The count fills the raster exactly, because in each case tiles equals columns × rows (for
    // example, eight is 4 × 2).
    const int tiles = rawValue(layout);
    result.cells.reserve(tiles);
    for (int slot = 0; slot < tiles; ++slot)
        result.cells.append(GridCell { slot, slot % result.columns, slot / result.columns, 1, 1 });
    return result;
}

size_t qHash(GridLayout layout, size_t seed) noexcept
{
    return ::qHash(rawValue(layout), seed);
}

Json toJson(GridLayout layout)
{
    return rawValue(layout);
}

Json toJson(const GridCell &cell)
{
    Json json = Json::object();
    json["slot"] = cell.slot;
    json["x"] = cell.x;
    json["y"] = cell.y;
    json["width"] = cell.width;
    json["height"] = cell.height;
    return json;
}

template<>
GridLayout fromJson<GridLayout>(const Json &json, const CodingPath &path)
{
    // fromJson<int> already refuses non-integers and out-of-range numbers, so only an integer that
    // names no layout, such as 5, reaches the throw below.
    const int tiles = fromJson<int>(json, path);
    if (const auto layout = gridLayoutFromRawValue(tiles))
        return *layout;
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, path,
                            "Cannot initialize GridLayout from invalid Int value " + std::to_string(tiles));
}

template<>
GridCell fromJson<GridCell>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    GridCell cell;
    cell.slot = json::required<int>(json, "slot", path);
    cell.x = json::required<int>(json, "x", path);
    cell.y = json::required<int>(json, "y", path);
    cell.width = json::required<int>(json, "width", path);
    cell.height = json::required<int>(json, "height", path);
    return cell;
}

} // namespace daze
