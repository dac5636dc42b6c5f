/*
 * Tests the Baichuan crypto helpers, the request builders, the XML message texts and the error
 * texts against fixed bytes and strings. Login material flows from a nonce found in the
 * XOR-scrambled version-detect reply into loginDigest, md5Hex and sessionKey. The session key
 * drives aesCFB for message extensions and payloads, and BaichuanSessionCrypto uses it to pull
 * media bytes out of received frames. Request builders are checked by parsing their output back
 * with BaichuanFrameParser, and document builders by comparing whole strings, including XML
 * escaping.
 */
#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanFrame.h"
#include "Protocols/Reolink/BaichuanRequest.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// The XML declaration line that each document and extension text here starts with.
const QString kDecl = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
const QByteArray kKey = QByteArrayLiteral("416A262C0EDCCB56"); // sessionKey("0123abcd", "secret")

BaichuanCalendarFields fields(int y, int mo, int d, int h, int mi, int s)
{
    return BaichuanCalendarFields { y, mo, d, h, mi, s };
}

// Builds a frame whose payload offset equals the extension's length, so extensionBytes() and
// payloadBytes() give back the two arguments.
BaichuanFrame frameWith(const QByteArray &extension, const QByteArray &payload)
{
    BaichuanFrame frame;
    frame.messageID = 5;
    frame.frameClass = 0x6414;
    frame.payloadOffset = std::uint32_t(extension.size());
    frame.body = extension + payload;
    return frame;
}

// Each call starts a fresh cipher stream with false selecting enciphering; the round trip further
// down shows that true deciphers.
QByteArray enciphered(const QString &text)
{
    return *BaichuanCrypto::aesCFB(text.toUtf8(), kKey, false);
}

} // namespace

// RFC 1321 appendix A.5, written upper-case as the login needs it.
TEST(BaichuanCrypto, Md5HexMatchesRfc1321)
{
    const std::pair<const char *, const char *> suite[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
          "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto &[text, digest] : suite)
        EXPECT_EQ(BaichuanCrypto::md5Hex(QString::fromLatin1(text)), QString::fromLatin1(digest).toUpper())
            << text;
}

// Values computed apart with Python's hashlib.
TEST(BaichuanCrypto, LoginDigestAndSessionKey)
{
    EXPECT_EQ(BaichuanCrypto::loginDigest(QStringLiteral("admin"), QStringLiteral("0123abcd")),
              QStringLiteral("177A0D80FDE8DAB1426C1A051BB5BE5"));
    // The digest is pinned at 31 characters, one short of a full 32-character MD5 hex digest.
    EXPECT_EQ(BaichuanCrypto::loginDigest(QStringLiteral("admin"), QStringLiteral("0123abcd")).size(), 31);
    EXPECT_EQ(BaichuanCrypto::sessionKey(QStringLiteral("0123abcd"), QStringLiteral("secret")), kKey);
    EXPECT_EQ(BaichuanCrypto::aesCFB("<binaryData>1</binaryData>", kKey, false),
              QByteArray::fromHex("ce2cdefcb4aecb92f4a517d01b1467d8d543f7abe1f8aa1f15e1"));
}

TEST(BaichuanCrypto, XorIsItsOwnInverseAndFollowsTheOffset)
{
    const QByteArray key = BaichuanCrypto::xorKey();
    EXPECT_EQ(key, QByteArray::fromHex("1F2D3C4B5A6978FF"));
    EXPECT_EQ(BaichuanCrypto::iv(), QByteArray("0123456789abcdef"));
    const QByteArray zeros(10, '\0');
    // With zero input the output is the key stream itself: ten bytes are the eight key bytes
    // followed by the first two again.
    EXPECT_EQ(BaichuanCrypto::bcXOR(zeros, 0), key + key.left(2));
    const QByteArray text("<nonce>x</nonce>");
    // XOR with the same stream at the same offset twice restores the input.
    EXPECT_EQ(BaichuanCrypto::bcXOR(BaichuanCrypto::bcXOR(text, 0), 0), text);
    // Offset 3: byte i is key[(3 + i) % 8] ^ 3.
    const QByteArray shifted = BaichuanCrypto::bcXOR(QByteArray(2, '\0'), 3);
    EXPECT_EQ(quint8(shifted[0]), quint8(0x4B ^ 3));
    EXPECT_EQ(quint8(shifted[1]), quint8(0x5A ^ 3));
}

TEST(BaichuanCrypto, AesLeavesEmptyDataAndWrongKeysUnchanged)
{
    const QByteArray data("media");
    // With a 15-byte key or with empty data, aesCFB returns its input unchanged.
    EXPECT_EQ(BaichuanCrypto::aesCFB(data, kKey.left(15), false), data);
    EXPECT_EQ(BaichuanCrypto::aesCFB(QByteArray(), kKey, true), QByteArray());
    EXPECT_EQ(BaichuanCrypto::aesCFB(*BaichuanCrypto::aesCFB(data, kKey, false), kKey, true), data);
}

TEST(BaichuanCrypto, NonceBetweenTheFirstTags)
{
    // nonce() takes the text between the first opening tag and the first closing tag after it.
    // Empty tags give a present but empty nonce, and a missing or misplaced tag gives none.
    const std::pair<const char *, std::optional<QString>> rows[] = {
        { "<Encryption>\n<nonce>ab12</nonce>\n</Encryption>", QStringLiteral("ab12") },
        { "<nonce></nonce>", QString() },
        { "<nonce>a</nonce><nonce>b</nonce>", QStringLiteral("a") },
        { "<nonce>abc", std::nullopt },
        { "abc</nonce>", std::nullopt },
        { "</nonce>x<nonce>", std::nullopt }, // closing tag first: malformed, as if missing
        { "", std::nullopt },
    };
    for (const auto &[text, expected] : rows) {
        BaichuanFrame reply;
        // The body is scrambled as a device sends it, so nonce() must unscramble at offset 0
        // before searching.
        reply.body = BaichuanCrypto::bcXOR(QByteArray(text), 0);
        EXPECT_EQ(BaichuanCrypto::nonce(reply), expected) << text;
    }
}

TEST(BaichuanCrypto, EncryptLengthText)
{
    // Only a positive decimal with an optional plus sign and no spaces is accepted. Zero,
    // negatives, letters, surrounding spaces and a value too large for qint64 all give no length.
    const std::pair<const char *, std::optional<qint64>> rows[] = {
        { "1024", 1024 },        { "+7", 7 },
        { "0", std::nullopt },   { "-3", std::nullopt },
        { "", std::nullopt },    { "+", std::nullopt },
        { "12a", std::nullopt }, { " 5", std::nullopt },
        { "5 ", std::nullopt },  { "99999999999999999999999", std::nullopt },
    };
    for (const auto &[text, expected] : rows)
        EXPECT_EQ(baichuanEncryptLength(QString::fromLatin1(text)), expected) << text;
}

TEST(BaichuanSessionCrypto, MediaBytesFollowTheExtension)
{
    const BaichuanSessionCrypto crypto { kKey };
    const QByteArray media = QByteArray("00dcH264") + QByteArray(40, 'v');
    const QString marker = QStringLiteral("<binaryData>1</binaryData>\n");
    struct Row
    {
        const char *name;
        QString extension;
        qsizetype encipheredBytes; // of the payload as sent
        std::optional<QByteArray> expected;
    };
    // With no binaryData marker there is no media. With the marker, encryptLen says how many
    // leading payload bytes were enciphered, and a value past the payload covers all of them. A
    // missing, zero or malformed value means none were, so the payload comes back as sent.
    const Row rows[] = {
        { "no marker", kDecl + QStringLiteral("<Extension version=\"1.1\">\n</Extension>\n"), 0,
          std::nullopt },
        { "no encryptLen", kDecl + marker, 0, media },
        { "encryptLen 16", kDecl + marker + QStringLiteral("<encryptLen>16</encryptLen>\n"), 16, media },
        { "encryptLen past the payload", marker + QStringLiteral("<encryptLen>4096</encryptLen>"),
          media.size(), media },
        { "encryptLen 0", marker + QStringLiteral("<encryptLen>0</encryptLen>"), 0, media },
        { "encryptLen with a letter", marker + QStringLiteral("<encryptLen>1x</encryptLen>"), 0, media },
        { "encryptLen empty", marker + QStringLiteral("<encryptLen></encryptLen>"), 0, media },
        { "encryptLen tags reversed", marker + QStringLiteral("</encryptLen>16<encryptLen>"), 0, media },
    };
    for (const Row &row : rows) {
        // Builds the payload as a device would, with the first encipheredBytes bytes enciphered
        // under the session key and the rest plain; mediaBytes must give back the plain media in
        // each row that has the marker.
        const QByteArray payload = *BaichuanCrypto::aesCFB(media.left(row.encipheredBytes), kKey, false)
            + media.mid(row.encipheredBytes);
        // The extension is itself enciphered, so the marker is found only after deciphering it
        // with the session key.
        EXPECT_EQ(crypto.mediaBytes(frameWith(enciphered(row.extension), payload)), row.expected) << row.name;
    }
    // The extension under another key reads as no media at all.
    const BaichuanSessionCrypto other { QByteArrayLiteral("0000000000000000") };
    EXPECT_FALSE(other.mediaBytes(frameWith(enciphered(marker), media)));
    // A frame without an offset has no extension, hence no media.
    BaichuanFrame shortFrame;
    shortFrame.body = media;
    EXPECT_FALSE(crypto.mediaBytes(shortFrame));
}

TEST(BaichuanRequest, VersionDetectBytes)
{
    // The parse test elsewhere reads this frame as status 0xDC12 and class 0x6514, stored
    // little-endian in its last four bytes; the 20-byte header carries no offset word and
    // announces an empty body.
    EXPECT_EQ(BaichuanRequest::versionDetect(),
              QByteArray::fromHex("F0DEBC0A010000000000000000000000"
                                  "12DC1465"));
}

TEST(BaichuanRequest, LoginFrame)
{
    const QByteArray frame = BaichuanRequest::login(QStringLiteral("admin"), QStringLiteral("secret"),
                                                    QStringLiteral("0123abcd"));
    BaichuanFrameParser parser;
    parser.append(frame);
    const auto parsed = parser.nextFrame();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageID, 1u);
    EXPECT_EQ(parsed->messageNumber, 0u);
    EXPECT_EQ(parsed->status, 0);
    EXPECT_EQ(parsed->frameClass, 0x6414);
    EXPECT_EQ(parsed->payloadOffset, std::optional<std::uint32_t>(0));
    // The login body is XOR-scrambled at offset 0, not AES-enciphered. userName carries the
    // loginDigest value checked above, and password carries the first 31 characters of md5Hex over
    // the password followed by the nonce.
    EXPECT_EQ(QString::fromUtf8(BaichuanCrypto::bcXOR(parsed->body, 0)),
              kDecl
                  + QStringLiteral(
                        "<body>\n<LoginUser "
                        "version=\"1.1\">\n<userName>177A0D80FDE8DAB1426C1A051BB5BE5</userName>\n"
                        "<password>%1</password>\n<userVer>1</userVer>\n</LoginUser>\n"
                        "<LoginNet version=\"1.1\">\n<type>LAN</type>\n<udpPort>0</udpPort>\n</LoginNet>\n"
                        "</body>\n")
                        .arg(BaichuanCrypto::md5Hex(QStringLiteral("secret0123abcd")).left(31)));
}

// Extension and payload are enciphered apart, each from the IV.
TEST(BaichuanRequest, MessageEnciphersExtensionAndPayloadEachFromTheIv)
{
    const auto frame
        = BaichuanRequest::message(13, 4, kKey, QStringLiteral("EXT"), QStringLiteral("PAYLOAD"));
    ASSERT_TRUE(frame);
    BaichuanFrameParser parser;
    parser.append(*frame);
    const auto parsed = parser.nextFrame();
    ASSERT_TRUE(parsed);
    // Bytes 16 to 19 hold status 0 and class 0x6414 little-endian, and the parsed offset 3 is the
    // length of "EXT".
    EXPECT_EQ(frame->left(24).mid(16, 4), QByteArray::fromHex("00001464"));
    EXPECT_EQ(parsed->payloadOffset, std::optional<std::uint32_t>(3));
    EXPECT_EQ(parsed->extensionBytes(), enciphered(QStringLiteral("EXT")));
    EXPECT_EQ(parsed->payloadBytes(), enciphered(QStringLiteral("PAYLOAD")));

    const auto payloadOnly = BaichuanRequest::message(123, 3, kKey, std::nullopt, QStringLiteral("P"));
    ASSERT_TRUE(payloadOnly);
    // Without an extension the offset word is zero, so the whole body is payload.
    EXPECT_EQ(payloadOnly->mid(20, 4), QByteArray(4, '\0'));
    const auto binary
        = BaichuanRequest::binaryMessage(202, 9, kKey, QStringLiteral("E"), QByteArray("\x01\x02", 2));
    ASSERT_TRUE(binary);
    // binaryMessage enciphers only the extension, and the binary payload follows it unchanged; the
    // offset word 1 marks the single extension byte.
    EXPECT_EQ(binary->mid(24), enciphered(QStringLiteral("E")) + QByteArray("\x01\x02", 2));
    EXPECT_EQ(binary->mid(20, 4), QByteArray::fromHex("01000000"));
}

TEST(BaichuanMessages, DocumentsAreByteExact)
{
    const auto start = fields(2024, 3, 5, 8, 7, 6);
    // wall is the wallClock text of start, and it is reused inside each document below.
    const QString wall = QStringLiteral("<year>2024</year>\n<month>3</month>\n<day>5</day>\n<hour>8</"
                                        "hour>\n<minute>7</minute>\n<second>6</second>\n");
    const QString fileInfo = kDecl + QStringLiteral("<body>\n<FileInfoList version=\"1.1\">\n<FileInfo>\n");
    const QString fileInfoEnd = QStringLiteral("</FileInfo>\n</FileInfoList>\n</body>\n");
    EXPECT_EQ(BaichuanMessages::wallClock(start), wall);
    // Default-constructed fields are written as the Unix epoch, unlike in fileName further down.
    EXPECT_EQ(BaichuanMessages::wallClock({}),
              QStringLiteral(
                  "<year>1970</year>\n<month>1</month>\n<day>1</day>\n<hour>0</hour>\n<minute>0</minute>\n"
                  "<second>0</second>\n"));
    EXPECT_EQ(
        BaichuanMessages::replaySeek(2, 1709625426, start),
        kDecl
            + QStringLiteral(
                "<body>\n<ReplaySeek version=\"1.1\">\n<channelId>2</channelId>\n<seq>1709625426</seq>\n"
                "<seekTime>\n")
            + wall + QStringLiteral("</seekTime>\n</ReplaySeek>\n</body>\n"));
    EXPECT_EQ(
        BaichuanMessages::replayOpen(0, QStringLiteral("0120240305080706"), QStringLiteral("UID1"), 1,
                                     ReplayStream::main),
        fileInfo
            + QStringLiteral(
                "<channelId>0</channelId>\n<name>0120240305080706</name>\n<uid>UID1</uid>\n"
                "<supportSub>1</supportSub>\n<playSpeed>1</playSpeed>\n<streamType>mainStream</streamType>\n")
            + fileInfoEnd);
    // Message 5 orders its elements differently from 13.
    EXPECT_EQ(BaichuanMessages::replayStart(QStringLiteral("UID1"), 0, ReplayStream::sub, start, 2),
              fileInfo
                  + QStringLiteral("<uid>UID1</uid>\n<channelId>0</channelId>\n<supportSub>1</supportSub>\n"
                                   "<streamType>subStream</streamType>\n<startTime>\n")
                  + wall + QStringLiteral("</startTime>\n<playSpeed>2</playSpeed>\n") + fileInfoEnd);
    // download takes no stream argument: it always writes subStream and puts startTime before
    // endTime.
    EXPECT_EQ(
        BaichuanMessages::download(QStringLiteral("UID1"), 3, start, fields(2024, 3, 5, 9, 0, 0)),
        fileInfo
            + QStringLiteral("<uid>UID1</uid>\n<channelId>3</channelId>\n<streamType>subStream</streamType>\n"
                             "<startTime>\n")
            + wall
            + QStringLiteral("</startTime>\n<endTime>\n<year>2024</year>\n<month>3</month>\n<day>5</day>\n"
                             "<hour>9</hour>\n<minute>0</minute>\n<second>0</second>\n</endTime>\n")
            + fileInfoEnd);
    EXPECT_EQ(
        BaichuanMessages::replayStop(1, QStringLiteral("F"), ReplayStream::sub),
        fileInfo
            + QStringLiteral("<channelId>1</channelId>\n<name>F</name>\n<streamType>subStream</streamType>\n")
            + fileInfoEnd);
    EXPECT_EQ(
        BaichuanMessages::afterLoginExtension(QStringLiteral("admin")),
        kDecl
            + QStringLiteral("<Extension version=\"1.1\">\n<userName>admin</userName>\n"
                             "<token>system, network, alarm, record, video, image</token>\n</Extension>\n"));
    EXPECT_EQ(
        BaichuanMessages::afterLoginSecondExtension(QStringLiteral("admin")),
        kDecl + QStringLiteral("<Extension version=\"1.1\">\n<userName>admin</userName>\n</Extension>\n"));
}

// User and device texts cannot change a document's structure.
TEST(BaichuanMessages, EscapesUserAndDeviceTexts)
{
    // &, < and > become entities, so a user name cannot open or close elements.
    EXPECT_EQ(BaichuanMessages::afterLoginSecondExtension(QStringLiteral("a<b>&c")),
              kDecl
                  + QStringLiteral(
                      "<Extension version=\"1.1\">\n<userName>a&lt;b&gt;&amp;c</userName>\n</Extension>\n"));
    EXPECT_TRUE(BaichuanMessages::replayOpen(0, QStringLiteral("</name><x>"), QStringLiteral("u&"), 1,
                                             ReplayStream::sub)
                    .contains(QStringLiteral("<name>&lt;/name&gt;&lt;x&gt;</name>\n<uid>u&amp;</uid>\n")));
}

// Texts of the talk channel, as its callers expect them.
TEST(BaichuanRequest, ChannelExtensionAndTalkConfig)
{
    EXPECT_EQ(BaichuanRequest::channelExtension(2, false),
              QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Extension version=\"1.1\">\n"
                             "<channelId>2</channelId>\n</Extension>\n"));
    // With binary set, the binaryData marker that mediaBytes checks for in received extensions is
    // placed before channelId.
    EXPECT_EQ(BaichuanRequest::channelExtension(0, true),
              QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Extension version=\"1.1\">\n"
                             "<binaryData>1</binaryData>\n<channelId>0</channelId>\n</Extension>\n"));
    EXPECT_EQ(BaichuanRequest::talkConfig(5),
              QStringLiteral(
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                  "<body>\n<TalkConfig version=\"1.1\">\n<channelId>5</channelId>\n<duplex>FDX</duplex>\n"
                  "<audioStreamMode>followVideoStream</audioStreamMode>\n<audioConfig>\n"
                  "<priority>0</priority>\n<audioType>adpcm</audioType>\n<sampleRate>16000</sampleRate>\n"
                  "<samplePrecision>16</samplePrecision>\n<lengthPerEncoder>1024</lengthPerEncoder>\n"
                  "<soundTrack>mono</soundTrack>\n</audioConfig>\n</TalkConfig>\n</body>\n"));
}

TEST(BaichuanMessages, FileName)
{
    // The name is the channel plus one in two digits, followed by year, month, day, hour, minute
    // and second with zero padding, so channel 9 starts with 10.
    EXPECT_EQ(BaichuanMessages::fileName(0, fields(2024, 3, 5, 8, 7, 6)), QStringLiteral("0120240305080706"));
    EXPECT_TRUE(BaichuanMessages::fileName(9, fields(2024, 3, 5, 8, 7, 6)).startsWith(QStringLiteral("10")));
    // Default fields give all zeros here, whereas wallClock writes them as the epoch.
    EXPECT_EQ(BaichuanMessages::fileName(0, {}), QStringLiteral("0100000000000000"));
}

TEST(BaichuanError, Texts)
{
    struct Row
    {
        BaichuanError error;
        const char *text;
    };
    // refused() words its text by status. 400 names the action and adds a hint, 401 and 403 share
    // one access text, and 404 says the recording is missing. 500 falls back to naming the action
    // and the number.
    const Row rows[] = {
        { BaichuanError::loginRejected(400), "The NVR rejected the username or password." },
        { BaichuanError::unexpectedReply(QStringLiteral("no nonce in the version-detect reply")),
          "Unexpected reply from the NVR (no nonce in the version-detect reply)." },
        { BaichuanError::refused(QStringLiteral("position the replay"), 400),
          "The NVR refused to position the replay (bad request — the recording may be gone or still being "
          "written)." },
        { BaichuanError::refused(QStringLiteral("play this recording"), 403),
          "The NVR doesn't allow this account to play this recording." },
        { BaichuanError::refused(QStringLiteral("play this recording"), 401),
          "The NVR doesn't allow this account to play this recording." },
        { BaichuanError::refused(QStringLiteral("play this recording"), 404),
          "The NVR has no such recording." },
        { BaichuanError::refused(QStringLiteral("start the replay"), 500),
          "The NVR refused to start the replay (status 500)." },
        { BaichuanError::badMagic(), "Unexpected data from the NVR." },
        { BaichuanError::timedOut(), "The NVR did not answer in time." },
        { BaichuanError::closed(), "The connection to the NVR was closed." },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.error.userText(), QString::fromUtf8(row.text));
        // what() returns the same text as userText() in UTF-8, so the dash in the 400 text must
        // match byte for byte.
        EXPECT_STREQ(row.error.what(), row.text);
    }
    EXPECT_FALSE(BaichuanError::loginRejected(400).isRetryable());
    EXPECT_EQ(BaichuanError::refused(QStringLiteral("play this recording"), 404).status(), 404);
}
