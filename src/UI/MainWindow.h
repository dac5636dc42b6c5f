#pragma once

#include "App/PlaybackModel.h"
#include "Base/MemoryLog.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/Settings/SettingsView.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QAction;
class QStackedWidget;
class QToolBar;

namespace daze {

class AppModel;
class CameraGridView;
class CameraListDropTarget;
class FavoriteLayoutButton;
class FavoriteLayoutItem;
class FavoriteLayoutStrip;
class LayoutMenu;
class PlaybackView;

// The application's main window: the live grid, or the recordings screen in its place, under a
// toolbar (layout menu, favourite layouts, "Fill Empty Tiles", the favourite star, the switch
// between recordings and live view, and "Cameras", which opens the settings sheet). It answers
// Escape (leave the focused tile) and f (full screen), imports camera-list files dropped on it,
// and while it is open logs the process's memory use, follows the recorders' detections and
// prefetches their recording calendars.
//
// It keeps no model of its own, only what is on screen: which screen, whether the settings sheet
// is open, and the recordings screen's focused camera. Showing the recordings screen suspends
// live view (every live source stops); leaving it resumes it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Of the content below the toolbar: the window cannot be made smaller than that.
    static constexpr QSize kMinimumSize { 640, 420 };
    static constexpr std::chrono::milliseconds kCalendarPrefetchDelay = std::chrono::seconds(15);
    // The current month and the three before it.
    static constexpr int kCalendarPrefetchMonths = 4;

    explicit MainWindow(AppModel &model, QWidget *parent = nullptr);
    ~MainWindow() override;

    AppModel &model() const { return m_model; }
    CameraGridView *grid() const { return m_grid; }

    // --- Screens ---------------------------------------------------------------------------
    bool isShowingPlayback() const { return m_showingPlayback; }
    // Switches between the live grid and the recordings screen; each switch clears the
    // recordings screen's focus and suspends (or resumes) live view to match.
    void setShowingPlayback(bool showing);
    // The recordings screen while it is shown; made anew on each visit.
    QWidget *playbackScreen() const;
    PlaybackView *playbackView() const;
    // The recordings screen's focused camera; the screen and the window share it.
    const std::optional<QUuid> &playbackFocus() const { return m_playbackFocus; }
    void setPlaybackFocus(const std::optional<QUuid> &cameraID);
    // Shows the window (out of its minimised state, its maximised or full-screen state kept),
    // raises it and asks the window manager to make it the active one: a notification click
    // is the user asking for this window, wherever it was.
    void bringForward();

    // --- Settings sheet --------------------------------------------------------------------
    // Opens the settings sheet, window-modal over this window; nothing when it is open already.
    void showSettings();
    bool isShowingSettings() const { return m_settings != nullptr; }
    SettingsView *settingsSheet() const { return m_settings; }

    // --- Windows and files -----------------------------------------------------------------
    // Where a tile's "Camera Controls…" opens its window.
    void setCameraControls(CameraControlsWindows *windows) { m_cameraControls = windows; }
    void openCameraControls(const QUuid &cameraID);
    // Takes camera-list files dropped anywhere on the window; the tiles hand it theirs.
    CameraListDropTarget *dropTarget() const { return m_dropTarget; }

    // --- Keys ----------------------------------------------------------------------------------
    // Escape: leaves the focused tile, so the whole grid shows again; nothing without focus.
    void exitFocus();
    // The f key: false when it must go on to others (the settings sheet is open, or text is being
    // edited); otherwise the active window's full screen is toggled and it counts as handled.
    bool handleFullScreenKey();

    // --- Toolbar, for the tests --------------------------------------------------------------
    QToolBar *toolBar() const { return m_toolBar; }
    LayoutMenu *layoutMenu() const { return m_layoutMenu; }
    QList<FavoriteLayoutItem *> favoriteItems() const;
    FavoriteLayoutStrip *favoriteStrip() const { return m_favorites; }
    FavoriteLayoutButton *favoriteButton() const { return m_favoriteButton; }
    QAction *fillEmptyTilesAction() const { return m_fillAction; }
    QAction *screenAction() const { return m_screenAction; }
    QAction *camerasAction() const { return m_camerasAction; }

    // --- Background tasks ----------------------------------------------------------------------
    bool isMemoryLogRunning() const { return m_memoryLog.isRunning(); }
    bool isCalendarPrefetchPending() const { return m_calendarPrefetch.isActive(); }
    // While a prefetch asks the recorders; it ends on its own, or when the window closes.
    bool isCalendarPrefetchRunning() const { return m_prefetchModel != nullptr; }
    // The recorder backends the prefetch asks through (default: the application's own), and
    // how long after the first show it starts: for the tests.
    void setPlaybackBackendFactory(PlaybackBackendFactory factory)
    {
        m_playbackBackends = std::move(factory);
    }
    void setCalendarPrefetchDelay(std::chrono::milliseconds delay) { m_calendarPrefetch.setInterval(delay); }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildToolBar();
    void showPlaybackScreen();
    void closePlaybackScreen();
    void rebuildFavorites();
    void updateToolBar();
    void startBackgroundTasks();
    void stopBackgroundTasks();
    void followDetections();
    void prefetchCalendars();
    static QCoro::Task<> runPrefetch(QPointer<PlaybackModel> model, std::shared_ptr<Cancellation> run);

    AppModel &m_model;
    QStackedWidget *m_screens;
    CameraGridView *m_grid;
    QPointer<PlaybackView> m_playbackScreen;
    QPointer<QAction> m_playbackToolbarAction;
    QPointer<SettingsView> m_settings;
    QPointer<CameraControlsWindows> m_cameraControls;
    CameraListDropTarget *m_dropTarget = nullptr;

    bool m_showingPlayback = false;
    std::optional<QUuid> m_playbackFocus;

    QToolBar *m_toolBar = nullptr;
    LayoutMenu *m_layoutMenu = nullptr;
    QAction *m_layoutMenuAction = nullptr;
    FavoriteLayoutStrip *m_favorites = nullptr;
    QAction *m_favoritesAction = nullptr;
    QAction *m_spacerAction = nullptr;
    QAction *m_fillAction = nullptr;
    FavoriteLayoutButton *m_favoriteButton = nullptr;
    QAction *m_favoriteButtonAction = nullptr;
    QAction *m_screenAction = nullptr;
    QAction *m_camerasAction = nullptr;

    // The content's tasks: running from the first show until the window closes.
    bool m_contentOnScreen = false;
    MemoryLog m_memoryLog;
    QTimer m_calendarPrefetch;
    PlaybackBackendFactory m_playbackBackends = PlaybackModel::defaultBackendFactory();
    // The short-lived model of a running prefetch, and its stop.
    QPointer<PlaybackModel> m_prefetchModel;
    std::shared_ptr<Cancellation> m_prefetchRun;
};

} // namespace daze
