#pragma once

#include "Model/JsonCoding.h"
#include "Model/LayoutSelection.h"

#include <QMap>
#include <QSet>
#include <QUuid>

namespace daze {

// The slot assignments of one layout and the cameras the user took out of it.
struct LayoutAssignments
{
    LayoutSelection layout;
    QMap<int, QUuid> slots; // 0-based slot index -> camera
    QSet<QUuid> excludedCameras;

    bool operator==(const LayoutAssignments &) const = default;
};

// {"layout": selection, "slots": {"<slot>": "<UUID>"}, "excludedCameras": ["<UUID>", …]}; all
// three written, "excludedCameras" also when empty (in UUID text order, so saves are stable).
Json toJson(const LayoutAssignments &assignments);

// "layout" and "slots" required, "excludedCameras" optional (missing or null: none).
template<>
LayoutAssignments fromJson<LayoutAssignments>(const Json &json, const CodingPath &path);

namespace json {
// An object from slot number (decimal text) to camera UUID text.
QMap<int, QUuid> slotMap(const Json &value, const CodingPath &path);
} // namespace json

} // namespace daze
