#pragma once

#include "Base/Clock.h"
#include "Media/Audio/AudioFormat.h"
#include "Media/Decode/LiveVideoPipeline.h"
#include "Model/CameraConfig.h"
#include "Streaming/AudioPlayerBox.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/LiveConnection.h"
#include "Streaming/TalkRoute.h"
#include "Streaming/VideoCameraSource.h"

#include <QSize>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class CredentialStore;
class LiveAudioPlayer;
class TrustStore;

// The live source of every camera reached over RTSP or RTSPS: a direct camera, a channel of a
// Reolink NVR, a camera of the Lumora NVR server (pinned to the certificate the user accepted).
//
// start() runs a loop on the main thread that makes one connection attempt after another:
// read the password, connect, DESCRIBE/SETUP/PLAY, build the decode pipeline from the session
// description, then supervise the stream every 2 s (keep-alive, the 8 s stall rule, the 20 s
// first-frame rule) until it fails. A failed attempt shows its text as an error and waits
// 1, 2, 4, 8, then 15 s before the next; an attempt that had been live is retried after 1 s.
// Failures that retrying cannot mend (credentials refused, forbidden, no such path, a changed
// certificate, no stored password, a Foscam NVR channel, a path or name that cannot be sent)
// end the loop with " — check the camera's settings" until stop() or a change of stream.
//
// Each attempt owns its connection, pipeline and frame route; a frame, status change or log
// line of an attempt that was stopped or superseded changes nothing.
class CameraSource final : public VideoCameraSource
{
    Q_OBJECT

public:
    using PipelineFactory = std::function<std::unique_ptr<LiveVideoPipeline>(
        LiveVideoPipeline::Codec, const QMap<QString, QString> &fmtp, FrameSink onDecodedFrame)>;
    using AudioPlayerFactory = std::function<std::shared_ptr<LiveAudioPlayer>(const AudioFormat &)>;

    // The seams of the source, all optional: the application passes none.
    struct Dependencies
    {
        Clock *clock = nullptr; // Clock::system()
        TrustStore *trustStore = nullptr; // TrustStore::shared(), for cameras trusted on first use
        LiveConnection::Factory makeConnection; // an RTSPClient per attempt
        PipelineFactory makePipeline; // LiveVideoPipeline::create
        AudioPlayerFactory makeAudioPlayer; // LiveAudioPlayer::create
        TalkOpener openTalk; // openTalkChannel
    };

    static constexpr std::chrono::seconds kTick { 2 };
    static constexpr std::chrono::seconds kStallAfter { 8 };
    static constexpr std::chrono::seconds kFirstFrameWithin { 20 };
    static constexpr std::chrono::seconds kMinKeepAliveInterval { 5 };
    static constexpr int kMaxBackOffSeconds = 15;
    static constexpr std::chrono::seconds kResponseTimeout { 10 };
    // Appended to the text of a failure that ends the retrying.
    static const QString kCheckSettingsSuffix;
    // The text of a Lumora NVR's 404: the recorder has no stream of the camera at the moment.
    static const QString kNVRNotReceiving;

    // Idle until start(). The application model creates it on the sub-stream and then sets
    // the stream it wants.
    CameraSource(CameraConfig config, std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                 QObject *parent = nullptr);
    CameraSource(CameraConfig config, std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                 Dependencies dependencies, QObject *parent = nullptr);
    ~CameraSource() override;

    void setFrameSink(FrameSink sink) override;
    std::optional<VideoFrame> latestFrame() const override;
    bool usesPlayoutBuffer() const override { return true; }
    void start() override;
    void stop() override;
    void setUseSubStream(bool useSubStream) override;
    void setListening(bool listening) override;
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    const CameraConfig &config() const { return m_config; }
    bool useSubStream() const { return m_useSubStream; }
    bool isListening() const { return m_listening; }
    // True from start() until stop(), also after a failure ended the retrying.
    bool isRunning() const { return m_run != nullptr; }
    // The camera's name with its host and stream, as every log line of this source begins:
    // "Porch (10.0.0.7 sub)".
    QString logName() const;
    // When not empty, frames also carry their display image at this size, converted on the
    // decoding thread; applies to the running stream and every later one.
    void setDisplaySize(QSize size);

    // The status text of a failure: a CameraSourceError's phrase; a certificate mismatch in
    // the words of a recorder (pinned fingerprint) or of a camera trusted on first use (naming
    // the host and both fingerprints); the text form of an RTSP or decoder failure.
    // `pinnedRecorder`: the failure came from a Lumora NVR connection.
    static QString describe(const std::exception_ptr &failure, bool pinnedRecorder = false);
    // Whether retrying cannot mend the failure.
    static bool isUnrecoverable(const std::exception_ptr &failure);

Q_SIGNALS:
    void listeningChanged(bool listening);
    void useSubStreamChanged(bool useSubStream);

private:
    struct FrameRoute;
    struct Attempt;

    QCoro::Task<> runLoop(std::shared_ptr<Cancellation> run);
    QCoro::Task<> connectAndStream(std::shared_ptr<Cancellation> run);
    QCoro::Task<> supervise(std::shared_ptr<Cancellation> run, std::shared_ptr<Attempt> attempt);
    LiveConnection::Request connectionRequest(const QString &password) const;
    void frameDelivered(const std::shared_ptr<FrameRoute> &route);
    void markLive();
    void updateStatus(SourceStatus status);
    void updateAudioPlayer();
    void endAttempt();
    bool isPinnedRecorder() const;
    MonotonicTime now() const { return m_clock->now(); }

    const CameraConfig m_config;
    const std::shared_ptr<CredentialStore> m_credentialStore;
    Dependencies m_dependencies;
    Clock *m_clock;

    bool m_useSubStream;
    bool m_listening = false;
    QSize m_displaySize;

    LatestFrameBox m_latestFrame;
    FrameSinkBox m_frameSink;
    AudioPlayerBox m_audioBox;

    std::shared_ptr<Cancellation> m_run; // set from start() to stop()
    std::shared_ptr<Attempt> m_attempt; // the attempt whose stream is up
    MonotonicTime m_lastFrameTime {};
    MonotonicTime m_attemptStarted {};
    std::optional<MonotonicTime> m_liveSince;
};

} // namespace daze
