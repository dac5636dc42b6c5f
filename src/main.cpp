#include "UI/MainWindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lumora-DAZE"));

    daze::MainWindow window;
    window.show();
    return QApplication::exec();
}
