#include "UI/LiveGrid/TileActions.h"
#include "UI/CameraControls/CameraControlsWindows.h"
#include "UI/LiveGrid/CameraGridView.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/MainWindow.h"
#include "UI/WindowTestSupport.h"

#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

using namespace daze;
using namespace daze::test;

namespace {

TEST(TileActions, SnapshotNameIsTheCameraNameAndLocalTimeAndNeverAFolder)
{
    const QDateTime time(QDate(2026, 1, 7), QTime(9, 5, 3));
    const struct
    {
        const char *name;
        const char *expected;
    } rows[] = {
        { "Gate", "Gate 2026-01-07 09.05.03.png" },
        { "../../etc/Gate", "..-..-etc-Gate 2026-01-07 09.05.03.png" },
        { "Back\\Door\n", "Back-Door- 2026-01-07 09.05.03.png" },
        { "Café: Süd", "Café: Süd 2026-01-07 09.05.03.png" },
    };
    for (const auto &row : rows) {
        const QString name = TileActions::snapshotFileName(QString::fromUtf8(row.name), time);
        EXPECT_EQ(name, QString::fromUtf8(row.expected));
        EXPECT_FALSE(name.contains(QLatin1Char('/')));
    }
}

TEST(TileActions, OnlyAWholeDecimalIntegerIsASlotNumber)
{
    const struct
    {
        const char *text;
        std::optional<int> slot;
    } rows[] = {
        { "3", 3 },
        { "+12", 12 },
        { "-1", -1 },
        { "007", 7 },
        { "", std::nullopt },
        { "+", std::nullopt },
        { " 3", std::nullopt },
        { "3.0", std::nullopt },
        { "0x10", std::nullopt },
        { "Gate", std::nullopt },
        { "٣", std::nullopt },
        // Within 64 bits but beyond any slot: it would wrap into another slot.
        { "4294967296", std::nullopt },
    };
    for (const auto &row : rows)
        EXPECT_EQ(TileActions::slotNumber(QString::fromUtf8(row.text)), row.slot) << row.text;
    std::unique_ptr<QMimeData> dragged(TileActions::dragData(5));
    EXPECT_EQ(dragged->text(), QStringLiteral("5"));
}

struct GridFixture
{
    UITestModel m;
    std::unique_ptr<MainWindow> window;
    QList<QUuid> cameras;

    explicit GridFixture(int cameraCount, bool probesPTZ = false)
        : m(probesPTZ)
    {
        for (int i = 0; i < cameraCount; ++i)
            cameras.append(m.addCamera(QStringLiteral("Camera %1").arg(i)));
        window = std::make_unique<MainWindow>(*m.model);
        window->show();
    }
    CameraTileView *tile(int slot) const { return window->grid()->tile(slot); }
    TileActions *actions(int slot) const { return tile(slot)->findChild<TileActions *>(); }

    // Drops mime data on a tile as a drag from elsewhere would; returns whether it was taken.
    bool drop(int slot, const QMimeData &data)
    {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(tile(slot), &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                           Qt::NoModifier);
        QApplication::sendEvent(tile(slot), &dropped);
        const bool taken = dropped.isAccepted();
        EXPECT_FALSE(tile(slot)->isDropTargeted());
        spinFor(10ms);
        return taken;
    }
};

TEST(TileActions, EmptyTileMenuIsTheAddCameraChooserDisabledWithoutCameras)
{
    {
        GridFixture f(0);
        QMenu *menu = f.actions(0)->makeContextMenu();
        ASSERT_EQ(entryTitles(*menu), QStringList { "Add Camera" });
        EXPECT_FALSE(menu->actions()[0]->isEnabled());
        menu->close();
    }
    GridFixture f(2);
    f.m.model->layouts().assign(f.cameras[1], 3);
    QMenu *menu = f.actions(0)->makeContextMenu();
    QMenu *chooser = menu->actions()[0]->menu();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    // Every camera, placed or not, in list order, none marked.
    EXPECT_EQ(entryTitles(*chooser), (QStringList { "Camera 0", "Camera 1" }));
    for (QAction *item : chooser->actions())
        EXPECT_TRUE(item->icon().isNull());
    // A camera shown in another visible tile trades places with this one.
    chooser->actions()[1]->trigger();
    EXPECT_EQ(f.m.model->layouts().slotAssignments(), (LayoutBook::SlotMap { { 0, f.cameras[1] } }));
    menu->close();
}

TEST(TileActions, OccupiedTileMenuOffersChooserSnapshotAndRemoveAndNoControlsBeforeProbing)
{
    GridFixture f(2);
    f.m.model->layouts().assign(f.cameras[0], 0);
    f.m.model->layouts().assign(f.cameras[1], 1);
    QMenu *menu = f.actions(0)->makeContextMenu();
    // No controls (not probed), no alerts (not a Lumora NVR camera), no listen or talk (the
    // source offers neither).
    EXPECT_EQ(entryTitles(*menu), (QStringList { "Camera", "---", "Save Snapshot…", "Remove from grid" }));
    QMenu *chooser = menu->actions()[0]->menu();
    EXPECT_FALSE(chooser->actions()[0]->icon().isNull());
    EXPECT_TRUE(chooser->actions()[1]->icon().isNull());

    f.m.model->live().setFocusedSlot(0);
    findEntry(*menu, QStringLiteral("Remove from grid"))->trigger();
    EXPECT_FALSE(f.m.model->layouts().slotAssignments().contains(0));
    EXPECT_FALSE(f.m.model->live().focusedSlot());
    // Out of this layout's fill from now on.
    EXPECT_FALSE(f.m.model->layouts().canFillEmptyTiles());
    menu->close();
}

// What the camera can do decides the menu: controls for a camera that moves, zooms, focuses or
// has settings (presets, speed or talk alone are not enough); listening for a source with sound;
// talk where the model allows it. Each item reads as what choosing it will do.
TEST(TileActions, OccupiedTileMenuOffersControlsListenAndTalkOnlyWhereTheCameraCan)
{
    GridFixture f(2, true);
    f.m.model->layouts().assign(f.cameras[0], 0);
    f.m.model->layouts().assign(f.cameras[1], 1);
    CameraControlsWindows controls(f.window.get());
    f.window->setCameraControls(&controls);
    PTZFeatures zoomOnly;
    zoomOnly.zoom = true;
    PTZFeatures noMotion;
    noMotion.presets = noMotion.speed = noMotion.talk = true;
    f.m.features->insert(f.cameras[0], zoomOnly);
    f.m.features->insert(f.cameras[1], noMotion);
    f.m.model->capabilities().probe(f.cameras, 0ms);
    ASSERT_TRUE(waitUntil([&] { return f.m.model->capabilities().ptzFeatures().size() == 2; }));
    FakeVideoSource *zoomer = f.m.sources->made.value(f.cameras[0]).data();
    FakeVideoSource *talker = f.m.sources->made.value(f.cameras[1]).data();
    ASSERT_TRUE(zoomer && talker);

    auto titles = [&](int slot) {
        QMenu *menu = f.actions(slot)->makeContextMenu();
        const QStringList entries = entryTitles(*menu);
        menu->close();
        return entries;
    };
    auto choose = [&](int slot, const QString &title) {
        QMenu *menu = f.actions(slot)->makeContextMenu();
        QAction *entry = findEntry(*menu, title);
        ASSERT_NE(entry, nullptr) << title.toStdString();
        entry->trigger();
        menu->close();
    };

    EXPECT_EQ(
        titles(0),
        (QStringList { "Camera Controls…", "---", "Camera", "---", "Save Snapshot…", "Remove from grid" }));
    // Talk is probed, but the source has no talk channel yet.
    EXPECT_EQ(titles(1), (QStringList { "Camera", "---", "Save Snapshot…", "Remove from grid" }));
    choose(0, QStringLiteral("Camera Controls…"));
    EXPECT_NE(controls.window(f.cameras[0]), nullptr);

    zoomer->setAudioFormat(AudioFormat::muLaw(8000));
    talker->setAudioFormat(AudioFormat::muLaw(8000));
    talker->setCanTalk(true);
    EXPECT_EQ(titles(1),
              (QStringList { "Camera", "---", "Listen", "Talk", "Save Snapshot…", "Remove from grid" }));
    choose(0, QStringLiteral("Listen"));
    EXPECT_EQ(f.m.model->live().listeningCameraID(), f.cameras[0]);
    EXPECT_TRUE(titles(0).contains(QStringLiteral("Stop Listening")));
    // Listening moves to the other tile's camera, and "Stop Listening" there stops all of it.
    choose(1, QStringLiteral("Listen"));
    EXPECT_EQ(f.m.model->live().listeningCameraID(), f.cameras[1]);
    EXPECT_TRUE(titles(0).contains(QStringLiteral("Listen")));
    choose(1, QStringLiteral("Stop Listening"));
    EXPECT_FALSE(f.m.model->live().listeningCameraID());

    f.m.talk->show(TalkController::State::talking, f.cameras[1]);
    EXPECT_TRUE(titles(1).contains(QStringLiteral("Stop Talking")));
}

TEST(TileActions, LumoraCameraHasAlertsWithPeopleAndVehiclesOnByDefault)
{
    GridFixture f(0);
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Porch");
    camera.host = QStringLiteral("192.0.2.4");
    camera.port = 443;
    camera.transport = LumoraNVRChannel { QStringLiteral("porch"), 443, QString(), false };
    f.m.model->cameraList().addCamera(camera, QString());
    f.m.model->layouts().assign(camera.id, 0);

    QMenu *menu = f.actions(0)->makeContextMenu();
    ASSERT_EQ(menu->actions()[0]->text(), QStringLiteral("Alerts"));
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    QMenu *alerts = menu->actions()[0]->menu();
    EXPECT_EQ(entryTitles(*alerts),
              (QStringList { "People", "Vehicles", "Animals", "Motion", "Faces", "Packages" }));
    QStringList on;
    for (QAction *toggle : alerts->actions())
        if (toggle->isChecked())
            on.append(toggle->text());
    EXPECT_EQ(on, (QStringList { "People", "Vehicles" }));

    findEntry(*alerts, QStringLiteral("Motion"))->trigger();
    EXPECT_EQ(f.m.model->detections().alerts(camera.id),
              (DetectionMonitor::Kinds { PlaybackEvent::Kind::person, PlaybackEvent::Kind::vehicle,
                                         PlaybackEvent::Kind::motion }));
    menu->close();
}

TEST(TileActions, DroppedSlotNumbersSwapAndOtherTextIsTakenButChangesNothing)
{
    GridFixture f(3);
    f.m.model->layouts().assign(f.cameras[0], 0);
    f.m.model->layouts().assign(f.cameras[1], 2);
    QMimeData data;

    data.setText(QStringLiteral("2"));
    EXPECT_TRUE(f.drop(0, data));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 0, f.cameras[1] }, { 2, f.cameras[0] } }));

    // Onto an empty tile: the camera moves there.
    data.setText(QStringLiteral("0"));
    EXPECT_TRUE(f.drop(3, data));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 2, f.cameras[0] }, { 3, f.cameras[1] } }));

    // Onto itself, or a word of text: taken, nothing changes.
    data.setText(QStringLiteral("3"));
    EXPECT_TRUE(f.drop(3, data));
    data.setText(QStringLiteral("Gate"));
    EXPECT_TRUE(f.drop(3, data));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 2, f.cameras[0] }, { 3, f.cameras[1] } }));

    // A slot beyond the layout: the tile becomes empty, its camera stays assigned out of sight.
    data.setText(QStringLiteral("12"));
    EXPECT_TRUE(f.drop(3, data));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 2, f.cameras[0] }, { 12, f.cameras[1] } }));

    // Neither text nor files: refused.
    QMimeData picture;
    picture.setData(QStringLiteral("image/png"), QByteArray("png"));
    EXPECT_FALSE(f.drop(0, picture));
}

// Keeps the drags that Qt hands back for deletion once their platform drag has ended, so a test
// can see what they carried.
class DragCatcher : public QObject
{
public:
    DragCatcher() { qApp->installEventFilter(this); }
    ~DragCatcher() override
    {
        qApp->removeEventFilter(this);
        qDeleteAll(caught);
    }
    QList<QDrag *> caught;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::DeferredDelete)
            return false;
        if (auto *drag = qobject_cast<QDrag *>(watched)) {
            drag->setParent(nullptr);
            caught.append(drag);
            return true;
        }
        return false;
    }
};

// The user's drag, from pressing the mouse on one tile to letting go over another: the mouse
// events go through the window as the platform's do, the drop lands where the window routes it.
TEST(TileActions, DraggingATileOntoAnotherWithTheMouseSwapsTheirCameras)
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        GTEST_SKIP() << "a real platform runs the drag in a loop of its own";
    GridFixture f(2);
    f.m.model->layouts().assign(f.cameras[0], 0);
    f.m.model->layouts().assign(f.cameras[1], 2);
    QWindow *window = f.window->windowHandle();
    ASSERT_NE(window, nullptr);
    DragCatcher drags;
    auto at = [&](int slot, QPoint offset) {
        return f.tile(slot)->mapTo(f.window.get(), f.tile(slot)->rect().center() + offset);
    };
    // Presses and moves the mouse on a tile far enough to start a drag, then lets go over another
    // tile; the drag it started, if any (the offscreen platform ends it at once, the drag object
    // is left until the loop runs).
    auto dragFrom = [&](int slot, int releaseOver) -> QDrag * {
        const qsizetype before = drags.caught.size();
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at(slot, {}));
        QTest::mouseMove(window, at(slot, QPoint(2, 1)));
        QTest::mouseMove(window, at(slot, QPoint(QApplication::startDragDistance() + 4, 3)));
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at(releaseOver, {}));
        spinFor(10ms);
        return drags.caught.size() > before ? drags.caught.last() : nullptr;
    };

    // A small wobble is a click, not a drag; an empty tile is never dragged.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at(0, {}));
    QTest::mouseMove(window, at(0, QPoint(1, 1)));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at(0, QPoint(1, 1)));
    spinFor(10ms);
    EXPECT_TRUE(drags.caught.isEmpty());
    EXPECT_EQ(dragFrom(1, 0), nullptr);
    EXPECT_FALSE(f.tile(1)->isShowingAssignMenu());

    QDrag *drag = dragFrom(0, 2);
    ASSERT_NE(drag, nullptr);
    ASSERT_NE(drag->mimeData(), nullptr);
    EXPECT_EQ(drag->mimeData()->text(), QStringLiteral("0"));
    EXPECT_TRUE(dropOnWindow(*f.tile(2), *drag->mimeData()));
    ASSERT_TRUE(waitUntil([&] { return f.m.model->layouts().slotAssignments().value(0) == f.cameras[1]; }));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 0, f.cameras[1] }, { 2, f.cameras[0] } }));
    // The tiles show the swap.
    ASSERT_TRUE(f.tile(2)->camera());
    EXPECT_EQ(f.tile(2)->camera()->id, f.cameras[0]);
}

// A slot whose camera has no running source shows "Add Camera": its menu and its drag are the
// empty tile's (no "Camera ✓", no snapshot that does nothing, no "Remove from grid", no drag).
TEST(TileActions, TileShowingAddCameraActsAsTheEmptyTileWhateverItsSlotHolds)
{
    GridFixture f(2);
    f.m.model->layouts().assign(f.cameras[0], 0);
    f.m.model->live().setLiveSuspended(true);
    ASSERT_EQ(f.m.model->layouts().cameraForSlot(0)->id, f.cameras[0]);
    ASSERT_FALSE(f.tile(0)->isOccupied());

    QMenu *menu = f.actions(0)->makeContextMenu();
    ASSERT_EQ(entryTitles(*menu), QStringList { "Add Camera" });
    for (QAction *item : menu->actions()[0]->menu()->actions())
        EXPECT_TRUE(item->icon().isNull()) << item->text().toStdString();
    menu->close();

    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        DragCatcher drags;
        const QPointF from = f.tile(0)->rect().center();
        const QPointF to = from + QPointF(QApplication::startDragDistance() + 4, 3);
        QMouseEvent press(QEvent::MouseButtonPress, from, f.tile(0)->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.tile(0), &press);
        QMouseEvent move(QEvent::MouseMove, to, f.tile(0)->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(f.tile(0), &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, f.tile(0)->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(f.tile(0), &release);
        spinFor(10ms);
        EXPECT_TRUE(drags.caught.isEmpty());
    }

    // Live again: the same slot is the camera's tile with the camera's menu.
    f.m.model->live().setLiveSuspended(false);
    ASSERT_TRUE(f.tile(0)->isOccupied());
    menu = f.actions(0)->makeContextMenu();
    EXPECT_EQ(entryTitles(*menu), (QStringList { "Camera", "---", "Save Snapshot…", "Remove from grid" }));
    menu->close();
}

TEST(TileActions, DroppedLocalFilesGoToTheImportAndSwapNothing)
{
    GridFixture f(2);
    f.m.model->layouts().assign(f.cameras[0], 0);
    QList<QList<QUrl>> imported;
    f.actions(1)->setImportCameraFiles([&](const QList<QUrl> &files) { imported.append(files); });

    QMimeData files;
    files.setUrls({ QUrl::fromLocalFile(QStringLiteral("/tmp/a.csv")),
                    QUrl(QStringLiteral("https://example.com/b.csv")),
                    QUrl::fromLocalFile(QStringLiteral("/tmp/c.csv")) });
    // File managers also offer the paths as text.
    files.setText(QStringLiteral("0"));
    EXPECT_TRUE(f.drop(1, files));
    EXPECT_EQ(imported,
              (QList<QList<QUrl>> { { QUrl::fromLocalFile(QStringLiteral("/tmp/a.csv")),
                                      QUrl::fromLocalFile(QStringLiteral("/tmp/c.csv")) } }));
    EXPECT_EQ(f.m.model->layouts().slotAssignments(), (LayoutBook::SlotMap { { 0, f.cameras[0] } }));

    // A web link is not a file to import (taken as text, it names no slot).
    QMimeData link;
    link.setUrls({ QUrl(QStringLiteral("https://example.com/list.csv")) });
    f.drop(1, link);
    EXPECT_EQ(imported.size(), 1);
    EXPECT_EQ(f.m.model->layouts().slotAssignments(), (LayoutBook::SlotMap { { 0, f.cameras[0] } }));
}

// The saved file opens as the tile's picture: the latest frame at its full size, left half red
// and right half green, whatever came after the command. The suggested name keeps the camera's
// name but never its folders.
TEST(TileActions, SnapshotIsSavedAsThePngOfTheLatestFrameUnderTheSuggestedName)
{
    GridFixture f(0);
    const QUuid yard = f.m.addCamera(QStringLiteral("Yard/North"));
    f.m.model->layouts().assign(yard, 0);
    auto *source = f.m.sources->made.value(yard).data();
    ASSERT_NE(source, nullptr);
    auto openDialogs = [] {
        QList<QFileDialog *> dialogs;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                dialogs.append(dialog);
        return dialogs;
    };

    // No frame yet: nothing opens.
    f.actions(0)->saveSnapshot();
    EXPECT_TRUE(openDialogs().isEmpty());

    // BT.601 studio-range red and green.
    source->decoded(makeFrame(64, 48, QColor(81, 90, 240), QColor(145, 54, 34)));
    const QDateTime before = QDateTime::currentDateTime();
    QMenu *menu = f.actions(0)->makeContextMenu();
    findEntry(*menu, QStringLiteral("Save Snapshot…"))->trigger();
    const QDateTime after = QDateTime::currentDateTime();
    menu->close();
    const QList<QFileDialog *> dialogs = openDialogs();
    ASSERT_EQ(dialogs.size(), 1);
    QFileDialog *dialog = dialogs[0];
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QFileInfo suggested(dialog->selectedFiles().value(0));
    EXPECT_TRUE(suggested.fileName() == TileActions::snapshotFileName(QStringLiteral("Yard/North"), before)
                || suggested.fileName() == TileActions::snapshotFileName(QStringLiteral("Yard/North"), after))
        << suggested.fileName().toStdString();
    EXPECT_TRUE(suggested.fileName().startsWith(QStringLiteral("Yard-North ")));
    EXPECT_EQ(suggested.absoluteDir(), dialog->directory());
    // The pictures folder, or home without one; never the working directory it falls back to.
    EXPECT_TRUE(dialog->directory().exists());
    EXPECT_NE(dialog->directory(), QDir::current());

    // A later frame does not change what is saved: the picture is the one of the command.
    source->decoded(makeFrame(32, 32, QColor(20, 128, 128)));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("snapshot.png"));
    dialog->selectFile(path);
    // What its Save button does.
    QMetaObject::invokeMethod(dialog, "accept");
    QImage saved(path, "PNG");
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(64, 48));
    auto near = [](QRgb pixel, QRgb expected) {
        return std::abs(qRed(pixel) - qRed(expected)) <= 16
            && std::abs(qGreen(pixel) - qGreen(expected)) <= 16
            && std::abs(qBlue(pixel) - qBlue(expected)) <= 16;
    };
    for (int y : { 2, 24, 45 }) {
        EXPECT_TRUE(near(saved.pixel(8, y), qRgb(255, 0, 0))) << y << ": " << std::hex << saved.pixel(8, y);
        EXPECT_TRUE(near(saved.pixel(56, y), qRgb(0, 255, 0))) << y << ": " << std::hex << saved.pixel(56, y);
    }
}

} // namespace
