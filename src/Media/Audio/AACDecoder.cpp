/*
 * Decodes AAC access units into mono float samples at a fixed output rate. create() builds a
 * libavcodec context from the whole AudioSpecificConfig; decode() copies one unit into a reused
 * packet and drains every frame it yields. Each frame passes through ensureResampler(), which
 * rebuilds the libswresample context whenever the frame's rate, sample format or channel count
 * differ from what it was built for. Converted samples collect in m_samples, which is cleared at
 * the start of each decode() call.
 */
#include "Media/Audio/AACDecoder.h"

#include "Media/FFmpegLog.h"

#include "Base/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

namespace daze {

namespace {

// av_strerror's text for an FFmpeg error code; the zeroed buffer keeps the result terminated even
// if av_strerror writes nothing.
QString ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace

std::unique_ptr<AACDecoder> AACDecoder::create(const AACConfig &config, double outputRate)
{
    installFFmpegLog();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    // The negated comparison also rejects a NaN rate, which `outputRate < 1` would let through.
    if (!codec || config.audioSpecificConfig.isEmpty() || !(outputRate >= 1))
        return nullptr;

    std::unique_ptr<AACDecoder> decoder(new AACDecoder);
    decoder->m_codec.reset(avcodec_alloc_context3(codec));
    decoder->m_frame.reset(av_frame_alloc());
    decoder->m_packet.reset(av_packet_alloc());
    // The unique_ptr frees whatever was allocated before the failure, so returning here leaks
    // nothing.
    if (!decoder->m_codec || !decoder->m_frame || !decoder->m_packet)
        return nullptr;

    AVCodecContext *context = decoder->m_codec.get();
    // The whole AudioSpecificConfig: it may carry an explicit SBR or PS extension after the
    // first two bytes, which changes the output rate and channel count.
    const auto size = config.audioSpecificConfig.size();
    // av_mallocz zeroes the trailing padding that libavcodec requires after extradata.
    context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        return nullptr;
    std::memcpy(context->extradata, config.audioSpecificConfig.constData(), size_t(size));
    context->extradata_size = int(size);
    context->sample_rate = int(config.sampleRate);
    av_channel_layout_default(&context->ch_layout, config.channels);
    context->thread_count = 1; // a live stream: no frame threads, no added delay

    if (const int error = avcodec_open2(context, codec, nullptr); error < 0) {
        qCInfo(logAudio).noquote()
            << QStringLiteral("AAC decoder refused the configuration: %1").arg(ffmpegError(error));
        return nullptr;
    }
    // Truncated, not rounded: 44100.9 becomes 44100.
    decoder->m_outputRate = int(outputRate);
    return decoder;
}

AACDecoder::~AACDecoder() = default;

bool AACDecoder::ensureResampler(AVFrame &frame)
{
    // Reusing the resampler is correct only while its input rate, format and channel count match
    // this frame.
    if (m_resampler && frame.sample_rate == m_inRate && frame.format == m_inFormat
        && frame.ch_layout.nb_channels == m_inChannels)
        return true;
    m_resampler.reset();
    SwrContext *resampler = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, m_outputRate, &frame.ch_layout,
                            AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr)
            < 0
        || !resampler)
        return false;
    m_resampler.reset(resampler);
    // The mono output takes the first channel as it is, not a mix: no downmix gain, and a
    // stereo camera's left channel plays at its own level.
    std::vector<double> matrix(size_t(frame.ch_layout.nb_channels), 0.0);
    matrix[0] = 1.0;
    if (swr_set_matrix(resampler, matrix.data(), frame.ch_layout.nb_channels) < 0) {
        m_resampler.reset();
        return false;
    }
    // A failed init also discards the context, so the next frame tries to build a new one.
    if (swr_init(resampler) < 0) {
        m_resampler.reset();
        return false;
    }
    m_inRate = frame.sample_rate;
    m_inFormat = frame.format;
    m_inChannels = frame.ch_layout.nb_channels;
    return true;
}

std::span<const float> AACDecoder::decode(const QByteArray &unit)
{
    m_samples.clear();
    if (unit.isEmpty())
        return {};

    // av_packet_from_data would need padded, av_malloc'ed memory; a copy is as cheap.
    if (av_new_packet(m_packet.get(), int(unit.size())) < 0)
        return {};
    std::memcpy(m_packet->data, unit.constData(), size_t(unit.size()));
    int error = avcodec_send_packet(m_codec.get(), m_packet.get());
    av_packet_unref(m_packet.get());

    // Several frames can come from one packet. The loop ends when receive reports EAGAIN (needs
    // more input) or an error, and a failed send skips it entirely.
    while (error >= 0) {
        error = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (error < 0)
            break;
        if (ensureResampler(*m_frame)) {
            // An upper bound that includes samples still buffered in the resampler. The vector
            // grows by that much, then shrinks to what swr_convert actually wrote, and a negative
            // result adds nothing.
            const int capacity = swr_get_out_samples(m_resampler.get(), m_frame->nb_samples);
            if (capacity > 0) {
                const auto start = m_samples.size();
                m_samples.resize(start + size_t(capacity));
                auto *out = reinterpret_cast<uint8_t *>(m_samples.data() + start);
                const int converted
                    = swr_convert(m_resampler.get(), &out, capacity,
                                  const_cast<const uint8_t **>(m_frame->extended_data), m_frame->nb_samples);
                m_samples.resize(start + size_t(std::max(converted, 0)));
            }
        }
        av_frame_unref(m_frame.get());
    }
    // EAGAIN and EOF are normal ends of draining. Any other code, from send or from receive,
    // discards this unit's samples.
    if (error < 0 && error != AVERROR(EAGAIN) && error != AVERROR_EOF) {
        // Peer noise: said once per run of failures, then only at debug level.
        const QString line = QStringLiteral("AAC decode failed: %1").arg(ffmpegError(error));
        if (!m_failureLogged)
            qCInfo(logAudio).noquote() << line;
        else
            qCDebug(logAudio).noquote() << line;
        m_failureLogged = true;
        return {};
    }
    // Only a unit that produced samples ends a run of failures, so the next failure is logged at
    // info level again.
    if (!m_samples.empty())
        m_failureLogged = false;
    return m_samples;
}

} // namespace daze
