#include "Protocols/RTP/SPSReader.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

using namespace daze;

namespace {

// A NAL unit from its header byte and the rest written as bits ("0" and "1"; others ignored),
// padded with ones to whole bytes.
QByteArray unitFromBits(char header, const QString &bits)
{
    QByteArray unit(1, header);
    int used = 0;
    unsigned char byte = 0;
    for (QChar c : bits) {
        if (c != u'0' && c != u'1')
            continue;
        byte = byte << 1 | (c == u'1');
        if (++used == 8) {
            unit.append(char(byte));
            used = 0;
            byte = 0;
        }
    }
    if (used)
        unit.append(char(byte << (8 - used) | ((1 << (8 - used)) - 1)));
    return unit;
}

} // namespace

// A corrupt scaling list may carry a delta of any 32-bit size; the reader must get past it
// without overflowing (caught by UBSan) and give no size for such a set.
TEST(SPSReader, ScalingListDeltaFarOutOfRange_IsReadWithoutOverflow)
{
    const QString largestPositiveDelta = QString(31, u'0') + u'1' + QString(30, u'1') + u'0';
    const QString largestNegativeDelta = QString(31, u'0') + u'1' + QString(30, u'1') + u'1';
    for (const QString &delta : { largestPositiveDelta, largestNegativeDelta }) {
        // profile_idc 100, constraints 0, level 30, sps id 0, chroma 4:2:0, bit depths 8,
        // no bypass, a scaling matrix whose first list starts with the delta.
        const QByteArray sps = unitFromBits(
            0x67, QStringLiteral("01100100 00000000 00011110 1 010 1 1 0 1 1") + delta + QString(64, u'1'));
        EXPECT_EQ(SPSReader::h264PictureSize(sps), std::nullopt);
    }
}
