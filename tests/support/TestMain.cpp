#include "support/TestSupport.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    // Set before the application object exists: test discovery runs this binary with no
    // display, and the model must be built over stores that hold nothing.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("XCTestConfigurationFilePath", "daze-tests", 1);

    // Each test program gets its own settings folder, so no run sees another's saved state,
    // certificate pins or preferences, and the user's own profile is never touched.
    QTemporaryDir configHome;
    if (!qEnvironmentVariableIsSet("DAZE_KEEP_XDG_CONFIG_HOME"))
        setenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit().constData(), 1);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze"));
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // What the last test left posted (a cancelled wait ends on the loop's next turn, a
    // deleteLater) finishes before the process ends, as it would in the running application.
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    return result;
}
