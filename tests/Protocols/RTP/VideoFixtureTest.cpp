// Depacketising checked against streams made by GStreamer's payloaders, unit by unit against
// the encoder's own output (tests/data/video/make-fixtures.sh).
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/HEVCDepacketizer.h"
#include "Protocols/RTP/MJPEGDepacketizer.h"
#include "support/RTPCapture.h"
#include "support/TestSupport.h"

#include <map>

using namespace daze;

namespace {

// One captured clip per test instance. name picks the fixture files and hevc picks the
// depacketizer and the slice rule. size and keyFrames are the expected picture dimensions and the
// number of key pictures over the whole clip.
struct Clip
{
    const char *name;
    bool hevc;
    PictureSize size;
    int keyFrames;
};

// Builds video/<name>.<suffix> under the test data directory. For example, ("hevc", "rtp") gives
// video/hevc.rtp.
QString fixture(const char *name, const char *suffix)
{
    return test::testDataPath(QStringLiteral("video/%1.%2").arg(QLatin1String(name), QLatin1String(suffix)));
}

// The byte at kStartCodeSize is the NAL header that follows the start code. H.264 keeps the unit
// type in the low five bits and HEVC in bits one to six. The accepted values are each codec's
// parameter-set types.
bool isParameterSet(const QByteArray &unit, bool hevc)
{
    const auto header = uchar(unit[AnnexB::kStartCodeSize]);
    if (hevc)
        return ((header >> 1) & 0x3F) >= 32 && ((header >> 1) & 0x3F) <= 34;
    return (header & 0x1F) == 7 || (header & 0x1F) == 8;
}

class VideoFixture : public testing::TestWithParam<Clip>
{
};

} // namespace

// Each depacketized unit must equal the next unit of the encoder's stream, and next counts how far
// that match has got. A unit out of step passes only if it is a parameter set the encoder also
// wrote somewhere.
TEST_P(VideoFixture, UnitsMatchTheEncoderOutputAndPicturesMatchItsFrames)
{
    const Clip clip = GetParam();
    const QList<RTPPacket> packets = test::readRTPCapture(fixture(clip.name, "rtp"));
    const QList<QByteArray> reference = AnnexB::split(test::readFile(fixture(clip.name, "es")));
    const qsizetype frames = test::readFrameMD5s(fixture(clip.name, "framemd5")).size();
    ASSERT_FALSE(packets.isEmpty());
    ASSERT_FALSE(reference.isEmpty());

    H264Depacketizer h264;
    HEVCDepacketizer hevc;
    // The assembler is given the codec's own slice predicate, and it is fed every packet's units
    // together with that packet's marker and timestamp.
    AccessUnitAssembler assembler(clip.hevc ? &HEVCAccessUnit::isSlice : &H264AccessUnit::isSlice);
    qsizetype next = 0;
    int pictures = 0;
    int keyFrames = 0;
    std::optional<PictureSize> size;
    for (const RTPPacket &packet : packets) {
        const QList<QByteArray> units
            = clip.hevc ? hevc.depacketize(packet.payload) : h264.depacketize(packet.payload);
        for (const QByteArray &unit : units) {
            if (next < reference.size() && unit == reference[next]) {
                ++next;
                continue;
            }
            // The payloader repeats parameter sets of its own (config-interval=-1).
            ASSERT_TRUE(isParameterSet(unit, clip.hevc) && reference.contains(unit))
                << "unit " << next << " of " << clip.name << " differs";
        }
        // The callback runs for each picture the assembler hands out. The codec's access-unit
        // class reads the picture for parameter sets and a key-frame flag. size keeps the
        // dimensions from the latest picture that carried parameter sets.
        assembler.push(units, packet.marker, packet.timestamp, [&](AccessUnitAssembler::Picture &&picture) {
            ++pictures;
            std::optional<VideoParameterSets> sets;
            bool key;
            if (clip.hevc) {
                HEVCAccessUnit unit(picture.units);
                sets = unit.parameterSets();
                key = unit.isKeyFrame;
            } else {
                H264AccessUnit unit(picture.units);
                sets = unit.parameterSets();
                key = unit.isKeyFrame;
            }
            keyFrames += key;
            if (sets)
                size = sets->pictureSize();
        });
    }
    // Every encoder unit must have been matched in order, and the picture count must equal the
    // number of frame entries in the framemd5 file.
    EXPECT_EQ(next, reference.size());
    EXPECT_EQ(pictures, frames);
    EXPECT_EQ(keyFrames, clip.keyFrames);
    EXPECT_EQ(size, clip.size);
}

INSTANTIATE_TEST_SUITE_P(Payloaders, VideoFixture,
                         testing::Values(Clip { "h264-bframes", false, { 160, 120 }, 2 },
                                         Clip { "h264-sliced", false, { 320, 180 }, 2 },
                                         Clip { "h264-longgop", false, { 64, 64 }, 1 },
                                         Clip { "hevc", true, { 160, 120 }, 2 }),
                         [](const auto &info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so "h264-bframes" becomes "h264bframes".
                             return QString::fromLatin1(info.param.name).remove('-').toStdString();
                         });

namespace {

// Marker segments of a JPEG file up to and including SOS, by marker; and the scan after it.
struct JPEGParts
{
    // A multimap is used because one file can hold several segments with the same marker, such as
    // more than one DQT.
    std::multimap<int, QByteArray> segments;
    QByteArray scan;
};

// The walk starts at offset 2, past SOI. A segment length counts its own two bytes but not the
// marker, so for a segment at i the body is length − 2 bytes from i + 4, and the next marker sits
// at i + 2 + length. After SOS (0xDA), the rest of the file, entropy-coded data and EOI, becomes
// scan. The walk stops early if fewer than four bytes remain or the next byte is not 0xFF.
JPEGParts partsOf(const QByteArray &jpeg)
{
    JPEGParts parts;
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xFF) {
        const int marker = uchar(jpeg[i + 1]);
        const qsizetype length = qsizetype(uchar(jpeg[i + 2])) << 8 | uchar(jpeg[i + 3]);
        parts.segments.emplace(marker, jpeg.mid(i + 4, length - 2));
        i += 2 + length;
        if (marker == 0xDA) {
            parts.scan = jpeg.mid(i);
            break;
        }
    }
    return parts;
}

// The stream is cut wherever an EOI (FF D9) is directly followed by an SOI (FF D8). stop falls
// just after the EOI, so each piece keeps its own end marker and the next piece starts at its SOI.
// The last piece runs to the end of the stream, and an empty stream gives no files.
QList<QByteArray> splitJPEGs(const QByteArray &stream)
{
    QList<QByteArray> files;
    qsizetype start = 0;
    while (start < stream.size()) {
        const qsizetype end = stream.indexOf(QByteArrayView("\xFF\xD9\xFF\xD8", 4), start);
        const qsizetype stop = end < 0 ? stream.size() : end + 2;
        files.append(stream.mid(start, stop - start));
        start = stop;
    }
    return files;
}

} // namespace

TEST(MJPEGFixture, RebuiltFilesCarryTheEncodersTablesAndScans)
{
    // sampling is the first component's horizontal and vertical factors in the high and low
    // nibble: 0x22 is 2×2 for 4:2:0, and 0x21 is 2×1 for 4:2:2.
    for (const auto &[name, sampling] : { std::pair { "jpeg420", 0x22 }, std::pair { "jpeg422", 0x21 } }) {
        const QList<QByteArray> reference = splitJPEGs(test::readFile(fixture(name, "es")));
        MJPEGDepacketizer depacketizer;
        QList<QByteArray> rebuilt;
        for (const RTPPacket &packet : test::readRTPCapture(fixture(name, "rtp"))) {
            // Each payload goes in with its marker bit. Every file feed returns counts as one
            // picture, and that count must equal the number of files in the encoder's stream.
            if (auto jpeg = depacketizer.feed(packet.payload, packet.marker))
                rebuilt.append(*jpeg);
        }
        ASSERT_EQ(rebuilt.size(), reference.size()) << name;
        for (qsizetype i = 0; i < rebuilt.size(); ++i) {
            const JPEGParts ours = partsOf(rebuilt[i]);
            const JPEGParts theirs = partsOf(reference[i]);
            EXPECT_EQ(ours.scan, theirs.scan) << name << " picture " << i;
            // The encoder may write both tables in one DQT segment; compare the table bytes.
            QByteArray ourTables, theirTables;
            for (auto [it, end] = ours.segments.equal_range(0xDB); it != end; ++it)
                ourTables += it->second;
            for (auto [it, end] = theirs.segments.equal_range(0xDB); it != end; ++it)
                theirTables += it->second;
            EXPECT_EQ(ourTables, theirTables) << name << " picture " << i;
            // 0xC0 is the baseline frame header. Its body is precision, height (two bytes), width
            // (two bytes), component count, then an id and a sampling byte per component. So byte
            // 7 is the first component's sampling, and bytes 1–4 read height 0x0090 = 144 then
            // width 0x00B0 = 176.
            const QByteArray frameHeader = ours.segments.find(0xC0)->second;
            EXPECT_EQ(uchar(frameHeader[7]), sampling) << name;
            EXPECT_EQ(frameHeader.mid(1, 4), QByteArray::fromHex("009000b0")) << name; // 176x144
        }
    }
}
