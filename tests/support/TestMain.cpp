#include "support/TestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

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
    // What the last test left running finishes before the process ends, as it would in the
    // running application: a cancelled wait ends on the loop's next turn, a deleteLater runs, and
    // a request a closed window sent on its way (a sign-out, a details read of a host that does
    // not resolve) fails or is answered once its peer is gone. Only the leak check at exit
    // depends on this; no test result does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QEventLoop drain;
    QTimer::singleShot(std::chrono::seconds(2), &drain, &QEventLoop::quit);
    drain.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
