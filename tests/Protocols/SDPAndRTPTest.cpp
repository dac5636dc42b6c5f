#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/SDPSession.h"
#include "support/TestSupport.h"

using namespace daze;
using Kind = SDPSession::VideoCodec::Kind;

TEST(SDPSession, ReadsSectionsAsCamerasWriteThem)
{
    const QString text
        = QStringLiteral("v=0\r\n"
                         "o=- 0 0 IN IP4 127.0.0.1\r\n"
                         "a=control:*\r\n"
                         "  \r\n"
                         "m=video 0 RTP/AVP 96 97\r\n"
                         "a=rtpmap:96 H264/90000\n"
                         "a=rtpmap:97 H265/90000\r\n"
                         "a=fmtp:96 packetization-mode=1; "
                         "sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==;profile-level-id=42001f\r\n"
                         "a=control:stream=0\r\n"
                         "m=application 0 RTP/AVP 107\r\n"
                         "a=control:stream=9\r\n"
                         "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                         "m=audio 0 RTP/AVP 0\r\n"
                         "a=control:stream=1 \r\n"
                         "m=audio 0 RTP/AVP\r\n"
                         "a=control:orphan\r\n");
    const SDPSession sdp = SDPSession::parse(text);
    ASSERT_EQ(sdp.media.size(), 2);

    const auto &video = sdp.media[0];
    EXPECT_EQ(video.type, SDPSession::Media::MediaType::video);
    EXPECT_EQ(video.payloadType, 96);
    EXPECT_EQ(video.rtpMapName, QStringLiteral("H265/90000")); // the later rtpmap wins
    EXPECT_EQ(video.fmtp.value(QStringLiteral("sprop-parameter-sets")),
              QStringLiteral("Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA=="));
    EXPECT_EQ(video.fmtp.value(QStringLiteral("profile-level-id")), QStringLiteral("42001f"));
    EXPECT_EQ(video.control, QStringLiteral("stream=0")); // the application section left it alone

    const auto &audio = sdp.media[1];
    EXPECT_EQ(audio.type, SDPSession::Media::MediaType::audio);
    EXPECT_EQ(audio.payloadType, 0);
    EXPECT_EQ(audio.control, QStringLiteral("stream=1"));
    EXPECT_FALSE(audio.rtpMapName);
    EXPECT_EQ(sdp.firstAudio(), &sdp.media[1]);
}

TEST(SDPSession, TellsTheVideoCodec)
{
    struct Row
    {
        int payloadType;
        std::optional<QString> rtpmap;
        std::optional<Kind> expected;
    } rows[] = {
        { 96, QStringLiteral("H264/90000"), Kind::h264 },
        { 96, QStringLiteral("H265/90000"), Kind::hevc },
        { 96, QStringLiteral("JPEG/90000"), Kind::mjpeg },
        { 96, QStringLiteral("mjpeg/90000"), Kind::mjpeg },
        { 26, std::nullopt, Kind::mjpeg },
        { 96, std::nullopt, std::nullopt },
        { 96, QStringLiteral("h264/90000"), Kind::other },
        { 96, QStringLiteral("MP4V-ES/90000"), Kind::other },
    };
    for (const auto &row : rows) {
        SDPSession::Media media;
        media.payloadType = row.payloadType;
        media.rtpMapName = row.rtpmap;
        const auto codec = media.videoCodec();
        SCOPED_TRACE(row.rtpmap.value_or(QStringLiteral("(none)")).toStdString());
        ASSERT_EQ(codec.has_value(), row.expected.has_value());
        if (codec)
            EXPECT_EQ(codec->kind, *row.expected);
    }
}

namespace {
QByteArray header(quint8 first, quint8 second, int extra = 0)
{
    QByteArray bytes = QByteArray::fromHex("0000123400000001cafebabe");
    bytes[0] = char(first);
    bytes[1] = char(second);
    return bytes + QByteArray(extra, '\0');
}
} // namespace

TEST(RTPPacket, CutsThePayloadOutOfHeaderExtensionAndPadding)
{
    const auto plain = RTPPacket::parse(header(0x80, 0xe0) + "abc");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->version, 2);
    EXPECT_TRUE(plain->marker);
    EXPECT_EQ(plain->payloadType, 96);
    EXPECT_EQ(plain->sequenceNumber, 0x1234);
    EXPECT_EQ(plain->timestamp, 1u);
    EXPECT_EQ(plain->ssrc, 0xcafebabe);
    EXPECT_EQ(plain->payload, QByteArray("abc"));

    struct Row
    {
        const char *name;
        QByteArray bytes;
        std::optional<QByteArray> payload;
    } rows[] = {
        { "bare header", header(0x80, 0x60), QByteArray() },
        { "too short", header(0x80, 0x60).left(11), std::nullopt },
        { "15 CSRCs need 72 bytes", header(0x8f, 0x60, 59), std::nullopt },
        { "15 CSRCs then payload", header(0x8f, 0x60, 60) + "p", QByteArray("p") },
        { "extension of one word", header(0x90, 0x60) + QByteArray::fromHex("beef0001") + "wordp",
          QByteArray("p") },
        { "extension cut short", header(0x90, 0x60) + QByteArray::fromHex("beef0002") + "word",
          std::nullopt },
        { "padding equal to payload", header(0xa0, 0x60) + QByteArray::fromHex("000003"), QByteArray() },
        { "padding one too long", header(0xa0, 0x60) + QByteArray::fromHex("000004"), std::nullopt },
        { "padding flag, nothing after", header(0xa0, 0x60), QByteArray() },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto packet = RTPPacket::parse(row.bytes);
        ASSERT_EQ(packet.has_value(), row.payload.has_value());
        if (packet)
            EXPECT_EQ(packet->payload, *row.payload);
    }
}
