/*
 * A horizontal strip of cards, one per event in the playback model's merged event list, each
 * showing a snapshot picture (or the kind's symbol), a coloured dot, the start time, the kind and,
 * with several cameras selected, the camera's name. Items mirrors the model's list as rows, and
 * CardDelegate paints each row from it and from m_images, the pictures keyed by event key.
 * Showing, resizing, scrolling and list changes queue one deferred pass, updateVisibleCards, which
 * starts a fetchSnapshot coroutine for each card newly in view and, for cards that left, cancels
 * the request and drops the picture. A fetch asks the model for the bytes, decodes them on a
 * worker thread and stores the image. Clicking a card seeks the model to just before its event,
 * and the strip centres on the playhead's card when it is shown or the number of events changes.
 */
#include "UI/Playback/PlaybackEventList.h"

#include "Base/Cancellation.h"
#include "Base/WorkerTask.h"
#include "UI/LiveGrid/TileStyle.h"
#include "UI/Widgets/Icons.h"
#include "UI/Widgets/PlaybackEventKindStyle.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

// Vertical gap above each text line; kInfoGap is the horizontal gap between the dot, the time and
// the kind.
constexpr int kLineGap = 3;
constexpr int kInfoGap = 4;
constexpr int kDotSize = 7;
constexpr int kSnapshotRadius = 4;
constexpr int kPlaceholderSymbol = 22;

// The placeholder-text colour with its alpha scaled: opacity 0.15 on an opaque colour gives alpha
// 0.15, the faint ground behind a picture.
QColor secondary(const QPalette &palette, double opacity = 1)
{
    QColor colour = palette.color(QPalette::PlaceholderText);
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

} // namespace

// The model's merged list as rows; rebuilt whenever the model's list changes.
class PlaybackEventList::Items : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    // The whole list is swapped inside a model reset, so the view drops every index it held; no
    // rows are diffed.
    void reset(QList<PlaybackModel::ListedEvent> events)
    {
        beginResetModel();
        m_events = std::move(events);
        endResetModel();
    }
    const QList<PlaybackModel::ListedEvent> &events() const { return m_events; }

    // A flat list: any valid parent has no children.
    int rowCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : int(m_events.size());
    }
    // Every row has the same tooltip, and display and accessible text are the kind's label; the
    // delegate paints the card itself.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_events.size())
            return {};
        if (role == Qt::ToolTipRole)
            return TileStyle::plainToolTip(QStringLiteral("Play from just before this"));
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return PlaybackEventKindStyle::label(m_events[index.row()].event.kind);
        return {};
    }

private:
    QList<PlaybackModel::ListedEvent> m_events;
};

// Draws one card: picture, info line, camera name.
class PlaybackEventList::CardDelegate : public QStyledItemDelegate
{
public:
    explicit CardDelegate(PlaybackEventList *list)
        : QStyledItemDelegate(list)
        , m_list(list)
    { }

    int lineHeight() const { return QFontMetrics(TileStyle::caption2(m_list)).height(); }
    int cardHeight() const { return kSnapshotSize.height() + 2 * (kLineGap + lineHeight()); }

    // Width is the card plus its gap; height is at least the viewport's, so each item spans the
    // strip and paint centres the card in it.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return QSize(kCardWidth + kCardGap, std::max(cardHeight(), m_list->viewport()->height()));
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto &events = m_list->m_items->events();
        // A row beyond the current list paints nothing.
        if (index.row() >= events.size())
            return;
        const PlaybackModel::ListedEvent &item = events[index.row()];
        const PlaybackModel &model = m_list->playbackModel();
        const QPalette &palette = option.palette;
        // Half the gap sits on each side of the card; y centres the card in the item rectangle,
        // never above its top.
        const int x = option.rect.x() + kCardGap / 2;
        const int y = option.rect.y() + std::max(0, (option.rect.height() - cardHeight()) / 2);

        // The outer save/restore undoes pen, brush, font and hints for the whole card; the inner
        // one below only lifts the clip.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);

        // The picture, clipped to its rounded rectangle, on a faint ground.
        const QRect picture(QPoint(x, y), kSnapshotSize);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(picture), kSnapshotRadius, kSnapshotRadius);
        painter->save();
        painter->setClipPath(clip);
        painter->fillRect(picture, secondary(palette, 0.15));
        // No image here means the picture is not yet fetched, failed, has no snapshot, or was
        // dropped when the card left view.
        const QImage image = m_list->m_images.value(item.key());
        if (!image.isNull()) {
            // Fills the frame, aspect kept; the clip crops the overflow.
            const QSizeF scaled
                = QSizeF(image.size()).scaled(QSizeF(picture.size()), Qt::KeepAspectRatioByExpanding);
            const QRectF target(picture.center().x() + 0.5 - scaled.width() / 2,
                                picture.center().y() + 0.5 - scaled.height() / 2, scaled.width(),
                                scaled.height());
            painter->drawImage(target, image);
        } else {
            // The symbol is rendered at the device pixel ratio so it stays sharp on high-density
            // screens.
            const qreal ratio = m_list->devicePixelRatioF();
            const QPixmap symbol
                = Icons::pixmap(PlaybackEventKindStyle::symbol(item.event.kind),
                                QSize(kPlaceholderSymbol, kPlaceholderSymbol), secondary(palette), ratio);
            painter->drawPixmap(picture.center().x() + 1 - kPlaceholderSymbol / 2,
                                picture.center().y() + 1 - kPlaceholderSymbol / 2, symbol);
        }
        painter->restore();

        // The info line: dot, time, kind.
        const QFont font = TileStyle::caption2(m_list);
        const QFontMetrics metrics(font);
        const int line = lineHeight();
        // bottom() is the picture's last pixel row, so the line starts one row below it plus the
        // gap.
        int lineY = picture.bottom() + 1 + kLineGap;
        painter->setFont(font);
        painter->setPen(Qt::NoPen);
        painter->setBrush(PlaybackEventKindStyle::colour(item.event.kind));
        painter->drawEllipse(QRectF(x, lineY + (line - kDotSize) / 2.0, kDotSize, kDotSize));
        int textX = x + kDotSize + kInfoGap;
        // Times are shown in the recorder's time zone from the model, not the local one.
        const QString time = timeText(item.event.start, model.deviceTimeZone());
        painter->setPen(palette.color(QPalette::Text));
        painter->drawText(QRect(textX, lineY, kCardWidth, line), Qt::AlignLeft | Qt::AlignVCenter, time);
        // The kind starts after the measured width of the time; it gets what is left of the card's
        // width, at least zero, and is elided to fit.
        textX += metrics.horizontalAdvance(time) + kInfoGap;
        painter->setPen(secondary(palette));
        painter->drawText(QRect(textX, lineY, std::max(0, x + kCardWidth - textX), line),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(PlaybackEventKindStyle::label(item.event.kind), Qt::ElideRight,
                                             std::max(0, x + kCardWidth - textX)));

        // The camera's name, one line.
        const QString name = m_list->cameraName(index.row());
        // Empty when only one camera is selected or the camera is not among the recorder's
        // cameras; then no name line is drawn.
        if (!name.isEmpty()) {
            lineY += line + kLineGap;
            painter->drawText(QRect(x, lineY, kCardWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(name, Qt::ElideRight, kCardWidth));
        }
        painter->restore();
    }

private:
    PlaybackEventList *m_list;
};

PlaybackEventList::PlaybackEventList(PlaybackModel &model, QWidget *parent)
    : QListView(parent)
    , m_model(&model)
    , m_items(new Items(this))
    , m_delegate(new CardDelegate(this))
{
    // One unwrapped row scrolled by pixels; uniform sizes lets the view lay out rows without
    // asking each one's hint.
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setUniformItemSizes(true);
    setSpacing(0);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    // The cards get their whole height whether or not the scroll bar shows below them.
    setFixedHeight(kStripHeight + horizontalScrollBar()->sizeHint().height());
    viewport()->setAutoFillBackground(false);
    setItemDelegate(m_delegate);
    setModel(m_items);

    connect(this, &QListView::clicked, this, [this](const QModelIndex &index) { activateRow(index.row()); });
    // A drag of the scroll bar asks for pictures only where it is let go.
    connect(horizontalScrollBar(), &QScrollBar::sliderReleased, this,
            &PlaybackEventList::scheduleVisibleUpdate);
    connect(m_model, &PlaybackModel::eventListChanged, this, &PlaybackEventList::eventListChanged);
    // The name line and the times follow these too.
    connect(m_model, &PlaybackModel::selectedCameraIDsChanged, viewport(), qOverload<>(&QWidget::update));
    connect(m_model, &PlaybackModel::deviceTimeZoneChanged, viewport(), qOverload<>(&QWidget::update));
    // The first fill and count; later list changes are compared with this count to decide on
    // recentring.
    m_items->reset(m_model->eventList());
    m_count = m_items->events().size();
}

PlaybackEventList::~PlaybackEventList()
{
    // The cards go with the strip. Cancelled on a later turn: a cancel resumes the waiting
    // fetch, and no coroutine is resumed from a destructor.
    for (const std::shared_ptr<Cancellation> &request : std::as_const(m_wanted))
        QTimer::singleShot(0, request.get(), [request] { request->cancel(); });
}

void PlaybackEventList::eventListChanged()
{
    if (!m_model)
        return;
    m_items->reset(m_model->eventList());
    // Pictures are keyed by event: those still listed and in view stay.
    const qsizetype count = m_items->events().size();
    // Recentring only when the count changes: a list rebuilt with the same number of events keeps
    // its scroll position.
    if (count != m_count) {
        m_count = count;
        m_centrePending = true;
    }
    performPendingCentre();
    scheduleVisibleUpdate();
}

// The last event whose start is at or before the playhead plus the lead, which offsets
// activateRow's lead so a clicked card counts as current. Day start 1000, playhead 50, an assumed
// lead of 5: now is 1055, and of starts 1000, 1040, 1100 row 1 is chosen. A playhead before every
// event gives row 0; no day or no events gives nothing.
std::optional<int> PlaybackEventList::currentRow() const
{
    const auto &events = m_items->events();
    if (!m_model || !m_model->dayStart() || events.isEmpty())
        return std::nullopt;
    const double now
        = double(*m_model->dayStart()) + m_model->currentSeconds() + PlaybackModel::kEventLeadSeconds;
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        if (double(events[i].event.start) <= now)
            return int(i);
    }
    return 0;
}

void PlaybackEventList::scrollToCurrent()
{
    const std::optional<int> row = currentRow();
    if (!row)
        return;
    // Layout first so the scroll bar's range covers the current rows.
    doItemsLayout();
    const int itemWidth = kCardWidth + kCardGap;
    // Centres the row: row 3, items 200 wide, viewport 500 gives 600 + 100 − 250 = 450, clamped to
    // the bar's range.
    const int target = *row * itemWidth + itemWidth / 2 - viewport()->width() / 2;
    QScrollBar *bar = horizontalScrollBar();
    bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
}

void PlaybackEventList::performPendingCentre()
{
    // Without a width there is nothing to centre in yet: the first resize does it.
    if (!m_centrePending || !isVisible() || viewport()->width() <= 0)
        return;
    m_centrePending = false;
    scrollToCurrent();
}

void PlaybackEventList::activateRow(int row)
{
    const auto &events = m_items->events();
    if (!m_model || row < 0 || row >= events.size())
        return;
    const std::optional<quint32> dayStart = m_model->dayStart();
    if (!dayStart)
        return;
    // Seconds from the day's start, the lead earlier than the event; an event within the lead of
    // the day's start plays from 0.
    const double offset
        = double(events[row].event.start) - double(*dayStart) - PlaybackModel::kEventLeadSeconds;
    m_model->seek(std::max(0.0, offset));
}

bool PlaybackEventList::showsCameraNames() const
{
    // Names are shown only when more than one camera is selected.
    return m_model && m_model->selectedCameraIDs().size() > 1;
}

QString PlaybackEventList::cameraName(int row) const
{
    const auto &events = m_items->events();
    if (!showsCameraNames() || row < 0 || row >= events.size())
        return {};
    // A linear search, run for each card painted.
    for (const CameraConfig &camera : m_model->nvrCameras()) {
        if (camera.id == events[row].cameraID)
            return camera.name;
    }
    return {};
}

QImage PlaybackEventList::snapshotImage(int row) const
{
    const auto &events = m_items->events();
    if (row < 0 || row >= events.size())
        return {};
    return m_images.value(events[row].key());
}

QStringList PlaybackEventList::wantedSnapshots() const
{
    // Sorted so callers see a stable order.
    QStringList keys = m_wanted.keys();
    keys.sort();
    return keys;
}

QString PlaybackEventList::timeText(quint32 epochSeconds, const QTimeZone &zone)
{
    // 24-hour time with seconds, in the given zone.
    return QDateTime::fromSecsSinceEpoch(epochSeconds, zone).toString(QStringLiteral("HH:mm:ss"));
}

QImage PlaybackEventList::decodeSnapshot(const QByteArray &bytes, QSize cardSize)
{
    // Oversized or empty data is refused before any decoding.
    if (bytes.isEmpty() || bytes.size() > kMaxSnapshotBytes)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header's size is checked before decoding, so an image with a huge side is refused before
    // its pixels are allocated; auto-transform is off so that size is the one decoded.
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > kMaxSnapshotSide
        || size.height() > kMaxSnapshotSide)
        return {};
    // Decoded no larger than needed to cover the card.
    const QSize covering = size.scaled(cardSize, Qt::KeepAspectRatioByExpanding);
    // A scaled decode is asked only when it shrinks: 1920×1080 for a 320×180 card decodes at
    // 320×180; a smaller source decodes at its own size.
    if (covering.width() < size.width() && !covering.isEmpty())
        reader.setScaledSize(covering);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return {};
    return image;
}

void PlaybackEventList::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    // Each time the strip comes on screen it starts at the playhead.
    m_centrePending = true;
    performPendingCentre();
    scheduleVisibleUpdate();
}

// Layout again, since the item height follows the viewport's, before centring on it.
void PlaybackEventList::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    doItemsLayout();
    performPendingCentre();
    scheduleVisibleUpdate();
}

void PlaybackEventList::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    // Every scroll, including scrollToCurrent's own, queues a pass.
    scheduleVisibleUpdate();
}

void PlaybackEventList::scheduleVisibleUpdate()
{
    // Coalesces: any number of requests in one event-loop turn give a single pass; the flag is
    // cleared before that pass, so a request made during it queues another.
    if (m_visibleUpdateQueued)
        return;
    m_visibleUpdateQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_visibleUpdateQueued = false;
        updateVisibleCards();
    });
}

void PlaybackEventList::updateVisibleCards()
{
    const auto &events = m_items->events();
    // Passing over cards while the scroll bar is dragged asks for nothing.
    const bool asking = !horizontalScrollBar()->isSliderDown();
    // The rows in view: uniform widths, so two look-ups find them all.
    QSet<QString> inView;
    if (isVisible() && !events.isEmpty() && viewport()->width() > 0) {
        const int itemWidth = kCardWidth + kCardGap;
        // Offset 450, items 200 wide, viewport 500: rows 2 through min(last row, 950 / 200 = 4).
        const int first = std::max(0, horizontalOffset() / itemWidth);
        const int last
            = std::min(int(events.size()) - 1, (horizontalOffset() + viewport()->width()) / itemWidth);
        for (int row = first; row <= last; ++row) {
            const PlaybackModel::ListedEvent &item = events[row];
            // Events without a snapshot are never tracked, so their cards keep the symbol.
            if (!item.event.hasSnapshot)
                continue;
            const QString key = item.key();
            inView.insert(key);
            // One request per key: m_wanted marks the key as asked and holds its cancel.
            if (asking && !m_wanted.contains(key)) {
                const auto request = std::make_shared<Cancellation>();
                m_wanted.insert(key, request);
                fetchSnapshot(this, item.cameraID, item.event, key, request);
            }
        }
    }
    // Cards that left the view let go of their pictures and cancel their requests.
    for (auto it = m_wanted.begin(); it != m_wanted.end();) {
        if (inView.contains(it.key())) {
            ++it;
        } else {
            it.value()->cancel();
            m_images.remove(it.key());
            it = m_wanted.erase(it);
        }
    }
}

QCoro::Task<> PlaybackEventList::fetchSnapshot(QPointer<PlaybackEventList> self, QUuid cameraID,
                                               PlaybackEvent event, QString key,
                                               std::shared_ptr<Cancellation> request)
{
    try {
        if (!self || !self->m_model)
            co_return;
        std::optional<QByteArray> bytes = co_await self->m_model->snapshot(cameraID, event, request);
        // The strip may be gone or the card may have left view during the wait, so both are
        // checked after each co_await; a failed fetch leaves its key wanted, so it is not asked
        // again until the card leaves view and returns.
        if (!self || request->isCancelled() || !bytes)
            co_return;
        const qreal ratio = self->devicePixelRatioF();
        // The card's size in device pixels, rounded up, so the decoded picture covers it on
        // high-density screens.
        const QSize size(qCeil(kSnapshotSize.width() * ratio), qCeil(kSnapshotSize.height() * ratio));
        // The work and its task are named: a temporary carried across the wait of a coroutine is
        // destroyed twice by this compiler.
        auto decode = [data = std::move(*bytes), size] { return decodeSnapshot(data, size); };
        QCoro::Task<QImage> decoding = onWorkerThread(std::move(decode));
        QImage image = co_await decoding;
        if (!self || request->isCancelled() || image.isNull())
            co_return;
        self->m_images.insert(key, std::move(image));
        self->viewport()->update();
        // Tells listeners which card's picture has just arrived.
        Q_EMIT self->snapshotShown(key);
    } catch (...) {
        // A picture that cannot be had keeps the symbol.
    }
}

} // namespace daze
