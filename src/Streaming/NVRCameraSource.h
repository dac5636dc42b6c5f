#pragma once

#include "Model/CameraConfig.h"
#include "Model/PTZFeatures.h"
#include "Storage/CredentialStore.h"
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "Streaming/VideoCameraSource.h"

#include <memory>
#include <optional>

namespace daze {

// The live source of one camera reached through a Foscam NVR (transport `nvr`): it borrows the
// recorder's pooled control connection, opens a media session for its channel, decodes and plays
// the channel, and opens talk straight to the camera when a direct route is known, else through
// its media session.
//
// Only its outside is in place so far: the application model can build it, drive it and hand it
// its direct-talk route. The Foscam NVR protocol it streams with is not wired in yet, so it stays
// idle, delivers no frame and cannot talk.
class NVRCameraSource final : public VideoCameraSource
{
    Q_OBJECT
    Q_PROPERTY(std::optional<daze::DirectTalkRoute> directTalk READ directTalk WRITE setDirectTalk NOTIFY
                   directTalkChanged)

public:
    // cameraIndex: the 0-based channel from the camera's `nvr` transport. The credential store
    // gives the recorder's password under the camera's id, and a direct-talk camera's password
    // under the route's `credentialsOf`.
    NVRCameraSource(CameraConfig config, int cameraIndex, std::shared_ptr<CredentialStore> credentialStore,
                    bool useSubStream, QObject *parent = nullptr);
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
    void start() override;
    void stop() override;
    void setUseSubStream(bool useSubStream) override;
    void setListening(bool listening) override;
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override;

    bool usesSubStream() const { return m_useSubStream; }
    bool isListening() const { return m_listening; }

Q_SIGNALS:
    void directTalkChanged();

private:
    const CameraConfig m_config;
    const int m_cameraIndex;
    const std::shared_ptr<CredentialStore> m_credentialStore;
    FrameSinkBox m_frameSink;
    LatestFrameBox m_latestFrame;
    bool m_useSubStream;
    bool m_listening = false;
    std::optional<DirectTalkRoute> m_directTalk;
};

} // namespace daze
