/*
 * Builds and holds the application's top-level objects on first use: the model, the main window
 * with its menu bar, and the camera-control windows, whose content factory makes a control view
 * for each camera. mainWindow() and cameraControls() call each other. m_mainWindow is stored
 * before the menu bar is built and the control windows are linked, so the nested call finds an
 * existing window. At quit, finishControlWindows closes every control panel and runs a local event
 * loop. The loop ends when the shared PendingWork finishes or when the quit wait runs out.
 */
#include "UI/LumoraDAZEApp.h"

#include "App/AppStartup.h"
#include "Base/Log.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/Layouts/LayoutCommandMenu.h"
#include "UI/MainWindow.h"
#include "UI/Widgets/Icons.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenuBar>
#include <QTimer>

namespace daze {

LumoraDAZEApp::LumoraDAZEApp(std::unique_ptr<AppModel> model, QObject *parent)
    : QObject(parent)
    , m_model(std::move(model))
{
    // aboutToQuit comes after the main event loop has ended, so the wait below runs its own loop.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        finishControlWindows();
        // Nothing more goes to a recorder once the cameras' last calls are answered; the secure
        // connections' managers must not be left for the application object to delete.
        PinnedHTTPSTransport::dropSharedManagers();
    });
}

// The control windows go first (they are tool windows of the main window), the model last.
LumoraDAZEApp::~LumoraDAZEApp()
{
    // m_model is not reset here. It is declared first among the members, so it is destroyed after
    // all the others.
    m_cameraControls.reset();
    m_mainWindow.reset();
}

void LumoraDAZEApp::setUpIdentity()
{
    // One identifier serves as both the application name and the desktop file name.
    QCoreApplication::setApplicationName(kIdentifier);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lumora-DAZE"));
    QGuiApplication::setDesktopFileName(kIdentifier);
    QApplication::setWindowIcon(Icons::applicationIcon());
}

QUrl LumoraDAZEApp::helpURL()
{
    // The function-local static is built on the first call and shared after that.
    static const QUrl url(QStringLiteral("https://www.lumora.com/daze/help/"));
    return url;
}

void LumoraDAZEApp::openHelp()
{
    QDesktopServices::openUrl(helpURL());
}

QString LumoraDAZEApp::menuTitle(const LayoutSelection &layout, const LayoutBook &layouts)
{
    if (const std::optional<GridLayout> builtIn = layout.standardLayout()) {
        // Example: a built-in layout whose raw value is 4 gives "4 Cameras"; 1 gives the singular
        // form.
        const int tiles = rawValue(*builtIn);
        return tiles == 1 ? QStringLiteral("1 Camera") : QStringLiteral("%1 Cameras").arg(tiles);
    }
    // A selection that is not a standard layout is taken to carry a custom id.
    const QUuid id = *layout.customID();
    for (const CustomGridLayout &custom : layouts.customLayouts()) {
        // The first custom layout with a matching id gives the title.
        if (custom.id == id)
            return custom.name;
    }
    return QStringLiteral("Custom Layout");
}

AppModel &LumoraDAZEApp::model()
{
    if (!m_model)
        m_model = AppStartup::makeModel();
    return *m_model;
}

MainWindow &LumoraDAZEApp::mainWindow()
{
    // The window is stored before buildMenuBar and setCameraControls, because both reach
    // mainWindow() again.
    if (!m_mainWindow) {
        m_mainWindow = std::make_unique<MainWindow>(model());
        buildMenuBar();
        m_mainWindow->setCameraControls(&cameraControls());
    }
    return *m_mainWindow;
}

CameraControlsWindows &LumoraDAZEApp::cameraControls()
{
    if (!m_cameraControls) {
        m_cameraControls = std::make_unique<CameraControlsWindows>(&mainWindow());
        // Each call of the factory makes a new view with a fresh environment built for that
        // camera.
        m_cameraControls->setContentFactory([this](const QUuid &cameraID) {
            return new PTZControlView(model().cameraList(), cameraID, controlViewEnvironment());
        });
        m_cameraControls->setPlacement([](QWidget *window, QWidget *content) {
            // Only a view that has a placer is attached to its window.
            if (auto *view = qobject_cast<PTZControlView *>(content); view && view->placer())
                view->placer()->attach(window);
        });
    }
    return *m_cameraControls;
}

PTZControlView::Environment LumoraDAZEApp::controlViewEnvironment()
{
    PTZControlView::Environment environment;
    environment.panel = m_controlPanelOptions;
    // Every panel shares this PendingWork, so the stops and closes it records are the ones the
    // quit waits for.
    environment.panel.pendingWork = m_cameraWork;
    environment.clock = m_controlViewClock;
    environment.placementSettings = model().detectionDefaults();
    // The main window anchors the control windows only while the user can see it.
    environment.mainWindow = [main = QPointer<QWidget>(&mainWindow())]() -> QWidget * {
        return main && main->isVisible() && !main->isMinimized() ? main.data() : nullptr;
    };
    return environment;
}

void LumoraDAZEApp::show()
{
    mainWindow().show();
}

void LumoraDAZEApp::finishControlWindows()
{
    if (m_cameraControls) {
        for (QWidget *window : m_cameraControls->windows()) {
            // Closing the panel starts its driver's stop and close, which are recorded in
            // m_cameraWork.
            if (auto *view = window->findChild<PTZControlView *>())
                view->panel().close();
            window->hide();
        }
    }
    // With nothing outstanding, quitting goes on without a wait.
    if (m_cameraWork->count() == 0)
        return;
    // A camera that does not answer holds the quit no longer than the bound.
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    // The first of the two, finished or the timer, ends the loop; both are tied to the loop
    // object, so neither outlives it.
    connect(m_cameraWork.get(), &PendingWork::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(m_quitWait, &loop, &QEventLoop::quit);
    loop.exec();
    // A nonzero count here means the timer ended the wait.
    if (const int left = m_cameraWork->count())
        qCInfo(logWindow, "quit: %d camera calls unanswered after %lld ms", left, qint64(waited.elapsed()));
    else
        qCInfo(logWindow, "quit: the cameras answered the last calls after %lld ms",
               qint64(waited.elapsed()));
}

void LumoraDAZEApp::buildMenuBar()
{
    QMenuBar *bar = m_mainWindow->menuBar();
    // No New Window and no Save: the application has one main window and saves as it goes.
    m_layoutMenu = new LayoutCommandMenu(model().layouts(), bar);
    bar->addMenu(m_layoutMenu);
    m_helpMenu = bar->addMenu(QStringLiteral("Help"));
    QAction *help = m_helpMenu->addAction(QStringLiteral("Lumora-DAZE Help"));
    // Two shortcuts trigger the one Help item.
    help->setShortcuts({ QKeySequence(Qt::CTRL | Qt::Key_Question), QKeySequence(Qt::Key_F1) });
    connect(help, &QAction::triggered, this, &LumoraDAZEApp::openHelp);
}

} // namespace daze
