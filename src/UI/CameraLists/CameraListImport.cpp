/*
 * Carries out the import as a coroutine: the files are parsed on a worker thread, all entries go
 * to the camera list in a single call, and the layout book's slot assignments decide whether the
 * report adds the hint about tiles. report() turns the import result and the parser's error lines
 * into the text the user sees, and localFilePaths() filters dropped or chosen URLs down to paths
 * on this machine.
 */
#include "UI/CameraLists/CameraListImport.h"

#include "Base/WorkerTask.h"
#include "Storage/CameraListFile.h"

#include <QSet>

namespace daze::CameraListImport {

namespace {

// The header promises "up to eight" skipped rows; further ones are summed up by an ellipsis line.
constexpr qsizetype kShownErrorLines = 8;

} // namespace

QCoro::Task<std::optional<QString>> importFiles(QPointer<CameraList> cameras, QPointer<LayoutBook> layouts,
                                                QStringList paths)
{
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto loading = onWorkerThread([paths] { return CameraListFile::load(paths); });
    const CameraListFile::Loaded loaded = co_await loading;
    // The coroutine resumes whenever the worker is done; the guarded pointers tell whether the
    // models still exist then.
    if (!cameras || !layouts)
        co_return std::nullopt;
    const CameraList::ImportResult result = cameras->importCameras(loaded.entries);
    QSet<QUuid> placed;
    const LayoutBook::SlotMap assignments = layouts->slotAssignments();
    // Every camera id that sits in some slot of the layout book goes into placed.
    for (const QUuid &id : assignments)
        placed.insert(id);
    bool someOutsideTiles = false;
    // True as soon as one added camera is in no slot: adding A and B where only A has a tile gives
    // true.
    for (const CameraConfig &camera : result.added)
        someOutsideTiles = someOutsideTiles || !placed.contains(camera.id);
    co_return report(result, loaded.errorLines, someOutsideTiles);
}

QString report(const CameraList::ImportResult &result, const QStringList &errorLines, bool someOutsideTiles)
{
    QStringList lines;
    const qsizetype added = result.added.size();
    // Zero gets its own sentence and one the singular, instead of "Added 0 cameras." or "Added 1
    // cameras.".
    if (added == 0)
        lines.append(QStringLiteral("No cameras added."));
    else if (added == 1)
        lines.append(QStringLiteral("Added 1 camera."));
    else
        lines.append(QStringLiteral("Added %1 cameras.").arg(added));

    if (result.duplicates == 1)
        lines.append(QStringLiteral("1 was already in the list."));
    else if (result.duplicates > 1)
        lines.append(QStringLiteral("%1 were already in the list.").arg(result.duplicates));

    if (someOutsideTiles)
        lines.append(QStringLiteral("Put them in tiles with Fill Empty Tiles or from an empty tile."));

    // The cameras are in the list, but a camera without its password would fail to connect
    // with no hint why: say so.
    if (result.passwordFailure) {
        // The count names the cameras whose password failed, and the message comes from the
        // failure itself.
        const qsizetype count = result.passwordsNotStored.size();
        lines.append((count == 1 ? QStringLiteral("1 password couldn't be stored: ")
                                 : QStringLiteral("%1 passwords couldn't be stored: ").arg(count))
                     + result.passwordFailure->message);
    }

    if (!errorLines.isEmpty()) {
        // An empty line sets the skipped rows apart from the summary above.
        lines.append(QString());
        lines.append(errorLines.size() == 1 ? QStringLiteral("Skipped:")
                                            : QStringLiteral("Skipped %1 rows:").arg(errorLines.size()));
        // Example: 11 error lines give "Skipped 11 rows:", the first eight lines, then "…".
        lines.append(errorLines.mid(0, kShownErrorLines));
        if (errorLines.size() > kShownErrorLines)
            lines.append(QStringLiteral("…"));
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList localFilePaths(const QList<QUrl> &urls)
{
    QStringList paths;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        // "file://server/share/x" names another machine's file: not ours to read.
        QUrl local = url;
        // A host of "localhost", in any case, is cleared so the URL counts as local; any other
        // host is skipped below.
        if (local.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
            local.setHost(QString());
        if (!local.host().isEmpty())
            continue;
        const QString path = local.toLocalFile();
        // A URL whose local path comes out empty is left out.
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

} // namespace daze::CameraListImport
