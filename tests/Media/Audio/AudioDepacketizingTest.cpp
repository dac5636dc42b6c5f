#include "Media/Audio/AACDepacketizer.h"
#include "Media/Audio/G711.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace daze {
namespace {

AACConfig hbrConfig(int sizeLength = 13, int indexLength = 3, int indexDeltaLength = 3)
{
    AACConfig config;
    config.audioSpecificConfig = QByteArray::fromHex("1408");
    config.sampleRate = 16000;
    config.sizeLength = sizeLength;
    config.indexLength = indexLength;
    config.indexDeltaLength = indexDeltaLength;
    return config;
}

// An AAC-hbr payload: AU headers of 13-bit sizes and 3-bit zero indices, then `data`.
QByteArray hbrPayload(const std::vector<int> &sizes, const QByteArray &data)
{
    const int bits = int(sizes.size()) * 16;
    QByteArray payload;
    payload.append(char(bits >> 8)).append(char(bits & 0xFF));
    for (const int size : sizes) {
        const int header = size << 3;
        payload.append(char(header >> 8)).append(char(header & 0xFF));
    }
    return payload + data;
}

QByteArray filler(int size, char first = 'a')
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(first + i % 20);
    return bytes;
}

TEST(G711, ExpandsByTheG711Rules)
{
    EXPECT_EQ(G711::muLaw()[0xFF], 0);
    EXPECT_EQ(G711::muLaw()[0x7F], 0);
    EXPECT_EQ(G711::muLaw()[0x00], -32124);
    EXPECT_EQ(G711::muLaw()[0x80], 32124);
    EXPECT_EQ(G711::aLaw()[0xD5], 8);
    EXPECT_EQ(G711::aLaw()[0x55], -8);
    EXPECT_EQ(G711::aLaw()[0x00], -5504);
    EXPECT_EQ(G711::aLaw()[0x80], 5504);
    // Both laws are odd functions of the code: the sign bit alone flips the sample.
    for (int code = 0; code < 128; ++code) {
        EXPECT_EQ(G711::muLaw()[code], -G711::muLaw()[code | 0x80]) << code;
        EXPECT_EQ(G711::aLaw()[code], -G711::aLaw()[code | 0x80]) << code;
    }
}

TEST(AACDepacketizer, SplitsWholeUnits)
{
    AACDepacketizer depacketizer(hbrConfig());
    // One header: 13-bit size 8, index 0.
    const QByteArray one = QByteArray::fromHex("00100040") + filler(8);
    EXPECT_EQ(depacketizer.feed(one, true, 1), QList<QByteArray> { filler(8) });

    // Headers length 32: sizes 4 and 6, then 10 data bytes.
    const QByteArray data = filler(10);
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 4, 6 }, data), true, 2),
              (QList<QByteArray> { data.left(4), data.mid(4, 6) }));

    // Cutting stops at the first size that the data cannot hold, and at a size of 0.
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 4, 9, 2 }, data), true, 3), QList<QByteArray> { data.left(4) });
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 4, 0, 2 }, data), true, 4), QList<QByteArray> { data.left(4) });
}

TEST(AACDepacketizer, GivesNothing_ForShortOrHeaderlessPayloads)
{
    AACDepacketizer depacketizer(hbrConfig());
    EXPECT_TRUE(depacketizer.feed(QByteArray(), true, 1).isEmpty());
    EXPECT_TRUE(depacketizer.feed(QByteArray::fromHex("00"), true, 1).isEmpty());
    // Announces 16 header bits but carries one byte of them.
    EXPECT_TRUE(depacketizer.feed(QByteArray::fromHex("001000"), true, 1).isEmpty());
    // No header at all: nothing to cut.
    EXPECT_TRUE(depacketizer.feed(QByteArray::fromHex("0000") + filler(8), true, 1).isEmpty());
    // 12 header bits cannot hold a 13-bit size.
    EXPECT_TRUE(depacketizer.feed(QByteArray::fromHex("000C0040") + filler(8), true, 1).isEmpty());
    EXPECT_FALSE(depacketizer.isCollecting());
}

TEST(AACDepacketizer, JoinsFragments_AtTheMarker)
{
    AACDepacketizer depacketizer(hbrConfig());
    const QByteArray unit = filler(1000);
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.left(400)), false, 7).isEmpty());
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.mid(400, 400)), false, 7).isEmpty());
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 1000 }, unit.mid(800)), true, 7), QList<QByteArray> { unit });
    EXPECT_FALSE(depacketizer.isCollecting());
}

TEST(AACDepacketizer, DropsUnit_WhenMiddleFragmentIsLost)
{
    AACDepacketizer depacketizer(hbrConfig());
    const QByteArray unit = filler(1000);
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.left(400)), false, 7).isEmpty());
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.mid(800)), true, 7).isEmpty());
    EXPECT_FALSE(depacketizer.isCollecting());
    // The next unit is not affected.
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 8 }, filler(8)), true, 8), QList<QByteArray> { filler(8) });
}

TEST(AACDepacketizer, StartsAfresh_WhenLastFragmentIsLost)
{
    // Without the timestamp check the next packet's bytes would complete the lost unit.
    AACDepacketizer depacketizer(hbrConfig());
    const QByteArray unit = filler(1000);
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.left(500)), false, 7).isEmpty());
    const QByteArray next = filler(600, 'A');
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 600 }, next), true, 8), QList<QByteArray> { next });

    // A new fragmented unit also replaces the old one.
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 1000 }, unit.left(500)), false, 9).isEmpty());
    EXPECT_TRUE(depacketizer.feed(hbrPayload({ 900 }, next.left(500)), false, 10).isEmpty());
    EXPECT_EQ(depacketizer.feed(hbrPayload({ 900 }, filler(400, 'k')), true, 10),
              QList<QByteArray> { next.left(500) + filler(400, 'k') });
}

TEST(AACDepacketizer, RefusesFragmentedUnits_AboveTheCap)
{
    AACDepacketizer depacketizer(hbrConfig(16, 0, 0));
    const int tooLarge = int(AACDepacketizer::kMaxAccessUnitBytes) + 1;
    QByteArray payload = QByteArray::fromHex("0010");
    payload.append(char(tooLarge >> 8)).append(char(tooLarge & 0xFF));
    EXPECT_TRUE(depacketizer.feed(payload + filler(100), false, 1).isEmpty());
    EXPECT_FALSE(depacketizer.isCollecting());
}

TEST(AACDepacketizer, ReadsWideAndNarrowHeaderFields)
{
    // 32-bit sizes, no index fields: the widest headers a config may announce.
    AACDepacketizer wide(hbrConfig(32, 0, 0));
    QByteArray payload = QByteArray::fromHex("0040"
                                             "00000003"
                                             "00000002");
    EXPECT_EQ(wide.feed(payload + filler(5), true, 1),
              (QList<QByteArray> { filler(5).left(3), filler(5).mid(3) }));

    // 6-bit sizes and 2-bit indices (RFC 3640 low bit rate layout read as hbr): headers
    // packed across byte boundaries, padded to whole bytes.
    AACDepacketizer narrow(hbrConfig(6, 2, 2));
    // Headers: size 3 idx 0, size 2 delta 0, size 1 delta 0 = 24 bits.
    const QByteArray headers = QByteArray::fromHex("0018"
                                                   "0C0804");
    EXPECT_EQ(narrow.feed(headers + filler(6), true, 1),
              (QList<QByteArray> { filler(6).left(3), filler(6).mid(3, 2), filler(6).mid(5, 1) }));
}

} // namespace
} // namespace daze
