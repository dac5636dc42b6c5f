/*
 * Builds the function that turns a recorder group into its backend by copying the shared
 * dependencies into the matching backend's own dependency struct. The lambda captures the
 * dependencies by value, so the factory does not depend on the struct it was made from.
 */
#include "App/Playback/FoscamPlaybackBackend.h"
#include "App/Playback/LumoraNVRPlaybackBackend.h"
#include "App/Playback/PlaybackBackends.h"
#include "App/Playback/ReolinkPlaybackBackend.h"
#include "App/PlaybackModel.h"

namespace daze {

PlaybackBackendFactory playbackBackendFactory(PlaybackBackendDependencies dependencies)
{
    return [dependencies](const PlaybackModelGroup &group,
                          const QString &password) -> std::shared_ptr<PlaybackBackend> {
        // A group without cameras has no host to talk to, so no backend is made.
        if (group.cameras.isEmpty())
            return nullptr;
        switch (group.kind) {
        case PlaybackModelGroup::Kind::foscam: {
            // Only the first camera of the group is passed; the Foscam backend is built from one
            // camera record.
            FoscamPlaybackBackend::Dependencies foscam;
            foscam.clock = dependencies.clock;
            foscam.pool = dependencies.nvrPool;
            foscam.openContext = dependencies.nvrOpenContext;
            return std::make_shared<FoscamPlaybackBackend>(group.cameras.first(), password,
                                                           std::move(foscam));
        }
        case PlaybackModelGroup::Kind::reolink: {
            ReolinkPlaybackBackend::Dependencies reolink;
            reolink.clock = dependencies.clock;
            reolink.fetcher = dependencies.fetcher;
            reolink.options = dependencies.reolink;
            return std::make_shared<ReolinkPlaybackBackend>(group.cameras, password, std::move(reolink));
        }
        // Only the clock is passed. The transport stays empty, so the Lumora backend uses the
        // process-wide pinned transport of the first camera's fingerprint.
        case PlaybackModelGroup::Kind::lumora: {
            LumoraNVRPlaybackBackend::Dependencies lumora;
            lumora.clock = dependencies.clock;
            return std::make_shared<LumoraNVRPlaybackBackend>(group.cameras, password, std::move(lumora));
        }
        }
        // Reached only for a kind outside the enumerators. The model treats a null backend as a
        // recorder whose recordings cannot be played.
        return nullptr;
    };
}

// The Foscam NVR, Reolink and Lumora NVR backends, chosen by the group's kind, over the
// process-wide pool, fetcher and clock.
PlaybackModel::BackendFactory PlaybackModel::defaultBackendFactory()
{
    return playbackBackendFactory({});
}

} // namespace daze
