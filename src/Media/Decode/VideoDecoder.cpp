#include "Media/Decode/VideoDecoder.h"

#include "Media/Decode/FrameTrace.h"
#include "Media/Decode/PicturePool.h"
#include "Media/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace daze {

namespace {

// How many packets back an entry of the in-flight table may be before it is given up: far
// beyond any decoder's reorder delay (H.264 allows 16 frames).
constexpr std::int64_t kInFlightHorizon = 64;
constexpr double kTicksPerSecond = 90000.0;

void appendBE16(QByteArray &out, qsizetype value)
{
    out.append(char(value >> 8));
    out.append(char(value));
}

// ISO/IEC 14496-15 5.3.3.1: avcC with 4-byte lengths, one SPS and one PPS. libavcodec then
// takes the length-prefixed units of H264AccessUnit as they are.
std::optional<QByteArray> avcDecoderConfiguration(const VideoParameterSets::H264 &sets)
{
    if (sets.sps.size() < 4 || sets.pps.isEmpty() || sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF)
        return std::nullopt;
    QByteArray config;
    config.append(char(1));
    config.append(sets.sps.mid(1, 3)); // profile, compatibility, level
    config.append(char(0xFF)); // lengthSizeMinusOne = 3
    config.append(char(0xE1)); // one SPS
    appendBE16(config, sets.sps.size());
    config.append(sets.sps);
    config.append(char(1)); // one PPS
    appendBE16(config, sets.pps.size());
    config.append(sets.pps);
    return config;
}

// ISO/IEC 14496-15 8.3.3.1: hvcC with 4-byte lengths and one VPS, SPS and PPS array. The
// profile fields of the 23-byte head are informative; libavcodec reads the sets themselves.
std::optional<QByteArray> hevcDecoderConfiguration(const VideoParameterSets::HEVC &sets)
{
    for (const QByteArray *set : { &sets.vps, &sets.sps, &sets.pps }) {
        if (set->size() < 3 || set->size() > 0xFFFF)
            return std::nullopt;
    }
    QByteArray config(23, 0);
    config[0] = 1;
    config[21] = char(0x03); // lengthSizeMinusOne = 3
    config[22] = 3; // numOfArrays
    for (const QByteArray *set : { &sets.vps, &sets.sps, &sets.pps }) {
        config.append(char(0x80 | ((uchar(set->at(0)) >> 1) & 0x3F))); // array_completeness, type
        appendBE16(config, 1);
        appendBE16(config, set->size());
        config.append(*set);
    }
    return config;
}

} // namespace

VideoDecoder::VideoDecoder(std::optional<VideoParameterSets> parameterSets, FFmpegLogSubject logSubject)
    : m_packet(av_packet_alloc())
    , m_frame(av_frame_alloc())
    , m_logSubject(logSubject)
{
    if (!m_packet || !m_frame)
        throw DecoderError(DecoderError::Kind::packetAllocationFailed, AVERROR(ENOMEM));
    if (parameterSets)
        configure(*parameterSets);
}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::setOnDecodedFrame(FrameSink onDecodedFrame)
{
    std::lock_guard lock(m_settingsMutex);
    m_onDecodedFrame = std::move(onDecodedFrame);
}

void VideoDecoder::setDisplaySize(QSize size)
{
    std::lock_guard lock(m_settingsMutex);
    m_displaySize = size;
}

void VideoDecoder::decode(const H264AccessUnit &unit, std::optional<std::int64_t> presentationTicks,
                          bool output)
{
    decodeUnit(unit.parameterSets(), unit.codedData(), unit.isKeyFrame, presentationTicks, output);
}

void VideoDecoder::decode(const HEVCAccessUnit &unit, std::optional<std::int64_t> presentationTicks,
                          bool output)
{
    decodeUnit(unit.parameterSets(), unit.codedData(), unit.isKeyFrame, presentationTicks, output);
}

void VideoDecoder::decodeUnit(const std::optional<VideoParameterSets> &sets, const QByteArray &codedData,
                              bool isKeyFrame, std::optional<std::int64_t> presentationTicks, bool output)
{
    if (sets && sets != m_lastParameterSets)
        configure(*sets);
    if (codedData.isEmpty())
        return; // a unit that carried only parameter sets
    if (!m_context)
        throw DecoderError(DecoderError::Kind::missingParameterSets);

    if (m_awaitingKeyFrame) {
        if (!isKeyFrame && m_skippedBeforeKeyFrame < kMaxSkippedBeforeKeyFrame) {
            ++m_skippedBeforeKeyFrame;
            return;
        }
        // A key frame, or a stream that sends none for too long: artefacts beat a frozen
        // picture (the context shows pictures decoded without their references, see configure).
        m_awaitingKeyFrame = false;
    }

    ++m_frameCount;
    const double presentationTime
        = presentationTicks ? double(*presentationTicks) / kTicksPerSecond : double(m_frameCount) / 1000.0;

    AVPacket *packet = m_packet.get();
    if (const int status = av_new_packet(packet, int(codedData.size())); status < 0)
        throw DecoderError(DecoderError::Kind::packetAllocationFailed, status);
    std::memcpy(packet->data, codedData.constData(), size_t(codedData.size()));
    const std::int64_t sequence = m_nextSequence++;
    packet->pts = sequence;
    packet->dts = AV_NOPTS_VALUE;
    if (isKeyFrame)
        packet->flags |= AV_PKT_FLAG_KEY;
    m_inFlight.emplace(sequence, PacketInfo { presentationTime, output });
    // libavcodec conceals what it can and drops the rest of a broken picture without a
    // status; a picture that has not come out long after it went in was rejected.
    const auto expired = m_inFlight.lower_bound(sequence - kInFlightHorizon);
    for (auto it = m_inFlight.begin(); it != expired; ++it)
        m_counts.recordFailure(AVERROR_INVALIDDATA);
    m_inFlight.erase(m_inFlight.begin(), expired);

    const int status = avcodec_send_packet(m_context.get(), packet);
    av_packet_unref(packet);
    if (status < 0 && status != AVERROR(EAGAIN)) {
        m_inFlight.erase(sequence);
        m_counts.recordFailure(status);
        receiveFrames();
        throw DecoderError(DecoderError::Kind::sendPacketFailed, status);
    }
    receiveFrames();
}

void VideoDecoder::configure(const VideoParameterSets &sets)
{
    std::optional<QByteArray> config;
    if (const auto *h264 = sets.asH264())
        config = avcDecoderConfiguration(*h264);
    else
        config = hevcDecoderConfiguration(*sets.asHEVC());
    if (!config)
        throw DecoderError(DecoderError::Kind::invalidExtradata, AVERROR_INVALIDDATA);

    // The old context goes first; when the new one cannot be opened, decoding fails until a
    // later picture brings sets that work.
    m_context.reset();
    m_inFlight.clear();

    installFFmpegLog();
    const AVCodec *codec = avcodec_find_decoder(sets.isHEVC() ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, AVERROR_DECODER_NOT_FOUND);
    ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
    if (!context)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, AVERROR(ENOMEM));
    context->extradata
        = static_cast<uint8_t *>(av_mallocz(size_t(config->size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, AVERROR(ENOMEM));
    std::memcpy(context->extradata, config->constData(), size_t(config->size()));
    context->extradata_size = int(config->size());
    context->thread_count = 1;
    context->opaque = const_cast<QString *>(m_logSubject);
    PicturePool::install(context.get());
    // Without this, libavcodec's H.264 decoder withholds every picture until it has seen a
    // key frame, which would defeat giving up the wait after 150 pictures.
    context->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0)
        throw DecoderError(DecoderError::Kind::codecOpenFailed, status);

    m_context = std::move(context);
    m_counts.setDimensions(sets.pictureSize());
    m_lastParameterSets = sets;
    m_awaitingKeyFrame = true;
    m_skippedBeforeKeyFrame = 0;
}

void VideoDecoder::receiveFrames()
{
    for (;;) {
        const int status = avcodec_receive_frame(m_context.get(), m_frame.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return;
        if (status < 0) {
            m_counts.recordFailure(status);
            return;
        }
        deliver(m_frame.get());
    }
}

void VideoDecoder::deliver(AVFrame *decoded)
{
    PacketInfo info { double(m_frameCount) / 1000.0, true };
    if (const auto it = m_inFlight.find(decoded->pts); it != m_inFlight.end()) {
        info = it->second;
        m_inFlight.erase(it);
    }
    if (!info.output) {
        av_frame_unref(decoded);
        return;
    }
    m_counts.recordDecoded();

    AVFrame *owned = av_frame_alloc();
    if (!owned) {
        av_frame_unref(decoded);
        return;
    }
    av_frame_move_ref(owned, decoded);
    VideoFrame frame = VideoFrame::adopt(owned, info.presentationTime);

    FrameSink sink;
    QSize displaySize;
    {
        std::lock_guard lock(m_settingsMutex);
        sink = m_onDecodedFrame;
        displaySize = m_displaySize;
    }
    for (VideoFrame &due : m_reorder.push(std::move(frame))) {
        if (!displaySize.isEmpty())
            due.image = m_converter.convert(due, displaySize);
        FrameTrace::mark(FrameTrace::Stage::decoded, due.presentationTime);
        if (sink)
            sink(due);
    }
}

} // namespace daze
