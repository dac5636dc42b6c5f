/*
 * Runs one export as a chain of asynchronous steps on a heap object. start() builds it and goes to
 * confirm() for an export with passwords, or straight to chooseFile(); the chosen path leads to
 * write(), which hands a snapshot of the list to exportFile() on a worker thread for the password
 * reads and the file write. Every path ends in finish(), which emits finished and schedules the
 * object's deletion; fail() first shows the reason in an alert over the window. writeFile() goes
 * through QSaveFile, so a write that fails leaves any existing file at the path untouched.
 */
#include "UI/CameraLists/CameraListExport.h"

#include "App/CameraList.h"
#include "Base/WorkerTask.h"
#include "Storage/CameraListFile.h"

#include <QCoroTask>
#include <QFileDialog>
#include <QHash>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QWidget>

namespace daze {

namespace {

const char *const kExportTitle = "Export Cameras";

// Reads every camera's password, then writes the file; runs on a worker thread, as both the
// secret store and the disk may take their time. The reason when nothing was written.
std::optional<QString> exportFile(const QList<CameraConfig> &cameras, std::shared_ptr<CredentialStore> store,
                                  bool withPasswords, const QString &path)
{
    // Stays an empty function when passwords are left out; it is filled only below.
    CameraListFile::PasswordLookup lookup;
    QHash<QUuid, QString> passwords;
    if (withPasswords) {
        for (const CameraConfig &camera : cameras) {
            // A failed read is not "no password": a file with the passwords silently left
            // out would pass for a complete backup.
            const SecretRead read = store->password(camera.id);
            if (!read)
                return QStringLiteral("The passwords couldn't be read: ") + read.error().message;
            // A successful read may still hold no password, and such a camera gets no entry in the
            // map.
            if (read.value())
                passwords.insert(camera.id, *read.value());
        }
        // Captures the local map by reference; it is used only by the exportText call below, while
        // the map still exists.
        lookup = [&passwords](const QUuid &id) -> std::optional<QString> {
            const auto it = passwords.constFind(id);
            return it == passwords.constEnd() ? std::nullopt : std::optional(*it);
        };
    }
    const QByteArray bytes = CameraListFile::encode(CameraListFile::exportText(cameras, lookup));
    // The file is made owner-only exactly when it holds passwords.
    if (auto failure = CameraListExport::writeFile(path, bytes, withPasswords))
        return QStringLiteral("The file couldn't be saved: ") + *failure;
    return std::nullopt;
}

} // namespace

CameraListExport::CameraListExport(CameraList *cameras, Passwords passwords, QWidget *parent)
    : QObject(parent)
    , m_cameras(cameras)
    , m_passwords(passwords)
    , m_parent(parent)
{ }

bool CameraListExport::canExport(const CameraList &cameras)
{
    return !cameras.cameras().isEmpty();
}

CameraListExport *CameraListExport::start(CameraList *cameras, Passwords passwords, QWidget *parent)
{
    // Null without opening any dialog when the list or the parent is missing or the list has no
    // camera.
    if (!cameras || !parent || !canExport(*cameras))
        return nullptr;
    auto *exporter = new CameraListExport(cameras, passwords, parent);
    if (passwords == Passwords::Included)
        exporter->confirm();
    else
        exporter->chooseFile();
    // The caller may connect to finished; the object deletes itself when the export ends.
    return exporter;
}

void CameraListExport::confirm()
{
    auto *ask
        = new QMessageBox(QMessageBox::Warning, QStringLiteral("Export Cameras with Passwords"),
                          QStringLiteral("The file will hold the password of every camera as plain text. "
                                         "Anyone who can read the file can watch your cameras.\n\n"
                                         "Keep it where only you can read it."),
                          QMessageBox::Cancel, m_parent->window());
    ask->setTextFormat(Qt::PlainText);
    ask->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *proceed = ask->addButton(QStringLiteral("Export with Passwords"), QMessageBox::AcceptRole);
    // Cancel is the default, so pressing Return does not write the passwords out.
    ask->setDefaultButton(QMessageBox::Cancel);
    connect(ask, &QMessageBox::finished, this, [this, ask, proceed] {
        // Any answer other than the proceed button, including closing the box, ends the export
        // unwritten.
        if (ask->clickedButton() == proceed)
            chooseFile();
        else
            finish(false);
    });
    ask->open();
}

void CameraListExport::chooseFile()
{
    if (!m_parent) {
        finish(false);
        return;
    }
    auto *dialog = new QFileDialog(m_parent->window(), QLatin1String(kExportTitle));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("Comma-separated values (*.csv)"));
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(QLatin1String(kDefaultFileName));
    // The chosen path goes straight to write(); the dialog deletes itself once it closes.
    connect(dialog, &QFileDialog::fileSelected, this, &CameraListExport::write);
    connect(dialog, &QFileDialog::rejected, this, [this] {
        // m_writing, set by write(), keeps a later rejection from finishing an export whose write
        // is under way.
        if (!m_writing)
            finish(false);
    });
    dialog->open();
}

void CameraListExport::write(const QString &path)
{
    if (!m_cameras) {
        finish(false);
        return;
    }
    m_writing = true;
    // A snapshot taken on the main thread and captured by value, so the worker only sees this
    // copy, the store handle and the path.
    const QList<CameraConfig> cameras = m_cameras->cameras();
    const bool withPasswords = m_passwords == Passwords::Included;
    QCoro::connect(onWorkerThread([cameras, store = m_cameras->credentialStore(), withPasswords, path] {
                       return exportFile(cameras, store, withPasswords, path);
                   }),
                   this, [this](const std::optional<QString> &failure) {
                       // Back on this object's thread: a failure shows its reason, success ends
                       // the export as written.
                       if (failure)
                           fail(*failure);
                       else
                           finish(true);
                   });
}

void CameraListExport::fail(const QString &message)
{
    // Without a parent window the failure is not shown, but the export still ends as unwritten.
    if (m_parent) {
        auto *alert = new QMessageBox(QMessageBox::Warning, QLatin1String(kExportTitle), message,
                                      QMessageBox::Ok, m_parent->window());
        alert->setTextFormat(Qt::PlainText);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
    }
    finish(false);
}

void CameraListExport::finish(bool written)
{
    Q_EMIT finished(written);
    // deleteLater rather than delete, because finish is reached from dialog signals and this
    // object's own lambdas while they are still running.
    deleteLater();
}

std::optional<QString> CameraListExport::writeFile(const QString &path, const QByteArray &bytes,
                                                   bool ownerOnly)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and leaves the file at path as it is until commit().
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Set on the temporary file while it is still empty, so the secrets are never readable by
    // others, not even for a moment; the rename keeps the permissions.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString reason = file.errorString();
        // Discards the temporary file, so the previous file at path stays as it was.
        file.cancelWriting();
        return reason;
    }
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    // Commit renames the temporary file over path; only then does the new content appear there.
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace daze
