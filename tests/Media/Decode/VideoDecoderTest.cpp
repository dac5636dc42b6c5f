// The decoder and the RTP decode pipelines against streams made by GStreamer, checked
// picture by picture against ffmpeg's decoding of the encoder's own output
// (tests/data/video/make-fixtures.sh).
#include "Media/Decode/VideoDecoder.h"
#include "DecodeTestSupport.h"
#include "Media/Decode/H264RTPDecodePipeline.h"
#include "Media/Decode/HEVCRTPDecodePipeline.h"
#include "Media/Decode/PicturePool.h"
#include "Media/Decode/RecordedRTPDecodePipeline.h"
#include "Media/FFmpegHandles.h"
#include "Media/FFmpegLog.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/AnnexB.h"
#include "support/RTPCapture.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

using namespace daze;

namespace {

struct Picture
{
    QList<QByteArray> units;
    std::uint32_t timestamp = 0;
};

QString fixture(const QString &name, const char *suffix)
{
    return test::testDataPath(QStringLiteral("video/%1.%2").arg(name, QLatin1String(suffix)));
}

QList<Picture> picturesOf(const QString &name, bool hevc)
{
    H264Depacketizer h264;
    HEVCDepacketizer h265;
    AccessUnitAssembler assembler(hevc ? &HEVCAccessUnit::isSlice : &H264AccessUnit::isSlice);
    QList<Picture> pictures;
    for (const RTPPacket &packet : test::readRTPCapture(fixture(name, "rtp"))) {
        const QList<QByteArray> units
            = hevc ? h265.depacketize(packet.payload) : h264.depacketize(packet.payload);
        assembler.push(units, packet.marker, packet.timestamp, [&](AccessUnitAssembler::Picture &&picture) {
            pictures.append({ std::move(picture.units), *picture.timestamp });
        });
    }
    return pictures;
}

// Our pictures must be ffmpeg's, in its order; the last few may still sit in the decoder's
// reorder delay when the stream ends (a live stream is never flushed).
void expectSameFrames(const QStringList &ours, const QStringList &reference, qsizetype mayMiss)
{
    ASSERT_LE(ours.size(), reference.size());
    EXPECT_GE(ours.size(), reference.size() - mayMiss);
    for (qsizetype i = 0; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], reference[i]) << "picture " << i << " (presentation order)";
}

struct Clip
{
    const char *name;
    bool hevc;
    bool live;
};

class DecodeFixture : public testing::TestWithParam<Clip>
{
};

// FFmpeg's messages as they reach the Qt log, for the life of the object.
class FFmpegLines
{
public:
    FFmpegLines()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&FFmpegLines::handle);
    }
    ~FFmpegLines()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    std::vector<QString> lines() const
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current && context.category
            && QLatin1String(context.category) == QLatin1String("com.lumora.daze.ffmpeg")) {
            std::lock_guard guard(s_current->m_lock);
            s_current->m_lines.push_back(text);
            return;
        }
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, text);
    }
    static inline FFmpegLines *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_lock;
    std::vector<QString> m_lines;
};

} // namespace

// Feeds the packets through the clip's pipeline and checks the pictures against ffmpeg's.
void expectFFmpegsPictures(const Clip &clip, const QList<RTPPacket> &packets)
{
    const QStringList reference = test::readFrameMD5s(fixture(QString::fromLatin1(clip.name), "framemd5"));
    ASSERT_FALSE(reference.isEmpty());

    test::FrameCollector collector;
    auto decoder = std::make_shared<VideoDecoder>();
    decoder->setOnDecodedFrame(collector.sink());
    if (clip.live) {
        // A clock that never moves: the live queue never finds itself behind.
        ManualClock clock;
        std::unique_ptr<LiveVideoPipeline> pipeline;
        if (clip.hevc)
            pipeline = std::make_unique<HEVCRTPDecodePipeline>(decoder, clock);
        else
            pipeline = std::make_unique<H264RTPDecodePipeline>(decoder, clock);
        for (const RTPPacket &packet : packets)
            pipeline->feed(packet);
        pipeline->waitUntilIdle();
        for (std::thread::id thread : collector.threads())
            EXPECT_NE(thread, std::this_thread::get_id()) << "frames are delivered on the decode worker";
    } else {
        RecordedRTPDecodePipeline pipeline(clip.hevc ? RecordedRTPDecodePipeline::Codec::hevc
                                                     : RecordedRTPDecodePipeline::Codec::h264,
                                           decoder, std::make_shared<PresentationTimeline>());
        for (const RTPPacket &packet : packets)
            pipeline.feed(packet, true);
    }

    expectSameFrames(collector.md5s(), reference, 3);
    const auto frames = collector.frames();
    ASSERT_FALSE(frames.empty());
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i].presentationTime, frames[i - 1].presentationTime);
    const auto counts = decoder->counts().snapshot();
    EXPECT_EQ(counts.decodedFrames, qint64(frames.size()));
    EXPECT_EQ(counts.failedFrames, 0);
}

TEST_P(DecodeFixture, FramesMatchFFmpegInPresentationOrder)
{
    const Clip clip = GetParam();
    expectFFmpegsPictures(clip, test::readRTPCapture(fixture(QString::fromLatin1(clip.name), "rtp")));
}

// Senders exist that leave the marker off a picture's last packet (VLC's HEVC output once per
// loop): the picture still ends where its timestamp ends, the key frame first among them.
TEST_P(DecodeFixture, AMissingMarkerCostsNoPicture)
{
    const Clip clip = GetParam();
    QList<RTPPacket> packets = test::readRTPCapture(fixture(QString::fromLatin1(clip.name), "rtp"));
    int pictures = 0;
    for (RTPPacket &packet : packets) {
        if (packet.marker && pictures++ % 3 == 0)
            packet.marker = false;
    }
    expectFFmpegsPictures(clip, packets);
}

INSTANTIATE_TEST_SUITE_P(Clips, DecodeFixture,
                         testing::Values(Clip { "h264-bframes", false, false },
                                         Clip { "h264-sliced", false, false }, Clip { "hevc", true, false },
                                         Clip { "h264-bframes", false, true },
                                         Clip { "h264-sliced", false, true }, Clip { "hevc", true, true }),
                         [](const auto &info) {
                             return QString::fromLatin1(info.param.name).remove('-').toStdString()
                                 + (info.param.live ? "Live" : "Recorded");
                         });

TEST(VideoDecoder, HiddenPicturesStayHiddenThroughTheReorderDelay)
{
    for (const auto &[name, hevc] : { std::pair { "h264-bframes", false }, std::pair { "hevc", true } }) {
        const QStringList reference = test::readFrameMD5s(fixture(name, "framemd5"));
        const QList<Picture> pictures = picturesOf(name, hevc);
        // Which presentation slots the hidden pictures (every third in decode order) take.
        std::vector<std::uint32_t> times;
        for (const Picture &picture : pictures)
            times.push_back(picture.timestamp - pictures[0].timestamp);
        std::vector<std::uint32_t> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::vector<bool> hidden(sorted.size());
        for (qsizetype k = 1; k < pictures.size(); k += 3)
            hidden[std::lower_bound(sorted.begin(), sorted.end(), times[k]) - sorted.begin()] = true;
        QStringList expected;
        for (qsizetype i = 0; i < reference.size(); ++i) {
            if (!hidden[i])
                expected.append(reference[i]);
        }

        test::FrameCollector collector;
        auto decoder = std::make_shared<VideoDecoder>();
        decoder->setOnDecodedFrame(collector.sink());
        for (qsizetype k = 0; k < pictures.size(); ++k) {
            if (hevc)
                decoder->decode(HEVCAccessUnit(pictures[k].units), times[k], k % 3 != 1);
            else
                decoder->decode(H264AccessUnit(pictures[k].units), times[k], k % 3 != 1);
        }
        expectSameFrames(collector.md5s(), expected, 3);
    }
}

TEST(VideoDecoder, WaitsForAKeyFrameButNotForever)
{
    const QList<Picture> pictures = picturesOf(QStringLiteral("h264-longgop"), false);
    ASSERT_GT(pictures.size(), VideoDecoder::kMaxSkippedBeforeKeyFrame + 5);
    const H264AccessUnit keyFrame(pictures[0].units);
    ASSERT_TRUE(keyFrame.isKeyFrame);

    // The key frame was lost: 150 pictures are skipped, the 151st is decoded anyway and the
    // pictures after it are shown (with artefacts) rather than a frozen tile.
    test::FrameCollector collector;
    VideoDecoder decoder(keyFrame.parameterSets());
    decoder.setOnDecodedFrame(collector.sink());
    for (int k = 1; k <= VideoDecoder::kMaxSkippedBeforeKeyFrame; ++k)
        decoder.decode(H264AccessUnit(pictures[k].units), std::nullopt, true);
    EXPECT_EQ(collector.size(), 0u);
    EXPECT_TRUE(decoder.isAwaitingKeyFrame());
    for (qsizetype k = VideoDecoder::kMaxSkippedBeforeKeyFrame + 1; k < pictures.size(); ++k)
        decoder.decode(H264AccessUnit(pictures[k].units), std::nullopt, true);
    EXPECT_FALSE(decoder.isAwaitingKeyFrame());
    EXPECT_EQ(collector.size(), std::size_t(pictures.size() - VideoDecoder::kMaxSkippedBeforeKeyFrame - 1));
    // Without timestamps, pictures are stamped by their count, one millisecond apart.
    const auto frames = collector.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_DOUBLE_EQ(frames[0].presentationTime, 0.001);
    EXPECT_DOUBLE_EQ(frames[1].presentationTime, 0.002);
}

TEST(VideoDecoder, RebuildsOnlyWhenParameterSetsChange)
{
    const QList<Picture> small = picturesOf(QStringLiteral("h264-bframes"), false);
    const QList<Picture> sliced = picturesOf(QStringLiteral("h264-sliced"), false);
    const H264AccessUnit smallKey(small[0].units);
    const H264AccessUnit slicedKey(sliced[0].units);
    const H264AccessUnit smallP(small[1].units);
    ASSERT_TRUE(smallKey.parameterSets() && slicedKey.parameterSets());
    ASSERT_FALSE(smallP.parameterSets());

    test::FrameCollector collector;
    VideoDecoder decoder;
    decoder.setOnDecodedFrame(collector.sink());

    // No parameter sets yet: every picture fails until one brings them.
    try {
        decoder.decode(smallP, std::nullopt, true);
        FAIL() << "decoded without parameter sets";
    } catch (const DecoderError &error) {
        EXPECT_EQ(error.kind(), DecoderError::Kind::missingParameterSets);
    }
    // A unit of parameter sets alone builds the context and decodes nothing.
    H264AccessUnit setsOnly;
    setsOnly.sps = smallKey.sps;
    setsOnly.pps = smallKey.pps;
    decoder.decode(setsOnly, std::nullopt, true);
    EXPECT_EQ(decoder.counts().snapshot().dimensions, (PictureSize { 160, 120 }));
    EXPECT_TRUE(decoder.isAwaitingKeyFrame());

    decoder.decode(smallKey, std::nullopt, true);
    EXPECT_FALSE(decoder.isAwaitingKeyFrame());
    // The same sets again (as the payloader repeats them) keep the context.
    H264AccessUnit sameSets = smallP;
    sameSets.sps = smallKey.sps;
    sameSets.pps = smallKey.pps;
    decoder.decode(sameSets, std::nullopt, true);
    EXPECT_FALSE(decoder.isAwaitingKeyFrame());

    // A changed PPS rebuilds it, and predicted pictures wait for the next key frame.
    H264AccessUnit changedPPS = sameSets;
    changedPPS.pps = *smallKey.pps + char(0x80);
    decoder.decode(changedPPS, std::nullopt, true);
    EXPECT_TRUE(decoder.isAwaitingKeyFrame());

    // Another stream's sets: a new context, a new picture size.
    const auto before = collector.size();
    for (const Picture &picture : sliced)
        decoder.decode(H264AccessUnit(picture.units), std::nullopt, true);
    EXPECT_EQ(decoder.counts().snapshot().dimensions, (PictureSize { 320, 180 }));
    const auto frames = collector.frames();
    ASSERT_GT(frames.size(), before);
    EXPECT_EQ(frames.back().width(), 320);
    EXPECT_EQ(frames.back().height(), 180);
    EXPECT_EQ(decoder.counts().snapshot().failedFrames, 0);
}

TEST(VideoDecoder, CountsPicturesItRejects)
{
    const H264AccessUnit key(picturesOf(QStringLiteral("h264-bframes"), false)[0].units);
    test::FrameCollector collector;
    VideoDecoder decoder(key.parameterSets());
    decoder.setOnDecodedFrame(collector.sink());

    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i) {
        QByteArray slice(200, Qt::Uninitialized);
        for (char &byte : slice)
            byte = char(random());
        slice[0] = char(0x65); // IDR slice header byte, then noise
        try {
            decoder.decode(H264AccessUnit({ QByteArray(AnnexB::kStartCode, 4) + slice }), std::nullopt, true);
        } catch (const DecoderError &error) {
            EXPECT_EQ(error.kind(), DecoderError::Kind::sendPacketFailed);
            EXPECT_LT(error.status(), 0);
        }
    }
    // libavcodec conceals what it can and drops the rest without a word: a picture that has
    // not come out long after it went in counts as rejected too.
    const auto counts = decoder.counts().snapshot();
    EXPECT_GT(counts.failedFrames, 90 - counts.decodedFrames);
    EXPECT_LT(counts.lastStatus, 0);
    EXPECT_EQ(counts.dimensions, (PictureSize { 160, 120 }));
}

// Noise fed to a real decoder: libavcodec complains about nearly every picture; only the first
// few complaints reach the log, through its category, and the count when the stream ends.
TEST(VideoDecoder, NoiseMakesAFewLogLinesNotAFlood)
{
    const H264AccessUnit key(picturesOf(QStringLiteral("h264-bframes"), false)[0].units);
    FFmpegLines log;
    {
        VideoDecoder decoder(key.parameterSets());
        std::mt19937 random(11);
        for (int i = 0; i < 300; ++i) {
            QByteArray slice(300, Qt::Uninitialized);
            for (char &byte : slice)
                byte = char(random());
            slice[0] = char(0x65);
            try {
                decoder.decode(H264AccessUnit({ QByteArray(AnnexB::kStartCode, 4) + slice }), std::nullopt,
                               true);
            } catch (const DecoderError &) { }
        }
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), size_t(FFmpegLogLimiter::kLinesPerWindow))
            << "libavcodec said little about noise";
        EXPECT_EQ(lines.size(), size_t(FFmpegLogLimiter::kLinesPerWindow + 1));
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), size_t(FFmpegLogLimiter::kLinesPerWindow + 2));
    EXPECT_TRUE(lines.back().contains(QStringLiteral(" more messages from h264")))
        << lines.back().toStdString();
}

// The decoders' picture memory: pictures decode as with libavcodec's own allocator (the clip
// tests above compare every picture); the spares of a pile-up go within a window; spares are
// shared by every decoder and go once no picture of their size is left; pictures may outlive
// their decoder.
class PooledDecoder
{
public:
    PooledDecoder()
        : m_context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)))
        , m_packet(av_packet_alloc())
    {
        PicturePool::install(m_context.get());
        EXPECT_EQ(avcodec_open2(m_context.get(), m_context->codec, nullptr), 0);
    }

    std::vector<ffmpeg::FrameHandle> decode(const Picture &picture)
    {
        QByteArray annexB;
        for (const QByteArray &unit : picture.units)
            annexB += QByteArray("\0\0\0\1", 4) + unit;
        EXPECT_EQ(av_new_packet(m_packet.get(), int(annexB.size())), 0);
        std::memcpy(m_packet->data, annexB.constData(), size_t(annexB.size()));
        EXPECT_EQ(avcodec_send_packet(m_context.get(), m_packet.get()), 0);
        av_packet_unref(m_packet.get());
        std::vector<ffmpeg::FrameHandle> frames;
        for (;;) {
            ffmpeg::FrameHandle frame(av_frame_alloc());
            if (avcodec_receive_frame(m_context.get(), frame.get()) < 0)
                return frames;
            frames.push_back(std::move(frame));
        }
    }

private:
    ffmpeg::CodecContextHandle m_context;
    ffmpeg::PacketHandle m_packet;
};

// A player's lead: the last few pictures held, the older ones released.
constexpr std::size_t kLead = 4;
// Pictures an H.264 decoder may hold for reference beside those handed out.
constexpr std::size_t kDecoderReferences = 17;

void hold(std::deque<ffmpeg::FrameHandle> &lead, std::vector<ffmpeg::FrameHandle> frames,
          std::size_t most = kLead)
{
    for (ffmpeg::FrameHandle &frame : frames)
        lead.push_back(std::move(frame));
    while (lead.size() > most)
        lead.pop_front();
}

TEST(PicturePool, GivesBackAPileUpWithinAWindowAndOutlivesTheDecoder)
{
    const QList<Picture> pictures = picturesOf(QStringLiteral("h264-longgop"), false);
    constexpr qsizetype kPile = 40;
    ASSERT_GT(pictures.size(), kPile + 2 * qsizetype(PicturePool::kWindow));
    ASSERT_EQ(PicturePool::spareCount(), 0u);

    auto decoder = std::make_unique<PooledDecoder>();
    std::deque<ffmpeg::FrameHandle> lead;
    for (qsizetype i = 0; i < kPile; ++i)
        hold(lead, decoder->decode(pictures[i]), std::size_t(kPile));
    // A stream that stalls here makes no window: what the lead dropped beyond as many spares as
    // pictures in use goes at once.
    hold(lead, {});
    EXPECT_LE(PicturePool::spareCount(), kLead + kDecoderReferences + PicturePool::kSpares);
    EXPECT_GE(PicturePool::spareCount(), PicturePool::kSpares);

    for (qsizetype i = kPile; i < pictures.size(); ++i)
        hold(lead, decoder->decode(pictures[i]));
    EXPECT_LE(PicturePool::spareCount(), PicturePool::kSpares + 2);

    // The lead outlives the decoder, untouched (ASan sees a use after free).
    const auto firstRows = [&] {
        QList<QByteArray> rows;
        for (const auto &frame : lead)
            rows.append(QByteArray(reinterpret_cast<const char *>(frame->data[0]), frame->width));
        return rows;
    };
    const QList<QByteArray> before = firstRows();
    decoder.reset();
    EXPECT_EQ(firstRows(), before);
    lead.clear();
    EXPECT_EQ(PicturePool::spareCount(), 0u);
}

TEST(PicturePool, DecodersOfOneSizeShareTheirSpares)
{
    const QList<Picture> pictures = picturesOf(QStringLiteral("h264-longgop"), false);
    constexpr std::size_t kDecoders = 8;

    // The streams take turns, each with its lead, as in a grid; spares of each decoder's own
    // would come to kDecoders * kSpares.
    std::vector<std::unique_ptr<PooledDecoder>> decoders;
    std::vector<std::deque<ffmpeg::FrameHandle>> leads(kDecoders);
    for (std::size_t i = 0; i < kDecoders; ++i)
        decoders.push_back(std::make_unique<PooledDecoder>());
    for (const Picture &picture : pictures) {
        for (std::size_t i = 0; i < kDecoders; ++i)
            hold(leads[i], decoders[i]->decode(picture));
    }
    EXPECT_LE(PicturePool::spareCount(), PicturePool::kSpares + 2);
    leads.clear();
    decoders.clear();
    EXPECT_EQ(PicturePool::spareCount(), 0u);
}
