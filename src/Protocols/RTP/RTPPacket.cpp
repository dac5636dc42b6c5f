/*
 * Parses one RTP datagram. The fixed 12-byte header fields are read first. The CSRC list and the
 * optional header extension then give the payload start, and the padding count trims the payload
 * end.
 */
#include "Protocols/RTP/RTPPacket.h"

namespace daze {

namespace {
std::uint16_t be16(const unsigned char *p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t be32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
} // namespace

std::optional<RTPPacket> RTPPacket::parse(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 12)
        return std::nullopt;

    RTPPacket packet;
    packet.version = p[0] >> 6;
    packet.padding = p[0] & 0x20;
    const bool extension = p[0] & 0x10;
    const int csrcCount = p[0] & 0x0f;
    packet.marker = p[1] & 0x80;
    packet.payloadType = p[1] & 0x7f;
    packet.sequenceNumber = be16(p + 2);
    packet.timestamp = be32(p + 4);
    packet.ssrc = be32(p + 8);

    // Each CSRC takes 4 bytes. For example, CC 2 with an extension of length 3 puts the payload at
    // 12 + 8 + 4 + 12 = 36.
    qsizetype headerEnd = 12 + 4 * qsizetype(csrcCount);
    if (size < headerEnd)
        return std::nullopt;
    if (extension) {
        // RFC 3550 section 5.3.1: 16-bit profile field, 16-bit length in 32-bit words.
        if (size < headerEnd + 4)
            return std::nullopt;
        headerEnd += 4 + 4 * qsizetype(be16(p + headerEnd + 2));
        if (size < headerEnd)
            return std::nullopt;
    }

    qsizetype payloadEnd = size;
    // The last byte counts the padding including itself; when no bytes follow the header, the
    // payload stays empty without trimming.
    if (packet.padding && size > headerEnd) {
        payloadEnd -= p[size - 1];
        if (payloadEnd < headerEnd)
            return std::nullopt;
    }
    packet.payload = bytes.mid(headerEnd, payloadEnd - headerEnd);
    return packet;
}

} // namespace daze
