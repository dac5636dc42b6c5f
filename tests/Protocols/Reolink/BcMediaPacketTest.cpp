/*
 * Checks `BcMediaParser::parse` against hand-built packets laid out as the parser reads them. The
 * cases cover short inputs, audio and unlisted kinds, info packets, video headers with and without
 * extra fields, truncated payloads, and size fields near 2^32. A separate test pins the byte order
 * of `u32`.
 */
#include "Protocols/Reolink/BcMediaPacket.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// Lowest byte first: 640 becomes 80 02 00 00.
QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out.append(char(v >> (8 * i)));
    return out;
}

// The header is kind, codec, payload size, extra size, micro and four zero bytes, followed by the
// extra and payload bytes. `extraSize` lets a row state a size that differs from the extra
// actually present.
QByteArray video(const char *kind, const char *codec, std::uint32_t payloadSize, const QByteArray &extra,
                 std::uint32_t micro, const QByteArray &payload, std::optional<std::uint32_t> extraSize = {})
{
    return QByteArray(kind, 4) + QByteArray(codec, 4) + le32(payloadSize)
        + le32(extraSize.value_or(extra.size())) + le32(micro) + QByteArray(4, '\0') + extra + payload;
}

BcMediaPacket::Video videoOf(bool hevc, bool key, std::uint32_t micro, std::optional<std::uint32_t> unix,
                             const QByteArray &payload)
{
    return BcMediaPacket::Video { hevc, key, micro, unix, payload };
}

} // namespace

TEST(BcMediaParser, Packets)
{
    const QByteArray nal = QByteArray::fromHex("0000000165888400");
    struct Row
    {
        const char *name;
        QByteArray bytes;
        std::optional<BcMediaPacket> expected;
    };
    // The rows expect that "00dc" marks a key frame and "01dc" any other frame, and that only
    // "H265" sets hevc. The first 4 bytes of the extra give the time only on key frames. A stated
    // payload size beyond the data yields what is present. An extra running past the end fails.
    // The sizes 0xFFFFFFFF and 0xFFFFFFF0 must not add up to a small length.
    const Row rows[] = {
        { "seven bytes", QByteArray("00dcH26"), std::nullopt },
        { "audio kind", QByteArray("05wbxxxx"), BcMediaPacket { BcMediaPacket::Audio {} } },
        { "unlisted kind", QByteArray("abcdxxxx"), BcMediaPacket { BcMediaPacket::Other {} } },
        { "info with 17 bytes", QByteArray("1001") + QByteArray(13, '\0'), std::nullopt },
        { "info", QByteArray("1001") + le32(0) + le32(640) + le32(360) + QByteArray("\0\x19", 2),
          BcMediaPacket { BcMediaPacket::Info { 640, 360, 25 } } },
        { "video header cut", QByteArray("00dcH264") + QByteArray(15, '\0'), std::nullopt },
        { "key frame with time", video("00dc", "H264", nal.size(), le32(1709625426), 40000, nal),
          BcMediaPacket { videoOf(false, true, 40000, 1709625426, nal) } },
        { "key frame, extra 8", video("00dc", "H265", nal.size(), le32(7) + le32(9), 1, nal),
          BcMediaPacket { videoOf(true, true, 1, 7, nal) } },
        { "key frame without extra", video("00dc", "H264", nal.size(), {}, 5, nal),
          BcMediaPacket { videoOf(false, true, 5, std::nullopt, nal) } },
        { "other frame with extra 4", video("01dc", "H264", nal.size(), le32(1709625426), 5, nal),
          BcMediaPacket { videoOf(false, false, 5, std::nullopt, nal) } },
        { "payload cut short", video("00dc", "H264", 100, {}, 5, nal),
          BcMediaPacket { videoOf(false, true, 5, std::nullopt, nal) } },
        { "longer than its payload", video("01dc", "H264", 4, {}, 5, nal),
          BcMediaPacket { videoOf(false, false, 5, std::nullopt, nal.left(4)) } },
        { "unknown codec text is H.264", video("01dc", "MJPG", nal.size(), {}, 5, nal),
          BcMediaPacket { videoOf(false, false, 5, std::nullopt, nal) } },
        { "extra past the end", video("01dc", "H264", 0, {}, 5, {}, 8), std::nullopt },
        { "sizes near 2^32", video("00dc", "H264", 0xFFFFFFFF, {}, 5, nal, 0xFFFFFFF0), std::nullopt },
        { "extra ends the packet", video("00dc", "H264", 0xFFFFFFFF, le32(3), 5, {}),
          BcMediaPacket { videoOf(false, true, 5, 3, {}) } },
    };
    // The row name is streamed so that a failure identifies its case.
    for (const Row &row : rows)
        EXPECT_EQ(BcMediaParser::parse(row.bytes), row.expected) << row.name;
}

TEST(BcMediaParser, U32IsLittleEndian)
{
    // Offset 1 skips the aa byte, and 01 02 03 04 read least significant first give 0x04030201.
    EXPECT_EQ(BcMediaParser::u32(QByteArray::fromHex("aa01020304"), 1), 0x04030201u);
}
