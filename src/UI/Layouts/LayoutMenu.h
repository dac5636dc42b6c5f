#pragma once

#include "Model/CustomGridLayout.h"
#include "Model/LayoutSelection.h"

#include <QPointer>
#include <QToolButton>

#include <optional>

class QMenu;

namespace daze {

class LayoutBook;
class GridDesignerView;

// The toolbar's layout menu: its label is the grid symbol and the current layout's short name;
// it lists the built-in layouts under "Standard" (the current one with a check mark), the custom
// layouts under "Custom", each with "Use", "Edit…" and "Delete", and "Design New Layout…".
// Every choice goes to the layout book, which has it saved.
//
// "Edit…" and "Design New Layout…" open the grid designer as a sheet over the window; closing
// it, saved or not, is the only way back.
class LayoutMenu : public QToolButton
{
    Q_OBJECT

public:
    static constexpr int kMaximumWidth = 200;

    explicit LayoutMenu(LayoutBook &layouts, QWidget *parent = nullptr);

    // "1 camera", then "2 cameras" … "16 cameras".
    static QString builtInTitle(GridLayout layout);

    // The menu as it stands now (it is rebuilt whenever the model's layouts change).
    QMenu *layoutMenu() const { return m_menu; }
    // The grid designer while its sheet is open.
    GridDesignerView *designer() const;

private:
    void updateLabel();
    void rebuild();
    // Opens the grid designer for a new layout (none) or a copy of a custom one.
    void openDesigner(const std::optional<CustomGridLayout> &layout);

    LayoutBook &m_layouts;
    QMenu *m_menu;
    QPointer<GridDesignerView> m_designer;
};

} // namespace daze
