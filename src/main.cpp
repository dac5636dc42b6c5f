#include "App/AppStartup.h"
#include "UI/MainWindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lumora-DAZE"));

    // Built once, on the main thread, before any window reads it; it outlives the window.
    const std::unique_ptr<daze::AppModel> model = daze::AppStartup::makeModel();
    daze::MainWindow window(*model);
    window.show();
    return QApplication::exec();
}
