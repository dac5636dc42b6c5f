#pragma once

#include "Base/BigUInt.h"
#include "Base/Error.h"

#include <QByteArray>

namespace daze {

// The cryptography of the Foscam protocols' key exchange: RSA with a 512-bit modulus and
// public exponent 65537, and AES-128 in ECB mode without padding. Both are the devices'
// choices and weak by today's standards; they are spoken as the devices speak them.
namespace NVRCrypto {

// These failures have no sentence of their own: a screen that shows one shows its case name.
class CryptoError : public Error
{
public:
    enum class Kind { primeGenerationFailed, aesFailed, secureRandomFailed };

    explicit CryptoError(Kind kind, QString context = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

inline constexpr std::uint32_t kPublicExponent = 65537;
inline constexpr int kPrimeBits = 256;

// The client's key pair. The modulus is the product of two 256-bit primes; the public exponent
// is always kPublicExponent and is never stored or sent.
struct KeyPair
{
    BigUInt modulus;
    BigUInt privateExponent;

    friend bool operator==(const KeyPair &, const KeyPair &) = default;
};

// Bit 511 set: the most significant of the modulus's 64 little-endian bytes is 0x80 or more.
bool isFullWidth(const BigUInt &modulus);
// A pair that can serve: modulus of 511 or 512 bits, 1 < d < n, and a test value that comes
// back through e and d. A stored text can decode to numbers that are no key pair at all.
bool isUsable(const KeyPair &pair);

// `count` bytes from OpenSSL's CSPRNG; secureRandomFailed when it reports an error.
QByteArray secureRandomBytes(int count);
// A probable prime of exactly `bitWidth` bits (a multiple of 8, at least 16).
BigUInt generatePrime(int bitWidth);
// Two distinct 256-bit primes p and q with gcd(65537, φ) = 1; (p·q, 65537⁻¹ mod φ).
// Blocks for a few milliseconds: keep it off the main thread.
KeyPair generateRSAKeyPair(int primeBitWidth = kPrimeBits);

// AES-128-ECB without padding over OpenSSL EVP. The key must be 16 bytes and the data a
// multiple of 16 bytes long, else aesFailed. Empty data gives an empty result.
QByteArray aesECB(const QByteArray &data, const QByteArray &key, bool decrypt);

} // namespace NVRCrypto
} // namespace daze
