#pragma once

#include "UI/LiveGrid/LiveGridParts.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

namespace daze {

class CameraTileView;

// The live grid: one camera tile per cell of the current layout's shape, 4 points apart inside
// a 4-point margin, placed by the grid's fractional geometry. While a slot is focused its tile
// is shown alone over the whole area, in a layer of its own; the cell layer is then hidden,
// with the focused slot's cell left out, so each slot's tile exists once. The grid follows the
// model's shape and focus and keeps nothing else; a tile keeps its identity (and zoom) per
// slot for as long as its slot stays on screen.
class CameraGridView : public QWidget
{
    Q_OBJECT

public:
    explicit CameraGridView(LiveGridParts parts, QWidget *parent = nullptr);
    ~CameraGridView() override;

    // The tile of a slot in the cell layer; null when the cell layer has none for it.
    CameraTileView *tile(int slot) const;
    // The slots of the cell layer's tiles, ascending.
    QList<int> cellSlots() const { return m_cells.keys(); }
    // The tile of the focus layer; null while no slot is focused.
    CameraTileView *focusedTile() const { return m_focusTile; }
    QWidget *cellLayer() const { return m_cellLayer; }
    QWidget *focusLayer() const { return m_focusLayer; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Brings the tiles in line with the model's shape and focus.
    void rebuild();
    void layoutTiles();
    // Off screen at once, deleted once control is back in the event loop: the change may
    // come from the tile's own double-click.
    static void retire(CameraTileView *tile);

    const LiveGridParts m_parts;
    QWidget *m_cellLayer;
    QWidget *m_focusLayer;
    QMap<int, CameraTileView *> m_cells;
    CameraTileView *m_focusTile = nullptr;
};

} // namespace daze
