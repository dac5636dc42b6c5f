#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <variant>

namespace daze {

// One packet of BcMedia, the container Reolink NVRs wrap replayed and downloaded media in.
// Integers little-endian. The first four bytes name the kind: "1001" stream information,
// "00dc" key video frame, "01dc" other video frame, "..wb" audio; anything else is ignored.
//   info:  "1001" | ? | width u32 @8 | height u32 @12 | ? | frame rate u8 @17
//   video: kind | codec "H264"/"H265" | payload size u32 | extra size u32 | microseconds u32 |
//          ? | extra bytes (a key frame's first 4: Unix seconds) | payload (Annex B)
struct BcMediaPacket
{
    struct Info
    {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint8_t frameRate = 0;
        friend bool operator==(const Info &, const Info &) = default;
    };
    struct Video
    {
        bool isHEVC = false;
        bool isKeyframe = false;
        std::uint32_t microseconds = 0; // the frame's clock, wrapping at 2^32
        std::optional<std::uint32_t> unixTime; // key frames with 4 or more extra bytes only
        QByteArray payload;
        friend bool operator==(const Video &, const Video &) = default;
    };
    struct Audio
    {
        friend bool operator==(const Audio &, const Audio &) = default;
    };
    struct Other
    {
        friend bool operator==(const Other &, const Other &) = default;
    };

    std::variant<Info, Video, Audio, Other> value;

    friend bool operator==(const BcMediaPacket &, const BcMediaPacket &) = default;
};

class BcMediaParser
{
public:
    static constexpr int kVideoHeaderBytes = 24;

    // One packet from its first byte. Nothing when the bytes are too short to say what the
    // packet is; a video packet cut short yields the payload bytes that are present. Pure.
    static std::optional<BcMediaPacket> parse(const QByteArray &bytes);
    // The little-endian u32 at `offset`; callers check the length first.
    static std::uint32_t u32(const QByteArray &bytes, qsizetype offset);
};

} // namespace daze
