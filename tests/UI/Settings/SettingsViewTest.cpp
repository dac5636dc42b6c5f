// The settings sheet over a model in memory: its list, the add menu and what it enables, the
// delete confirmation, the camera form it opens (also on an add-camera request), and the
// import and export it hands to the camera-list pieces.
#include "UI/Settings/SettingsView.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "UI/CameraLists/CameraListExport.h"
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsTestSupport.h"
#include "UI/WindowTestSupport.h"

#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace daze;
using namespace daze::test;

namespace {

class SettingsViewTest : public ::testing::Test
{
protected:
    std::unique_ptr<SettingsView> openSheet()
    {
        auto sheet = std::make_unique<SettingsView>(*f.model);
        sheet->show();
        return sheet;
    }

    CameraConfig addGate(const QString &password = QString())
    {
        return f.addCamera(QStringLiteral("Gate"), QStringLiteral("10.0.0.5"),
                           DirectRTSP { QStringLiteral("m"), QStringLiteral("s") }, password);
    }

    static QAbstractButton *button(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    template<typename T>
    static T *shownChild(const QWidget &parent)
    {
        for (T *child : parent.findChildren<T *>())
            if (child->isVisible())
                return child;
        return nullptr;
    }

    SettingsFixture f;
};

TEST_F(SettingsViewTest, AddMenuEnablesExportsOnlyWithCameras)
{
    auto sheet = openSheet();
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Cameras"));
    EXPECT_GE(sheet->minimumWidth(), 420);
    EXPECT_GE(sheet->minimumHeight(), 320);
    EXPECT_EQ(sheet->addMenuButton()->text(), QStringLiteral("Add"));
    EXPECT_EQ(sheet->doneButton()->text(), QStringLiteral("Done"));
    QMenu &menu = *sheet->addMenu();
    EXPECT_EQ(entryTitles(menu),
              (QStringList { "Add Camera…", "Add NVR…", "---", "Sync Camera Clocks…", "---",
                             "Import Cameras…", "Export Cameras…", "Export Cameras with Passwords…" }));
    auto enabled = [&](const char *title) { return findEntry(menu, QString::fromUtf8(title))->isEnabled(); };
    EXPECT_TRUE(sheet->rows().isEmpty());
    EXPECT_TRUE(enabled("Add Camera…"));
    EXPECT_TRUE(enabled("Import Cameras…"));
    EXPECT_FALSE(enabled("Export Cameras…"));
    EXPECT_FALSE(enabled("Export Cameras with Passwords…"));
    // Clocks come with their clients.
    EXPECT_TRUE(enabled("Add NVR…"));
    EXPECT_FALSE(enabled("Sync Camera Clocks…"));

    addGate();
    EXPECT_TRUE(enabled("Export Cameras…"));
    EXPECT_TRUE(enabled("Export Cameras with Passwords…"));
    EXPECT_FALSE(enabled("Sync Camera Clocks…"));
}

TEST_F(SettingsViewTest, ListsTheCamerasInTheirOrderWithNameAndAddress)
{
    auto sheet = openSheet();
    addGate();
    CameraConfig yard;
    yard.id = QUuid::createUuid();
    yard.name = QStringLiteral("<b>Yard</b>");
    yard.host = QStringLiteral("yard.local");
    yard.port = 8554;
    yard.transport = DirectRTSP { QStringLiteral("m"), QStringLiteral("s") };
    f.model->cameraList().addCamera(yard, QString());

    const QList<CameraListRow *> rows = sheet->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->nameLabel()->text(), QStringLiteral("Gate"));
    EXPECT_EQ(rows[0]->addressLabel()->text(), QStringLiteral("10.0.0.5:554 · admin"));
    EXPECT_EQ(rows[1]->nameLabel()->text(), QStringLiteral("<b>Yard</b>"));
    EXPECT_EQ(rows[1]->nameLabel()->textFormat(), Qt::PlainText);
    // The second line is greyed, the name is not.
    const QColor address
        = rows[0]->addressLabel()->palette().color(rows[0]->addressLabel()->foregroundRole());
    const QColor name = rows[0]->nameLabel()->palette().color(rows[0]->nameLabel()->foregroundRole());
    EXPECT_GT(address.lightness(), name.lightness() + 40);
    // No user name: the line still ends in " · ".
    EXPECT_EQ(rows[1]->addressLabel()->text(), QStringLiteral("yard.local:8554 · "));
}

TEST_F(SettingsViewTest, TrashAndRowMenuAskBeforeDeleting)
{
    const CameraConfig gate = addGate(QStringLiteral("s3cret"));
    auto sheet = openSheet();

    sheet->rows()[0]->deleteButton()->click();
    QMessageBox *ask = sheet->deleteConfirmation();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(sheet->cameraToDelete(), gate);
    EXPECT_EQ(ask->text(), QStringLiteral("Delete “Gate”?"));
    EXPECT_EQ(ask->textFormat(), Qt::PlainText);
    EXPECT_EQ(
        ask->informativeText(),
        QStringLiteral("It is removed from every view, along with its saved password. The camera and its "
                       "recordings are not affected."));
    button(ask, QStringLiteral("Cancel"))->click();
    EXPECT_EQ(f.model->cameraList().cameras().size(), 1);
    EXPECT_FALSE(sheet->cameraToDelete());
    ASSERT_TRUE(waitUntil([&] { return !sheet->deleteConfirmation(); }));

    // The row's "Delete" leads to the same question.
    sheet->rows()[0]->deleteAction()->trigger();
    ask = sheet->deleteConfirmation();
    ASSERT_NE(ask, nullptr);
    button(ask, QStringLiteral("Delete Camera"))->click();
    EXPECT_TRUE(f.model->cameraList().cameras().isEmpty());
    EXPECT_TRUE(sheet->rows().isEmpty());
    EXPECT_FALSE(f.storedPassword(gate.id));
    EXPECT_FALSE(sheet->cameraToDelete());
}

TEST_F(SettingsViewTest, EscapeOnTheConfirmationDeletesNothing)
{
    addGate();
    auto sheet = openSheet();
    sheet->confirmDelete(f.model->cameraList().cameras()[0]);
    ASSERT_NE(sheet->deleteConfirmation(), nullptr);
    sheet->deleteConfirmation()->reject();
    EXPECT_EQ(f.model->cameraList().cameras().size(), 1);
    EXPECT_FALSE(sheet->cameraToDelete());
}

TEST_F(SettingsViewTest, RowOpensTheFormOfItsCameraAndTheListFollowsTheSave)
{
    const CameraConfig gate = addGate();
    auto sheet = openSheet();
    sheet->rows()[0]->editButton()->click();
    CameraEditView *form = sheet->cameraForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->existing(), gate);
    EXPECT_EQ(form->windowModality(), Qt::WindowModal);
    EXPECT_EQ(form->parentWidget(), sheet.get());
    // One thing at a time over the sheet.
    sheet->addNewCamera();
    EXPECT_EQ(sheet->cameraForm(), form);

    form->nameField()->setText(QStringLiteral("Front gate"));
    form->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet->cameraForm(); }));
    EXPECT_EQ(sheet->rows()[0]->nameLabel()->text(), QStringLiteral("Front gate"));
    EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SettingsViewTest, AddCameraOpensAnEmptyFormAndAddsToTheList)
{
    auto sheet = openSheet();
    findEntry(*sheet->addMenu(), QStringLiteral("Add Camera…"))->trigger();
    CameraEditView *form = sheet->cameraForm();
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->existing());
    form->nameField()->setText(QStringLiteral("Porch"));
    form->hostField()->setText(QStringLiteral("rtsp://porch.local:8554/live"));
    form->confirmButton()->click();
    ASSERT_EQ(sheet->rows().size(), 1);
    EXPECT_EQ(sheet->rows()[0]->addressLabel()->text(), QStringLiteral("porch.local:8554 · "));
}

TEST_F(SettingsViewTest, AddCameraRequestOpensTheNewCameraFormOnce)
{
    f.model->cameraList().setAddCameraRequested(true);
    auto sheet = openSheet();
    EXPECT_FALSE(f.model->cameraList().addCameraRequested());
    EXPECT_TRUE(sheet->tookAddCameraRequest());
    ASSERT_TRUE(waitUntil([&] { return sheet->cameraForm() && sheet->cameraForm()->isVisible(); }));
    EXPECT_FALSE(sheet->cameraForm()->existing());

    // Closing the form leaves the sheet open; a sheet opened later without a request shows no form.
    sheet->cameraForm()->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet->cameraForm(); }));
    EXPECT_TRUE(sheet->isVisible());
    sheet->doneButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    auto later = openSheet();
    spinFor(20ms);
    EXPECT_FALSE(later->cameraForm());
}

TEST_F(SettingsViewTest, PasswordTheStoreRefusesIsShownOverTheSheet)
{
    f.credentials->failWrites(
        SecretStoreError { SecretStoreError::Kind::Locked, QStringLiteral("The keyring is locked.") });
    auto sheet = openSheet();
    sheet->addNewCamera();
    CameraEditView *form = sheet->cameraForm();
    form->nameField()->setText(QStringLiteral("Gate"));
    form->hostField()->setText(QStringLiteral("rtsp://admin:s3cret@10.0.0.5/live"));
    form->confirmButton()->click();
    ASSERT_NE(sheet->failureAlert(), nullptr);
    EXPECT_TRUE(sheet->failureAlert()->text().contains(QStringLiteral("The keyring is locked.")));
    EXPECT_FALSE(sheet->failureAlert()->text().contains(QStringLiteral("s3cret")));
    EXPECT_EQ(sheet->rows().size(), 1);
}

TEST_F(SettingsViewTest, EachExportStartsAfreshAndCancellingClearsIt)
{
    addGate(QStringLiteral("s3cret"));
    auto sheet = openSheet();
    findEntry(*sheet->addMenu(), QStringLiteral("Export Cameras…"))->trigger();
    QPointer<CameraListExport> first = sheet->runningExport();
    ASSERT_TRUE(first);
    QFileDialog *save = shownChild<QFileDialog>(*sheet);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    save->reject();
    ASSERT_TRUE(waitUntil([&] { return !sheet->runningExport(); }));

    // With passwords: asked first, by a new export.
    findEntry(*sheet->addMenu(), QStringLiteral("Export Cameras with Passwords…"))->trigger();
    ASSERT_NE(sheet->runningExport(), nullptr);
    EXPECT_NE(sheet->runningExport(), first.data());
    QMessageBox *ask = shownChild<QMessageBox>(*sheet);
    ASSERT_NE(ask, nullptr);
    ask->reject();
    ASSERT_TRUE(waitUntil([&] { return !sheet->runningExport(); }));
}

TEST_F(SettingsViewTest, ImportOpensThePanelOfTheSheetsDropTarget)
{
    auto sheet = openSheet();
    ASSERT_NE(sheet->dropTarget(), nullptr);
    EXPECT_EQ(sheet->dropTarget()->content(), sheet.get());
    EXPECT_EQ(CameraListDropTarget::of(sheet->doneButton()), sheet->dropTarget());
    findEntry(*sheet->addMenu(), QStringLiteral("Import Cameras…"))->trigger();
    QFileDialog *panel = shownChild<QFileDialog>(*sheet);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Import Cameras"));
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    panel->reject();
}

} // namespace
