/*
 * Builds and parses the frames of the direct talk protocol. Every frame begins with a header of a
 * little-endian command, four magic bytes and a little-endian body length; clearFrame writes it
 * and readHeader reads it back. The key exchange sends the RSA modulus as a DER public key, and
 * sessionKey decrypts the camera's reply with the private exponent. encryptedFrame and audioFrame
 * then use AES-128-CBC under that key, with a zero IV and no padding. Each check throws the
 * FoscamTalkError kind naming what did not match.
 */
#include "Protocols/Foscam/FoscamTalkCodec.h"

#include "Protocols/Foscam/FoscamTalkError.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace daze::FoscamTalkCodec {

namespace {
constexpr char kMagic[] = "FOSC";
constexpr int kFieldBytes = 64;

using Error = FoscamTalkError;
using Kind = FoscamTalkError::Kind;

QByteArray reversed(QByteArray bytes)
{
    // BigUInt bytes are little-endian while RSA blocks and DER integers are big-endian; reversing
    // a copy converts between them.
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

QByteArray textField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // A fixed 64-byte NUL-padded field: at most 63 UTF-8 bytes so at least one NUL follows, and an
    // embedded NUL is refused; "admin" gives 5 bytes and 59 NULs.
    if (bytes.size() > kFieldBytes - 1 || bytes.contains('\0'))
        throw Error(Kind::invalidCredentialLength);
    bytes.append(QByteArray(kFieldBytes - bytes.size(), '\0'));
    return bytes;
}
} // namespace

QByteArray openingRequest()
{
    return QByteArrayLiteral(
        "SERVERPUSH / HTTP/1.1\r\nHost: 127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n");
}

QByteArray uint32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    // Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

std::uint32_t readUInt32(const QByteArray &bytes, int offset)
{
    std::uint32_t value = 0;
    // No bounds check: the caller must supply offset + 4 bytes, which readHeader ensures by
    // padding.
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(std::uint8_t(bytes[offset + i])) << (8 * i);
    return value;
}

QByteArray derLength(int length)
{
    // Short form below 128; otherwise 0x80 plus the count of big-endian length bytes, e.g. 130
    // gives 81 82 and 300 gives 82 01 2C.
    if (length < 128)
        return QByteArray(1, char(length));
    QByteArray digits;
    for (unsigned rest = unsigned(length); rest != 0; rest >>= 8)
        digits.prepend(char(rest & 0xFF));
    return char(0x80 | digits.size()) + digits;
}

QByteArray derInteger(const QByteArray &bigEndianMagnitude)
{
    qsizetype first = 0;
    // Leading zeros are stripped, zero becomes a single 00, and a 00 is prepended when the top bit
    // is set so the INTEGER stays positive; a 64-byte magnitude with its top bit set takes 65
    // bytes.
    while (first < bigEndianMagnitude.size() && bigEndianMagnitude[first] == '\0')
        ++first;
    QByteArray magnitude = bigEndianMagnitude.mid(first);
    if (magnitude.isEmpty())
        magnitude = QByteArray(1, '\0');
    else if (std::uint8_t(magnitude[0]) & 0x80)
        magnitude.prepend('\0');
    return char(0x02) + derLength(int(magnitude.size())) + magnitude;
}

QByteArray derSequence(const QByteArray &content)
{
    return char(0x30) + derLength(int(content.size())) + content;
}

QByteArray publicKeyDER(const BigUInt &modulus)
{
    // The modulus as 64 big-endian bytes, in a SEQUENCE of two INTEGERs: modulus, then the public
    // exponent.
    const QByteArray modulusBytes = reversed(modulus.littleEndianBytes(64));
    return derSequence(derInteger(modulusBytes) + derInteger(QByteArray("\x01\x00\x01", 3)));
}

QByteArray clearFrame(std::uint32_t command, const QByteArray &body)
{
    return uint32(command) + QByteArray(kMagic, 4) + uint32(std::uint32_t(body.size())) + body;
}

QByteArray keyExchangeFrame(const BigUInt &modulus)
{
    const QByteArray der = publicKeyDER(modulus);
    // Any modulus whose encoding comes out at another size is refused rather than sent.
    if (der.size() != kPublicKeyBytes)
        throw Error(Kind::invalidPublicKey);
    // A zero word, the key length, a fixed 32-bit constant, then the DER key.
    const QByteArray body = uint32(0) + uint32(kPublicKeyBytes) + uint32(0xAA550001u) + der;
    return clearFrame(kKeyExchange, body);
}

FrameHeader readHeader(const QByteArray &bytes)
{
    // Short input is zero-padded so the reads stay in bounds, but then magic is false, which every
    // check refuses.
    QByteArray padded = bytes.left(kHeaderBytes);
    const bool complete = padded.size() == kHeaderBytes;
    padded.append(QByteArray(kHeaderBytes - padded.size(), '\0'));
    FrameHeader header;
    header.command = readUInt32(padded, 0);
    header.magic = complete && padded.mid(4, 4) == QByteArray(kMagic, 4);
    header.length = readUInt32(padded, 8);
    return header;
}

void checkKeyReplyHeader(const FrameHeader &header)
{
    if (header.command != kKeyExchange || !header.magic)
        throw Error(Kind::unexpectedKeyExchangeReply);
    if (header.length != std::uint32_t(kSessionBlockBytes))
        throw Error::invalidCiphertextLength(std::int64_t(header.length));
}

QByteArray sessionKey(const QByteArray &block, const NVRCrypto::KeyPair &pair)
{
    if (block.size() != kSessionBlockBytes)
        throw Error(Kind::invalidSessionKey);
    // Textbook RSA: the big-endian block is raised to the private exponent modulo the modulus, and
    // the result is written back big-endian at the block size.
    const BigUInt cipher = BigUInt::fromLittleEndianBytes(reversed(block));
    const BigUInt plain = BigUInt::modPow(cipher, pair.privateExponent, pair.modulus);
    const QByteArray decrypted = reversed(plain.littleEndianBytes(kSessionBlockBytes));
    // Bytes 4 to 7 must read 16, the size of the key taken from bytes 12 to 27.
    if (readUInt32(decrypted, 4) != 16)
        throw Error(Kind::invalidSessionKey);
    return decrypted.mid(12, 16);
}

QByteArray talkControlBody(const QString &username, const QString &password, std::uint32_t sequence,
                           bool enabled)
{
    // 64 + 64 + 4 + 1 + 27 = 160 bytes, a whole number of AES blocks, so encryptedFrame adds no
    // padding.
    QByteArray body = textField(username) + textField(password) + uint32(sequence);
    body.append(char(enabled ? 1 : 0));
    body.append(QByteArray(27, '\0'));
    return body;
}

QByteArray aesCBC(const QByteArray &data, const QByteArray &key, bool decrypt)
{
    // With padding off, data must be whole 16-byte blocks; empty data returns empty without
    // touching OpenSSL.
    if (key.size() != 16 || data.size() % 16 != 0)
        throw Error(Kind::cryptoFailure);
    if (data.isEmpty())
        return {};
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    // One spare block, as the cipher may write up to a block beyond the input; the result is cut
    // to what was written.
    QByteArray out(data.size() + 16, '\0');
    int written = 0;
    int last = 0;
    auto *output = reinterpret_cast<unsigned char *>(out.data());
    const auto *input = reinterpret_cast<const unsigned char *>(data.constData());
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    if (!context
        || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, iv, decrypt ? 0 : 1) != 1
        || EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1
        || EVP_CipherUpdate(context.get(), output, &written, input, int(data.size())) != 1
        || EVP_CipherFinal_ex(context.get(), output + written, &last) != 1)
        throw Error(Kind::cryptoFailure);
    out.truncate(written + last);
    return out;
}

QByteArray encryptedFrame(std::uint32_t command, const QByteArray &body, const QByteArray &key)
{
    if (key.size() != 16)
        throw Error(Kind::invalidSessionKey);
    QByteArray padded = body;
    // Zero-padded to whole blocks, e.g. 100 bytes become 112.
    if (padded.size() % 16 != 0)
        padded.append(QByteArray(16 - padded.size() % 16, '\0'));
    return clearFrame(command, aesCBC(padded, key, false));
}

void checkOpenReplyHeader(const FrameHeader &header)
{
    // The length must be block-aligned and between 16 and kMaxOpenReplyBytes; the command is left
    // to openReplyResult.
    if (!header.magic || header.length < 16 || header.length > std::uint32_t(kMaxOpenReplyBytes)
        || header.length % 16 != 0)
        throw Error::unexpectedOpenReply(header.command);
}

std::int32_t openReplyResult(const FrameHeader &header, const QByteArray &body, const QByteArray &key)
{
    checkOpenReplyHeader(header);
    if (body.size() != qsizetype(header.length))
        throw Error::unexpectedOpenReply(header.command);
    const QByteArray plain = aesCBC(body, key, true);
    if (header.command != kOpenAnswer)
        throw Error::unexpectedOpenReply(header.command);
    // The result is the first little-endian word of the decrypted body, always present since the
    // body has at least 16 bytes.
    return std::int32_t(readUInt32(plain, 0));
}

QByteArray audioFrame(std::span<const std::int16_t> samples, const QByteArray &key)
{
    // Samples past kMaxAudioSamples are dropped; the payload is a byte count, then little-endian
    // samples, zero-filled to kAudioPayloadBytes; 480 samples give a count of 960.
    const std::size_t count = std::min<std::size_t>(samples.size(), kMaxAudioSamples);
    QByteArray payload = uint32(std::uint32_t(count * 2));
    payload.reserve(kAudioPayloadBytes);
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = std::uint16_t(samples[i]);
        payload.append(char(value & 0xFF));
        payload.append(char(value >> 8));
    }
    payload.append(QByteArray(kAudioPayloadBytes - payload.size(), '\0'));
    if (key.size() != 16)
        throw Error(Kind::invalidSessionKey);
    // Command and magic come from an empty clear frame, the length field is set to
    // kAudioPayloadBytes by hand, and only the first kAudioEncryptedBytes of the payload are
    // encrypted, the rest going out in clear.
    return clearFrame(kAudio, QByteArray()).left(8) + uint32(kAudioPayloadBytes)
        + aesCBC(payload.left(kAudioEncryptedBytes), key, false) + payload.mid(kAudioEncryptedBytes);
}

} // namespace daze::FoscamTalkCodec
