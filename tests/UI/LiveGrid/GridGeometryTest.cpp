/*
 * Tests how GridGeometry places grid cells. `cellRect` turns a cell into a rectangle within an
 * area already inside the margin. In these cases its five numbers act as index, column, row,
 * column span and row span, with a 4-point gap between units. `tileGeometry` turns that rectangle
 * into whole pixels shifted by a margin, rounding so every gap on screen stays equal, and grows a
 * cell below the minimum around its centre.
 */
#include "UI/LiveGrid/GridGeometry.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// `area` is what is left inside the margin. `expected` is the exact rectangle, and a spanned cell
// includes the gaps it covers.
struct CellCase
{
    const char *name;
    int columns;
    int rows;
    GridCell cell;
    QSizeF area; // inside the margin
    QRectF expected;
};

void PrintTo(const CellCase &c, std::ostream *os)
{
    *os << c.name;
}

class CellRect : public ::testing::TestWithParam<CellCase>
{
};

// Each coordinate is compared within 1e-9, since thirds of 592 give edges that are not whole
// numbers.
TEST_P(CellRect, SpansUnitsAndTheGapsBetweenThem)
{
    const CellCase c = GetParam();
    const QRectF rect = GridGeometry::cellRect(c.cell, c.columns, c.rows, c.area);
    EXPECT_NEAR(rect.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(rect.y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(rect.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(rect.height(), c.expected.height(), 1e-9);
}

// 808 × 608 points minus the 4-point margin on each side leaves 800 × 600.
INSTANTIATE_TEST_SUITE_P(
    GridGeometry, CellRect,
    ::testing::Values(
        CellCase { "TwoByTwoTopLeft", 2, 2, { 0, 0, 0, 1, 1 }, { 800, 600 }, { 0, 0, 398, 298 } },
        CellCase { "TwoByTwoTopRight", 2, 2, { 1, 1, 0, 1, 1 }, { 800, 600 }, { 402, 0, 398, 298 } },
        CellCase { "TwoByTwoBottomLeft", 2, 2, { 2, 0, 1, 1, 1 }, { 800, 600 }, { 0, 302, 398, 298 } },
        CellCase { "TwoByTwoBottomRight", 2, 2, { 3, 1, 1, 1, 1 }, { 800, 600 }, { 402, 302, 398, 298 } },
        // Three columns of (800 − 8) / 3 = 264 and rows of (600 − 8) / 3 = 197.33…
        CellCase { "SpanTwoByTwoInThreeByThree",
                   3,
                   3,
                   { 0, 0, 0, 2, 2 },
                   { 800, 600 },
                   { 0, 0, 2 * 264 + 4, 2 * (592.0 / 3) + 4 } },
        CellCase { "SpanEndsAtTheFarEdge",
                   3,
                   3,
                   { 1, 1, 1, 2, 2 },
                   { 800, 600 },
                   { 268, 592.0 / 3 + 4, 800 - 268, 600 - (592.0 / 3 + 4) } },
        CellCase { "NoColumns", 0, 2, { 0, 0, 0, 1, 1 }, { 800, 600 }, { 0, 0, 0, 0 } },
        CellCase { "NoRows", 2, 0, { 0, 1, 0, 1, 1 }, { 800, 600 }, { 0, 0, 0, 0 } },
        CellCase { "ZeroSpanHasNoGap", 2, 2, { 0, 0, 0, 0, 1 }, { 800, 600 }, { 0, 0, 0, 298 } }),
    [](const ::testing::TestParamInfo<CellCase> &info) { return std::string(info.param.name); });

// Each tile's left minus the previous tile's right, minus one, must be 4. The last tile's right +
// 1 must equal 4 + 801, the offset plus the whole width, so rounding loses no pixel.
TEST(GridGeometry, TileGeometryRoundsEdgesSoGapsStayEqual)
{
    // 3 columns in 801 points: fractional cells; every gap on screen is 4 pixels.
    const QSizeF area(801, 300);
    int previousRight = -1;
    for (int x = 0; x < 3; ++x) {
        const QRect tile
            = GridGeometry::tileGeometry(GridGeometry::cellRect({ x, x, 0, 1, 1 }, 3, 1, area), { 4, 4 });
        if (previousRight >= 0)
            EXPECT_EQ(tile.left() - previousRight - 1, 4) << "gap before column " << x;
        previousRight = tile.right();
    }
    EXPECT_EQ(previousRight + 1, 4 + 801);
}

// A 40×30 cell is below the minimum, so the tile grows to 80×60 and keeps the cell's centre.
TEST(GridGeometry, TileBelowTheMinimumIsCentredOnItsCell)
{
    const QRect tile = GridGeometry::tileGeometry(QRectF(100, 100, 40, 30));
    EXPECT_EQ(tile.size(), QSize(80, 60));
    EXPECT_EQ(tile.center(), QRect(100, 100, 40, 30).center());
}

} // namespace
