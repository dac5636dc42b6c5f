#pragma once

#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/SDPSession.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/VideoCameraSource.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace daze {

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
// Only its outside is in place so far: engines can make it, write its status, generation and
// gate and offer it video, but it decodes nothing yet. It stays connecting (or whatever the
// engine set), refuses every access unit and builds no RTP pipeline.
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

    // Offers one access unit (its bytes with start codes). True when it passed the key-frame
    // gate and went to the decoder, false when it was refused or held nothing to decode; engines
    // advance their reported position only on true. Main thread.
    bool ingest(const QByteArray &annexB, bool isKeyframe, Codec codec);

    // A decode pipeline for the video of one SDP media description, or nothing when that media
    // cannot be decoded. The closure owns its pipeline, not the source. Main thread.
    std::optional<RTPPacketSink> makeRTPPipeline(const SDPSession::Media &media);

    // Written by the engine, on the main thread.
    using VideoCameraSource::beginNewStream;
    using VideoCameraSource::setConnectionGeneration;
    using VideoCameraSource::setStatus;
    // The key-frame gate of the Annex B path: while armed only a key frame is accepted. Armed
    // at every restart and, by an engine that feeds RTP, right after it obtained a new pipeline.
    bool awaitingKeyframe() const { return m_awaitingKeyframe; }
    void setAwaitingKeyframe(bool awaiting) { m_awaitingKeyframe = awaiting; }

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

private:
    const int m_cameraIndex;
    FrameSinkBox m_frameSink;
    LatestFrameBox m_latestFrame;
    bool m_awaitingKeyframe = true;
};

} // namespace daze
