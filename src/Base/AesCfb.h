#pragma once

#include <QByteArray>

#include <optional>

namespace daze {

// AES-128 in CFB mode with 128-bit feedback (CFB128, NIST SP 800-38A section 6.3) over OpenSSL
// EVP: no fill bytes, the output is exactly as long as the input, and every call starts again
// from the given initialisation vector with a fresh cipher context. Pure and thread-safe.
class AesCfb
{
public:
    static constexpr int kKeyBytes = 16;
    static constexpr int kIvBytes = 16;

    // Nothing when the key or IV has the wrong length or OpenSSL fails; callers decide whether
    // clear text may stand in for the cipher text (it usually may not).
    static std::optional<QByteArray> encrypt(const QByteArray &data, const QByteArray &key,
                                             const QByteArray &iv);
    static std::optional<QByteArray> decrypt(const QByteArray &data, const QByteArray &key,
                                             const QByteArray &iv);
    // The same over raw memory, for callers that decipher in place inside a larger buffer
    // (`out` may equal `in`). False when the key or IV is the wrong length or OpenSSL fails.
    static bool apply(const char *in, char *out, qsizetype length, const QByteArray &key,
                      const QByteArray &iv, bool decrypting);
};

} // namespace daze
