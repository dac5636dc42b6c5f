#include "Media/Decode/RecordedRTPDecodePipeline.h"

namespace daze {

RecordedRTPDecodePipeline::RecordedRTPDecodePipeline(Codec codec, std::shared_ptr<VideoDecoder> decoder,
                                                     std::shared_ptr<PresentationTimeline> timeline)
    : m_codec(codec)
    , m_decoder(std::move(decoder))
    , m_timeline(std::move(timeline))
{ }

void RecordedRTPDecodePipeline::feed(const RTPPacket &packet, bool show)
{
    std::lock_guard lock(m_mutex);
    m_units.clear();
    if (m_codec == Codec::hevc)
        m_hevc.depacketize(packet.payload, m_units);
    else
        m_h264.depacketize(packet.payload, m_units);
    m_assembler.append(m_units);
    const auto picture = m_assembler.close(packet.marker);
    if (!picture)
        return;
    const std::int64_t ticks = m_timeline->place(m_unwrapper.unwrap(packet.timestamp), m_offset);
    const auto decode = [&](const auto &unit) {
        // After a loss, only a key frame starts decoding again.
        if (m_awaitingKeyFrame && !unit.isKeyFrame)
            return;
        m_awaitingKeyFrame = false;
        m_decoder->decode(unit, ticks, show);
    };
    try {
        if (m_codec == Codec::hevc)
            decode(HEVCAccessUnit(*picture));
        else
            decode(H264AccessUnit(*picture));
    } catch (const std::exception &) {
        // A picture that cannot be decoded is lost; the segment goes on.
    }
}

void RecordedRTPDecodePipeline::restartAfterLoss()
{
    std::lock_guard lock(m_mutex);
    m_h264 = H264Depacketizer();
    m_hevc = HEVCDepacketizer();
    m_assembler = AccessUnitAssembler();
    m_awaitingKeyFrame = true;
}

} // namespace daze
