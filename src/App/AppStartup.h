#pragma once

#include "App/AppModel.h"

#include <QProcessEnvironment>

#include <memory>

namespace daze {

// How the process builds its one application model, on the main thread, the first time
// something needs it.
class AppStartup
{
public:
    AppStartup() = delete;

    // Set by a test runner: the model is then built over stores that hold nothing.
    static constexpr auto kTestModeVariable = "XCTestConfigurationFilePath";

    static bool isTestMode(const QProcessEnvironment &environment);

    // With the test-mode variable set (any value): testModeModel(); otherwise startupModel().
    static std::unique_ptr<AppModel> makeModel(const QProcessEnvironment &environment
                                               = QProcessEnvironment::systemEnvironment());

    // A normal launch, in this order: the credential store over the application's secret item
    // (taking over the earlier identifier's item), the state store over the application's
    // settings file with the earlier and the earliest identifier's files as legacy sources, the
    // model with capability probing on, and last the notification poster, attached to the
    // model's detection monitor.
    static std::unique_ptr<AppModel> startupModel();

    // Stores that hold nothing and drop every write: no saved state is read or written, no
    // password found or stored, no certificate pin forgotten; probing is off and no
    // notification poster is attached.
    static std::unique_ptr<AppModel> testModeModel();
};

} // namespace daze
