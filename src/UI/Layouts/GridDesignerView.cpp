/*
 * A dialog for drawing a custom grid layout. It keeps a draft: cells with an id, position and span
 * on a columns × rows grid, the set of selected ids, and a merge-error flag. Every edit (a cell
 * click, merge, split, a stepper change or reset) updates that state and calls refresh(), which
 * hands the whole draft to the canvas. The canvas reuses buttons by cell id, makes the missing
 * ones, drops the gone ones later and places them all with GridGeometry. Clicks and Split actions
 * come back through the canvas's callbacks. Saving numbers the cells in reading order, stores the
 * layout and makes it current.
 */
#include "UI/Layouts/GridDesignerView.h"

#include "App/LayoutBook.h"
#include "UI/LiveGrid/BlankTrim.h"
#include "UI/LiveGrid/GridGeometry.h"
#include "UI/LiveGrid/TileStyle.h"

#include <QAbstractButton>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace daze {

namespace {

// The canvas corners; each cell's corner is smaller and shrinks further by half its border width.
constexpr double kCanvasCornerRadius = 6;
constexpr double kCellCornerRadius = 4;

// What the sheet starts a new layout with.
const QString kNewLayoutName = QStringLiteral("New Layout");
// A new layout starts as 4 × 3 = 12 unit cells.
constexpr int kNewLayoutColumns = 4;
constexpr int kNewLayoutRows = 3;

// The secondary text style: the window's text colour, subdued.
QColor secondaryText(const QWidget *widget)
{
    return TileStyle::withOpacity(widget->palette().color(QPalette::WindowText), 0.55);
}

QPainterPath canvasShape(QSizeF size)
{
    QPainterPath path;
    // The same shape fills the canvas and clips each cell, so cells in the corners follow its
    // rounding.
    path.addRoundedRect(QRectF(QPointF(0, 0), size), kCanvasCornerRadius, kCanvasCornerRadius);
    return path;
}

// Reading order of the cells' top-left corners (no two cells share one): the order of the
// saved slots and of the keyboard focus.
QList<DraftGridCell> readingOrder(QList<DraftGridCell> cells)
{
    // Row first, then column: cells at (2,0), (0,1) and (0,0) come out as (0,0), (2,0), (0,1).
    std::stable_sort(cells.begin(), cells.end(), [](const DraftGridCell &a, const DraftGridCell &b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return cells;
}

QList<DraftGridCell> draftOf(const CustomGridLayout &layout)
{
    QList<DraftGridCell> cells;
    cells.reserve(layout.cells.size());
    for (const GridCell &cell : layout.cells)
        cells.append(DraftGridCell { QUuid::createUuid(), cell.x, cell.y, cell.width, cell.height });
    return cells;
}

} // namespace

// One draft cell: a plain button over its whole rectangle that shows its span. A cell keeps its
// span for its whole life (merging and splitting make new cells), so its context menu is fixed
// when it is made.
class GridDesignerCell final : public QAbstractButton
{
public:
    GridDesignerCell(const DraftGridCell &cell, QWidget *canvas)
        : QAbstractButton(canvas)
    {
        // For example, "2×1" for a cell two columns wide and one row tall.
        setText(QStringLiteral("%1×%2").arg(cell.width).arg(cell.height));
        // Tab focus only: a mouse click does not move focus onto a cell, while Tab reaches it and
        // Space then clicks it.
        setFocusPolicy(Qt::TabFocus);
    }

    void setSelected(bool selected)
    {
        // Repaints only when the state actually changes.
        if (selected == m_selected)
            return;
        m_selected = selected;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The canvas clips its cells to its own rounded shape.
        painter.setClipPath(canvasShape(parentWidget()->size()).translated(-pos()));

        const QColor accent = TileStyle::accent(this);
        // A selected cell has a 2-pixel border, so its shape is inset 1 pixel and its corner
        // radius is 4 − 1 = 3; an unselected cell is inset 0.5 with radius 3.5.
        const double border = m_selected ? 2 : 1;
        // The border lies inside the cell's shape: the stroke runs half its width in.
        const QRectF shape = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
        const double radius = std::max(0.0, kCellCornerRadius - border / 2);
        painter.setBrush(m_selected ? TileStyle::withOpacity(accent, 0.4)
                                    : TileStyle::withOpacity(TileStyle::grey(), 0.2));
        painter.setPen(QPen(m_selected ? accent : TileStyle::withOpacity(TileStyle::grey(), 0.5), border));
        painter.drawRoundedRect(shape, radius, radius);

        if (hasFocus()) {
            // Space toggles the focused cell; the user has to see which one that is.
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(accent, 1, Qt::DashLine));
            // The dashed ring sits 4.5 pixels inside the edge, so the 1-pixel line is centred on a
            // pixel row.
            const QRectF ring = QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5);
            painter.drawRoundedRect(ring, radius, radius);
        }

        painter.setFont(TileStyle::caption2(this));
        // The span label uses the same subdued text colour as the tile count.
        painter.setPen(secondaryText(this));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool m_selected = false;
};

// The drawing surface: a faint rounded panel with one button per draft cell, placed by the same
// rule as the live grid's tiles.
class GridDesignerCanvas final : public QWidget
{
public:
    // Either callback may be left empty; each is checked before use.
    std::function<void(const QUuid &)> onClick;
    std::function<void(const QUuid &)> onSplit;

    explicit GridDesignerCanvas(QWidget *parent)
        : QWidget(parent)
    {
        setMinimumHeight(GridDesignerView::kMinimumCanvasHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    void setDraft(const QList<DraftGridCell> &cells, int columns, int rows, const QSet<QUuid> &selected)
    {
        m_cells = cells;
        m_columns = columns;
        m_rows = rows;
        // take() removes every button it reuses from m_buttons, so after the loop only the buttons
        // of cells no longer in the draft remain there.
        QHash<QUuid, GridDesignerCell *> kept;
        for (const DraftGridCell &cell : cells) {
            GridDesignerCell *button = m_buttons.take(cell.id);
            if (!button)
                button = makeButton(cell);
            // Selection is reapplied to every button, whether reused or new.
            button->setSelected(selected.contains(cell.id));
            kept.insert(cell.id, button);
        }
        // Gone cells go later: the change may come from one's own click or menu.
        for (GridDesignerCell *gone : std::as_const(m_buttons)) {
            // Hidden at once so it vanishes from the canvas now.
            gone->hide();
            gone->deleteLater();
        }
        m_buttons = kept;
        // Every button is placed again, since the grid size may have changed even where the cells
        // did not.
        placeCells();
    }

    // Null for an id the canvas has no button for.
    GridDesignerCell *button(const QUuid &id) const { return m_buttons.value(id); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The canvas itself is only a 5 % black rounded panel; the cells draw themselves on top.
        painter.fillPath(canvasShape(size()), TileStyle::withOpacity(Qt::black, 0.05));
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // Cell rectangles scale with the canvas, so they are recomputed on every resize.
        placeCells();
    }

private:
    GridDesignerCell *makeButton(const DraftGridCell &cell)
    {
        auto *button = new GridDesignerCell(cell, this);
        const QUuid id = cell.id;
        // The lambda captures the id, not the button, so the callback gets the cell identity.
        connect(button, &QAbstractButton::clicked, this, [this, id] {
            if (onClick)
                onClick(id);
        });
        // Only a cell spanning more than one column or row can be split, so only those get the
        // Split action; a 1×1 cell has no context menu at all.
        if (cell.width > 1 || cell.height > 1) {
            auto *split = new QAction(QStringLiteral("Split"), button);
            connect(split, &QAction::triggered, this, [this, id] {
                if (onSplit)
                    onSplit(id);
            });
            button->addAction(split);
            // With this policy the right-click menu lists the actions added to the button.
            button->setContextMenuPolicy(Qt::ActionsContextMenu);
        } else {
            button->setContextMenuPolicy(Qt::NoContextMenu);
        }
        button->show();
        return button;
    }

    void placeCells()
    {
        for (const DraftGridCell &cell : std::as_const(m_cells)) {
            if (GridDesignerCell *button = m_buttons.value(cell.id)) {
                // Built as a GridCell only to reach GridGeometry::cellRect, which maps grid units
                // onto the canvas size; pixelRect turns that into the QRect that setGeometry
                // takes.
                const GridCell geometry { 0, cell.x, cell.y, cell.width, cell.height };
                button->setGeometry(
                    GridGeometry::pixelRect(GridGeometry::cellRect(geometry, m_columns, m_rows, size())));
            }
        }
    }

    QList<DraftGridCell> m_cells;
    int m_columns = 0;
    int m_rows = 0;
    QHash<QUuid, GridDesignerCell *> m_buttons;
};

// m_cells reads m_columns and m_rows, so it depends on those members being declared, and therefore
// initialised, before it. An edited layout keeps its own size and cells; a new one gets a 4 × 3
// unit grid named "New Layout".
GridDesignerView::GridDesignerView(LayoutBook &layouts, std::optional<CustomGridLayout> editing,
                                   QWidget *parent)
    : QDialog(parent)
    , m_layouts(layouts)
    , m_editing(std::move(editing))
    , m_columns(m_editing ? m_editing->columns : kNewLayoutColumns)
    , m_rows(m_editing ? m_editing->rows : kNewLayoutRows)
    , m_cells(m_editing ? draftOf(*m_editing) : CustomLayoutEditing::unitGrid(m_columns, m_rows))
    , m_title(
          new QLabel(m_editing ? QStringLiteral("Edit Layout") : QStringLiteral("Design New Layout"), this))
    , m_name(new QLineEdit(m_editing ? m_editing->name : kNewLayoutName, this))
    , m_columnsStepper(new QSpinBox(this))
    , m_rowsStepper(new QSpinBox(this))
    , m_reset(new QPushButton(QStringLiteral("Reset Grid"), this))
    , m_canvas(new GridDesignerCanvas(this))
    , m_mergeButton(new QPushButton(this))
    , m_mergeMessage(new QLabel(QStringLiteral("Selection must form a solid rectangle"), this))
    , m_count(new QLabel(this))
    , m_cancel(new QPushButton(QStringLiteral("Cancel"), this))
    , m_save(new QPushButton(QStringLiteral("Save"), this))
{
    // A sheet: it blocks its own window only.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(m_title->text());
    // The dialog has a fixed size; the canvas takes whatever height the other rows leave.
    setFixedSize(kSize);

    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    m_title->setFont(headline);
    // Plain text, so any markup in the title is shown as typed.
    m_title->setTextFormat(Qt::PlainText);

    m_name->setPlaceholderText(QStringLiteral("Name"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    m_name->setMaximumWidth(200);
    // The steppers show the layout's values when it is edited, even one outside the range that
    // came from a hand-edited file; the draft keeps the layout's own values until a change.
    m_columnsStepper->setRange(1, kMaximumColumns);
    m_columnsStepper->setPrefix(QStringLiteral("Columns: "));
    // The valueChanged connections are made only further down, so setting the initial values here
    // does not reset the draft.
    m_columnsStepper->setValue(m_columns);
    m_rowsStepper->setRange(1, kMaximumRows);
    m_rowsStepper->setPrefix(QStringLiteral("Rows: "));
    m_rowsStepper->setValue(m_rows);

    m_mergeMessage->setTextFormat(Qt::PlainText);
    m_mergeMessage->setFont(TileStyle::caption(this));
    QPalette warning = m_mergeMessage->palette();
    // The merge error is red and starts hidden; refresh() shows it only while m_mergeError is set.
    warning.setColor(QPalette::WindowText, TileStyle::red());
    m_mergeMessage->setPalette(warning);
    m_count->setTextFormat(Qt::PlainText);
    QPalette secondary = m_count->palette();
    secondary.setColor(QPalette::WindowText, secondaryText(this));
    m_count->setPalette(secondary);

    // Return saves, whichever button has the focus.
    for (QPushButton *button : { m_reset, m_mergeButton, m_cancel })
        button->setAutoDefault(false);
    m_save->setAutoDefault(true);
    // Save is the one default button, because the others have auto-default turned off.
    m_save->setDefault(true);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(m_title);

    auto *controls = new QHBoxLayout;
    controls->addWidget(m_name, 1);
    controls->addWidget(m_columnsStepper);
    controls->addWidget(m_rowsStepper);
    controls->addWidget(m_reset);
    layout->addLayout(controls);

    // The canvas gets the stretch, so extra height goes to the grid.
    layout->addWidget(m_canvas, 1);

    auto *mergeRow = new QHBoxLayout;
    mergeRow->addWidget(m_mergeButton);
    mergeRow->addWidget(m_mergeMessage);
    mergeRow->addStretch(1);
    mergeRow->addWidget(m_count);
    layout->addLayout(mergeRow);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(m_cancel);
    actions->addWidget(m_save);
    layout->addLayout(actions);

    // Canvas callbacks feed cell clicks into the selection and Split actions into split().
    m_canvas->onClick = [this](const QUuid &id) { toggle(id); };
    m_canvas->onSplit = [this](const QUuid &id) { split(id); };
    // Renaming only refreshes, which re-checks whether Save is allowed.
    connect(m_name, &QLineEdit::textChanged, this, &GridDesignerView::refresh);
    connect(m_columnsStepper, &QSpinBox::valueChanged, this, &GridDesignerView::setColumns);
    connect(m_rowsStepper, &QSpinBox::valueChanged, this, &GridDesignerView::setRows);
    connect(m_reset, &QPushButton::clicked, this, &GridDesignerView::resetGrid);
    connect(m_mergeButton, &QPushButton::clicked, this, &GridDesignerView::merge);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &GridDesignerView::save);

    // The first refresh creates the cell buttons and sets every label and enabled state.
    refresh();
}

GridDesignerView::~GridDesignerView() = default;

QWidget *GridDesignerView::canvas() const
{
    return m_canvas;
}

QAbstractButton *GridDesignerView::cellButton(const QUuid &cellID) const
{
    return m_canvas->button(cellID);
}

void GridDesignerView::setColumns(int columns)
{
    // Any change of size throws away the draft's merges: 5 columns by 3 rows gives 15 fresh 1×1
    // cells.
    m_columns = columns;
    resetGrid();
}

void GridDesignerView::setRows(int rows)
{
    m_rows = rows;
    resetGrid();
}

void GridDesignerView::toggle(const QUuid &cellID)
{
    // remove() returns false for an id that was not selected, which is then added instead; so each
    // click flips the cell.
    if (!m_selected.remove(cellID))
        m_selected.insert(cellID);
    // Any change to the selection hides an earlier merge error.
    m_mergeError = false;
    refresh();
}

void GridDesignerView::resetGrid()
{
    m_cells = CustomLayoutEditing::unitGrid(m_columns, m_rows);
    m_selected.clear();
    m_mergeError = false;
    refresh();
}

void GridDesignerView::merge()
{
    // CustomLayoutEditing::merge returns nothing when it refuses the selection; the message shown
    // then reads "Selection must form a solid rectangle".
    if (std::optional<QList<DraftGridCell>> merged = CustomLayoutEditing::merge(m_cells, m_selected)) {
        m_cells = std::move(*merged);
        m_selected.clear();
        m_mergeError = false;
    } else {
        // The selection stays, so the user can mend it.
        m_mergeError = true;
    }
    refresh();
}

void GridDesignerView::split(const QUuid &cellID)
{
    // The selection is cleared, since the split cell's id leaves the draft.
    m_cells = CustomLayoutEditing::split(m_cells, cellID);
    m_selected.clear();
    refresh();
}

void GridDesignerView::save()
{
    // Slot numbers follow reading order: cells at (0,0), (2,0) and (0,1) become slots 0, 1 and 2.
    const QList<DraftGridCell> ordered = readingOrder(m_cells);
    CustomGridLayout layout;
    // An edited layout keeps its id; a new one gets a fresh id here.
    layout.id = m_editing ? m_editing->id : QUuid::createUuid();
    // The saved name has its surrounding blanks trimmed, the same test refresh() uses to enable
    // Save.
    layout.name = trimmedBlanks(m_name->text());
    layout.columns = m_columns;
    layout.rows = m_rows;
    for (qsizetype slot = 0; slot < ordered.size(); ++slot) {
        const DraftGridCell &cell = ordered[slot];
        layout.cells.append(GridCell { int(slot), cell.x, cell.y, cell.width, cell.height });
    }
    m_layouts.saveCustomLayout(layout);
    // The saved layout becomes the current one before the dialog closes.
    m_layouts.setLayout(LayoutSelection::custom(layout.id));
    accept();
}

void GridDesignerView::refresh()
{
    m_canvas->setDraft(m_cells, m_columns, m_rows, m_selected);
    // Tab runs from the controls through the cells, row by row, to the merge button.
    QWidget *previous = m_reset;
    for (const DraftGridCell &cell : readingOrder(m_cells)) {
        QWidget *button = m_canvas->button(cell.id);
        setTabOrder(previous, button);
        previous = button;
    }
    setTabOrder(previous, m_mergeButton);
    m_mergeButton->setText(QStringLiteral("Merge Selected (%1)").arg(m_selected.size()));
    // A merge needs at least two selected cells; the label shows the count, e.g. "Merge Selected
    // (3)".
    m_mergeButton->setEnabled(m_selected.size() >= 2);
    m_mergeMessage->setVisible(m_mergeError);
    m_count->setText(QStringLiteral("%1 tiles").arg(m_cells.size()));
    // Save needs a name that is not blank after trimming and at least one cell.
    m_save->setEnabled(!trimmedBlanks(m_name->text()).isEmpty() && !m_cells.isEmpty());
}

} // namespace daze
