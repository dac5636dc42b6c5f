#pragma once

#include "Base/Clock.h"
#include "Media/Audio/AudioFormat.h"
#include "Media/Decode/LiveVideoPipeline.h"
#include "Model/CameraConfig.h"
#include "Streaming/AudioPlayerBox.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/LiveConnection.h"
#include "Streaming/ReconnectingSource.h"
#include "Streaming/TalkRoute.h"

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
class CameraSource final : public ReconnectingSource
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

    static constexpr std::chrono::seconds kMinKeepAliveInterval { 5 };
    static constexpr std::chrono::seconds kResponseTimeout { 10 };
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
    void stop() override;
    void setUseSubStream(bool useSubStream) override;
    void setListening(bool listening) override;
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    const CameraConfig &config() const { return m_config; }
    bool useSubStream() const { return m_useSubStream; }
    bool isListening() const { return m_listening; }
    // The camera's name with its host and stream, as every log line of this source begins:
    // "Porch (10.0.0.7 sub)".
    QString logName() const override;
    // When not empty, frames also carry their display image at this size, converted on the
    // decoding thread; applies to the running stream and every later one.
    void setDisplaySize(QSize size);
    // What the running stream's decoding has made and thrown away so far; nothing between
    // streams. Main thread.
    DecodeCounts::Snapshot decodeCounts() const;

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

    QCoro::Task<> connectAndStream(std::shared_ptr<Cancellation> run) override;
    void endAttempt() override;
    void updateStatus(SourceStatus status) override;
    QString failureText(const std::exception_ptr &failure) const override;
    AfterFailure afterFailure(const std::exception_ptr &failure, std::chrono::seconds wait) const override;
    QCoro::Task<> supervise(std::shared_ptr<Cancellation> run, std::shared_ptr<Attempt> attempt);
    // Builds the attempt's decode pipeline for the session and sets the connection's packet
    // handler; throws noVideoTrack (having ended the attempt) when the session has no video.
    void startDecoding(Attempt &attempt, const LiveConnection::Setup &setup);
    LiveConnection::Request connectionRequest(const QString &password) const;
    void frameDelivered(const std::shared_ptr<FrameRoute> &route);
    void updateAudioPlayer();
    bool isPinnedRecorder() const;

    const CameraConfig m_config;
    const std::shared_ptr<CredentialStore> m_credentialStore;
    Dependencies m_dependencies;

    bool m_useSubStream;
    bool m_listening = false;
    QSize m_displaySize;

    LatestFrameBox m_latestFrame;
    FrameSinkBox m_frameSink;
    AudioPlayerBox m_audioBox;

    std::shared_ptr<Attempt> m_attempt; // the attempt whose stream is up
};

} // namespace daze
