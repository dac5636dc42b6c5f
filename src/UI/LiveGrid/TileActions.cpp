/*
 * Gives a camera tile its context menu, snapshot saving and drag and drop by filtering the tile's
 * events. TileActions is parented to the tile, so it goes away with the tile. The filter sends
 * context-menu requests to makeContextMenu and left-button drags to startDrag. Drag and drop
 * events go to setDropTargeted and handleDrop. Every menu action and drop ends in a call on a
 * model part or on the main window. Drops defer that call to the event loop and carry only slot
 * numbers or URLs, so rebuilding the tiles in between does no harm.
 */
#include "UI/LiveGrid/TileActions.h"

#include "App/CameraList.h"
#include "App/CapabilityProbe.h"
#include "App/DetectionMonitor.h"
#include "App/LayoutBook.h"
#include "App/LiveView.h"
#include "App/TalkController.h"
#include "Media/Snapshot.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/CameraLists/CameraListDropTarget.h"
#include "UI/LiveGrid/CameraTileView.h"
#include "UI/MainWindow.h"
#include "UI/Widgets/Icons.h"
#include "UI/Widgets/MenuText.h"
#include "UI/Widgets/PlaybackEventKindStyle.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace daze {

namespace {

// The widest the drag picture gets; a narrower tile keeps its own width.
constexpr int kDragPictureWidth = 160;

// Where the save dialog starts: the user's pictures folder when there is one. A folder that
// does not exist would leave the dialog in the process's working directory.
QString snapshotFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return !pictures.isEmpty() && QDir(pictures).exists() ? pictures : QDir::homePath();
}

} // namespace

TileActions::TileActions(CameraTileView &tile, LiveGridParts parts)
    : QObject(&tile)
    , m_tile(tile)
    , m_parts(parts)
{
    // Without this, the tile would receive no DragEnter or Drop events for the filter to see.
    tile.setAcceptDrops(true);
    // The filter sees the tile's events before the tile does. eventFilter decides which of them it
    // consumes.
    tile.installEventFilter(this);
}

std::optional<CameraConfig> TileActions::camera() const
{
    // What the tile shows, not what the slot holds: a slot whose camera has no running source
    // shows the empty tile, and offers only what the empty tile offers.
    return m_tile.camera();
}

// --- Context menu ----------------------------------------------------------------------------

QMenu *TileActions::makeContextMenu()
{
    auto *menu = new QMenu(&m_tile);
    // Each request builds a fresh menu that deletes itself on close, so its actions and the ids
    // they capture last for only one showing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (const std::optional<CameraConfig> shown = camera())
        fillOccupiedMenu(menu, *shown);
    else
        addChooser(menu, std::nullopt);
    return menu;
}

void TileActions::fillOccupiedMenu(QMenu *menu, const CameraConfig &camera)
{
    const QUuid id = camera.id;
    // The iterator is checked against cend before it is used; a camera without an entry gets no
    // Camera Controls item.
    const auto features = m_parts.capabilities.ptzFeatures().constFind(id);
    // Presets, speed or talk alone give the control window nothing to drive.
    if (features != m_parts.capabilities.ptzFeatures().cend() && features->offersControls()) {
        connect(menu->addAction(QStringLiteral("Camera Controls…")), &QAction::triggered, this,
                [this, id] { openCameraControls(id); });
        menu->addSeparator();
    }
    // Only a camera on the NVR-channel transport gets the Alerts submenu.
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport)) {
        addAlerts(menu, id);
        menu->addSeparator();
    }
    addChooser(menu, id);
    menu->addSeparator();

    VideoCameraSource *source = m_tile.source();
    // Listen is offered only when the shown source reports an audio format. Its label reflects
    // whether this camera is the one being listened to at the moment the menu is built.
    if (source && source->audioFormat()) {
        const bool listening = m_parts.live.listeningCameraID() == id;
        QAction *listen
            = menu->addAction(listening ? QStringLiteral("Stop Listening") : QStringLiteral("Listen"));
        // listening is captured when the menu is built. Triggering sends nullopt to stop or this
        // id to start, even if listening changed while the menu was open.
        connect(listen, &QAction::triggered, this, [this, id, listening] {
            m_parts.live.listen(listening ? std::nullopt : std::optional<QUuid>(id));
        });
    }
    if (m_parts.live.canTalk(id)) {
        QAction *talk = menu->addAction(m_parts.talk.isTalking(id) ? QStringLiteral("Stop Talking")
                                                                   : QStringLiteral("Talk"));
        connect(talk, &QAction::triggered, this, [this, id] { m_parts.live.toggleTalk(id); });
    }
    connect(menu->addAction(QStringLiteral("Save Snapshot…")), &QAction::triggered, this,
            &TileActions::saveSnapshot);
    QAction *remove = menu->addAction(QStringLiteral("Remove from grid"));
    // The slot is captured, not the camera, so the action clears whatever the slot holds when it
    // is triggered.
    const int slot = m_tile.slot();
    connect(remove, &QAction::triggered, this, [this, slot] { m_parts.layouts.clearSlot(slot); });
}

void TileActions::addChooser(QMenu *menu, const std::optional<QUuid> &current)
{
    // From an occupied tile the submenu is titled "Camera" and checkmarks the shown camera. From
    // the empty tile it is "Add Camera", and no camera matches the empty current id, so nothing is
    // marked.
    QMenu *chooser = menu->addMenu(current ? QStringLiteral("Camera") : QStringLiteral("Add Camera"));
    const QIcon checkmark = Icons::icon(u"checkmark");
    const int slot = m_tile.slot();
    // Every camera is listed, placed or not, and choosing one assigns it to this tile's slot.
    for (const CameraConfig &camera : m_parts.cameras.cameras()) {
        QAction *item = chooser->addAction(menuText(camera.name));
        if (camera.id == current)
            item->setIcon(checkmark);
        const QUuid id = camera.id;
        connect(item, &QAction::triggered, this, [this, id, slot] { m_parts.layouts.assign(id, slot); });
    }
    // With no cameras at all, the submenu still appears but is disabled.
    chooser->setEnabled(!m_parts.cameras.cameras().isEmpty());
}

void TileActions::addAlerts(QMenu *menu, const QUuid &cameraID)
{
    QMenu *alerts = menu->addMenu(QStringLiteral("Alerts"));
    // The checkmarks reflect the alerts as they were when the menu opened.
    const DetectionMonitor::Kinds chosen = m_parts.detections.alerts(cameraID);
    for (PlaybackEvent::Kind kind : kAllPlaybackEventKinds) {
        QAction *toggle = alerts->addAction(PlaybackEventKindStyle::label(kind));
        toggle->setCheckable(true);
        toggle->setChecked(chosen.contains(kind));
        // toggled fires on each change of the check and passes the new state straight to setAlert
        // for this kind and camera.
        connect(toggle, &QAction::toggled, this,
                [this, kind, cameraID](bool on) { m_parts.detections.setAlert(kind, on, cameraID); });
    }
}

void TileActions::openCameraControls(const QUuid &cameraID)
{
    // Does nothing when the tile's top-level window is not a MainWindow.
    if (auto *main = qobject_cast<MainWindow *>(m_tile.window()))
        main->openCameraControls(cameraID);
}

// --- Snapshot --------------------------------------------------------------------------------

QString TileActions::snapshotFileName(const QString &cameraName, const QDateTime &time)
{
    QString name = cameraName;
    // Slashes, backslashes and control characters become '-', so the name cannot add folders to
    // the path. For example, "Gate/North" becomes "Gate-North", followed by a space, the time as
    // yyyy-MM-dd HH.mm.ss, and ".png"; dots stand in the time where colons would be.
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('-');
    }
    return name + QLatin1Char(' ') + time.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"))
        + QStringLiteral(".png");
}

void TileActions::saveSnapshot()
{
    const std::optional<CameraConfig> shown = camera();
    VideoCameraSource *source = m_tile.source();
    // Nothing happens for the empty tile or when the source has gone.
    if (!shown || !source)
        return;
    // The frame is taken now, before any dialog opens, so the saved picture is the one shown when
    // the user asked.
    const std::optional<VideoFrame> frame = source->latestFrame();
    if (!frame)
        return;
    QByteArray png;
    try {
        // Encoding happens before the dialog opens, so a frame that cannot be encoded opens no
        // dialog at all.
        png = Snapshot::pngData(*frame);
    } catch (const Snapshot::SnapshotError &) {
        // Nothing to offer: no message either.
        return;
    }

    // A dialog of its own, not blocking the window: the grid keeps running meanwhile.
    auto *dialog = new QFileDialog(m_tile.window(), QStringLiteral("Save Snapshot"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setMimeTypeFilters({ QStringLiteral("image/png") });
    dialog->setDefaultSuffix(QStringLiteral("png"));
    dialog->setDirectory(snapshotFolder());
    dialog->selectFile(snapshotFileName(shown->name, QDateTime::currentDateTime()));
    // The PNG bytes are captured by value. The dialog is the connection's context, so the write
    // runs only while the dialog exists.
    connect(dialog, &QFileDialog::fileSelected, dialog, [png](const QString &path) {
        // A failed write is not reported.
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and replaces the target only on commit. A short or
        // failed write is never committed, so any existing file stays as it was.
        if (file.open(QIODevice::WriteOnly) && file.write(png) == png.size())
            file.commit();
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// --- Drag and drop ---------------------------------------------------------------------------

std::optional<int> TileActions::slotNumber(const QString &text)
{
    // Accepts an optional sign followed only by ASCII digits: "12", "+3" and "-0" pass, while "",
    // "+", " 3" and "3a" fail.
    if (text.isEmpty())
        return std::nullopt;
    // digits here is the index where the digits start: 1 after a sign, else 0.
    qsizetype digits = text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-') ? 1 : 0;
    if (digits == text.size())
        return std::nullopt;
    for (qsizetype i = digits; i < text.size(); ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    // A number beyond a slot's range would wrap into some other slot.
    bool ok = false;
    // toInt fails on overflow, so a digit string too long for an int yields none.
    const int slot = text.toInt(&ok, 10);
    return ok ? std::optional<int>(slot) : std::nullopt;
}

QMimeData *TileActions::dragData(int slot)
{
    auto *data = new QMimeData;
    // The dragged tile's slot travels as plain text, and handleDrop reads it back with slotNumber.
    // startDrag hands the new object to the QDrag, which takes ownership.
    data->setText(QString::number(slot));
    return data;
}

QList<QUrl> TileActions::localFiles(const QMimeData &data)
{
    QList<QUrl> files;
    // Non-local URLs are left out, so a drop of only web links yields an empty list.
    for (const QUrl &url : data.urls()) {
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

TileActions::ImportCameraFiles TileActions::importCameraFiles() const
{
    // An import already held in m_import takes precedence over one found from the tile's window.
    if (m_import)
        return m_import;
    // The import of the window (or sheet) the tile is in.
    if (CameraListDropTarget *target = CameraListDropTarget::of(&m_tile)) {
        // The target is held through a QPointer, so an import that runs after the target is
        // deleted does nothing.
        return [target = QPointer<CameraListDropTarget>(target)](const QList<QUrl> &files) {
            if (target)
                target->importFiles(files);
        };
    }
    return {};
}

bool TileActions::handleDrop(const QMimeData &data)
{
    // Files come first: a drop with local file URLs imports them and swaps nothing, even if it
    // also carries text. Without an import, or without local files, the text is considered
    // instead.
    if (const ImportCameraFiles import = importCameraFiles()) {
        const QList<QUrl> files = localFiles(data);
        if (!files.isEmpty()) {
            // After the drop has ended: the import may show its report.
            QMetaObject::invokeMethod(
                &m_parts.cameras, [import, files] { import(files); }, Qt::QueuedConnection);
            return true;
        }
    }
    // Returning false makes the drop ignored, for example a drop of only non-local URLs.
    if (!data.hasText())
        return false;
    // Accepted whatever the text says; only a slot number does anything. The swap waits until
    // the drop is over, and uses slot numbers only: the tiles may be rebuilt meanwhile.
    if (const std::optional<int> from = slotNumber(data.text())) {
        // Only the layout book and two numbers are captured, never the tile, so the queued swap
        // still runs if this tile is deleted first.
        LayoutBook *layouts = &m_parts.layouts;
        const int to = m_tile.slot();
        QMetaObject::invokeMethod(
            layouts, [layouts, from = *from, to] { layouts->swapSlots(from, to); }, Qt::QueuedConnection);
    }
    return true;
}

void TileActions::startDrag()
{
    // The drag is parented to the tile, and exec below runs its own event loop until the drop
    // ends.
    auto *drag = new QDrag(&m_tile);
    drag->setMimeData(dragData(m_tile.slot()));
    // grab renders the tile as it looks now, child widgets included.
    const QPixmap picture = m_tile.grab();
    if (!picture.isNull())
        drag->setPixmap(
            picture.scaledToWidth(std::min(kDragPictureWidth, picture.width()), Qt::SmoothTransformation));
    // Move and copy are both allowed, with move preferred. The result is not used, since the drop
    // side queues the swap itself.
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
}

bool TileActions::eventFilter(QObject *watched, QEvent *event)
{
    // Only events of this tile are handled; anything else passes through untouched.
    if (watched != &m_tile)
        return false;
    switch (event->type()) {
    case QEvent::ContextMenu: {
        auto *request = static_cast<QContextMenuEvent *>(event);
        // The menu is popped up rather than run with exec, so the filter returns at once and the
        // menu deletes itself on close. Returning true keeps the tile from seeing the request.
        makeContextMenu()->popup(request->globalPos());
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto *press = static_cast<QMouseEvent *>(event);
        // The press is recorded only for a left button on a tile with a camera. Returning false
        // passes the press on to the tile.
        if (press->button() == Qt::LeftButton && camera())
            m_pressPosition = press->position().toPoint();
        return false;
    }
    case QEvent::MouseMove: {
        auto *move = static_cast<QMouseEvent *>(event);
        // Example: with a start distance of 10, a move from (5,5) to (12,9) has a Manhattan length
        // of 7 + 4 = 11 and starts a drag.
        if (m_pressPosition && (move->buttons() & Qt::LeftButton)
            && (move->position().toPoint() - *m_pressPosition).manhattanLength()
                >= QApplication::startDragDistance()) {
            // The press is forgotten first, so one press starts at most one drag. The camera is
            // checked again because the tile may have switched to its empty form since the press.
            m_pressPosition.reset();
            // Only a tile with a camera can be dragged.
            if (camera())
                startDrag();
            // Once the threshold is passed, the move is kept from the tile.
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease:
        m_pressPosition.reset();
        return false;
    case QEvent::DragEnter: {
        auto *enter = static_cast<QDragEnterEvent *>(event);
        const QMimeData *data = enter->mimeData();
        // Any text or URLs are accepted here; handleDrop decides whether they do anything. Both
        // branches consume the event.
        if (data && (data->hasText() || data->hasUrls())) {
            enter->acceptProposedAction();
            m_tile.setDropTargeted(true);
        } else {
            enter->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        // Clears the accent border that DragEnter set.
        m_tile.setDropTargeted(false);
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // The border is cleared before the drop is handled, whatever the outcome.
        m_tile.setDropTargeted(false);
        if (drop->mimeData() && handleDrop(*drop->mimeData()))
            drop->acceptProposedAction();
        else
            drop->ignore();
        return true;
    }
    default:
        return false;
    }
}

} // namespace daze
