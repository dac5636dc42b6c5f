#pragma once

#include <QMainWindow>

namespace daze {

class AppModel;
class CameraGridView;

// The application's main window: for now the live grid over the whole window.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(AppModel &model, QWidget *parent = nullptr);

    CameraGridView *grid() const { return m_grid; }

private:
    AppModel &m_model;
    CameraGridView *m_grid;
};

} // namespace daze
