#include "Base/HeapArenas.h"
#include "UI/LumoraDAZEApp.h"

#include <QApplication>

int main(int argc, char **argv)
{
    daze::limitHeapArenas();
    QApplication app(argc, argv);
    daze::LumoraDAZEApp::setUpIdentity();

    // Builds the application model on the main thread before any window reads it; the model
    // outlives every window.
    daze::LumoraDAZEApp lumora;
    lumora.show();
    return QApplication::exec();
}
