#pragma once

#include "App/PlaybackModel.h"
#include "Base/Clock.h"
#include "Devices/CameraManagement.h"
#include "Protocols/NVR/NVRWire.h"

#include <optional>

namespace daze {

class HTTPFetching;
class NVRControlConnectionPool;

// What the three recorder backends are built on; every empty member is the process-wide one.
// Tests point them at simulators on ephemeral ports and at test clocks.
struct PlaybackBackendDependencies
{
    Clock *clock = nullptr;
    NVRControlConnectionPool *nvrPool = nullptr;
    std::optional<NVRWire::OpenContext> nvrOpenContext;
    HTTPFetching *fetcher = nullptr;
    CameraManagement::Options reolink;
};

// The backend of a group by its recorder kind: Foscam NVR (the group's first camera), Reolink
// NVR and Lumora NVR (the whole group). PlaybackModel::defaultBackendFactory() is this with
// every dependency left empty.
PlaybackBackendFactory playbackBackendFactory(PlaybackBackendDependencies dependencies = {});

} // namespace daze
