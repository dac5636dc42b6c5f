/*
 * Tests BaichuanFrameParser, which accumulates bytes through append() and cuts complete frames out
 * of them with nextFrame(), and checks it against the request builders. frameBytes writes the wire
 * layout by hand: a magic word, then little-endian message ID, body length, message number, status
 * and class, an optional 32-bit payload offset, and the body. nextFrame() returns nothing until a
 * whole frame is buffered and advances readIndex past each frame it returns. It throws on bad data
 * without consuming anything. Consumed bytes are compacted away lazily, on a later append.
 */
#include "Protocols/Reolink/BaichuanFrame.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanRequest.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// Writes the lowest byte first, so 0x0000000A becomes 0A 00 00 00.
QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out.append(char(v >> (8 * i)));
    return out;
}

QByteArray le16(std::uint16_t v)
{
    QByteArray out;
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
    return out;
}

// A frame as a device writes it; `offset` absent writes the 20-byte header.
QByteArray frameBytes(std::uint32_t id, std::uint32_t number, std::uint16_t status, std::uint16_t cls,
                      const QByteArray &body, std::optional<std::uint32_t> offset,
                      std::optional<std::uint32_t> announced = std::nullopt)
{
    // Four 32-bit words and two 16-bit words make the 20-byte header, and the offset word makes it
    // 24. announced overrides the length field so a test can claim a body size that is never sent.
    QByteArray out = QByteArray::fromHex("F0DEBC0A") + le32(id) + le32(announced.value_or(body.size()))
        + le32(number) + le16(status) + le16(cls);
    if (offset)
        out += le32(*offset);
    return out + body;
}

} // namespace

TEST(BaichuanFrameParser, HeaderLengthFollowsTheClass)
{
    struct Row
    {
        const char *name;
        std::uint16_t cls;
        qsizetype header;
    };
    // Only classes 0x6514 and 0x6614 use the 20-byte header; the other three classes here carry
    // the offset word.
    for (const Row &row :
         { Row { "0x6514", 0x6514, 20 }, Row { "0x6614", 0x6614, 20 }, Row { "0x6414", 0x6414, 24 },
           Row { "0x0000", 0x0000, 24 }, Row { "0x6482", 0x6482, 24 } }) {
        const bool shortHeader = row.header == 20;
        const QByteArray body("0123456789");
        const QByteArray bytes = frameBytes(7, 9, 200, row.cls, body,
                                            shortHeader ? std::nullopt : std::optional<std::uint32_t>(4));
        BaichuanFrameParser parser;
        // With all but the last byte there is no frame, and readIndex stays 0, so a partial frame
        // consumes nothing.
        parser.append(bytes.left(bytes.size() - 1));
        EXPECT_FALSE(parser.nextFrame()) << row.name;
        EXPECT_EQ(parser.readIndex(), 0) << row.name;
        parser.append(bytes.right(1));
        const auto frame = parser.nextFrame();
        ASSERT_TRUE(frame) << row.name;
        EXPECT_EQ(parser.readIndex(), row.header + 10) << row.name;
        EXPECT_EQ(frame->messageID, 7u);
        EXPECT_EQ(frame->messageNumber, 9u);
        EXPECT_EQ(frame->status, 200);
        EXPECT_EQ(frame->frameClass, row.cls);
        EXPECT_EQ(frame->body, body);
        EXPECT_EQ(frame->payloadOffset, shortHeader ? std::nullopt : std::optional<std::uint32_t>(4))
            << row.name;
        // With offset 4, the first four body bytes are the extension and the rest is the payload;
        // a short header makes the whole body payload with no extension.
        EXPECT_EQ(frame->payloadBytes(), shortHeader ? body : body.mid(4)) << row.name;
        EXPECT_EQ(frame->extensionBytes(), shortHeader ? QByteArray() : body.left(4)) << row.name;
    }
}

TEST(BaichuanFrameParser, EdgeCasesOfTheBuffer)
{
    // 19 bytes: nothing; 20 bytes of a short header with an empty body: a frame.
    {
        const QByteArray bytes = frameBytes(1, 0, 200, 0x6614, {}, std::nullopt);
        BaichuanFrameParser parser;
        parser.append(bytes.left(19));
        EXPECT_FALSE(parser.nextFrame());
        parser.append(bytes.right(1));
        const auto frame = parser.nextFrame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->body.isEmpty());
        EXPECT_FALSE(frame->payloadOffset);
    }
    // 10 body bytes announced: 30 buffered give nothing and consume nothing, 34 give the frame.
    {
        // 24 header bytes plus 10 body bytes make 34, so 30 buffered bytes are four short.
        const QByteArray bytes = frameBytes(3, 1, 0, 0x6414, QByteArray(10, 'x'), 0);
        BaichuanFrameParser parser;
        parser.append(bytes.left(30));
        EXPECT_FALSE(parser.nextFrame());
        EXPECT_EQ(parser.readIndex(), 0);
        parser.append(bytes.mid(30));
        ASSERT_TRUE(parser.nextFrame());
        EXPECT_EQ(parser.readIndex(), 34);
    }
    // Two frames in one chunk; one frame over three chunks.
    {
        // a is 28 bytes and b is 30. After 5 and then 20 more bytes of b, its 24-byte header is
        // whole but only one body byte has arrived, so nextFrame still fails.
        const QByteArray a = frameBytes(5, 3, 200, 0x6414, "aaaa", 0);
        const QByteArray b = frameBytes(5, 4, 200, 0x6414, "bbbbbb", 2);
        BaichuanFrameParser parser;
        parser.append(a + b.left(5));
        ASSERT_TRUE(parser.nextFrame());
        EXPECT_FALSE(parser.nextFrame());
        parser.append(b.mid(5, 20));
        EXPECT_FALSE(parser.nextFrame());
        parser.append(b.mid(25));
        const auto second = parser.nextFrame();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->messageNumber, 4u);
        // Offset 2 splits "bbbbbb" into two extension bytes and four payload bytes.
        EXPECT_EQ(second->payloadBytes(), QByteArray("bbbb"));
        EXPECT_FALSE(parser.nextFrame());
    }
}

// The offset is the peer's: past the body it leaves no payload and the whole body as extension.
TEST(BaichuanFrameParser, PayloadOffsetPastTheBody)
{
    BaichuanFrameParser parser;
    parser.append(frameBytes(5, 1, 200, 0x6414, "abc", 0xFFFFFFFF));
    const auto frame = parser.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->payloadBytes().isEmpty());
    EXPECT_EQ(frame->extensionBytes(), QByteArray("abc"));
}

TEST(BaichuanFrameParser, BadMagicAndHugeBodiesThrowAndConsumeNothing)
{
    const QByteArray good = frameBytes(5, 1, 200, 0x6414, "abc", 0);
    struct Row
    {
        const char *name;
        QByteArray bytes;
    };
    // Dropping the first byte of a good frame makes the magic word read one byte late. The last
    // two rows announce bodies above Baichuan::maxBodyBytes, which are reported with the same
    // badMagic kind.
    const Row rows[] = {
        { "zero word", QByteArray(24, '\0') },
        { "magic one byte off", good.mid(1) + QByteArray(1, 'x') },
        { "body over 16 MiB", frameBytes(5, 1, 200, 0x6414, {}, 0, 0xFFFFFFF0) },
        { "body just over the cap", frameBytes(5, 1, 200, 0x6414, {}, 0, Baichuan::maxBodyBytes + 1) },
    };
    for (const Row &row : rows) {
        BaichuanFrameParser parser;
        // A good frame is consumed first so that readIndex is non-zero, which shows that the
        // failing call leaves it in place.
        parser.append(good);
        ASSERT_TRUE(parser.nextFrame());
        parser.append(row.bytes);
        const qsizetype before = parser.readIndex();
        try {
            parser.nextFrame();
            ADD_FAILURE() << row.name << ": no error";
        } catch (const BaichuanError &error) {
            EXPECT_EQ(error.kind(), BaichuanError::Kind::badMagic) << row.name;
            EXPECT_EQ(error.userText(), QStringLiteral("Unexpected data from the NVR.")) << row.name;
        }
        EXPECT_EQ(parser.readIndex(), before) << row.name;
    }
}

// Consumed bytes are copied down only after 64 KiB, or when everything was consumed.
TEST(BaichuanFrameParser, CopiesDownOnlyAfter64KiBOrAll)
{
    const QByteArray frame = frameBytes(5, 1, 200, 0x6414, QByteArray(1000, 'm'), 0);
    BaichuanFrameParser parser;
    parser.append(frame + frame.left(10));
    ASSERT_TRUE(parser.nextFrame());
    // So far one 1024-byte frame (24 header plus 1000 body) has been consumed, below
    // kCompactAfter, so this append leaves the consumed bytes in place.
    parser.append(frame.mid(10) + frame.left(10)); // one partly consumed buffer: kept as it is
    EXPECT_EQ(parser.readIndex(), frame.size());
    ASSERT_TRUE(parser.nextFrame());
    qsizetype consumed = parser.readIndex();
    // Each round appends the rest of the current frame plus the start of the next, so exactly one
    // frame completes and readIndex grows by 1024 until it reaches kCompactAfter.
    while (consumed < BaichuanFrameParser::kCompactAfter) {
        parser.append(frame.mid(10) + frame.left(10));
        ASSERT_TRUE(parser.nextFrame());
        EXPECT_EQ(parser.readIndex(), consumed + frame.size());
        consumed = parser.readIndex();
    }
    // Consumption has reached the threshold, so this append first moves the ten unread bytes to
    // the front, and readIndex drops to 0.
    parser.append(frame.mid(10));
    EXPECT_EQ(parser.readIndex(), 0);
    ASSERT_TRUE(parser.nextFrame());
    EXPECT_EQ(parser.availableBytes(), 0);
    parser.append(frame.left(3)); // all consumed: dropped before appending
    EXPECT_EQ(parser.readIndex(), 0);
    EXPECT_EQ(parser.bufferedBytes(), 3);
}

TEST(BaichuanFrameParser, ReadsWhatTheBuildersWrite)
{
    BaichuanFrameParser parser;
    parser.append(BaichuanRequest::versionDetect());
    parser.append(
        *BaichuanRequest::message(123, 3, QByteArray(16, 'k'), QStringLiteral("ext"), QStringLiteral("pay")));
    const auto detect = parser.nextFrame();
    ASSERT_TRUE(detect);
    EXPECT_EQ(detect->status, 0xDC12);
    EXPECT_EQ(detect->frameClass, 0x6514);
    const auto message = parser.nextFrame();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageID, 123u);
    EXPECT_EQ(message->messageNumber, 3u);
    // The texts "ext" and "pay" come back as offset 3 and a 6-byte body, so enciphering keeps each
    // text's length.
    EXPECT_EQ(message->payloadOffset, std::optional<std::uint32_t>(3));
    EXPECT_EQ(message->body.size(), 6);
}
