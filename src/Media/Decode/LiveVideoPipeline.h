#pragma once

#include "Base/Clock.h"
#include "Media/Decode/DecodeCounts.h"
#include "Media/Decode/DecoderError.h"
#include "Media/Decode/VideoFrame.h"
#include "Media/FFmpegLog.h"
#include "Protocols/RTP/RTPPacket.h"

#include <QByteArray>
#include <QMap>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace daze {

// The live video path of one connection, from RTP packets to decoded frames, whatever the
// codec: what a live source builds from the session description's video media and feeds
// every video packet to, on its receive path, in arrival order. Feeding never blocks on
// decoding; frames arrive on the pipeline's worker thread.
class LiveVideoPipeline
{
public:
    enum class Codec { h264, hevc, mjpeg, other };

    virtual ~LiveVideoPipeline() = default;

    virtual void feed(const QByteArray &rtpPayload, bool marker, std::optional<std::uint32_t> timestamp) = 0;
    void feed(const RTPPacket &packet) { feed(packet.payload, packet.marker, packet.timestamp); }

    // What the decoder made of the stream so far. JPEG pictures that fail to decode are not
    // counted as failures: a JPEG stream that shows nothing counts as stalled.
    virtual DecodeCounts::Snapshot counts() const = 0;
    // When not empty, frames also carry their display image at this size (VideoFrame::image),
    // made on the worker. Any thread.
    virtual void setDisplaySize(QSize size) = 0;
    // Waits until the pictures taken so far are decoded (an orderly end, tests). Destroying the
    // pipeline instead discards those not yet started. Never from the pipeline's worker.
    virtual void waitUntilIdle() = 0;

    // Builds the pipeline for a video media. H.264 takes its parameter sets from the format
    // parameter "sprop-parameter-sets", HEVC from "sprop-vps", "sprop-sps" and "sprop-pps";
    // missing or broken ones are no failure, the decoder then takes them from the stream.
    // Any codec but HEVC and JPEG is decoded as H.264: mislabelled H.264 streams exist.
    // Throws DecoderError when the decoder cannot be built from the parameter sets given.
    // `logSubject`: whose stream it is, for the FFmpeg log (VideoDecoder).
    static std::unique_ptr<LiveVideoPipeline> create(Codec codec, const QMap<QString, QString> &fmtp,
                                                     FrameSink onDecodedFrame,
                                                     const Clock &clock = Clock::system(),
                                                     FFmpegLogSubject logSubject = nullptr);
};

} // namespace daze
