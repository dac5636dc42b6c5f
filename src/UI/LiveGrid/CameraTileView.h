#pragma once

#include "Model/CameraConfig.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/LiveGrid/LiveGridParts.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <optional>

#include <QMenu>

namespace daze {

class CapsuleButton;
class CapsuleLabel;
class DetectionBadge;
class EmptyTileButton;
class StatusBadge;
class TalkController;
class VideoCameraSource;
class ZoomableVideo;

// One slot of the live grid. With a camera in the slot that has a running source it shows the
// camera's live video, zoomable, with an overlay along its top: the camera's name, what is
// being detected, talk and listen buttons and the connection status; a double-click focuses
// or unfocuses the slot. Otherwise it is an "Add Camera" button that places one of the
// cameras not yet in the layout, or asks for a new camera when every camera is placed.
//
// The tile keeps no model of its own: it reads the model's parts (LiveGridParts), the slot's
// source, the detection monitor and the talk controller, follows their change signals, and every
// action is a call on one of the parts. Texts from cameras are drawn as plain text.
class CameraTileView : public QWidget
{
    Q_OBJECT

public:
    CameraTileView(LiveGridParts parts, int slot, bool isFocused, QWidget *parent = nullptr);
    ~CameraTileView() override;

    int slot() const { return m_slot; }
    bool isFocused() const { return m_isFocused; }

    // The occupied form: a camera and its source; none when the tile is the empty form.
    bool isOccupied() const { return m_camera.has_value(); }
    const std::optional<CameraConfig> &camera() const { return m_camera; }
    VideoCameraSource *source() const { return m_source; }

    // The grid no longer shows this tile: from now on it follows nothing and its video takes no
    // frames, so that it cannot take its source's frames back from the tile now showing the slot
    // while it waits to be deleted.
    void retire();

    // A drag the tile accepts is over it: the border takes the accent colour. Set by the drop
    // handling.
    void setDropTargeted(bool targeted);
    bool isDropTargeted() const { return m_dropTargeted; }

    // The pieces, for the tile's actions and for tests; null when the current form lacks them.
    ZoomableVideo *video() const { return m_video; }
    CapsuleLabel *nameCapsule() const { return m_name; }
    DetectionBadge *detectionBadge() const { return m_detection; }
    CapsuleButton *talkButton() const { return m_talk; }
    CapsuleButton *listenButton() const { return m_listen; }
    StatusBadge *statusBadge() const { return m_status; }
    EmptyTileButton *addButton() const { return m_addButton; }
    // The list of unplaced cameras, while it is open.
    QMenu *assignMenu() const { return m_assignMenu; }
    bool isShowingAssignMenu() const;

    // What the talk and listen buttons show for a camera.
    struct ButtonLook
    {
        QString symbol;
        QColor fill;
        QColor symbolColour;
        QString toolTip;
    };
    static ButtonLook talkLook(const TalkController &talk, const QUuid &cameraID);
    static ButtonLook listenLook(bool isListening, const QColor &accent);

    // The border: 3 points of accent colour while focused or a drop target, else a faint line.
    int borderWidth() const;
    QColor borderColour() const;

Q_SIGNALS:
    // The tile switched between its occupied and empty forms, or to another camera or source.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    class Frame;

    // Reads the slot's camera and source and shows the matching form.
    void refresh();
    void showOccupied(const CameraConfig &camera, VideoCameraSource *source);
    void showEmpty();
    void retireOccupied();
    void retireEmpty();
    // Brings the overlay in line with the model, the source, the monitor and the controller.
    void updateOverlay();
    void layoutOverlay();
    void addClicked();

    const LiveGridParts m_parts;
    const int m_slot;
    const bool m_isFocused;
    bool m_dropTargeted = false;

    std::optional<CameraConfig> m_camera;
    QPointer<VideoCameraSource> m_source;
    QList<QMetaObject::Connection> m_sourceWatches;

    ZoomableVideo *m_video = nullptr;
    CapsuleLabel *m_name = nullptr;
    DetectionBadge *m_detection = nullptr;
    CapsuleButton *m_talk = nullptr;
    CapsuleButton *m_listen = nullptr;
    StatusBadge *m_status = nullptr;
    EmptyTileButton *m_addButton = nullptr;
    QPointer<QMenu> m_assignMenu;
    Frame *m_frame;
};

} // namespace daze
