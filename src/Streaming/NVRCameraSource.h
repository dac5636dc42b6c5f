#pragma once

#include "Base/Clock.h"
#include "Model/CameraConfig.h"
#include "Model/PTZFeatures.h"
#include "Storage/CredentialStore.h"
#include "Streaming/AudioPlayerBox.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/ReconnectingSource.h"
#include "Streaming/TalkRoute.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class LiveAudioPlayer;
class NVRControlLink;
class NVRMediaSession;

// The live source of one camera reached through a Foscam NVR (transport `nvr`): it borrows a
// logged-in control connection of the recorder, opens a media session for its channel, decodes
// the channel's H.264 on a decode worker, plays its PCM sound while the user listens, watches
// the stream every 2 s and reconnects with back-off (1, 2, 4, 8, 15 s; 1 s after a live
// connection dropped; 60 s after the recorder refused the login). It talks straight to the
// camera when a direct route is known, else through its media session.
//
// Each attempt owns its session, decoder and frame route: a frame, status change or log line
// of an attempt that was stopped or superseded changes nothing, and a step that returns after
// its run was stopped closes what it opened. Every way out closes the media session in a task
// of its own, which gives the control connection back.
class NVRCameraSource final : public ReconnectingSource
{
    Q_OBJECT
    Q_PROPERTY(std::optional<daze::DirectTalkRoute> directTalk READ directTalk WRITE setDirectTalk NOTIFY
                   directTalkChanged)

public:
    // A logged-in control connection of the recorder at host:port for that user and password,
    // with one reference for the caller (who releases it once).
    using ControlObtainer = std::function<QCoro::Task<std::shared_ptr<NVRControlLink>>(
        QString host, quint16 port, QString username, QString password)>;
    using MediaOpener = std::function<QCoro::Task<std::shared_ptr<NVRMediaSession>>(
        std::shared_ptr<NVRControlLink> control, QString host, quint16 port, int cameraIndex,
        std::uint32_t streamSelector)>;
    // The Foscam NVR talk channel over a session whose talk was just opened.
    using SessionTalkFactory = std::function<std::shared_ptr<TalkChannel>(std::shared_ptr<NVRMediaSession>)>;
    using AudioPlayerFactory = std::function<std::shared_ptr<LiveAudioPlayer>(const AudioFormat &)>;

    // The seams of the source, all optional: the application passes none.
    struct Dependencies
    {
        Clock *clock = nullptr; // Clock::system()
        ControlObtainer obtainControl; // NVRPooledControlLink::obtain (the process-wide pool)
        MediaOpener openMedia; // NVRMediaSession::open on the shared exchange lock and key pair
        AudioPlayerFactory makeAudioPlayer; // LiveAudioPlayer::create
        TalkOpener openDirectTalk; // openTalkChannel (Foscam direct talk)
        SessionTalkFactory makeSessionTalk; // none yet: talk through the recorder is refused
        // Whether a failure is the recorder refusing the user name or password
        // (NVRPooledControlLink::isLoginRefused).
        std::function<bool(const std::exception_ptr &)> isLoginRefused;
    };

    static constexpr std::chrono::seconds kAfterLoginRefused { 60 };
    static constexpr double kDefaultAudioRate = 8000;

    // cameraIndex: the 0-based channel from the camera's `nvr` transport. The credential store
    // gives the recorder's password under the camera's id, and a direct-talk camera's password
    // under the route's `credentialsOf`.
    NVRCameraSource(CameraConfig config, int cameraIndex, std::shared_ptr<CredentialStore> credentialStore,
                    bool useSubStream, QObject *parent = nullptr);
    NVRCameraSource(CameraConfig config, int cameraIndex, std::shared_ptr<CredentialStore> credentialStore,
                    bool useSubStream, Dependencies dependencies, QObject *parent = nullptr);
    ~NVRCameraSource() override;

    const CameraConfig &config() const { return m_config; }
    int cameraIndex() const { return m_cameraIndex; }

    // While set, talk goes straight to the camera behind the recorder. Main thread; setting an
    // equal value notifies nobody.
    const std::optional<DirectTalkRoute> &directTalk() const { return m_directTalk; }
    void setDirectTalk(std::optional<DirectTalkRoute> route);

    void setFrameSink(FrameSink sink) override;
    std::optional<VideoFrame> latestFrame() const override;
    bool usesPlayoutBuffer() const override { return true; }
    void stop() override;
    void setUseSubStream(bool useSubStream) override;
    void setListening(bool listening) override;
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    bool usesSubStream() const { return m_useSubStream; }
    bool isListening() const { return m_listening; }
    bool hasAudioPlayer() const { return !m_audioBox.isEmpty(); }
    // "Gate (NVR 10.0.0.5 ch 0 sub)": how every log line of this source begins.
    QString logName() const override;
    // The status text of a failure: an Error's own sentence, else its what().
    static QString describe(const std::exception_ptr &failure);

Q_SIGNALS:
    void directTalkChanged();

private:
    struct FrameRoute;
    struct Attempt;

    QCoro::Task<> connectAndStream(std::shared_ptr<Cancellation> run) override;
    void endAttempt() override;
    void updateStatus(SourceStatus status) override;
    QString failureText(const std::exception_ptr &failure) const override;
    AfterFailure afterFailure(const std::exception_ptr &failure, std::chrono::seconds wait) const override;
    static QCoro::Task<> readFrames(QPointer<NVRCameraSource> self, std::shared_ptr<Attempt> attempt);
    void handleAudio(const QByteArray &pcm, std::uint16_t rateField);
    void frameDelivered(const std::shared_ptr<FrameRoute> &route);
    void updateAudioPlayer();

    const CameraConfig m_config;
    const int m_cameraIndex;
    const std::shared_ptr<CredentialStore> m_credentialStore;
    Dependencies m_dependencies;

    FrameSinkBox m_frameSink;
    LatestFrameBox m_latestFrame;
    AudioPlayerBox m_audioBox;
    bool m_useSubStream;
    bool m_listening = false;
    std::optional<DirectTalkRoute> m_directTalk;

    std::shared_ptr<Attempt> m_attempt; // the attempt whose session is open
    std::uint32_t m_audioSamples = 0; // running PCM sample count, the player's timestamps
};

} // namespace daze
