#include "App/LiveSourceFactory.h"

#include "Streaming/NVRCameraSource.h"

namespace daze {

namespace {

// Sources start on the sub-stream: a visible camera is usually one of several tiles, and the
// model moves the few that need it to the main stream before their first start.
constexpr bool kStartOnSubStream = true;

} // namespace

std::unique_ptr<VideoCameraSource>
LiveSourceFactory::makeSource(const CameraConfig &camera,
                              const std::shared_ptr<CredentialStore> &credentialStore)
{
    if (const auto *channel = std::get_if<NVRChannelIndex>(&camera.transport))
        return std::make_unique<NVRCameraSource>(camera, channel->cameraIndex, credentialStore,
                                                 kStartOnSubStream);
    // The RTSP sources are wired in with the RTSP camera source.
    return nullptr;
}

std::shared_ptr<LiveSourceFactory> LiveSourceFactory::standard()
{
    static const auto factory = std::make_shared<LiveSourceFactory>();
    return factory;
}

} // namespace daze
