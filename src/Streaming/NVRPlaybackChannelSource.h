#pragma once

#include "Media/Decode/RecordedRTPDecodePipeline.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/SDPSession.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/VideoCameraSource.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class MJPEGDecoder;
class PresentationTimeline;
class VideoDecoder;

// The tile source of one recorded channel. Every playback engine renders into it: the Foscam
// NVR and Reolink engines push Annex B access units through ingest(), the Lumora NVR engine
// pushes RTP packets through a closure from makeRTPPipeline(). The playback screen attaches it
// to a tile like any live source.
//
// It has no connection and no timers: its engine drives it. At every (re)start of the channel
// the engine raises the connection generation by one, arms the key-frame gate and, where it shows
// the restart, sets status connecting; it reports stalls and failures through the status. The
// source itself only ever sets live, on a decoded frame. The engine owns it (see PlaybackEngine);
// the model and the tiles hold QPointers.
//
// Decoding runs on the source's own worker thread, never the main thread: ingest() gates,
// splits and queues (a bounded queue), and the closures of makeRTPPipeline() hand their packets
// to the same worker in order. A decoded frame is stored as the latest frame, handed to the
// sink on the worker, and coalesced into one main-thread step that sets live.
class NVRPlaybackChannelSource final : public VideoCameraSource
{
    Q_OBJECT

public:
    // The codec an engine declares for each Annex B access unit.
    enum class Codec { h264, hevc };

    // Receives one RTP packet of the media the pipeline was built for, and whether its picture
    // is shown (false: decoded, not shown). Callable from any thread.
    using RTPPacketSink = std::function<void(const RTPPacket &packet, bool show)>;

    // cameraIndex: the channel this source shows, as its engine counts channels. Created
    // connecting, generation 0, gate armed.
    explicit NVRPlaybackChannelSource(int cameraIndex, QObject *parent = nullptr);
    ~NVRPlaybackChannelSource() override;

    int cameraIndex() const { return m_cameraIndex; }

    // Told, on the main thread, once a unit's picture has been decoded and handed on to be shown.
    using UnitShown = std::function<void()>;

    // Offers one access unit (its bytes with start codes). True when it passed the key-frame
    // gate and went to the decoder, false when it was refused or held nothing to decode; engines
    // advance their reported position only on true, or, with `onShown`, once it is shown (not
    // called when the unit is cut off or cannot be decoded). Main thread.
    bool ingest(const QByteArray &annexB, bool isKeyframe, Codec codec, UnitShown onShown = {});

    // Told, on the worker, the RTP timestamp of each H.264/H.265 picture decoded to be shown.
    using ShownHandler = RecordedRTPDecodePipeline::ShownHandler;

    // A decode pipeline for the video of one SDP media description, or nothing when that media
    // cannot be decoded. The closure owns its pipeline, not the source. Main thread.
    std::optional<RTPPacketSink> makeRTPPipeline(const SDPSession::Media &media, ShownHandler onShown = {});

    // Written by the engine, on the main thread.
    using VideoCameraSource::beginNewStream;
    using VideoCameraSource::setConnectionGeneration;
    using VideoCameraSource::setStatus;
    // The key-frame gate of the Annex B path: while armed only a key frame is accepted. Armed
    // at every restart and, by an engine that feeds RTP, right after it obtained a new pipeline.
    bool awaitingKeyframe() const { return m_awaitingKeyframe; }
    void setAwaitingKeyframe(bool awaiting) { m_awaitingKeyframe = awaiting; }

    // Fast playback: only key frames are decoded, by ingest() (other units are refused, so they
    // move no position) and by every RTP pipeline, also those handed out earlier. Once cleared,
    // decoding starts again at the next key frame. Main thread.
    void setKeyFramesOnly(bool keyFramesOnly);
    bool keyFramesOnly() const { return m_keyFramesOnly->load(); }

    void setFrameSink(FrameSink sink) override;
    std::optional<VideoFrame> latestFrame() const override;
    // Recorded frames are shown as they come: the engine paces them.
    bool usesPlayoutBuffer() const override { return false; }
    // The engine starts and stops the channel; the tile's calls do nothing.
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    // A recorded channel has no sound and no talk: always TalkError::notConnected.
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    // Access units waiting for the worker at most; one more is refused (and re-arms the gate).
    static constexpr int kMaxQueuedUnits = 48;
    // RTP packets of one pipeline waiting for the worker at most. Past it, packets are dropped
    // up to the end of a picture, and the pipeline then waits for a key frame.
    static constexpr int kMaxQueuedPackets = 4096;

    // Cuts off everything decoded from what was offered so far: work still queued is thrown
    // away and no frame of it reaches the latest frame, the sink or the status, also from RTP
    // closures handed out earlier. Returns once a frame being delivered has gone. The Annex B
    // path starts afresh; later units and pipelines decode as before. Main thread.
    void cutOffDecoding();
    // Waits until the worker has decoded everything offered so far (tests, benchmarks). Main
    // thread; the live step of the frames is still queued on the main thread afterwards.
    void waitUntilDecoded();
    // Access units and RTP packets queued and not yet decoded.
    int queuedUnits() const;

private:
    struct FrameRoute;
    struct Worker;

    void resetAnnexBPath();
    void frameStepped(const std::shared_ptr<FrameRoute> &route);

    const int m_cameraIndex;
    FrameSinkBox m_frameSink;
    LatestFrameBox m_latestFrame;
    bool m_awaitingKeyframe = true;
    // Read by the RTP pipelines on the worker.
    std::shared_ptr<std::atomic<bool>> m_keyFramesOnly = std::make_shared<std::atomic<bool>>(false);

    std::shared_ptr<FrameRoute> m_route; // where the decoders deliver; replaced by cutOffDecoding()
    std::shared_ptr<Worker> m_worker; // the decode thread; RTP closures hold it weakly
    // The Annex B path: the decoder of the codec the last accepted unit declared. Used only
    // on the worker once made.
    std::shared_ptr<VideoDecoder> m_decoder;
    std::optional<Codec> m_pipelineCodec;
    // One presentation timeline for the whole life of the source, shared by every RTP pipeline.
    std::shared_ptr<PresentationTimeline> m_timeline;
    // The JPEG decoder, made by the first JPEG pipeline and reused by every later one.
    std::shared_ptr<MJPEGDecoder> m_jpegDecoder;
};

} // namespace daze
