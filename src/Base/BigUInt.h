#pragma once

#include <QByteArray>
#include <QString>

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace daze {

// An unsigned integer of any size, for the RSA key exchange of the Foscam protocols.
//
// Stored as 32-bit limbs, least significant first, always normalised: no high zero limbs, and
// zero is exactly one limb of value 0. Equality is therefore limb equality.
//
// The arithmetic runs on OpenSSL's BIGNUM; the text forms are this type's own, because the
// protocol's rules differ from OpenSSL's: hexString() has no leading zeros (OpenSSL pads to
// whole bytes, and the session key is the first 16 characters of this text), and
// fromHexString() refuses a sign or any stray character (OpenSSL takes "-" and stops quietly
// at the first bad digit).
class BigUInt
{
public:
    BigUInt();
    BigUInt(std::uint64_t value); // NOLINT: small constants read naturally

    // Every 4 bytes make one limb; no bytes give zero.
    static BigUInt fromLittleEndianBytes(const QByteArray &bytes);
    // Hex digits of either case, leading zeros allowed; nothing for an empty text or any other
    // character (no prefix, no sign, no blank).
    static std::optional<BigUInt> fromHexString(QStringView text);

    // Exactly `count` bytes, least significant first: higher bytes that do not fit are dropped.
    QByteArray littleEndianBytes(int count) const;
    // Upper-case digits without leading zeros; zero is "0".
    QString hexString() const;

    const std::vector<std::uint32_t> &limbs() const { return m_limbs; }
    bool isZero() const { return m_limbs.size() == 1 && m_limbs[0] == 0; }
    bool isOdd() const { return (m_limbs[0] & 1u) != 0; }
    // Significant bits; zero has none.
    int bitWidth() const;
    bool bit(int index) const;

    friend bool operator==(const BigUInt &, const BigUInt &) = default;
    friend std::strong_ordering operator<=>(const BigUInt &a, const BigUInt &b);

    friend BigUInt operator+(const BigUInt &a, const BigUInt &b);
    // The left operand must not be smaller (std::invalid_argument otherwise).
    friend BigUInt operator-(const BigUInt &a, const BigUInt &b);
    friend BigUInt operator*(const BigUInt &a, const BigUInt &b);
    // The divisor must not be zero (std::invalid_argument otherwise).
    std::pair<BigUInt, BigUInt> quotientAndRemainder(const BigUInt &divisor) const;

    // base^exponent mod modulus; a zero modulus is std::invalid_argument. With an odd modulus
    // the power runs in constant time (Montgomery ladder of OpenSSL's constant-time path), as
    // a private exponent needs: the peer picks the base.
    static BigUInt modPow(const BigUInt &base, const BigUInt &exponent, const BigUInt &modulus);
    static BigUInt gcd(const BigUInt &a, const BigUInt &b);
    // The x in [0, modulus) with value·x ≡ 1, or nothing when the two are not coprime.
    static std::optional<BigUInt> modularInverse(const BigUInt &value, const BigUInt &modulus);

private:
    explicit BigUInt(std::vector<std::uint32_t> limbs);
    void normalise();

    std::vector<std::uint32_t> m_limbs;

    friend struct BigNumbers;
};

} // namespace daze
