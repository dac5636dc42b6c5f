#include "Base/NVRCrypto.h"
#include "Base/BigUInt.h"
#include "support/TestSupport.h"

#include <optional>

using namespace daze;

namespace {

BigUInt hex(const char *text)
{
    return BigUInt::fromHexString(QString::fromLatin1(text)).value();
}

QByteArray bytes(const char *hexText)
{
    return QByteArray::fromHex(hexText);
}

} // namespace

TEST(BigUInt, ReadsHexTextStrictly)
{
    struct Row
    {
        const char *text;
        std::optional<std::uint64_t> value;
    };
    const Row rows[] = {
        { "", std::nullopt },
        { "0", 0 },
        { "00ff", 255 },
        { "FF", 255 },
        { "12G", std::nullopt },
        { "-1", std::nullopt },
        { "0x10", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "aBcDeF", 0xABCDEF },
        { "0000000000000000000001", 1 },
        { "FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = BigUInt::fromHexString(QString::fromLatin1(row.text));
        ASSERT_EQ(parsed.has_value(), row.value.has_value());
        if (row.value)
            EXPECT_EQ(*parsed, BigUInt(*row.value));
    }
}

TEST(BigUInt, WritesUpperCaseHexWithoutLeadingZeros)
{
    EXPECT_EQ(BigUInt(0).hexString(), QStringLiteral("0"));
    EXPECT_EQ(BigUInt(255).hexString(), QStringLiteral("FF"));
    EXPECT_EQ(BigUInt(4096).hexString(), QStringLiteral("1000"));
    // Not padded to whole bytes (OpenSSL's BN_bn2hex would give "0ABC"): the session key is
    // the first 16 characters of this text.
    EXPECT_EQ(BigUInt(0xABC).hexString(), QStringLiteral("ABC"));
    EXPECT_EQ(BigUInt(0x1'0000'0000ull).hexString(), QStringLiteral("100000000"));
    const QString long128 = QStringLiteral("1") + QString(127, u'0');
    EXPECT_EQ(BigUInt::fromHexString(long128)->hexString(), long128);
}

TEST(BigUInt, ConvertsLittleEndianBytes)
{
    EXPECT_EQ(BigUInt::fromLittleEndianBytes({}), BigUInt(0));
    const BigUInt twoLimbs = BigUInt::fromLittleEndianBytes(bytes("0100000002"));
    EXPECT_EQ(twoLimbs, BigUInt((2ull << 32) + 1));
    EXPECT_EQ(twoLimbs.limbs().size(), 2u);
    const BigUInt zero = BigUInt::fromLittleEndianBytes(bytes("0000000000"));
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(zero.limbs().size(), 1u);
    EXPECT_EQ(BigUInt(0x010203).littleEndianBytes(2), bytes("0302"));
    EXPECT_EQ(BigUInt(1).littleEndianBytes(5), bytes("0100000000"));
}

TEST(BigUInt, Arithmetic)
{
    EXPECT_EQ(BigUInt::modPow(4, 13, 497), BigUInt(445));
    EXPECT_EQ(BigUInt::modPow(12345, 678, 1), BigUInt(0));
    EXPECT_EQ(BigUInt::modPow(12345, 0, 7), BigUInt(1));
    EXPECT_EQ(BigUInt::modPow(3, 5, 8), BigUInt(3)); // even modulus: the general path
    EXPECT_EQ(BigUInt::modularInverse(3, 7), BigUInt(5));
    EXPECT_FALSE(BigUInt::modularInverse(6, 9));
    EXPECT_EQ(BigUInt::gcd(65537, BigUInt(65537) * BigUInt(4)), BigUInt(65537));

    const BigUInt a = hex("FFFFFFFFFFFFFFFFFFFFFFFF");
    const BigUInt b = hex("1");
    EXPECT_EQ(a + b, hex("1000000000000000000000000"));
    EXPECT_EQ((a + b) - b, a);
    EXPECT_EQ(a * a, hex("FFFFFFFFFFFFFFFFFFFFFFFE000000000000000000000001"));
    const auto [q, r] = hex("1000000000000000000000007").quotientAndRemainder(hex("10"));
    EXPECT_EQ(q, hex("100000000000000000000000"));
    EXPECT_EQ(r, BigUInt(7));
    EXPECT_LT(BigUInt(5), hex("100000000"));
    EXPECT_GT(hex("100000001"), hex("100000000"));
    EXPECT_THROW(b - a, std::invalid_argument);
    EXPECT_THROW((void)a.quotientAndRemainder(BigUInt(0)), std::invalid_argument);
}

TEST(NVRCrypto, KeyPairRoundTripsAndIsFullWidth)
{
    const NVRCrypto::KeyPair pair = NVRCrypto::generateRSAKeyPair();
    EXPECT_TRUE(pair.modulus.isOdd());
    EXPECT_TRUE(NVRCrypto::isUsable(pair));
    EXPECT_TRUE(NVRCrypto::isFullWidth(pair.modulus));
    const BigUInt message = hex("8728D09E204EC0D5");
    const BigUInt sealed = BigUInt::modPow(message, NVRCrypto::kPublicExponent, pair.modulus);
    EXPECT_EQ(BigUInt::modPow(sealed, pair.privateExponent, pair.modulus), message);
    EXPECT_NE(NVRCrypto::generateRSAKeyPair().modulus, pair.modulus);

    EXPECT_FALSE(NVRCrypto::isUsable({ 1, 1 }));
    EXPECT_FALSE(NVRCrypto::isUsable({ pair.modulus, 1 }));
    EXPECT_FALSE(NVRCrypto::isUsable({ pair.modulus, pair.privateExponent + BigUInt(2) }));
}

TEST(NVRCrypto, AESMatchesFIPS197AndRefusesBadSizes)
{
    // FIPS-197, appendix C.1 (AES-128).
    const QByteArray key = bytes("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = bytes("00112233445566778899aabbccddeeff");
    const QByteArray cipher = bytes("69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(NVRCrypto::aesECB(plain, key, false), cipher);
    EXPECT_EQ(NVRCrypto::aesECB(cipher, key, true), plain);
    // ECB: equal blocks give equal ciphertext.
    EXPECT_EQ(NVRCrypto::aesECB(plain + plain, key, false), cipher + cipher);
    const QByteArray thirtyTwo = NVRCrypto::secureRandomBytes(32);
    EXPECT_EQ(NVRCrypto::aesECB(NVRCrypto::aesECB(thirtyTwo, key, false), key, true), thirtyTwo);
    EXPECT_TRUE(NVRCrypto::aesECB({}, key, false).isEmpty());

    for (const auto &[data, k] : { std::pair { plain, key.left(15) }, std::pair { plain + 'x', key } }) {
        try {
            NVRCrypto::aesECB(data, k, false);
            ADD_FAILURE() << "no aesFailed";
        } catch (const NVRCrypto::CryptoError &e) {
            EXPECT_EQ(e.kind(), NVRCrypto::CryptoError::Kind::aesFailed);
            EXPECT_EQ(e.userText(), QStringLiteral("aesFailed"));
        }
    }
}
