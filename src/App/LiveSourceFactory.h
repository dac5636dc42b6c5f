#pragma once

#include "Model/CameraConfig.h"
#include "Storage/CredentialStore.h"

#include <memory>

namespace daze {

class VideoCameraSource;

// Builds the live source of a camera for the application model; the kind of source follows the
// camera's transport:
//
//   directRTSP with a second lens   DualLensCameraSource (both lenses side by side)
//   directRTSP, reolinkNVR,         CameraSource (RTSP or RTSPS straight from the camera, from a
//   lumoraNVR                       Reolink NVR channel, from the Lumora NVR server)
//   nvr                             NVRCameraSource (the Foscam NVR channel at its index)
//
// Every source is built idle on its sub-stream; the model sets the stream it wants before the
// first start, and owns and drives the source from then on. Tests override makeSource() to
// watch what the model does with its sources.
class LiveSourceFactory
{
public:
    virtual ~LiveSourceFactory() = default;

    // A new, idle source for the camera, set to its sub-stream; null for a camera no source
    // can show (the model then leaves its tile without one).
    virtual std::unique_ptr<VideoCameraSource>
    makeSource(const CameraConfig &camera, const std::shared_ptr<CredentialStore> &credentialStore);

    // The factory of the running application.
    static std::shared_ptr<LiveSourceFactory> standard();
};

} // namespace daze
