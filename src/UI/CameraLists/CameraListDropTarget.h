#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

class QFileDialog;
class QMessageBox;
class QMimeData;
class QWidget;

namespace daze {

class CameraList;
class LayoutBook;

// Makes a window's content take camera-list files: files dropped on it (anywhere no child takes
// the drop itself), files a tile hands on, and files chosen in the import panel are imported into
// the model, and the report is shown over the window in an "Import Cameras" alert.
//
// The main window attaches one to its whole content and never opens the panel; the settings sheet
// attaches one to its content and opens the panel from "Import Cameras…". Only local files are
// taken: a drop of anything else (a web link, text) is refused and left to whoever is below.
// Files are read on a worker thread; the window stays responsive meanwhile. Main thread only.
class CameraListDropTarget : public QObject
{
    Q_OBJECT

public:
    // Becomes a child of `content` and lives as long as it; content starts accepting drops.
    CameraListDropTarget(CameraList *cameras, LayoutBook *layouts, QWidget *content);

    // The import action of everything inside the content: imports the local files among the URLs
    // and shows the report. Returns whether there was a local file to import.
    bool importFiles(const QList<QUrl> &urls);
    // Shows the import panel (several files at once); what it chooses is imported.
    void openImportPanel();

    // The report being shown; empty while none is.
    QString report() const { return m_report; }
    QWidget *content() const { return m_content; }

    // The target whose content holds `widget` (the nearest one, looking from the widget up):
    // how a tile that takes a drop itself finds the import action. Null when there is none.
    static CameraListDropTarget *of(const QWidget *widget);
    // For a tile's own drop handling: hands the local files among the URLs to the target of
    // `from`. False when there is no target or no local file, so the tile can treat the drop as
    // its own kind (text dropped on a tile is a slot number, never a camera list).
    static bool importCameraFiles(const QWidget *from, const QList<QUrl> &urls);
    // Whether a drag carries camera-list files: at least one local file URL.
    static bool carriesFiles(const QMimeData *mime);

Q_SIGNALS:
    // An import finished and its report is being shown.
    void reportShown(const QString &report);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startImport(const QStringList &paths);
    void showReport(const QString &text);

    QPointer<CameraList> m_cameras;
    QPointer<LayoutBook> m_layouts;
    QPointer<QWidget> m_content;
    QPointer<QMessageBox> m_alert;
    QPointer<QFileDialog> m_panel;
    QString m_report;
};

} // namespace daze
