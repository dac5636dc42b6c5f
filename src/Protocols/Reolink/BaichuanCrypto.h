#pragma once

#include "Protocols/Reolink/BaichuanFrame.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace daze {

// The ciphers and digests of the Baichuan login and of every later message. The XOR key and
// the IV are fixed by the Reolink device family (every device speaks them; they guard nothing
// of the user's), so they are constants here, not settings.
class BaichuanCrypto
{
public:
    // 1F 2D 3C 4B 5A 69 78 FF.
    static const QByteArray &xorKey();
    // The 16 ASCII bytes "0123456789abcdef".
    static const QByteArray &iv();

    // Output byte i = input byte i ^ xorKey[(o + i) % 8] ^ o, with o = offset % 256. Its own
    // inverse.
    static QByteArray bcXOR(const QByteArray &data, int offset = 0);
    // AES-128-CFB128 from the IV, a fresh context per call. Empty data or a key that is not 16
    // bytes comes back unchanged. Nothing when OpenSSL fails with a proper key: the caller must
    // not send clear text where the protocol enciphers.
    static std::optional<QByteArray> aesCFB(const QByteArray &data, const QByteArray &key, bool decrypt);
    // MD5 of the UTF-8 bytes as 32 upper-case hex digits.
    static QString md5Hex(const QString &text);
    // The first 31 hex digits of md5Hex(value + nonce): what the login carries for the user name
    // and for the password.
    static QString loginDigest(const QString &value, const QString &nonce);
    // The ASCII bytes of the first 16 characters of md5Hex(nonce + "-" + password): the AES key
    // of the session. Made at login, never stored.
    static QByteArray sessionKey(const QString &nonce, const QString &password);

    // The text between the first `open` and the first `close` tag; nothing when either is
    // missing or the closing tag comes first (malformed).
    static std::optional<QString> textBetween(const QString &text, QLatin1StringView open,
                                              QLatin1StringView close);
    // The nonce of a version-detect reply: its body deciphered with bcXOR at offset 0, read as
    // UTF-8, between "<nonce>" and "</nonce>".
    static std::optional<QString> nonce(const BaichuanFrame &reply);
};

// The key made at a successful login; copied into every replay so that its media can be read
// after the connection is gone.
struct BaichuanSessionCrypto
{
    QByteArray key;

    // The media bytes a frame carries: nothing unless its deciphered extension holds
    // "<binaryData>1</binaryData>"; then the payload with its first encryptLen bytes deciphered
    // (all of it when shorter) and the rest as sent, or the payload as sent when encryptLen is
    // missing, empty, not an optionally signed decimal or not above 0.
    std::optional<QByteArray> mediaBytes(const BaichuanFrame &frame) const;

    friend bool operator==(const BaichuanSessionCrypto &, const BaichuanSessionCrypto &) = default;
};

// Reads "<encryptLen>" text: an optional sign and digits, nothing else, above 0 and within
// range; nothing otherwise. Public for tests.
std::optional<qint64> baichuanEncryptLength(const QString &text);

} // namespace daze
