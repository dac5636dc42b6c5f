#pragma once

#include "Media/Decode/PresentationTimeline.h"
#include "Media/Decode/VideoDecoder.h"
#include "Protocols/RTP/AccessUnitAssembler.h"
#include "Protocols/RTP/H264Depacketizer.h"
#include "Protocols/RTP/HEVCDepacketizer.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTP/RTPTimestampUnwrapper.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace daze {

// The path of one recorded segment: each picture is decoded at once on the feeding thread
// (playback paces itself), and its time placed on the channel's shared timeline.
class RecordedRTPDecodePipeline
{
public:
    enum class Codec { h264, hevc };
    // Told the RTP timestamp of each picture decoded to be shown, on the feeding thread, once the
    // decoder has handed it on: what a playhead that follows the shown pictures reads.
    using ShownHandler = std::function<void(std::uint32_t rtpTimestamp)>;

    // keyFramesOnly, when given and set, skips every picture but key frames (fast playback);
    // once it is cleared again decoding waits for the next key frame, whose references the
    // skipped pictures would have been.
    RecordedRTPDecodePipeline(Codec codec, std::shared_ptr<VideoDecoder> decoder,
                              std::shared_ptr<PresentationTimeline> timeline,
                              std::shared_ptr<const std::atomic<bool>> keyFramesOnly = {},
                              ShownHandler onShown = {});

    // `show` false decodes the picture as a reference only (seeking to a time inside a
    // group of pictures). Decoder failures are swallowed: the picture is lost.
    void feed(const RTPPacket &packet, bool show);
    // Packets were lost before the next one fed, which starts a picture: what was collected is
    // dropped, and pictures are skipped until a key frame (the ones before it would only
    // decode into artefacts).
    void restartAfterLoss();

    VideoDecoder &decoder() { return *m_decoder; }

private:
    // Under m_mutex.
    void decode(const AccessUnitAssembler::Picture &picture, bool show);

    std::mutex m_mutex;
    Codec m_codec;
    H264Depacketizer m_h264;
    HEVCDepacketizer m_hevc;
    AccessUnitAssembler m_assembler;
    RTPTimestampUnwrapper m_unwrapper;
    std::optional<std::int64_t> m_offset;
    bool m_pendingShow = true; // `show` of the last packet fed
    QList<QByteArray> m_units;
    bool m_awaitingKeyFrame = false;
    std::shared_ptr<VideoDecoder> m_decoder;
    std::shared_ptr<PresentationTimeline> m_timeline;
    std::shared_ptr<const std::atomic<bool>> m_keyFramesOnly;
    ShownHandler m_onShown;
};

} // namespace daze
