/*
 * Keeps a tool button in step with whether the layout book's current layout is among its
 * favourites. A click toggles the favourite state of whichever layout is current. Signals for a
 * layout change and a favourites change both rerun restyle(), which derives the text, star icon
 * and tool tip from isFavourite().
 */
#include "UI/Layouts/FavoriteLayoutButton.h"

#include "App/LayoutBook.h"
#include "UI/Widgets/Icons.h"

namespace daze {

FavoriteLayoutButton::FavoriteLayoutButton(LayoutBook &layouts, QWidget *parent)
    : QToolButton(parent)
    , m_layouts(layouts)
{
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    // The current layout is read at click time, not captured at construction.
    connect(this, &QToolButton::clicked, this, [this] { m_layouts.toggleFavorite(m_layouts.layout()); });
    connect(&layouts, &LayoutBook::layoutChanged, this, &FavoriteLayoutButton::restyle);
    connect(&layouts, &LayoutBook::favoriteLayoutsChanged, this, &FavoriteLayoutButton::restyle);
    // The signals fire only on later changes, so the initial look is set here.
    restyle();
}

bool FavoriteLayoutButton::isFavourite() const
{
    return m_layouts.favoriteLayouts().contains(m_layouts.layout());
}

void FavoriteLayoutButton::restyle()
{
    const bool favourite = isFavourite();
    setText(favourite ? QStringLiteral("Unfavourite") : QStringLiteral("Favourite"));
    setIcon(Icons::icon(favourite ? u"star.fill" : u"star"));
    setToolTip(favourite ? QStringLiteral("Remove this layout from the favourites")
                         : QStringLiteral("Add this layout to the favourites"));
}

} // namespace daze
