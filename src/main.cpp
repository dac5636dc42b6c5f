#include "UI/LumoraDAZEApp.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("com.lumora.daze"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lumora-DAZE"));

    // Builds the application model on the main thread before any window reads it; the model
    // outlives every window.
    daze::LumoraDAZEApp lumora;
    lumora.show();
    return QApplication::exec();
}
