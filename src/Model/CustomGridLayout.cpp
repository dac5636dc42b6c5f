/*
 * Hashes, encodes and decodes a user-designed grid layout. fromJson requires each key that toJson
 * writes, and the cells array keeps list order in both directions, which keeps slot order.
 */
#include "Model/CustomGridLayout.h"

#include <nlohmann/json.hpp>

namespace daze {

size_t qHash(const CustomGridLayout &layout, size_t seed) noexcept
{
    // qHashRange folds the cells in order, so the same cells in another slot order hash
    // differently, as operator== also tells them apart.
    return qHashMulti(seed, layout.id, layout.name, layout.columns, layout.rows,
                      qHashRange(layout.cells.begin(), layout.cells.end()));
}

Json toJson(const CustomGridLayout &layout)
{
    Json json = Json::object();
    json["id"] = toJson(layout.id);
    json["name"] = toJson(layout.name);
    json["columns"] = layout.columns;
    json["rows"] = layout.rows;
    Json cells = Json::array();
    for (const GridCell &cell : layout.cells)
        cells.push_back(toJson(cell));
    json["cells"] = std::move(cells);
    return json;
}

template<>
CustomGridLayout fromJson<CustomGridLayout>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    CustomGridLayout layout;
    layout.id = json::required<QUuid>(json, "id", path);
    layout.name = json::required<QString>(json, "name", path);
    layout.columns = json::required<int>(json, "columns", path);
    layout.rows = json::required<int>(json, "rows", path);
    // Cell errors report paths such as "cells[3]" under this layout's path.
    layout.cells = json::array<GridCell>(json::member(json, "cells", path), path.key("cells"));
    return layout;
}

} // namespace daze
