/*
 * Tests `CustomLayoutEditing`'s `unitGrid`, `merge` and `split` on lists of `DraftGridCell`.
 * Helper functions turn plain x, y, width, height arrays into cells with fresh random ids and back
 * again, so expectations are written as geometry only. `expectKeptThenNew` checks the id rule
 * separately. `merge` and `split` run as parameterised tables, each case named by its `name`
 * field.
 */
#include "Model/CustomLayoutEditing.h"
#include "support/TestSupport.h"

#include <array>
#include <vector>

using namespace daze;

namespace {

using Rect = std::array<int, 4>; // x, y, width, height

// Strips the ids so results can be compared by position and size alone.
std::vector<Rect> rects(const QList<DraftGridCell> &cells)
{
    std::vector<Rect> result;
    for (const DraftGridCell &cell : cells)
        result.push_back({ cell.x, cell.y, cell.width, cell.height });
    return result;
}

// Each cell gets a newly made `QUuid`, so ids are unique within the list and unseen by any earlier
// list.
QList<DraftGridCell> cellsAt(const std::vector<Rect> &rects)
{
    QList<DraftGridCell> cells;
    for (const Rect &r : rects)
        cells.append(DraftGridCell { QUuid::createUuid(), r[0], r[1], r[2], r[3] });
    return cells;
}

QSet<QUuid> ids(const QList<DraftGridCell> &cells)
{
    QSet<QUuid> result;
    for (const DraftGridCell &cell : cells)
        result.insert(cell.id);
    return result;
}

// The cells carried over keep their ids and order; every cell made anew has an id never seen before.
void expectKeptThenNew(const QList<DraftGridCell> &before, const QList<DraftGridCell> &after,
                       qsizetype keptCount)
{
    // The loops below index `after` up to `keptCount`, so a shorter result must stop the test
    // here.
    ASSERT_GE(after.size(), keptCount);
    const QSet<QUuid> oldIds = ids(before);
    for (qsizetype i = 0; i < keptCount; ++i)
        EXPECT_TRUE(oldIds.contains(after[i].id)) << "cell " << i;
    for (qsizetype i = keptCount; i < after.size(); ++i)
        EXPECT_FALSE(oldIds.contains(after[i].id)) << "cell " << i;
    // A set smaller than the list would mean two cells in the result share an id.
    EXPECT_EQ(ids(after).size(), after.size());
}

// `unitGrid(columns, rows)` puts cell i at (i % columns, i / columns). With 4 columns, index 4
// lands at (0, 1). A zero or negative dimension gives an empty list.
TEST(CustomLayoutEditing, UnitGridRunsRowByRow)
{
    const auto grid = CustomLayoutEditing::unitGrid(4, 3);
    ASSERT_EQ(grid.size(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(rects({ grid[i] })[0], (Rect { i % 4, i / 4, 1, 1 }));
    EXPECT_EQ(rects({ grid[4] })[0], (Rect { 0, 1, 1, 1 }));
    EXPECT_EQ(ids(grid).size(), 12);
    EXPECT_TRUE(CustomLayoutEditing::unitGrid(0, 3).isEmpty());
    EXPECT_TRUE(CustomLayoutEditing::unitGrid(3, 0).isEmpty());
    EXPECT_TRUE(CustomLayoutEditing::unitGrid(-2, 2).isEmpty());
}

// `selected` picks cells by index. `extraUnknownId` adds an id that no cell has, and an `expected`
// of `nullopt` means `merge` must refuse.
struct MergeCase
{
    const char *name;
    std::vector<Rect> cells;
    std::vector<int> selected; // indices into cells
    bool extraUnknownId;
    std::optional<std::vector<Rect>> expected;
};

class Merge : public ::testing::TestWithParam<MergeCase>
{
};

// On success the unselected cells come first, in their original order, and the single merged cell
// comes last. That is why `keptCount` is size − 1.
TEST_P(Merge, GivesKeptCellsThenTheMergedOne)
{
    const MergeCase &row = GetParam();
    const auto cells = cellsAt(row.cells);
    QSet<QUuid> selection;
    for (int index : row.selected)
        selection.insert(cells[index].id);
    if (row.extraUnknownId)
        selection.insert(QUuid::createUuid());

    const auto merged = CustomLayoutEditing::merge(cells, selection);
    ASSERT_EQ(merged.has_value(), row.expected.has_value());
    if (!merged)
        return;
    EXPECT_EQ(rects(*merged), *row.expected);
    // Only the last cell may carry a new id. Every cell before it must keep an id it had before.
    expectKeptThenNew(cells, *merged, merged->size() - 1);
}

// A 3×3 unit grid, indices row by row.
const std::vector<Rect> kGrid3
    = { { 0, 0, 1, 1 }, { 1, 0, 1, 1 }, { 2, 0, 1, 1 }, { 0, 1, 1, 1 }, { 1, 1, 1, 1 },
        { 2, 1, 1, 1 }, { 0, 2, 1, 1 }, { 1, 2, 1, 1 }, { 2, 2, 1, 1 } };

// Builds the expected `merge` output: the 3×3 grid minus the merged indices, in order, followed by
// `tail`. For removed {0, 1} with tail {0, 0, 2, 1}, that gives the seven unit cells from index 2
// onward, then the 2×1 cell.
std::vector<Rect> gridWithout(std::initializer_list<int> removed, std::vector<Rect> tail)
{
    std::vector<Rect> result;
    for (int i = 0; i < int(kGrid3.size()); ++i) {
        if (std::find(removed.begin(), removed.end(), i) == removed.end())
            result.push_back(kGrid3[i]);
    }
    result.insert(result.end(), tail.begin(), tail.end());
    return result;
}

// `merge` succeeds when two or more selected cells fill their bounding box exactly. The selection
// order does not matter, and ids no cell has are ignored, as the Column case shows. An L shape, a
// gap, a single cell and an empty selection are all refused. A 2×2 cell plus two unit cells
// combine into 3×2. Cells whose extents reach the int maximum must be refused without the box
// arithmetic overflowing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        MergeCase { "SideBySide", kGrid3, { 0, 1 }, false, gridWithout({ 0, 1 }, { { 0, 0, 2, 1 } }) },
        MergeCase { "SelectedInReverseListOrder",
                    kGrid3,
                    { 5, 4 },
                    false,
                    gridWithout({ 4, 5 }, { { 1, 1, 2, 1 } }) },
        MergeCase {
            "TwoByTwoBlock", kGrid3, { 4, 5, 7, 8 }, false, gridWithout({ 4, 5, 7, 8 }, { { 1, 1, 2, 2 } }) },
        MergeCase { "Column", kGrid3, { 2, 5, 8 }, true, gridWithout({ 2, 5, 8 }, { { 2, 0, 1, 3 } }) },
        MergeCase { "LShape", kGrid3, { 0, 1, 3 }, false, std::nullopt },
        MergeCase { "GapInRow", kGrid3, { 0, 2 }, false, std::nullopt },
        MergeCase { "SingleCell", kGrid3, { 4 }, false, std::nullopt },
        MergeCase { "SingleCellAndUnknownId", kGrid3, { 4 }, true, std::nullopt },
        MergeCase { "NothingSelected", kGrid3, {}, true, std::nullopt },
        MergeCase { "BigCellWithUnit",
                    { { 0, 0, 2, 2 }, { 2, 0, 1, 1 }, { 2, 1, 1, 1 } },
                    { 0, 1, 2 },
                    false,
                    std::vector<Rect> { { 0, 0, 3, 2 } } },
        // Selected cells that overlap each other can fill the box's area while another cell sits in it.
        MergeCase { "UnselectedCellInsideBox",
                    { { 0, 0, 1, 1 }, { 0, 0, 1, 1 }, { 1, 0, 1, 1 } },
                    { 0, 1 },
                    false,
                    std::nullopt },
        MergeCase { "HugeCellsDoNotOverflow",
                    { { 0, 0, 2147483647, 2147483647 }, { -5, 0, 5, 1 } },
                    { 0, 1 },
                    false,
                    std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// A `target` of −1 splits an id that no cell has. `keptCount` is how many leading cells of the
// result must keep their old ids.
struct SplitCase
{
    const char *name;
    std::vector<Rect> cells;
    int target; // index into cells, -1 for an id no cell has
    std::vector<Rect> expected;
    qsizetype keptCount;
};

class Split : public ::testing::TestWithParam<SplitCase>
{
};

// With an unknown id, `split` returns the input unchanged, ids included.
TEST_P(Split, GivesOtherCellsThenUnitCells)
{
    const SplitCase &row = GetParam();
    const auto cells = cellsAt(row.cells);
    const QUuid id = row.target >= 0 ? cells[row.target].id : QUuid::createUuid();
    const auto result = CustomLayoutEditing::split(cells, id);
    EXPECT_EQ(rects(result), row.expected);
    if (row.target < 0)
        EXPECT_EQ(result, cells);
    else
        expectKeptThenNew(cells, result, row.keptCount);
}

// `split` removes the target and appends unit cells covering its rectangle row by row, after the
// cells that remain. In TwoByTwo, the target (1, 1, 2, 2) gives (1,1), (2,1), (1,2), (2,2), placed
// after the other two cells. A zero-width target gives no unit cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase { "TwoByTwo",
                    { { 0, 0, 1, 3 }, { 1, 1, 2, 2 }, { 1, 0, 2, 1 } },
                    1,
                    { { 0, 0, 1, 3 },
                      { 1, 0, 2, 1 },
                      { 1, 1, 1, 1 },
                      { 2, 1, 1, 1 },
                      { 1, 2, 1, 1 },
                      { 2, 2, 1, 1 } },
                    2 },
        SplitCase { "UnitCellGoesToTheEnd",
                    { { 0, 0, 1, 1 }, { 1, 0, 1, 1 } },
                    0,
                    { { 1, 0, 1, 1 }, { 0, 0, 1, 1 } },
                    1 },
        SplitCase { "ZeroWidthLeavesNothing", { { 0, 0, 0, 2 }, { 1, 0, 1, 1 } }, 0, { { 1, 0, 1, 1 } }, 1 },
        SplitCase {
            "UnknownId", { { 0, 0, 2, 1 }, { 0, 1, 2, 1 } }, -1, { { 0, 0, 2, 1 }, { 0, 1, 2, 1 } }, 2 },
        SplitCase { "EmptyList", {}, -1, {}, 0 }),
    [](const auto &info) { return std::string(info.param.name); });

// Every cell carrying the target id is removed, but only the first cell's rectangle is split. (0,
// 0, 2, 1) becomes (0,0) and (1,0), and the (5, 5) cell disappears.
TEST(CustomLayoutEditing, SplitDropsEveryCellSharingTheIdAndSplitsTheFirst)
{
    auto cells = cellsAt({ { 0, 0, 2, 1 }, { 5, 5, 1, 1 }, { 0, 1, 1, 1 } });
    cells[1].id = cells[0].id;
    const auto result = CustomLayoutEditing::split(cells, cells[0].id);
    EXPECT_EQ(rects(result), (std::vector<Rect> { { 0, 1, 1, 1 }, { 0, 0, 1, 1 }, { 1, 0, 1, 1 } }));
}

} // namespace
