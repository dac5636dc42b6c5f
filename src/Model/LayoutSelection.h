#pragma once

#include "Model/GridLayout.h"
#include "Model/JsonCoding.h"

#include <QHashFunctions>
#include <QUuid>

#include <functional>
#include <optional>
#include <variant>

namespace daze {

// The current layout's choice: a built-in layout or the custom layout with that id. Also the key
// of every per-layout map (slot assignments, favourites).
struct LayoutSelection
{
    // A default-made selection is the four-tile layout, the default wherever one is needed.
    std::variant<GridLayout, QUuid> value = GridLayout::four;

    static LayoutSelection standard(GridLayout layout) { return LayoutSelection { layout }; }
    static LayoutSelection custom(const QUuid &id) { return LayoutSelection { id }; }
    static LayoutSelection four() { return standard(GridLayout::four); }

    bool isStandard() const { return std::holds_alternative<GridLayout>(value); }
    bool isCustom() const { return std::holds_alternative<QUuid>(value); }
    std::optional<GridLayout> standardLayout() const;
    std::optional<QUuid> customID() const;

    bool operator==(const LayoutSelection &) const = default;
    // An arbitrary but fixed order (built-in before custom), for ordered containers.
    friend bool operator<(const LayoutSelection &a, const LayoutSelection &b) { return a.value < b.value; }
};

size_t qHash(const LayoutSelection &selection, size_t seed = 0) noexcept;

// {"kind": "standard", "value": <tile count>} or {"kind": "custom", "value": "<UUID text>"}.
Json toJson(const LayoutSelection &selection);

template<>
LayoutSelection fromJson<LayoutSelection>(const Json &json, const CodingPath &path);

} // namespace daze

template<>
struct std::hash<daze::LayoutSelection>
{
    size_t operator()(const daze::LayoutSelection &selection) const noexcept
    {
        return daze::qHash(selection);
    }
};
