/*
 * Builds a playback model over a scripted fake recorder for screen tests. screenCamera and
 * screenEvent make Lumora cameras and ten-second events placed by seconds after kScreenDay.
 * ScreenRecorder holds the script, and its factory copies that script into a fresh
 * FakePlaybackBackend each time the model asks for one, keeping it in made. screenModel stores a
 * password for every camera and hands the factory and clock to the model, so edits to the recorder
 * after that reach only backends made later.
 */
#pragma once

// A recordings screen over a real playback model whose recorder is the fake backend and engine
// of the playback contracts: five cameras of one Lumora NVR filing in UTC, a fixture day.
#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/FakePlayback.h"
#include "support/TestClocks.h"

#include <QDateTime>

namespace daze::test {

// 2026-12-14 00:00:00 UTC.
constexpr quint32 kScreenDay = 1'797'206'400;

// Only the channel's HTTPS port follows port; camera.port is 8554 whatever is passed, and the
// channel's cameraID is the name.
inline CameraConfig screenCamera(const QString &name, int port = 8443)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = name;
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = 8554;
    LumoraNVRChannel channel;
    channel.cameraID = name;
    channel.httpsPort = port;
    camera.transport = channel;
    return camera;
}

// Each event lasts 10 s from kScreenDay + from: from 100 gives kScreenDay+100 to kScreenDay+110.
inline PlaybackEvent screenEvent(PlaybackEvent::Kind kind, quint32 from, qint64 id, bool hasSnapshot = false)
{
    PlaybackEvent event;
    event.kind = kind;
    event.start = kScreenDay + from;
    event.end = kScreenDay + from + 10;
    event.id = id;
    event.hasSnapshot = hasSnapshot;
    return event;
}

// The recorder's script and the backends made from it.
struct ScreenRecorder
{
    QTimeZone zone = QTimeZone::utc();
    QHash<QUuid, int> channels;
    QHash<QUuid, QList<PlaybackEvent>> events;
    QHash<qint64, QByteArray> snapshots;
    QHash<int, QSet<int>> days;
    bool fails = false;
    QList<std::shared_ptr<FakePlaybackBackend>> made;
    // Applied to each backend as it is made (gates, say).
    std::function<void(FakePlaybackBackend &)> prepare;

    PlaybackModel::BackendFactory factory()
    {
        // The lambda captures this, so the recorder must outlive any model holding the factory;
        // both arguments are ignored and every call gets the same script.
        return [this](const PlaybackModel::Group &, const QString &) {
            auto backend = std::make_shared<FakePlaybackBackend>();
            backend->zone = zone;
            backend->channelsByCamera = channels;
            backend->eventsByCamera = events;
            backend->snapshotsByEvent = snapshots;
            backend->daysByMonth = days;
            // Segments come from channels: every mapped camera gets the one span kScreenDay+10 to
            // kScreenDay+80000.
            for (auto it = channels.cbegin(); it != channels.cend(); ++it)
                backend->segmentsByCamera.insert(it.key(), { { kScreenDay + 10, kScreenDay + 80000 } });
            if (fails)
                backend->prepareFailure
                    = std::make_exception_ptr(std::runtime_error("The recorder did not answer."));
            // prepare runs after the copying, so it can override any scripted field before the
            // model sees the backend.
            if (prepare)
                prepare(*backend);
            made.append(backend);
            return backend;
        };
    }
};

inline std::unique_ptr<PlaybackModel> screenModel(const QList<CameraConfig> &cameras,
                                                  ScreenRecorder &recorder, Clock &clock)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    for (const CameraConfig &camera : cameras)
        (void)store->setPassword(QStringLiteral("token"), camera.id);
    PlaybackModel::Services services;
    services.clock = &clock;
    services.makeBackend = recorder.factory();
    return std::make_unique<PlaybackModel>(cameras, store, std::move(services));
}

} // namespace daze::test
