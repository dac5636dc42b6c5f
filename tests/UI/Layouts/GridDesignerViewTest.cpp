/*
 * Tests the layout designer sheet, which edits a draft of cells over a raster of columns by rows.
 * Clicks select cells, and Merge joins a selection that fills a solid rectangle. A merged cell's
 * Split item breaks it back into units, and the steppers and Reset start a fresh raster. Save
 * writes the draft to the layouts model. The helpers turn raster units into canvas points through
 * GridGeometry, the rule the live grid uses, so each click lands on the button that draws the
 * cell. Later tests go through the main window's layout menu and through a settings file read
 * again by a second model.
 */
#include "UI/Layouts/GridDesignerView.h"
#include "Storage/SettingsFileStore.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/BlankTrim.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/GridGeometry.h"
#include "UI/MainWindow.h"
#include "UI/WindowTestSupport.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>

using namespace daze;
using namespace daze::test;

namespace {

// A position in raster units, column x and row y, counted from the top-left unit.
struct Unit
{
    int x;
    int y;
};

// The draft cell covering a unit of the raster.
std::optional<DraftGridCell> cellCovering(const GridDesignerView &view, Unit unit)
{
    // Linear search over the draft: the first cell whose span contains the unit is returned, and
    // none if no cell covers it.
    for (const DraftGridCell &cell : view.cells()) {
        if (unit.x >= cell.x && unit.x < cell.x + cell.width && unit.y >= cell.y
            && unit.y < cell.y + cell.height)
            return cell;
    }
    return std::nullopt;
}

// Where a draft cell is drawn on the canvas, by the grid's own placement rule.
QRect expectedGeometry(const GridDesignerView &view, const DraftGridCell &cell)
{
    // The draft cell is turned into a GridCell so the expected rectangle comes from the live
    // grid's own calculation over the canvas size.
    return GridGeometry::pixelRect(
        GridGeometry::cellRect(GridCell { 0, cell.x, cell.y, cell.width, cell.height }, view.columns(),
                               view.rows(), view.canvas()->size()));
}

// A left click at a point of the canvas, delivered to whatever the canvas shows there.
void clickCanvasAt(GridDesignerView &view, QPoint point)
{
    // childAt finds the topmost widget at the point, so the event reaches what the user would hit,
    // including a merged button that covers the gaps between its units.
    QWidget *target = view.canvas()->childAt(point);
    ASSERT_NE(target, nullptr) << "nothing at " << point.x() << "," << point.y();
    const QPointF local = target->mapFrom(view.canvas(), QPointF(point));
    const QPointF global = target->mapToGlobal(local);
    // Press and release are sent synchronously to the target, so the click takes effect without
    // running the event loop.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Clicks the middle of the unit at (x, y), as the user would; checks that the click lands on
// the button of the cell covering that unit.
void clickUnit(GridDesignerView &view, Unit unit)
{
    // The centre of the unit's 1×1 rectangle, whichever cell covers it.
    const QPoint point = GridGeometry::cellRect(GridCell { 0, unit.x, unit.y, 1, 1 }, view.columns(),
                                                view.rows(), view.canvas()->size())
                             .center()
                             .toPoint();
    const std::optional<DraftGridCell> cell = cellCovering(view, unit);
    ASSERT_TRUE(cell);
    // Fails when the point lands on a gap or on another cell's button, so a drawing fault is not
    // mistaken for a selection fault.
    ASSERT_EQ(view.canvas()->childAt(point), view.cellButton(cell->id)) << unit.x << "," << unit.y;
    clickCanvasAt(view, point);
}

void clickUnits(GridDesignerView &view, const QList<Unit> &units)
{
    for (Unit unit : units)
        clickUnit(view, unit);
}

QSet<QUuid> idsAt(const GridDesignerView &view, const QList<Unit> &units)
{
    QSet<QUuid> ids;
    // Every unit must be covered by some cell, since the optional is dereferenced unchecked.
    for (Unit unit : units)
        ids.insert(cellCovering(view, unit)->id);
    return ids;
}

// The drawn spans of every cell, in the draft's order.
QStringList spans(const GridDesignerView &view)
{
    QStringList texts;
    // A button's text shows its cell's span as width×height, e.g. "2×2".
    for (const DraftGridCell &cell : view.cells())
        texts.append(view.cellButton(cell.id)->text());
    return texts;
}

GridCell gridCell(int slot, int x, int y, int width = 1, int height = 1)
{
    return GridCell { slot, x, y, width, height };
}

// Three columns by two rows with one big tile on the left.
CustomGridLayout bigLeft()
{
    // The 2×2 tile covers units (0,0) to (1,1); the two 1×1 cells fill column 2.
    return CustomGridLayout { QUuid::createUuid(),
                              QStringLiteral("Big left"),
                              3,
                              2,
                              { gridCell(0, 0, 0, 2, 2), gridCell(1, 2, 0), gridCell(2, 2, 1) } };
}

// A designer sheet on screen, over a model in memory.
struct Designer
{
    UITestModel m;
    std::unique_ptr<GridDesignerView> view;

    explicit Designer(std::optional<CustomGridLayout> editing = std::nullopt)
    {
        // The edited layout is stored first, so that the model knows the layout the view edits.
        if (editing)
            m.model->layouts().saveCustomLayout(*editing);
        view = std::make_unique<GridDesignerView>(m.model->layouts(), editing);
        view->show();
    }
};

// --- A new layout -------------------------------------------------------------------------------

TEST(GridDesigner, NewLayoutSavedAtOnceIsTwelveUnitsNumberedRowByRowAndBecomesCurrent)
{
    Designer d;
    GridDesignerView &view = *d.view;
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Design New Layout"));
    EXPECT_EQ(view.nameField()->text(), QStringLiteral("New Layout"));
    EXPECT_EQ(view.columnsStepper()->text(), QStringLiteral("Columns: 4"));
    EXPECT_EQ(view.rowsStepper()->text(), QStringLiteral("Rows: 3"));
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("12 tiles"));
    EXPECT_EQ(view.mergeButton()->text(), QStringLiteral("Merge Selected (0)"));
    EXPECT_FALSE(view.mergeButton()->isEnabled());
    EXPECT_FALSE(view.mergeMessage()->isVisible());
    EXPECT_EQ(view.size(), QSize(560, 540));
    EXPECT_GE(view.canvas()->height(), 280);
    EXPECT_EQ(view.windowModality(), Qt::WindowModal);
    // Every unit cell sits where the live grid would put it.
    for (const DraftGridCell &cell : view.cells())
        EXPECT_EQ(view.cellButton(cell.id)->geometry(), expectedGeometry(view, cell));

    view.saveButton()->click();
    ASSERT_EQ(d.m.model->layouts().customLayouts().size(), 1);
    const CustomGridLayout saved = d.m.model->layouts().customLayouts().first();
    QList<GridCell> expected;
    // The default units take slots row by row across 4 columns: slot 5 sits at (5 % 4, 5 / 4) =
    // (1, 1).
    for (int slot = 0; slot < 12; ++slot)
        expected.append(gridCell(slot, slot % 4, slot / 4));
    EXPECT_EQ(saved.name, QStringLiteral("New Layout"));
    EXPECT_EQ(saved.columns, 4);
    EXPECT_EQ(saved.rows, 3);
    EXPECT_EQ(saved.cells, expected);
    // Saving makes the new layout the current one and closes the sheet as accepted.
    EXPECT_EQ(d.m.model->layouts().layout(), LayoutSelection::custom(saved.id));
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_FALSE(view.isVisible());
}

// --- Selecting and merging ------------------------------------------------------------------------

struct MergeCase
{
    const char *name;
    QList<Unit> clicks; // units clicked, in a 4 × 3 grid
    std::optional<QRect> merged; // x, y, width, height of the merged cell; none: refused
};

// googletest prints a case with this, so a failure shows its name instead of raw bytes.
void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

class GridDesignerMerge : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(GridDesignerMerge, MergesRectanglesAndRefusesOtherShapesKeepingTheSelection)
{
    const MergeCase c = GetParam();
    Designer d;
    GridDesignerView &view = *d.view;
    const QList<DraftGridCell> before = view.cells();

    // Only the first unit is clicked here, so the merge button can be checked with a single cell
    // selected.
    clickUnit(view, c.clicks.first());
    // One cell is no merge.
    EXPECT_EQ(view.mergeButton()->text(), QStringLiteral("Merge Selected (1)"));
    EXPECT_FALSE(view.mergeButton()->isEnabled());
    clickUnits(view, c.clicks.mid(1));
    // The expected selection is a set built from the clicked units, so click order does not
    // matter; the Square case clicks its units out of order.
    const QSet<QUuid> selection = idsAt(view, c.clicks);
    EXPECT_EQ(view.selected(), selection);
    EXPECT_EQ(view.mergeButton()->text(), QStringLiteral("Merge Selected (%1)").arg(c.clicks.size()));
    ASSERT_TRUE(view.mergeButton()->isEnabled());
    view.mergeButton()->click();

    if (c.merged) {
        // Merging n units removes n-1 cells: the Square case's four clicks leave 12 - 3 = 9.
        const qsizetype expectedCount = 12 - (c.clicks.size() - 1);
        ASSERT_EQ(view.cells().size(), expectedCount);
        EXPECT_EQ(view.countLabel()->text(), QStringLiteral("%1 tiles").arg(expectedCount));
        // A merged cell is appended at the end of the draft.
        const DraftGridCell merged = view.cells().last();
        EXPECT_EQ(QRect(merged.x, merged.y, merged.width, merged.height), *c.merged);
        QAbstractButton *button = view.cellButton(merged.id);
        EXPECT_EQ(button->text(), QStringLiteral("%1×%2").arg(merged.width).arg(merged.height));
        EXPECT_EQ(button->geometry(), expectedGeometry(view, merged));
        EXPECT_TRUE(view.selected().isEmpty());
        EXPECT_FALSE(view.mergeMessage()->isVisible());
        EXPECT_FALSE(view.mergeButton()->isEnabled());
        // The gaps inside the merged cell belong to it: clicking there selects it.
        clickCanvasAt(view, button->geometry().center());
        EXPECT_EQ(view.selected(), QSet<QUuid> { merged.id });
    } else {
        EXPECT_TRUE(view.mergeMessage()->isVisible());
        EXPECT_EQ(view.mergeMessage()->text(), QStringLiteral("Selection must form a solid rectangle"));
        EXPECT_EQ(view.cells(), before);
        EXPECT_EQ(view.selected(), selection);
        EXPECT_EQ(view.countLabel()->text(), QStringLiteral("12 tiles"));
        // Any click on a cell takes the message away.
        clickUnit(view, Unit { 3, 2 });
        EXPECT_FALSE(view.mergeMessage()->isVisible());
        EXPECT_EQ(view.selected().size(), selection.size() + 1);
    }
}

// Each case's name becomes its test's name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    GridDesigner, GridDesignerMerge,
    ::testing::Values(MergeCase { "SideBySide", { { 0, 0 }, { 1, 0 } }, QRect(0, 0, 2, 1) },
                      MergeCase { "Stacked", { { 1, 0 }, { 1, 1 } }, QRect(1, 0, 1, 2) },
                      MergeCase { "Square", { { 2, 2 }, { 1, 1 }, { 2, 1 }, { 1, 2 } }, QRect(1, 1, 2, 2) },
                      MergeCase { "WholeRow", { { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 2 } }, QRect(0, 2, 4, 1) },
                      MergeCase { "LShape", { { 0, 0 }, { 1, 0 }, { 0, 1 } }, std::nullopt },
                      MergeCase { "NotAdjacent", { { 0, 0 }, { 2, 0 } }, std::nullopt },
                      MergeCase { "Diagonal", { { 0, 0 }, { 1, 1 } }, std::nullopt }),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

TEST(GridDesigner, ClickingASelectedCellDeselectsIt)
{
    Designer d;
    clickUnits(*d.view, { { 0, 0 }, { 1, 0 }, { 0, 0 } });
    // (0,0) was clicked twice, which toggles it off, so only (1,0) stays selected.
    EXPECT_EQ(d.view->selected(), idsAt(*d.view, { { 1, 0 } }));
}

TEST(GridDesigner, MergingAMergedCellWithItsNeighboursGrowsItAndTheCountDropsEachTime)
{
    Designer d;
    GridDesignerView &view = *d.view;
    clickUnits(view, { { 0, 0 }, { 1, 0 } });
    view.merge();
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("11 tiles"));
    // The 2 × 1 cell and the two units under it make a 2 × 2.
    clickUnits(view, { { 0, 0 }, { 0, 1 }, { 1, 1 } });
    view.merge();
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("9 tiles"));
    EXPECT_EQ(spans(view).last(), QStringLiteral("2×2"));
    // A selection that cuts through a merged cell is refused: the 2 × 2 overlaps its box.
    clickUnits(view, { { 1, 0 }, { 2, 0 } });
    view.merge();
    EXPECT_TRUE(view.mergeError());
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("9 tiles"));
}

TEST(GridDesigner, TabWalksTheCellsInReadingOrderAndSpaceSelectsTheFocusedOne)
{
    Designer d(bigLeft());
    GridDesignerView &view = *d.view;
    ASSERT_TRUE(showActive(view));
    // Splitting puts the big tile's units at the end of the draft; the keyboard still reads
    // the canvas row by row.
    view.cellButton(view.cells().first().id)->actions().first()->trigger();
    // Focus starts on the Reset button, from which the first Tab reaches the top-left cell.
    view.resetButton()->setFocus();
    QStringList visited;
    for (int i = 0; i < 6; ++i) {
        typeKey(view, Qt::Key_Tab);
        const auto *focused = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
        const auto cell = std::find_if(view.cells().begin(), view.cells().end(), [&](const DraftGridCell &c) {
            return view.cellButton(c.id) == focused;
        });
        ASSERT_NE(cell, view.cells().end()) << i;
        visited.append(QStringLiteral("%1,%2").arg(cell->x).arg(cell->y));
    }
    EXPECT_EQ(visited, (QStringList { "0,0", "1,0", "2,0", "0,1", "1,1", "2,1" }));
    // Space on the focused cell button toggles its selection, as a click would.
    typeKey(view, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    EXPECT_EQ(view.selected(), idsAt(view, { { 2, 1 } }));
    // Backtab steps back from (2,1) to (1,1), the cell before it in reading order.
    typeKey(view, Qt::Key_Backtab, Qt::ShiftModifier);
    typeKey(view, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    EXPECT_EQ(view.selected(), idsAt(view, { { 1, 1 }, { 2, 1 } }));
    // After the last cell comes the merge button, enabled now that two cells are selected.
    typeKey(view, Qt::Key_Tab);
    typeKey(view, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view.mergeButton());
    // Lets the event loop finish pending work, such as removing the split cell's button, before
    // the view goes.
    spinFor(10ms);
}

// --- Resetting and splitting ------------------------------------------------------------------------

TEST(GridDesigner, ChangingTheColumnsOrRowsOrResettingDiscardsMergesSelectionAndMessage)
{
    Designer d;
    GridDesignerView &view = *d.view;
    auto mergeAndFail = [&] {
        // Each round merges (0,0) with (1,0), leaving one cell fewer, then tries (0,1) with (2,1),
        // which are not adjacent, so the message shows.
        const qsizetype units = view.cells().size();
        clickUnits(view, { { 0, 0 }, { 1, 0 } });
        view.mergeButton()->click();
        clickUnits(view, { { 0, 1 }, { 2, 1 } });
        view.mergeButton()->click();
        ASSERT_TRUE(view.mergeError());
        ASSERT_EQ(view.cells().size(), units - 1);
    };
    // A fresh grid has one 1×1 cell per unit, nothing selected, no message, and every button where
    // the live grid would draw it.
    auto isFreshGrid = [&](int columns, int rows) {
        EXPECT_EQ(view.columns(), columns);
        EXPECT_EQ(view.rows(), rows);
        EXPECT_EQ(view.cells().size(), columns * rows);
        EXPECT_TRUE(std::all_of(view.cells().begin(), view.cells().end(), [](const DraftGridCell &cell) {
            return cell.width == 1 && cell.height == 1;
        }));
        EXPECT_EQ(view.countLabel()->text(), QStringLiteral("%1 tiles").arg(columns * rows));
        EXPECT_TRUE(view.selected().isEmpty());
        EXPECT_FALSE(view.mergeMessage()->isVisible());
        EXPECT_EQ(view.mergeButton()->text(), QStringLiteral("Merge Selected (0)"));
        for (const DraftGridCell &cell : view.cells())
            EXPECT_EQ(view.cellButton(cell.id)->geometry(), expectedGeometry(view, cell));
    };

    mergeAndFail();
    // 4 columns become 5; the rows stay 3.
    view.columnsStepper()->stepUp();
    isFreshGrid(5, 3);
    EXPECT_EQ(view.columnsStepper()->text(), QStringLiteral("Columns: 5"));

    mergeAndFail();
    // The rows go from 3 to 2 while the columns stay 5.
    view.rowsStepper()->stepDown();
    isFreshGrid(5, 2);
    EXPECT_EQ(view.rowsStepper()->text(), QStringLiteral("Rows: 2"));

    mergeAndFail();
    // Reset keeps the current columns and rows and only throws away the merges.
    view.resetButton()->click();
    isFreshGrid(5, 2);

    // The steppers stay within 1 to 8.
    view.columnsStepper()->setValue(12);
    view.rowsStepper()->setValue(0);
    isFreshGrid(8, 1);
    view.columnsStepper()->stepUp();
    EXPECT_EQ(view.columns(), 8);
    // Stepping 20 up from 1 row stops at 8.
    view.rowsStepper()->stepBy(20);
    isFreshGrid(8, 8);
}

TEST(GridDesigner, SplittingA2By2GivesFourUnitsAfterTheOthersAndLeavesTheMessage)
{
    Designer d;
    GridDesignerView &view = *d.view;
    // The four units form a 2×2 at (1,1), leaving 9 cells.
    clickUnits(view, { { 1, 1 }, { 2, 1 }, { 1, 2 }, { 2, 2 } });
    view.merge();
    const DraftGridCell square = view.cells().last();
    QAbstractButton *squareButton = view.cellButton(square.id);
    // Only a merged cell has a context menu, with its one item.
    ASSERT_EQ(squareButton->actions().size(), 1);
    EXPECT_EQ(squareButton->actions().first()->text(), QStringLiteral("Split"));
    EXPECT_EQ(squareButton->contextMenuPolicy(), Qt::ActionsContextMenu);
    QAbstractButton *unitButton = view.cellButton(view.cells().first().id);
    EXPECT_TRUE(unitButton->actions().isEmpty());
    EXPECT_EQ(unitButton->contextMenuPolicy(), Qt::NoContextMenu);

    // (0,0) and (3,2) are not adjacent, so this raises the message that the split must leave
    // showing.
    clickUnits(view, { { 0, 0 }, { 3, 2 } });
    view.merge();
    ASSERT_TRUE(view.mergeError());

    squareButton->actions().first()->trigger();
    // The square's four units come back, giving 12 cells again; the eight other units keep the
    // first eight places.
    ASSERT_EQ(view.cells().size(), 12);
    QList<QPoint> tail;
    for (const DraftGridCell &cell : view.cells().mid(8)) {
        EXPECT_EQ(QSize(cell.width, cell.height), QSize(1, 1));
        tail.append(QPoint(cell.x, cell.y));
    }
    // The new units follow reading order inside the square's area.
    EXPECT_EQ(tail, (QList<QPoint> { { 1, 1 }, { 2, 1 }, { 1, 2 }, { 2, 2 } }));
    // The square's id no longer names a cell, so no button is found for it.
    EXPECT_EQ(view.cellButton(square.id), nullptr);
    EXPECT_TRUE(view.selected().isEmpty());
    EXPECT_TRUE(view.mergeMessage()->isVisible());
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("12 tiles"));
    // The split cells are on the canvas and clickable at once.
    clickUnit(view, Unit { 2, 2 });
    EXPECT_EQ(view.selected().size(), 1);
    // The split cell's button goes once the event loop runs.
    spinFor(10ms);
}

// --- Name, Save and Cancel -------------------------------------------------------------------------

TEST(GridDesigner, BlankNameDisablesSaveAndReturnSavesTheNameTrimmed)
{
    Designer d;
    GridDesignerView &view = *d.view;
    // Empty text and text of only spaces or tabs all count as blank.
    for (const char *blank : { "", "   ", "\t \t" }) {
        view.nameField()->setText(QString::fromUtf8(blank));
        EXPECT_FALSE(view.saveButton()->isEnabled()) << '"' << blank << '"';
    }
    view.nameField()->setText(QStringLiteral("  Driveway\t"));
    // Blanks around a name do not make it blank; they are trimmed on save.
    EXPECT_TRUE(view.saveButton()->isEnabled());
    // Only spaces and tabs go: line breaks are part of the name.
    EXPECT_EQ(trimmedBlanks(QStringLiteral(" \nYard\n\t")), QStringLiteral("\nYard\n"));

    // Return in the name field is the sheet's default action.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // The save happens while the key event is handled, so the model can be checked at once.
    QApplication::sendEvent(view.nameField(), &press);
    ASSERT_EQ(d.m.model->layouts().customLayouts().size(), 1);
    EXPECT_EQ(d.m.model->layouts().customLayouts().first().name, QStringLiteral("Driveway"));
    EXPECT_EQ(view.result(), QDialog::Accepted);
}

TEST(GridDesigner, CancelDiscardsTheDraft)
{
    Designer d(bigLeft());
    const QList<CustomGridLayout> before = d.m.model->layouts().customLayouts();
    GridDesignerView &view = *d.view;
    view.nameField()->setText(QStringLiteral("Changed"));
    // Both the rename and the reset live only in the draft.
    view.resetButton()->click();
    view.cancelButton()->click();
    EXPECT_EQ(view.result(), QDialog::Rejected);
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(d.m.model->layouts().customLayouts(), before);
    // This also shows that storing the edited layout in Designer did not make it current.
    EXPECT_EQ(d.m.model->layouts().layout(), LayoutSelection::four());
}

// --- Editing ------------------------------------------------------------------------------------

TEST(GridDesigner, EditingShowsTheMergesAndSavingUnchangedKeepsIdSlotsFavouriteAndCameras)
{
    const CustomGridLayout layout = bigLeft();
    Designer d(layout);
    const LayoutSelection selection = LayoutSelection::custom(layout.id);
    // A favourite mark, the current selection and a camera in slot 2 are set up, and then another
    // layout is made current. A save therefore has to bring the selection back, not just leave it
    // in place.
    d.m.model->layouts().toggleFavorite(selection);
    d.m.model->layouts().setLayout(selection);
    const QUuid camera = d.m.addCamera(QStringLiteral("Gate"));
    d.m.model->layouts().assign(camera, 2);
    d.m.model->layouts().setLayout(LayoutSelection::four());

    GridDesignerView &view = *d.view;
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Edit Layout"));
    EXPECT_EQ(view.nameField()->text(), QStringLiteral("Big left"));
    EXPECT_EQ(view.columnsStepper()->text(), QStringLiteral("Columns: 3"));
    EXPECT_EQ(view.rowsStepper()->text(), QStringLiteral("Rows: 2"));
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("3 tiles"));
    EXPECT_EQ(spans(view), (QStringList { "2×2", "1×1", "1×1" }));
    const DraftGridCell big = view.cells().first();
    EXPECT_EQ(view.cellButton(big.id)->geometry(), expectedGeometry(view, big));
    // The draft names its own cells, never the layout's id.
    EXPECT_NE(big.id, layout.id);

    view.saveButton()->click();
    // An unchanged save stores a layout equal to the original: same id, name, size and slots.
    EXPECT_EQ(d.m.model->layouts().customLayouts(), QList<CustomGridLayout> { layout });
    EXPECT_EQ(d.m.model->layouts().layout(), selection);
    EXPECT_EQ(d.m.model->layouts().favoriteLayouts(), QList<LayoutSelection> { selection });
    // The camera assigned to slot 2 is still there, because no slot number changed.
    EXPECT_EQ(d.m.model->layouts().cameraForSlot(2).value().id, camera);
}

TEST(GridDesigner, SaveNumbersSlotsInReadingOrderWhateverTheDraftOrder)
{
    Designer d(bigLeft());
    GridDesignerView &view = *d.view;
    // Split the big tile (its units go to the end of the draft), then merge its lower row.
    view.cellButton(view.cells().first().id)->actions().first()->trigger();
    clickUnits(view, { { 1, 1 }, { 0, 1 } });
    view.merge();
    ASSERT_EQ(view.cells().size(), 5);
    view.nameField()->setText(QStringLiteral("Rows"));
    view.save();

    ASSERT_EQ(d.m.model->layouts().customLayouts().size(), 1);
    const CustomGridLayout saved = d.m.model->layouts().customLayouts().first();
    // Saving an edit keeps the edited layout's id instead of making a new one.
    EXPECT_EQ(saved.id, d.view->editing()->id);
    EXPECT_EQ(saved.name, QStringLiteral("Rows"));
    // Slots follow each cell's top-left in reading order: (0,0), (1,0), (2,0), then the 2×1 at
    // (0,1), then (2,1).
    EXPECT_EQ(saved.cells,
              (QList<GridCell> { gridCell(0, 0, 0), gridCell(1, 1, 0), gridCell(2, 2, 0),
                                 gridCell(3, 0, 1, 2, 1), gridCell(4, 2, 1) }));
    spinFor(10ms);
}

// --- Through the layout menu --------------------------------------------------------------------

TEST(GridDesigner, LayoutMenuOpensItAsASheetAndTheSavedLayoutIsListedUsedAndEditable)
{
    UITestModel m;
    const QUuid gate = m.addCamera(QStringLiteral("Gate"));
    m.model->layouts().assign(gate, 0);
    MainWindow window(*m.model);
    ASSERT_TRUE(showActive(window));
    LayoutMenu &button = *window.layoutMenu();

    findEntry(*button.layoutMenu(), QStringLiteral("Design New Layout…"))->trigger();
    GridDesignerView *sheet = button.designer();
    ASSERT_NE(sheet, nullptr);
    // The sheet has the main window as parent yet is a window of its own.
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_TRUE(sheet->isWindow());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->editing());
    // A second request while it is open changes nothing.
    findEntry(*button.layoutMenu(), QStringLiteral("Design New Layout…"))->trigger();
    EXPECT_EQ(button.designer(), sheet);

    // A 3 × 3 grid with a 2 × 2 tile in its top-left corner.
    sheet->columnsStepper()->setValue(3);
    sheet->rowsStepper()->setValue(3);
    sheet->nameField()->setText(QStringLiteral("Yard"));
    clickUnits(*sheet, { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } });
    // Four units merge into one, so 9 - 3 = 6 tiles.
    sheet->mergeButton()->click();
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("6 tiles"));
    sheet->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return button.designer() == nullptr; }));

    ASSERT_EQ(m.model->layouts().customLayouts().size(), 1);
    const CustomGridLayout yard = m.model->layouts().customLayouts().first();
    EXPECT_EQ(m.model->layouts().layout(), LayoutSelection::custom(yard.id));
    EXPECT_EQ(button.text(), QStringLiteral("Yard"));
    // The saved layout gets its own entry in the menu, with a submenu.
    QAction *entry = findEntry(*button.layoutMenu(), QStringLiteral("Yard"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->menu(), nullptr);
    // The grid draws one tile per cell, the big one spanning two units and the gap between.
    CameraGridView &grid = *window.grid();
    EXPECT_EQ(grid.cellSlots(), (QList<int> { 0, 1, 2, 3, 4, 5 }));
    // The wait lets the grid lay out its tiles; tile 0 spans two units plus the gap between them,
    // so it is wider than two 1×1 tiles.
    ASSERT_TRUE(waitUntil([&] { return grid.tile(0)->width() > 2 * grid.tile(1)->width(); }));

    // "Edit…" opens the layout as it is, under its own id; Cancel leaves it alone.
    findEntry(*entry->menu(), QStringLiteral("Edit…"))->trigger();
    sheet = button.designer();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->editing());
    EXPECT_EQ(*sheet->editing(), yard);
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Edit Layout"));
    // The draft takes the saved cells in slot order, so the 2×2 at slot 0 comes first.
    EXPECT_EQ(spans(*sheet), (QStringList { "2×2", "1×1", "1×1", "1×1", "1×1", "1×1" }));
    sheet->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return button.designer() == nullptr; }));
    EXPECT_EQ(m.model->layouts().customLayouts(), QList<CustomGridLayout> { yard });
}

// --- Across a restart ------------------------------------------------------------------------------

TEST(GridDesigner, ALayoutSavedThroughTheDesignerIsFoundByAModelBuiltAfterARestart)
{
    // A unique identifier gives this test a settings file of its own.
    const QString identifier
        = QStringLiteral("com.lumora.daze.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A model over the settings file, as the application builds it at start.
    auto start = [&] {
        // Detection defaults stay in memory; only the settings go to the file that the second
        // model reads.
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        return std::make_unique<AppModel>(
            std::make_shared<MemoryCredentialStore>(),
            std::make_shared<SettingsStore>(std::make_shared<SettingsFileStore>(identifier)), false,
            std::move(services));
    };

    CustomGridLayout designed;
    {
        std::unique_ptr<AppModel> model = start();
        GridDesignerView view(model->layouts(), std::nullopt);
        view.show();
        view.columnsStepper()->setValue(3);
        view.rowsStepper()->setValue(3);
        clickUnits(view, { { 1, 1 }, { 2, 1 }, { 1, 2 }, { 2, 2 } });
        view.merge();
        view.nameField()->setText(QStringLiteral("Porch"));
        view.saveButton()->click();
        ASSERT_EQ(model->layouts().customLayouts().size(), 1);
        designed = model->layouts().customLayouts().first();
    }
    // Slot 4 is the 2×2 at (1,1); the units it covers take no slot, and (0,2) follows as slot 5.
    EXPECT_EQ(designed.cells,
              (QList<GridCell> { gridCell(0, 0, 0), gridCell(1, 1, 0), gridCell(2, 2, 0), gridCell(3, 0, 1),
                                 gridCell(4, 1, 1, 2, 2), gridCell(5, 0, 2) }));

    std::unique_ptr<AppModel> restarted = start();
    EXPECT_EQ(restarted->layouts().customLayouts(), QList<CustomGridLayout> { designed });
    EXPECT_EQ(restarted->layouts().layout(), LayoutSelection::custom(designed.id));
    // The restarted model's current grid shape is built from the designed cells.
    EXPECT_EQ(restarted->layouts().gridShape().cells, designed.cells);
    restarted.reset();
    // The settings file is deleted so that later runs start without it.
    QFile::remove(SettingsFileStore::filePath(identifier));
}

} // namespace
