#include "Protocols/Reolink/ReolinkTalkAudio.h"

#include <gtest/gtest.h>

#include <vector>

using namespace daze;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

struct BlockRow
{
    const char *name;
    std::vector<std::int16_t> samples;
    const char *block;
};

class IMAADPCMBlocks : public testing::TestWithParam<BlockRow>
{
};

// Worked out by hand from the step table: a rise of 100 from 0 at step 7 saturates codes 4|2|1,
// a fall is the same with the sign bit; the second code of a pair goes to the high nibble.
TEST_P(IMAADPCMBlocks, EncodeAsTheAlgorithmSays)
{
    const BlockRow &row = GetParam();
    EXPECT_EQ(IMAADPCM::encodeBlock(row.samples).toHex(), QByteArray(row.block)) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IMAADPCMBlocks,
    testing::Values(BlockRow { "Empty", {}, "" },
                    BlockRow { "OneSampleIsTheHeaderAlone", { -2 }, "feff0000" },
                    BlockRow { "TwoSamplesLowNibble", { 0, 100 }, "0000000007" },
                    BlockRow { "FallSetsTheSignBit", { 0, -100 }, "000000000f" },
                    BlockRow { "ThreeSamplesPackOneByte", { 0, 100, -100 }, "00000000f7" },
                    BlockRow { "OddCountPadsTheHighNibble", { -300, 1000, 2000, -5 }, "d4fe00007707" },
                    BlockRow { "ExtremesClampThePredictor", { 32767, -32768, 32767 }, "ff7f00002f" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(IMAADPCM, EqualSamplesGiveZeroCodesAndTheHeader)
{
    const std::vector<std::int16_t> chunk(1025, std::int16_t(-1234));
    const QByteArray block = IMAADPCM::encodeBlock(chunk);
    ASSERT_EQ(block.size(), 516);
    EXPECT_EQ(block.left(4), hex("2efb0000"));
    EXPECT_EQ(block.mid(4), QByteArray(512, '\0'));
}

TEST(IMAADPCM, TablesAreThePublishedOnes)
{
    EXPECT_EQ(IMAADPCM::steps.front(), 7);
    EXPECT_EQ(IMAADPCM::steps.back(), 32767);
    for (std::size_t i = 1; i < IMAADPCM::steps.size(); ++i)
        EXPECT_LT(IMAADPCM::steps[i - 1], IMAADPCM::steps[i]);
    for (int code = 0; code < 16; ++code)
        EXPECT_EQ(IMAADPCM::indexChanges[std::size_t(code)], (code & 7) < 4 ? -1 : 2 * ((code & 7) - 3));
}

TEST(BcMediaADPCM, FullBlockPacketHasNoPadding)
{
    const QByteArray block(516, char(0x5A));
    const QByteArray packet = BcMediaADPCM::packet(block);
    ASSERT_EQ(packet.size(), 528);
    EXPECT_EQ(packet.left(12), QByteArray("01wb") + hex("0802080200010001"));
    EXPECT_EQ(packet.mid(12), block);
}

TEST(BcMediaADPCM, ShortBlockIsPaddedToEightWithAZeroHalfBlock)
{
    const QByteArray block = hex("0000000007");
    const QByteArray packet = BcMediaADPCM::packet(block);
    ASSERT_EQ(packet.size(), 24);
    EXPECT_EQ(packet.left(17), QByteArray("01wb") + hex("0900090000010000") + block);
    EXPECT_EQ(packet.mid(17), QByteArray(7, '\0'));
}

} // namespace
