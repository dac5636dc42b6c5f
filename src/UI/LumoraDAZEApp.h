#pragma once

#include "App/AppModel.h"
#include "Base/PendingWork.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/Layouts/LayoutCommandMenu.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>

namespace daze {

class CameraControlsWindows;
class MainWindow;

// The application as the user meets it outside its views: the one main window over the
// application model, the floating camera-control windows (one per camera), and the menu bar's
// commands: a Help item and the "Layout" menu. The application offers no New Window and no
// Save command.
//
// The model is built on first use, on the main thread, and shared by every window and command
// for the whole run.
class LumoraDAZEApp : public QObject
{
    Q_OBJECT

public:
    // `model` given: used as it stands (tests); none: built by AppStartup on first use.
    explicit LumoraDAZEApp(std::unique_ptr<AppModel> model = nullptr, QObject *parent = nullptr);
    ~LumoraDAZEApp() override;

    // The application's identity on the desktop: its identifier (which also names its settings
    // file and its desktop entry, com.lumora.daze.desktop, through which launchers, window lists
    // and notifications know it), its display name and its icon. Called once, before any window.
    static void setUpIdentity();
    static inline const QString kIdentifier = QStringLiteral("com.lumora.daze");

    // The maker's help page, opened in the user's browser by the Help item.
    static QUrl helpURL();
    // Asks the desktop to open the help page; a desktop that cannot open it is not reported.
    static void openHelp();

    // The title of a layout's entry in the "Layout" menu: "1 Camera", "4 Cameras" for a
    // built-in layout; a custom layout's name, or "Custom Layout" when the layout book has none by
    // that id.
    static QString menuTitle(const LayoutSelection &layout, const LayoutBook &layouts);

    AppModel &model();
    // The main window with its menu bar, built on first use.
    MainWindow &mainWindow();
    // The camera-control windows; their content is the camera-control view.
    CameraControlsWindows &cameraControls();
    // What a camera-control view gets from the application: the settings its window's offset
    // is kept in and the main window it is placed beside.
    PTZControlView::Environment controlViewEnvironment();
    // How the control windows' panels open their drivers (tests point them at simulators).
    void setControlPanelOptions(PTZPanelModel::Options options)
    {
        m_controlPanelOptions = std::move(options);
    }

    // What paces the control views (their placement, step buttons and key handling); none: the
    // system clock. Tests hold the time still with a clock of their own, which must outlive
    // the windows.
    void setControlViewClock(Clock *clock) { m_controlViewClock = clock; }

    QMenu *helpMenu() const { return m_helpMenu; }
    LayoutCommandMenu *layoutMenu() const { return m_layoutMenu; }

    // Shows the main window.
    void show();

    // How long quitting waits, in all, for the cameras to hear the last stops and closes.
    static constexpr std::chrono::milliseconds kQuitWait { 2000 };
    // Tests lengthen it, so that only the cameras' answers can end the wait.
    void setQuitWait(std::chrono::milliseconds wait) { m_quitWait = wait; }

private:
    void buildMenuBar();
    // At quit, after the main window has closed: each control window releases what it holds and
    // closes its driver, and the quit waits (kQuitWait at most) until every such stop and close,
    // and those of windows closed before, have been answered. Nothing queued runs once the event
    // loop has ended, and Qt's quit has already closed the windows, so their views and panels
    // may be deleted during the wait: the wait follows the calls themselves.
    void finishControlWindows();

    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<CameraControlsWindows> m_cameraControls;
    PTZPanelModel::Options m_controlPanelOptions;
    Clock *m_controlViewClock = nullptr;
    // The control panels' stops and closes still on their way to the cameras.
    std::shared_ptr<PendingWork> m_cameraWork = std::make_shared<PendingWork>();
    std::chrono::milliseconds m_quitWait = kQuitWait;
    QPointer<QMenu> m_helpMenu;
    QPointer<LayoutCommandMenu> m_layoutMenu;
};

} // namespace daze
