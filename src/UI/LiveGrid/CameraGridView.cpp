/*
 * Keeps one tile per slot of the layout book's grid shape, plus a separate tile for the focused
 * slot, and places them whenever the shape, the focus or the widget's size changes. rebuild()
 * retires the tiles whose slot is no longer wanted, creates the missing ones, switches which layer
 * is shown, then calls layoutTiles(), so the geometry always follows the current shape.
 */
#include "UI/LiveGrid/CameraGridView.h"

#include "App/LayoutBook.h"
#include "App/LiveView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/GridGeometry.h"

#include <QSet>

namespace daze {

CameraGridView::CameraGridView(LiveGridParts parts, QWidget *parent)
    : QWidget(parent)
    , m_parts(parts)
    , m_cellLayer(new QWidget(this))
    , m_focusLayer(new QWidget(this))
{
    // The colour the tiles' rounded corners show.
    setAutoFillBackground(true);
    m_focusLayer->hide();
    // Both signals run the same full rebuild, but tiles whose slot stays wanted survive it.
    connect(&parts.layouts, &LayoutBook::gridShapeChanged, this, &CameraGridView::rebuild);
    connect(&parts.live, &LiveView::focusedSlotChanged, this, &CameraGridView::rebuild);
    rebuild();
}

CameraGridView::~CameraGridView() = default;

CameraTileView *CameraGridView::tile(int slot) const
{
    return m_cells.value(slot);
}

void CameraGridView::retire(CameraTileView *tile)
{
    if (!tile)
        return;
    tile->retire();
    tile->hide();
    tile->deleteLater();
}

void CameraGridView::rebuild()
{
    const GridShape shape = m_parts.layouts.gridShape();
    const std::optional<int> focused = m_parts.live.focusedSlot();

    // Comparing an int with an empty optional is never equal, so with no focus every slot is
    // wanted; cells 0 to 3 with slot 2 focused give {0, 1, 3}.
    QSet<int> wanted;
    for (const GridCell &cell : shape.cells)
        if (cell.slot != focused)
            wanted.insert(cell.slot);
    for (auto it = m_cells.begin(); it != m_cells.end();) {
        if (wanted.contains(it.key())) {
            ++it;
        } else {
            retire(it.value());
            it = m_cells.erase(it);
        }
    }
    for (const GridCell &cell : shape.cells) {
        if (!wanted.contains(cell.slot) || m_cells.contains(cell.slot))
            continue;
        auto *tile = new CameraTileView(m_parts, cell.slot, false, m_cellLayer);
        m_cells.insert(cell.slot, tile);
        tile->show();
    }

    if (focused) {
        // Refocusing the same slot keeps its focus tile; only a different slot replaces it.
        if (!m_focusTile || m_focusTile->slot() != *focused) {
            retire(m_focusTile);
            m_focusTile = new CameraTileView(m_parts, *focused, true, m_focusLayer);
            m_focusTile->show();
        }
        // The other tiles stay, off screen; nothing of them can be seen or clicked meanwhile.
        m_cellLayer->hide();
        m_focusLayer->show();
        m_focusLayer->raise();
    } else {
        retire(m_focusTile);
        m_focusTile = nullptr;
        m_focusLayer->hide();
        m_cellLayer->show();
    }
    layoutTiles();
}

void CameraGridView::layoutTiles()
{
    m_cellLayer->setGeometry(rect());
    m_focusLayer->setGeometry(rect());
    const GridShape shape = m_parts.layouts.gridShape();
    const double margin = GridGeometry::kMargin;
    // Clamped at zero, so a widget narrower or shorter than two margins gives an empty area rather
    // than a negative one.
    const QSizeF area(std::max(0.0, width() - 2 * margin), std::max(0.0, height() - 2 * margin));
    for (const GridCell &cell : shape.cells) {
        CameraTileView *tile = m_cells.value(cell.slot);
        if (!tile)
            continue;
        // No raster: every tile is an empty rectangle, so nothing is drawn.
        const bool hasRaster = shape.columns >= 1 && shape.rows >= 1;
        tile->setVisible(hasRaster);
        if (!hasRaster)
            continue;
        tile->setGeometry(GridGeometry::tileGeometry(
            GridGeometry::cellRect(cell, shape.columns, shape.rows, area), { margin, margin }));
    }
    // With margin m truncated to int, a W×H grid gives a (W − 2m)×(H − 2m) focus tile at (m, m).
    if (m_focusTile)
        m_focusTile->setGeometry(rect().adjusted(int(margin), int(margin), -int(margin), -int(margin)));
}

void CameraGridView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutTiles();
}

} // namespace daze
