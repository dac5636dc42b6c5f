/*
 * Keeps a tool button in step with whether the model's current layout is one of its favourites. A
 * click toggles that layout's favourite state. Either a change of layout or a change of the
 * favourites reruns restyle(), which sets the text, star icon and tool tip from isFavourite().
 */
#include "UI/FavoriteLayoutButton.h"

#include "App/AppModel.h"
#include "UI/Icons.h"

namespace daze {

FavoriteLayoutButton::FavoriteLayoutButton(AppModel &model, QWidget *parent)
    : QToolButton(parent)
    , m_model(model)
{
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    // The layout is read when the button is clicked, so the click always acts on the layout
    // current at that moment.
    connect(this, &QToolButton::clicked, this, [this] { m_model.toggleFavorite(m_model.layout()); });
    connect(&model, &AppModel::layoutChanged, this, &FavoriteLayoutButton::restyle);
    connect(&model, &AppModel::favoriteLayoutsChanged, this, &FavoriteLayoutButton::restyle);
    // The signals fire only on changes, so the first look is set here.
    restyle();
}

bool FavoriteLayoutButton::isFavourite() const
{
    return m_model.favoriteLayouts().contains(m_model.layout());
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
