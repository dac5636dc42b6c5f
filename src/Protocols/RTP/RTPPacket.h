#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace daze {

// One RTP packet (RFC 3550 section 5.1) with its payload cut out of the CSRC list, the header
// extension and the padding.
struct RTPPacket
{
    std::uint8_t version = 2;
    bool padding = false;
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    QByteArray payload;

    // Nothing when the bytes are shorter than the header they announce. The version is not
    // checked: some cameras send odd values and their payload is still usable.
    static std::optional<RTPPacket> parse(const QByteArray &bytes);

    bool operator==(const RTPPacket &) const = default;
};

} // namespace daze
