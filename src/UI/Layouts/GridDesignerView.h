#pragma once

#include "Model/CustomGridLayout.h"
#include "Model/CustomLayoutEditing.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace daze {

class LayoutBook;
class GridDesignerCanvas;

// The sheet in which the user designs a custom layout or edits one: a name, a raster of 1 to 8
// columns by 1 to 8 rows, and a canvas of cells to select, merge into rectangles and split back
// into units. The whole draft stays here until Save, which numbers the cells into slots in
// reading order, stores the layout in the layout book and makes it current; Cancel (or closing
// the sheet any other way) drops it.
//
// Editing keeps the layout's id, so its favourite entries and camera assignments stay with it;
// the draft cells get ids of their own (the selection names draft cells, never slots).
class GridDesignerView : public QDialog
{
    Q_OBJECT

public:
    static constexpr QSize kSize { 560, 540 };
    static constexpr int kMinimumCanvasHeight = 280;
    static constexpr int kMaximumColumns = 8;
    static constexpr int kMaximumRows = 8;

    // `editing`: the layout as it was when the sheet opened; none for a new layout.
    GridDesignerView(LayoutBook &layouts, std::optional<CustomGridLayout> editing, QWidget *parent = nullptr);
    ~GridDesignerView() override;

    // --- The draft ---------------------------------------------------------------------------
    const std::optional<CustomGridLayout> &editing() const { return m_editing; }
    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // Always covers the columns × rows raster exactly once.
    const QList<DraftGridCell> &cells() const { return m_cells; }
    const QSet<QUuid> &selected() const { return m_selected; }
    bool mergeError() const { return m_mergeError; }

    // --- Actions (what the controls run) ---------------------------------------------------------
    // Selects a cell that is not selected and the other way round; hides the merge message.
    void toggle(const QUuid &cellID);
    // A fresh unit grid of the current size: every merge and the selection are lost.
    void resetGrid();
    // Merges the selection into one cell, or shows the merge message and keeps everything.
    void merge();
    // Breaks a cell into unit cells; the selection is emptied, the merge message stays.
    void split(const QUuid &cellID);
    // Stores the layout (slots in reading order, name trimmed), makes it current and closes.
    void save();

    // --- Controls, for the tests ---------------------------------------------------------------
    QLabel *titleLabel() const { return m_title; }
    QLineEdit *nameField() const { return m_name; }
    QSpinBox *columnsStepper() const { return m_columnsStepper; }
    QSpinBox *rowsStepper() const { return m_rowsStepper; }
    QPushButton *resetButton() const { return m_reset; }
    QWidget *canvas() const;
    // The button drawing a draft cell; none for an id no cell has.
    QAbstractButton *cellButton(const QUuid &cellID) const;
    QPushButton *mergeButton() const { return m_mergeButton; }
    QLabel *mergeMessage() const { return m_mergeMessage; }
    QLabel *countLabel() const { return m_count; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *saveButton() const { return m_save; }

private:
    void setColumns(int columns);
    void setRows(int rows);
    // Brings every control in line with the draft.
    void refresh();

    LayoutBook &m_layouts;
    const std::optional<CustomGridLayout> m_editing;

    int m_columns;
    int m_rows;
    QList<DraftGridCell> m_cells;
    QSet<QUuid> m_selected;
    bool m_mergeError = false;

    QLabel *m_title;
    QLineEdit *m_name;
    QSpinBox *m_columnsStepper;
    QSpinBox *m_rowsStepper;
    QPushButton *m_reset;
    GridDesignerCanvas *m_canvas;
    QPushButton *m_mergeButton;
    QLabel *m_mergeMessage;
    QLabel *m_count;
    QPushButton *m_cancel;
    QPushButton *m_save;
};

} // namespace daze
