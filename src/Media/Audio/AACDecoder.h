#pragma once

#include "Media/Audio/AudioFormat.h"
#include "Media/FFmpegHandles.h"

#include <QByteArray>

#include <memory>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace daze {

// Decodes raw AAC access units (as RFC 3640 carries them) with libavcodec and converts the
// result with libswresample to mono 32-bit float at the configured output rate. Of several
// channels the first is played (no downmix); a decoder that outputs another rate
// than the config names (implicit SBR doubles it) is resampled, so pitch stays right.
// Used from one thread.
class AACDecoder
{
public:
    // Nothing when libavcodec has no AAC decoder or refuses the configuration.
    static std::unique_ptr<AACDecoder> create(const AACConfig &config, double outputRate);
    ~AACDecoder();

    AACDecoder(const AACDecoder &) = delete;
    AACDecoder &operator=(const AACDecoder &) = delete;

    // One access unit in; its samples out, valid until the next call. Empty when the unit is
    // empty or does not decode (the stream goes on with the next unit).
    std::span<const float> decode(const QByteArray &unit);

private:
    AACDecoder() = default;
    bool ensureResampler(AVFrame &frame);

    ffmpeg::CodecContextHandle m_codec;
    ffmpeg::FrameHandle m_frame;
    ffmpeg::PacketHandle m_packet;
    ffmpeg::ResamplerHandle m_resampler;
    int m_outputRate = 0;
    // What the resampler was built for; rebuilt when the decoder's output changes.
    int m_inRate = 0;
    int m_inFormat = -1;
    int m_inChannels = 0;
    std::vector<float> m_samples;
    bool m_failureLogged = false;
};

} // namespace daze
