#include "App/LiveSourceFactory.h"

#include "Streaming/CameraSource.h"
#include "Streaming/DualLensCameraSource.h"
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
    // Only a camera reached straight over RTSP can carry a second lens of its own.
    if (std::holds_alternative<DirectRTSP>(camera.transport) && camera.secondLens)
        return std::make_unique<DualLensCameraSource>(camera, *camera.secondLens, credentialStore,
                                                      kStartOnSubStream);
    // Direct cameras, Reolink NVR channels and Lumora NVR cameras all stream over RTSP or RTSPS.
    return std::make_unique<CameraSource>(camera, credentialStore, kStartOnSubStream);
}

std::shared_ptr<LiveSourceFactory> LiveSourceFactory::standard()
{
    static const auto factory = std::make_shared<LiveSourceFactory>();
    return factory;
}

} // namespace daze
