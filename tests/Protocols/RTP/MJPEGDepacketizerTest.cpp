#include "Protocols/RTP/MJPEGDepacketizer.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

QByteArray header(int offset, int type, int q, int width8, int height8)
{
    QByteArray h(8, 0);
    h[1] = char(offset >> 16);
    h[2] = char(offset >> 8);
    h[3] = char(offset);
    h[4] = char(type);
    h[5] = char(q);
    h[6] = char(width8);
    h[7] = char(height8);
    return h;
}

QByteArray tableHeader(const QByteArray &tables)
{
    QByteArray h(4, 0);
    h[2] = char(tables.size() >> 8);
    h[3] = char(tables.size());
    return h + tables;
}

// Body of the first marker segment `marker` in a JPEG file.
QByteArray segment(const QByteArray &jpeg, int marker, int nth = 0)
{
    qsizetype i = 2;
    while (i + 4 <= jpeg.size()) {
        const int m = uchar(jpeg[i + 1]);
        const qsizetype length = qsizetype(uchar(jpeg[i + 2])) << 8 | uchar(jpeg[i + 3]);
        if (m == marker && nth-- == 0)
            return jpeg.mid(i + 4, length - 2);
        if (m == 0xDA)
            break;
        i += 2 + length;
    }
    return {};
}

} // namespace

TEST(MJPEGDepacketizer, TablesFromQuality)
{
    const QByteArray q50 = MJPEGDepacketizer::tables(50);
    EXPECT_EQ(uchar(q50[0]), 16); // factor 100: Annex K unchanged
    EXPECT_EQ(uchar(q50[63]), 99);
    EXPECT_EQ(uchar(q50[64]), 17);
    EXPECT_EQ(uchar(MJPEGDepacketizer::tables(100)[0]), 1); // factor 2: (16*2+50)/100 = 0 -> 1
    EXPECT_EQ(uchar(MJPEGDepacketizer::tables(80)[0]), 6); // factor 40
    EXPECT_EQ(uchar(MJPEGDepacketizer::tables(10)[0]), 80); // factor 500
    for (int q : { 0, 1 }) {
        const QByteArray t = MJPEGDepacketizer::tables(q);
        EXPECT_EQ(t, MJPEGDepacketizer::tables(1));
        EXPECT_EQ(t.count(char(255)), 128) << q; // factor 5000 clamps every entry
    }
}

TEST(MJPEGDepacketizer, InBandTablesAreCachedAcrossPictures)
{
    MJPEGDepacketizer d;
    QByteArray tables = MJPEGDepacketizer::tables(70);
    tables[0] = 42;
    // First picture: Q 255, 128 bytes of tables, two fragments.
    EXPECT_FALSE(d.feed(header(0, 1, 255, 80, 45) + tableHeader(tables) + "abc", false));
    auto jpeg = d.feed(header(3, 1, 255, 80, 45) + "de", true);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(segment(*jpeg, 0xDB), char(0) + tables.left(64));
    EXPECT_EQ(segment(*jpeg, 0xDB, 1), char(1) + tables.mid(64));
    EXPECT_EQ(segment(*jpeg, 0xC0).mid(1, 4), QByteArray::fromHex("016802 80").replace(' ', "")); // 360 x 640
    EXPECT_TRUE(jpeg->endsWith("abcde\xFF\xD9"));
    EXPECT_TRUE(segment(*jpeg, 0xDD).isEmpty());

    // A later picture with table length 0 reuses them.
    jpeg = d.feed(header(0, 1, 255, 80, 45) + tableHeader({}) + "x", true);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(segment(*jpeg, 0xDB), char(0) + tables.left(64));

    // 64 bytes of tables serve both components.
    jpeg = d.feed(header(0, 1, 200, 80, 45) + tableHeader(tables.left(64)) + "x", true);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(segment(*jpeg, 0xDB, 1), char(1) + tables.left(64));

    // Nothing ever cached: no file.
    MJPEGDepacketizer fresh;
    EXPECT_FALSE(fresh.feed(header(0, 1, 255, 80, 45) + tableHeader({}) + "x", true));
    // Announced tables longer than the packet: the picture is dropped.
    EXPECT_FALSE(fresh.feed(header(0, 1, 255, 80, 45) + tableHeader(tables).left(60), true));
}

TEST(MJPEGDepacketizer, RestartMarkersAndTypes)
{
    MJPEGDepacketizer d;
    const QByteArray restart = QByteArray::fromHex("0008ffff");
    auto jpeg = d.feed(header(0, 65, 50, 80, 45) + restart + "scan\xFF\xD9", true);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(segment(*jpeg, 0xDD), QByteArray::fromHex("0008"));
    EXPECT_EQ(uchar(segment(*jpeg, 0xC0)[7]), 0x22);
    EXPECT_TRUE(jpeg->endsWith("scan\xFF\xD9")); // no second EOI
    EXPECT_FALSE(jpeg->endsWith("\xFF\xD9\xFF\xD9"));

    jpeg = d.feed(header(0, 0, 50, 80, 45) + "scan", true);
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(segment(*jpeg, 0xDD).isEmpty());
    EXPECT_EQ(uchar(segment(*jpeg, 0xC0)[7]), 0x21);

    // Type 2 is not understood: the whole picture is ignored.
    EXPECT_FALSE(d.feed(header(0, 2, 50, 80, 45) + "scan", false));
    EXPECT_FALSE(d.feed(header(4, 2, 50, 80, 45) + "more", true));
    // A restart-marker type without its header, zero width, short payloads.
    EXPECT_FALSE(d.feed(header(0, 64, 50, 80, 45) + "ab", true));
    EXPECT_FALSE(d.feed(header(0, 1, 50, 0, 45) + "ab", true));
    EXPECT_FALSE(d.feed("short", true));
}

TEST(MJPEGDepacketizer, LostFragmentAbandonsOnlyThatPicture)
{
    MJPEGDepacketizer d;
    EXPECT_FALSE(d.feed(header(0, 1, 50, 2, 2) + "aaaa", false));
    // Fragment at offset 4 lost.
    EXPECT_FALSE(d.feed(header(8, 1, 50, 2, 2) + "cccc", true));
    EXPECT_FALSE(d.feed(header(12, 1, 50, 2, 2) + "dddd", true));
    const auto next = d.feed(header(0, 1, 50, 2, 2) + "eeee", true);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->endsWith("eeee\xFF\xD9"));
}

TEST(MJPEGDepacketizer, APictureBeyondTheCapIsDropped)
{
    // 24-bit fragment offsets bound a picture near 16 MiB already; the cap catches the last
    // fragment that would take it past.
    MJPEGDepacketizer d;
    const QByteArray chunk(1024 * 1024, 'x');
    for (int i = 0; i < 15; ++i)
        EXPECT_FALSE(d.feed(header(i * int(chunk.size()), 1, 50, 2, 2) + chunk, false));
    EXPECT_FALSE(d.feed(header(15 * int(chunk.size()), 1, 50, 2, 2) + chunk + "x", true));
    // The next picture is taken as usual.
    EXPECT_TRUE(d.feed(header(0, 1, 50, 2, 2) + "ab", true));
}
