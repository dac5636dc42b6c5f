/*
 * Converts LayoutAssignments to and from JSON. toJson writes the layout, the slots keyed by their
 * decimal text, and the excluded cameras as sorted UUID texts. fromJson reads those members back
 * and hands "slots" to json::slotMap, which parses each key with slotNumber and rejects any key
 * that is not a plain int.
 */
#include "Storage/LayoutAssignments.h"

#include "Base/UuidText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace daze {

namespace {

// The decimal text of a slot: an optional sign and digits, nothing else, within int.
std::optional<int> slotNumber(const std::string &text)
{
    const char *begin = text.data();
    const char *end = begin + text.size();
    // std::from_chars does not accept a leading '+', so one is stepped over here; "+7" then parses
    // as 7.
    if (begin != end && *begin == '+')
        ++begin;
    // Rejects "", a lone "+" and a lone "-".
    if (begin == end || (*begin == '-' && begin + 1 == end))
        return std::nullopt;
    int number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    // A value outside int (for example "3000000000") gives an error, and trailing text stops early
    // ("3a" stops at 'a'), so both are refused.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return number;
}

} // namespace

Json toJson(const LayoutAssignments &assignments)
{
    Json slots = Json::object();
    for (auto it = assignments.slots.begin(); it != assignments.slots.end(); ++it)
        slots[std::to_string(it.key())] = toJson(it.value());

    QStringList excluded;
    for (const QUuid &id : assignments.excludedCameras)
        excluded.append(uuidText(id));
    // QSet order depends on hashing, so sorting the texts makes two saves of the same set give the
    // same output.
    std::sort(excluded.begin(), excluded.end());
    Json excludedJson = Json::array();
    for (const QString &text : excluded)
        excludedJson.push_back(toJson(text));

    Json json = Json::object();
    json["layout"] = toJson(assignments.layout);
    json["slots"] = std::move(slots);
    json["excludedCameras"] = std::move(excludedJson);
    return json;
}

template<>
LayoutAssignments fromJson<LayoutAssignments>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    LayoutAssignments assignments;
    assignments.layout = json::required<LayoutSelection>(json, "layout", path);
    // "slots" must be present, and errors inside it carry the path extended with "slots".
    assignments.slots = json::slotMap(json::member(json, "slots", path), path.key("slots"));
    // When presentMember finds nothing, excludedCameras stays empty; repeated UUIDs collapse in
    // the set.
    if (const Json *excluded = json::presentMember(json, "excludedCameras")) {
        for (const QUuid &id : json::array<QUuid>(*excluded, path.key("excludedCameras")))
            assignments.excludedCameras.insert(id);
    }
    return assignments;
}

namespace json {

QMap<int, QUuid> slotMap(const Json &value, const CodingPath &path)
{
    expectObject(value, path);
    QMap<int, QUuid> slots;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto slot = slotNumber(it.key());
        if (!slot)
            throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, path.key(it.key()),
                                    "Expected Int key but found String key instead.");
        // Keys "1" and "+1" both become slot 1; QMap::insert keeps whichever is read last.
        slots.insert(*slot, fromJson<QUuid>(it.value(), path.key(it.key())));
    }
    return slots;
}

} // namespace json

} // namespace daze
