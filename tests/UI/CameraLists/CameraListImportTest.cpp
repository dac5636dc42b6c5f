/*
 * Tests importing camera lists from CSV files. report() turns an ImportResult and the skipped-row
 * messages into the text shown to the user; importFiles reads several files into the camera list
 * and returns that text; localFilePaths keeps only local file URLs; and CameraListDropTarget takes
 * file drops on its content widget or tiles and opens a file panel, showing the report in a
 * message box over the window. Helpers build an AppModel over in-memory stores, write files into a
 * temporary directory and run the import coroutine to its end.
 */
#include "UI/CameraLists/CameraListImport.h"
#include "App/AppModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QTemporaryDir>
#include <QWidget>

using namespace daze;

namespace {

std::unique_ptr<AppModel> makeModel()
{
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    return std::make_unique<AppModel>(
        std::make_shared<MemoryCredentialStore>(),
        std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false, std::move(services));
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    // The file is closed when it goes out of scope, so its bytes are on disk before the path is
    // used.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// A header and three rows with different hosts: a first import adds three, a second finds three
// duplicates.
const QByteArray kThreeCameras = "name,host,path\nA,10.0.0.1,a\nB,10.0.0.2,b\nC,10.0.0.3,c\n";

std::optional<QString> importPaths(AppModel &model, QStringList paths)
{
    // Runs the import coroutine to its end and returns the report text.
    return test::runTask(
        CameraListImport::importFiles(&model.cameraList(), &model.layouts(), std::move(paths)));
}

// Only the counts matter to report(), so the added entries are default cameras.
CameraList::ImportResult result(int added, int duplicates)
{
    CameraList::ImportResult r;
    for (int i = 0; i < added; ++i)
        r.added.append(CameraConfig {});
    r.duplicates = duplicates;
    return r;
}

} // namespace

TEST(CameraListReport, CountsHintAndSkippedRows)
{
    using CameraListImport::report;
    // No cameras gives just the first line; the third argument adds the tile hint; one camera and
    // one duplicate use the singular forms.
    EXPECT_EQ(report(result(0, 0), {}, false), "No cameras added.");
    EXPECT_EQ(report(result(1, 1), {}, true),
              "Added 1 camera.\n1 was already in the list.\n"
              "Put them in tiles with Fill Empty Tiles or from an empty tile.");
    // A single skipped row is listed under "Skipped:" after a blank line.
    EXPECT_EQ(report(result(2, 3), { "Line 7: no host." }, false),
              "Added 2 cameras.\n3 were already in the list.\n\nSkipped:\nLine 7: no host.");

    QStringList ten;
    for (int line = 2; line < 12; ++line)
        ten.append(QStringLiteral("Line %1: no host.").arg(line));
    // Ten skipped rows: the header gives the count, the first eight are listed and an ellipsis
    // stands for the other two.
    EXPECT_EQ(report(result(0, 0), ten, false),
              "No cameras added.\n\nSkipped 10 rows:\n" + ten.mid(0, 8).join('\n') + "\n…");

    CameraList::ImportResult locked = result(3, 0);
    locked.passwordsNotStored = { QUuid::createUuid(), QUuid::createUuid() };
    locked.passwordFailure = SecretStoreError { SecretStoreError::Kind::Locked, "The keyring is locked." };
    // Passwords that couldn't be stored are counted, with the store's error text, after the added
    // line.
    EXPECT_EQ(report(locked, {}, false),
              "Added 3 cameras.\n2 passwords couldn't be stored: The keyring is locked.");
}

TEST(CameraListImport, ReportsAddedThenDuplicates_AndSkippedRowsOfSeveralFiles)
{
    QTemporaryDir dir;
    auto model = makeModel();
    const QString list = writeFile(dir, "list.csv", kThreeCameras);

    // The first import adds all three with the hint; the second adds nothing, reports three
    // duplicates and gives no hint.
    EXPECT_EQ(importPaths(*model, { list }),
              "Added 3 cameras.\nPut them in tiles with Fill Empty Tiles or from an empty tile.");
    EXPECT_EQ(model->cameraList().cameras().size(), 3);
    EXPECT_EQ(importPaths(*model, { list }), "No cameras added.\n3 were already in the list.");

    // The hint only while an added camera sits in no tile.
    model->layouts().fillEmptyTiles();
    const QString more = writeFile(dir, "more.csv", "host,path\n10.0.0.4,d\n10.0.0.1,a\n");
    model->layouts().setLayout(LayoutSelection::standard(GridLayout::nine));
    EXPECT_EQ(importPaths(*model, { more }),
              "Added 1 camera.\n1 was already in the list.\n"
              "Put them in tiles with Fill Empty Tiles or from an empty tile.");

    const QString bad = writeFile(dir, "bad.csv", "host,path\n10.0.0.9,z\n,p\n");
    // Skipped rows of several files are named by file, and a file that can't be read counts as one
    // skipped row, giving "Skipped 2 rows".
    EXPECT_EQ(importPaths(*model, { bad, dir.filePath("removed.csv") }),
              "Added 1 camera.\nPut them in tiles with Fill Empty Tiles or from an empty tile.\n\n"
              "Skipped 2 rows:\nbad.csv, Line 3: no host.\nremoved.csv couldn't be read.");
}

TEST(CameraListImport, TakesOnlyLocalFiles)
{
    const QList<QUrl> urls { QUrl("https://example.com/cams.csv"), QUrl::fromLocalFile("/tmp/a.csv"),
                             QUrl("file://server/share/b.csv"), QUrl("file://localhost/tmp/c.csv"),
                             QUrl("smb://server/share/d.csv") };
    // Kept, in order: local file URLs with no host or with localhost; the web, remote-host file
    // and smb URLs are dropped.
    EXPECT_EQ(CameraListImport::localFilePaths(urls), (QStringList { "/tmp/a.csv", "/tmp/c.csv" }));
}

namespace {

class DropTargetTest : public ::testing::Test
{
protected:
    // The target is attached to content, which holds the tile; all of them are owned through the
    // window.
    DropTargetTest()
    {
        window.resize(400, 300);
        content = new QWidget(&window);
        content->resize(400, 300);
        tile = new QWidget(content);
        tile->resize(100, 100);
        target = new CameraListDropTarget(&model->cameraList(), &model->layouts(), content);
        window.show();
    }
    ~DropTargetTest() override
    {
        // Alerts and panels are window-modal children; close them before the window goes.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w != &window && w->isVisible())
                w->close();
    }

    // Sends a drag-enter and, when it was accepted, the drop; returns (enter accepted, drop accepted).
    std::pair<bool, bool> drag(QMimeData &mime)
    {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(content, &enter);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Starts unaccepted so the result shows only whether the target took the drop.
        drop.setAccepted(false);
        QApplication::sendEvent(content, &drop);
        return { enter.isAccepted(), drop.isAccepted() };
    }

    QMessageBox *alert() const
    {
        // The first visible message box under the window, or nullptr.
        for (QMessageBox *box : window.findChildren<QMessageBox *>())
            if (box->isVisible())
                return box;
        return nullptr;
    }

    QTemporaryDir dir;
    // Declared before window, so the model outlives the widgets and the target that use it.
    std::unique_ptr<AppModel> model = makeModel();
    QWidget window;
    QWidget *content;
    QWidget *tile;
    CameraListDropTarget *target;
};

} // namespace

TEST_F(DropTargetTest, RefusesWebLinksAndText_AndImportsNothing)
{
    QMimeData link;
    link.setUrls({ QUrl("https://example.com/cameras.csv") });
    // A web link is refused both at enter and at drop.
    EXPECT_EQ(drag(link), std::make_pair(false, false));

    QMimeData text;
    text.setText(QString::fromLatin1(kThreeCameras)); // a list's text is no file; on a tile it is a slot
    // Plain text, even a list's CSV text, is refused, and carriesFiles() finds no files in it.
    EXPECT_EQ(drag(text), std::make_pair(false, false));
    EXPECT_FALSE(CameraListDropTarget::carriesFiles(&text));

    // Gives any queued import time to run before checking that nothing was imported or shown.
    test::spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(model->cameraList().cameras().isEmpty());
    EXPECT_EQ(alert(), nullptr);
    EXPECT_TRUE(target->report().isEmpty());
}

TEST_F(DropTargetTest, DroppedFilesAreImported_AndTheReportShownOverTheWindow)
{
    QMimeData files;
    files.setUrls(
        { QUrl("https://example.com/x.csv"), QUrl::fromLocalFile(writeFile(dir, "a.csv", kThreeCameras)) });
    // Accepted for its one local file; the web link is left out without a skipped-row line.
    EXPECT_EQ(drag(files), std::make_pair(true, true));

    ASSERT_TRUE(test::waitUntil([&] { return alert() != nullptr; }));
    // The report is shown as plain text in a box titled Import Cameras, and the target keeps the
    // same text until OK is clicked.
    EXPECT_EQ(alert()->windowTitle(), "Import Cameras");
    EXPECT_EQ(alert()->text(),
              "Added 3 cameras.\nPut them in tiles with Fill Empty Tiles or from an empty tile.");
    EXPECT_EQ(alert()->textFormat(), Qt::PlainText);
    EXPECT_EQ(target->report(), alert()->text());
    EXPECT_EQ(model->cameraList().cameras().size(), 3);

    alert()->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(target->report().isEmpty());
}

TEST_F(DropTargetTest, TilesFindTheImportAction_AndTheirOwnDropsStayTheirs)
{
    // A widget inside content finds the target; a widget outside it finds nullptr.
    EXPECT_EQ(CameraListDropTarget::of(tile), target);
    QWidget elsewhere;
    EXPECT_EQ(CameraListDropTarget::of(&elsewhere), nullptr);

    // Two files dropped on a tile: one import, one report.
    const QList<QUrl> urls { QUrl::fromLocalFile(writeFile(dir, "one.csv", "host,path\n10.0.0.1,a\n")),
                             QUrl::fromLocalFile(writeFile(dir, "two.csv", "host,path\n10.0.0.2,b\n,x\n")) };
    QStringList reports;
    QObject::connect(target, &CameraListDropTarget::reportShown,
                     [&](const QString &r) { reports.append(r); });
    // Both files go into one import: two cameras added and the empty-host row of two.csv skipped,
    // all in a single report.
    EXPECT_TRUE(CameraListDropTarget::importCameraFiles(tile, urls));
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }));
    EXPECT_EQ(reports,
              QStringList { "Added 2 cameras.\nPut them in tiles with Fill Empty Tiles or from an empty "
                            "tile.\n\nSkipped:\ntwo.csv, Line 3: no host." });

    // A slot number's text, or no target at all: the tile's own drop.
    EXPECT_FALSE(CameraListDropTarget::importCameraFiles(tile, { QUrl("https://example.com/3") }));
    EXPECT_FALSE(CameraListDropTarget::importCameraFiles(&elsewhere, urls));
}

TEST_F(DropTargetTest, ImportPanel_TakesSeveralFiles)
{
    target->openImportPanel();
    auto *panel = window.findChild<QFileDialog *>();
    ASSERT_NE(panel, nullptr);
    // The panel lets several existing files be chosen, and selecting them imports them together.
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(panel->isVisible());

    Q_EMIT panel->filesSelected({ writeFile(dir, "a.csv", kThreeCameras), writeFile(dir, "b.csv", "junk") });
    ASSERT_TRUE(test::waitUntil([&] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->text(),
              "Added 3 cameras.\nPut them in tiles with Fill Empty Tiles or from an empty tile.\n\n"
              "Skipped:\nb.csv, Line 1: the first row must name the columns, with at least "
              "“name” and “host” (or “url”).");
}
