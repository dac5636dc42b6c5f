/*
 * Tests how CameraGridView places and reuses tile widgets for the model's layouts: cell geometry
 * for built-in and custom rasters, the separate focus layer for a focused slot, a slot's video
 * following its tile between layers, and tiles keeping their identity per slot across layout
 * changes. Each test builds a GridFixture, changes the model's layouts or live state and checks
 * the grid synchronously, waiting only where frames must be painted.
 */
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/UITestModel.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace daze::test;

namespace {

// m is declared before grid because grid is initialised from m.model, and members are built in
// declaration order.
struct GridFixture
{
    UITestModel m;
    CameraGridView grid { LiveGridParts::of(*m.model) };

    // The 808 × 608 default leaves an 800 × 600 inside after a 4-point margin on each side, which
    // gives round cell sizes.
    explicit GridFixture(QSize size = { 808, 608 })
    {
        grid.resize(size);
        grid.show();
    }
};

TEST(CameraGridView, FourTilesIn808By608SitInTheirCellsWithFourPointGaps)
{
    GridFixture f;
    ASSERT_EQ(f.grid.cellSlots(), (QList<int> { 0, 1, 2, 3 }));
    // The 800 × 600 inside the margin, shifted by the 4-point margin.
    EXPECT_EQ(f.grid.tile(0)->geometry(), QRect(4, 4, 398, 298));
    // Worked numbers: 800 less one 4-point gap is 796, halved gives 398, so the second column
    // starts at 4 + 398 + 4 = 406. Rows work the same way: (600 − 4) / 2 = 298, and the second row
    // starts at 306.
    EXPECT_EQ(f.grid.tile(1)->geometry(), QRect(406, 4, 398, 298));
    EXPECT_EQ(f.grid.tile(2)->geometry(), QRect(4, 306, 398, 298));
    EXPECT_EQ(f.grid.tile(3)->geometry(), QRect(406, 306, 398, 298));
}

TEST(CameraGridView, CustomLayoutCellsSpanTheGapsTheyCover)
{
    GridFixture f;
    const QUuid id = QUuid::createUuid();
    // A 3 × 3 raster: one 2 × 2 cell and five units around it.
    CustomGridLayout layout { id, QStringLiteral("Big and small"), 3, 3, {} };
    // The first value of each cell is its slot, so tile(0) is the 2 × 2 cell and tile(5) is the
    // bottom-right unit.
    layout.cells = { { 0, 0, 0, 2, 2 }, { 1, 2, 0, 1, 1 }, { 2, 2, 1, 1, 1 },
                     { 3, 0, 2, 1, 1 }, { 4, 1, 2, 1, 1 }, { 5, 2, 2, 1, 1 } };
    f.m.model->layouts().saveCustomLayout(layout);
    f.m.model->layouts().setLayout(LayoutSelection::custom(id));
    ASSERT_EQ(f.grid.cellSlots().size(), 6);
    const QRect big = f.grid.tile(0)->geometry();
    const QRect unit = f.grid.tile(5)->geometry();
    EXPECT_EQ(big.topLeft(), QPoint(4, 4));
    // 800 less two gaps gives 792 / 3 = 264 per unit, so the big cell is 2 × 264 + 4 = 532. Height
    // gives 592 / 3, which does not divide evenly, hence the tolerance of 1.
    EXPECT_NEAR(big.width(), 2 * unit.width() + 4, 1);
    EXPECT_NEAR(big.height(), 2 * unit.height() + 4, 1);
    // right() is x + width − 1, so the last unit ends flush with the inner edge at 808 − 4 − 1 =
    // 803.
    EXPECT_EQ(unit.right(), 808 - 4 - 1);
    EXPECT_EQ(unit.bottom(), 608 - 4 - 1);
}

TEST(CameraGridView, ShapeWithoutRasterShowsNoTilesAndDoesNotFail)
{
    GridFixture f;
    const QUuid id = QUuid::createUuid();
    f.m.model->layouts().saveCustomLayout(
        { id, QStringLiteral("Broken"), 0, 2, { { 0, 0, 0, 1, 1 }, { 1, 0, 1, 1, 1 } } });
    f.m.model->layouts().setLayout(LayoutSelection::custom(id));
    // The slots still come from the cells, so both tiles exist; with a zero raster dimension they
    // stay hidden.
    ASSERT_EQ(f.grid.cellSlots(), (QList<int> { 0, 1 }));
    EXPECT_FALSE(f.grid.tile(0)->isVisible());
    EXPECT_FALSE(f.grid.tile(1)->isVisible());
}

TEST(CameraGridView, FocusedSlotIsAloneInTheFocusLayerAndReturnsToItsCell)
{
    GridFixture f;
    CameraTileView *other = f.grid.tile(1);
    // Focusing takes slot 3's tile out of the cell layer, so tile(3) is null while the other tiles
    // stay the same objects. The cell layer is hidden, and the focused tile fills the whole 800 ×
    // 600 inside with a 3-point border.
    f.m.model->live().setFocusedSlot(3);
    EXPECT_EQ(f.grid.tile(3), nullptr) << "slot 3 exists twice";
    EXPECT_EQ(f.grid.tile(1), other) << "the other tiles were rebuilt";
    EXPECT_FALSE(f.grid.cellLayer()->isVisible());
    ASSERT_NE(f.grid.focusedTile(), nullptr);
    EXPECT_EQ(f.grid.focusedTile()->slot(), 3);
    EXPECT_TRUE(f.grid.focusedTile()->isFocused());
    EXPECT_TRUE(f.grid.focusedTile()->isVisible());
    EXPECT_EQ(f.grid.focusedTile()->geometry(), QRect(4, 4, 800, 600));
    EXPECT_EQ(f.grid.focusedTile()->borderWidth(), 3);

    // Clearing focus brings a slot-3 tile back into its cell with the 1-point border, and the cell
    // layer is shown again.
    f.m.model->live().setFocusedSlot(std::nullopt);
    EXPECT_EQ(f.grid.focusedTile(), nullptr);
    EXPECT_TRUE(f.grid.cellLayer()->isVisible());
    ASSERT_NE(f.grid.tile(3), nullptr);
    EXPECT_FALSE(f.grid.tile(3)->isFocused());
    EXPECT_EQ(f.grid.tile(3)->geometry(), QRect(406, 306, 398, 298));
    EXPECT_EQ(f.grid.tile(3)->borderWidth(), 1);
}

TEST(CameraGridView, TheSlotsVideoFollowsItsTileIntoTheFocusLayerAndBack)
{
    GridFixture f;
    QList<QUuid> cameras;
    // Each assigned camera gets its own fake source, which is found in made by camera id.
    for (int slot = 0; slot < 4; ++slot) {
        cameras.append(f.m.addCamera(QStringLiteral("Camera %1").arg(slot)));
        f.m.model->layouts().assign(cameras.last(), slot);
    }
    FakeVideoSource *focusedSource = f.m.sources->made.value(cameras[3]);
    FakeVideoSource *otherSource = f.m.sources->made.value(cameras[1]);
    ASSERT_TRUE(focusedSource && otherSource);
    // Both sources push a frame every 20 ms, and at least two painted frames per tile are required
    // before focusing, so later counts start from tiles that are known to be playing.
    focusedSource->startPushing(makeFrame(320, 180, Qt::green), std::chrono::milliseconds(20));
    otherSource->startPushing(makeFrame(320, 180, Qt::blue), std::chrono::milliseconds(20));
    auto surface
        = [](CameraTileView *tile) { return tile && tile->video() ? tile->video()->surface() : nullptr; };
    VideoSurface *other = surface(f.grid.tile(1));
    ASSERT_TRUE(waitUntil(
        [&] { return surface(f.grid.tile(3))->paintedFrames() >= 2 && other->paintedFrames() >= 2; }));

    f.m.model->live().setFocusedSlot(3);
    // The source starts a new stream while the grid's old tile of slot 3 still waits to be deleted.
    focusedSource->reconnect();
    // The focused tile must have its own surface on the same source and must keep painting after
    // the reconnect, even though slot 3's old tile is not yet deleted.
    VideoSurface *focused = surface(f.grid.focusedTile());
    ASSERT_NE(focused, nullptr);
    ASSERT_TRUE(waitUntil([&] { return focused->paintedFrames() >= 3; }))
        << "the focused tile shows no video";
    EXPECT_EQ(focused->source(), focusedSource);

    f.m.model->live().setFocusedSlot(std::nullopt);
    VideoSurface *back = surface(f.grid.tile(3));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(waitUntil([&] { return back->paintedFrames() >= 3; })) << "slot 3 shows no video in its cell";
    // The tiles that stayed in the grid play on once it is shown again.
    const quint64 before = other->paintedFrames();
    ASSERT_TRUE(waitUntil([&] { return other->paintedFrames() >= before + 3; }));
    focusedSource->stopPushing();
    otherSource->stopPushing();
}

TEST(CameraGridView, TilesKeepTheirIdentityPerSlotAcrossLayouts)
{
    GridFixture f;
    QList<CameraTileView *> before;
    for (int slot = 0; slot < 4; ++slot)
        before.append(f.grid.tile(slot));
    // Going from four to nine tiles reuses the widgets of slots 0–3; going down to one tile leaves
    // slot 0's tile filling the whole inside.
    f.m.model->layouts().setLayout(LayoutSelection::standard(GridLayout::nine));
    ASSERT_EQ(f.grid.cellSlots().size(), 9);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(f.grid.tile(slot), before[slot]);
    f.m.model->layouts().setLayout(LayoutSelection::standard(GridLayout::one));
    ASSERT_EQ(f.grid.cellSlots(), QList<int> { 0 });
    EXPECT_EQ(f.grid.tile(0)->geometry(), QRect(4, 4, 800, 600));
}

} // namespace
