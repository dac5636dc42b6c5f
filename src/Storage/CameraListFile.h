#pragma once

#include "Model/CameraConfig.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

namespace daze {

// The camera list as delimited text that a spreadsheet can write and read: one header row naming
// the columns, then one camera per row. Pure functions, no state; safe on any thread.
//
// The reader is forgiving (comma, semicolon or tab; UTF-8 or Windows-1252; comments, aliases,
// defaults per camera type; an "url" column standing for host, port, login and path) but every
// text that later reaches a socket or a request line is checked, and each rejected row is
// reported with its line number while the good rows around it are kept.
namespace CameraListFile {

// One camera read from a row, with the password (or a Lumora NVR's device token) the row gave.
struct Entry
{
    CameraConfig camera;
    // Absent when the row gave none or an empty one.
    std::optional<QString> password;

    bool operator==(const Entry &) const = default;
};

// Why one row was rejected. Also thrown by the reading of one row.
struct RowError
{
    int line = 0; // 1-based line of the text on which the row begins
    QString message; // a lower-case phrase without final full stop

    bool operator==(const RowError &) const = default;

    // "line 4: no host"
    QString text() const;
};

struct Parsed
{
    QList<Entry> entries; // in row order
    QList<RowError> errors; // in row order
};

// A file larger than this is refused before any of it is read: a camera list of thousands of
// cameras stays far below it, and a file picked or dropped by mistake is not pulled into memory.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// Every problem is a row error; the parse as a whole never fails.
Parsed parse(const QString &text);

// A camera's password, for the export with passwords; nothing when none is stored.
using PasswordLookup = std::function<std::optional<QString>(const QUuid &cameraId)>;

// The whole file text for the cameras in display order: 18 columns with a password lookup, 17
// (no "password" column) without. Comma-delimited, LF line ends, one LF after the last line.
QString exportText(const QList<CameraConfig> &cameras, const PasswordLookup &passwords = {});

// The key by which an import recognises a camera that is already configured: the device and the
// stream or channel on it, host compared without regard to case; names, logins and a recorder's
// port take no part.
QString identity(const CameraConfig &camera);

// The text of a file's bytes: UTF-8 with a leading byte-order mark dropped, else Windows-1252.
// Nothing when the bytes are neither (Windows-1252 leaves five byte values undefined).
std::optional<QString> decode(const QByteArray &bytes);

// The bytes a camera-list file is written as: UTF-8 without byte-order mark.
QByteArray encode(const QString &text);

// What became of reading one file from disk.
struct FileRead
{
    enum class Outcome {
        Read,
        Unreadable, // missing, not a regular file, unreadable, or neither UTF-8 nor Windows-1252
        TooLarge, // over kMaxFileBytes; nothing of it was read
    };
    Outcome outcome = Outcome::Unreadable;
    QString text; // when Read
};

// Reads and decodes one file, blocking: call it off the main thread. The size is checked before
// the bytes are read, and no more than the cap is ever read even if the file grows meanwhile.
FileRead readFile(const QString &path);

// The files of one import, read and parsed in order: every entry of every file, and the lines
// the import report lists under "Skipped" (row errors with the file name in front when there are
// several files, unreadable and oversized files). Blocking: call it off the main thread.
struct Loaded
{
    QList<Entry> entries;
    QStringList errorLines;
};
Loaded load(const QStringList &paths);

} // namespace CameraListFile
} // namespace daze
