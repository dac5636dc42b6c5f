#pragma once

#include "App/CameraList.h"
#include "App/LayoutBook.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace daze {

// Camera-list files into the model, and the short report the user sees afterwards.
namespace CameraListImport {

// Reads and parses the files on a worker thread (the main thread goes on meanwhile), then hands
// every entry of every file, in order, to CameraList::importCameras in one call and returns the
// report (the layout book tells which new cameras sit in no tile). Nothing when the model went
// away while the files were read. Main thread.
QCoro::Task<std::optional<QString>> importFiles(QPointer<CameraList> cameras, QPointer<LayoutBook> layouts,
                                                QStringList paths);

// The report: the count of cameras added, of duplicates, the hint to put new cameras in tiles
// when some sit in none, a line when passwords could not be stored, then up to eight of the
// skipped rows and files.
QString report(const CameraList::ImportResult &result, const QStringList &errorLines, bool someOutsideTiles);

// The paths of the URLs that name local files ("file:" without a host other than localhost);
// anything else (web links, remote shares) is left out.
QStringList localFilePaths(const QList<QUrl> &urls);

} // namespace CameraListImport
} // namespace daze
