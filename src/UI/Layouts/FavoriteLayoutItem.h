#pragma once

#include "Model/LayoutSelection.h"

#include <QToolButton>

class QMenu;

namespace daze {

class LayoutBook;

// A toolbar button for one favourite layout: titled with the layout's short name, semibold in
// the accent colour while it is the current layout; clicking it switches to that layout, and
// its context menu's "Remove from Favourites" takes it out of the favourites.
class FavoriteLayoutItem : public QToolButton
{
    Q_OBJECT

public:
    FavoriteLayoutItem(LayoutBook &layouts, const LayoutSelection &favorite, QWidget *parent = nullptr);

    const LayoutSelection &favorite() const { return m_favorite; }
    bool isCurrent() const;

    // The context menu as it is shown on a right-click, deleted when it closes.
    QMenu *makeContextMenu();

    // The tool tip: "1 camera", "4 cameras" …, a custom layout's name, or "Custom layout" when
    // the layout book has no custom layout by that id.
    static QString helpText(const LayoutSelection &layout, const LayoutBook &layouts);

private:
    void restyle();

    LayoutBook &m_layouts;
    const LayoutSelection m_favorite;
};

} // namespace daze
