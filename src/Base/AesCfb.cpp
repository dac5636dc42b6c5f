/*
 * Encrypts and decrypts with AES-128 in CFB128 mode through OpenSSL's EVP interface, giving output
 * exactly as long as the input. encrypt() and decrypt() size an uninitialised buffer and hand it
 * to apply(). apply() checks the key, IV and length, builds a fresh cipher context for each call,
 * and streams the input through in int-sized pieces.
 */
#include "Base/AesCfb.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace daze {

namespace {

// Deleter so that a std::unique_ptr frees the context on every return path of apply(), the early
// failures included.
struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

} // namespace

bool AesCfb::apply(const char *in, char *out, qsizetype length, const QByteArray &key, const QByteArray &iv,
                   bool decrypting)
{
    // A wrong key or IV size, or a negative length, fails before any OpenSSL call.
    if (key.size() != kKeyBytes || iv.size() != kIvBytes || length < 0)
        return false;
    // Empty input succeeds without making a context, and out is never touched.
    if (length == 0)
        return true;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return false;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr, keyBytes, ivBytes, decrypting ? 0 : 1)
        != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // EVP takes int lengths: feed very large inputs in pieces (CFB keeps its state between them).
    qsizetype done = 0;
    while (done < length) {
        // Pieces are at most INT_MAX / 2 bytes: a 3,000,000,000-byte input goes in as two pieces
        // of 1,073,741,823 and one of 852,516,354.
        const int piece = int(std::min<qsizetype>(length - done, INT_MAX / 2));
        int written = 0;
        if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char *>(out + done), &written,
                             reinterpret_cast<const unsigned char *>(in + done), piece)
                != 1
            || written != piece)
            return false;
        done += piece;
    }
    int tail = 0;
    unsigned char final[16];
    // CFB leaves no partial block, so the final call must succeed and add no bytes; any tail would
    // be output beyond the input's length.
    return EVP_CipherFinal_ex(context.get(), final, &tail) == 1 && tail == 0;
}

std::optional<QByteArray> AesCfb::encrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    QByteArray out(data.size(), Qt::Uninitialized);
    if (!apply(data.constData(), out.data(), data.size(), key, iv, false))
        return std::nullopt;
    return out;
}

std::optional<QByteArray> AesCfb::decrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    QByteArray out(data.size(), Qt::Uninitialized);
    if (!apply(data.constData(), out.data(), data.size(), key, iv, true))
        return std::nullopt;
    return out;
}

} // namespace daze
