// The recorded-channel source decoding the clips of tests/data/video, as Annex B units and as
// RTP packets.
#include "Streaming/NVRPlaybackChannelSource.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/AnnexB.h"
#include "Protocols/RTP/H264AccessUnit.h"
#include "Protocols/RTP/H264Depacketizer.h"
#include "Protocols/RTP/HEVCAccessUnit.h"
#include "Protocols/RTP/HEVCDepacketizer.h"
#include "support/RTPCapture.h"
#include "support/TestSupport.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace daze;
using namespace daze::test;
using Codec = NVRPlaybackChannelSource::Codec;

namespace {

struct Unit
{
    QByteArray annexB;
    bool key = false;
};

QList<RTPPacket> packetsOf(const QString &name)
{
    return readRTPCapture(testDataPath(QStringLiteral("video/%1.rtp").arg(name)));
}

// The clip's pictures as a recorder hands them over: one Annex B buffer each.
QList<Unit> unitsOf(const QString &name, Codec codec)
{
    H264Depacketizer h264;
    HEVCDepacketizer hevc;
    AccessUnitAssembler assembler(codec == Codec::hevc ? &HEVCAccessUnit::isSlice : &H264AccessUnit::isSlice);
    QList<Unit> units;
    for (const RTPPacket &packet : packetsOf(name)) {
        const QList<QByteArray> found
            = codec == Codec::hevc ? hevc.depacketize(packet.payload) : h264.depacketize(packet.payload);
        assembler.push(found, packet.marker, packet.timestamp, [&](AccessUnitAssembler::Picture &&picture) {
            const bool key = codec == Codec::hevc ? HEVCAccessUnit(picture.units).isKeyFrame
                                                  : H264AccessUnit(picture.units).isKeyFrame;
            units.append({ picture.units.join(), key });
        });
    }
    return units;
}

// Counts what reaches the tile.
struct CountingSink
{
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
    void attach(NVRPlaybackChannelSource &source)
    {
        source.setFrameSink([frames = frames](const VideoFrame &frame) {
            if (!frame.isNull())
                ++*frames;
        });
    }
    int count() const { return *frames; }
};

int ingestAll(NVRPlaybackChannelSource &source, const QList<Unit> &units, Codec codec)
{
    int accepted = 0;
    for (const Unit &unit : units)
        accepted += source.ingest(unit.annexB, unit.key, codec) ? 1 : 0;
    return accepted;
}

struct ClipCase
{
    const char *name;
    Codec codec;
};

class RecordedSourceClip : public testing::TestWithParam<ClipCase>
{
};

} // namespace

TEST_P(RecordedSourceClip, TheGateAdmitsFromAKeyFrameAndAgainAfterEveryReArm)
{
    const ClipCase clip = GetParam();
    const QList<Unit> units = unitsOf(QString::fromLatin1(clip.name), clip.codec);
    ASSERT_GT(units.size(), 10);
    ASSERT_TRUE(units[0].key);
    ASSERT_FALSE(units[1].key);

    NVRPlaybackChannelSource source(1);
    CountingSink sink;
    sink.attach(source);
    EXPECT_FALSE(source.ingest(units[1].annexB, false, clip.codec));
    EXPECT_EQ(ingestAll(source, units, clip.codec), units.size());
    source.waitUntilDecoded();
    EXPECT_GT(sink.count(), 0);
    ASSERT_TRUE(source.latestFrame().has_value());
    EXPECT_GT(source.latestFrame()->width(), 0);
    EXPECT_TRUE(waitUntil([&] { return source.status().isLive(); }));

    // A restart: refused again until the next key frame; live again after an error.
    source.setAwaitingKeyframe(true);
    source.setStatus(SourceStatus::error(QStringLiteral("openAckAbsent")));
    EXPECT_FALSE(source.ingest(units[1].annexB, false, clip.codec));
    const int before = sink.count();
    EXPECT_EQ(ingestAll(source, units, clip.codec), units.size());
    source.waitUntilDecoded();
    EXPECT_GT(sink.count(), before);
    EXPECT_TRUE(waitUntil([&] { return source.status().isLive(); }));
}

INSTANTIATE_TEST_SUITE_P(Clips, RecordedSourceClip,
                         testing::Values(ClipCase { "h264-bframes", Codec::h264 },
                                         ClipCase { "h264-sliced", Codec::h264 },
                                         ClipCase { "hevc", Codec::hevc }));

TEST(NVRPlaybackChannelSource, AKeyFrameWithoutStartCodesOpensTheGateButIsRefused)
{
    const QList<Unit> units = unitsOf(QStringLiteral("h264-longgop"), Codec::h264);
    NVRPlaybackChannelSource source(0);
    EXPECT_FALSE(source.ingest(QByteArray("no start code here"), true, Codec::h264));
    EXPECT_FALSE(source.awaitingKeyframe());
    EXPECT_TRUE(source.ingest(units[1].annexB, false, Codec::h264));
}

TEST(NVRPlaybackChannelSource, ACodecChangeRebuildsTheDecoderWithoutReArmingTheGate)
{
    const QList<Unit> h264 = unitsOf(QStringLiteral("h264-bframes"), Codec::h264);
    const QList<Unit> hevc = unitsOf(QStringLiteral("hevc"), Codec::hevc);
    NVRPlaybackChannelSource source(0);
    CountingSink sink;
    sink.attach(source);
    for (int round = 0; round < 3; ++round) {
        const bool isHEVC = round == 1;
        const QList<Unit> &units = isHEVC ? hevc : h264;
        const Codec codec = isHEVC ? Codec::hevc : Codec::h264;
        // The switch lands on a predicted picture: the gate stays open, the new decoder waits
        // for its own key frame.
        if (round > 0) {
            EXPECT_TRUE(source.ingest(units[1].annexB, false, codec)) << "round " << round;
            EXPECT_FALSE(source.awaitingKeyframe());
        }
        const int before = sink.count();
        EXPECT_EQ(ingestAll(source, units, codec), units.size());
        source.waitUntilDecoded();
        EXPECT_GT(sink.count(), before) << "round " << round;
    }
}

TEST(NVRPlaybackChannelSource, AFullQueueDropsTheUnitAndReArmsTheGate)
{
    const QList<Unit> units = unitsOf(QStringLiteral("h264-longgop"), Codec::h264);
    ASSERT_GT(units.size(), NVRPlaybackChannelSource::kMaxQueuedUnits + 2);
    NVRPlaybackChannelSource source(0);

    // The worker stops inside the sink at the first picture, so the queue can only fill.
    struct Hold
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    source.setFrameSink([hold](const VideoFrame &) {
        std::unique_lock guard(hold->lock);
        hold->entered = true;
        hold->changed.notify_all();
        hold->changed.wait(guard, [&] { return hold->released; });
    });
    ASSERT_TRUE(source.ingest(units[0].annexB, true, Codec::h264));
    {
        std::unique_lock guard(hold->lock);
        hold->changed.wait(guard, [&] { return hold->entered; });
    }
    for (int i = 1; i <= NVRPlaybackChannelSource::kMaxQueuedUnits; ++i)
        ASSERT_TRUE(source.ingest(units[i].annexB, false, Codec::h264)) << i;
    EXPECT_EQ(source.queuedUnits(), NVRPlaybackChannelSource::kMaxQueuedUnits);
    const int next = NVRPlaybackChannelSource::kMaxQueuedUnits + 1;
    EXPECT_FALSE(source.ingest(units[next].annexB, false, Codec::h264));
    EXPECT_TRUE(source.awaitingKeyframe());
    EXPECT_FALSE(source.ingest(units[next + 1].annexB, false, Codec::h264));
    {
        std::lock_guard guard(hold->lock);
        hold->released = true;
        hold->changed.notify_all();
    }
    source.waitUntilDecoded();
    EXPECT_EQ(source.queuedUnits(), 0);
}

TEST(NVRPlaybackChannelSource, NothingReachesTheTileAfterACutOff)
{
    const QList<Unit> units = unitsOf(QStringLiteral("h264-bframes"), Codec::h264);
    NVRPlaybackChannelSource source(0);
    CountingSink sink;
    sink.attach(source);
    ingestAll(source, units, Codec::h264);
    source.cutOffDecoding();
    const int atCutOff = sink.count();
    source.waitUntilDecoded();
    EXPECT_EQ(sink.count(), atCutOff);

    // A new stretch decodes again, from a key frame.
    source.setAwaitingKeyframe(true);
    EXPECT_EQ(ingestAll(source, units, Codec::h264), units.size());
    source.waitUntilDecoded();
    EXPECT_GT(sink.count(), atCutOff);
}

namespace {

struct PipelineCase
{
    const char *label;
    const char *rtpMap;
    QMap<QString, QString> fmtp;
    const char *clip; // decoded through the pipeline; null when no pipeline is expected
};

QString base64Of(const QByteArray &unit)
{
    return QString::fromLatin1(unit.mid(4).toBase64());
}

// The SPS and PPS (with start codes) of the first picture of the clip.
std::pair<QByteArray, QByteArray> h264SetsOf(const char *clip)
{
    const QList<Unit> units = unitsOf(QString::fromLatin1(clip), Codec::h264);
    const H264AccessUnit unit(AnnexB::split(units[0].annexB));
    return { QByteArray("\0\0\0\1", 4) + unit.sps.value_or(QByteArray()),
             QByteArray("\0\0\0\1", 4) + unit.pps.value_or(QByteArray()) };
}

QList<PipelineCase> pipelineCases()
{
    const auto [sps, pps] = h264SetsOf("h264-bframes");
    const QString sets = base64Of(sps) + u',' + base64Of(pps);
    return {
        { "h264 without parameter sets", "H264/90000", {}, "h264-bframes" },
        { "h264 with its sets",
          "H264/90000",
          { { QStringLiteral("sprop-parameter-sets"), sets } },
          "h264-bframes" },
        { "an undecodable piece is skipped, a third ignored",
          "H264/90000",
          { { QStringLiteral("sprop-parameter-sets"),
              QStringLiteral("!!,") + sets + QStringLiteral(",AAAA") } },
          "h264-bframes" },
        { "one decodable piece gives no sets",
          "H264/90000",
          { { QStringLiteral("sprop-parameter-sets"), base64Of(sps) + QStringLiteral(",%%") } },
          "h264-bframes" },
        { "rejected sets",
          "H264/90000",
          { { QStringLiteral("sprop-parameter-sets"), QStringLiteral("AA==,AA==") } },
          nullptr },
        { "hevc missing its pps",
          "H265/90000",
          { { QStringLiteral("sprop-vps"), QStringLiteral("QAEMAf//") },
            { QStringLiteral("sprop-sps"), QStringLiteral("QgEB") } },
          "hevc" },
        { "another codec", "VP8/90000", {}, nullptr },
    };
}

} // namespace

TEST(NVRPlaybackChannelSource, RTPPipelinesFollowTheSessionDescription)
{
    for (const PipelineCase &row : pipelineCases()) {
        SCOPED_TRACE(row.label);
        NVRPlaybackChannelSource source(2);
        CountingSink sink;
        sink.attach(source);
        SDPSession::Media media;
        media.payloadType = 96;
        media.rtpMapName = QString::fromLatin1(row.rtpMap);
        media.fmtp = row.fmtp;
        const std::optional<NVRPlaybackChannelSource::RTPPacketSink> feed = source.makeRTPPipeline(media);
        ASSERT_EQ(feed.has_value(), row.clip != nullptr);
        if (!feed)
            continue;
        for (const RTPPacket &packet : packetsOf(QString::fromLatin1(row.clip)))
            (*feed)(packet, true);
        source.waitUntilDecoded();
        EXPECT_GT(sink.count(), 10);
        EXPECT_TRUE(waitUntil([&] { return source.status().isLive(); }));
    }
}

TEST(NVRPlaybackChannelSource, AJPEGPipelineDecodesOnlyPicturesToShow)
{
    NVRPlaybackChannelSource source(3);
    CountingSink sink;
    sink.attach(source);
    SDPSession::Media media;
    media.payloadType = 26;
    media.rtpMapName = QStringLiteral("JPEG/90000");
    const QList<RTPPacket> packets = packetsOf(QStringLiteral("jpeg420"));
    ASSERT_FALSE(packets.isEmpty());

    const auto hidden = source.makeRTPPipeline(media);
    ASSERT_TRUE(hidden.has_value());
    for (const RTPPacket &packet : packets)
        (*hidden)(packet, false);
    source.waitUntilDecoded();
    EXPECT_EQ(sink.count(), 0);
    EXPECT_EQ(source.latestFrame(), std::nullopt);

    // A later pipeline reuses the decoder and shows every picture.
    const auto shown = source.makeRTPPipeline(media);
    ASSERT_TRUE(shown.has_value());
    for (const RTPPacket &packet : packets)
        (*shown)(packet, true);
    source.waitUntilDecoded();
    EXPECT_EQ(sink.count(), 8);
}

// A server that sends faster than the worker decodes (here: the tile holds the worker): the
// packets queued for it stay bounded, the pictures after the gap wait for a key frame, and the
// pipeline then decodes again.
TEST(NVRPlaybackChannelSource, AnRTPPipelineQueuesAtMostItsBoundThenResumesAtAKeyFrame)
{
    NVRPlaybackChannelSource source(4);
    std::promise<void> release;
    auto frames = std::make_shared<std::atomic<int>>(0);
    source.setFrameSink([held = release.get_future().share(), frames](const VideoFrame &) {
        if ((*frames)++ == 0)
            held.wait();
    });
    SDPSession::Media media;
    media.payloadType = 96;
    media.rtpMapName = QStringLiteral("H264/90000");
    const auto feed = source.makeRTPPipeline(media);
    ASSERT_TRUE(feed.has_value());
    const QList<RTPPacket> clip = packetsOf(QStringLiteral("h264-bframes"));
    const int pictures
        = int(std::count_if(clip.begin(), clip.end(), [](const RTPPacket &p) { return p.marker; }));
    ASSERT_GT(pictures, 10);
    // The clip again and again, as one stream: its times go on from loop to loop.
    int loops = 0;
    const auto feedClip = [&] {
        const std::uint32_t shift = std::uint32_t(loops++) * 90'000 * 60;
        for (RTPPacket packet : clip) {
            packet.timestamp += shift;
            (*feed)(packet, true);
        }
    };

    while (*frames == 0) { // until the worker is held at the first picture
        feedClip();
        QThread::msleep(1);
    }
    // Three times what the queue may hold.
    const int copies = 3 * NVRPlaybackChannelSource::kMaxQueuedPackets / int(clip.size()) + 1;
    for (int i = 0; i < copies; ++i)
        feedClip();
    EXPECT_LE(source.queuedUnits(), NVRPlaybackChannelSource::kMaxQueuedPackets);
    const int held = *frames;
    release.set_value();
    source.waitUntilDecoded();
    EXPECT_LT(*frames - held, copies * pictures / 2) << "decoded what should have been dropped";

    // Fed again, it shows pictures again, from the clip's key frame on.
    const int before = *frames;
    feedClip();
    feedClip();
    source.waitUntilDecoded();
    EXPECT_GE(*frames - before, pictures);
}

// Fast playback decodes key frames only, through ingest() and through an RTP pipeline handed out
// before the switch; back at a slower speed every picture is decoded again, from a key frame on
// (the pictures in between refer to ones that were skipped).
TEST_P(RecordedSourceClip, KeyFramesOnlyDecodesTheKeyFramesAndThenEveryPictureFromTheNextKeyFrame)
{
    const ClipCase clip = GetParam();
    const QList<Unit> units = unitsOf(QString::fromLatin1(clip.name), clip.codec);
    const int keys = int(std::count_if(units.begin(), units.end(), [](const Unit &u) { return u.key; }));
    ASSERT_GE(keys, 2);
    ASSERT_LT(keys, units.size() / 2);

    NVRPlaybackChannelSource source(1);
    CountingSink annexB;
    annexB.attach(source);
    source.setKeyFramesOnly(true);
    EXPECT_EQ(ingestAll(source, units, clip.codec), keys);
    source.waitUntilDecoded();
    // A stream with B-frames keeps key frames back by its reorder depth: none may come out yet.
    EXPECT_LE(annexB.count(), keys);
    source.setKeyFramesOnly(false);
    EXPECT_FALSE(source.ingest(units[1].annexB, false, clip.codec)) << "a picture after skipped ones";
    EXPECT_EQ(ingestAll(source, units, clip.codec), units.size());

    NVRPlaybackChannelSource rtp(2);
    CountingSink shown;
    shown.attach(rtp);
    SDPSession::Media media;
    media.payloadType = 96;
    media.rtpMapName
        = clip.codec == Codec::hevc ? QStringLiteral("H265/90000") : QStringLiteral("H264/90000");
    const auto feed = rtp.makeRTPPipeline(media);
    ASSERT_TRUE(feed.has_value());
    const QList<RTPPacket> packets = packetsOf(QString::fromLatin1(clip.name));
    rtp.setKeyFramesOnly(true);
    for (const RTPPacket &packet : packets)
        (*feed)(packet, true);
    rtp.waitUntilDecoded();
    EXPECT_LE(shown.count(), keys);

    // Again from the clip's second picture on, one loop later: nothing until its next key frame.
    rtp.setKeyFramesOnly(false);
    const int before = shown.count();
    const std::uint32_t loop = 90'000 * 60;
    bool secondPicture = false;
    int fed = 0;
    for (RTPPacket packet : packets) {
        if (!secondPicture) {
            secondPicture = packet.marker; // the first picture's last packet: skip up to it
            continue;
        }
        packet.timestamp += loop;
        (*feed)(packet, true);
        fed += packet.marker ? 1 : 0;
    }
    rtp.waitUntilDecoded();
    const int decoded = shown.count() - before;
    EXPECT_GT(decoded, keys) << "every picture after the key frame";
    EXPECT_LT(decoded, fed) << "pictures before the key frame were decoded";
}
