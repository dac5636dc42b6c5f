#include "UI/MainWindow.h"

#include "App/AppModel.h"
#include "App/DetectionMonitor.h"
#include "Base/Cancellation.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "UI/Layouts/FavoriteLayoutButton.h"
#include "UI/Layouts/FavoriteLayoutItem.h"
#include "UI/Layouts/FavoriteLayoutStrip.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/Playback/PlaybackView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Widgets/Icons.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolBar>

namespace daze {

namespace {

// A widget in which a typed letter is text.
bool isTextEditing(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget);
}

} // namespace

MainWindow::MainWindow(AppModel &model, QWidget *parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_screens(new QStackedWidget(this))
    , m_grid(new CameraGridView(LiveGridParts::of(model), m_screens))
{
    setWindowTitle(QStringLiteral("Lumora-DAZE"));
    // The content's minimum, not the window's: the menu bar and toolbar come on top of it.
    m_screens->setMinimumSize(kMinimumSize);
    resize(1280, 800);
    m_screens->addWidget(m_grid);
    setCentralWidget(m_screens);
    // Camera-list files dropped anywhere on the window are imported (the settings sheet is a
    // window of its own with its own target).
    m_dropTarget = new CameraListDropTarget(&model.cameraList(), &model.layouts(), this);
    // The toolbar is fixed: no menu to hide it.
    setContextMenuPolicy(Qt::NoContextMenu);
    buildToolBar();

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &MainWindow::exitFocus);

    connect(&model.layouts(), &LayoutBook::canFillEmptyTilesChanged, this, &MainWindow::updateToolBar);
    connect(&model.layouts(), &LayoutBook::favoriteLayoutsChanged, this, &MainWindow::rebuildFavorites);
    // Queued: the sheet takes the request when it shows, and the empty tile that raised it is
    // still in its click.
    connect(
        &model.cameraList(), &CameraList::addCameraRequestedChanged, this,
        [this](bool requested) {
            if (requested)
                showSettings();
        },
        Qt::QueuedConnection);
    connect(&model.detections(), &DetectionMonitor::openRequestChanged, this, [this] {
        // A notification was clicked: its recording plays on the recordings screen, in front.
        if (m_model.detections().openRequest()) {
            setShowingPlayback(true);
            bringForward();
        }
    });
    connect(&model.cameraList(), &CameraList::camerasChanged, this, [this] {
        if (m_contentOnScreen)
            followDetections();
    });

    m_calendarPrefetch.setSingleShot(true);
    m_calendarPrefetch.setInterval(kCalendarPrefetchDelay);
    connect(&m_calendarPrefetch, &QTimer::timeout, this, &MainWindow::prefetchCalendars);
}

MainWindow::~MainWindow()
{
    stopBackgroundTasks();
    // A window deleted without closing still lets go of the recorder first.
    if (m_playbackScreen)
        m_playbackScreen->teardown();
}

// --- Toolbar -----------------------------------------------------------------------------------

void MainWindow::buildToolBar()
{
    m_toolBar = addToolBar(QStringLiteral("Toolbar"));
    m_toolBar->setObjectName(QStringLiteral("toolbar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->toggleViewAction()->setVisible(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    m_layoutMenu = new LayoutMenu(m_model.layouts(), m_toolBar);
    m_layoutMenuAction = m_toolBar->addWidget(m_layoutMenu);
    // It takes the width between the layout menu and the buttons, and centres the favourites in
    // it; they are what gives way when the window is narrow.
    m_favorites = new FavoriteLayoutStrip(m_toolBar);
    m_favoritesAction = m_toolBar->addWidget(m_favorites);
    // Without the strip (recordings screen) the buttons still keep to the trailing edge.
    auto *spacer = new QWidget(m_toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_spacerAction = m_toolBar->addWidget(spacer);

    m_fillAction = m_toolBar->addAction(Icons::icon(u"square.grid.2x2"), QStringLiteral("Fill Empty Tiles"));
    m_fillAction->setToolTip(QStringLiteral(
        "Put cameras in this layout's empty tiles, those not shown in any other layout first"));
    connect(m_fillAction, &QAction::triggered, this, [this] { m_model.layouts().fillEmptyTiles(); });

    m_favoriteButton = new FavoriteLayoutButton(m_model.layouts(), m_toolBar);
    m_favoriteButtonAction = m_toolBar->addWidget(m_favoriteButton);

    m_screenAction = m_toolBar->addAction(QString());
    connect(m_screenAction, &QAction::triggered, this, [this] { setShowingPlayback(!m_showingPlayback); });

    m_camerasAction = m_toolBar->addAction(Icons::icon(u"gearshape"), QStringLiteral("Cameras"));
    connect(m_camerasAction, &QAction::triggered, this, &MainWindow::showSettings);

    rebuildFavorites();
    updateToolBar();
}

void MainWindow::rebuildFavorites()
{
    QList<FavoriteLayoutItem *> items;
    for (const LayoutSelection &favorite : m_model.layouts().favoriteLayouts())
        items.append(new FavoriteLayoutItem(m_model.layouts(), favorite, m_favorites));
    m_favorites->setItems(items);
}

QList<FavoriteLayoutItem *> MainWindow::favoriteItems() const
{
    return m_favorites->items();
}

void MainWindow::updateToolBar()
{
    const bool live = !m_showingPlayback;
    m_layoutMenuAction->setVisible(live);
    m_favoritesAction->setVisible(live);
    m_spacerAction->setVisible(!live);
    // Absent, not disabled, while there is nothing to fill.
    m_fillAction->setVisible(live && m_model.layouts().canFillEmptyTiles());
    m_favoriteButtonAction->setVisible(live);
    m_screenAction->setText(live ? QStringLiteral("Recordings") : QStringLiteral("Live"));
    m_screenAction->setIcon(Icons::icon(live ? u"clock.arrow.circlepath" : u"video.fill"));
}

// --- Screens -----------------------------------------------------------------------------------

void MainWindow::setShowingPlayback(bool showing)
{
    if (showing == m_showingPlayback)
        return;
    m_showingPlayback = showing;
    m_playbackFocus.reset();
    if (showing) {
        showPlaybackScreen();
    } else {
        m_screens->setCurrentWidget(m_grid);
        closePlaybackScreen();
        setWindowTitle(QStringLiteral("Lumora-DAZE"));
    }
    updateToolBar();
    // Live video runs only while the grid is on screen.
    m_model.live().setLiveSuspended(showing);
}

void MainWindow::showPlaybackScreen()
{
    // Each visit starts afresh, over a model of the cameras as they are now.
    PlaybackModel::Services services;
    services.makeBackend = m_playbackBackends;
    services.defaults = m_model.detectionDefaults();
    auto model = std::make_unique<PlaybackModel>(m_model.cameraList().cameras(), m_model.credentialStore(),
                                                 std::move(services));
    auto *screen = new PlaybackView(std::move(model), &m_model.detections(), m_model.detectionDefaults(),
                                    Clock::system(), m_screens);
    m_playbackScreen = screen;
    // Leading edge, before the layout menu.
    m_playbackToolbarAction = m_toolBar->insertWidget(m_toolBar->actions().value(0), screen->toolbarItem());
    connect(screen, &PlaybackView::focusedCameraIDChanged, this,
            [this](const std::optional<QUuid> &cameraID) { m_playbackFocus = cameraID; });
    connect(screen, &PlaybackView::toolbarItemShownChanged, this, [this](bool shown) {
        if (m_playbackToolbarAction)
            m_playbackToolbarAction->setVisible(shown);
    });
    setWindowTitle(QStringLiteral("Recordings"));
    m_screens->addWidget(screen);
    m_screens->setCurrentWidget(screen);
}

void MainWindow::closePlaybackScreen()
{
    if (!m_playbackScreen)
        return;
    // The recorder goes first, then the screen.
    m_playbackScreen->teardown();
    if (m_playbackToolbarAction) {
        m_toolBar->removeAction(m_playbackToolbarAction);
        delete m_playbackToolbarAction.data(); // and the row it holds
    }
    m_screens->removeWidget(m_playbackScreen);
    m_playbackScreen->deleteLater();
    m_playbackScreen = nullptr;
}

QWidget *MainWindow::playbackScreen() const
{
    return m_playbackScreen.data();
}

PlaybackView *MainWindow::playbackView() const
{
    return m_playbackScreen.data();
}

void MainWindow::setPlaybackFocus(const std::optional<QUuid> &cameraID)
{
    m_playbackFocus = cameraID;
    if (m_playbackScreen)
        m_playbackScreen->setFocusedCameraID(cameraID);
}

void MainWindow::bringForward()
{
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// --- Settings sheet ----------------------------------------------------------------------------

void MainWindow::showSettings()
{
    if (m_settings)
        return;
    // A new sheet each time, so it opens with its own dialogs closed.
    auto *sheet = new SettingsView(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { m_settings = nullptr; });
    m_settings = sheet;
    sheet->open();
}

// --- Windows -----------------------------------------------------------------------------------

void MainWindow::openCameraControls(const QUuid &cameraID)
{
    if (m_cameraControls)
        m_cameraControls->open(cameraID);
}

// --- Keys --------------------------------------------------------------------------------------

void MainWindow::exitFocus()
{
    if (m_playbackScreen && m_playbackScreen->focused()) {
        setPlaybackFocus(std::nullopt);
        return;
    }
    // Whatever screen is shown; no reconciliation when nothing was focused.
    if (m_model.live().focusedSlot())
        m_model.live().setFocusedSlot(std::nullopt);
}

bool MainWindow::handleFullScreenKey()
{
    if (m_settings)
        return false;
    if (isTextEditing(QApplication::focusWidget()))
        return false;
    if (QWidget *key = QApplication::activeWindow())
        key->setWindowState(key->windowState() ^ Qt::WindowFullScreen);
    return true;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_F && modifiers == Qt::NoModifier && !event->isAutoRepeat()
        && handleFullScreenKey()) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// --- Background tasks ----------------------------------------------------------------------------

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_contentOnScreen)
        startBackgroundTasks();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) {
        stopBackgroundTasks();
        // The recorder is let go of now; the screen goes with the window.
        if (m_playbackScreen)
            m_playbackScreen->teardown();
    }
}

void MainWindow::startBackgroundTasks()
{
    m_contentOnScreen = true;
    m_memoryLog.start();
    m_calendarPrefetch.start();
    followDetections();
}

void MainWindow::stopBackgroundTasks()
{
    // A window closed before the prefetch was due fetches nothing.
    m_contentOnScreen = false;
    m_memoryLog.stop();
    m_calendarPrefetch.stop();
    // A prefetch in progress lets go of its recorder at once.
    if (m_prefetchRun)
        m_prefetchRun->cancel();
}

void MainWindow::followDetections()
{
    // Brings the followed recorder event streams in line with the camera list.
    m_model.detections().follow(m_model.cameraList().cameras(), m_model.credentialStore());
}

void MainWindow::prefetchCalendars()
{
    // The recorded days of the last four months of every recorder, so the recordings screen's
    // calendar opens with them known: a model of its own, gone when it is done.
    if (!m_contentOnScreen || m_prefetchModel)
        return;
    PlaybackModel::Services services;
    services.makeBackend = m_playbackBackends;
    services.defaults = m_model.detectionDefaults();
    m_prefetchModel = new PlaybackModel(m_model.cameraList().cameras(), m_model.credentialStore(),
                                        std::move(services), this);
    m_prefetchRun = std::make_shared<Cancellation>();
    runPrefetch(m_prefetchModel, m_prefetchRun);
}

QCoro::Task<> MainWindow::runPrefetch(QPointer<PlaybackModel> model, std::shared_ptr<Cancellation> run)
{
    co_await model->prefetchCalendars(kCalendarPrefetchMonths, run);
    if (model)
        model->deleteLater();
}

} // namespace daze
