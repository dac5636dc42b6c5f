// The media connection's bodies and record parser, and the Annex B split the live channel uses
// on a record's video.
#include "Protocols/NVR/NVRMediaCodec.h"
#include "Protocols/RTP/AnnexB.h"
#include "support/TestSupport.h"

#include <QtEndian>

#include <cstring>

using namespace daze;
using Kind = NVRMediaCodec::MediaCodecError::Kind;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Builds a zeroed record of `size` bytes with `magic` in bytes 0–3 and, when there is room,
// lengthField little-endian at byte 12.
QByteArray record(std::uint32_t lengthField, qsizetype size, const char *magic = "FSFM")
{
    QByteArray out(size, '\0');
    std::memcpy(out.data(), magic, 4);
    if (size >= 16)
        qToLittleEndian(lengthField, out.data() + 12);
    return out;
}

} // namespace

// openVideoBody writes three little-endian 32-bit values: 3, 772 (0x304) and 1. talkDataBody is
// 968 bytes in these cases: channel and length as 32-bit values, then a 960-byte PCM area,
// zero-filled. So 1000 bytes are cut to 960, and 100 bytes leave 860 zeros.
TEST(NVRMediaCodec, RequestBodies)
{
    EXPECT_EQ(NVRMediaCodec::openVideoBody(3, 772, 1), hex("030000000403000001000000"));
    EXPECT_EQ(NVRMediaCodec::cameraIndexBody(7), hex("07000000"));

    const QByteArray pcm(100, '\x5A');
    const QByteArray body = NVRMediaCodec::talkDataBody(2, pcm);
    ASSERT_EQ(body.size(), 968);
    EXPECT_EQ(body.left(8), hex("0200000064000000"));
    EXPECT_EQ(body.mid(8, 100), pcm);
    EXPECT_EQ(body.mid(108), QByteArray(860, '\0'));

    QByteArray long_(1000, '\0');
    for (int i = 0; i < long_.size(); ++i)
        long_[i] = char(i);
    const QByteArray cut = NVRMediaCodec::talkDataBody(2, long_);
    ASSERT_EQ(cut.size(), 968);
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(cut.constData() + 4), 960u);
    EXPECT_EQ(cut.mid(8), long_.left(960));
    EXPECT_EQ(NVRMediaCodec::talkDataBody(0, {}).mid(4), QByteArray(964, '\0'));
}

// The record header is 52 bytes, and the encoded bytes follow it. The length at byte 12 must equal
// what follows, 55 - 52 = 3 here, and a bare 52-byte header gives empty encoded data.
TEST(NVRMediaCodec, RecordFieldsAtTheirOffsets)
{
    QByteArray bytes = record(3, 55);
    bytes[6] = 'I';
    bytes[7] = char(5);
    qToLittleEndian<std::uint32_t>(0x01020304, bytes.data() + 8);
    qToLittleEndian<std::uint64_t>(0x1112131415161718ull, bytes.data() + 16);
    qToLittleEndian<std::uint64_t>(0x2122232425262728ull, bytes.data() + 24);
    qToLittleEndian<std::uint16_t>(1280, bytes.data() + 32);
    qToLittleEndian<std::uint16_t>(720, bytes.data() + 34);
    qToLittleEndian<std::uint32_t>(25, bytes.data() + 36);
    bytes[52] = 'a';
    bytes[53] = 'b';
    bytes[54] = 'c';
    const NVRMediaCodec::VideoFrame frame = NVRMediaCodec::parseVideoFrame(bytes);
    const NVRMediaCodec::VideoFrame expected {
        5, 'I', 0x01020304, 1280, 720, 25, 0x1112131415161718ull, 0x2122232425262728ull, QByteArray("abc")
    };
    EXPECT_EQ(frame, expected);
    EXPECT_FALSE(frame.isAudio());
    EXPECT_TRUE(NVRMediaCodec::parseVideoFrame(record(0, 52)).encoded.isEmpty());
}

// Records shorter than 52 bytes or without "FSFM" are bad headers. With 60 bytes, 8 follow the
// header, so a length of 7, 9 or 0xFFFFFFFF is a mismatch.
TEST(NVRMediaCodec, BrokenRecordsAreRefused)
{
    struct Row
    {
        const char *name;
        QByteArray bytes;
        Kind kind;
    } rows[] = {
        { "51 bytes", record(0, 51), Kind::invalidFrameHeader },
        { "empty", {}, Kind::invalidFrameHeader },
        { "wrong magic", record(0, 52, "FSFX"), Kind::invalidFrameHeader },
        { "length says 9 of 8", record(9, 60), Kind::encodedLengthMismatch },
        { "length says 7 of 8", record(7, 60), Kind::encodedLengthMismatch },
        { "length far beyond", record(0xFFFFFFFF, 60), Kind::encodedLengthMismatch },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            NVRMediaCodec::parseVideoFrame(row.bytes);
            ADD_FAILURE() << "parsed";
        } catch (const NVRMediaCodec::MediaCodecError &error) {
            EXPECT_EQ(error.kind(), row.kind);
        }
    }
}

// The recorder's video goes through the common splitter, which normalises the start codes.
TEST(NVRMediaCodec, AnnexBSplitOfRecordVideo)
{
    // Three-byte start codes come out as four-byte ones. An empty unit between back-to-back start
    // codes is dropped, as are bytes before the first start code, and input without a start code
    // gives no units.
    struct Row
    {
        const char *input;
        QList<QByteArray> units;
    } rows[] = {
        { "000001AA00000001BB", { hex("00000001AA"), hex("00000001BB") } },
        { "000001000001CC", { hex("00000001CC") } },
        { "FF000001DD", { hex("00000001DD") } },
        { "AABB", {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(AnnexB::split(hex(row.input)), row.units);
    }
}
