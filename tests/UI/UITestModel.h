#pragma once

#include "App/AppModel.h"
#include "App/LiveSourceFactory.h"
#include "App/TalkController.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "UI/FakeVideoSource.h"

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
struct UITestModel
{
    std::shared_ptr<FakeSourceFactory> sources = std::make_shared<FakeSourceFactory>();
    ScriptedTalk *talk = nullptr;
    std::unique_ptr<AppModel> model;

    UITestModel()
    {
        auto scripted = std::make_unique<ScriptedTalk>();
        talk = scripted.get();
        AppModelServices services;
        services.sourceFactory = sources;
        services.talk = std::move(scripted);
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        model = std::make_unique<AppModel>(
            std::make_shared<MemoryCredentialStore>(),
            std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
    }

    QUuid addCamera(const QString &name)
    {
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = name;
        camera.host = QStringLiteral("127.0.0.1");
        camera.port = 554;
        camera.transport = DirectRTSP { QStringLiteral("main"), QStringLiteral("sub") };
        model->addCamera(camera, QString());
        return camera.id;
    }
};

} // namespace daze::test
