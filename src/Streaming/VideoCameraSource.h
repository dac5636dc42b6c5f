#pragma once

#include "Media/Audio/AudioFormat.h"
#include "Media/Decode/VideoFrame.h"
#include "Model/TalkChannel.h"
#include "Streaming/SourceStatus.h"

#include <QObject>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

// What feeds one tile, live or recorded: the RTSP camera source, the dual-lens source, the
// Foscam NVR channel source and the recorded-channel source all implement it. The application
// model drives it (start, stop, stream, listening), the tile attaches to it, installs a frame
// sink and shows its status, and the talk controller asks it for a talk channel.
//
// The object lives on the main thread, and so do all its operations except setFrameSink() and
// latestFrame(), which any thread may call. The observable values (status, generation, audio
// format, canTalk) are kept here and published through the protected setters, which signal only
// when the value really changes, always on the main thread.
//
// What every implementation guarantees:
// - The frame sink is called once per decoded frame, on the thread that produced it (never the
//   main thread), after the frame was stored as the latest frame; with no sink the frame is only
//   stored. The sink must be safe on any thread and must not block.
// - latestFrame() is nothing before the first frame; the live sources empty it in stop().
// - connectionGeneration() changes before the first frame of every stream that does not continue
//   the previous one; a consumer seeing a new value discards what it holds of the old stream.
// - start() may be called repeatedly (a running source ignores it); stop() at any time, also
//   when idle. setUseSubStream() and setListening() before or after start(); a running source
//   that changes stream reconnects by itself.
// - canTalk() is false unless the source is live and its kind of camera has a talk path;
//   openTalk() returns an open channel or throws (TalkError::notConnected when it cannot talk).
class VideoCameraSource : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::SourceStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(qint64 connectionGeneration READ connectionGeneration NOTIFY connectionGenerationChanged)
    Q_PROPERTY(bool canTalk READ canTalk NOTIFY canTalkChanged)

public:
    explicit VideoCameraSource(QObject *parent = nullptr);
    ~VideoCameraSource() override;

    // The present state, shown by the tile's badge.
    SourceStatus status() const { return m_status; }
    // Changes each time the source begins delivering frames of a new stream.
    qint64 connectionGeneration() const { return m_connectionGeneration; }
    // Where each decoded frame goes; an empty function when nobody watches. Any thread.
    // The system only ever sets it; there is no getter.
    virtual void setFrameSink(FrameSink sink) = 0;
    // The most recent decoded frame, for immediate display on re-attachment and snapshots.
    // Any thread.
    virtual std::optional<VideoFrame> latestFrame() const = 0;
    // True when the consumer paces frames through its playout pacer, false when it shows
    // each frame as it arrives.
    virtual bool usesPlayoutBuffer() const = 0;
    // The current stream's audio when it has a playable one; the tile offers listening only
    // while it is set.
    const std::optional<AudioFormat> &audioFormat() const { return m_audioFormat; }
    // Begin (or keep) connecting and streaming.
    virtual void start() = 0;
    // End streaming and return to idle.
    virtual void stop() = 0;
    // The sub-stream (true) or the main stream (false).
    virtual void setUseSubStream(bool useSubStream) = 0;
    // Play (true) or silence (false) the stream's audio.
    virtual void setListening(bool listening) = 0;
    // Whether a talk channel may be opened now.
    bool canTalk() const { return m_canTalk; }
    // Opens the path on which microphone audio goes to this camera; throws on failure.
    // (QCoro 0.8 does not take `co_return nullptr` for a shared_ptr result; a source that
    // only throws ends with `co_return std::shared_ptr<TalkChannel>{};`.)
    virtual QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() = 0;

Q_SIGNALS:
    void statusChanged(const daze::SourceStatus &status);
    void connectionGenerationChanged(qint64 generation);
    void audioFormatChanged();
    void canTalkChanged(bool canTalk);

protected:
    // Each setter publishes only a real change and returns whether there was one. Main thread.
    bool setStatus(SourceStatus status);
    bool setConnectionGeneration(qint64 generation);
    // A new stream is being set up: the generation grows by one (never reset, not even by
    // stop()). Returns the new generation.
    qint64 beginNewStream();
    bool setAudioFormat(std::optional<AudioFormat> format);
    bool setCanTalk(bool canTalk);

private:
    void assertMainThread() const;

    SourceStatus m_status;
    qint64 m_connectionGeneration = 0;
    std::optional<AudioFormat> m_audioFormat;
    bool m_canTalk = false;
};

} // namespace daze
