/*
 * Tests of the main window and the application object: which toolbar items show on each screen,
 * switching between the live grid and the recordings screen, the settings sheet, keyboard
 * shortcuts, minimum sizes, file drops, background tasks, and the application's menus, control
 * windows, identity and layout titles. Each test builds a fresh WindowFixture, so no window state
 * carries over. toolbarItems reduces the toolbar to a list of names so a whole row can be compared
 * in one check. The recorder tests install a playback backend factory that keeps every fake
 * backend it makes, then read each backend's call history.
 */
#include "UI/MainWindow.h"
#include "App/DetectionMonitor.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "UI/Controls/PTZControlView.h"
#include "UI/Layouts/FavoriteLayoutButton.h"
#include "UI/Layouts/FavoriteLayoutItem.h"
#include "UI/Layouts/FavoriteLayoutStrip.h"
#include "UI/Layouts/LayoutMenu.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/LumoraDAZEApp.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackView.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Widgets/Icons.h"
#include "UI/WindowTestSupport.h"
#include "support/FakePlayback.h"

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

using namespace daze;
using namespace daze::test;

namespace {

struct WindowFixture
{
    UITestModel m;
    // Members are built in declaration order and destroyed in reverse, so the window is built
    // after the member whose model it takes and destroyed before it.
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>(*m.model);
};

// Which of the toolbar's items are there, in order: hidden ones are absent.
QStringList toolbarItems(const MainWindow &window)
{
    // Each known widget maps to a fixed name and plain tool buttons map to their action's text;
    // any other widget is left out, so the list holds only what the tests name.
    QStringList items;
    for (QAction *action : window.toolBar()->actions()) {
        // Hidden actions are skipped so the list matches what a user sees; the Fill Empty Tiles
        // checks depend on this.
        if (!action->isVisible())
            continue;
        if (QWidget *widget = window.toolBar()->widgetForAction(action)) {
            // The layout menu is matched first; playbackView() is tested for null before it is
            // used, because it can be null while the recordings screen has not been made.
            if (widget == window.layoutMenu())
                items.append(QStringLiteral("layouts"));
            else if (window.playbackView() && widget == window.playbackView()->toolbarItem())
                items.append(QStringLiteral("recorder and date"));
            else if (widget == window.favoriteButton())
                items.append(QStringLiteral("star"));
            else if (!window.favoriteItems().isEmpty() && window.favoriteItems()[0]->parentWidget() == widget)
                items.append(QStringLiteral("favourites"));
            else if (qobject_cast<QToolButton *>(widget))
                items.append(action->text());
        }
    }
    return items;
}

TEST(MainWindow, FillEmptyTilesIsInTheToolbarOnlyWhileSomethingCanFill)
{
    WindowFixture f;
    // Making a standard layout a favourite puts a "favourites" entry on the toolbar for the order
    // checks below.
    f.m.model->layouts().toggleFavorite(LayoutSelection::four());
    EXPECT_EQ(toolbarItems(*f.window),
              (QStringList { "layouts", "favourites", "star", "Recordings", "Cameras" }));
    EXPECT_EQ(f.window->fillEmptyTilesAction()->toolTip(),
              QStringLiteral(
                  "Put cameras in this layout's empty tiles, those not shown in any other layout first"));

    // One camera that no layout shows is enough to give the fill command something to place, so
    // its button appears.
    const QUuid gate = f.m.addCamera(QStringLiteral("Gate"));
    EXPECT_TRUE(f.window->fillEmptyTilesAction()->isVisible());
    EXPECT_EQ(toolbarItems(*f.window),
              (QStringList { "layouts", "favourites", "Fill Empty Tiles", "star", "Recordings", "Cameras" }));
    f.window->fillEmptyTilesAction()->trigger();
    // The layout's only camera goes into slot 0, the first empty tile. With nothing left to place,
    // the button hides again.
    EXPECT_EQ(f.m.model->layouts().slotAssignments().value(0), gate);
    EXPECT_FALSE(f.window->fillEmptyTilesAction()->isVisible());
}

TEST(MainWindow, RecordingsScreenSuspendsLiveViewAndKeepsOnlyTheScreenSwitchAndCameras)
{
    WindowFixture f;
    f.m.addCamera(QStringLiteral("Gate"));
    // A focus is set before the switch to show that entering the recordings screen clears it; the
    // same check is made on the way back.
    f.window->setPlaybackFocus(QUuid::createUuid());

    f.window->screenAction()->trigger();
    EXPECT_TRUE(f.window->isShowingPlayback());
    EXPECT_TRUE(f.m.model->live().liveSuspended());
    EXPECT_FALSE(f.window->playbackFocus());
    ASSERT_NE(f.window->playbackScreen(), nullptr);
    EXPECT_TRUE(f.window->playbackScreen()->isVisibleTo(f.window.get()));
    // On the recordings screen the toolbar keeps only the recorder-and-date row, the screen switch
    // (now "Live") and Cameras.
    EXPECT_EQ(toolbarItems(*f.window), (QStringList { "recorder and date", "Live", "Cameras" }));
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("Recordings"));

    f.window->setPlaybackFocus(QUuid::createUuid());
    f.window->screenAction()->trigger();
    EXPECT_FALSE(f.window->isShowingPlayback());
    EXPECT_FALSE(f.m.model->live().liveSuspended());
    EXPECT_FALSE(f.window->playbackFocus());
    EXPECT_TRUE(f.window->grid()->isVisibleTo(f.window.get()));
    EXPECT_EQ(toolbarItems(*f.window),
              (QStringList { "layouts", "Fill Empty Tiles", "star", "Recordings", "Cameras" }));
    EXPECT_EQ(f.window->windowTitle(), QStringLiteral("Lumora-DAZE"));
}

// The recordings screen plays the window's recorders: it starts its model when shown, takes the
// notification's open request, hides its toolbar row while a tile is focused, and lets go of
// the recorder when left or when the window closes.
TEST(MainWindow, RecordingsScreenPlaysTheRecordersAndLetsGoOfThem)
{
    // The same scenario runs twice and differs only in how the recordings screen is let go: by
    // leaving it, or by closing the window.
    for (const bool closeWindow : { false, true }) {
        SCOPED_TRACE(closeWindow ? "window closed" : "screen left");
        // calendarCache() is called on the class, so the cache is shared; it is cleared so that
        // each pass starts from the same state.
        PlaybackModel::calendarCache().clear();
        WindowFixture f;
        CameraConfig nvr;
        nvr.id = QUuid::createUuid();
        nvr.name = QStringLiteral("Yard");
        nvr.host = QStringLiteral("127.0.0.1");
        nvr.port = 88;
        // The camera is given channel index 0, the same channel the fake backend maps its id to.
        nvr.transport = NVRChannelIndex { 0 };
        f.m.model->cameraList().addCamera(nvr, QStringLiteral("pw"));
        QList<std::shared_ptr<FakePlaybackBackend>> made;
        // The factory captures `made` by reference, so the test can inspect every backend the
        // window creates; the last one is the one in use.
        f.window->setPlaybackBackendFactory([&](const PlaybackModel::Group &, const QString &) {
            auto backend = std::make_shared<FakePlaybackBackend>();
            backend->channelsByCamera.insert(nvr.id, 0);
            made.append(backend);
            return backend;
        });
        f.window->show();
        const QDateTime at = QDateTime::currentDateTime().addSecs(-3600);
        // A detection open request for an hour ago switches the window to the recordings screen,
        // and the window takes the request, which leaves it empty.
        f.m.model->detections().setOpenRequest(DetectionMonitor::OpenRequest { nvr.id, at });
        ASSERT_TRUE(f.window->isShowingPlayback());
        PlaybackView *screen = f.window->playbackView();
        ASSERT_NE(screen, nullptr);
        EXPECT_FALSE(f.m.model->detections().openRequest());
        ASSERT_TRUE(
            waitUntil([&] { return screen->model().selectedCameraIDs() == QList<QUuid> { nvr.id }; }));
        ASSERT_FALSE(made.isEmpty());
        // "prepare" must be the first call the screen makes on the backend it was given.
        EXPECT_EQ(made.last()->history().first(), QStringLiteral("prepare"));

        // Focused: the toolbar row goes; Escape brings it back.
        ASSERT_TRUE(waitUntil([&] { return screen->tile(nvr.id) != nullptr; }));
        // A double-click at (5, 5) in the tile's own coordinates focuses that tile; its global
        // position is mapped from the tile.
        QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5),
                          screen->tile(nvr.id)->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(screen->tile(nvr.id), &click);
        EXPECT_EQ(f.window->playbackFocus(), nvr.id);
        EXPECT_EQ(toolbarItems(*f.window), (QStringList { "Live", "Cameras" }));
        f.window->exitFocus();
        EXPECT_FALSE(f.window->playbackFocus());
        EXPECT_EQ(toolbarItems(*f.window), (QStringList { "recorder and date", "Live", "Cameras" }));

        if (closeWindow)
            f.window->close();
        else
            f.window->setShowingPlayback(false);
        // Whichever path lets go of the recorder, the backend sees exactly one "teardown", and its
        // history holds "e1.stop".
        EXPECT_EQ(made.last()->history().filter(QStringLiteral("teardown")).size(), 1);
        EXPECT_TRUE(made.last()->history().contains(QStringLiteral("e1.stop")));
    }
}

TEST(MainWindow, ClickedDetectionNotificationOpensTheRecordingsScreen)
{
    WindowFixture f;
    const QUuid gate = f.m.addCamera(QStringLiteral("Gate"));
    DetectionMonitor &detections = f.m.model->detections();
    const QDateTime start = QDateTime::currentDateTime();

    detections.setOpenRequest(DetectionMonitor::OpenRequest { gate, start });
    EXPECT_TRUE(f.window->isShowingPlayback());
    EXPECT_TRUE(f.m.model->live().liveSuspended());

    // Already there: it stays, and the screen's focus is kept.
    f.window->setPlaybackFocus(gate);
    detections.setOpenRequest(std::nullopt);
    detections.setOpenRequest(DetectionMonitor::OpenRequest { gate, start.addSecs(60) });
    EXPECT_TRUE(f.window->isShowingPlayback());
    EXPECT_EQ(f.window->playbackFocus(), gate);

    // Taking the request (back to none) changes nothing.
    f.window->screenAction()->trigger();
    detections.setOpenRequest(std::nullopt);
    EXPECT_FALSE(f.window->isShowingPlayback());
}

TEST(MainWindow, CamerasAndAnAddCameraRequestOpenOneWindowModalSettingsSheet)
{
    WindowFixture f;
    f.window->show();
    f.window->camerasAction()->trigger();
    ASSERT_TRUE(f.window->isShowingSettings());
    SettingsView *sheet = f.window->settingsSheet();
    // The sheet is window-modal and parented to the main window, so it opens as a sheet of this
    // window, not as a separate one.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), f.window.get());
    EXPECT_FALSE(sheet->tookAddCameraRequest());
    sheet->reject();
    EXPECT_FALSE(f.window->isShowingSettings());

    // An empty tile asks for a new camera: the sheet opens and takes the request.
    f.m.model->cameraList().setAddCameraRequested(true);
    // This is polled, not checked at once, because the sheet may open on a later turn of the event
    // loop.
    ASSERT_TRUE(waitUntil([&] { return f.window->isShowingSettings(); }));
    sheet = f.window->settingsSheet();
    EXPECT_TRUE(sheet->tookAddCameraRequest());
    EXPECT_FALSE(f.m.model->cameraList().addCameraRequested());

    // A second request while it is open opens nothing more.
    f.m.model->cameraList().setAddCameraRequested(true);
    // The event loop is given time to handle any queued work before the sheets are counted.
    spinFor(20ms);
    EXPECT_EQ(f.window->settingsSheet(), sheet);
    // findChildren counts every SettingsView under the window, so a second sheet would show up
    // here even if settingsSheet() still returned the first one.
    EXPECT_EQ(f.window->findChildren<SettingsView *>().size(), 1);
    sheet->reject();
}

TEST(MainWindow, EscapeLeavesTheFocusedTileOnAnyScreen)
{
    WindowFixture f;
    ASSERT_TRUE(showActive(*f.window));
    f.m.model->live().setFocusedSlot(2);
    typeKey(*f.window, Qt::Key_Escape);
    EXPECT_FALSE(f.m.model->live().focusedSlot());

    // The focus is set after the switch, so the Escape key is what clears it, not the change of
    // screen.
    f.window->setShowingPlayback(true);
    f.m.model->live().setFocusedSlot(1);
    typeKey(*f.window, Qt::Key_Escape);
    EXPECT_FALSE(f.m.model->live().focusedSlot());
}

TEST(MainWindow, FTogglesFullScreenExceptWhileTypingOrWithTheSettingsSheetOpen)
{
    WindowFixture f;
    ASSERT_TRUE(showActive(*f.window));
    // Full screen is read from the window state flags, so the result does not depend on the
    // window's size.
    auto fullScreen = [&] { return bool(f.window->windowState() & Qt::WindowFullScreen); };

    typeKey(*f.window, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
    EXPECT_TRUE(fullScreen());
    typeKey(*f.window, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
    EXPECT_FALSE(fullScreen());

    // A text field of the window has the keyboard focus: the letter is typed.
    auto *field = new QLineEdit(f.window->toolBar());
    f.window->toolBar()->addWidget(field);
    field->setFocus();
    // Focus changes arrive through the event loop, so the test waits for the field to become the
    // focus widget.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));
    typeKey(*f.window, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
    EXPECT_EQ(field->text(), QStringLiteral("f"));
    EXPECT_FALSE(fullScreen());
    field->clearFocus();

    f.window->showSettings();
    // The handler is called directly while the sheet is open; it returns false and leaves the
    // window as it was.
    EXPECT_FALSE(f.window->handleFullScreenKey());
    EXPECT_FALSE(fullScreen());
    f.window->settingsSheet()->reject();
}

TEST(MainWindow, ContentBelowTheToolbarIsNeverSmallerThan640By420)
{
    WindowFixture f;
    f.m.model->layouts().toggleFavorite(LayoutSelection::four());
    f.window->show();
    // A 100 × 100 size is asked for, but the content below the toolbar stays at least 640 × 420,
    // so the window ends up larger than asked.
    f.window->resize(100, 100);
    spinFor(10ms);
    const QSize content = f.window->centralWidget()->size();
    EXPECT_GE(content.width(), 640);
    EXPECT_GE(content.height(), 420);
    EXPECT_GT(f.window->height(), content.height()); // the toolbar comes on top
}

// At the narrowest the window allows, with three favourites and "Fill Empty Tiles" showing, the
// favourites give way and every button stays on the toolbar: nothing drops into its overflow
// menu, where a new user would not find "Recordings" or "Cameras".
TEST(MainWindow, AtItsNarrowestTheFavouritesGiveWayAndTheButtonsStayInSight)
{
    WindowFixture f;
    // Custom layouts are shown by name: three of them are wider than the room left at 640.
    for (const char *name : { "Front door and drive", "Garden and shed", "Warehouse north" }) {
        const CustomGridLayout layout = customRow(QString::fromUtf8(name), 2);
        f.m.model->layouts().saveCustomLayout(layout);
        f.m.model->layouts().toggleFavorite(LayoutSelection::custom(layout.id));
    }
    f.m.addCamera(QStringLiteral("Gate"));
    ASSERT_TRUE(f.window->fillEmptyTilesAction()->isVisible());
    f.window->show();
    QToolBar *bar = f.window->toolBar();
    // "qt_toolbar_ext_button" is the object name Qt gives a toolbar's overflow button; it may not
    // exist, so the check further down runs only when the button is found.
    auto *overflow = bar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"));

    // The widths include one below the minimum; at 100 and at 640 the window may be no wider than
    // 640, so both resolve to the narrowest layout.
    for (const int width : { 100, 640, 700, 800, 1280 }) {
        f.window->resize(width, 600);
        spinFor(10ms);
        const QString at = QStringLiteral("at %1 wide").arg(f.window->width());
        if (width <= 640)
            EXPECT_LE(f.window->width(), 640) << at.toStdString();
        for (QAction *action :
             { f.window->fillEmptyTilesAction(), f.window->screenAction(), f.window->camerasAction() }) {
            QWidget *button = bar->widgetForAction(action);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isVisible()) << action->text().toStdString() << " " << at.toStdString();
            // Each button's geometry must lie wholly inside the toolbar, not just be visible, so a
            // button clipped at the edge also fails.
            EXPECT_TRUE(bar->rect().contains(button->geometry())) << action->text().toStdString();
        }
        EXPECT_TRUE(f.window->layoutMenu()->isVisible()) << at.toStdString();
        EXPECT_TRUE(f.window->favoriteButton()->isVisible()) << at.toStdString();
        if (overflow)
            EXPECT_FALSE(overflow->isVisible()) << at.toStdString();

        // The favourites shown are the first ones, whole, inside their strip.
        const FavoriteLayoutStrip *strip = f.window->favoriteStrip();
        const QList<FavoriteLayoutItem *> items = f.window->favoriteItems();
        for (int i = 0; i < items.size(); ++i) {
            // Exactly the first shownCount() items are visible: for example, with a shown count of
            // 1, item 0 shows and items 1 and 2 are hidden.
            EXPECT_EQ(items[i]->isVisible(), i < strip->shownCount()) << at.toStdString();
            if (i < strip->shownCount())
                EXPECT_TRUE(strip->rect().contains(items[i]->geometry())) << at.toStdString();
        }
        // At 1280 wide there is room for all three favourites.
        if (width >= 1280)
            EXPECT_EQ(strip->shownCount(), 3);
    }
}

// Camera-list files dropped on any part of the window (a tile, the toolbar, the recordings
// screen) are imported and reported; the import counts each camera once.
TEST(MainWindow, CameraListFilesDroppedAnywhereOnTheWindowAreImported)
{
    WindowFixture f;
    f.window->show();
    QTemporaryDir folder;
    // Each list file gets the header row "name,host,path", followed by its rows, and is handed to
    // the drop as a local file URL.
    auto writeList = [&](const QString &name, const QByteArray &rows) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("name,host,path\n" + rows);
        return QUrl::fromLocalFile(file.fileName());
    };
    // When a drop is taken, the helper waits for the report, closes its alert and waits for the
    // report to clear, so each drop starts from an empty report.
    auto dropFiles = [&](QWidget &over, const QList<QUrl> &urls) {
        QMimeData files;
        files.setUrls(urls);
        const bool taken = dropOnWindow(over, files);
        if (taken) {
            EXPECT_TRUE(waitUntil([&] { return !f.window->dropTarget()->report().isEmpty(); }))
                << over.metaObject()->className();
            // The report is an alert over the window; OK closes it.
            auto *alert = f.window->findChild<QMessageBox *>();
            EXPECT_NE(alert, nullptr);
            if (alert)
                alert->accept();
            waitUntil([&] { return f.window->dropTarget()->report().isEmpty(); });
        }
        return taken;
    };

    ASSERT_NE(f.window->grid()->tile(0), nullptr);
    // Dropping on a tile imports the list; the empty slot assignments show the tile did not treat
    // the drop as a slot swap.
    EXPECT_TRUE(dropFiles(*f.window->grid()->tile(0), { writeList("a.csv", "Gate,10.0.0.1,a\n") }));
    EXPECT_EQ(f.m.model->cameraList().cameras().size(), 1);
    // The tile took the files as a camera list, not as a slot to swap with.
    EXPECT_TRUE(f.m.model->layouts().slotAssignments().isEmpty());

    EXPECT_TRUE(dropFiles(*f.window->toolBar(), { writeList("b.csv", "Yard,10.0.0.2,b\n") }));
    EXPECT_EQ(f.m.model->cameraList().cameras().size(), 2);

    f.window->setShowingPlayback(true);
    EXPECT_TRUE(
        dropFiles(*f.window->playbackScreen(), { writeList("c.csv", "Door,10.0.0.3,c\nGate,10.0.0.1,a\n") }));
    EXPECT_EQ(f.m.model->cameraList().cameras().size(), 3);

    // Only local files: the window refuses a web link and fetches nothing; a tile takes it as
    // text that names no slot.
    QMimeData link;
    // A web URL is not a local file: the toolbar and the recordings screen refuse it, and nothing
    // is fetched.
    link.setUrls({ QUrl(QStringLiteral("https://example.com/cameras.csv")) });
    EXPECT_FALSE(dropOnWindow(*f.window->playbackScreen(), link));
    EXPECT_FALSE(dropOnWindow(*f.window->toolBar(), link));
    f.window->setShowingPlayback(false);
    // The tile's answer is not checked; the spin that follows gives it time to act, and the checks
    // after it show nothing was imported or assigned.
    dropOnWindow(*f.window->grid()->tile(1), link);
    spinFor(50ms);
    EXPECT_EQ(f.m.model->cameraList().cameras().size(), 3);
    EXPECT_TRUE(f.window->dropTarget()->report().isEmpty());
    EXPECT_TRUE(f.m.model->layouts().slotAssignments().isEmpty());
}

TEST(MainWindow, BackgroundTasksRunFromShowUntilClose)
{
    WindowFixture f;
    // Before show() nothing runs; show() starts the memory log and schedules the calendar
    // prefetch.
    EXPECT_FALSE(f.window->isMemoryLogRunning());
    f.window->show();
    EXPECT_TRUE(f.window->isMemoryLogRunning());
    EXPECT_TRUE(f.window->isCalendarPrefetchPending());
    f.window->close();
    EXPECT_FALSE(f.window->isMemoryLogRunning());
    // Closed within 15 s of opening: no prefetch.
    EXPECT_FALSE(f.window->isCalendarPrefetchPending());
}

// The prefetch builds a model of its own and asks each recorder through a backend of its own;
// closing the window lets go of the one in use at once.
TEST(MainWindow, CalendarPrefetchAsksEachRecorder_AndStopsAtClose)
{
    // The two passes differ only in whether the backend's "prepare" is held, so the window is
    // closed while the prefetch is still preparing.
    for (const bool closeEarly : { false, true }) {
        SCOPED_TRACE(closeEarly ? "closed while preparing" : "runs through");
        PlaybackModel::calendarCache().clear();
        WindowFixture f;
        CameraConfig nvr;
        nvr.id = QUuid::createUuid();
        nvr.name = QStringLiteral("Yard");
        nvr.host = QStringLiteral("127.0.0.1");
        nvr.port = 88;
        nvr.transport = NVRChannelIndex { 0 };
        f.m.model->cameraList().addCamera(nvr, QStringLiteral("pw"));
        QList<std::shared_ptr<FakePlaybackBackend>> made;
        f.window->setPlaybackBackendFactory([&](const PlaybackModel::Group &, const QString &) {
            auto backend = std::make_shared<FakePlaybackBackend>();
            const QDate today = QDateTime::currentDateTimeUtc().date();
            // One recorded day (day 1) is set for the current UTC month, keyed by year times 100
            // plus month.
            backend->daysByMonth.insert(today.year() * 100 + today.month(), { 1 });
            if (closeEarly)
                backend->gate().holdNext(QStringLiteral("prepare"));
            made.append(backend);
            return backend;
        });
        // A zero delay starts the prefetch as soon as the window is shown.
        f.window->setCalendarPrefetchDelay(0ms);
        f.window->show();
        ASSERT_TRUE(waitUntil([&] { return !made.isEmpty(); }));
        if (closeEarly) {
            ASSERT_TRUE(made[0]->gate().isHeld(QStringLiteral("prepare")));
            f.window->close();
            // Closing tears the backend down at once, while "prepare" is still held; the hold is
            // released only afterwards.
            EXPECT_EQ(made[0]->history(), (QStringList { "prepare", "teardown" }));
            made[0]->gate().release(QStringLiteral("prepare"));
        }
        ASSERT_TRUE(waitUntil([&] { return !f.window->isCalendarPrefetchRunning(); }));
        EXPECT_EQ(made.size(), 1);
        // A full run asks for recording days four times; a run closed early asks for none.
        EXPECT_EQ(made[0]->history().filter(QStringLiteral("recordingDays")).size(), closeEarly ? 0 : 4);
        EXPECT_EQ(made[0]->history().last(), QStringLiteral("teardown"));
        // A full run leaves one entry in the shared calendar cache; a run closed early leaves it
        // empty.
        EXPECT_EQ(PlaybackModel::calendarCache().size(), closeEarly ? 0 : 1);
    }
}

// --- The application's windows and commands ----------------------------------------------------

class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL handed to the catcher, in the order received.
    QList<QUrl> opened;
public Q_SLOTS:
    // Registered as the https handler by name ("open"), so help requests are collected here and no
    // browser is started.
    void open(const QUrl &url) { opened.append(url); }
};

TEST(LumoraDAZEApp, MenuBarHoldsLayoutAndHelpOnlyAndHelpOpensTheHelpPage)
{
    UITestModel m;
    LumoraDAZEApp app(std::move(m.model));
    QStringList menus;
    for (QAction *menu : app.mainWindow().menuBar()->actions())
        menus.append(menu->text());
    // No New Window and no Save command anywhere.
    EXPECT_EQ(menus, (QStringList { "Layout", "Help" }));
    ASSERT_EQ(app.helpMenu()->actions().size(), 1);
    QAction *help = app.helpMenu()->actions()[0];
    EXPECT_EQ(help->text(), QStringLiteral("Lumora-DAZE Help"));
    // Help has two shortcuts, Ctrl+? and F1, and both are tried below.
    EXPECT_EQ(help->shortcuts(),
              (QList<QKeySequence> { QKeySequence(Qt::CTRL | Qt::Key_Question), QKeySequence(Qt::Key_F1) }));

    UrlCatcher browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    ASSERT_TRUE(showActive(app.mainWindow()));
    typeKey(app.mainWindow(), Qt::Key_F1);
    typeKey(app.mainWindow(), Qt::Key_Question, Qt::ControlModifier, QStringLiteral("?"));
    // The handler is removed before `browser` goes out of scope, so QDesktopServices never keeps a
    // pointer to a destroyed object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(browser.opened, (QList<QUrl> { LumoraDAZEApp::helpURL(), LumoraDAZEApp::helpURL() }));
    EXPECT_TRUE(LumoraDAZEApp::helpURL().isValid());
}

TEST(LumoraDAZEApp, OneFloatingControlWindowPerCamera)
{
    UITestModel m;
    // The name holds markup characters on purpose, to check that it is shown as plain text.
    const QUuid gate = m.addCamera(QStringLiteral("Gate <b>"));
    const QUuid yard = m.addCamera(QStringLiteral("Yard"));
    LumoraDAZEApp app(std::move(m.model));
    app.show();
    CameraControlsWindows &controls = app.cameraControls();

    QWidget *first = controls.open(gate);
    // Opening the same camera again returns the same window and leaves the count at 1.
    EXPECT_EQ(controls.open(gate), first);
    EXPECT_EQ(controls.count(), 1);
    QWidget *second = controls.open(yard);
    EXPECT_NE(second, first);
    EXPECT_EQ(controls.count(), 2);

    EXPECT_TRUE(first->objectName().startsWith(QStringLiteral("camera-controls")));
    EXPECT_FALSE(app.mainWindow().objectName().startsWith(QStringLiteral("camera-controls")));
    // The window carries the camera's name, as typed, and its control view.
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Gate <b>"));
    EXPECT_EQ(first->windowType(), Qt::Tool);
    auto *view = first->findChild<PTZControlView *>();
    ASSERT_TRUE(view);
    // The camera has no saved password, so its control view settles in the "unavailable" phase.
    ASSERT_TRUE(waitUntil([&] { return view->phase() == QStringLiteral("unavailable"); }));
    EXPECT_EQ(view->message(), QStringLiteral("No saved password for this camera."));
    bool shownPlain = false;
    for (const QLabel *label : first->findChildren<QLabel *>())
        shownPlain |= label->text() == view->message() && label->textFormat() == Qt::PlainText;
    EXPECT_TRUE(shownPlain);

    // Closed by the user: the next request opens a new one.
    first->close();
    // A window the user closes leaves the count later, not at once, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return controls.count() == 1; }));
    EXPECT_NE(controls.open(gate), nullptr);
    EXPECT_EQ(controls.count(), 2);

    // A tile's "Camera Controls…" reaches the same windows through the main window.
    app.mainWindow().openCameraControls(yard);
    EXPECT_EQ(controls.count(), 2);
}

// The desktop knows the application by its desktop entry's name; without an installed icon
// theme the windows still get the application's own picture, in its colours.
TEST(LumoraDAZEApp, IdentityNamesTheDesktopEntryAndGivesTheWindowsTheIcon)
{
    // The display name is saved and restored at the end, because setUpIdentity() changes it for
    // the whole application.
    const QString displayName = QGuiApplication::applicationDisplayName();
    LumoraDAZEApp::setUpIdentity();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("com.lumora.daze"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("com.lumora.daze"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Lumora-DAZE"));

    const QImage icon = Icons::applicationIcon().pixmap(QSize(48, 48)).toImage();
    ASSERT_FALSE(icon.isNull());
    // Only fully opaque pixels are counted, so edge blending does not add colours.
    QSet<QRgb> colours;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (qAlpha(icon.pixel(x, y)) == 255)
                colours.insert(icon.pixel(x, y));
    // More than 10 distinct colours means a full-colour picture, not a one-colour symbol.
    EXPECT_GT(colours.size(), 10) << "a picture, not a one-colour symbol";
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    QGuiApplication::setApplicationDisplayName(displayName);
}

TEST(LumoraDAZEApp, MenuTitles)
{
    UITestModel m;
    const CustomGridLayout yard = customRow(QStringLiteral("Yard"), 2);
    m.model->layouts().saveCustomLayout(yard);
    // Each row pairs a layout with its expected menu title; a custom id that was never saved falls
    // back to "Custom Layout".
    const struct
    {
        LayoutSelection layout;
        const char *title;
    } rows[] = {
        { LayoutSelection::standard(GridLayout::one), "1 Camera" },
        { LayoutSelection::standard(GridLayout::two), "2 Cameras" },
        { LayoutSelection::standard(GridLayout::sixteen), "16 Cameras" },
        { LayoutSelection::custom(yard.id), "Yard" },
        { LayoutSelection::custom(QUuid::createUuid()), "Custom Layout" },
    };
    for (const auto &row : rows)
        EXPECT_EQ(LumoraDAZEApp::menuTitle(row.layout, m.model->layouts()), QString::fromUtf8(row.title));
}

} // namespace

#include "MainWindowTest.moc"
