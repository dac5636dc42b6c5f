#include "Media/Decode/RecordedRTPDecodePipeline.h"

namespace daze {

namespace {

AccessUnitAssembler::IsSlice sliceTest(RecordedRTPDecodePipeline::Codec codec)
{
    return codec == RecordedRTPDecodePipeline::Codec::hevc ? &HEVCAccessUnit::isSlice
                                                           : &H264AccessUnit::isSlice;
}

} // namespace

RecordedRTPDecodePipeline::RecordedRTPDecodePipeline(Codec codec, std::shared_ptr<VideoDecoder> decoder,
                                                     std::shared_ptr<PresentationTimeline> timeline,
                                                     std::shared_ptr<const std::atomic<bool>> keyFramesOnly,
                                                     ShownHandler onShown)
    : m_codec(codec)
    , m_assembler(sliceTest(codec))
    , m_decoder(std::move(decoder))
    , m_timeline(std::move(timeline))
    , m_keyFramesOnly(std::move(keyFramesOnly))
    , m_onShown(std::move(onShown))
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
    const auto decodeUnit = [&](const auto &unit) {
        if (!unit.isKeyFrame && m_keyFramesOnly && m_keyFramesOnly->load()) {
            // The pictures after a skipped one refer to it: decoding starts again at a key frame.
            m_awaitingKeyFrame = true;
            return;
        }
        // After a loss, only a key frame starts decoding again.
        if (m_awaitingKeyFrame && !unit.isKeyFrame)
            return;
        m_awaitingKeyFrame = false;
        m_decoder->decode(unit, ticks, show);
        if (show && m_onShown)
            m_onShown(*picture.timestamp);
    };
    try {
        if (m_codec == Codec::hevc)
            decodeUnit(HEVCAccessUnit(picture.units));
        else
            decodeUnit(H264AccessUnit(picture.units));
    } catch (const std::exception &) {
        // A picture that cannot be decoded is lost; the segment goes on.
    }
}

void RecordedRTPDecodePipeline::restartAfterLoss()
{
    std::lock_guard lock(m_mutex);
    m_h264 = H264Depacketizer();
    m_hevc = HEVCDepacketizer();
    m_assembler = AccessUnitAssembler(sliceTest(m_codec));
    m_awaitingKeyFrame = true;
}

} // namespace daze
