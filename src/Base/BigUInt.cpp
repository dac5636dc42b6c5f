/*
 * Implements the unsigned integer of any size. Parsing and printing of the byte and hex forms work
 * directly on the 32-bit limbs. Every arithmetic operation converts its operands to OpenSSL
 * BIGNUMs through BigNumbers, makes one BN call, and converts the result back. Each constructor
 * ends in normalise(), so a value has no high zero limbs and zero is one 0 limb, which comparison,
 * isZero() and bitWidth() rely on. Failed OpenSSL calls clear its error queue and throw
 * std::runtime_error; failed allocations throw std::bad_alloc.
 */
#include "Base/BigUInt.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace daze {

// RAII over OpenSSL's numbers and their scratch context.
struct BigNumbers
{
    struct FreeBN
    {
        // BN_clear_free wipes the number's memory before freeing it.
        void operator()(BIGNUM *n) const { BN_clear_free(n); }
    };
    struct FreeCtx
    {
        void operator()(BN_CTX *c) const { BN_CTX_free(c); }
    };
    using BN = std::unique_ptr<BIGNUM, FreeBN>;
    using Ctx = std::unique_ptr<BN_CTX, FreeCtx>;

    static BN fresh()
    {
        BN n(BN_new());
        if (!n)
            throw std::bad_alloc();
        return n;
    }
    static Ctx context()
    {
        Ctx c(BN_CTX_new());
        if (!c)
            throw std::bad_alloc();
        return c;
    }
    static BN from(const BigUInt &value)
    {
        // Goes through little-endian bytes, four per limb, so no part of the value is cut off: a
        // two-limb value becomes 8 bytes.
        const QByteArray bytes = value.littleEndianBytes(int(value.m_limbs.size()) * 4);
        BN n(BN_lebin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()),
                         nullptr));
        if (!n)
            throw std::bad_alloc();
        return n;
    }
    static BigUInt to(const BIGNUM *n)
    {
        const int size = BN_num_bytes(n);
        // At least one byte is asked for, so a zero BIGNUM, whose byte count is 0, still comes
        // back as the one-limb zero.
        QByteArray bytes(std::max(size, 1), '\0');
        if (BN_bn2lebinpad(n, reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size())) < 0)
            throw std::runtime_error("BN_bn2lebinpad failed");
        return BigUInt::fromLittleEndianBytes(bytes);
    }
    static void check(int ok)
    {
        // BN calls return 1 on success and 0 on failure; the error queue is emptied before
        // throwing, so a stale entry cannot surface in a later, unrelated OpenSSL check.
        if (!ok) {
            ERR_clear_error();
            throw std::runtime_error("big-number arithmetic failed");
        }
    }
};

BigUInt::BigUInt()
    : m_limbs { 0 }
{ }

BigUInt::BigUInt(std::uint64_t value)
    : m_limbs { std::uint32_t(value), std::uint32_t(value >> 32) }
{
    normalise();
}

BigUInt::BigUInt(std::vector<std::uint32_t> limbs)
    : m_limbs(std::move(limbs))
{
    normalise();
}

void BigUInt::normalise()
{
    // Drops high zero limbs but keeps at least one: {5, 0, 0} becomes {5}, and {} becomes {0}.
    while (m_limbs.size() > 1 && m_limbs.back() == 0)
        m_limbs.pop_back();
    if (m_limbs.empty())
        m_limbs.push_back(0);
}

BigUInt BigUInt::fromLittleEndianBytes(const QByteArray &bytes)
{
    // Byte i goes to limb i / 4 at bit 8·(i % 4): bytes 01 02 03 04 05 give limbs {0x04030201,
    // 0x05}. No bytes give an empty vector, which normalise() turns into zero.
    std::vector<std::uint32_t> limbs((bytes.size() + 3) / 4, 0);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        limbs[i / 4] |= std::uint32_t(std::uint8_t(bytes[i])) << (8 * (i % 4));
    return BigUInt(std::move(limbs));
}

std::optional<BigUInt> BigUInt::fromHexString(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    auto digit = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    };
    // Check every character before any arithmetic.
    for (QChar c : text)
        if (digit(c) < 0)
            return std::nullopt;
    // Four bits per digit, from the least significant (last) digit up.
    std::vector<std::uint32_t> limbs((text.size() + 7) / 8, 0);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The last character is the least significant digit: in "1F2" the '2' has fromRight 0, the
        // 'F' 1 and the '1' 2, giving limb 0x1F2. A ninth digit starts a second limb.
        const qsizetype fromRight = text.size() - 1 - i;
        limbs[fromRight / 8] |= std::uint32_t(digit(text[i])) << (4 * (fromRight % 8));
    }
    return BigUInt(std::move(limbs));
}

QByteArray BigUInt::littleEndianBytes(int count) const
{
    // A negative count gives an empty array. Bytes beyond the stored limbs stay zero, so zero with
    // count 4 gives four zero bytes.
    QByteArray bytes(std::max(count, 0), '\0');
    for (int i = 0; i < count && std::size_t(i / 4) < m_limbs.size(); ++i)
        bytes[i] = char((m_limbs[i / 4] >> (8 * (i % 4))) & 0xFF);
    return bytes;
}

QString BigUInt::hexString() const
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(int(m_limbs.size()) * 8);
    for (auto limb = m_limbs.rbegin(); limb != m_limbs.rend(); ++limb)
        for (int shift = 28; shift >= 0; shift -= 4) {
            const int d = int((*limb >> shift) & 0xF);
            // Zero digits are skipped only until the first nonzero one, so limb 0x000000AB prints
            // "AB". For zero nothing is appended, and the result falls back to "0".
            if (text.isEmpty() && d == 0)
                continue;
            text.append(QLatin1Char(kDigits[d]));
        }
    return text.isEmpty() ? QStringLiteral("0") : text;
}

int BigUInt::bitWidth() const
{
    // Relies on normalisation: only zero has a zero top limb. Limbs {0, 1} give 1·32 + (32 − 31) =
    // 33 bits.
    const std::uint32_t top = m_limbs.back();
    if (top == 0)
        return 0;
    return int(m_limbs.size() - 1) * 32 + (32 - __builtin_clz(top));
}

bool BigUInt::bit(int index) const
{
    // Negative indices and bits above the stored limbs read as zero.
    if (index < 0 || std::size_t(index / 32) >= m_limbs.size())
        return false;
    return (m_limbs[index / 32] >> (index % 32)) & 1u;
}

std::strong_ordering operator<=>(const BigUInt &a, const BigUInt &b)
{
    // For normalised values, more limbs means larger, so the limb count decides first; equal
    // counts compare limbs from the most significant down.
    if (a.m_limbs.size() != b.m_limbs.size())
        return a.m_limbs.size() <=> b.m_limbs.size();
    for (std::size_t i = a.m_limbs.size(); i-- > 0;)
        if (a.m_limbs[i] != b.m_limbs[i])
            return a.m_limbs[i] <=> b.m_limbs[i];
    return std::strong_ordering::equal;
}

BigUInt operator+(const BigUInt &a, const BigUInt &b)
{
    auto r = BigNumbers::fresh();
    BigNumbers::check(BN_add(r.get(), BigNumbers::from(a).get(), BigNumbers::from(b).get()));
    return BigNumbers::to(r.get());
}

BigUInt operator-(const BigUInt &a, const BigUInt &b)
{
    // BN_sub yields a signed result, which this unsigned type cannot hold.
    if (a < b)
        throw std::invalid_argument("BigUInt subtraction below zero");
    auto r = BigNumbers::fresh();
    BigNumbers::check(BN_sub(r.get(), BigNumbers::from(a).get(), BigNumbers::from(b).get()));
    return BigNumbers::to(r.get());
}

BigUInt operator*(const BigUInt &a, const BigUInt &b)
{
    auto ctx = BigNumbers::context();
    auto r = BigNumbers::fresh();
    BigNumbers::check(BN_mul(r.get(), BigNumbers::from(a).get(), BigNumbers::from(b).get(), ctx.get()));
    return BigNumbers::to(r.get());
}

std::pair<BigUInt, BigUInt> BigUInt::quotientAndRemainder(const BigUInt &divisor) const
{
    if (divisor.isZero())
        throw std::invalid_argument("BigUInt division by zero");
    auto ctx = BigNumbers::context();
    auto q = BigNumbers::fresh();
    auto r = BigNumbers::fresh();
    // With both operands non-negative, BN_div gives the truncated quotient and a remainder in [0,
    // divisor).
    BigNumbers::check(
        BN_div(q.get(), r.get(), BigNumbers::from(*this).get(), BigNumbers::from(divisor).get(), ctx.get()));
    return { BigNumbers::to(q.get()), BigNumbers::to(r.get()) };
}

BigUInt BigUInt::modPow(const BigUInt &base, const BigUInt &exponent, const BigUInt &modulus)
{
    if (modulus.isZero())
        throw std::invalid_argument("BigUInt modPow with a zero modulus");
    // Every value is 0 modulo 1, so zero is returned without calling OpenSSL.
    if (modulus == BigUInt(1))
        return BigUInt();
    auto ctx = BigNumbers::context();
    auto b = BigNumbers::from(base);
    auto e = BigNumbers::from(exponent);
    auto m = BigNumbers::from(modulus);
    auto r = BigNumbers::fresh();
    // Montgomery arithmetic needs an odd modulus, so an even modulus takes the general BN_mod_exp
    // instead.
    if (modulus.isOdd()) {
        // The exponent may be a private key and the base the peer's choice: take OpenSSL's
        // constant-time Montgomery path, whose timing does not follow the exponent's bits.
        BN_set_flags(e.get(), BN_FLG_CONSTTIME);
        BN_set_flags(b.get(), BN_FLG_CONSTTIME);
        // The constant-time path wants a reduced base.
        BigNumbers::check(BN_nnmod(b.get(), b.get(), m.get(), ctx.get()));
        BigNumbers::check(BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), m.get(), ctx.get(), nullptr));
    } else {
        BigNumbers::check(BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()));
    }
    return BigNumbers::to(r.get());
}

BigUInt BigUInt::gcd(const BigUInt &a, const BigUInt &b)
{
    auto ctx = BigNumbers::context();
    auto r = BigNumbers::fresh();
    BigNumbers::check(BN_gcd(r.get(), BigNumbers::from(a).get(), BigNumbers::from(b).get(), ctx.get()));
    return BigNumbers::to(r.get());
}

std::optional<BigUInt> BigUInt::modularInverse(const BigUInt &value, const BigUInt &modulus)
{
    if (modulus.isZero())
        return std::nullopt;
    // Modulo 1 the only residue is 0, which is returned as the inverse.
    if (modulus == BigUInt(1))
        return BigUInt();
    auto ctx = BigNumbers::context();
    auto r = BigNumbers::fresh();
    if (!BN_mod_inverse(r.get(), BigNumbers::from(value).get(), BigNumbers::from(modulus).get(), ctx.get())) {
        ERR_clear_error(); // "no inverse" is an answer here, not a failure
        return std::nullopt;
    }
    return BigNumbers::to(r.get());
}

} // namespace daze
