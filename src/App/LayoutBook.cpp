/*
 * Keeps the layout part of the saved document and carries out every edit made to it. Most mutating
 * methods take a snapshot from the reactions object first, change m_saved, and end in finish().
 * toggleFavorite publishes and saves without reconciling sources, and forgetCamera does neither.
 * Queries resolve a LayoutSelection either to a built-in GridLayout or to a custom layout found by
 * id, and fall back to the four-tile layout when that custom layout is gone. A slot map may keep
 * keys at or beyond its layout's tile count; those entries stay stored but are not visible.
 */
#include "App/LayoutBook.h"

#include "App/CameraList.h"

#include <algorithm>
#include <utility>

namespace daze {

LayoutBook::LayoutBook(Saved saved, const CameraList &cameras, ModelReactions &reactions, QObject *parent)
    : QObject(parent)
    , m_saved(std::move(saved))
    , m_cameras(cameras)
    , m_reactions(reactions)
{ }

// The order matters. publish() compares the snapshot against the state after the whole change, so
// signals go out before the save. reconcileSources() then reads the new slot map and grid shape.
void LayoutBook::finish(const ModelChanges::Snapshot &before)
{
    before.publish();
    m_reactions.save();
    m_reactions.reconcileSources();
}

const CustomGridLayout *LayoutBook::customLayout(const QUuid &id) const
{
    // Linear search. The returned pointer points into m_saved.customLayouts and is valid only
    // until that list changes.
    for (const CustomGridLayout &layout : m_saved.customLayouts) {
        if (layout.id == id)
            return &layout;
    }
    return nullptr;
}

int LayoutBook::tileCount(const LayoutSelection &layout) const
{
    if (const auto builtIn = layout.standardLayout())
        return rawValue(*builtIn);
    // A selection that is not built-in is taken to carry a custom id. For example, a custom layout
    // with 6 cells gives 6, and a deleted one gives the four-tile count.
    const CustomGridLayout *custom = customLayout(*layout.customID());
    return custom ? int(custom->cells.size()) : rawValue(GridLayout::four);
}

GridShape LayoutBook::gridShape() const
{
    if (const auto builtIn = m_saved.layout.standardLayout())
        return shape(*builtIn);
    const CustomGridLayout *custom = customLayout(*m_saved.layout.customID());
    return custom ? custom->shape() : shape(GridLayout::four);
}

QString LayoutBook::shortName(const LayoutSelection &layout) const
{
    if (const auto builtIn = layout.standardLayout())
        return QString::number(rawValue(*builtIn));
    const CustomGridLayout *custom = customLayout(*layout.customID());
    return custom ? custom->name : QStringLiteral("Custom");
}

LayoutBook::SlotMap LayoutBook::slotAssignments() const
{
    // A layout without an entry yields an empty map.
    return m_saved.assignmentsByLayout.value(m_saved.layout);
}

// Works on a copy and writes it back only if some key was out of range. With count 4 and {0:A,
// 2:B, 5:C, 7:D}, 5 moves to 1 and 7 moves to 3, giving {0:A, 1:C, 2:B, 3:D}. With count 2 and
// {0:A, 1:B, 3:C}, C stays at 3.
void LayoutBook::repairOutOfRangeAssignments(const LayoutSelection &layout)
{
    const auto entry = m_saved.assignmentsByLayout.find(layout);
    // A layout with no slot map is left without one; no entry is created.
    if (entry == m_saved.assignmentsByLayout.end())
        return;
    const int count = tileCount(layout);
    SlotMap slots = *entry;
    QList<int> outOfRange;
    for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
        if (it.key() >= count)
            outOfRange.append(it.key()); // ascending: the map is ordered
    }
    if (outOfRange.isEmpty())
        return;
    for (const int slot : std::as_const(outOfRange)) {
        for (int free = 0; free < count; ++free) {
            if (!slots.contains(free)) {
                // take() removes the old key and returns its camera, so the camera ends up under
                // exactly one key.
                slots.insert(free, slots.take(slot));
                break;
            }
        }
        // No free slot left: the entry stays out of sight until the layout has room.
    }
    *entry = slots;
}

void LayoutBook::setLayout(const LayoutSelection &layout)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    // Focus is left only on a real switch, but the repair below runs in every case, including
    // reselecting the current layout.
    if (layout != m_saved.layout) {
        m_saved.layout = layout;
        m_reactions.focusLeft(std::nullopt);
    }
    repairOutOfRangeAssignments(layout);
    finish(before);
}

void LayoutBook::toggleFavorite(const LayoutSelection &layout)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    // Only the first matching entry is removed, even if the list holds duplicates.
    const qsizetype index = m_saved.favoriteLayouts.indexOf(layout);
    if (index >= 0)
        m_saved.favoriteLayouts.removeAt(index);
    else
        m_saved.favoriteLayouts.append(layout);
    // No reconcileSources() here, since favourites do not affect any slot.
    before.publish();
    m_reactions.save();
}

// Returns cameras in list order, minus those excluded from the current layout and those already in
// any of its slots. Cameras absent from every other layout's slot map come first. With cameras A,
// B, C, where B is in another layout and C is assigned here, the result is [A, B].
QList<CameraConfig> LayoutBook::fillCandidates() const
{
    const SlotMap current = slotAssignments();
    const QSet<QUuid> excluded = m_saved.excludedCamerasByLayout.value(m_saved.layout);
    QSet<QUuid> shownElsewhere;
    for (auto it = m_saved.assignmentsByLayout.cbegin(); it != m_saved.assignmentsByLayout.cend(); ++it) {
        if (it.key() == m_saved.layout)
            continue;
        for (const QUuid &id : it.value())
            shownElsewhere.insert(id);
    }
    QList<CameraConfig> fresh;
    QList<CameraConfig> seenElsewhere;
    for (const CameraConfig &camera : m_cameras.cameras()) {
        // Out-of-range slots count as assigned.
        if (excluded.contains(camera.id)
            || std::find(current.cbegin(), current.cend(), camera.id) != current.cend())
            continue;
        (shownElsewhere.contains(camera.id) ? seenElsewhere : fresh).append(camera);
    }
    return fresh + seenElsewhere;
}

bool LayoutBook::canFillEmptyTiles() const
{
    const int count = int(gridShape().cells.size());
    // An empty grid cannot have an empty tile.
    if (count <= 0)
        return false;
    const SlotMap current = slotAssignments();
    bool anyEmpty = false;
    for (int slot = 0; slot < count && !anyEmpty; ++slot)
        anyEmpty = !current.contains(slot);
    // Short-circuits, so candidates are computed only when some visible slot is empty.
    return anyEmpty && !fillCandidates().isEmpty();
}

void LayoutBook::fillEmptyTiles()
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    SlotMap slots = slotAssignments();
    const int count = int(gridShape().cells.size());
    const QList<CameraConfig> candidates = fillCandidates();
    qsizetype next = 0;
    // Stops when slots or candidates run out. With count 4, {1:X} and candidates [A, B], the
    // result is {0:A, 1:X, 2:B} and slot 3 stays empty.
    for (int slot = 0; slot < count && next < candidates.size(); ++slot) {
        if (!slots.contains(slot))
            slots.insert(slot, candidates[next++].id);
    }
    // Stored also when nothing was placed: the layout then has an (empty) entry.
    m_saved.assignmentsByLayout.insert(m_saved.layout, slots);
    finish(before);
}

void LayoutBook::saveCustomLayout(const CustomGridLayout &layout)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    const auto existing = std::find_if(m_saved.customLayouts.begin(), m_saved.customLayouts.end(),
                                       [&](const CustomGridLayout &l) { return l.id == layout.id; });
    // Replacing in place keeps the layout's position in the user's order. The repair then handles
    // a cell count that may have shrunk.
    if (existing != m_saved.customLayouts.end())
        *existing = layout;
    else
        m_saved.customLayouts.append(layout);
    repairOutOfRangeAssignments(LayoutSelection::custom(layout.id));
    finish(before);
}

void LayoutBook::deleteCustomLayout(const QUuid &id)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    const LayoutSelection selection = LayoutSelection::custom(id);
    m_saved.assignmentsByLayout.remove(selection);
    // removeAll drops every occurrence of the layout in the favourites.
    m_saved.favoriteLayouts.removeAll(selection);
    // If the deleted layout was current, the layout falls back to four tiles and focus is left.
    if (m_saved.layout == selection) {
        m_saved.layout = LayoutSelection::four();
        m_reactions.focusLeft(std::nullopt);
    }
    m_saved.customLayouts.removeIf([&](const CustomGridLayout &layout) { return layout.id == id; });
    m_saved.excludedCamerasByLayout.remove(selection);
    finish(before);
}

void LayoutBook::assign(const QUuid &cameraID, int slot)
{
    SlotMap slots = slotAssignments();
    // The camera at `slot` itself, or the camera missing from the map, falls through to plain
    // placement, which overwrites whatever `slot` held.
    for (auto it = slots.cbegin(); it != slots.cend(); ++it) {
        if (it.value() != cameraID || it.key() == slot)
            continue;
        const int from = it.key();
        // A visible copy elsewhere hands the whole operation to swapSlots(), which takes its own
        // snapshot and calls finish(). That is why this method returns before observing. A copy
        // only in an out-of-range slot is dropped instead.
        if (from < gridShape().cells.size()) {
            // Visible elsewhere: the two tiles trade places.
            swapSlots(from, slot);
            return;
        }
        slots.remove(from);
        break;
    }
    const ModelChanges::Snapshot before = m_reactions.observe();
    slots.insert(slot, cameraID);
    m_saved.assignmentsByLayout.insert(m_saved.layout, slots);
    // Assigning lifts the camera's exclusion from this layout, so it can be filled in again later.
    const auto excluded = m_saved.excludedCamerasByLayout.find(m_saved.layout);
    if (excluded != m_saved.excludedCamerasByLayout.end())
        excluded->remove(cameraID);
    finish(before);
}

void LayoutBook::swapSlots(int a, int b)
{
    if (a == b)
        return;
    const ModelChanges::Snapshot before = m_reactions.observe();
    SlotMap slots = slotAssignments();
    // Values are read before either write, so the two inserts cannot clobber each other. For
    // example, {0:A} with swapSlots(0, 2) gives {2:A}.
    const std::optional<QUuid> atA = slots.contains(a) ? std::optional(slots.value(a)) : std::nullopt;
    const std::optional<QUuid> atB = slots.contains(b) ? std::optional(slots.value(b)) : std::nullopt;
    if (atA)
        slots.insert(b, *atA);
    else
        slots.remove(b);
    if (atB)
        slots.insert(a, *atB);
    else
        slots.remove(a);
    m_saved.assignmentsByLayout.insert(m_saved.layout, slots);
    finish(before);
}

void LayoutBook::clearSlot(int slot)
{
    const ModelChanges::Snapshot before = m_reactions.observe();
    const auto slots = m_saved.assignmentsByLayout.find(m_saved.layout);
    if (slots != m_saved.assignmentsByLayout.end()) {
        const auto entry = slots->find(slot);
        if (entry != slots->end()) {
            // operator[] creates the layout's exclusion set when it has none, so fillEmptyTiles()
            // skips this camera for this layout.
            m_saved.excludedCamerasByLayout[m_saved.layout].insert(entry.value());
            slots->erase(entry);
        }
    }
    // Called even when the slot was already empty.
    m_reactions.focusLeft(slot);
    finish(before);
}

std::optional<CameraConfig> LayoutBook::cameraForSlot(int slot) const
{
    const SlotMap slots = slotAssignments();
    const auto entry = slots.constFind(slot);
    if (entry == slots.constEnd())
        return std::nullopt;
    // Gives nullopt both for an empty slot and for an id no longer in the camera list.
    if (const CameraConfig *camera = m_cameras.camera(entry.value()))
        return *camera;
    return std::nullopt;
}

QList<CameraConfig> LayoutBook::unassignedCameras() const
{
    const SlotMap slots = slotAssignments();
    QList<CameraConfig> result;
    for (const CameraConfig &camera : m_cameras.cameras()) {
        // A camera held only in an out-of-range slot still counts as assigned.
        if (std::find(slots.cbegin(), slots.cend(), camera.id) == slots.cend())
            result.append(camera);
    }
    return result;
}

void LayoutBook::forgetCamera(const QUuid &cameraID)
{
    // Changes m_saved with no snapshot, publish or save. Slot maps and exclusion sets left empty
    // stay stored under their layouts.
    for (SlotMap &slots : m_saved.assignmentsByLayout)
        slots.removeIf([&](const auto &entry) { return entry.value() == cameraID; });
    for (QSet<QUuid> &excluded : m_saved.excludedCamerasByLayout)
        excluded.remove(cameraID);
}

} // namespace daze
