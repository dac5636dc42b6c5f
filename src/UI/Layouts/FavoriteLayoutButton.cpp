#include "UI/Layouts/FavoriteLayoutButton.h"

#include "App/AppModel.h"
#include "UI/Widgets/Icons.h"

namespace daze {

FavoriteLayoutButton::FavoriteLayoutButton(AppModel &model, QWidget *parent)
    : QToolButton(parent)
    , m_model(model)
{
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this,
            [this] { m_model.layouts().toggleFavorite(m_model.layouts().layout()); });
    connect(&model.layouts(), &LayoutBook::layoutChanged, this, &FavoriteLayoutButton::restyle);
    connect(&model.layouts(), &LayoutBook::favoriteLayoutsChanged, this, &FavoriteLayoutButton::restyle);
    restyle();
}

bool FavoriteLayoutButton::isFavourite() const
{
    return m_model.layouts().favoriteLayouts().contains(m_model.layouts().layout());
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
