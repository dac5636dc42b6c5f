// Building a stream's pipeline from its session description, Motion-JPEG decoding on the
// stream's worker, and the display image.
#include "Media/Decode/LiveVideoPipeline.h"
#include "DecodeTestSupport.h"
#include "Media/Decode/FrameConverter.h"
#include "Media/Decode/MJPEGRTPDecodePipeline.h"
#include "Protocols/RTP/AnnexB.h"
#include "support/RTPCapture.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <future>

using namespace daze;

namespace {

// Resolves a clip's fixture in the video test data, e.g. ("hevc", "rtp") gives video/hevc.rtp.
QString fixture(const QString &name, const char *suffix)
{
    return test::testDataPath(QStringLiteral("video/%1.%2").arg(name, QLatin1String(suffix)));
}

// The in-band parameter sets of a capture, as a camera would announce them in its SDP.
QMap<QString, QString> fmtpOf(const QString &name, bool hevc)
{
    QMap<QByteArray, QByteArray> sets;
    for (const QByteArray &unit : AnnexB::split(test::readFile(fixture(name, "es")))) {
        // AnnexB::split leaves the four-byte start code on each unit, so byte 4 is the NAL header,
        // and mid(4) below strips the code before the base64 step.
        const auto header = uchar(unit[4]);
        // H.264 keeps the type in the low five bits and HEVC in the six bits above the layer bit:
        // an H.264 header 0x67 gives 7 (SPS), and an HEVC header 0x40 gives 32 (VPS).
        const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        const QByteArray key = hevc ? (type == 32       ? "vps"
                                           : type == 33 ? "sps"
                                           : type == 34 ? "pps"
                                                        : "")
                                    : (type == 7       ? "sps"
                                           : type == 8 ? "pps"
                                                       : "");
        // Units of other types map to an empty key and are skipped, and only the first set of each
        // kind is kept, so repeats later in the stream are ignored.
        if (!key.isEmpty() && !sets.contains(key))
            sets[key] = unit.mid(4).toBase64();
    }
    if (hevc) {
        return { { "sprop-vps", sets["vps"] }, { "sprop-sps", sets["sps"] }, { "sprop-pps", sets["pps"] } };
    }
    // H.264 carries SPS and PPS in one comma-joined parameter, with packetization mode 1 declared
    // alongside.
    return { { "packetization-mode", "1" }, { "sprop-parameter-sets", sets["sps"] + "," + sets["pps"] } };
}

// Builds a 16x16 three-plane picture of one luma value with neutral chroma (128); the caller owns
// the frame, here by adopting it into a VideoFrame.
AVFrame *solidFrame(AVPixelFormat format, int y, AVColorRange range = AVCOL_RANGE_UNSPECIFIED)
{
    AVFrame *frame = av_frame_alloc();
    frame->format = format;
    frame->width = 16;
    frame->height = 16;
    frame->color_range = range;
    av_frame_get_buffer(frame, 0);
    // The chroma planes of a 4:2:0 picture are 8x8, so rows also serves as the byte count per row:
    // 16 for luma, 8 for chroma.
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? 16 : 8;
        for (int row = 0; row < rows; ++row)
            memset(frame->data[plane] + row * frame->linesize[plane], plane == 0 ? y : 128, size_t(rows));
    }
    return frame;
}

} // namespace

TEST(LiveVideoPipeline, BuildsFromTheSessionDescription)
{
    struct Row
    {
        const char *clip;
        LiveVideoPipeline::Codec codec;
        bool hevc;
        PictureSize size;
    } rows[] = {
        { "h264-bframes", LiveVideoPipeline::Codec::h264, false, { 160, 120 } },
        // An encoding we do not know is decoded as H.264: mislabelled H.264 streams exist.
        { "h264-sliced", LiveVideoPipeline::Codec::other, false, { 320, 180 } },
        { "hevc", LiveVideoPipeline::Codec::hevc, true, { 160, 120 } },
    };
    for (const Row &row : rows) {
        const QString name = QString::fromLatin1(row.clip);
        test::FrameCollector collector;
        ManualClock clock;
        auto pipeline = LiveVideoPipeline::create(row.codec, fmtpOf(name, row.hevc), collector.sink(), clock);
        // The parameter sets of the description build the decoder before any packet.
        EXPECT_EQ(pipeline->counts().dimensions, row.size) << row.clip;
        // This is set before feeding, so every delivered image is scaled to 80x60, as checked on
        // the first frame below.
        pipeline->setDisplaySize(QSize(80, 60));
        for (const RTPPacket &packet : test::readRTPCapture(fixture(name, "rtp")))
            pipeline->feed(packet);
        // Lets the worker finish every queued picture before the counts and frames are read.
        pipeline->waitUntilIdle();
        const auto counts = pipeline->counts();
        // Up to three pictures may remain in the decoder's reorder delay, since nothing flushes it
        // at the end of the capture.
        EXPECT_GE(counts.decodedFrames, test::readFrameMD5s(fixture(name, "framemd5")).size() - 3)
            << row.clip;
        EXPECT_EQ(counts.failedFrames, 0) << row.clip;
        const auto frames = collector.frames();
        ASSERT_FALSE(frames.empty()) << row.clip;
        EXPECT_EQ(frames[0].width(), row.size.width);
        EXPECT_EQ(frames[0].image.size(), QSize(80, 60)) << row.clip;
        EXPECT_EQ(frames[0].image.format(), QImage::Format_RGB32);
    }
}

TEST(LiveVideoPipeline, ParameterSetsInTheDescriptionAreOptionalButMustBeUsable)
{
    using Fmtp = QMap<QString, QString>;
    // Only one piece decodes: the decoder starts without sets and waits for the stream's.
    auto pipeline = LiveVideoPipeline::create(LiveVideoPipeline::Codec::h264,
                                              Fmtp { { "sprop-parameter-sets", "Z0IAHpWoKA9k,!!" } }, {});
    // The dimensions stay unset until the stream itself brings usable sets.
    EXPECT_FALSE(pipeline->counts().dimensions);
    // Sets that cannot describe a stream fail the building, as the camera source expects.
    try {
        LiveVideoPipeline::create(LiveVideoPipeline::Codec::h264,
                                  Fmtp { { "sprop-parameter-sets", "AAAA,AAAA" } }, {});
        // Reached only if create returns; the expected path is the DecoderError below.
        FAIL() << "built a decoder from unusable parameter sets";
    } catch (const DecoderError &error) {
        EXPECT_EQ(error.kind(), DecoderError::Kind::invalidExtradata);
        // The message is the kind's name followed by the libav status in parentheses.
        EXPECT_STREQ(error.what(), "invalidExtradata(-1094995529)");
    }
}

TEST(MJPEGRTPDecodePipeline, DecodesOnTheWorkerLikeFFmpeg)
{
    for (const char *clip : { "jpeg420", "jpeg422" }) {
        const QString name = QString::fromLatin1(clip);
        test::FrameCollector collector;
        // MJPEG needs no fmtp, and no clock is passed.
        auto pipeline = LiveVideoPipeline::create(LiveVideoPipeline::Codec::mjpeg, {}, collector.sink());
        for (const RTPPacket &packet : test::readRTPCapture(fixture(name, "rtp"))) {
            pipeline->feed(packet);
            if (packet.marker)
                pipeline->waitUntilIdle(); // one picture at a time: none is dropped as busy
        }
        // With one picture in flight at a time, every picture arrives, so the hashes must match
        // ffmpeg's list exactly, with no allowance for missing pictures.
        EXPECT_EQ(collector.md5s(), test::readFrameMD5s(fixture(name, "framemd5"))) << clip;
        const auto frames = collector.frames();
        ASSERT_GE(frames.size(), 3u);
        // Frames 0 and 2 carry 1 ms and 3 ms, one millisecond per picture.
        EXPECT_DOUBLE_EQ(frames[0].presentationTime, 0.001);
        EXPECT_DOUBLE_EQ(frames[2].presentationTime, 0.003);
        // Delivery happens on the pipeline's worker, not on the feeding thread.
        EXPECT_NE(collector.threads()[0], std::this_thread::get_id());
        EXPECT_EQ(pipeline->counts().dimensions, (PictureSize { 176, 144 }));
    }
}

TEST(MJPEGRTPDecodePipeline, DropsPicturesWhileADecodeIsBusy)
{
    // The callback blocks on released, so the first decoded picture keeps the worker busy until
    // every packet has been fed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> delivered { 0 };
    auto decoder = std::make_shared<MJPEGDecoder>();
    decoder->setOnDecodedFrame([&](const VideoFrame &) {
        ++delivered;
        released.wait();
    });
    MJPEGRTPDecodePipeline pipeline(decoder);
    int pictures = 0;
    for (const RTPPacket &packet : test::readRTPCapture(fixture(QStringLiteral("jpeg420"), "rtp"))) {
        pipeline.feed(packet);
        // Counts completed pictures by their marker bits; e.g. a capture with 10 marked packets
        // should give 1 delivered and 9 dropped.
        pictures += packet.marker;
    }
    // Released before waitUntilIdle, so the blocked callback can return; otherwise the wait could
    // not end.
    release.set_value();
    pipeline.waitUntilIdle();
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(pipeline.droppedWhileBusy(), pictures - 1);
}

TEST(FrameConverter, MapsEitherRangeToFullRangeRGB)
{
    struct Row
    {
        const char *name;
        AVPixelFormat format;
        AVColorRange range;
        int y;
        int expected;
    } rows[] = {
        { "limited white", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 235, 255 },
        { "limited black", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 16, 0 },
        { "JPEG white", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 255, 255 },
        { "JPEG dark grey", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, 16, 16 },
        { "full-range flag", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 128, 128 },
    };
    FrameConverter converter;
    // Limited range maps 16..235 to 0..255, so 235 becomes 255 and 16 becomes 0; a YUVJ format or
    // a JPEG range flag means full range, which leaves 16 and 128 unchanged.
    for (const Row &row : rows) {
        const VideoFrame frame = VideoFrame::adopt(solidFrame(row.format, row.y, row.range), 0);
        const QImage image = converter.convert(frame, QSize(8, 4));
        ASSERT_EQ(image.size(), QSize(8, 4)) << row.name;
        // The picture is one colour, so any inner pixel will do; equal red and green confirm a
        // grey.
        const QRgb pixel = image.pixel(3, 2);
        EXPECT_NEAR(qRed(pixel), row.expected, 3) << row.name; // swscale rounds loosely
        EXPECT_NEAR(qGreen(pixel), row.expected, 3) << row.name;
        // An RGB32 image is opaque, so alpha must be 255.
        EXPECT_EQ(qAlpha(pixel), 255) << row.name;
    }
    // With no size given, the image keeps the picture's own 16x16.
    EXPECT_EQ(converter.convert(VideoFrame::adopt(solidFrame(AV_PIX_FMT_YUV420P, 16), 0)).size(),
              QSize(16, 16));
}
