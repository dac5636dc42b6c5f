#include "Media/Decode/RecordedRTPDecodePipeline.h"

namespace daze {

RecordedRTPDecodePipeline::RecordedRTPDecodePipeline(Codec codec, std::shared_ptr<VideoDecoder> decoder,
                                                     std::shared_ptr<PresentationTimeline> timeline)
    : m_codec(codec)
    , m_assembler(codec == Codec::hevc ? &HEVCAccessUnit::isSlice : &H264AccessUnit::isSlice)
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
    // A picture that this packet's new timestamp closes is shown as its own packets said.
    const bool pendingShow = std::exchange(m_pendingShow, show);
    m_assembler.push(m_units, packet.marker, packet.timestamp, [&](AccessUnitAssembler::Picture &&picture) {
        decode(picture, picture.timestamp == packet.timestamp ? show : pendingShow);
    });
}

void RecordedRTPDecodePipeline::decode(const AccessUnitAssembler::Picture &picture, bool show)
{
    const std::int64_t ticks = m_timeline->place(m_unwrapper.unwrap(*picture.timestamp), m_offset);
    try {
        if (m_codec == Codec::hevc)
            m_decoder->decode(HEVCAccessUnit(picture.units), ticks, show);
        else
            m_decoder->decode(H264AccessUnit(picture.units), ticks, show);
    } catch (const std::exception &) {
        // A picture that cannot be decoded is lost; the segment goes on.
    }
}

} // namespace daze
