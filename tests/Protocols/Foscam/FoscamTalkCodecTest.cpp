// The byte layouts of Foscam's direct talk protocol: the fixed frames, the readers' checks and
// the session key's way through RSA.
#include "Protocols/Foscam/FoscamTalkCodec.h"
#include "Protocols/Foscam/FoscamTalkError.h"
#include "Protocols/Foscam/FoscamTalkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace daze;
using namespace daze::test;
namespace Codec = daze::FoscamTalkCodec;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Returns the FoscamTalkError the callable throws; if none is thrown, ADD_FAILURE fails the test
// and a cryptoFailure error comes back so the caller's check can still run.
FoscamTalkError failureOf(const std::function<void()> &run)
{
    try {
        run();
    } catch (const FoscamTalkError &error) {
        return error;
    }
    ADD_FAILURE() << "no failure";
    return FoscamTalkError(FoscamTalkError::Kind::cryptoFailure);
}

// Reverses the 64 little-endian bytes into most-significant-first order, the order the frame
// carries the modulus in and sessionKey takes its ciphertext in.
QByteArray bigEndian(const BigUInt &value)
{
    QByteArray bytes = value.littleEndianBytes(64);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

TEST(FoscamTalkCodecTest, KeyExchangeFrameIsTheNinetyEightBytesTheCameraExpects)
{
    const NVRCrypto::KeyPair &pair = fullWidthPair();
    const QByteArray frame = Codec::keyExchangeFrame(pair.modulus);
    // 24 header bytes, a 5-byte DER prefix, the 64-byte modulus and the 5-byte exponent 65537.
    ASSERT_EQ(frame.size(), 98);
    EXPECT_EQ(frame.left(24).toHex(),
              QByteArray("58020000464f534356000000000000004a0000000100"
                         "55aa"));
    // 30 48 opens a 72-byte SEQUENCE; 02 41 00 starts a 65-byte INTEGER whose zero byte keeps the
    // modulus positive; 2 + 65 + 5 = 72.
    EXPECT_EQ(frame.mid(24, 5), hex("3048024100"));
    EXPECT_EQ(frame.mid(29, 64), bigEndian(pair.modulus));
    EXPECT_EQ(frame.mid(93), hex("0203010001"));
    EXPECT_EQ(Codec::openingRequest().size(), 76);

    // A modulus without its top bit set makes a shorter key, refused before anything is sent.
    const BigUInt half = BigUInt::fromHexString(QStringLiteral("7") + QString(127, u'F')).value();
    // The 128 hex digits make 512 bits, but the leading 7 leaves the top bit clear.
    EXPECT_EQ(failureOf([&] { Codec::keyExchangeFrame(half); }).kind(),
              FoscamTalkError::Kind::invalidPublicKey);
}

TEST(FoscamTalkCodecTest, DerPiecesFollowTheLengthAndSignRules)
{
    // Past 127, 0x81 or 0x82 says how many length bytes follow, so 300 = 0x012C becomes 82 01 2C.
    EXPECT_EQ(Codec::derLength(127), hex("7f"));
    EXPECT_EQ(Codec::derLength(128), hex("8180"));
    EXPECT_EQ(Codec::derLength(300), hex("82012c"));
    // Leading zeros are dropped, then one is put back where the top bit would read as a sign
    // (0x80); zero keeps a single 00.
    EXPECT_EQ(Codec::derInteger(hex("000080")), hex("02020080"));
    EXPECT_EQ(Codec::derInteger(hex("0000")), hex("020100"));
    EXPECT_EQ(Codec::derInteger(hex("010001")), hex("0203010001"));
}

TEST(FoscamTalkCodecTest, SessionKeyComesBackThroughThePair)
{
    const NVRCrypto::KeyPair &pair = fullWidthPair();
    QByteArray block(64, '\x11');
    // A zero first byte keeps the block, read big-endian, below the full-width modulus, so the RSA
    // round trip gives the same bytes back.
    block[0] = 0;
    // Bytes 4 to 7 hold the key length sessionKey checks, bytes 12 to 27 the key itself.
    block.replace(4, 4, Codec::uint32(16));
    const QByteArray key = hex("000102030405060708090a0b0c0d0e0f");
    block.replace(12, 16, key);
    QByteArray little = block;
    std::reverse(little.begin(), little.end());
    const BigUInt cipher
        = BigUInt::modPow(BigUInt::fromLittleEndianBytes(little), NVRCrypto::kPublicExponent, pair.modulus);
    EXPECT_EQ(Codec::sessionKey(bigEndian(cipher), pair), key);

    // Only the length field changes, to 15, and sessionKey refuses the block.
    block.replace(4, 4, Codec::uint32(15));
    little = block;
    std::reverse(little.begin(), little.end());
    const BigUInt wrong
        = BigUInt::modPow(BigUInt::fromLittleEndianBytes(little), NVRCrypto::kPublicExponent, pair.modulus);
    EXPECT_EQ(failureOf([&] { Codec::sessionKey(bigEndian(wrong), pair); }).kind(),
              FoscamTalkError::Kind::invalidSessionKey);
}

TEST(FoscamTalkCodecTest, ReplyHeadersAreCheckedBeforeTheirBodies)
{
    // The right command with a 128-byte body is refused, and the message names the length it saw.
    const FoscamTalkError longKey = failureOf(
        [] { Codec::checkKeyReplyHeader(Codec::readHeader(Codec::clearFrame(600, QByteArray(128, 0)))); });
    EXPECT_EQ(longKey.userText(),
              QStringLiteral("The Foscam session key reply had an unexpected length (128 bytes)."));
    EXPECT_EQ(failureOf([] {
                  Codec::checkKeyReplyHeader(Codec::readHeader(Codec::clearFrame(601, QByteArray(64, 0))));
              }).kind(),
              FoscamTalkError::Kind::unexpectedKeyExchangeReply);
    // Seven bytes end inside the FOSC tag, short of a twelve-byte header, and are refused as a
    // reply too.
    EXPECT_EQ(failureOf([] {
                  Codec::checkKeyReplyHeader(Codec::readHeader(QByteArray("\x58\x02\0\0FOS", 7)));
              }).kind(),
              FoscamTalkError::Kind::unexpectedKeyExchangeReply);

    const QByteArray key = hex("00112233445566778899aabbccddeeff");
    struct Row
    {
        std::uint32_t command;
        std::uint32_t length;
        std::int64_t named;
    };
    // For command 20, bodies of 8, 24 and 4112 bytes are refused where 16 passes; command 21 fails
    // even at 16; in each row the error's value is the command read.
    for (const Row row :
         { Row { 20, 8, 20 }, Row { 20, 4112, 20 }, Row { 20, 24, 20 }, Row { 21, 16, 21 } }) {
        SCOPED_TRACE(row.length);
        const QByteArray head = Codec::uint32(row.command) + "FOSC" + Codec::uint32(row.length);
        const FoscamTalkError error = failureOf([&] {
            const Codec::FrameHeader header = Codec::readHeader(head);
            Codec::checkOpenReplyHeader(header);
            // With false aesCBC makes ciphertext and with true it reads it back, as each round
            // trip in this file uses it.
            Codec::openReplyResult(header, Codec::aesCBC(QByteArray(16, 0), key, false), key);
        });
        EXPECT_EQ(error.kind(), FoscamTalkError::Kind::unexpectedOpenReply);
        EXPECT_EQ(error.value(), row.named);
    }
    // All-ones first four bytes of the decrypted answer come back as the signed result -1.
    const QByteArray answer = Codec::aesCBC(Codec::uint32(0xFFFFFFFFu) + QByteArray(12, 0), key, false);
    EXPECT_EQ(Codec::openReplyResult(Codec::readHeader(Codec::clearFrame(20, answer)), answer, key), -1);
}

TEST(FoscamTalkCodecTest, ControlBodyHoldsTheCredentialsInFixedFields)
{
    const QByteArray body = Codec::talkControlBody(QString(63, u'a'), QString(), 0, true);
    ASSERT_EQ(body.size(), 160);
    EXPECT_EQ(body.left(63), QByteArray(63, 'a'));
    // A 63-byte name and an empty password leave bytes 63 to 131 zero; byte 132 is the boolean
    // argument as 1 or 0, and the last 27 bytes stay zero.
    EXPECT_EQ(body.mid(63, 65 + 4), QByteArray(69, '\0'));
    EXPECT_EQ(body[132], '\x01');
    EXPECT_EQ(body.mid(133), QByteArray(27, '\0'));
    EXPECT_EQ(Codec::talkControlBody(QStringLiteral("u"), QStringLiteral("p"), 0, false)[132], '\0');
    // Two bytes each in UTF-8: 32 of them are 64 bytes.
    for (const QString &bad : { QString(64, u'a'), QString(32, QChar(0xE9)), QStringLiteral("a\0b") }) {
        // A 64-byte text, 32 two-byte characters, or a text holding a NUL is refused in either
        // field.
        EXPECT_EQ(failureOf([&] { Codec::talkControlBody(bad, QStringLiteral("p"), 0, true); }).kind(),
                  FoscamTalkError::Kind::invalidCredentialLength);
        EXPECT_EQ(failureOf([&] { Codec::talkControlBody(QStringLiteral("u"), bad, 0, true); }).kind(),
                  FoscamTalkError::Kind::invalidCredentialLength);
    }
}

TEST(FoscamTalkCodecTest, AudioFrameEncryptsOnlyItsFirst128PayloadBytes)
{
    const QByteArray key = hex("00112233445566778899aabbccddeeff");
    std::vector<std::int16_t> samples(500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(int(i) * 37 - 9000);
    const QByteArray frame = Codec::audioFrame(samples, key);
    // A 12-byte header and a 964-byte payload: a sample byte count of 960, then 480 little-endian
    // samples, so 20 of the 500 are not carried.
    ASSERT_EQ(frame.size(), 976);
    EXPECT_EQ(frame.left(12), Codec::uint32(6) + "FOSC" + Codec::uint32(964));
    // Only payload bytes 0 to 127 are encrypted; they are decrypted here and the rest is appended
    // as sent.
    const QByteArray payload = Codec::aesCBC(frame.mid(12, 128), key, true) + frame.mid(140);
    EXPECT_EQ(Codec::readUInt32(payload, 0), 960u);
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ(std::int16_t(std::uint16_t(std::uint8_t(payload[4 + 2 * i]))
                               | std::uint16_t(std::uint8_t(payload[5 + 2 * i])) << 8),
                  samples[std::size_t(i)]);

    // With no samples the frame keeps its full size, and its payload, count included, is all
    // zeros.
    const QByteArray empty = Codec::audioFrame({}, key);
    ASSERT_EQ(empty.size(), 976);
    const QByteArray emptyPayload = Codec::aesCBC(empty.mid(12, 128), key, true) + empty.mid(140);
    EXPECT_EQ(emptyPayload, QByteArray(964, '\0'));
    // 15 bytes are not a whole 16-byte AES block, and aesCBC throws rather than pad.
    EXPECT_EQ(failureOf([&] { Codec::aesCBC(QByteArray(15, 0), key, false); }).kind(),
              FoscamTalkError::Kind::cryptoFailure);
}

} // namespace
