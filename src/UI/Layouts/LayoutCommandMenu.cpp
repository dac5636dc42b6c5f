#include "UI/Layouts/LayoutCommandMenu.h"

#include "App/LayoutBook.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/Widgets/MenuText.h"

namespace daze {

namespace {

constexpr int kShortcutFavourites = 9;
constexpr auto kLayoutProperty = "dazeLayout";

} // namespace

LayoutCommandMenu::LayoutCommandMenu(LayoutBook &layouts, QWidget *parent)
    : QMenu(QStringLiteral("Layout"), parent)
    , m_layouts(layouts)
{
    for (auto signal : { &LayoutBook::favoriteLayoutsChanged, &LayoutBook::customLayoutsChanged })
        connect(&layouts, signal, this, &LayoutCommandMenu::rebuild);
    connect(&layouts, &LayoutBook::layoutChanged, this, &LayoutCommandMenu::syncChecks);
    rebuild();
}

std::optional<LayoutSelection> LayoutCommandMenu::layoutOf(const QAction *action)
{
    const QVariant value = action ? action->property(kLayoutProperty) : QVariant();
    if (!value.canConvert<LayoutSelection>())
        return std::nullopt;
    return value.value<LayoutSelection>();
}

void LayoutCommandMenu::rebuild()
{
    // The rebuild may run inside one of these entries' own trigger (a favourite toggled from the
    // toolbar while the menu is shown): the old entries go once control is back in the loop.
    for (QAction *old : actions()) {
        removeAction(old);
        old->deleteLater();
    }

    const QList<LayoutSelection> &favourites = m_layouts.favoriteLayouts();
    for (qsizetype i = 0; i < favourites.size(); ++i) {
        QAction *entry = addLayoutEntry(favourites[i]);
        if (i < kShortcutFavourites)
            entry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(i))));
    }
    if (!favourites.isEmpty())
        addSeparator();
    for (GridLayout layout : kAllGridLayouts)
        addLayoutEntry(LayoutSelection::standard(layout));
    const QList<CustomGridLayout> &custom = m_layouts.customLayouts();
    if (!custom.isEmpty()) {
        addSeparator();
        for (const CustomGridLayout &layout : custom)
            addLayoutEntry(LayoutSelection::custom(layout.id));
    }
    syncChecks();
}

QAction *LayoutCommandMenu::addLayoutEntry(const LayoutSelection &layout)
{
    QAction *entry = addAction(menuText(LumoraDAZEApp::menuTitle(layout, m_layouts)));
    entry->setCheckable(true);
    entry->setProperty(kLayoutProperty, QVariant::fromValue(layout));
    connect(entry, &QAction::triggered, this, [this, layout] {
        m_layouts.setLayout(layout);
        // Choosing the checked entry unchecked it, and the layout did not change: it keeps its
        // mark all the same.
        syncChecks();
    });
    return entry;
}

void LayoutCommandMenu::syncChecks()
{
    for (QAction *entry : actions()) {
        if (const std::optional<LayoutSelection> layout = layoutOf(entry))
            entry->setChecked(*layout == m_layouts.layout());
    }
}

} // namespace daze
