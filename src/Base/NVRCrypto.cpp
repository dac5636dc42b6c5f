#include "Base/NVRCrypto.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace daze::NVRCrypto {

namespace {

QString caseName(CryptoError::Kind kind)
{
    switch (kind) {
    case CryptoError::Kind::primeGenerationFailed:
        return QStringLiteral("primeGenerationFailed");
    case CryptoError::Kind::aesFailed:
        return QStringLiteral("aesFailed");
    case CryptoError::Kind::secureRandomFailed:
        return QStringLiteral("secureRandomFailed");
    }
    return {};
}

struct FreeCipher
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct FreeBN
{
    void operator()(BIGNUM *n) const { BN_clear_free(n); }
};
struct FreeCtx
{
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

BigUInt fromBN(const BIGNUM *n)
{
    QByteArray bytes(std::max(BN_num_bytes(n), 1), '\0');
    BN_bn2lebinpad(n, reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size()));
    return BigUInt::fromLittleEndianBytes(bytes);
}

} // namespace

CryptoError::CryptoError(Kind kind, QString context)
    : Error(caseName(kind), kind == Kind::aesFailed ? Retry::pointless : Retry::worthRetrying,
            std::move(context))
    , m_kind(kind)
{ }

bool isFullWidth(const BigUInt &modulus)
{
    return modulus.bit(511);
}

bool isUsable(const KeyPair &pair)
{
    const int bits = pair.modulus.bitWidth();
    if (bits < 511 || bits > 512 || !pair.modulus.isOdd())
        return false;
    if (!(BigUInt(1) < pair.privateExponent && pair.privateExponent < pair.modulus))
        return false;
    // A value near the modulus's size, so a pair that only works for small numbers fails.
    const BigUInt probe
        = BigUInt::fromHexString(u"1D2C3B4A5968778695A4B3C2D1E0F0E1D2C3B4A5968778695A4B3C2D1E0F01").value();
    const BigUInt sealed = BigUInt::modPow(probe, BigUInt(kPublicExponent), pair.modulus);
    return BigUInt::modPow(sealed, pair.privateExponent, pair.modulus) == probe;
}

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(std::max(count, 0), '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        ERR_clear_error();
        throw CryptoError(CryptoError::Kind::secureRandomFailed);
    }
    return bytes;
}

BigUInt generatePrime(int bitWidth)
{
    std::unique_ptr<BN_CTX, FreeCtx> ctx(BN_CTX_new());
    std::unique_ptr<BIGNUM, FreeBN> prime(BN_new());
    if (!ctx || !prime)
        throw CryptoError(CryptoError::Kind::secureRandomFailed, QStringLiteral("out of memory"));
    // OpenSSL draws from its CSPRNG, sets the top two bits (so a product of two such primes
    // has exactly twice the bits) and runs its Miller-Rabin rounds for this size. It fails
    // only when its random source does.
    if (BN_generate_prime_ex2(prime.get(), bitWidth, 0, nullptr, nullptr, nullptr, ctx.get()) != 1) {
        ERR_clear_error();
        throw CryptoError(CryptoError::Kind::secureRandomFailed, QStringLiteral("prime generation"));
    }
    return fromBN(prime.get());
}

KeyPair generateRSAKeyPair(int primeBitWidth)
{
    const BigUInt e(kPublicExponent);
    for (;;) {
        const BigUInt p = generatePrime(primeBitWidth);
        const BigUInt q = generatePrime(primeBitWidth);
        if (p == q)
            continue;
        const BigUInt phi = (p - BigUInt(1)) * (q - BigUInt(1));
        if (BigUInt::gcd(e, phi) != BigUInt(1))
            continue;
        const auto d = BigUInt::modularInverse(e, phi);
        if (!d)
            continue;
        return KeyPair { p * q, *d };
    }
}

QByteArray aesECB(const QByteArray &data, const QByteArray &key, bool decrypt)
{
    if (key.size() != 16 || data.size() % 16 != 0)
        throw CryptoError(
            CryptoError::Kind::aesFailed,
            QStringLiteral("key of %1 bytes, data of %2 bytes").arg(key.size()).arg(data.size()));
    if (data.isEmpty())
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, FreeCipher> ctx(EVP_CIPHER_CTX_new());
    auto fail = [] {
        ERR_clear_error();
        return CryptoError(CryptoError::Kind::aesFailed, QStringLiteral("cipher call failed"));
    };
    if (!ctx)
        throw fail();
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, keyBytes, nullptr, decrypt ? 0 : 1) != 1)
        throw fail();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    QByteArray out(data.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    if (EVP_CipherUpdate(ctx.get(), outBytes, &written,
                         reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()))
            != 1
        || EVP_CipherFinal_ex(ctx.get(), outBytes + written, &tail) != 1)
        throw fail();
    out.resize(written + tail);
    return out;
}

} // namespace daze::NVRCrypto
