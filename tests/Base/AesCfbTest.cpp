#include "Base/AesCfb.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

const QByteArray kNistKey = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kNistIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray kNistPlain
    = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const QByteArray kNistCipher
    = QByteArray::fromHex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
                          "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

} // namespace

// NIST SP 800-38A, F.3.13 and F.3.14 (CFB128-AES128).
TEST(AesCfb, MatchesTheNistVectorsBothWays)
{
    EXPECT_EQ(AesCfb::encrypt(kNistPlain, kNistKey, kNistIv), kNistCipher);
    EXPECT_EQ(AesCfb::decrypt(kNistCipher, kNistKey, kNistIv), kNistPlain);
}

// CFB is a stream mode: no fill bytes, a partial block is the prefix of the full result, and
// in-place use inside a larger buffer gives the same bytes.
TEST(AesCfb, PartialBlocksAndInPlace)
{
    for (const int length : { 1, 15, 17, 40 }) {
        EXPECT_EQ(AesCfb::encrypt(kNistPlain.left(length), kNistKey, kNistIv), kNistCipher.left(length))
            << length;
    }
    QByteArray buffer = QByteArray("head") + kNistCipher + QByteArray("tail");
    ASSERT_TRUE(AesCfb::apply(buffer.constData() + 4, buffer.data() + 4, kNistCipher.size(), kNistKey,
                              kNistIv, true));
    EXPECT_EQ(buffer, QByteArray("head") + kNistPlain + QByteArray("tail"));
}

TEST(AesCfb, RefusesWrongKeyOrIvLengths)
{
    EXPECT_FALSE(AesCfb::encrypt(kNistPlain, kNistKey.left(15), kNistIv));
    EXPECT_FALSE(AesCfb::encrypt(kNistPlain, kNistKey + "x", kNistIv));
    EXPECT_FALSE(AesCfb::decrypt(kNistPlain, kNistKey, kNistIv.left(8)));
    EXPECT_EQ(AesCfb::encrypt(QByteArray(), kNistKey, kNistIv), QByteArray());
}
