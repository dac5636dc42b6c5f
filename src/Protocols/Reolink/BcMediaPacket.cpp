/*
 * Classifies one BcMedia packet by its four-byte kind and decodes it. Stream information yields
 * width, height and frame rate, and a video frame yields its flags, clock, optional Unix time and
 * payload. Audio and any other kind yield empty markers. Each field read comes after a length
 * check, and sizes are added in 64 bits so header values cannot wrap the offsets.
 */
#include "Protocols/Reolink/BcMediaPacket.h"

#include "Protocols/Reolink/BaichuanFrame.h"

#include <QString>

namespace daze {

std::uint32_t BcMediaParser::u32(const QByteArray &bytes, qsizetype offset)
{
    return readU32LE(bytes.constData() + offset);
}

std::optional<BcMediaPacket> BcMediaParser::parse(const QByteArray &bytes)
{
    // Eight bytes are enough to tell audio and other packets apart, since they carry no decoded
    // fields.
    if (bytes.size() < 8)
        return std::nullopt;
    const QString kind = QString::fromUtf8(bytes.constData(), 4);
    if (kind == QLatin1StringView("1001")) {
        // The height ends at byte 16 and the frame rate sits at byte 17, so 18 bytes are needed.
        if (bytes.size() < 18)
            return std::nullopt;
        return BcMediaPacket { BcMediaPacket::Info { u32(bytes, 8), u32(bytes, 12),
                                                     std::uint8_t(bytes[17]) } };
    }
    const bool key = kind == QLatin1StringView("00dc");
    if (!key && kind != QLatin1StringView("01dc")) {
        if (kind.endsWith(QLatin1StringView("wb")))
            return BcMediaPacket { BcMediaPacket::Audio {} };
        return BcMediaPacket { BcMediaPacket::Other {} };
    }
    if (bytes.size() < kVideoHeaderBytes)
        return std::nullopt;
    BcMediaPacket::Video video;
    video.isKeyframe = key;
    video.isHEVC = QByteArrayView(bytes.constData() + 4, 4) == QByteArrayView("H265");
    const std::uint64_t payloadSize = u32(bytes, 8);
    const std::uint64_t extraSize = u32(bytes, 12);
    video.microseconds = u32(bytes, 16);
    // The Unix time is read only when the extra bytes that hold it are both declared and present.
    if (key && extraSize >= 4 && bytes.size() >= 28)
        video.unixTime = u32(bytes, 24);
    // In 64 bits: 24 + extra size + payload size can pass 2^32.
    const std::uint64_t payloadStart = kVideoHeaderBytes + extraSize;
    const std::uint64_t size = std::uint64_t(bytes.size());
    if (size < payloadStart)
        return std::nullopt;
    // Example: extra size 8, payload size 100 and 80 bytes present give a start of 32 and an end
    // of min(132, 80) = 80, so 48 payload bytes are kept.
    const std::uint64_t payloadEnd = std::min(payloadStart + payloadSize, size);
    video.payload = bytes.mid(qsizetype(payloadStart), qsizetype(payloadEnd - payloadStart));
    return BcMediaPacket { std::move(video) };
}

} // namespace daze
