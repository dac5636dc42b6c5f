#pragma once

#include "Model/CameraConfig.h"
#include "UI/LiveGrid/LiveGridParts.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QUrl>

#include <functional>
#include <optional>

class QMenu;
class QMimeData;

namespace daze {

class CameraTileView;

// Everything a user does to a camera tile besides its overlay buttons and its double-click: the
// context menu (camera controls, detection alerts, the camera chooser, listen, talk, snapshot,
// remove from grid), dragging an occupied tile, and drops onto any tile: another tile's slot
// number swaps the two slots, camera-list files are imported.
//
// It watches its tile's events and keeps no state beyond a press in progress: menus are built
// from the model's parts when shown, and every action is a call on one of them, except the snapshot, which
// writes a file the user chooses.
class TileActions : public QObject
{
    Q_OBJECT

public:
    // Imports dropped camera-list files; runs on the main thread.
    using ImportCameraFiles = std::function<void(const QList<QUrl> &files)>;

    TileActions(CameraTileView &tile, LiveGridParts parts);

    // The context menu as it would be shown now, owned by the tile and deleted when it closes:
    // the chooser alone for an empty slot, the full menu for a slot with a camera.
    QMenu *makeContextMenu();

    // The tile's picture as a PNG file: a save dialog suggests snapshotFileName() and the file is
    // written when the user confirms. Nothing happens (no dialog) when the source has no frame
    // yet or it cannot be encoded. The picture and the time are those of this call.
    void saveSnapshot();

    // Takes a drop on the tile; returns whether it was accepted.
    bool handleDrop(const QMimeData &data);

    // The name a snapshot is suggested under: "<camera name> yyyy-MM-dd HH.mm.ss.png", local
    // time. Path separators and control characters in the name become "-", so a camera name
    // never chooses the folder.
    static QString snapshotFileName(const QString &cameraName, const QDateTime &time);
    // The slot number of a dragged tile: a whole decimal integer, optionally signed; nothing for
    // anything else, or for a number no slot can have.
    static std::optional<int> slotNumber(const QString &text);
    // What a dragged tile carries: its slot number in decimal digits, as plain text.
    static QMimeData *dragData(int slot);
    // The local files among dropped URLs; links to anything else are not files to import.
    static QList<QUrl> localFiles(const QMimeData &data);

    // How this tile imports dropped files; unset, the camera-list drop target of the window it
    // is in takes them (CameraListDropTarget::of).
    void setImportCameraFiles(ImportCameraFiles import) { m_import = std::move(import); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::optional<CameraConfig> camera() const;
    void fillOccupiedMenu(QMenu *menu, const CameraConfig &camera);
    void addChooser(QMenu *menu, const std::optional<QUuid> &current);
    void addAlerts(QMenu *menu, const QUuid &cameraID);
    void openCameraControls(const QUuid &cameraID);
    void startDrag();
    ImportCameraFiles importCameraFiles() const;

    CameraTileView &m_tile;
    const LiveGridParts m_parts;
    ImportCameraFiles m_import;
    std::optional<QPoint> m_pressPosition;
};

} // namespace daze
