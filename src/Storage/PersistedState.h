#pragma once

#include "Model/CameraConfig.h"
#include "Model/CustomGridLayout.h"
#include "Model/JsonCoding.h"
#include "Model/LayoutSelection.h"
#include "Storage/LayoutAssignments.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QUuid>

namespace daze {

// Everything the application keeps between runs except the secrets: one JSON document in the
// user settings. The default value is the state of a first start.
struct PersistedState
{
    QList<CameraConfig> cameras; // in the user's order
    LayoutSelection layout = LayoutSelection::four();
    QList<LayoutAssignments> layoutAssignments; // one per layout that has any
    QList<LayoutSelection> favoriteLayouts; // in menu order
    QList<CustomGridLayout> customLayouts;
    QMap<QUuid, QStringList> presetOrders; // camera -> PTZ preset identifiers in the user's order

    bool operator==(const PersistedState &) const = default;
};

// Members "cameras", "layout", "layoutAssignments", "favoriteLayouts", "customLayouts", and
// "presetOrders" only when not empty: an array alternating camera UUID text and that camera's
// preset list (the usual coding of a map whose keys are not texts).
Json toJson(const PersistedState &state);

// Lenient where earlier versions wrote other forms: every member may be missing or null; "layout"
// never fails (a selection, else a bare tile count, else four tiles); without "layoutAssignments"
// the legacy "slotAssignments" object attaches to the layout. Anything else of the wrong form
// fails the whole document (one broken camera included).
template<>
PersistedState fromJson<PersistedState>(const Json &json, const CodingPath &path);

// The stored document. Throws JSONDecodingError.
PersistedState decodePersistedState(const QByteArray &bytes);
QByteArray encodePersistedState(const PersistedState &state);

} // namespace daze
