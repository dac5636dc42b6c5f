#include "Streaming/NVRCameraSource.h"

#include "Model/TalkError.h"

namespace daze {

NVRCameraSource::NVRCameraSource(CameraConfig config, int cameraIndex,
                                 std::shared_ptr<CredentialStore> credentialStore, bool useSubStream,
                                 QObject *parent)
    : VideoCameraSource(parent)
    , m_config(std::move(config))
    , m_cameraIndex(cameraIndex)
    , m_credentialStore(std::move(credentialStore))
    , m_useSubStream(useSubStream)
{ }

NVRCameraSource::~NVRCameraSource() = default;

void NVRCameraSource::setDirectTalk(std::optional<DirectTalkRoute> route)
{
    if (route == m_directTalk)
        return;
    m_directTalk = std::move(route);
    Q_EMIT directTalkChanged();
}

void NVRCameraSource::setFrameSink(FrameSink sink)
{
    m_frameSink.set(std::move(sink));
}

std::optional<VideoFrame> NVRCameraSource::latestFrame() const
{
    return m_latestFrame.load();
}

void NVRCameraSource::start()
{
    // Nothing to connect with yet: the source stays idle.
}

void NVRCameraSource::stop()
{
    m_latestFrame.clear();
}

void NVRCameraSource::setUseSubStream(bool useSubStream)
{
    m_useSubStream = useSubStream;
}

void NVRCameraSource::setListening(bool listening)
{
    m_listening = listening;
}

QCoro::Task<std::shared_ptr<TalkChannel>> NVRCameraSource::openTalk()
{
    // Never live, so never able to talk.
    throw TalkError::notConnected();
    co_return std::shared_ptr<TalkChannel> {};
}

} // namespace daze
