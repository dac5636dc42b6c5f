#pragma once

#include "Model/CameraConfig.h"
#include "Storage/CredentialStore.h"

#include <memory>

namespace daze {

class VideoCameraSource;

// Builds the live source of a camera for the application model: the kind of source follows the
// camera's transport. The model owns what it gets and drives it from then on.
class LiveSourceFactory
{
public:
    virtual ~LiveSourceFactory() = default;

    // A new, idle source for the camera, set to its sub-stream.
    virtual std::unique_ptr<VideoCameraSource>
    makeSource(const CameraConfig &camera, const std::shared_ptr<CredentialStore> &credentialStore) = 0;
};

} // namespace daze
