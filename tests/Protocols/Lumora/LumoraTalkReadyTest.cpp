/*
 * Checks two small readers used by the talk channel: LumoraTalkReady::parse, driven by a table of
 * JSON texts that must either yield the exact rate and chunk pair or be refused, and
 * LumoraTalkSocket::statusInErrorText, which pulls an HTTP status out of a socket's error message.
 * The parse rows show the bounds: both numbers must be positive JSON integers, and the chunk may
 * equal the rate but not exceed it. Extra members and member order do not matter. Any other type,
 * a non-object or an over-long text is refused.
 */
#include "Protocols/Lumora/LumoraTalkReady.h"
#include "Protocols/Lumora/LumoraTalkSocket.h"

#include <gtest/gtest.h>

using namespace daze;

namespace {

// One parameter row. `name` becomes the test's suffix through the name generator at the end of the
// instantiation, so each name must be unique and made only of letters, digits and underscores.
struct ReadyRow
{
    const char *name;
    QByteArray text;
    // nullopt means parse must refuse the text. A value means parse must return exactly that pair.
    std::optional<LumoraTalkReady> expected;
};

class LumoraTalkReadyParse : public testing::TestWithParam<ReadyRow>
{
};

TEST_P(LumoraTalkReadyParse, AcceptsOnlyTheBoundedReadyObject)
{
    // The whole optional is compared at once, so a refused row fails if parse returns any value,
    // and an accepted row fails on either number.
    EXPECT_EQ(LumoraTalkReady::parse(GetParam().text), GetParam().expected);
}

// Pairs of rows that show each bound: TopRate accepts chunk 192000 at rate 192000, while
// ChunkLongerThanASecond refuses 8001 at rate 8000. FloatRate and TextRate show that 16000.0 and
// "16000" are not read as integers. UnsignedOverflow uses the largest 64-bit unsigned value.
// TooLong is valid JSON padded with 64 KiB of filler, so only its length refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraTalkReadyParse,
    testing::Values(
        ReadyRow { "Ready", R"({"type":"ready","sample_rate":16000,"chunk_samples":320})",
                   LumoraTalkReady { 16000, 320 } },
        ReadyRow { "MoreMembersAreFine", R"({"chunk_samples":1,"x":[1],"type":"ready","sample_rate":1})",
                   LumoraTalkReady { 1, 1 } },
        ReadyRow { "TopRate", R"({"type":"ready","sample_rate":192000,"chunk_samples":192000})",
                   LumoraTalkReady { 192000, 192000 } },
        ReadyRow { "OtherType", R"({"type":"hello","sample_rate":16000,"chunk_samples":320})", std::nullopt },
        ReadyRow { "RateZero", R"({"type":"ready","sample_rate":0,"chunk_samples":320})", std::nullopt },
        ReadyRow { "NoChunk", R"({"type":"ready","sample_rate":16000})", std::nullopt },
        ReadyRow { "HugeRate", R"({"type":"ready","sample_rate":1000000000,"chunk_samples":320})",
                   std::nullopt },
        ReadyRow { "ChunkLongerThanASecond", R"({"type":"ready","sample_rate":8000,"chunk_samples":8001})",
                   std::nullopt },
        ReadyRow { "NegativeChunk", R"({"type":"ready","sample_rate":8000,"chunk_samples":-5})",
                   std::nullopt },
        ReadyRow { "UnsignedOverflow",
                   R"({"type":"ready","sample_rate":18446744073709551615,"chunk_samples":1})", std::nullopt },
        ReadyRow { "FloatRate", R"({"type":"ready","sample_rate":16000.0,"chunk_samples":320})",
                   std::nullopt },
        ReadyRow { "TextRate", R"({"type":"ready","sample_rate":"16000","chunk_samples":320})",
                   std::nullopt },
        ReadyRow { "NotAnObject", R"([{"type":"ready"}])", std::nullopt },
        ReadyRow { "BrokenJSON", R"({"type":"ready",)", std::nullopt },
        ReadyRow { "TooLong",
                   R"({"type":"ready","sample_rate":16000,"chunk_samples":320,"pad":")"
                       + QByteArray(64 * 1024, 'x') + R"("})",
                   std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// Qt 6.4 puts a refused upgrade's status only into the socket's error text.
TEST(LumoraTalkSocket, ReadsTheUpgradeStatusFromQtsErrorText)
{
    // The full message form, with a class prefix before the phrase. The three digits after "status
    // code: " are the result.
    EXPECT_EQ(LumoraTalkSocket::statusInErrorText(QStringLiteral(
                  "QWebSocketPrivate::processHandshake: Unhandled http status code: 409 (Conflict).")),
              409);
    // The same phrase without the prefix is also found.
    EXPECT_EQ(
        LumoraTalkSocket::statusInErrorText(QStringLiteral("Unhandled http status code: 403 (Forbidden).")),
        403);
    // A message without the phrase gives nullopt rather than a guessed status.
    EXPECT_EQ(LumoraTalkSocket::statusInErrorText(QStringLiteral("Connection refused")), std::nullopt);
    // Four digits give nullopt, so 4090 is never cut down to 409.
    EXPECT_EQ(LumoraTalkSocket::statusInErrorText(QStringLiteral("Unhandled http status code: 4090 (x).")),
              std::nullopt);
}

} // namespace
