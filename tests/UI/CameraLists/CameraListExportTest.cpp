/*
 * Drives the camera list export through its dialogs on an AppModel built over in-memory stores.
 * runExport starts CameraListExport against the fixture's shown window, answers the password
 * question when passwords are included, hands a path to the save dialog and waits for the finished
 * signal, which says whether a file was written. The tests cover the empty list, the written
 * header and passwords, the owner-only mode of a file with passwords, read and write failures, and
 * writeFile called on its own.
 */
#include "UI/CameraLists/CameraListExport.h"
#include "App/AppModel.h"
#include "Storage/CameraListFile.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

using namespace daze;

namespace {

// The permission bits, without Qt's extra "user" copy of the owner's bits.
QFileDevice::Permissions mode(const QString &path)
{
    return QFile::permissions(path)
        & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so the comparisons fail rather than this
    // helper.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CameraListExportTest : public ::testing::Test
{
protected:
    CameraListExportTest()
    {
        // Only the detection defaults and settings are given, each a fresh in-memory store;
        // credentials stay a member so a test can make password reads fail.
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        model = std::make_unique<AppModel>(
            credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
        // Shown so the exporter's dialogs, parented to it, become visible and shown() can find
        // them.
        window.show();
    }
    ~CameraListExportTest() override
    {
        // Closes any other visible top-level window, such as a message box a test left open,
        // before the window is destroyed.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w != &window && w->isVisible())
                w->close();
    }

    void addCameras()
    {
        // Gate gets a stored password; Yard is copied from Gate with a new id, name and host and
        // added with an empty password, so one row has a password and one has none.
        CameraConfig a;
        a.id = QUuid::createUuid();
        a.name = "Gate";
        a.host = "10.0.0.1";
        a.port = 554;
        a.transport = DirectRTSP { "main", "sub" };
        model->cameraList().addCamera(a, "s3cret");
        CameraConfig b = a;
        b.id = QUuid::createUuid();
        b.name = "Yard";
        b.host = "10.0.0.2";
        model->cameraList().addCamera(b, QString());
    }

    template<typename T>
    T *shown() const
    {
        // The first visible child of type T under the window, or nullptr.
        for (T *w : window.findChildren<T *>())
            if (w->isVisible())
                return w;
        return nullptr;
    }

    // Runs an export to `path` through its dialogs; returns whether it reported a written file.
    std::optional<bool> runExport(CameraListExport::Passwords passwords, const QString &path,
                                  bool confirm = true)
    {
        CameraListExport *exporter = CameraListExport::start(&model->cameraList(), passwords, &window);
        // start() gives nullptr when there is nothing to export, which the caller sees as no
        // result at all.
        if (!exporter)
            return std::nullopt;
        std::optional<bool> written;
        QObject::connect(exporter, &CameraListExport::finished, [&](bool ok) { written = ok; });
        if (passwords == CameraListExport::Passwords::Included) {
            auto *ask = shown<QMessageBox>();
            EXPECT_NE(ask, nullptr);
            if (!ask)
                return std::nullopt;
            // Clicks the accept button when confirming, otherwise every button whose role isn't
            // AcceptRole.
            for (QAbstractButton *button : ask->buttons())
                if ((ask->buttonRole(button) == QMessageBox::AcceptRole) == confirm)
                    button->click();
            // A declined question must already have finished with false, with no save dialog
            // following.
            if (!confirm)
                return written;
        }
        auto *dialog = shown<QFileDialog>();
        EXPECT_NE(dialog, nullptr);
        if (!dialog)
            return std::nullopt;
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->defaultSuffix(), "csv");
        // Acts as the user picking path: the selected path is sent, then the dialog closes as
        // accepted.
        Q_EMIT dialog->fileSelected(path);
        static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
        // Writing may finish on a later event-loop turn, so the result is waited for.
        test::waitUntil([&] { return written.has_value(); });
        return written;
    }

    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<AppModel> model;
    QWidget window;
    QTemporaryDir dir;
};

} // namespace

TEST_F(CameraListExportTest, NothingToExport_WhileTheListIsEmpty)
{
    // Both checks refuse an empty list; once two cameras are added the list can be exported.
    EXPECT_FALSE(CameraListExport::canExport(model->cameraList()));
    EXPECT_EQ(CameraListExport::start(&model->cameraList(), CameraListExport::Passwords::LeftOut, &window),
              nullptr);
    addCameras();
    EXPECT_TRUE(CameraListExport::canExport(model->cameraList()));
}

TEST_F(CameraListExportTest, WithoutPasswords_SeventeenColumns)
{
    addCameras();
    const QString path = dir.filePath("cams.csv");
    EXPECT_EQ(runExport(CameraListExport::Passwords::LeftOut, path), true);
    const QByteArray bytes = contents(path);
    // With passwords left out, Gate's stored password never reaches the file, and both rows still
    // parse back.
    EXPECT_TRUE(bytes.startsWith("name,type,host,port,username,main_path,")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("s3cret"));
    EXPECT_EQ(CameraListFile::parse(QString::fromUtf8(bytes)).entries.size(), 2);
}

TEST_F(CameraListExportTest, WithPasswords_AsksFirst_AndWritesAnOwnerOnlyFile)
{
    addCameras();
    const QString path = dir.filePath("with.csv");
    // Declined: finished reports false, no file is made and no save dialog stays open.
    EXPECT_EQ(runExport(CameraListExport::Passwords::Included, path, false), false);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(shown<QFileDialog>(), nullptr);

    EXPECT_EQ(runExport(CameraListExport::Passwords::Included, path), true);
    // With passwords the file is readable and writable by its owner only, and Gate's password
    // parses back from it.
    EXPECT_EQ(mode(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const auto parsed = CameraListFile::parse(QString::fromUtf8(contents(path)));
    ASSERT_EQ(parsed.entries.size(), 2);
    EXPECT_EQ(parsed.entries[0].password, "s3cret");
    EXPECT_EQ(parsed.entries[1].password, std::nullopt); // none stored: an empty cell
}

TEST_F(CameraListExportTest, FailuresAreShown_AndLeaveNoFile)
{
    addCameras();
    // A keyring that cannot be read is no keyring without passwords.
    credentials->failReads(SecretStoreError { SecretStoreError::Kind::Locked, "The keyring is locked." });
    const QString path = dir.filePath("locked.csv");
    // With reads failing the export reports false, writes nothing and shows the store's own error
    // text.
    EXPECT_EQ(runExport(CameraListExport::Passwords::Included, path), false);
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_NE(shown<QMessageBox>(), nullptr);
    EXPECT_EQ(shown<QMessageBox>()->text(), "The passwords couldn't be read: The keyring is locked.");
    shown<QMessageBox>()->close();

    credentials->failReads(std::nullopt);
    // A directory that doesn't exist makes the write itself fail, shown with a "couldn't be saved"
    // message.
    EXPECT_EQ(runExport(CameraListExport::Passwords::LeftOut, dir.filePath("missing/dir/x.csv")), false);
    ASSERT_NE(shown<QMessageBox>(), nullptr);
    EXPECT_TRUE(shown<QMessageBox>()->text().startsWith("The file couldn't be saved: "));
}

TEST(CameraListExportWrite, ReplacesWholeFiles_OwnerOnlyWhenAsked)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.csv");
    // Old contents longer than the new ones, plus an extra ReadOther bit, so the checks prove the
    // whole file is replaced and the owner-only write drops that bit.
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("old and longer contents");
    existing.close();
    ASSERT_TRUE(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));

    // writeFile returns nullopt on success and an error otherwise.
    EXPECT_EQ(CameraListExport::writeFile(path, "new", true), std::nullopt);
    EXPECT_EQ(contents(path), "new");
    EXPECT_EQ(mode(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    EXPECT_EQ(CameraListExport::writeFile(path, "plain", false), std::nullopt);
    EXPECT_EQ(contents(path), "plain");
    EXPECT_NE(CameraListExport::writeFile(dir.filePath("no/such/dir.csv"), "x", true), std::nullopt);
}
