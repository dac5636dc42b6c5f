/*
 * Encodes the little-endian request bodies of the media connection: open video, index-only
 * commands and fixed-size talk audio. It also decodes an FSFM media record into a VideoFrame.
 * parseVideoFrame checks size, magic and length field before reading any header field. It then
 * strips the 52-byte header, so the rest of the record becomes the frame's encoded data. These
 * errors are marked worth retrying, unlike the login codec's.
 */
#include "Protocols/NVR/NVRMediaCodec.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace daze::NVRMediaCodec {

namespace {

void appendU32(QByteArray &out, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    // Each value becomes four little-endian bytes appended in call order, which fixes the body
    // layout.
    out.append(bytes, 4);
}

template<typename T>
T readLE(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<T>(bytes.constData() + at);
}

QString mediaCaseName(MediaCodecError::Kind kind)
{
    return kind == MediaCodecError::Kind::invalidFrameHeader ? QStringLiteral("invalidFrameHeader")
                                                             : QStringLiteral("encodedLengthMismatch");
}

} // namespace

MediaCodecError::MediaCodecError(Kind kind, QString context)
    : Error(mediaCaseName(kind), Retry::worthRetrying, std::move(context))
    , m_kind(kind)
{ }

AckError::AckError(Kind kind, QString context)
    : Error(QStringLiteral("responseTooShort"), Retry::worthRetrying, std::move(context))
    , m_kind(kind)
{ }

QByteArray openVideoBody(std::uint32_t cameraIndex, std::uint32_t token, std::uint32_t streamSelector)
{
    QByteArray out;
    out.reserve(12);
    appendU32(out, cameraIndex);
    appendU32(out, token);
    appendU32(out, streamSelector);
    return out;
}

QByteArray cameraIndexBody(std::uint32_t cameraIndex)
{
    QByteArray out;
    appendU32(out, cameraIndex);
    return out;
}

QByteArray talkDataBody(std::uint32_t cameraIndex, const QByteArray &pcm)
{
    // Longer PCM is truncated, and the count field holds the truncated length. For example, 500
    // bytes give 8 header bytes, 500 PCM bytes and 460 zeros: 968 in all.
    const qsizetype count = std::min(pcm.size(), kMaxTalkBytes);
    QByteArray out;
    out.reserve(kTalkBodySize);
    appendU32(out, cameraIndex);
    appendU32(out, std::uint32_t(count));
    out.append(pcm.constData(), count);
    out.append(kTalkBodySize - out.size(), '\0');
    return out;
}

VideoFrame parseVideoFrame(QByteArray record)
{
    // The size check runs first, so the memcmp and every later fixed-offset read stay inside the
    // record.
    if (record.size() < kRecordHeaderSize || std::memcmp(record.constData(), kMagic, 4) != 0)
        throw MediaCodecError(MediaCodecError::Kind::invalidFrameHeader,
                              QStringLiteral("media record of %1 bytes").arg(record.size()));
    const std::uint32_t length = readLE<std::uint32_t>(record, 12);
    // Both sides are widened to qint64 so the subtraction cannot wrap. A 1052-byte record must say
    // exactly 1000; any other value throws.
    if (qint64(length) != qint64(record.size()) - kRecordHeaderSize)
        throw MediaCodecError(MediaCodecError::Kind::encodedLengthMismatch,
                              QStringLiteral("record of %1 bytes says %2").arg(record.size()).arg(length));
    VideoFrame frame;
    // The frame type is kept as the raw character; the camera index byte is read unsigned.
    frame.frameType = record[6];
    frame.cameraIndex = std::uint8_t(record[7]);
    frame.sequence = readLE<std::uint32_t>(record, 8);
    frame.timestampA = readLE<std::uint64_t>(record, 16);
    frame.timestampB = readLE<std::uint64_t>(record, 24);
    frame.width = readLE<std::uint16_t>(record, 32);
    frame.height = readLE<std::uint16_t>(record, 34);
    frame.frameRateField = readLE<std::uint32_t>(record, 36);
    // Removing from the front of an unshared array moves its start, not its bytes.
    record.remove(0, kRecordHeaderSize);
    frame.encoded = std::move(record);
    return frame;
}

} // namespace daze::NVRMediaCodec
