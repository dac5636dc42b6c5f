/*
 * Builds and lays out one recorded camera's tile: the zoomable video at the bottom of the stack, a
 * centred spinner plate, the channel's error text, a name capsule, and a dark plate holding the
 * listing error and a retry button. setSource swaps the watched source and connects its
 * statusChanged to refreshStatus, which shows the spinner or error text from the source's status.
 * setRecordingsError shows or hides the top plate. Each of these ends in placeOverlay, which
 * positions every overlay from the current size, so any change of text or visibility relays them
 * at once.
 */
#include "UI/Playback/PlaybackTile.h"

#include "Streaming/NVRPlaybackChannelSource.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/LiveGrid/VideoSurface.h"
#include "UI/LiveGrid/ZoomableVideo.h"
#include "UI/Widgets/ActivitySpinner.h"
#include "UI/Widgets/CapsuleLabel.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace daze {

namespace {

constexpr int kCornerRadius = 6;
constexpr int kNameInset = 6;
constexpr int kErrorMargin = 12;

// The plate behind the spinner: a pale rounded rectangle, as frosted glass over the video.
class SpinnerPlate : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 170));
        painter.drawRoundedRect(rect(), 10, 10);
    }
};

// The plate behind a failed listing's sentence: dark enough to read white text over any picture.
class ErrorPlate : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 180));
        painter.drawRoundedRect(rect(), 8, 8);
    }
};

constexpr int kPlateMargin = 8;
constexpr int kPlatePadding = 8;

} // namespace

PlaybackTile::PlaybackTile(const QUuid &cameraID, QWidget *parent)
    : QWidget(parent)
    , m_cameraID(cameraID)
    , m_video(new ZoomableVideo(this))
    , m_spinnerPlate(new SpinnerPlate(this))
    , m_spinner(new ActivitySpinner(32, m_spinnerPlate))
    , m_error(new QLabel(this))
    , m_name(new CapsuleLabel(this))
    , m_recordingsPlate(new ErrorPlate(this))
    , m_recordingsError(new QLabel(m_recordingsPlate))
    , m_recordingsRetry(new QPushButton(QStringLiteral("Try Again"), m_recordingsPlate))
{
    // The margins around the spinner set the plate's size, fixed once here by adjustSize;
    // placeOverlay only moves the plate and never resizes it.
    auto *plateLayout = new QVBoxLayout(m_spinnerPlate);
    plateLayout->setContentsMargins(14, 14, 14, 14);
    plateLayout->addWidget(m_spinner);
    m_spinner->setColour(QColor(0x3a, 0x3a, 0x3c));
    m_spinnerPlate->adjustSize();
    m_spinnerPlate->hide();

    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFont(TileStyle::caption(this));
    m_error->setStyleSheet(QStringLiteral("color: white;"));
    m_error->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    // Clicks pass through the error text (and the name capsule below) to the tile, so a
    // double-click over them still reaches mouseDoubleClickEvent.
    m_error->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_error->hide();

    auto *recordingsLayout = new QVBoxLayout(m_recordingsPlate);
    recordingsLayout->setContentsMargins(kPlatePadding, kPlatePadding, kPlatePadding, kPlatePadding);
    recordingsLayout->setSpacing(6);
    m_recordingsError->setTextFormat(Qt::PlainText);
    m_recordingsError->setWordWrap(true);
    m_recordingsError->setFont(TileStyle::caption(this));
    m_recordingsError->setStyleSheet(QStringLiteral("color: white;"));
    recordingsLayout->addWidget(m_recordingsError);
    recordingsLayout->addWidget(m_recordingsRetry, 0, Qt::AlignLeft);
    // The button only signals the camera ID: the tile neither hides the plate nor retries anything
    // itself, and waits for setRecordingsError.
    connect(m_recordingsRetry, &QPushButton::clicked, this, [this] { Q_EMIT retryRequested(m_cameraID); });
    m_recordingsPlate->hide();

    m_name->setTextFont(TileStyle::caption(this, QFont::Medium));
    m_name->setFill(TileStyle::capsuleFill());
    m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Lowered so every overlay created above stacks over the video.
    m_video->lower();
}

PlaybackTile::~PlaybackTile()
{
    // The source may outlive the tile (the engine owns it): it must stop painting here.
    m_video->surface()->attach(nullptr);
}

void PlaybackTile::setSource(NVRPlaybackChannelSource *source, const QString &name)
{
    // The name is set on every call, even when the source stays the same.
    m_name->setText(name);
    // Only a different source object rewires the status connection and resets the zoom; a call
    // with the same source just reattaches, refreshes and relays out.
    if (source != m_source) {
        // Drops the previous source's connection so it can no longer drive this tile's spinner or
        // error.
        disconnect(m_statusWatch);
        m_source = source;
        if (source)
            m_statusWatch
                = connect(source, &VideoCameraSource::statusChanged, this, &PlaybackTile::refreshStatus);
        // A new source object starts unzoomed: another day, another channel.
        m_video->setResetKey(QVariant::fromValue(quintptr(source)));
    }
    m_video->surface()->attach(source);
    refreshStatus();
    placeOverlay();
}

void PlaybackTile::setRecordingsError(const QString &text)
{
    // Returns early only when both the text and the plate's visibility already match. An empty
    // text while the plate still shows falls through and hides it.
    if (text == m_recordingsError->text() && m_recordingsPlate->isHidden() == text.isEmpty())
        return;
    m_recordingsError->setText(text);
    m_recordingsPlate->setVisible(!text.isEmpty());
    placeOverlay();
}

void PlaybackTile::refreshStatus()
{
    // m_source is a QPointer, so a source destroyed elsewhere reads as null here and the tile
    // takes the idle status.
    const SourceStatus status = m_source ? m_source->status() : SourceStatus::idle();
    m_spinnerPlate->setVisible(status.kind() == SourceStatus::Kind::connecting);
    m_error->setVisible(status.isError());
    m_error->setText(status.errorText());
    placeOverlay();
}

void PlaybackTile::placeOverlay()
{
    m_video->setGeometry(rect());
    // Centres the plate using the fixed size set in the constructor; an odd leftover point is
    // dropped by the integer division.
    m_spinnerPlate->move((width() - m_spinnerPlate->width()) / 2, (height() - m_spinnerPlate->height()) / 2);
    const QSize name = m_name->sizeHint();
    const int available = std::max(0, width() - 2 * kNameInset);
    // The capsule gets its preferred width capped to the space between the insets, but never less
    // than its minimum width capped the same way. Preferred 200, minimum 40 and 100 available give
    // 100; with 30 available both caps give 30.
    const int nameWidth
        = std::max(std::min(m_name->minimumSizeHint().width(), available), std::min(name.width(), available));
    m_name->setGeometry(kNameInset, height() - kNameInset - name.height(), nameWidth, name.height());
    // A failed listing's plate sits at the top, across the tile.
    int errorTop = kErrorMargin;
    if (!m_recordingsPlate->isHidden()) {
        const int plateWidth = std::max(0, width() - 2 * kPlateMargin);
        // The wrapped sentence makes the plate's height depend on its width, so the height is
        // taken for the width just chosen when the layout supports that.
        const int plateHeight = m_recordingsPlate->layout()->hasHeightForWidth()
            ? m_recordingsPlate->layout()->totalHeightForWidth(plateWidth)
            : m_recordingsPlate->sizeHint().height();
        m_recordingsPlate->setGeometry(kPlateMargin, kPlateMargin, plateWidth, plateHeight);
        // Raised on each placement so the plate stays above the other overlays.
        m_recordingsPlate->raise();
        // bottom() is the last row inside the plate, hence the +1, then a 4-point gap. A plate at
        // y 8 and 40 high has bottom 47, so the error text starts at 52.
        errorTop = m_recordingsPlate->geometry().bottom() + 1 + 4;
    }
    // The channel's error sits below it and above the name.
    const int errorBottom = m_name->y() - 4;
    // Width and height are clamped at zero, so a tile too short for the plate and capsule gives
    // the error label an empty rectangle instead of a negative one.
    m_error->setGeometry(kErrorMargin, errorTop, std::max(0, width() - 2 * kErrorMargin),
                         std::max(0, errorBottom - errorTop));
}

void PlaybackTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
}

void PlaybackTile::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Rounded corners for the video too.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    // The mask clips the child widgets too, which the rounded fill in paintEvent cannot do. It is
    // rebuilt on every resize because its shape depends on the size.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    placeOverlay();
}

void PlaybackTile::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Only a left double-click is taken and signalled; other buttons get QWidget's default
    // handling.
    if (event->button() == Qt::LeftButton) {
        event->accept();
        Q_EMIT doubleClicked(m_cameraID);
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

} // namespace daze
