#pragma once

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "App/TalkController.h"
#include "Base/Clock.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "UI/FakeVideoSource.h"
#include "support/TestClocks.h"

#include <QPointer>

#include <memory>

namespace daze::test {

// A talk controller the test puts into any state, to see what the tiles show of it.
class ScriptedTalk final : public TalkController
{
public:
    void show(State state, std::optional<QUuid> camera, std::optional<QString> error = std::nullopt)
    {
        setCameraID(std::move(camera));
        setError(std::move(error));
        setState(state);
    }
};

// Live sources that are fakes, remembered per camera so a test can drive them.
class FakeSourceFactory final : public LiveSourceFactory
{
public:
    std::unique_ptr<VideoCameraSource> makeSource(const CameraConfig &camera,
                                                  const std::shared_ptr<CredentialStore> &) override
    {
        auto source = std::make_unique<FakeVideoSource>();
        made.insert(camera.id, source.get());
        return source;
    }
    QHash<QUuid, QPointer<FakeVideoSource>> made;
};

// An application model over stores in memory, with fake live sources and a scripted talk.
// With `probesPTZ`, added cameras are probed at once (the probe's delay is slept on a manual
// clock) and answer with what `features` holds for them at that time.
struct UITestModel
{
    std::shared_ptr<FakeSourceFactory> sources = std::make_shared<FakeSourceFactory>();
    ScriptedTalk *talk = nullptr;
    std::shared_ptr<QHash<QUuid, PTZFeatures>> features = std::make_shared<QHash<QUuid, PTZFeatures>>();
    std::unique_ptr<ManualClock> clock = std::make_unique<ManualClock>();
    std::unique_ptr<AppModel> model;

    explicit UITestModel(bool probesPTZ = false)
    {
        auto scripted = std::make_unique<ScriptedTalk>();
        talk = scripted.get();
        AppModelServices services;
        services.sourceFactory = sources;
        services.talk = std::move(scripted);
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.clock = clock.get();
        services.probe = [features = features](QList<CameraConfig> cameras, QHash<QUuid, QString>) {
            return answer(features, std::move(cameras));
        };
        model = std::make_unique<AppModel>(
            std::make_shared<MemoryCredentialStore>(),
            std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), probesPTZ,
            std::move(services));
    }

    static QCoro::Task<QHash<QUuid, PTZFeatures>> answer(std::shared_ptr<QHash<QUuid, PTZFeatures>> features,
                                                         QList<CameraConfig> cameras)
    {
        QHash<QUuid, PTZFeatures> found;
        for (const CameraConfig &camera : cameras)
            if (features->contains(camera.id))
                found.insert(camera.id, features->value(camera.id));
        co_return found;
    }

    QUuid addCamera(const QString &name)
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = name;
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = 554;
        camera.transport = DirectRTSP { QStringLiteral("main"), QStringLiteral("sub") };
        model->cameraList().addCamera(camera, QString());
        return camera.id;
    }
};

} // namespace daze::test
