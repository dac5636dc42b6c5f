#pragma once

#include "Model/LayoutSelection.h"

#include <QMenu>

namespace daze {

class LayoutBook;

// The menu bar's "Layout" menu: the favourite layouts (the first nine on Ctrl+1 to Ctrl+9), a
// divider when there are any, the seven built-in layouts, then, when there are custom layouts,
// a divider and one entry per custom layout. The current layout's entry carries the check mark;
// choosing any entry, the checked one too, applies that layout.
//
// The entries follow the model: they are rebuilt whenever the favourites, the custom layouts or
// the current layout change, so the shortcuts work without the menu ever being opened.
class LayoutCommandMenu : public QMenu
{
    Q_OBJECT

public:
    explicit LayoutCommandMenu(LayoutBook &layouts, QWidget *parent = nullptr);

    // The layout an entry of this menu applies; none for a divider or an action of another menu.
    static std::optional<LayoutSelection> layoutOf(const QAction *action);

private:
    void rebuild();
    QAction *addLayoutEntry(const LayoutSelection &layout);
    // Puts the check mark on the current layout's entries only.
    void syncChecks();

    LayoutBook &m_layouts;
};

} // namespace daze
