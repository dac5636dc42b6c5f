/*
 * Tests the built-in grid layouts, layout selections and custom grid layouts: tile counts, grid
 * shapes, exact JSON text, round trips, and the error kind and coding path reported for bad input.
 * `written` and `read` wrap the project's JSON serialising and decoding. This lets each test
 * compare compact text literally and feed text straight back in. Equality and hashing are checked
 * through `QSet` sizes.
 */
#include "Model/GridLayout.h"
#include "Model/CustomGridLayout.h"
#include "Model/LayoutSelection.h"
#include "support/TestSupport.h"

#include <QSet>

#include <nlohmann/json.hpp>

using namespace daze;

namespace {

// The output is compared character for character, so key order and spacing are part of what is
// tested.
std::string written(const Json &json)
{
    return serializeJson(json).toStdString();
}

// Decoding failures surface as `JSONDecodingError`, which the tests below catch and inspect.
template<typename T>
T read(const char *text)
{
    return fromJson<T>(parseJson(QByteArray(text)));
}

// Only the seven counts 1, 2, 4, 6, 8, 9 and 16 give a layout. The loop from −1 to 17 also covers
// zero, negatives and the neighbours of each valid count.
TEST(GridLayout, RawValueIsTheTileCountOfTheSevenLayouts)
{
    for (int tiles = -1; tiles <= 17; ++tiles) {
        const auto layout = gridLayoutFromRawValue(tiles);
        const bool builtIn = QList<int> { 1, 2, 4, 6, 8, 9, 16 }.contains(tiles);
        ASSERT_EQ(layout.has_value(), builtIn) << tiles;
        if (layout)
            EXPECT_EQ(rawValue(*layout), tiles);
    }
    EXPECT_EQ(gridLayoutFromRawValue(16), GridLayout::sixteen);
    QList<int> order;
    // `kAllGridLayouts` lists the layouts in ascending tile count.
    for (const GridLayout layout : kAllGridLayouts)
        order.append(rawValue(layout));
    EXPECT_EQ(order, (QList<int> { 1, 2, 4, 6, 8, 9, 16 }));
}

// Each layout is a columns × rows raster filled left to right, then downward: slot s sits at (s %
// columns, s / columns). For sixteen (4 columns), slot 5 is at (1, 1).
TEST(GridLayout, ShapesFillTheirRasterRowByRow)
{
    const std::map<GridLayout, std::pair<int, int>> raster = {
        { GridLayout::one, { 1, 1 } },     { GridLayout::two, { 2, 1 } },   { GridLayout::four, { 2, 2 } },
        { GridLayout::six, { 3, 2 } },     { GridLayout::eight, { 4, 2 } }, { GridLayout::nine, { 3, 3 } },
        { GridLayout::sixteen, { 4, 4 } },
    };
    for (const GridLayout layout : kAllGridLayouts) {
        const GridShape grid = shape(layout);
        EXPECT_EQ(std::pair(grid.columns, grid.rows), raster.at(layout)) << rawValue(layout);
        // Stops the test before the slot loop can read past a short cell list.
        ASSERT_EQ(grid.cells.size(), rawValue(layout));
        for (int slot = 0; slot < grid.cells.size(); ++slot)
            EXPECT_EQ(grid.cells[slot], (GridCell { slot, slot % grid.columns, slot / grid.columns, 1, 1 }));
    }
    EXPECT_EQ(shape(GridLayout::sixteen).cells[5], (GridCell { 5, 1, 1, 1, 1 }));
    EXPECT_EQ(shape(GridLayout::nine).cells[4], (GridCell { 4, 1, 1, 1, 1 })); // the centre
    EXPECT_EQ(shape(GridLayout::two).cells[0], (GridCell { 0, 0, 0, 1, 1 })); // the left tile
}

// A layout is written as a bare integer. Reading refuses counts outside the seven, a quoted
// number, null and the non-integer 4.5.
TEST(GridLayout, JsonIsTheTileCount)
{
    for (const GridLayout layout : kAllGridLayouts) {
        EXPECT_EQ(written(toJson(layout)), std::to_string(rawValue(layout)));
        EXPECT_EQ(read<GridLayout>(written(toJson(layout)).c_str()), layout);
    }
    for (const char *bad : { "5", "0", "17", "\"4\"", "null", "4.5" })
        EXPECT_THROW(read<GridLayout>(bad), JSONDecodingError) << bad;
}

// A fixed id keeps the expected text stable. It is written back in upper case without braces,
// though it was given in lower case.
const QUuid kLayoutId = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));

// The default selection equals `four()`. Reading accepts keys in any order and ignores unknown
// keys such as "x".
TEST(LayoutSelection, WritesKindAndValue)
{
    EXPECT_EQ(LayoutSelection {}, LayoutSelection::four());
    EXPECT_EQ(written(toJson(LayoutSelection::four())), R"({"kind":"standard","value":4})");
    EXPECT_EQ(written(toJson(LayoutSelection::standard(GridLayout::nine))),
              R"({"kind":"standard","value":9})");
    const auto custom = LayoutSelection::custom(kLayoutId);
    const std::string text = written(toJson(custom));
    EXPECT_EQ(text, R"({"kind":"custom","value":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    EXPECT_EQ(read<LayoutSelection>(text.c_str()), custom);
    EXPECT_EQ(read<LayoutSelection>(R"({"value":16,"kind":"standard","x":[]})"),
              LayoutSelection::standard(GridLayout::sixteen));
}

// A bad payload reports the path "value", and an unknown or differently cased kind reports "kind".
// A missing key reports the empty root path, a null custom value is `valueNotFound`, and a
// non-object root is `typeMismatch`. A custom value must be a string that reads as a UUID.
TEST(LayoutSelection, RefusesFormsThatDoNotMatch)
{
    struct Row
    {
        const char *json;
        JSONDecodingError::Kind kind;
        const char *path;
    };
    using Kind = JSONDecodingError::Kind;
    const Row rows[] = {
        { R"({"kind":"standard","value":5})", Kind::dataCorrupted, "value" },
        { R"({"kind":"standard","value":"4"})", Kind::typeMismatch, "value" },
        { R"({"kind":"custom","value":4})", Kind::typeMismatch, "value" },
        { R"({"kind":"custom","value":"layout-1"})", Kind::dataCorrupted, "value" },
        { R"({"kind":"grid","value":4})", Kind::dataCorrupted, "kind" },
        { R"({"kind":"Standard","value":4})", Kind::dataCorrupted, "kind" },
        { R"({"value":4})", Kind::keyNotFound, "" },
        { R"({"kind":"standard"})", Kind::keyNotFound, "" },
        { R"({"kind":"custom","value":null})", Kind::valueNotFound, "value" },
        { "4", Kind::typeMismatch, "" },
    };
    for (const Row &row : rows) {
        try {
            read<LayoutSelection>(row.json);
            // Reached only when `read` did not throw, which makes the row fail.
            ADD_FAILURE() << "read " << row.json;
        } catch (const JSONDecodingError &error) {
            EXPECT_EQ(error.kind(), row.kind) << row.json << ": " << error.what();
            EXPECT_EQ(error.codingPath().text(), row.path) << row.json << ": " << error.what();
        }
    }
}

// `four()` and `standard(four)` count as one element, and two customs with the same id count as
// another, which leaves 3. A standard selection sorts before a custom one. A custom selection has
// an id and no standard layout.
TEST(LayoutSelection, HashesByCaseAndPayload)
{
    const QSet<LayoutSelection> set
        = { LayoutSelection::four(), LayoutSelection::standard(GridLayout::four),
            LayoutSelection::standard(GridLayout::nine), LayoutSelection::custom(kLayoutId),
            LayoutSelection::custom(kLayoutId) };
    EXPECT_EQ(set.size(), 3);
    EXPECT_TRUE(LayoutSelection::four() < LayoutSelection::custom(kLayoutId));
    EXPECT_EQ(LayoutSelection::custom(kLayoutId).customID(), kLayoutId);
    EXPECT_FALSE(LayoutSelection::custom(kLayoutId).standardLayout());
}

// A 3×2 layout with one large tile on the left and two small ones on the right.
const CustomGridLayout kBigLeft { kLayoutId,
                                  QStringLiteral("Big left"),
                                  3,
                                  2,
                                  { GridCell { 0, 0, 0, 2, 2 }, GridCell { 1, 2, 0, 1, 1 },
                                    GridCell { 2, 2, 1, 1, 1 } } };

// Members are written in the order id, name, columns, rows, cells, and each cell as slot, x, y,
// width, height. `shape()` hands back columns, rows and the cells as they are.
TEST(CustomGridLayout, WritesMembersInOrderAndReadsBack)
{
    const std::string text = written(toJson(kBigLeft));
    EXPECT_EQ(text,
              R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Big left","columns":3,"rows":2,)"
              R"("cells":[{"slot":0,"x":0,"y":0,"width":2,"height":2},{"slot":1,"x":2,"y":0,"width":1,)"
              R"("height":1},{"slot":2,"x":2,"y":1,"width":1,"height":1}]})");
    EXPECT_EQ(read<CustomGridLayout>(text.c_str()), kBigLeft);
    EXPECT_EQ(kBigLeft.shape(), (GridShape { 3, 2, kBigLeft.cells }));
}

// Stored layouts are taken as they come: the designer's invariants are not checked on reading.
TEST(CustomGridLayout, ReadsLayoutsThatBreakTheDesignersRules)
{
    // This input has duplicate slots, a negative y, a zero width, zero rows and a blank name. It
    // is read as given, the unknown keys "extra" and "v" are ignored, and the lower-case id is
    // accepted.
    const auto layout = read<CustomGridLayout>(
        R"({"cells":[{"slot":3,"x":5,"y":-1,"width":0,"height":9,"extra":true},{"slot":3,"x":0,"y":0,"width":1,)"
        R"("height":1}],"rows":0,"columns":12,"name":"  ","id":"0f8fad5b-d9cb-469f-a165-70867728950e","v":2})");
    EXPECT_EQ(layout,
              (CustomGridLayout { kLayoutId,
                                  QStringLiteral("  "),
                                  12,
                                  0,
                                  { GridCell { 3, 5, -1, 0, 9 }, GridCell { 3, 0, 0, 1, 1 } } }));
    // An empty cells array is also read without complaint.
    EXPECT_TRUE(
        read<CustomGridLayout>(
            R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"","columns":1,"rows":1,"cells":[]})")
            .cells.isEmpty());
}

// The coding path names where decoding stopped. A missing cells or id member reports the root "".
// An object in place of the array reports "cells", and the second cell lacking a height reports
// "cells[1]". A quoted columns value reports "columns", and a rows value of 3000000000 is refused
// at "rows".
TEST(CustomGridLayout, RefusesMissingOrMistypedMembers)
{
    struct Row
    {
        const char *json;
        const char *path;
    };
    const Row rows[] = {
        { R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","columns":1,"rows":1})", "" },
        { R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","columns":1,"rows":1,"cells":{}})",
          "cells" },
        { R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","columns":1,"rows":1,)"
          R"("cells":[{"slot":0,"x":0,"y":0,"width":1,"height":1},{"slot":1,"x":0,"y":0,"width":1}]})",
          "cells[1]" },
        { R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","columns":"3","rows":1,"cells":[]})",
          "columns" },
        { R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","columns":3,"rows":3000000000,"cells":[]})",
          "rows" },
        { R"({"name":"n","columns":1,"rows":1,"cells":[]})", "" },
    };
    for (const Row &row : rows) {
        try {
            read<CustomGridLayout>(row.json);
            ADD_FAILURE() << "read " << row.json;
        } catch (const JSONDecodingError &error) {
            EXPECT_EQ(error.codingPath().text(), row.path) << row.json << ": " << error.what();
        }
    }
}

// Both equality and the hash include the cell order and the name. Two copies of `kBigLeft` plus
// the reordered layout leave a set of 2.
TEST(CustomGridLayout, EqualityAndHashCoverTheCellsInOrder)
{
    CustomGridLayout reordered = kBigLeft;
    std::swap(reordered.cells[1], reordered.cells[2]);
    EXPECT_NE(reordered, kBigLeft);
    CustomGridLayout renamed = kBigLeft;
    renamed.name = QStringLiteral("Other");
    EXPECT_NE(renamed, kBigLeft);
    EXPECT_EQ((QSet<CustomGridLayout> { kBigLeft, kBigLeft, reordered }.size()), 2);
}

} // namespace
