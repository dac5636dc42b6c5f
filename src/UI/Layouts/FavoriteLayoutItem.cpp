#include "UI/Layouts/FavoriteLayoutItem.h"

#include "App/AppModel.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/MenuText.h"

#include <QAction>
#include <QMenu>

namespace daze {

FavoriteLayoutItem::FavoriteLayoutItem(AppModel &model, const LayoutSelection &favorite, QWidget *parent)
    : QToolButton(parent)
    , m_model(model)
    , m_favorite(favorite)
{
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, [this] { m_model.layouts().setLayout(m_favorite); });

    // A menu built on request: actions added to the button itself would make it a menu button,
    // with an arrow and a menu on a long press.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { makeContextMenu()->popup(mapToGlobal(at)); });

    connect(&model.layouts(), &LayoutBook::layoutChanged, this, &FavoriteLayoutItem::restyle);
    connect(&model.layouts(), &LayoutBook::customLayoutsChanged, this, &FavoriteLayoutItem::restyle);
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
        [this] { m_model.layouts().toggleFavorite(m_favorite); }, Qt::QueuedConnection);
    return menu;
}

bool FavoriteLayoutItem::isCurrent() const
{
    return m_model.layouts().layout() == m_favorite;
}

QString FavoriteLayoutItem::helpText(const LayoutSelection &layout, const AppModel &model)
{
    if (const std::optional<GridLayout> builtIn = layout.standardLayout())
        return LayoutMenu::builtInTitle(*builtIn);
    const QUuid id = *layout.customID();
    for (const CustomGridLayout &custom : model.layouts().customLayouts()) {
        if (custom.id == id)
            return custom.name;
    }
    return QStringLiteral("Custom layout");
}

void FavoriteLayoutItem::restyle()
{
    setText(menuText(m_model.layouts().shortName(m_favorite)));
    setToolTip(TileStyle::plainToolTip(helpText(m_favorite, m_model)));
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
