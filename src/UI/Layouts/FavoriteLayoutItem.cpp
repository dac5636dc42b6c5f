#include "UI/Layouts/FavoriteLayoutItem.h"

#include "App/LayoutBook.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/MenuText.h"

#include <QAction>
#include <QMenu>

namespace daze {

FavoriteLayoutItem::FavoriteLayoutItem(LayoutBook &layouts, const LayoutSelection &favorite, QWidget *parent)
    : QToolButton(parent)
    , m_layouts(layouts)
    , m_favorite(favorite)
{
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, [this] { m_layouts.setLayout(m_favorite); });

    // A menu built on request: actions added to the button itself would make it a menu button,
    // with an arrow and a menu on a long press.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { makeContextMenu()->popup(mapToGlobal(at)); });

    connect(&layouts, &LayoutBook::layoutChanged, this, &FavoriteLayoutItem::restyle);
    connect(&layouts, &LayoutBook::customLayoutsChanged, this, &FavoriteLayoutItem::restyle);
    restyle();
}

QMenu *FavoriteLayoutItem::makeContextMenu()
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Queued: the toolbar replaces this button when the favourites change, and the menu that
    // triggered the action is still running.
    connect(
        menu->addAction(QStringLiteral("Remove from Favourites")), &QAction::triggered, this,
        [this] { m_layouts.toggleFavorite(m_favorite); }, Qt::QueuedConnection);
    return menu;
}

bool FavoriteLayoutItem::isCurrent() const
{
    return m_layouts.layout() == m_favorite;
}

QString FavoriteLayoutItem::helpText(const LayoutSelection &layout, const LayoutBook &layouts)
{
    if (const std::optional<GridLayout> builtIn = layout.standardLayout())
        return LayoutMenu::builtInTitle(*builtIn);
    const QUuid id = *layout.customID();
    for (const CustomGridLayout &custom : layouts.customLayouts()) {
        if (custom.id == id)
            return custom.name;
    }
    return QStringLiteral("Custom layout");
}

void FavoriteLayoutItem::restyle()
{
    setText(menuText(m_layouts.shortName(m_favorite)));
    setToolTip(TileStyle::plainToolTip(helpText(m_favorite, m_layouts)));
    const bool current = isCurrent();
    QFont weight = font();
    weight.setWeight(current ? QFont::DemiBold : QFont::Normal);
    setFont(weight);
    QPalette colours = palette();
    colours.setColor(QPalette::ButtonText,
                     current ? TileStyle::accent(this) : QPalette().color(QPalette::ButtonText));
    setPalette(colours);
}

} // namespace daze
