#include "UI/MainWindow.h"

#include "UI/CameraGridView.h"

namespace daze {

MainWindow::MainWindow(AppModel &model, QWidget *parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_grid(new CameraGridView(model, this))
{
    setWindowTitle(QStringLiteral("Lumora-DAZE"));
    setMinimumSize(640, 420);
    resize(1280, 800);
    setCentralWidget(m_grid);
}

} // namespace daze
