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
    try {
        if (m_codec == Codec::hevc)
            m_decoder->decode(HEVCAccessUnit(*picture), ticks, show);
        else
            m_decoder->decode(H264AccessUnit(*picture), ticks, show);
    } catch (const std::exception &) {
        // A picture that cannot be decoded is lost; the segment goes on.
    }
}

} // namespace daze
