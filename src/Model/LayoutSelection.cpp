/*
 * Accessors, hash and JSON form for a layout selection, which holds either a built-in layout or a
 * custom layout's id. The writer and the reader agree on a "kind" tag, and that tag decides which
 * type "value" is read as.
 */
#include "Model/LayoutSelection.h"

#include <nlohmann/json.hpp>

namespace daze {

std::optional<GridLayout> LayoutSelection::standardLayout() const
{
    if (const auto *layout = std::get_if<GridLayout>(&value))
        return *layout;
    return std::nullopt;
}

std::optional<QUuid> LayoutSelection::customID() const
{
    if (const auto *id = std::get_if<QUuid>(&value))
        return *id;
    return std::nullopt;
}

size_t qHash(const LayoutSelection &selection, size_t seed) noexcept
{
    // The leading 0 or 1 makes the alternative part of the hash, in addition to its payload.
    if (const auto layout = selection.standardLayout())
        return qHashMulti(seed, 0, rawValue(*layout));
    // A selection that holds no GridLayout holds a QUuid, so customID() is present here.
    return qHashMulti(seed, 1, *selection.customID());
}

Json toJson(const LayoutSelection &selection)
{
    Json json = Json::object();
    if (const auto layout = selection.standardLayout()) {
        json["kind"] = "standard";
        json["value"] = toJson(*layout);
    } else {
        json["kind"] = "custom";
        json["value"] = toJson(*selection.customID());
    }
    return json;
}

template<>
LayoutSelection fromJson<LayoutSelection>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    const QString kind = json::required<QString>(json, "kind", path);
    // "value" is read with the type the kind names. So {"kind": "standard", "value": "text"} fails
    // as a type mismatch at "value".
    if (kind == QLatin1String("standard"))
        return LayoutSelection::standard(json::required<GridLayout>(json, "value", path));
    if (kind == QLatin1String("custom"))
        return LayoutSelection::custom(json::required<QUuid>(json, "value", path));
    // An unknown kind is reported as dataCorrupted at the "kind" member's own path, not at the
    // object's path.
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, path.key("kind"),
                            "Cannot initialize Kind from invalid String value " + kind.toStdString());
}

} // namespace daze
