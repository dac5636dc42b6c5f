/*
 * Picks and builds the process's application model: over the keychain credential store and the
 * standard settings store with probing on, or, when the test-mode variable is set, over stores
 * that hold nothing with probing off.
 */
#include "App/AppStartup.h"

#include "App/SystemDetectionNotifier.h"
#include "Net/TrustStore.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/NoPasswords.h"
#include "Storage/NoSettings.h"

namespace daze {

bool AppStartup::isTestMode(const QProcessEnvironment &environment)
{
    // Only the variable's presence counts; an empty value still selects test mode.
    return environment.contains(QLatin1String(kTestModeVariable));
}

std::unique_ptr<AppModel> AppStartup::makeModel(const QProcessEnvironment &environment)
{
    return isTestMode(environment) ? testModeModel() : startupModel();
}

std::unique_ptr<AppModel> AppStartup::startupModel()
{
    auto credentials = std::make_shared<KeychainCredentialStore>(KeychainCredentialStore::application());
    auto settings = std::make_shared<SettingsStore>(SettingsStore::standard());
    AppModel::Services services;
    services.sourceFactory = LiveSourceFactory::standard();
    services.trustStore = &TrustStore::shared();
    auto model
        = std::make_unique<AppModel>(std::move(credentials), std::move(settings), true, std::move(services));
    // The poster is attached after the model is built, as it is made over the model's own
    // detection monitor.
    model->detections().setNotifier(std::make_shared<SystemDetectionNotifier>(&model->detections()));
    return model;
}

std::unique_ptr<AppModel> AppStartup::testModeModel()
{
    AppModel::Services services;
    services.sourceFactory = LiveSourceFactory::standard();
    return std::make_unique<AppModel>(std::make_shared<NoPasswords>(),
                                      std::make_shared<SettingsStore>(std::make_shared<NoSettings>()), false,
                                      std::move(services));
}

} // namespace daze
