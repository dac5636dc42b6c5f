#include "App/PlaybackModel.h"

namespace daze {

// The seam where the Foscam NVR, Reolink and Lumora NVR backends are chosen by the group's
// kind. None is built into the application yet, so every group answers no backend: activation
// then reports that the recorder cannot be played, and the calendar prefetch skips it.
PlaybackModel::BackendFactory PlaybackModel::defaultBackendFactory()
{
    return [](const Group &, const QString &) -> std::shared_ptr<PlaybackBackend> { return nullptr; };
}

} // namespace daze
