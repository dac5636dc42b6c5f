#pragma once

#include "Base/Error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace daze {

// The bodies a media connection of a Foscam NVR sends, and the "FSFM" media record that carries
// each live (0x506) or recorded (0x513) video or audio frame. Pure functions; any thread.
//
// Media record, all integers little-endian:
//   0-3    "FSFM"
//   6      frame type, one character ("A" is audio; "I", "P" and others are video)
//   7      camera index
//   8-11   sequence number
//   12-15  length of the encoded data, always the record length - 52
//   16-23  timestamp A, 24-31 timestamp B
//   32-33  width (for audio: the sample rate), 34-35 height
//   36-39  frame-rate field
//   52-    the encoded data (Annex B video, or PCM for audio)
namespace NVRMediaCodec {

inline constexpr char kMagic[4] = { 'F', 'S', 'F', 'M' };
inline constexpr qsizetype kRecordHeaderSize = 52;
// Talk audio carries at most this much PCM per message; its body is always 968 bytes.
inline constexpr qsizetype kMaxTalkBytes = 960;
inline constexpr qsizetype kTalkBodySize = 8 + kMaxTalkBytes;

// Answers on the media connection to talk open and talk close (bytes 0-3: signed status).
inline constexpr std::uint16_t kTalkOpenAnswer = 0x504;
inline constexpr std::uint16_t kTalkCloseAnswer = 0x505;

struct VideoFrame
{
    std::uint8_t cameraIndex = 0;
    char frameType = 0;
    std::uint32_t sequence = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t frameRateField = 0;
    std::uint64_t timestampA = 0;
    std::uint64_t timestampB = 0;
    QByteArray encoded;

    bool isAudio() const { return frameType == 'A'; }
    friend bool operator==(const VideoFrame &, const VideoFrame &) = default;
};

// No sentence of their own: a screen shows the case name.
class MediaCodecError : public Error
{
public:
    enum class Kind { invalidFrameHeader, encodedLengthMismatch };
    explicit MediaCodecError(Kind kind, QString context = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// An answer of the media connection shorter than its fields.
class AckError : public Error
{
public:
    enum class Kind { responseTooShort };
    explicit AckError(Kind kind, QString context = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// 0x100: camera index, camera token, stream selector (0 main, 1 sub): 12 bytes.
QByteArray openVideoBody(std::uint32_t cameraIndex, std::uint32_t token, std::uint32_t streamSelector);
// 0x101, 0x104, 0x105: the camera index alone, 4 bytes.
QByteArray cameraIndexBody(std::uint32_t cameraIndex);
// 0x106: camera index, PCM byte count n (at most 960), the first n bytes, zeros to 968 bytes.
QByteArray talkDataBody(std::uint32_t cameraIndex, const QByteArray &pcm);
// Throws MediaCodecError for a record under 52 bytes, without the magic, or whose length
// field is not the record length - 52. A record handed over (moved) becomes the encoded data
// without a copy.
VideoFrame parseVideoFrame(QByteArray record);

} // namespace NVRMediaCodec
} // namespace daze
