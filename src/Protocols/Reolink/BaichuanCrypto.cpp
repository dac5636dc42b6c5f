/*
 * Implements the stateless Baichuan cipher helpers: a fixed-key XOR, AES-CFB through AesCfb with a
 * fixed IV, MD5 digests for the login and the session key, tag extraction from reply text, and
 * media payload deciphering. mediaBytes ties several of them together: it deciphers the frame's
 * extension with aesCFB, reads encryptLen with textBetween and baichuanEncryptLength, and uses
 * that to decide how much of the payload to decipher.
 */
#include "Protocols/Reolink/BaichuanCrypto.h"

#include "Base/AesCfb.h"

#include <QCryptographicHash>

#include <cstring>
#include <limits>

namespace daze {

const QByteArray &BaichuanCrypto::xorKey()
{
    static const QByteArray key = QByteArray::fromHex("1F2D3C4B5A6978FF");
    return key;
}

const QByteArray &BaichuanCrypto::iv()
{
    static const QByteArray value = QByteArrayLiteral("0123456789abcdef");
    return value;
}

QByteArray BaichuanCrypto::bcXOR(const QByteArray &data, int offset)
{
    // Folds any offset, negative included, into 0..255. For example, -1 gives ((-1 % 256) + 256) %
    // 256 = 255, and that one value drives both the key index and the extra XOR.
    const int o = ((offset % 256) + 256) % 256;
    const QByteArray &key = xorKey();
    QByteArray out(data.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        out[i] = char(quint8(data[i]) ^ quint8(key[(o + i) % 8]) ^ quint8(o));
    return out;
}

std::optional<QByteArray> BaichuanCrypto::aesCFB(const QByteArray &data, const QByteArray &key, bool decrypt)
{
    // The unchanged input comes back as a present value, so only a failing AesCfb call yields
    // nothing.
    if (data.isEmpty() || key.size() != AesCfb::kKeyBytes)
        return data;
    return decrypt ? AesCfb::decrypt(data, key, iv()) : AesCfb::encrypt(data, key, iv());
}

QString BaichuanCrypto::md5Hex(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

QString BaichuanCrypto::loginDigest(const QString &value, const QString &nonce)
{
    return md5Hex(value + nonce).left(31);
}

QByteArray BaichuanCrypto::sessionKey(const QString &nonce, const QString &password)
{
    return md5Hex(nonce + u'-' + password).left(16).toLatin1();
}

std::optional<QString> BaichuanCrypto::textBetween(const QString &text, QLatin1StringView open,
                                                   QLatin1StringView close)
{
    // Both tags are searched from the start of the text independently. A closing tag that occurs
    // before the first opening tag therefore gives nothing, even when a later closing tag would
    // fit.
    const qsizetype start = text.indexOf(open);
    const qsizetype end = text.indexOf(close);
    if (start < 0 || end < 0)
        return std::nullopt;
    const qsizetype from = start + open.size();
    if (end < from)
        return std::nullopt;
    return text.mid(from, end - from);
}

std::optional<QString> BaichuanCrypto::nonce(const BaichuanFrame &reply)
{
    const QString text = QString::fromUtf8(bcXOR(reply.body, 0));
    return textBetween(text, QLatin1StringView("<nonce>"), QLatin1StringView("</nonce>"));
}

std::optional<qint64> baichuanEncryptLength(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Checked before multiplying, so value * 10 + 9 can never exceed the qint64 maximum.
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10)
            return std::nullopt; // not an integer this side can hold
        value = value * 10 + (c - u'0');
    }
    // A leading sign is accepted while parsing, but "-5", "0" and "+0" are all rejected here.
    if (negative || value <= 0)
        return std::nullopt;
    return value;
}

std::optional<QByteArray> BaichuanSessionCrypto::mediaBytes(const BaichuanFrame &frame) const
{
    const std::optional<QByteArray> extension = BaichuanCrypto::aesCFB(frame.extensionBytes(), key, true);
    if (!extension)
        return std::nullopt;
    const QString text = QString::fromUtf8(*extension);
    if (!text.contains(QLatin1StringView("<binaryData>1</binaryData>")))
        return std::nullopt;
    const std::optional<QString> lengthText = BaichuanCrypto::textBetween(
        text, QLatin1StringView("<encryptLen>"), QLatin1StringView("</encryptLen>"));
    const std::optional<qint64> length = lengthText ? baichuanEncryptLength(*lengthText) : std::nullopt;
    // The payload is the tail of the body that follows the extension bytes.
    const qsizetype payloadSize = frame.body.size() - frame.extensionBytes().size();
    // For example, encryptLen 100 with a 60-byte payload deciphers all 60 bytes. encryptLen 20
    // with the same payload deciphers 20 bytes and copies the other 40 as sent.
    const qsizetype enciphered = length ? qsizetype(std::min<qint64>(*length, payloadSize)) : 0;
    if (enciphered == 0 || key.size() != AesCfb::kKeyBytes)
        return frame.payloadBytes();
    // Deciphered straight out of the body: the payload is written once, not copied and then
    // deciphered in place.
    const char *from = frame.body.constData() + (frame.body.size() - payloadSize);
    QByteArray payload(payloadSize, Qt::Uninitialized);
    if (!AesCfb::apply(from, payload.data(), enciphered, key, BaichuanCrypto::iv(), true))
        return std::nullopt;
    // Appends the clear remainder after the deciphered prefix. When the whole payload was
    // deciphered, this copies zero bytes.
    std::memcpy(payload.data() + enciphered, from + enciphered, size_t(payloadSize - enciphered));
    return payload;
}

} // namespace daze
