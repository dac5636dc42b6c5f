#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace daze::fuzz {

// A fuzz input read as a sequence of RTP packets, each record being
//   flags (1 byte: bit 0 marker, bit 1 packet lost, bit 2 timestamp moves on),
//   payload length (2 bytes, big-endian), payload.
// Lost packets are skipped, as the network would; the timestamp advances by 3000 ticks
// (one picture at 30 fps) when bit 2 is set.
struct FuzzPacket
{
    QByteArray payload;
    bool marker = false;
    std::uint32_t timestamp = 0;
};

class FuzzPacketReader
{
public:
    FuzzPacketReader(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    { }

    std::optional<FuzzPacket> next()
    {
        while (m_offset + 3 <= m_size) {
            const std::uint8_t flags = m_data[m_offset];
            std::size_t length = std::size_t(m_data[m_offset + 1]) << 8 | m_data[m_offset + 2];
            m_offset += 3;
            if (length > m_size - m_offset)
                length = m_size - m_offset;
            const auto *payload = reinterpret_cast<const char *>(m_data + m_offset);
            m_offset += length;
            if (flags & 4)
                m_timestamp += 3000;
            if (flags & 2)
                continue;
            return FuzzPacket { QByteArray(payload, qsizetype(length)), bool(flags & 1), m_timestamp };
        }
        return std::nullopt;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
    std::uint32_t m_timestamp = 0;
};

} // namespace daze::fuzz
