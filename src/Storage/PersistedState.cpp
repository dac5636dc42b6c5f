/*
 * Converts the saved application state to and from one JSON document. toJson writes every member,
 * with the preset orders only when there are any, as a flat key and list array. fromJson reads
 * each member leniently where older forms exist, and settles the layout before the assignments so
 * that legacy slot assignments can attach to it. decodePersistedState and encodePersistedState add
 * byte parsing and serialization around these.
 */
#include "Storage/PersistedState.h"

#include <nlohmann/json.hpp>

namespace daze {

namespace {

// Example: a map {A: [p1, p2], B: []} becomes [A, [p1, p2], B, []]; pairs follow QMap's key order,
// so they come out sorted by UUID, not in insertion order.
Json presetOrdersJson(const QMap<QUuid, QStringList> &orders)
{
    Json array = Json::array();
    for (auto it = orders.begin(); it != orders.end(); ++it) {
        array.push_back(toJson(it.key()));
        Json presets = Json::array();
        for (const QString &preset : it.value())
            presets.push_back(toJson(preset));
        array.push_back(std::move(presets));
    }
    return array;
}

QMap<QUuid, QStringList> readPresetOrders(const Json &value, const CodingPath &path)
{
    const std::size_t count = json::expectArray(value, path);
    // An odd count means a key without its list. Four elements give two cameras, while three fail
    // the whole member rather than dropping the last key.
    if (count % 2 != 0)
        throw JSONDecodingError(
            JSONDecodingError::Kind::dataCorrupted, path,
            "Expected collection of key-value pairs; encountered odd-length array instead.");
    QMap<QUuid, QStringList> orders;
    for (std::size_t i = 0; i < count; i += 2) {
        const QUuid camera = fromJson<QUuid>(json::element(value, i), path.index(i));
        // A repeated camera UUID replaces the earlier entry, since QMap::insert overwrites.
        orders.insert(camera, json::array<QString>(json::element(value, i + 1), path.index(i + 1)));
    }
    return orders;
}

// Earlier versions saved the layout as a bare tile count; a value that is neither form falls
// back to four tiles rather than losing the cameras with the document.
LayoutSelection readLayout(const Json &document, const CodingPath &path)
{
    const Json *value = json::presentMember(document, "layout");
    if (!value)
        return LayoutSelection::four();
    // Each attempt catches only decoding errors, so other exceptions still propagate. The current
    // form is tried first, then a bare GridLayout wrapped as a standard selection.
    try {
        return fromJson<LayoutSelection>(*value, path.key("layout"));
    } catch (const JSONDecodingError &) { }
    try {
        return LayoutSelection::standard(fromJson<GridLayout>(*value, path.key("layout")));
    } catch (const JSONDecodingError &) { }
    return LayoutSelection::four();
}

template<typename T>
QList<T> optionalArray(const Json &document, std::string_view key, const CodingPath &path)
{
    // An absent member gives an empty list; a present one of the wrong form throws with the
    // member's path.
    if (const Json *value = json::presentMember(document, key))
        return json::array<T>(*value, path.key(key));
    return {};
}

} // namespace

Json toJson(const PersistedState &state)
{
    Json cameras = Json::array();
    for (const CameraConfig &camera : state.cameras)
        cameras.push_back(toJson(camera));
    Json assignments = Json::array();
    for (const LayoutAssignments &entry : state.layoutAssignments)
        assignments.push_back(toJson(entry));
    Json favorites = Json::array();
    for (const LayoutSelection &selection : state.favoriteLayouts)
        favorites.push_back(toJson(selection));
    Json custom = Json::array();
    for (const CustomGridLayout &layout : state.customLayouts)
        custom.push_back(toJson(layout));

    Json json = Json::object();
    json["cameras"] = std::move(cameras);
    json["layout"] = toJson(state.layout);
    json["layoutAssignments"] = std::move(assignments);
    json["favoriteLayouts"] = std::move(favorites);
    json["customLayouts"] = std::move(custom);
    // Omitted when empty, so a state without preset orders writes no member and still decodes back
    // to an equal state.
    if (!state.presetOrders.isEmpty())
        json["presetOrders"] = presetOrdersJson(state.presetOrders);
    return json;
}

template<>
PersistedState fromJson<PersistedState>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    PersistedState state;
    state.cameras = optionalArray<CameraConfig>(json, "cameras", path);
    state.customLayouts = optionalArray<CustomGridLayout>(json, "customLayouts", path);
    state.favoriteLayouts = optionalArray<LayoutSelection>(json, "favoriteLayouts", path);
    if (const Json *orders = json::presentMember(json, "presetOrders"))
        state.presetOrders = readPresetOrders(*orders, path.key("presetOrders"));
    // The layout is settled before the assignments: the legacy slots attach to it.
    state.layout = readLayout(json, path);
    // The current member wins outright; the legacy one is read only when it is absent.
    if (const Json *assignments = json::presentMember(json, "layoutAssignments")) {
        state.layoutAssignments = json::array<LayoutAssignments>(*assignments, path.key("layoutAssignments"));
    } else if (const Json *legacy = json::presentMember(json, "slotAssignments")) {
        const auto slots = json::slotMap(*legacy, path.key("slotAssignments"));
        // An empty legacy object adds no entry, so layoutAssignments holds only layouts that have
        // assignments.
        if (!slots.isEmpty())
            state.layoutAssignments.append(LayoutAssignments { state.layout, slots, {} });
    }
    return state;
}

PersistedState decodePersistedState(const QByteArray &bytes)
{
    // Parse errors as well as decoding errors reach the caller.
    return fromJson<PersistedState>(parseJson(bytes));
}

QByteArray encodePersistedState(const PersistedState &state)
{
    return serializeJson(toJson(state));
}

} // namespace daze
