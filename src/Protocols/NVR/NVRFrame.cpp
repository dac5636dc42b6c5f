/*
 * Encodes and decodes the frames of the recorder's binary protocol. measure() checks a header
 * against the buffered bytes and reports how much of the stream one frame takes. parse() repeats
 * that check, then copies the fields and body out, reading little-endian through u16 and u32.
 * Requests are built with buildHeader() alone or with seal(), which also pads and encrypts the
 * body. openedPayload() turns a received body back into its payload.
 */
#include "Protocols/NVR/NVRFrame.h"

#include "Base/NVRCrypto.h"

#include <algorithm>
#include <cstring>

namespace daze {

namespace {

std::uint16_t u16(QByteArrayView b, qsizetype at)
{
    return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}

std::uint32_t u32(QByteArrayView b, qsizetype at)
{
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8)
        | (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

std::uint8_t paddingFor(std::uint32_t length)
{
    // The number of zero bytes that reach a multiple of 16: 20 gives 12, and 32 gives (16 - 0) %
    // 16 = 0, not 16.
    return std::uint8_t((16 - length % 16) % 16);
}

} // namespace

const char *NVRFrame::name(ParseError error)
{
    switch (error) {
    case ParseError::incompleteHeader:
        return "incompleteHeader";
    case ParseError::invalidMagic:
        return "invalidMagic";
    case ParseError::invalidPadding:
        return "invalidPadding";
    case ParseError::oversized:
        return "oversized";
    case ParseError::incompleteBody:
        return "incompleteBody";
    case ParseError::reservedByteSet:
        return "reservedByteSet";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

QByteArray NVRFrame::buildHeader(std::uint16_t command, std::uint32_t payloadLength, std::uint8_t channel,
                                 bool encryptionFlag, bool padForCipher)
{
    QByteArray h(kHeaderSize, '\0');
    h[0] = char(0x08 | (encryptionFlag ? 0x01 : 0x00)); // version 4 in bits 1-7
    h[1] = char(channel);
    h[2] = char(command & 0xFF);
    h[3] = char(command >> 8);
    // Bytes 5 and 7 keep their zero fill; measure() refuses a frame whose byte 7 is set.
    h[4] = char(padForCipher ? paddingFor(payloadLength) : 0);
    h[6] = char(command == NVRCommand::flaggedCommand ? 0x14 : 0x00);
    std::memcpy(h.data() + 8, kMagic.data(), 4);
    // The least significant byte goes first, at offset 12.
    for (int i = 0; i < 4; ++i)
        h[12 + i] = char((payloadLength >> (8 * i)) & 0xFF);
    return h;
}

std::variant<qsizetype, NVRFrame::ParseError> NVRFrame::measure(QByteArrayView bytes)
{
    if (bytes.size() < kHeaderSize)
        return ParseError::incompleteHeader;
    if (std::memcmp(bytes.data() + 8, kMagic.data(), 4) != 0)
        return ParseError::invalidMagic;
    const std::uint8_t padding = std::uint8_t(bytes[4]);
    if (padding > 15)
        return ParseError::invalidPadding;
    const std::uint32_t payloadLength = u32(bytes, 12);
    if (payloadLength > kMaxPayloadLength)
        return ParseError::oversized;
    // The padding is at most 15 and the payload at most kMaxPayloadLength, so this sum cannot
    // overflow.
    const qsizetype bodySize = qsizetype(padding) + qsizetype(payloadLength);
    if (bytes.size() - kHeaderSize < bodySize)
        return ParseError::incompleteBody;
    // Checked only once the whole body is buffered, so a header with byte 7 set reports
    // incompleteBody until then.
    if (bytes[7] != 0)
        return ParseError::reservedByteSet;
    return kHeaderSize + bodySize;
}

std::variant<NVRFrame, NVRFrame::ParseError> NVRFrame::parse(QByteArrayView bytes)
{
    const auto measured = measure(bytes);
    if (const auto *error = std::get_if<ParseError>(&measured))
        return *error;
    NVRFrame frame;
    frame.version = std::uint8_t(bytes[0]) >> 1;
    frame.encryptionFlag = (std::uint8_t(bytes[0]) & 1) != 0;
    frame.channel = std::uint8_t(bytes[1]);
    frame.command = u16(bytes, 2);
    frame.padding = std::uint8_t(bytes[4]);
    // Two bytes from offset 5 include byte 6, so the 0x14 written for command 0x120 reads back as
    // 0x1400.
    frame.extraFlags = u16(bytes, 5);
    frame.payloadLength = u32(bytes, 12);
    // The body is copied, so the frame outlives the buffer it was parsed from.
    frame.body = bytes.sliced(kHeaderSize, std::get<qsizetype>(measured) - kHeaderSize).toByteArray();
    return frame;
}

bool NVRFrame::needsDecryption() const
{
    return encryptionFlag
        && std::find(kUnencryptedResponses.begin(), kUnencryptedResponses.end(), command)
        == kUnencryptedResponses.end();
}

QByteArray NVRFrame::seal(std::uint16_t command, std::uint8_t channel, const QByteArray &plainBody,
                          const QByteArray &sessionKey)
{
    QByteArray padded = plainBody;
    // The header takes the unpadded length, and its padding count is computed from the same size,
    // so openedPayload() can cut the zero fill off again.
    padded.append(paddingFor(std::uint32_t(plainBody.size())), '\0');
    QByteArray frame = buildHeader(command, std::uint32_t(plainBody.size()), channel, true, true);
    frame += NVRCrypto::aesECB(padded, sessionKey, false);
    return frame;
}

QByteArray NVRFrame::openedPayload(const QByteArray &sessionKey) &&
{
    QByteArray payload = needsDecryption() ? NVRCrypto::aesECB(body, sessionKey, true) : std::move(body);
    // Whichever branch ran, the consumed frame is left with an empty body.
    body = QByteArray();
    // Cutting to payloadLength drops the zero fill after the payload; a shorter payload is
    // returned as it is.
    if (payload.size() > qsizetype(payloadLength))
        payload.truncate(qsizetype(payloadLength));
    return payload;
}

QByteArray NVRFrame::openedPayload(const QByteArray &sessionKey) const &
{
    QByteArray payload = needsDecryption() ? NVRCrypto::aesECB(body, sessionKey, true) : body;
    if (payload.size() > qsizetype(payloadLength))
        payload.truncate(qsizetype(payloadLength));
    return payload;
}

} // namespace daze
