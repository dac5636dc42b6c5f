/*
 * Turns one widget into a drop zone for camera-list files through an event filter, and sends every
 * way of importing into startImport(): drops on the content, files handed on by tiles through of()
 * and importCameraFiles(), and files chosen in the panel. startImport() awaits the asynchronous
 * import and passes any report to showReport(), which reuses the alert while one is open and emits
 * reportShown. The panel and the alert are each held in a guarded pointer, so a second request
 * raises or updates the one on screen instead of opening another.
 */
#include "UI/CameraLists/CameraListDropTarget.h"

#include "UI/CameraLists/CameraListImport.h"

#include <QCoroTask>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QWidget>

namespace daze {

namespace {

const char *const kTitle = "Import Cameras";

} // namespace

CameraListDropTarget::CameraListDropTarget(CameraList *cameras, LayoutBook *layouts, QWidget *content)
    : QObject(content)
    , m_cameras(cameras)
    , m_layouts(layouts)
    , m_content(content)
{
    // Without this the widget is never sent the drag events the filter looks at.
    content->setAcceptDrops(true);
    content->installEventFilter(this);
}

bool CameraListDropTarget::carriesFiles(const QMimeData *mime)
{
    return mime && mime->hasUrls() && !CameraListImport::localFilePaths(mime->urls()).isEmpty();
}

bool CameraListDropTarget::eventFilter(QObject *watched, QEvent *event)
{
    // Only the content's own events are handled; events sent to its children pass through
    // untouched.
    if (watched != m_content)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both event types.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!carriesFiles(drag->mimeData()))
            return false; // refused here; the content's own handling decides
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (!carriesFiles(drop->mimeData()))
            return false;
        // The drop is accepted before the import starts; the import runs asynchronously, so the
        // event returns at once.
        drop->acceptProposedAction();
        importFiles(drop->mimeData()->urls());
        return true;
    }
    default:
        return false;
    }
}

bool CameraListDropTarget::importFiles(const QList<QUrl> &urls)
{
    const QStringList paths = CameraListImport::localFilePaths(urls);
    if (paths.isEmpty())
        return false;
    startImport(paths);
    return true;
}

void CameraListDropTarget::startImport(const QStringList &paths)
{
    QCoro::connect(CameraListImport::importFiles(m_cameras, m_layouts, paths), this,
                   [this](const std::optional<QString> &report) {
                       // An empty optional means the model went away while the files were read,
                       // and nothing is shown.
                       if (report)
                           showReport(*report);
                   });
}

void CameraListDropTarget::openImportPanel()
{
    if (!m_content)
        return;
    // Only one panel at a time: a second request raises the open one.
    if (m_panel) {
        m_panel->raise();
        return;
    }
    auto *panel = new QFileDialog(m_content->window(), QLatin1String(kTitle));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFiles);
    // Comma- and tab-separated text, plain text, any text.
    panel->setNameFilters(
        { QStringLiteral("Camera lists (*.csv *.tsv *.tab *.txt *.text)"), QStringLiteral("All files (*)") });
    connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList &paths) {
        if (!paths.isEmpty())
            startImport(paths);
    });
    // The guarded pointer clears itself when the panel deletes itself on close, so a later request
    // opens a new panel.
    m_panel = panel;
    panel->open();
}

void CameraListDropTarget::showReport(const QString &text)
{
    // Kept for report() until the finished handler below clears it, whether a new alert opens or
    // an open one is updated.
    m_report = text;
    if (m_alert) {
        // A later import replaces the report still on screen.
        m_alert->setText(text);
    } else if (m_content) {
        // Without a content there is no window to show the alert over, so only the signal goes
        // out.
        auto *alert = new QMessageBox(QMessageBox::NoIcon, QLatin1String(kTitle), text, QMessageBox::Ok,
                                      m_content->window());
        // File names and cells are shown as they are, never as markup.
        alert->setTextFormat(Qt::PlainText);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        // OK and every other way of closing it clear the report.
        connect(alert, &QMessageBox::finished, this, [this] { m_report.clear(); });
        m_alert = alert;
        alert->open();
    }
    Q_EMIT reportShown(text);
}

CameraListDropTarget *CameraListDropTarget::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        // Direct children only, so each widget on the way up is asked just for targets attached to
        // itself; when one widget carries several, the last one found is used.
        const auto targets = w->findChildren<CameraListDropTarget *>(QString(), Qt::FindDirectChildrenOnly);
        if (!targets.isEmpty())
            return targets.last();
    }
    return nullptr;
}

bool CameraListDropTarget::importCameraFiles(const QWidget *from, const QList<QUrl> &urls)
{
    CameraListDropTarget *target = of(from);
    // False when no target is found, so the calling tile keeps the drop as its own kind.
    return target && target->importFiles(urls);
}

} // namespace daze
