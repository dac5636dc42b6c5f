/*
 * Tests the three ways of choosing a layout against the shared layouts model of a UITestModel: the
 * menu bar's command menu, the toolbar's layout menu button, and the favourite star with its row
 * of favourite buttons in the main window. Each test either changes the model through its public
 * calls (saveCustomLayout, toggleFavorite, setLayout, assign) and checks that the widgets follow,
 * or triggers a widget entry and checks the model. Entry lists are compared by title, with "---"
 * written where the menu has a divider.
 */
#include "UI/Layouts/FavoriteLayoutButton.h"
#include "UI/Layouts/FavoriteLayoutItem.h"
#include "UI/Layouts/LayoutCommandMenu.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/MainWindow.h"
#include "UI/WindowTestSupport.h"

#include <QContextMenuEvent>
#include <QMenuBar>
#include <QToolBar>

using namespace daze;
using namespace daze::test;

namespace {

// Titles of the built-in entries in the command menu, in menu order; the toolbar menu spells them
// in lower case, with the singular "1 camera".
const QStringList kStandardEntries = {
    "1 Camera", "2 Cameras", "4 Cameras", "6 Cameras", "8 Cameras", "9 Cameras", "16 Cameras",
};

// Shorthand for naming a built-in layout as a selection, so comparisons against layout() and
// favoriteLayouts() stay short.
LayoutSelection standard(GridLayout layout)
{
    return LayoutSelection::standard(layout);
}

// --- The menu bar's "Layout" menu ------------------------------------------------------------

TEST(LayoutCommandMenu, ListsFavouritesBuiltInsAndCustomsWithDividersOnlyWhereThereIsSomethingToDivide)
{
    UITestModel m;
    LayoutCommandMenu menu(m.model->layouts());
    // Nothing but the built-in layouts: no leading or trailing divider.
    EXPECT_EQ(entryTitles(menu), kStandardEntries);

    const CustomGridLayout patio = customRow(QStringLiteral("Patio & Yard"), 3);
    m.model->layouts().saveCustomLayout(patio);
    m.model->layouts().toggleFavorite(standard(GridLayout::nine));
    m.model->layouts().toggleFavorite(LayoutSelection::custom(patio.id));
    // Left behind by saved data: a favourite whose custom layout is gone.
    m.model->layouts().toggleFavorite(LayoutSelection::custom(QUuid::createUuid()));

    // Favourites come first, in the order they were toggled, and the orphaned favourite shows as
    // the generic "Custom Layout". Then come a divider, the built-ins, a second divider and the
    // customs. "&&" is how Qt action text holds a literal ampersand.
    QStringList expected = { "9 Cameras", "Patio && Yard", "Custom Layout", "---" };
    expected += kStandardEntries;
    expected += QStringList { "---", "Patio && Yard" };
    EXPECT_EQ(entryTitles(menu), expected);
    // Entry 1 is the second favourite, and layoutOf proves that it points at the patio layout's id
    // rather than only carrying its name.
    EXPECT_EQ(LayoutCommandMenu::layoutOf(menu.actions()[1]), LayoutSelection::custom(patio.id));
}

TEST(LayoutCommandMenu, FirstNineFavouritesGetCtrlDigitShortcutsAndTheTenthNone)
{
    UITestModel m;
    LayoutCommandMenu menu(m.model->layouts());
    // With ten favourites, entries 0 to 9 are favourites, entry 10 is the divider, and the
    // built-ins and the ten customs follow from entry 11.
    for (int i = 0; i < 10; ++i) {
        const CustomGridLayout layout = customRow(QStringLiteral("Row %1").arg(i), 2);
        m.model->layouts().saveCustomLayout(layout);
        m.model->layouts().toggleFavorite(LayoutSelection::custom(layout.id));
    }
    const QList<QAction *> entries = menu.actions();
    // Shortcuts follow favourite position: entry i gets Ctrl+(i+1), so entry 0 has Ctrl+1 and
    // entry 8 has Ctrl+9, and there is no key left for entry 9.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(entries[i]->shortcut(), QKeySequence(QStringLiteral("Ctrl+%1").arg(i + 1))) << i;
    EXPECT_TRUE(entries[9]->shortcut().isEmpty());
    EXPECT_TRUE(entries[10]->isSeparator());
    // Entries below the divider never get a digit shortcut, even though the same custom layouts
    // appear there again.
    for (QAction *entry : entries.mid(11))
        EXPECT_TRUE(entry->shortcut().isEmpty()) << entry->text().toStdString();
}

TEST(LayoutCommandMenu, CheckMarkFollowsTheCurrentLayoutAndChoosingTheCheckedEntryKeepsIt)
{
    UITestModel m;
    LayoutCommandMenu menu(m.model->layouts());
    m.model->layouts().toggleFavorite(standard(GridLayout::four));
    // Keeps duplicate titles, so one layout checked in two places is counted twice.
    auto checked = [&] {
        QStringList titles;
        for (QAction *entry : menu.actions())
            if (entry->isChecked())
                titles.append(entry->text());
        return titles;
    };
    // The favourite and the built-in entry stand for the same layout: both are marked.
    EXPECT_EQ(checked(), (QStringList { "4 Cameras", "4 Cameras" }));

    // Choosing the built-in entry switches the model and takes the check away from both "4
    // Cameras" entries.
    findEntry(menu, QStringLiteral("9 Cameras"))->trigger();
    EXPECT_EQ(m.model->layouts().layout(), standard(GridLayout::nine));
    EXPECT_EQ(checked(), QStringList { "9 Cameras" });

    // The model moves assignments beyond the tile count into free slots on every choice,
    // also of the current layout: the entry re-applies it.
    const QUuid camera = m.addCamera(QStringLiteral("Gate"));
    // Slot 12 lies beyond the nine tiles, so only re-applying the layout moves the camera. key()
    // looks up the slot by camera and gives -1 if it holds none, and 0 shows it landed in the
    // first free slot.
    m.model->layouts().assign(camera, 12);
    findEntry(menu, QStringLiteral("9 Cameras"))->trigger();
    // Triggering the entry that is already checked must leave it checked rather than toggling the
    // mark off.
    EXPECT_EQ(checked(), QStringList { "9 Cameras" });
    EXPECT_EQ(m.model->layouts().slotAssignments().key(camera, -1), 0);
}

TEST(LayoutCommandMenu, CtrlDigitSwitchesToTheFavouriteFromTheMainWindow)
{
    UITestModel m;
    // The app takes over the model, so from here on it is reached only through app.model().
    LumoraDAZEApp app(std::move(m.model));
    app.model().layouts().toggleFavorite(standard(GridLayout::sixteen));
    app.model().layouts().toggleFavorite(standard(GridLayout::one));
    // Key presses reach the window's shortcuts only once it is shown and active, so the test stops
    // here if that fails.
    ASSERT_TRUE(showActive(app.mainWindow()));

    // Favourites in toggle order: sixteen is first (Ctrl+1) and one is second (Ctrl+2).
    typeKey(app.mainWindow(), Qt::Key_2, Qt::ControlModifier, QStringLiteral("2"));
    EXPECT_EQ(app.model().layouts().layout(), standard(GridLayout::one));
    typeKey(app.mainWindow(), Qt::Key_1, Qt::ControlModifier, QStringLiteral("1"));
    EXPECT_EQ(app.model().layouts().layout(), standard(GridLayout::sixteen));
    // No third favourite: Ctrl+3 changes nothing.
    typeKey(app.mainWindow(), Qt::Key_3, Qt::ControlModifier, QStringLiteral("3"));
    EXPECT_EQ(app.model().layouts().layout(), standard(GridLayout::sixteen));
}

// --- The toolbar's layout menu -----------------------------------------------------------------

TEST(LayoutMenu, StandardSectionMarksTheCurrentBuiltInAndCustomSectionAppearsOnlyWithCustomLayouts)
{
    UITestModel m;
    // The button's text is the short name of the current layout, "4" for the default four-tile
    // layout, and its menu is reached through layoutMenu().
    LayoutMenu button(m.model->layouts());
    QMenu &menu = *button.layoutMenu();
    // With no custom layouts there is no "Custom" heading and only one divider.
    EXPECT_EQ(entryTitles(menu),
              (QStringList { "Standard", "1 camera", "2 cameras", "4 cameras", "6 cameras", "8 cameras",
                             "9 cameras", "16 cameras", "---", "Design New Layout…" }));
    EXPECT_EQ(button.text(), QStringLiteral("4"));
    EXPECT_LE(button.maximumWidth(), 200);
    // This menu marks the current entry with an icon, not a check mark, so the entries that have
    // an icon are the marked ones.
    auto marked = [&] {
        QStringList titles;
        for (QAction *entry : menu.actions())
            if (!entry->icon().isNull())
                titles.append(entry->text());
        return titles;
    };
    EXPECT_EQ(marked(), QStringList { "4 cameras" });

    findEntry(menu, QStringLiteral("1 camera"))->trigger();
    EXPECT_EQ(m.model->layouts().layout(), standard(GridLayout::one));
    EXPECT_EQ(marked(), QStringList { "1 camera" });
    EXPECT_EQ(button.text(), QStringLiteral("1"));

    // Two custom layouts of one name: two submenus, each acting on its own layout.
    const CustomGridLayout first = customRow(QStringLiteral("Yard"), 2);
    const CustomGridLayout second = customRow(QStringLiteral("Yard"), 3);
    m.model->layouts().saveCustomLayout(first);
    m.model->layouts().saveCustomLayout(second);
    const QStringList titles = entryTitles(menu);
    // From index 8: a divider, the "Custom" heading, one submenu per custom layout even when names
    // repeat, a divider and the design entry. Index 11 is therefore the second "Yard".
    EXPECT_EQ(titles.mid(8), (QStringList { "---", "Custom", "Yard", "Yard", "---", "Design New Layout…" }));
    QMenu *secondMenu = menu.actions()[11]->menu();
    ASSERT_NE(secondMenu, nullptr);
    EXPECT_EQ(entryTitles(*secondMenu), (QStringList { "Use", "Edit…", "Delete" }));

    // "Use" picks the id of its own submenu's layout, here second, and not the first layout with
    // the same name.
    findEntry(*secondMenu, QStringLiteral("Use"))->trigger();
    EXPECT_EQ(m.model->layouts().layout(), LayoutSelection::custom(second.id));
    // A custom layout is named by the label; nothing in the menu is marked.
    EXPECT_EQ(button.text(), QStringLiteral("Yard"));
    EXPECT_TRUE(marked().isEmpty());
}

TEST(LayoutMenu, DeletingTheCurrentCustomLayoutFallsBackToFourTilesAtOnce)
{
    UITestModel m;
    LayoutMenu button(m.model->layouts());
    const CustomGridLayout yard = customRow(QStringLiteral("Yard"), 2);
    m.model->layouts().saveCustomLayout(yard);
    m.model->layouts().setLayout(LayoutSelection::custom(yard.id));
    m.model->layouts().toggleFavorite(LayoutSelection::custom(yard.id));

    QMenu *submenu = findEntry(*button.layoutMenu(), QStringLiteral("Yard"))->menu();
    // Deleting a layout that is both current and a favourite drops it from the customs and the
    // favourites and switches back to four tiles in the same call, before any event loop turn.
    findEntry(*submenu, QStringLiteral("Delete"))->trigger();
    EXPECT_TRUE(m.model->layouts().customLayouts().isEmpty());
    EXPECT_TRUE(m.model->layouts().favoriteLayouts().isEmpty());
    EXPECT_EQ(m.model->layouts().layout(), LayoutSelection::four());
    EXPECT_EQ(button.text(), QStringLiteral("4"));
    // With no custom layouts left, the "Custom" heading is gone from the rebuilt menu.
    EXPECT_EQ(findEntry(*button.layoutMenu(), QStringLiteral("Custom")), nullptr);
    // The deleted entries go once the event loop runs again.
    spinFor(10ms);
}

// --- Favourites in the toolbar ------------------------------------------------------------------

TEST(Favourites, StarAddsAndRemovesTheCurrentLayoutAndTheToolbarFollows)
{
    UITestModel m;
    // The window works on the model it is given; favourites made through the star show up in the
    // model's favourite list.
    MainWindow window(*m.model);
    FavoriteLayoutButton &star = *window.favoriteButton();
    EXPECT_EQ(star.text(), QStringLiteral("Favourite"));
    EXPECT_EQ(star.toolTip(), QStringLiteral("Add this layout to the favourites"));
    EXPECT_TRUE(window.favoriteItems().isEmpty());

    // The star acts on the current layout, so a layout is set before each click, and favourites
    // keep the order in which they were starred.
    m.model->layouts().setLayout(standard(GridLayout::nine));
    star.click();
    m.model->layouts().setLayout(standard(GridLayout::one));
    star.click();
    EXPECT_EQ(m.model->layouts().favoriteLayouts(),
              (QList<LayoutSelection> { standard(GridLayout::nine), standard(GridLayout::one) }));
    EXPECT_EQ(star.text(), QStringLiteral("Unfavourite"));
    EXPECT_EQ(star.toolTip(), QStringLiteral("Remove this layout from the favourites"));

    QList<FavoriteLayoutItem *> items = window.favoriteItems();
    ASSERT_EQ(items.size(), 2);
    // A built-in favourite shows its tile count as text and its long name as tool tip.
    EXPECT_EQ(items[0]->text(), QStringLiteral("9"));
    EXPECT_EQ(toolTipText(*items[0]), QStringLiteral("9 cameras"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("1"));
    EXPECT_EQ(toolTipText(*items[1]), QStringLiteral("1 camera"));

    // Unstarring removes its button; starring again appends it after the others.
    star.click();
    ASSERT_EQ(window.favoriteItems().size(), 1);
    // The current layout is still one, so this click stars it again and it lands after nine.
    star.click();
    items = window.favoriteItems();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1]->favorite(), standard(GridLayout::one));
}

TEST(Favourites, OnlyTheCurrentLayoutsButtonIsEmphasisedAndClickingOneSwitches)
{
    UITestModel m;
    const CustomGridLayout yard = customRow(QStringLiteral("Yard"), 2);
    m.model->layouts().saveCustomLayout(yard);
    m.model->layouts().toggleFavorite(standard(GridLayout::four));
    m.model->layouts().toggleFavorite(LayoutSelection::custom(yard.id));
    // Built after the favourites exist, so its buttons come from the model's state at
    // construction.
    MainWindow window(*m.model);
    const QList<FavoriteLayoutItem *> items = window.favoriteItems();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1]->text(), QStringLiteral("Yard"));
    EXPECT_EQ(toolTipText(*items[1]), QStringLiteral("Yard"));
    // Emphasis needs both a demi-bold font and the accent colour as button text; either alone does
    // not count.
    auto emphasised = [](const FavoriteLayoutItem *item) {
        return item->font().weight() == QFont::DemiBold
            && item->palette().color(QPalette::ButtonText) == TileStyle::accent(item);
    };
    EXPECT_TRUE(emphasised(items[0]));
    EXPECT_FALSE(emphasised(items[1]));

    items[1]->click();
    EXPECT_EQ(m.model->layouts().layout(), LayoutSelection::custom(yard.id));
    EXPECT_FALSE(emphasised(items[0]));
    EXPECT_TRUE(emphasised(items[1]));

    // A plain button, not a menu button (no arrow, no menu on a long press); a right-click
    // opens its context menu, which takes it out of the favourites.
    EXPECT_TRUE(items[0]->actions().isEmpty());
    EXPECT_EQ(items[0]->menu(), nullptr);
    // The window must be visible for the button's global position and its context menu to be
    // shown.
    window.show();
    const QPoint middle = items[0]->rect().center();
    // A mouse-reason context menu event at the button's centre, sent synchronously, stands in for
    // a right-click.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, middle, items[0]->mapToGlobal(middle));
    QApplication::sendEvent(items[0], &rightClick);
    auto *menu = items[0]->findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(entryTitles(*menu), QStringList { "Remove from Favourites" });
    menu->actions()[0]->trigger();
    menu->close();
    // The button list shrinks only after the event loop runs, so waitUntil polls rather than
    // checking at once.
    ASSERT_TRUE(waitUntil([&] { return window.favoriteItems().size() == 1; }));
    EXPECT_EQ(m.model->layouts().favoriteLayouts(),
              QList<LayoutSelection> { LayoutSelection::custom(yard.id) });

    // A favourite whose custom layout is gone.
    EXPECT_EQ(FavoriteLayoutItem::helpText(LayoutSelection::custom(QUuid::createUuid()), m.model->layouts()),
              QStringLiteral("Custom layout"));
}

} // namespace
