/*
 * Tests the RTP video path from payloads to pictures. H264Depacketizer and HEVCDepacketizer turn
 * one RTP payload per call into start-code-prefixed units, keeping a partly rebuilt fragmented
 * unit between calls. AccessUnitAssembler groups those units into pictures using the marker bit
 * and timestamp changes, with caps on unit count and size. H264AccessUnit and HEVCAccessUnit then
 * sort a picture's units into parameter sets and length-prefixed slice data. The file also covers
 * AnnexB::split and building VideoParameterSets from SDP format parameters.
 */
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/HEVCDepacketizer.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// Builds the bytes from int literals, each narrowed to a char, so zero bytes survive in a way a C
// string literal would not allow.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Prefixes the four bytes of AnnexB::kStartCode. The depacketizers emit each unit in this form, so
// expected values are built the same way.
QByteArray annexB(const QByteArray &unit)
{
    return QByteArray(AnnexB::kStartCode, 4) + unit;
}

} // namespace

TEST(H264Depacketizer, SingleUnitAndAggregation)
{
    // The H.264 packet type is the low five bits of the first byte. 0x65 is type 5, passed through
    // whole. 0x18 is STAP-A (24), where each unit follows a two-byte big-endian size. Types 25,
    // 26, 27 and 29 yield nothing. When a size overruns the packet, the units already read are
    // kept; a zero first size yields none.
    struct Row
    {
        const char *name;
        QByteArray payload;
        QList<QByteArray> units;
    } rows[] = {
        { "IDR single unit", bytes({ 0x65, 0x88, 0x84 }), { annexB(bytes({ 0x65, 0x88, 0x84 })) } },
        { "empty", {}, {} },
        { "STAP-A SPS+PPS",
          bytes({ 0x18, 0x00, 0x03, 0x67, 0x42, 0x00, 0x00, 0x02, 0x68, 0xCE }),
          { annexB(bytes({ 0x67, 0x42, 0x00 })), annexB(bytes({ 0x68, 0xCE })) } },
        { "STAP-A second size overruns",
          bytes({ 0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x09, 0x68 }),
          { annexB(bytes({ 0x67, 0x42 })) } },
        { "STAP-A first size zero", bytes({ 0x18, 0x00, 0x00, 0x67, 0x42 }), {} },
        { "STAP-B", bytes({ 0x19, 0x00, 0x00, 0x00, 0x01, 0x65 }), {} },
        { "MTAP16", bytes({ 0x1A, 0x00, 0x01, 0x65 }), {} },
        { "MTAP24", bytes({ 0x1B, 0x00, 0x01, 0x65 }), {} },
        { "FU-B", bytes({ 0x1D, 0x85, 0x00, 0x00, 0x01 }), {} },
    };
    for (const Row &row : rows) {
        H264Depacketizer depacketizer;
        // Each row gets a fresh depacketizer so no partial fragment carries over from the row
        // before.
        EXPECT_EQ(depacketizer.depacketize(row.payload), row.units) << row.name;
    }
}

TEST(H264Depacketizer, FragmentsRebuildTheUnitHeader)
{
    H264Depacketizer d;
    // Indicator: F=0, NRI=3, type 28; FU header type 5.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x85, 0x01, 0x02 })).isEmpty());
    // The FU header 0x85 has the start bit (0x80) set, so the depacketizer now holds a partial
    // unit of type 5.
    EXPECT_TRUE(d.isAssemblingFU());
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x05, 0x03 })).isEmpty());
    // The end bit (0x40) completes the unit. Its rebuilt header takes F and NRI from the indicator
    // (0x7C & 0xE0 = 0x60) and the type from the FU header (5), giving 0x65.
    EXPECT_EQ(d.depacketize(bytes({ 0x7C, 0x45, 0x04 })),
              QList { annexB(bytes({ 0x65, 0x01, 0x02, 0x03, 0x04 })) });
    EXPECT_FALSE(d.isAssemblingFU());

    // Start and end in one packet.
    EXPECT_EQ(d.depacketize(bytes({ 0x5C, 0xC1, 0x09 })), QList { annexB(bytes({ 0x41, 0x09 })) });
    // One byte only: nothing.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C })).isEmpty());
}

TEST(H264Depacketizer, FragmentsWithoutStartAreDroppedUntilTheNextStart)
{
    H264Depacketizer d;
    // With no start fragment seen, continuation and end fragments are dropped rather than forming
    // a headless unit.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x05, 0x03 })).isEmpty());
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x45, 0x04 })).isEmpty());
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x81, 0xAA })).isEmpty());
    // An unsupported packet in between leaves the unit being rebuilt alone.
    EXPECT_TRUE(d.depacketize(bytes({ 0x1D, 0x81, 0xFF })).isEmpty());
    // The unit begun by 0x81 (type 1) gets the header 0x60 | 1 = 0x61 and joins the bytes of both
    // fragments.
    EXPECT_EQ(d.depacketize(bytes({ 0x7C, 0x41, 0xBB })), QList { annexB(bytes({ 0x61, 0xAA, 0xBB })) });

    // A lost end fragment: the next start replaces the unfinished unit.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x81, 0x01 })).isEmpty());
    // 0xC5 carries both start and end bits, so it discards the unfinished type-1 unit and emits
    // its own type-5 unit at once.
    EXPECT_EQ(d.depacketize(bytes({ 0x7C, 0xC5, 0x02 })), QList { annexB(bytes({ 0x65, 0x02 })) });
}

TEST(H264Depacketizer, AUnitThatNeverEndsIsDroppedAtTheCap)
{
    H264Depacketizer d;
    const QByteArray chunk = bytes({ 0x7C, 0x05 }) + QByteArray(1024 * 1024, 'x');
    // A start fragment followed by 17 continuations of 1 MiB each; somewhere within that the
    // rebuilt unit passes the cap and is dropped.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x85, 0x00 })).isEmpty());
    for (int i = 0; i < 17; ++i)
        EXPECT_TRUE(d.depacketize(chunk).isEmpty());
    // After the drop no unit is in progress, which is why the following end fragment yields
    // nothing.
    EXPECT_FALSE(d.isAssemblingFU());
    // The end fragment of the dropped unit yields nothing; the next unit comes through.
    EXPECT_TRUE(d.depacketize(bytes({ 0x7C, 0x45, 0x01 })).isEmpty());
    EXPECT_EQ(d.depacketize(bytes({ 0x65, 0x01 })).size(), 1);
}

TEST(HEVCDepacketizer, PacketKinds)
{
    HEVCDepacketizer d;
    // IDR_W_RADL (19) in layer 0, temporal id 1: payload header 62 01 (type 49), FU header 93.
    EXPECT_TRUE(d.depacketize(bytes({ 0x62, 0x01, 0x93, 0xAF })).isEmpty());
    EXPECT_EQ(d.depacketize(bytes({ 0x62, 0x01, 0x53, 0xB0 })),
              QList { annexB(bytes({ 0x26, 0x01, 0xAF, 0xB0 })) });

    // Aggregation packet (48): VPS and SPS.
    EXPECT_EQ(d.depacketize(bytes({ 0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C, 0x00, 0x02, 0x42, 0x01 })),
              (QList { annexB(bytes({ 0x40, 0x01, 0x0C })), annexB(bytes({ 0x42, 0x01 })) }));
    // Single unit (trailing picture, type 1).
    EXPECT_EQ(d.depacketize(bytes({ 0x02, 0x01, 0xD0 })), QList { annexB(bytes({ 0x02, 0x01, 0xD0 })) });
    // Too short, FU of two bytes, PACI (50) and reserved types.
    EXPECT_TRUE(d.depacketize(bytes({ 0x02 })).isEmpty());
    // Two bytes leave no room for an FU header, so nothing happens.
    EXPECT_TRUE(d.depacketize(bytes({ 0x62, 0x01 })).isEmpty());
    // This start fragment opens a new unit that the PACI and reserved packets below leave in
    // place.
    EXPECT_TRUE(d.depacketize(bytes({ 0x62, 0x01, 0x93, 0x01 })).isEmpty());
    EXPECT_TRUE(d.depacketize(bytes({ 0x64, 0x01, 0x00, 0x00 })).isEmpty());
    EXPECT_TRUE(d.depacketize(bytes({ 0x7E, 0x01, 0x00, 0x00 })).isEmpty());
    EXPECT_TRUE(d.isAssemblingFU()); // PACI and reserved types leave the unit being rebuilt
    // The end fragment completes the unit opened by the start fragment above, so exactly one unit
    // comes out.
    EXPECT_EQ(d.depacketize(bytes({ 0x62, 0x01, 0x53, 0x02 })).size(), 1);
}

TEST(H264AccessUnit, SortsUnitsOfAPicture)
{
    const QByteArray sps1 = bytes({ 0x67, 0x42, 0x00, 0x1E });
    const QByteArray sps2 = bytes({ 0x67, 0x64, 0x00, 0x28 });
    const QByteArray pps = bytes({ 0x68, 0xCE, 0x38, 0x80 });
    const QByteArray sei = bytes({ 0x06, 0x05, 0x01, 0x00 });
    const QByteArray idr = bytes({ 0x65, 0x88, 0x84, 0x00, 0x33 });

    // The final element is a bare start code, an empty unit, and adds nothing. Only the IDR slice
    // reaches avccSliceData, behind its four-byte big-endian length 5; SPS, PPS and SEI stay out
    // of it.
    const H264AccessUnit key({ annexB(sps1), annexB(sps2), annexB(pps), annexB(sei), annexB(idr),
                               QByteArray(AnnexB::kStartCode, 4) });
    EXPECT_EQ(key.sps, sps2); // the later SPS replaces the earlier
    EXPECT_EQ(key.pps, pps);
    EXPECT_TRUE(key.isKeyFrame);
    EXPECT_FALSE(key.isDisposable);
    EXPECT_EQ(key.avccSliceData, bytes({ 0, 0, 0, 5 }) + idr);
    EXPECT_EQ(key.parameterSets(), VideoParameterSets::h264(sps2, pps));

    // 0x01 has NRI 0 and type 1, an unreferenced non-IDR slice, so the picture counts as
    // disposable.
    const H264AccessUnit unreferenced({ annexB(bytes({ 0x01, 0x9A, 0x02 })) });
    EXPECT_TRUE(unreferenced.isDisposable);
    EXPECT_FALSE(unreferenced.isKeyFrame);
    // One slice with nonzero NRI (0x41) makes the whole picture non-disposable, even though its
    // other slice is unreferenced.
    const H264AccessUnit referenced(
        { annexB(bytes({ 0x41, 0x9A, 0x02 })), annexB(bytes({ 0x01, 0x9A, 0x03 })) });
    EXPECT_FALSE(referenced.isDisposable);
    // Each three-byte slice is length-prefixed with four bytes: 2 * (4 + 3) = 14.
    EXPECT_EQ(referenced.avccSliceData.size(), 2 * (4 + 3));

    // An SPS without a PPS gives no parameter sets. Having no slice at all, the unit is not
    // disposable and has no coded data.
    const H264AccessUnit spsOnly({ annexB(sps1) });
    EXPECT_FALSE(spsOnly.parameterSets());
    EXPECT_FALSE(spsOnly.isDisposable);
    EXPECT_TRUE(spsOnly.codedData().isEmpty());
}

TEST(HEVCAccessUnit, SortsUnitsOfAPicture)
{
    const QByteArray vps = bytes({ 0x40, 0x01, 0x0C });
    const QByteArray sps = bytes({ 0x42, 0x01, 0x01 });
    const QByteArray pps = bytes({ 0x44, 0x01, 0xC1 });
    const QByteArray cra = bytes({ 0x2A, 0x01, 0xAF, 0x10 });
    const QByteArray trail = bytes({ 0x02, 0x01, 0xD0, 0x11 });
    const QByteArray sei = bytes({ 0x4E, 0x01, 0x05 });

    // With types from (byte0 >> 1) & 0x3F, 0x40, 0x42, 0x44 and 0x4E give 32, 33, 34 and 39, and
    // 0x2A gives 21 (CRA). A CRA makes a key frame, and only the CRA goes into hvccSliceData.
    const HEVCAccessUnit key({ annexB(vps), annexB(sps), annexB(pps), annexB(sei), annexB(cra) });
    EXPECT_TRUE(key.isKeyFrame);
    EXPECT_EQ(key.hvccSliceData, bytes({ 0, 0, 0, 4 }) + cra);
    EXPECT_EQ(key.parameterSets(), VideoParameterSets::hevc(vps, sps, pps));

    // Without a VPS there are no parameter sets. The one-byte unit {0x02} is left out of the slice
    // data; only the TRAIL_R slice (0x02 0x01…) appears.
    const HEVCAccessUnit notKey({ annexB(sps), annexB(pps), annexB(trail), annexB(bytes({ 0x02 })) });
    EXPECT_FALSE(notKey.isKeyFrame);
    EXPECT_FALSE(notKey.parameterSets());
    EXPECT_EQ(notKey.hvccSliceData, bytes({ 0, 0, 0, 4 }) + trail);
}

namespace {

// One RTP packet as the assembler takes it, and a picture as it comes out.
struct Packet
{
    QList<QByteArray> units;
    bool marker;
    std::optional<std::uint32_t> timestamp;
};
using Pictures = std::vector<std::pair<QList<QByteArray>, std::optional<std::uint32_t>>>;

Pictures assemble(AccessUnitAssembler::IsSlice isSlice, const QList<Packet> &packets)
{
    // One assembler is fed every packet in order. The callback may fire inside any push, and each
    // picture's units and timestamp are recorded in the order they come out.
    AccessUnitAssembler assembler(isSlice);
    Pictures pictures;
    for (const Packet &packet : packets) {
        assembler.push(packet.units, packet.marker, packet.timestamp,
                       [&](AccessUnitAssembler::Picture &&picture) {
                           pictures.emplace_back(std::move(picture.units), picture.timestamp);
                       });
    }
    return pictures;
}

} // namespace

TEST(AccessUnitAssembler, PictureEndsAtItsMarkerOrWhereItsTimestampEnds)
{
    const QByteArray sps = annexB(bytes({ 0x67, 0x42 })), pps = annexB(bytes({ 0x68, 0xCE }));
    const QByteArray sei = annexB(bytes({ 0x06, 0x05 })), idr = annexB(bytes({ 0x65, 0x88 }));
    const QByteArray p1 = annexB(bytes({ 0x41, 0x01 })), p2 = annexB(bytes({ 0x41, 0x02 }));
    // HEVC: VPS, SPS, PPS, prefix SEI, IDR_N_LP (19), TRAIL_R (1).
    const QByteArray vps = annexB(bytes({ 0x40, 0x01 })), hsps = annexB(bytes({ 0x42, 0x01 }));
    const QByteArray hpps = annexB(bytes({ 0x44, 0x01 })), hsei = annexB(bytes({ 0x4E, 0x01 }));
    const QByteArray hidr = annexB(bytes({ 0x26, 0x01, 0xAF })), trail = annexB(bytes({ 0x02, 0x01, 0xD0 }));
    // isSlice tells the assembler which units are slices. As the rows show, a timestamp change
    // ends the pending picture only once it holds a slice, even on a packet with no whole unit.
    // Parameter sets and SEI sent ahead instead join the next slice, and the picture takes that
    // slice's timestamp. A marker ends a picture only if something is pending.
    const auto h264 = &H264AccessUnit::isSlice;
    const auto hevc = &HEVCAccessUnit::isSlice;
    struct Row
    {
        const char *name;
        AccessUnitAssembler::IsSlice isSlice;
        QList<Packet> packets;
        Pictures pictures;
    } rows[] = {
        { "H.264 key frame without its marker stays apart from the next picture",
          h264,
          { { { sps, pps }, false, 0 },
            { { idr }, false, 0 },
            { { p1 }, true, 3000 },
            { { p2 }, true, 6000 } },
          { { { sps, pps, idr }, 0 }, { { p1 }, 3000 }, { { p2 }, 6000 } } },
        { "H.264 slices of one timestamp make one picture",
          h264,
          { { { p1 }, false, 0 }, { { p2 }, true, 0 } },
          { { { p1, p2 }, 0 } } },
        { "H.264 parameter sets and SEI sent ahead under another timestamp stay with their picture",
          h264,
          { { { sps, pps }, false, 90 }, { { sei }, false, 95 }, { { idr }, true, 3000 } },
          { { { sps, pps, sei, idr }, 3000 } } },
        { "H.264 SEI of the next picture after a missing marker goes with that picture",
          h264,
          { { { p1 }, false, 0 }, { { sei }, false, 3000 }, { { p2 }, true, 3000 } },
          { { { p1 }, 0 }, { { sei, p2 }, 3000 } } },
        { "H.264 a new timestamp ends the picture also on a packet without a whole unit (FU start)",
          h264,
          { { { p1 }, false, 0 }, { {}, false, 3000 }, { { p2 }, true, 3000 } },
          { { { p1 }, 0 }, { { p2 }, 3000 } } },
        { "H.264 without timestamps only the marker ends a picture",
          h264,
          { { { p1 }, false, std::nullopt }, { { p2 }, true, std::nullopt } },
          { { { p1, p2 }, std::nullopt } } },
        { "H.264 a marker with nothing pending builds nothing",
          h264,
          { { {}, true, 0 }, { { p1 }, true, 3000 } },
          { { { p1 }, 3000 } } },
        { "HEVC key frame without its marker (VLC's clip loop) stays apart from the next picture",
          hevc,
          { { { vps, hsps, hpps }, false, 0 }, { { hidr }, false, 0 }, { { trail }, true, 3000 } },
          { { { vps, hsps, hpps, hidr }, 0 }, { { trail }, 3000 } } },
        { "HEVC parameter sets and SEI sent ahead under another timestamp stay with their picture",
          hevc,
          { { { vps, hsps, hpps, hsei }, false, 90 }, { { hidr }, true, 3000 }, { { trail }, true, 6000 } },
          { { { vps, hsps, hpps, hsei, hidr }, 3000 }, { { trail }, 6000 } } },
    };
    for (const Row &row : rows)
        EXPECT_EQ(assemble(row.isSlice, row.packets), row.pictures) << row.name;
}

TEST(AccessUnitAssembler, CapsHold)
{
    AccessUnitAssembler assembler(&H264AccessUnit::isSlice);
    int pictures = 0;
    const auto count = [&](AccessUnitAssembler::Picture &&picture) {
        // Every picture this test sees carries exactly kMaxAccessUnitUnits units, so the overflow
        // never leaks into it.
        EXPECT_EQ(picture.units.size(), AnnexB::kMaxAccessUnitUnits);
        ++pictures;
    };
    // Ten more units than the cap arrive under one timestamp with no marker. The extras are
    // dropped and counted, and pending stays at the cap.
    for (int i = 0; i < AnnexB::kMaxAccessUnitUnits + 10; ++i)
        assembler.push({ annexB(bytes({ 0x01, 0x02 })) }, false, 0, count);
    EXPECT_EQ(assembler.pending().size(), AnnexB::kMaxAccessUnitUnits);
    EXPECT_EQ(assembler.droppedUnits(), 10);
    // An empty packet with the marker set flushes the capped pending units as one picture.
    assembler.push({}, true, 0, count);
    EXPECT_EQ(pictures, 1);
    // A single unit over kMaxAccessUnitBytes is not kept, so nothing stays pending.
    assembler.push({ QByteArray(AnnexB::kMaxAccessUnitBytes + 1, 'x') }, false, 0, count);
    EXPECT_TRUE(assembler.pending().isEmpty());
}

TEST(AnnexB, SplitNormalisesStartCodes)
{
    const QByteArray stream = bytes({ 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68,
                                      0xCE, 0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x03, 0x01, 0x00 });
    // Three- and four-byte start codes both split units, and each unit is re-prefixed with the
    // four-byte code. The 00 00 03 sequence stays inside its unit, and the trailing zero byte is
    // dropped.
    EXPECT_EQ(AnnexB::split(stream),
              (QList { annexB(bytes({ 0x67, 0x42 })), annexB(bytes({ 0x68, 0xCE })),
                       annexB(bytes({ 0x65, 0x00, 0x00, 0x03, 0x01 })) }));
}

TEST(VideoParameterSets, FromFormatParameters)
{
    using Fmtp = QMap<QString, QString>;
    // sprop-parameter-sets is a comma-separated list of base64 units; the empty entry between the
    // two commas is tolerated.
    const auto h264 = VideoParameterSets::fromH264FormatParameters(
        Fmtp { { "sprop-parameter-sets", "Z0IAHpWoKA9k,,aM48gA==,aM44gA==" } });
    ASSERT_TRUE(h264);
    EXPECT_EQ(h264->asH264()->pps, QByteArray::fromBase64("aM48gA=="));
    // One entry that is not valid base64 makes the whole attribute fail, and a missing attribute
    // fails too.
    EXPECT_FALSE(
        VideoParameterSets::fromH264FormatParameters(Fmtp { { "sprop-parameter-sets", "Z0IAHpWoKA9k,!!" } }));
    EXPECT_FALSE(VideoParameterSets::fromH264FormatParameters(Fmtp {}));

    const Fmtp hevc { { "sprop-vps", "QAEMAf//" },
                      { "sprop-sps", "QgEBAWA=" },
                      { "sprop-pps", "RAHBcrRiQA==" } };
    const auto sets = VideoParameterSets::fromHEVCFormatParameters(hevc);
    ASSERT_TRUE(sets);
    EXPECT_TRUE(sets->isHEVC());
    // HEVC sets never compare equal to H.264 sets.
    EXPECT_NE(*sets, *h264);
    Fmtp noPPS = hevc;
    noPPS.remove("sprop-pps");
    // All three of sprop-vps, sprop-sps and sprop-pps are required; dropping the PPS yields
    // nothing.
    EXPECT_FALSE(VideoParameterSets::fromHEVCFormatParameters(noPPS));
}
