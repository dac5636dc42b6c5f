/*
 * Shows one slot of the live grid in one of two forms. The occupied form is a zoomable video of
 * the slot's camera, with name, detection, talk, listen and status pieces along the top. The empty
 * form is a button that offers the unplaced cameras. refresh() picks the form from the layout
 * book's camera and the live view's source, and model signals rerun either refresh() or only
 * updateOverlay(). The pieces of a dropped form are hidden at once and deleted later, a Frame
 * child kept on top draws the rounded corners and border, and retire() cuts the tile off from the
 * model before its owner discards it.
 */
#include "UI/LiveGrid/CameraTileView.h"

#include "App/CameraList.h"
#include "App/CapabilityProbe.h"
#include "App/DetectionMonitor.h"
#include "App/LayoutBook.h"
#include "App/LiveView.h"
#include "App/TalkController.h"
#include "Streaming/VideoCameraSource.h"
#include "UI/LiveGrid/CachedPicture.h"
#include "UI/LiveGrid/DetectionBadge.h"
#include "UI/LiveGrid/EmptyTileButton.h"
#include "UI/LiveGrid/StatusBadge.h"
#include "UI/LiveGrid/TileActions.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/Widgets/CapsuleButton.h"
#include "UI/Widgets/CapsuleLabel.h"
#include "UI/Widgets/Icons.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace daze {

namespace {

constexpr double kCornerRadius = 6;
constexpr int kOverlayPadding = 6;
constexpr int kOverlaySpacing = 6;
constexpr int kAssignMenuMinimumWidth = 180;

// A camera name as a menu item: '&' would start a keyboard accelerator and a tab would split
// off a shortcut column.
QString menuText(QString name)
{
    // A doubled ampersand shows one literal '&': "Front & Back" becomes "Front && Back".
    name.replace(QLatin1Char('&'), QStringLiteral("&&"));
    name.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return name;
}

} // namespace

// Drawn over everything else of the tile: the rounded corners (filled with the colour behind
// the tile, so the video appears clipped to them) and the border. Takes no input.
//
// It lies over the video, so Qt repaints it with every frame: the drawing is kept as a picture
// and each repaint copies only its edges and corners, the rest of it being transparent.
class CameraTileView::Frame : public QWidget
{
public:
    explicit Frame(CameraTileView *tile)
        : QWidget(tile)
        , m_tile(tile)
    {
        // Clicks pass through to the video and buttons beneath, and the translucent background
        // lets everything outside the corners and border show through.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The corners take the window colour of the widget behind the tile, or the tile's own
        // palette colour when it has no parent.
        const QWidget *behind = m_tile->parentWidget();
        const QColor corner = (behind ? behind : m_tile)->palette().color(QPalette::Window);
        const int width = m_tile->borderWidth();
        const QColor border = m_tile->borderColour();
        // A change of corner colour, border width or border colour drops the kept picture; a new
        // size or ratio is handled by CachedPicture itself.
        if (corner != m_corner || width != m_width || border != m_border) {
            m_corner = corner;
            m_width = width;
            m_border = border;
            m_picture.invalidate();
        }
        const QPixmap &picture = m_picture.get(size(), devicePixelRatioF(), [&](QPainter &painter) {
            painter.setRenderHint(QPainter::Antialiasing);
            const QRectF bounds(rect());
            QPainterPath outside;
            outside.addRect(bounds);
            QPainterPath rounded;
            rounded.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
            // The full rectangle minus the rounded one leaves only the four corner slivers.
            painter.fillPath(outside.subtracted(rounded), m_corner);
            painter.setPen(QPen(m_border, m_width));
            painter.setBrush(Qt::NoBrush);
            // A pen is centred on its path, so insetting by half the width keeps the whole stroke
            // inside the widget: width 3 gives an inset of 1.5 and a radius of 4.5.
            const double inset = m_width / 2.0;
            painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), kCornerRadius - inset,
                                    kCornerRadius - inset);
        });

        QPainter painter(this);
        // The picture is in device pixels, so each logical rectangle is scaled by the ratio; at
        // ratio 2, a 10×10 corner reads a 20×20 part of the picture.
        const qreal ratio = picture.devicePixelRatio();
        auto copy = [&](const QRect &part) {
            const QRect wanted = part & event->rect();
            if (!wanted.isEmpty())
                painter.drawPixmap(wanted, picture,
                                   QRectF(wanted.x() * ratio, wanted.y() * ratio, wanted.width() * ratio,
                                          wanted.height() * ratio));
        };
        // The corner squares hold the rounding and the bent border; the straight border (and its
        // antialiased fringe) lies within `edge` of each side.
        const int square = int(std::ceil(kCornerRadius)) + m_width + 1;
        // With width 1, square is 6 + 1 + 1 = 8 and edge is 2; with width 3 they are 10 and 4.
        const int edge = m_width + 1;
        const int w = this->width();
        const int h = height();
        // Too small to split into corners and edges, so the whole picture is copied.
        if (w <= 2 * square || h <= 2 * square) {
            copy(rect());
            return;
        }
        copy(QRect(0, 0, square, square));
        copy(QRect(w - square, 0, square, square));
        copy(QRect(0, h - square, square, square));
        copy(QRect(w - square, h - square, square, square));
        copy(QRect(square, 0, w - 2 * square, edge));
        copy(QRect(square, h - edge, w - 2 * square, edge));
        copy(QRect(0, square, edge, h - 2 * square));
        copy(QRect(w - edge, square, edge, h - 2 * square));
    }

private:
    CameraTileView *m_tile;
    CachedPicture m_picture;
    QColor m_corner;
    int m_width = 0;
    QColor m_border;
};

CameraTileView::CameraTileView(LiveGridParts parts, int slot, bool isFocused, QWidget *parent)
    : QWidget(parent)
    , m_parts(parts)
    , m_slot(slot)
    , m_isFocused(isFocused)
    , m_frame(new Frame(this))
{
    setMinimumSize(80, 60);
    // The tile fills every pixel black in paintEvent, so Qt need not clear the area beneath it
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // What decides the form: the slot's camera and its source.
    connect(&parts.cameras, &CameraList::camerasChanged, this, &CameraTileView::refresh);
    connect(&parts.layouts, &LayoutBook::slotAssignmentsChanged, this, &CameraTileView::refresh);
    connect(&parts.live, &LiveView::sourcesChanged, this, &CameraTileView::refresh);
    connect(&parts.layouts, &LayoutBook::layoutChanged, this, &CameraTileView::refresh);
    // What only the overlay shows.
    connect(&parts.live, &LiveView::listeningCameraIDChanged, this, &CameraTileView::updateOverlay);
    connect(&parts.capabilities, &CapabilityProbe::ptzFeaturesChanged, this, &CameraTileView::updateOverlay);
    connect(&parts.talk, &TalkController::stateChanged, this, &CameraTileView::updateOverlay);
    connect(&parts.talk, &TalkController::cameraIDChanged, this, &CameraTileView::updateOverlay);
    connect(&parts.talk, &TalkController::errorChanged, this, &CameraTileView::updateOverlay);
    connect(&parts.detections, &DetectionMonitor::activeChanged, this, &CameraTileView::updateOverlay);

    refresh();
    // The context menu, dragging and drops.
    new TileActions(*this, parts);
}

CameraTileView::~CameraTileView()
{
    for (const auto &watch : std::as_const(m_sourceWatches))
        disconnect(watch);
}

void CameraTileView::retire()
{
    // Cuts every connection from the model's parts to this tile and attaches the video surface to
    // no source, so a retired tile waiting for deleteLater no longer follows model changes.
    for (const QObject *part :
         std::initializer_list<const QObject *> { &m_parts.cameras, &m_parts.layouts, &m_parts.live,
                                                  &m_parts.capabilities, &m_parts.talk, &m_parts.detections })
        disconnect(part, nullptr, this, nullptr);
    for (const auto &watch : std::as_const(m_sourceWatches))
        disconnect(watch);
    m_sourceWatches.clear();
    if (m_video)
        m_video->surface()->attach(nullptr);
    if (m_assignMenu)
        m_assignMenu->close();
}

bool CameraTileView::isShowingAssignMenu() const
{
    return m_assignMenu && m_assignMenu->isVisible();
}

void CameraTileView::refresh()
{
    const std::optional<CameraConfig> camera = m_parts.layouts.cameraForSlot(m_slot);
    VideoCameraSource *source = camera ? m_parts.live.sourceForSlot(m_slot) : nullptr;
    // A camera without a running source shows the empty tile as well.
    if (camera && source)
        showOccupied(*camera, source);
    else
        showEmpty();
}

void CameraTileView::showOccupied(const CameraConfig &camera, VideoCameraSource *source)
{
    retireEmpty();
    // Worked out before m_camera and m_source are overwritten below; contentChanged fires only
    // when the camera or the source differs, not on a plain repeat refresh.
    const bool changed = !m_camera || *m_camera != camera || m_source != source;
    // The pieces are made once on switching to the occupied form and reused while the slot stays
    // occupied; lowering the video and raising the frame gives the stacking video, overlay, frame.
    if (!m_video) {
        m_video = new ZoomableVideo(this);
        m_video->setGeometry(rect());
        m_video->lower();
        m_name = new CapsuleLabel(this);
        m_name->setTextFont(TileStyle::caption(this, QFont::Medium));
        m_detection = new DetectionBadge(this);
        m_talk = new CapsuleButton(this);
        // The lambdas read m_camera at click time, so they act on whichever camera is shown then.
        connect(m_talk, &QAbstractButton::clicked, this, [this] {
            if (m_camera)
                m_parts.live.toggleTalk(m_camera->id);
        });
        m_listen = new CapsuleButton(this);
        connect(m_listen, &QAbstractButton::clicked, this, [this] {
            if (!m_camera)
                return;
            const bool listening = m_parts.live.listeningCameraID() == m_camera->id;
            // A click on the camera already being listened to stops listening; otherwise listening
            // moves to this camera.
            m_parts.live.listen(listening ? std::nullopt : std::optional<QUuid>(m_camera->id));
        });
        m_status = new StatusBadge(this);
        for (QWidget *piece :
             std::initializer_list<QWidget *> { m_name, m_detection, m_talk, m_listen, m_status })
            piece->show();
        m_video->show();
        m_frame->raise();
    }
    // The source's signals are rewired only when the source object changes, so one source never
    // holds two connections to the tile.
    if (m_source != source) {
        for (const auto &watch : std::as_const(m_sourceWatches))
            disconnect(watch);
        m_sourceWatches = {
            connect(source, &VideoCameraSource::statusChanged, this, &CameraTileView::updateOverlay),
            connect(source, &VideoCameraSource::audioFormatChanged, this, &CameraTileView::updateOverlay),
            connect(source, &VideoCameraSource::canTalkChanged, this, &CameraTileView::updateOverlay),
        };
    }
    m_camera = camera;
    m_source = source;
    // Another camera in the slot starts unzoomed.
    m_video->setResetKey(camera.id);
    m_video->surface()->attach(source);
    updateOverlay();
    if (changed)
        Q_EMIT contentChanged();
}

void CameraTileView::showEmpty()
{
    // Changed when a camera was shown or the button did not exist yet, so the tile's first empty
    // refresh also emits contentChanged.
    const bool changed = m_camera.has_value() || !m_addButton;
    retireOccupied();
    if (!m_addButton) {
        m_addButton = new EmptyTileButton(this);
        m_addButton->setGeometry(rect());
        connect(m_addButton, &EmptyTileButton::clicked, this, &CameraTileView::addClicked);
        m_addButton->show();
        m_frame->raise();
    }
    if (changed)
        Q_EMIT contentChanged();
}

void CameraTileView::retireOccupied()
{
    for (const auto &watch : std::as_const(m_sourceWatches))
        disconnect(watch);
    m_sourceWatches.clear();
    // With no camera and no source, updateOverlay returns early until the occupied form is set up
    // again.
    m_camera.reset();
    m_source = nullptr;
    // Deleted later: the change may come from one of these pieces' own click.
    for (QWidget *piece :
         std::initializer_list<QWidget *> { m_video, m_name, m_detection, m_talk, m_listen, m_status }) {
        if (piece) {
            piece->hide();
            piece->deleteLater();
        }
    }
    m_video = nullptr;
    m_name = nullptr;
    m_detection = nullptr;
    m_talk = nullptr;
    m_listen = nullptr;
    m_status = nullptr;
}

void CameraTileView::retireEmpty()
{
    if (m_addButton) {
        m_addButton->hide();
        m_addButton->deleteLater();
        m_addButton = nullptr;
    }
    // The assignment menu only belongs to the empty form.
    if (m_assignMenu)
        m_assignMenu->close();
}

CameraTileView::ButtonLook CameraTileView::talkLook(const TalkController &talk, const QUuid &cameraID)
{
    const bool isTalking = talk.isTalking(cameraID);
    // An error is shown only on the camera the talk controller is working with; another camera's
    // error leaves this button plain.
    const std::optional<QString> error = talk.cameraID() == cameraID ? talk.error() : std::nullopt;
    ButtonLook look;
    look.symbol = isTalking ? QStringLiteral("mic.fill")
        : error             ? QStringLiteral("mic.slash")
                            : QStringLiteral("mic");
    // While talking, the fill is red at 0.5 opacity during the starting state and 0.85 afterwards.
    look.fill = isTalking ? TileStyle::withOpacity(
                    TileStyle::red(), talk.state() == TalkController::State::starting ? 0.5 : 0.85)
                          : TileStyle::capsuleFill();
    look.symbolColour = error && !isTalking ? TileStyle::red() : QColor(Qt::white);
    // An error text wins as tooltip even while talking.
    look.toolTip = error ? *error : isTalking ? QStringLiteral("Stop Talking") : QStringLiteral("Talk");
    return look;
}

CameraTileView::ButtonLook CameraTileView::listenLook(bool isListening, const QColor &accent)
{
    ButtonLook look;
    look.symbol = isListening ? QStringLiteral("speaker.wave.2.fill") : QStringLiteral("speaker.slash");
    look.fill = isListening ? TileStyle::withOpacity(accent, 0.85) : TileStyle::capsuleFill();
    look.symbolColour = Qt::white;
    look.toolTip = isListening ? QStringLiteral("Mute") : QStringLiteral("Listen");
    return look;
}

void CameraTileView::updateOverlay()
{
    // Nothing to update on the empty form, so signals arriving then are ignored.
    if (!m_camera || !m_source)
        return;
    const QUuid id = m_camera->id;
    m_name->setText(m_camera->name);

    const DetectionMonitor::Kinds kinds = m_parts.detections.active().value(id);
    m_detection->setKinds(kinds);
    m_detection->setVisible(!kinds.isEmpty());

    // A hidden button keeps its last look; the look is set only while the button is shown.
    const bool canTalk = m_parts.live.canTalk(id);
    if (canTalk) {
        const ButtonLook look = talkLook(m_parts.talk, id);
        m_talk->setSymbol(look.symbol);
        m_talk->setFill(look.fill);
        m_talk->setSymbolColour(look.symbolColour);
        // A talk failure's text may quote the camera.
        m_talk->setToolTip(TileStyle::plainToolTip(look.toolTip));
    }
    m_talk->setVisible(canTalk);

    const bool hasAudio = m_source->audioFormat().has_value();
    if (hasAudio) {
        const ButtonLook look = listenLook(m_parts.live.listeningCameraID() == id, TileStyle::accent(this));
        m_listen->setSymbol(look.symbol);
        m_listen->setFill(look.fill);
        m_listen->setSymbolColour(look.symbolColour);
        m_listen->setToolTip(look.toolTip);
    }
    m_listen->setVisible(hasAudio);

    m_status->setStatus(m_source->status());
    // Visibility and size hints may have changed, so the pieces are placed again.
    layoutOverlay();
}

void CameraTileView::layoutOverlay()
{
    if (!m_name)
        return;
    // From the right edge leftwards: status, listen, talk, detections; the name takes what is
    // left on the left, down to an ellipsis.
    int right = width() - kOverlayPadding;
    // Hidden pieces take no room. With width 300, a 60-wide status, a 28-wide listen and talk and
    // detection hidden: status lands at x 234, listen at 200, and right ends at 166.
    for (QWidget *piece : std::initializer_list<QWidget *> { m_status, m_listen, m_talk, m_detection }) {
        if (piece->isHidden())
            continue;
        const QSize size = piece->sizeHint();
        piece->setGeometry(right - size.width(), kOverlayPadding, size.width(), size.height());
        right -= size.width() + kOverlaySpacing;
    }
    const QSize name = m_name->sizeHint();
    // The name gets at most the room left of the pieces, but never less than its minimum size
    // hint; in the example, available is 160.
    const int available = right - kOverlayPadding;
    m_name->setGeometry(kOverlayPadding, kOverlayPadding,
                        std::max(m_name->minimumSizeHint().width(), std::min(name.width(), available)),
                        name.height());
}

void CameraTileView::addClicked()
{
    const QList<CameraConfig> unplaced = m_parts.layouts.unassignedCameras();
    if (unplaced.isEmpty()) {
        // Every camera is placed: the main window opens the new-camera form.
        m_parts.cameras.setAddCameraRequested(true);
        return;
    }
    // One menu is kept and refilled on each click, so isShowingAssignMenu and retireEmpty can
    // reach it.
    if (!m_assignMenu) {
        m_assignMenu = new QMenu(this);
        m_assignMenu->setMinimumWidth(kAssignMenuMinimumWidth);
    }
    m_assignMenu->clear();
    for (const CameraConfig &camera : unplaced) {
        QAction *action = m_assignMenu->addAction(menuText(camera.name));
        const QUuid id = camera.id;
        // The tile changes form only when one of the model signals connected to refresh arrives,
        // not directly from this call.
        connect(action, &QAction::triggered, this, [this, id] { m_parts.layouts.assign(id, m_slot); });
    }
    m_assignMenu->popup(mapToGlobal(rect().center()));
}

void CameraTileView::setDropTargeted(bool targeted)
{
    // Repaints only on an actual change; the frame's paintEvent then sees the new width and colour
    // and drops its picture.
    if (targeted == m_dropTargeted)
        return;
    m_dropTargeted = targeted;
    m_frame->update();
}

int CameraTileView::borderWidth() const
{
    // Focused or targeted by a drop: a 3-wide accent border; otherwise 1 wide, white at 8%
    // opacity.
    return m_isFocused || m_dropTargeted ? 3 : 1;
}

QColor CameraTileView::borderColour() const
{
    return m_isFocused || m_dropTargeted ? TileStyle::accent(this) : TileStyle::withOpacity(Qt::white, 0.08);
}

void CameraTileView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Qt::black);
}

void CameraTileView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_video)
        m_video->setGeometry(rect());
    if (m_addButton)
        m_addButton->setGeometry(rect());
    m_frame->setGeometry(rect());
    layoutOverlay();
}

void CameraTileView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The empty tile ignores double-clicks.
    if (!isOccupied() || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Double-clicking the focus tile clears the focus; on a grid tile it focuses this slot. The
    // grid may retire this very tile in response, which is why retired tiles are deleted later.
    event->accept();
    // The model brings the sources in line itself: the focused camera moves to its main stream.
    m_parts.live.setFocusedSlot(m_isFocused ? std::nullopt : std::optional<int>(m_slot));
}

} // namespace daze
