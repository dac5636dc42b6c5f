#pragma once

#include "App/ModelChanges.h"
#include "Model/CameraConfig.h"
#include "Model/CustomGridLayout.h"
#include "Model/GridLayout.h"
#include "Model/LayoutSelection.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <optional>

namespace daze {

class CameraList;

// The layout book: the current layout, the slot map and exclusions of every layout, the
// favourites and the custom layouts; what the grid, the layout menus and the designer act on.
// Every slot operation saves and then brings the live sources in line with the visible slots.
// Main thread only; a change signal per value (derived ones too), emitted only on a real
// change, after the whole operation's state change and before it saves.
class LayoutBook : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::LayoutSelection layout READ layout NOTIFY layoutChanged)
    Q_PROPERTY(QList<daze::CustomGridLayout> customLayouts READ customLayouts NOTIFY customLayoutsChanged)
    Q_PROPERTY(
        QList<daze::LayoutSelection> favoriteLayouts READ favoriteLayouts NOTIFY favoriteLayoutsChanged)
    Q_PROPERTY(daze::LayoutBook::SlotMap slotAssignments READ slotAssignments NOTIFY slotAssignmentsChanged)
    Q_PROPERTY(daze::GridShape gridShape READ gridShape NOTIFY gridShapeChanged)
    Q_PROPERTY(bool canFillEmptyTiles READ canFillEmptyTiles NOTIFY canFillEmptyTilesChanged)
    Q_PROPERTY(
        QList<daze::CameraConfig> unassignedCameras READ unassignedCameras NOTIFY unassignedCamerasChanged)

public:
    using SlotMap = QMap<int, QUuid>; // slot index -> camera

    // What the saved document holds of the layouts.
    struct Saved
    {
        LayoutSelection layout = LayoutSelection::four();
        QList<CustomGridLayout> customLayouts;
        QList<LayoutSelection> favoriteLayouts;
        QMap<LayoutSelection, SlotMap> assignmentsByLayout;
        QMap<LayoutSelection, QSet<QUuid>> excludedCamerasByLayout;
    };

    LayoutBook(Saved saved, const CameraList &cameras, ModelReactions &reactions, QObject *parent = nullptr);

    const LayoutSelection &layout() const { return m_saved.layout; }
    // In the user's order; an edited layout keeps its place.
    const QList<CustomGridLayout> &customLayouts() const { return m_saved.customLayouts; }
    // In the order the user added them.
    const QList<LayoutSelection> &favoriteLayouts() const { return m_saved.favoriteLayouts; }
    const Saved &saved() const { return m_saved; }

    // Switches the layout (leaving focus when it is another one); in every case moves the
    // layout's assignments beyond its tile count into its lowest free slots.
    void setLayout(const LayoutSelection &layout);
    // Adds the layout to the end of the favourites, or removes its first entry.
    void toggleFavorite(const LayoutSelection &layout);
    // A built-in layout's tile count in digits; a custom layout's name ("Custom" when gone).
    QString shortName(const LayoutSelection &layout) const;
    // A custom layout whose definition is gone counts 4 tiles.
    int tileCount(const LayoutSelection &layout) const;
    // The current layout's shape; a custom layout that is gone has the four-tile shape.
    GridShape gridShape() const;
    // The current layout's slot map; out-of-range slots included.
    SlotMap slotAssignments() const;
    // Whether "Fill Empty Tiles" would place a camera.
    bool canFillEmptyTiles() const;
    // Puts the cameras not shown in the current layout (and not taken out of it) into its empty
    // slots, cameras shown in no other layout first, in ascending slot order.
    void fillEmptyTiles();
    // Inserts or replaces (in place) a custom layout, and moves its assignments that no longer
    // fit into free slots. Does not switch to it.
    void saveCustomLayout(const CustomGridLayout &layout);
    // Removes a custom layout and everything kept for it; the four-tile layout replaces it when
    // it was current.
    void deleteCustomLayout(const QUuid &id);
    // Puts the camera into a slot of the current layout. A camera already in another visible
    // slot swaps places with the slot's camera instead.
    void assign(const QUuid &cameraID, int slot);
    // Exchanges two slots of the current layout.
    void swapSlots(int a, int b);
    // Empties a slot and keeps its camera out of this layout's fill.
    void clearSlot(int slot);
    // The configured camera in a slot of the current layout.
    std::optional<CameraConfig> cameraForSlot(int slot) const;
    // The cameras, in list order, that have no slot in the current layout.
    QList<CameraConfig> unassignedCameras() const;

    // Takes the camera out of every slot map and exclusion set, without telling.
    void forgetCamera(const QUuid &cameraID);

Q_SIGNALS:
    void layoutChanged();
    void customLayoutsChanged();
    void favoriteLayoutsChanged();
    // The slot map or exclusions of any layout changed.
    void assignmentsChanged();
    // Derived values, each signalled when its value changed.
    void slotAssignmentsChanged();
    void gridShapeChanged();
    void canFillEmptyTilesChanged(bool canFill);
    void unassignedCamerasChanged();

private:
    const CustomGridLayout *customLayout(const QUuid &id) const;
    void repairOutOfRangeAssignments(const LayoutSelection &layout);
    QList<CameraConfig> fillCandidates() const;
    // Tells, saves and brings the sources in line: the end of every slot operation.
    void finish(const ModelChanges::Snapshot &before);

    Saved m_saved;
    const CameraList &m_cameras;
    ModelReactions &m_reactions;
};

} // namespace daze
