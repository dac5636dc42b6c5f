#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace daze {

class CameraList;

// The settings' "Export Cameras…" and "Export Cameras with Passwords…": the camera list written
// as a comma-separated file the user picks in a save dialog (default name "Lumora-DAZE Cameras").
//
// The export with passwords asks first, reads the passwords (never taking a failed read for "no
// password") and writes the file readable by its owner only. The file is written whole or not at
// all, and a failure is shown over the window. One object per export, gone when it ends.
class CameraListExport : public QObject
{
    Q_OBJECT

public:
    enum class Passwords { LeftOut, Included };

    static constexpr auto kDefaultFileName = "Lumora-DAZE Cameras.csv";

    // Starts an export of the list's cameras as they are now, over `parent`'s window. Nothing
    // when there is no camera (both menu entries are disabled then: see canExport()).
    static CameraListExport *start(CameraList *cameras, Passwords passwords, QWidget *parent);
    static bool canExport(const CameraList &cameras);

    // Writes the bytes through a temporary file renamed over `path`, owner-only (0600) before any
    // byte is written when asked; the reason on failure.
    static std::optional<QString> writeFile(const QString &path, const QByteArray &bytes, bool ownerOnly);

Q_SIGNALS:
    // The export ended: written (true), or cancelled or failed (false; a failure was shown).
    void finished(bool written);

private:
    CameraListExport(CameraList *cameras, Passwords passwords, QWidget *parent);

    void confirm();
    void chooseFile();
    void write(const QString &path);
    void fail(const QString &message);
    void finish(bool written);

    QPointer<CameraList> m_cameras;
    Passwords m_passwords;
    QPointer<QWidget> m_parent;
    bool m_writing = false;
};

} // namespace daze
