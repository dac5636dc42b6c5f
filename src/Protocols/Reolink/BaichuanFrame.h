#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace daze {

// Framing of the Baichuan protocol, the binary protocol of Reolink cameras and NVRs on their
// media port. Every integer is little-endian. A header is
//   magic F0 DE BC 0A | messageID u32 | body length u32 | messageNumber u32 | status u16 |
//   frameClass u16 | payloadOffset u32 (absent for classes 0x6514 and 0x6614)
// and the body follows: the extension (its first payloadOffset bytes), then the payload.
namespace Baichuan {
inline constexpr std::uint32_t magic = 0x0ABCDEF0;
// The class of the version-detect request, and of short-header replies.
inline constexpr std::uint16_t classLegacy = 0x6514;
inline constexpr std::uint16_t classModernShort = 0x6614;
// The class every request but version detect is written with (24-byte header).
inline constexpr std::uint16_t classModern = 0x6414;
inline constexpr int shortHeaderBytes = 20;
inline constexpr int longHeaderBytes = 24;
// A body longer than this is refused before anything of it is buffered: the length is a u32 a
// peer controls, and no message or media frame of these devices comes near it.
inline constexpr std::uint32_t maxBodyBytes = 16u * 1024 * 1024;

bool hasShortHeader(std::uint16_t frameClass);
} // namespace Baichuan

// One received message.
struct BaichuanFrame
{
    std::uint32_t messageID = 0;
    std::uint32_t messageNumber = 0;
    std::uint16_t status = 0;
    std::uint16_t frameClass = 0;
    std::optional<std::uint32_t> payloadOffset;
    QByteArray body;

    // The body without its first payloadOffset bytes: the whole body without an offset, empty
    // when the offset reaches past the body.
    QByteArray payloadBytes() const;
    // The first payloadOffset bytes (all of the body when the offset reaches past it); empty
    // without an offset.
    QByteArray extensionBytes() const;

    friend bool operator==(const BaichuanFrame &, const BaichuanFrame &) = default;
};

// The receive buffer of one connection: bytes go in as they arrive, whole frames come out.
// Consumed bytes are dropped only once 64 KiB of them (or all bytes) have been consumed, so a
// steady media stream is not copied down once per frame. Pure; not thread-safe.
class BaichuanFrameParser
{
public:
    void append(const QByteArray &data);
    void append(const char *data, qsizetype length);
    // The next whole frame, or nothing while none is complete. Throws BaichuanError::badMagic
    // when the next bytes do not start with the magic or announce a body over maxBodyBytes; it
    // then consumes nothing (there is no resynchronisation: the connection ends).
    std::optional<BaichuanFrame> nextFrame();

    qsizetype readIndex() const { return m_readIndex; }
    qsizetype bufferedBytes() const { return m_buffer.size(); }
    qsizetype availableBytes() const { return m_buffer.size() - m_readIndex; }

    static constexpr qsizetype kCompactAfter = 65'536;

private:
    QByteArray m_buffer;
    qsizetype m_readIndex = 0;
};

// Little-endian readers over a byte array; callers check the length first.
inline std::uint32_t readU32LE(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16
        | std::uint32_t(b[3]) << 24;
}
inline std::uint16_t readU16LE(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return std::uint16_t(b[0] | b[1] << 8);
}

} // namespace daze
