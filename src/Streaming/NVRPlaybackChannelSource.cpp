#include "Streaming/NVRPlaybackChannelSource.h"

#include "Model/TalkError.h"

namespace daze {

NVRPlaybackChannelSource::NVRPlaybackChannelSource(int cameraIndex, QObject *parent)
    : VideoCameraSource(parent)
    , m_cameraIndex(cameraIndex)
{
    setStatus(SourceStatus::connecting());
}

NVRPlaybackChannelSource::~NVRPlaybackChannelSource() = default;

bool NVRPlaybackChannelSource::ingest(const QByteArray &, bool, Codec)
{
    // No decoder yet: every unit is refused, and the gate stays as the engine left it.
    return false;
}

std::optional<NVRPlaybackChannelSource::RTPPacketSink>
NVRPlaybackChannelSource::makeRTPPipeline(const SDPSession::Media &)
{
    return std::nullopt;
}

void NVRPlaybackChannelSource::setFrameSink(FrameSink sink)
{
    m_frameSink.set(std::move(sink));
}

std::optional<VideoFrame> NVRPlaybackChannelSource::latestFrame() const
{
    return m_latestFrame.load();
}

QCoro::Task<std::shared_ptr<TalkChannel>> NVRPlaybackChannelSource::openTalk()
{
    throw TalkError::notConnected();
    co_return std::shared_ptr<TalkChannel> {};
}

} // namespace daze
