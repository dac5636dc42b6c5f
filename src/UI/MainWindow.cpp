#include "UI/MainWindow.h"

namespace daze {

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Lumora-DAZE"));
    setMinimumSize(640, 420);
    resize(1280, 800);
}

} // namespace daze
