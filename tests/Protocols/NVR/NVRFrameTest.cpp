/*
 * Exercises the recorder's 16-byte frame header, built by buildHeader or seal and read back by
 * parse, together with the login codec's fixed offsets, the accumulator that cuts a byte stream
 * into frames, and the key-exchange request and answer. Most headers here are built with automatic
 * padding off and byte 4 then overwritten, so parse sees padding values the builder would not
 * choose. The key-exchange tests share one RSA key pair made once per suite, and they build answer
 * frames by hand rather than parsing them.
 */
#include "Protocols/NVR/NVRFrame.h"
#include "Base/NVRCrypto.h"
#include "Protocols/NVR/NVRFrameAccumulator.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so spaced text such as "07 2A 16"
// reads as three bytes.
QByteArray bytes(const char *hexText)
{
    return QByteArray::fromHex(hexText);
}

const QByteArray kKey = QByteArrayLiteral("0123456789ABCDEF");

// The third builder argument lands in byte 1, which parse reads as the channel; here it is 0. The
// final false leaves byte 4 at 0 until it is overwritten with the given padding, legal or not.
QByteArray header(std::uint16_t command, std::uint32_t length, std::uint8_t padding = 0,
                  bool encrypted = false)
{
    QByteArray h = NVRFrame::buildHeader(command, length, 0, encrypted, false);
    h[4] = char(padding);
    return h;
}

// Throwing with the error's name makes a test fail with the parse error shown, instead of calling
// std::get on the wrong alternative.
NVRFrame parsed(const QByteArray &data)
{
    auto result = NVRFrame::parse(data);
    if (auto *error = std::get_if<NVRFrame::ParseError>(&result))
        throw std::runtime_error(NVRFrame::name(*error));
    return std::get<NVRFrame>(result);
}

} // namespace

// With the last argument true, byte 4 holds (16 - length % 16) % 16, the bytes needed to reach a
// multiple of 16: 1 gives 15, 17 gives 15, 31 gives 1, and 0 or 16 give 0. With it false, byte 4
// stays 0.
TEST(NVRFrame, HeaderPadsForTheCipherOnlyWhenAsked)
{
    const std::pair<std::uint32_t, int> rows[] = { { 0, 0 }, { 1, 15 }, { 16, 0 }, { 17, 15 }, { 31, 1 } };
    for (const auto &[length, padding] : rows) {
        SCOPED_TRACE(length);
        EXPECT_EQ(std::uint8_t(NVRFrame::buildHeader(0x111, length, 0, true, true)[4]), padding);
        EXPECT_EQ(NVRFrame::buildHeader(0x111, length, 0, true, false)[4], 0);
    }
}

// The layout these tests rely on: command little-endian in bytes 2–3 (0x114 as 14 01), padding in
// byte 4, bytes 5–7 zero except for command 0x120, "FSNR" in bytes 8–11, and the payload length
// little-endian in bytes 12–15.
TEST(NVRFrame, HeartbeatHeaderIsTheRecordersBytes)
{
    EXPECT_EQ(NVRFrame::buildHeader(0x114, 0, 0, true, false),
              bytes("0900140100000000") + "FSNR" + bytes("00000000"));
    // Only command 0x120 carries the extra-flags byte.
    EXPECT_EQ(NVRFrame::buildHeader(0x120, 0, 0, false, false).mid(5, 3), bytes("001400"));
    EXPECT_EQ(NVRFrame::buildHeader(0x121, 0, 7, false, false).mid(5, 3), bytes("000000"));
    EXPECT_EQ(NVRFrame::buildHeader(0x121, 0x01020304, 7, false, false).right(4), bytes("04030201"));
    EXPECT_EQ(NVRFrame::buildHeader(0x121, 0, 7, false, false)[1], 7);
}

// Parse reports the first failing check, and the rows pin its order. Header length comes first.
// Magic comes before padding. Length over kMaxPayloadLength is reported before a missing body.
// Body completeness counts length plus padding bytes, so "abcd" with padding 2 is short. The
// reserved byte 7 is checked last.
TEST(NVRFrame, ParseChecksInOrder)
{
    using E = NVRFrame::ParseError;
    // Bad magic and padding 16 together yield invalidMagic, so the magic is checked before the
    // padding.
    QByteArray badMagicAndPadding = header(0x515, 0);
    badMagicAndPadding[8] = 'X';
    badMagicAndPadding[4] = char(16);
    QByteArray reserved = header(0x515, 0);
    reserved[7] = 1;
    // A set reserved byte with a missing body reports incompleteBody, so the reserved byte is
    // checked only once the frame is whole.
    QByteArray reservedIncomplete = header(0x515, 4);
    reservedIncomplete[7] = 1;
    const std::pair<QByteArray, E> rows[] = {
        { header(0x515, 0).left(15), E::incompleteHeader },
        { badMagicAndPadding, E::invalidMagic },
        { header(0x515, 0, 16), E::invalidPadding },
        { header(0x515, NVRFrame::kMaxPayloadLength + 1), E::oversized },
        { header(0x515, 4) + "abc", E::incompleteBody },
        { header(0x515, 4, 2) + "abcd", E::incompleteBody },
        { reservedIncomplete, E::incompleteBody },
        { reserved, E::reservedByteSet },
    };
    for (const auto &[data, error] : rows) {
        SCOPED_TRACE(NVRFrame::name(error));
        auto result = NVRFrame::parse(data);
        ASSERT_TRUE(std::holds_alternative<E>(result));
        EXPECT_EQ(std::get<E>(result), error);
    }
    // Incomplete errors are not permanent, since more bytes may still complete the frame;
    // malformed headers are permanent.
    EXPECT_FALSE(NVRFrame::isPermanent(E::incompleteHeader));
    EXPECT_FALSE(NVRFrame::isPermanent(E::incompleteBody));
    EXPECT_TRUE(NVRFrame::isPermanent(E::invalidMagic));
    EXPECT_TRUE(NVRFrame::isPermanent(E::reservedByteSet));
}

// Bytes after the frame are ignored, and the body holds the payload plus its padding. Length 5
// with padding 3 takes the eight bytes "abcdefgh", so wireSize is 16 + 5 + 3 = 24. An empty frame
// is just its 16-byte header.
TEST(NVRFrame, ParseReadsEveryFieldAndIgnoresWhatFollows)
{
    const NVRFrame empty = parsed(header(0x114, 0) + "trailing");
    EXPECT_TRUE(empty.body.isEmpty());
    EXPECT_EQ(empty.wireSize(), 16);

    const QByteArray data
        = bytes("07 2A 16 05 03 34 12 00") + "FSNR" + bytes("05000000") + "abcdefgh" + "more";
    const NVRFrame frame = parsed(data);
    EXPECT_EQ(frame.version, 3);
    EXPECT_TRUE(frame.encryptionFlag);
    EXPECT_EQ(frame.channel, 0x2A);
    EXPECT_EQ(frame.command, 0x516);
    EXPECT_EQ(frame.padding, 3);
    EXPECT_EQ(frame.extraFlags, 0x1234);
    EXPECT_EQ(frame.payloadLength, 5u);
    EXPECT_EQ(frame.body, QByteArray("abcdefgh"));
    EXPECT_EQ(frame.wireSize(), 24);
}

// For these commands needsDecryption stays false even with the encryption flag set, and
// openedPayload hands back the body unchanged. An unflagged 0x516 needs no decryption either.
TEST(NVRFrame, OpensOnlyWhatTheRecorderEncrypts)
{
    for (std::uint16_t command : { 0x506, 0x507, 0x513, 0x514, 0x515, 0x52A }) {
        NVRFrame frame = parsed(header(command, 4, 0, true) + "abcd");
        EXPECT_FALSE(frame.needsDecryption()) << std::hex << command;
        EXPECT_EQ(frame.openedPayload(kKey), QByteArray("abcd"));
    }
    EXPECT_FALSE(parsed(header(0x516, 4, 0, false) + "abcd").needsDecryption());

    // A sealed request opens back to its body: header length unpadded, padding in byte 4.
    const QByteArray sealed = NVRFrame::seal(0x111, 3, "abcd", kKey);
    // seal pads the four-byte body to one 16-byte block, for 16 + 16 = 32 bytes. It records 12 as
    // the padding and the unpadded 4 as the length. openedPayload decrypts and drops the padding,
    // which the raw decryption shows to be zero bytes.
    EXPECT_EQ(sealed.size(), 32);
    const NVRFrame frame = parsed(sealed);
    EXPECT_TRUE(frame.needsDecryption());
    EXPECT_EQ(frame.channel, 3);
    EXPECT_EQ(frame.padding, 12);
    EXPECT_EQ(frame.payloadLength, 4u);
    EXPECT_EQ(frame.openedPayload(kKey), QByteArray("abcd"));
    EXPECT_EQ(NVRCrypto::aesECB(frame.body, kKey, true), QByteArray("abcd") + QByteArray(12, '\0'));

    // A body that is no whole number of blocks cannot be opened.
    const NVRFrame sixBytes = parsed(header(0x516, 4, 2, true) + "abcdef");
    // Length 4 with padding 2 makes a six-byte body, not a multiple of the 16-byte block, so
    // opening it throws CryptoError.
    EXPECT_THROW(sixBytes.openedPayload(kKey), NVRCrypto::CryptoError);
}

// Each login field is 32 bytes: the text up to its first NUL, cut to 31 bytes and NUL-filled, so
// 40 'u' keep 31 and "ad\0min" keeps "ad". The request body is the user field, then the password
// field at offset 32 encoded as UTF-8, where "ä" takes two bytes and "pässword" nine.
TEST(NVRLoginCodec, FieldsAndTokens)
{
    EXPECT_EQ(NVRLoginCodec::field(QByteArray(40, 'u')), QByteArray(31, 'u') + QByteArray(1, '\0'));
    EXPECT_EQ(NVRLoginCodec::field(QByteArray("ad\0min", 6)), QByteArray("ad") + QByteArray(30, '\0'));
    EXPECT_EQ(NVRLoginCodec::loginRequestBody(QStringLiteral("admin"), QStringLiteral("pässword")).size(),
              64);
    EXPECT_EQ(NVRLoginCodec::loginRequestBody(QStringLiteral("admin"), QStringLiteral("pässword")).mid(32, 9),
              QByteArray("p\xC3\xA4ssword"));

    // The answer is read as little-endian 32-bit values, low byte first as put writes them. The
    // signed result code is at 0, so 0xFFFFFFFF reads -1. The playback token is at 12,
    // cgiBindValue at 20, and camera token i at 24 + 4i, so index 31 ends at byte 152.
    QByteArray answer(152, '\0');
    auto put = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            answer[at + i] = char(v >> (8 * i));
    };
    put(0, 0xFFFFFFFF);
    put(12, 0x5151);
    put(20, 0xB1D0);
    put(24, 0x1000);
    put(148, 0x101F);
    const auto fields = NVRLoginCodec::loginResponseFields(answer);
    EXPECT_EQ(fields.resultCode, -1);
    EXPECT_EQ(fields.cgiBindValue, 0xB1D0u);
    EXPECT_EQ(NVRLoginCodec::playbackToken(answer), 0x5151u);
    EXPECT_EQ(NVRLoginCodec::cameraToken(answer, 0), 0x1000u);
    EXPECT_EQ(NVRLoginCodec::cameraToken(answer, 31), 0x101Fu);

    using K = NVRLoginCodec::CodecError::Kind;
    // Returns the thrown kind, or nothing when the call returns normally, so comparing with a kind
    // also proves the call threw.
    auto kindOf = [](auto call) -> std::optional<K> {
        try {
            call();
        } catch (const NVRLoginCodec::CodecError &e) {
            return e.kind();
        }
        return std::nullopt;
    };
    // Index 31 needs bytes 148–151, so a 151-byte answer reports cameraIndexOutOfRange rather than
    // responseTooShort. The fixed fields need 24 bytes and the playback token 16.
    EXPECT_EQ(kindOf([&] { NVRLoginCodec::cameraToken(answer.left(151), 31); }), K::cameraIndexOutOfRange);
    EXPECT_EQ(kindOf([&] { NVRLoginCodec::cameraToken(answer, 32); }), K::cameraIndexOutOfRange);
    EXPECT_EQ(kindOf([&] { NVRLoginCodec::cameraToken(answer, -1); }), K::cameraIndexOutOfRange);
    EXPECT_EQ(kindOf([&] { NVRLoginCodec::loginResponseFields(answer.left(23)); }), K::responseTooShort);
    EXPECT_EQ(kindOf([&] { NVRLoginCodec::playbackToken(answer.left(15)); }), K::responseTooShort);
}

// take yields a frame, NeedMore or a parse error. The first append holds one whole frame and three
// bytes of the next; the rest arrives in two pieces before the second frame comes out, leaving
// nothing buffered.
TEST(NVRFrameAccumulator, HandsOutFramesAcrossChunksAndStopsOnlyWhenItMay)
{
    NVRFrameAccumulator acc;
    const QByteArray one = header(0x514, 4) + "abcd";
    const QByteArray two = header(0x514, 2) + "xy";
    acc.append(one + two.left(3));
    ASSERT_TRUE(std::holds_alternative<NVRFrame>(acc.take()));
    EXPECT_TRUE(std::holds_alternative<NVRFrameAccumulator::NeedMore>(acc.take()));
    acc.append(two.mid(3, 10));
    acc.append(two.mid(13));
    ASSERT_TRUE(std::holds_alternative<NVRFrame>(acc.take()));
    EXPECT_EQ(acc.buffered(), 0);

    // Complete frames past the stop threshold stop the reader; a front frame bigger than the
    // threshold keeps it going until it is whole.
    const QByteArray big = header(0x514, 1024 * 1024) + QByteArray(1024 * 1024, 'b');
    // With two whole 1 MiB frames buffered, reading stops, and it resumes only after both are
    // taken; one 1 MiB frame left is still too much.
    acc.append(big + big);
    EXPECT_FALSE(acc.mayKeepReading());
    EXPECT_FALSE(acc.shouldResume());
    ASSERT_TRUE(std::holds_alternative<NVRFrame>(acc.take()));
    EXPECT_FALSE(acc.shouldResume()); // 1 MiB left
    ASSERT_TRUE(std::holds_alternative<NVRFrame>(acc.take()));
    EXPECT_TRUE(acc.shouldResume());

    const QByteArray huge = header(0x514, 3 * 1024 * 1024);
    // Here 2 MiB + 10 bytes are buffered, more than the whole frame whose presence kept reading
    // stopped above. Yet the incomplete 3 MiB front frame keeps both answers true.
    acc.append(huge + QByteArray(2 * 1024 * 1024 + 10, 'h'));
    EXPECT_TRUE(acc.mayKeepReading());
    EXPECT_TRUE(acc.shouldResume());

    NVRFrameAccumulator broken;
    // Sixteen 'g' bytes lack the "FSNR" magic, so the first take reports invalidMagic, a permanent
    // error.
    broken.append(QByteArray(16, 'g'));
    auto next = broken.take();
    ASSERT_TRUE(std::holds_alternative<NVRFrame::ParseError>(next));
    EXPECT_EQ(std::get<NVRFrame::ParseError>(next), NVRFrame::ParseError::invalidMagic);
}

// A recording played fast is read in pieces while the frames before them are taken: the buffer
// keeps the storage it has grown to rather than taking new storage as the stream goes on.
TEST(NVRFrameAccumulator, LongStreamKeepsItsStorage)
{
    QByteArray stream;
    for (int i = 0; i < 160; ++i) {
        // There are 160 frames with payloads of 90000 + 7919 × (i % 5) bytes, from 90000 to
        // 121676, each filled with one letter.
        const int size = 90'000 + 7'919 * (i % 5);
        stream += header(0x513, std::uint32_t(size)) + QByteArray(size, char('a' + i % 26));
    }
    NVRFrameAccumulator acc;
    qsizetype at = 0;
    int taken = 0;
    for (int round = 0; round < 8; ++round) {
        for (qsizetype from = 0; from < stream.size();) {
            // The callback copies at most `most` bytes and returns how many it copied.
            // appendFrom's result advances `from`, and the last read of each round is cut to what
            // remains of the stream.
            from += acc.appendFrom(NVRFrameAccumulator::kReadChunk, [&](char *into, qsizetype most) {
                const qsizetype n = std::min(most, stream.size() - from);
                std::copy_n(stream.constData() + from, n, into);
                return n;
            });
            // The consumer lags a frame behind now and then, as a paced one does.
            while (acc.buffered() > 200'000 && std::holds_alternative<NVRFrame>(acc.take()))
                ++taken;
            at = from;
        }
    }
    // Draining what is left must bring the count to every frame of all eight rounds, 8 × 160 =
    // 1280.
    while (std::holds_alternative<NVRFrame>(acc.take()))
        ++taken;
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(taken, 8 * 160);
    // Across those 1280 frames, the buffer may take new storage at most four times.
    EXPECT_LE(acc.allocations(), 4);
}

// The request is the 13-byte marker, then a header for command 0x110 with length 64, then the
// modulus low byte first in the 64 bytes that follow, so C0FFEE starts EE FF C0 00. Error texts
// print their value in lower-case hex, as 52a.
TEST(NVRWire, ExchangeRequestAndErrorTexts)
{
    const BigUInt modulus = BigUInt::fromHexString(QStringLiteral("C0FFEE")).value();
    const QByteArray request = NVRWire::exchangeRequest(NVRWire::kMediaMarker, modulus);
    EXPECT_EQ(request.size(), 13 + 16 + 64);
    EXPECT_EQ(request.left(13), QByteArray("SVRPUSH_MEIDA"));
    EXPECT_EQ(request.mid(13, 16), bytes("0900100100000000") + "FSNR" + bytes("40000000"));
    EXPECT_EQ(request.mid(29, 4), bytes("EEFFC000"));

    EXPECT_EQ(NVRWire::WireError::unexpectedKeyExchangeResponse(0x52A).userText(),
              QStringLiteral("The NVR answered the secure handshake unexpectedly (message 52a)."));
    EXPECT_EQ(NVRWire::WireError::unsupportedProtocolVersion(5).userText(),
              QStringLiteral("The NVR uses an unsupported protocol version (5)."));
    EXPECT_EQ(NVRWire::WireError::shortSessionKey().userText(),
              QStringLiteral("The NVR's secure handshake kept failing. Try again in a moment."));
    EXPECT_EQ(NVRWire::WireError::loginResponseAbsent().userText(),
              QStringLiteral("The NVR didn't answer the login."));
}

// The answer's number decrypts to the key; the rules on its text, without a network.
class NVRExchangeAnswer : public ::testing::Test
{
protected:
    // One key pair is made before the suite's first test and kept in the static `pair`, which
    // every helper and test here uses.
    static void SetUpTestSuite() { pair = NVRCrypto::generateRSAKeyPair(); }

    // Encrypts the key digits as a number with the public exponent and the pair's modulus. The
    // result is written as hex text followed by a NUL and junk, so the reader must stop at the
    // NUL.
    static NVRFrame answerFor(const QString &keyDigits, std::uint16_t command = 0x515,
                              std::uint8_t version = 3)
    {
        const BigUInt c = BigUInt::modPow(BigUInt::fromHexString(keyDigits).value(),
                                          NVRCrypto::kPublicExponent, pair.modulus);
        return answerWithBody(c.hexString().toLatin1() + '\0' + "junk", command, version);
    }
    // Builds the frame directly, without parse, with no padding and the length equal to the body
    // size.
    static NVRFrame answerWithBody(const QByteArray &body, std::uint16_t command = 0x515,
                                   std::uint8_t version = 3)
    {
        NVRFrame frame;
        frame.command = command;
        frame.version = version;
        frame.encryptionFlag = true;
        frame.payloadLength = std::uint32_t(body.size());
        frame.body = body;
        return frame;
    }
    static std::optional<NVRWire::WireError> failure(const NVRFrame &frame)
    {
        try {
            NVRWire::sessionKeyFromAnswer(frame, pair);
        } catch (const NVRWire::WireError &e) {
            return e;
        }
        return std::nullopt;
    }

    static inline NVRCrypto::KeyPair pair;
};

// The session key is the first 16 hex digits of the decrypted number, in upper case, so extra
// trailing digits such as ABCD are dropped. The result's version is the frame's version.
TEST_F(NVRExchangeAnswer, KeyIsTheFirstSixteenDigits)
{
    EXPECT_EQ(NVRWire::sessionKeyFromAnswer(answerFor(QStringLiteral("8728D09E204EC0D5")), pair).sessionKey,
              QByteArray("8728D09E204EC0D5"));
    EXPECT_EQ(
        NVRWire::sessionKeyFromAnswer(answerFor(QStringLiteral("8728D09E204EC0D5ABCD")), pair).sessionKey,
        QByteArray("8728D09E204EC0D5"));
    EXPECT_EQ(
        NVRWire::sessionKeyFromAnswer(answerFor(QStringLiteral("123456789ABCDEF0"), 0x515, 4), pair).version,
        4);
    // Lower-case digits are read too.
    const BigUInt c = BigUInt::modPow(BigUInt::fromHexString(QStringLiteral("FEDCBA9876543210")).value(),
                                      NVRCrypto::kPublicExponent, pair.modulus);
    EXPECT_EQ(
        NVRWire::sessionKeyFromAnswer(answerWithBody(c.hexString().toLower().toLatin1()), pair).sessionKey,
        QByteArray("FEDCBA9876543210"));
}

// Each error carries a value: the command for an unexpected answer, the version for an unsupported
// one, and 0 for a short key. A number with fewer than 16 significant digits is short, as "0728…"
// has only 15. Bodies that are empty, signed, non-hex or 129 digits long are unexpected answers.
TEST_F(NVRExchangeAnswer, RefusesWhatIsNoKey)
{
    using K = NVRWire::WireError::Kind;
    struct Row
    {
        const char *name;
        NVRFrame frame;
        K kind;
        std::uint32_t value;
    };
    const Row rows[] = {
        { "15 digits", answerFor(QStringLiteral("0728D09E204EC0D5")), K::shortSessionKey, 0 },
        { "0x52A", answerFor(QStringLiteral("8728D09E204EC0D5"), 0x52A), K::unexpectedKeyExchangeResponse,
          0x52A },
        { "version 5", answerFor(QStringLiteral("8728D09E204EC0D5"), 0x515, 5), K::unsupportedProtocolVersion,
          5 },
        { "empty", answerWithBody(QByteArray("\0", 1)), K::unexpectedKeyExchangeResponse, 0x515 },
        { "no body", answerWithBody({}), K::unexpectedKeyExchangeResponse, 0x515 },
        { "not hex", answerWithBody("12G4"), K::unexpectedKeyExchangeResponse, 0x515 },
        { "sign", answerWithBody("-12"), K::unexpectedKeyExchangeResponse, 0x515 },
        { "129 digits", answerWithBody(QByteArray(129, '1')), K::unexpectedKeyExchangeResponse, 0x515 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = failure(row.frame);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), row.kind);
        EXPECT_EQ(error->value(), row.value);
    }
    // Leading zeros are no significant digits.
    EXPECT_EQ(failure(answerWithBody(QByteArray(200, '0') + "1"))->kind(), K::shortSessionKey);
}
