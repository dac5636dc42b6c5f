/*
 * Draws the day's timeline: a ruler of time labels, one lane per selected camera with its recorded
 * segments and, when any selected camera has events, a coloured event strip under them, plus a red
 * playhead line. reloadContent copies everything from the input into lanes and bumps a generation
 * number. paintEvent redraws the ruler and lanes into a cached pixmap only when the window, size,
 * scale, generation or open-event clock changed, then draws the playhead on top every time. Drags
 * move the playhead, a short click on an event seeks just before it, and wheel and pinch pan or
 * zoom the TimelineWindow.
 */
#include "UI/Playback/PlaybackTimelineCanvas.h"

#include "UI/Playback/PlaybackTimelineInput.h"
#include "UI/Widgets/PlaybackEventKindStyle.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

// The last whole second of a day, the latest point dragTo lets the playhead reach.
constexpr double kLastSecondOfDay = 86399;
constexpr int kLaneHeightWithEvents = 17;

QColor secondaryColour(const QWidget &widget)
{
    QColor colour = widget.palette().color(QPalette::WindowText);
    colour.setAlphaF(0.55);
    return colour;
}

QColor accentColour(const QWidget &widget)
{
    QColor colour = widget.palette().color(QPalette::Highlight);
    colour.setAlphaF(0.7);
    return colour;
}

QFont caption2Font(const QWidget &widget)
{
    QFont font = widget.font();
    // Caption text is 78% of the widget's font, never below 6 points; 13 pt gives 10.14 pt.
    font.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.78));
    return font;
}

// Lowest drawing priority first, each priority in the order given: one pass per priority (a
// handful), where a sort of a busy day's ten thousand events per lane took milliseconds.
QList<PlaybackEvent> paintingOrder(const QList<PlaybackEvent> &events)
{
    // Passes run from 0 up to the highest priority of any kind. Higher priorities are appended
    // later and so drawn over lower ones, and within one priority later events draw over earlier
    // ones.
    int highest = 0;
    for (const PlaybackEvent::Kind kind : kAllPlaybackEventKinds)
        highest = std::max(highest, PlaybackEventKindStyle::drawingPriority(kind));
    QList<PlaybackEvent> painted;
    painted.reserve(events.size());
    for (int priority = 0; priority <= highest; ++priority) {
        for (const PlaybackEvent &event : events) {
            if (PlaybackEventKindStyle::drawingPriority(event.kind) == priority)
                painted.append(event);
        }
    }
    return painted;
}

} // namespace

PlaybackTimelineCanvas::PlaybackTimelineCanvas(PlaybackTimelineInput &input, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_input(&input)
    , m_clock(clock)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    // Fixed vertically, because reloadContent sets the exact height from the lane count.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&input, &PlaybackTimelineInput::contentChanged, this, &PlaybackTimelineCanvas::reloadContent);
    connect(&input, &PlaybackTimelineInput::playheadChanged, this, &PlaybackTimelineCanvas::playheadMoved);
    // Recorded before the first reload so that the playheadMoved call inside it sees no change and
    // leaves the window alone.
    m_lastPlayhead = input.currentSeconds();
    reloadContent();
}

PlaybackTimelineCanvas::~PlaybackTimelineCanvas() = default;

// --- Content -------------------------------------------------------------------------------

void PlaybackTimelineCanvas::reloadContent()
{
    if (!m_input)
        return;
    m_lanes.clear();
    m_dayStart = m_input->dayStart();
    m_zone = m_input->deviceTimeZone();
    // This one flag governs every lane: with events on any selected camera, every lane gets the
    // taller height and an event strip, even a lane without events.
    m_hasEvents = m_input->selectedCamerasHaveEvents();
    for (const QUuid &camera : m_input->selectedCameraIDs()) {
        Lane lane;
        lane.camera = camera;
        lane.segments = m_input->segments(camera);
        lane.failed = m_input->recordingsFailed(camera);
        if (m_hasEvents) {
            lane.shown = m_input->shownEvents(camera);
            // Kept twice: shown keeps the input's order for hit testing, and painted is reordered
            // by priority for drawing.
            lane.painted = paintingOrder(lane.shown);
            // An event without an end is still going on; any such lane makes paintEvent read the
            // wall clock so the bar reaches the present.
            lane.hasOpenEvent = std::any_of(lane.shown.begin(), lane.shown.end(),
                                            [](const PlaybackEvent &e) { return !e.end; });
        }
        m_lanes.append(std::move(lane));
    }
    // Bumped on every reload so the cached backdrop is redrawn even when the window and size are
    // unchanged.
    ++m_contentGeneration;
    // Keeps one lane's height even with no camera selected, plus the ruler.
    setFixedHeight(laneHeight() * std::max<int>(m_lanes.size(), 1) + kRulerHeight);
    // The playhead may have moved along with the content (a new day starts at its beginning).
    playheadMoved();
    update();
}

void PlaybackTimelineCanvas::playheadMoved()
{
    if (!m_input)
        return;
    const double now = m_input->currentSeconds();
    // Content changes call this with the playhead where it was; the exact comparison skips those.
    if (now == m_lastPlayhead)
        return;
    const TimelineWindow before = m_window;
    // The window is given both the previous and the new playhead, so m_lastPlayhead may only be
    // updated after this call.
    m_window.followPlayhead(m_lastPlayhead, now);
    m_lastPlayhead = now;
    afterWindowChange(before);
    update();
}

int PlaybackTimelineCanvas::laneHeight() const
{
    return m_hasEvents ? kLaneHeightWithEvents : kSegmentRowHeight;
}

// --- Window --------------------------------------------------------------------------------

void PlaybackTimelineCanvas::afterWindowChange(const TimelineWindow &before)
{
    // Only a change of start, span or magnification counts, so a window operation that changed
    // nothing emits no windowChanged.
    if (before.visibleStart() == m_window.visibleStart()
        && before.visibleSeconds() == m_window.visibleSeconds() && before.magnifyBy() == m_window.magnifyBy())
        return;
    update();
    Q_EMIT windowChanged();
}

void PlaybackTimelineCanvas::zoomCentered(double factor)
{
    const TimelineWindow before = m_window;
    // Zooms about the playhead, or about second zero when the input is gone.
    m_window.zoomCentered(factor, m_input ? m_input->currentSeconds() : 0);
    afterWindowChange(before);
}

void PlaybackTimelineCanvas::zoom(double factor, double fraction)
{
    const TimelineWindow before = m_window;
    m_window.zoom(factor, fraction);
    afterWindowChange(before);
}

void PlaybackTimelineCanvas::pan(double seconds)
{
    const TimelineWindow before = m_window;
    m_window.pan(seconds);
    afterWindowChange(before);
}

void PlaybackTimelineCanvas::setWindow(double start, double seconds)
{
    const TimelineWindow before = m_window;
    m_window.setWindow(start, seconds);
    afterWindowChange(before);
}

// --- Text ----------------------------------------------------------------------------------

QString PlaybackTimelineCanvas::timeLabel(double secondsOfDay, bool withSeconds) const
{
    if (!m_dayStart)
        return withSeconds ? QStringLiteral("--:--:--") : QStringLiteral("--:--");
    // Fractions are floored, so 3599.7 s into a day starting at local midnight reads 00:59:59,
    // never 01:00:00.
    const qint64 instant = static_cast<qint64>(std::floor(double(*m_dayStart) + secondsOfDay));
    return QDateTime::fromSecsSinceEpoch(instant, m_zone)
        .toString(withSeconds ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
}

QList<std::pair<double, QString>> PlaybackTimelineCanvas::rulerTicks() const
{
    QList<std::pair<double, QString>> ticks;
    const double pps = pointsPerSecond();
    const double start = m_window.effectiveStart();
    const double step = TimelineWindow::tickStep(pps);
    const double last = start + std::max(width(), 1) / pps;
    // Ticks begin at the last multiple of step at or before the window start, so the first may lie
    // left of the edge. With start 125 s and step 60, ticks fall at 120, 180 and so on. Labels
    // carry seconds only for steps under a minute.
    for (double t = step * std::floor(start / step); t <= last; t += step)
        ticks.append({ pps * (t - start), timeLabel(t, step < 60) });
    return ticks;
}

// --- Painting ------------------------------------------------------------------------------

qint64 PlaybackTimelineCanvas::nowSeconds() const
{
    return m_clock.wallNow().toSecsSinceEpoch();
}

void PlaybackTimelineCanvas::paintLanesAndRuler(QPainter &painter, qint64 now) const
{
    const double pps = pointsPerSecond();
    const double start = m_window.effectiveStart();
    const double w = width();

    // Ruler.
    painter.setFont(caption2Font(*this));
    const QColor secondary = secondaryColour(*this);
    const QFontMetricsF metrics(painter.font());
    for (const auto &[x, label] : rulerTicks()) {
        painter.fillRect(QRectF(x, 16, 1, 8), secondary);
        painter.setPen(secondary);
        const double top = 6 - metrics.height() / 2;
        painter.drawText(QPointF(x + 2, top + metrics.ascent()), label);
    }

    // Lanes.
    const QColor background(0, 0, 0, qRound(0.15 * 255));
    const QColor recorded = accentColour(*this);
    const int lane = laneHeight();
    for (qsizetype i = 0; i < m_lanes.size(); ++i) {
        const Lane &row = m_lanes[i];
        const double top = kRulerHeight + double(i) * lane;
        painter.fillRect(QRectF(0, top, w, kSegmentRowHeight), background);
        // Not loaded is drawn apart from an empty day: hatched across the whole lane.
        if (row.failed)
            painter.fillRect(QRectF(0, top, w, lane), QBrush(secondary, Qt::BDiagPattern));
        // Without a day nothing has a position, so lanes show only their background and any
        // hatching.
        if (!m_dayStart)
            continue;
        const double day = *m_dayStart;
        for (const PlaybackSegment &segment : row.segments) {
            // Segments are clipped to the day: one starting before the day begins at 0, one
            // running past it stops at kDaySeconds, and one with nothing left is skipped.
            const double a = std::max(0.0, double(segment.start) - day);
            const double b = std::min(double(segment.end) - day, TimelineWindow::kDaySeconds);
            if (!(a < b))
                continue;
            const double x = pps * (a - start);
            // At least one point wide, so a short segment stays visible when zoomed far out.
            const double wide = std::max(pps * (b - a), 1.0);
            if (x > w || x + wide < 0)
                continue;
            painter.fillRect(QRectF(x, top, wide, kSegmentRowHeight - 1), recorded);
        }
        const double strip = top + kSegmentRowHeight;
        for (const PlaybackEvent &event : row.painted) {
            const double a = std::max(0.0, double(event.start) - day);
            // An open event is drawn up to the wall-clock second that paintEvent read once for all
            // lanes.
            const double end = event.end ? double(*event.end) : double(now);
            const double b = std::min(end - day, TimelineWindow::kDaySeconds);
            // Unlike the segments' strict test, an event that starts and ends in the same second
            // is still drawn, as a 2-point mark.
            if (!(a <= b))
                continue;
            const double x = pps * (a - start);
            const double wide = std::max(pps * (b - a), 2.0);
            if (x > w || x + wide < 0)
                continue;
            // Motion bars are 4 points shorter than the other kinds' bars, inset 2 at the top and
            // 2 at the bottom.
            const double inset = event.kind == PlaybackEvent::Kind::motion ? 2 : 0;
            painter.fillRect(QRectF(x, strip + inset + 1, wide, kEventStripHeight - 2 - 2 * inset),
                             PlaybackEventKindStyle::colour(event.kind));
        }
    }
}

void PlaybackTimelineCanvas::paintEvent(QPaintEvent *)
{
    const bool anyOpen
        = std::any_of(m_lanes.begin(), m_lanes.end(), [](const Lane &l) { return l.hasOpenEvent; });
    // The wall time matters only with an open event and a known day; otherwise now stays 0 so the
    // passing clock never invalidates the cache.
    const qint64 now = anyOpen && m_dayStart ? nowSeconds() : 0;
    const qreal ratio = devicePixelRatioF();
    Backdrop &b = m_backdrop;
    if (b.start != m_window.effectiveStart() || b.span != m_window.effectiveSpan() || b.size != size()
        || b.ratio != ratio || b.generation != m_contentGeneration || b.now != now || b.pixmap.isNull()) {
        // Sized in device pixels and tagged with the ratio, so the pixmap maps one to one on
        // high-density screens.
        b.pixmap = QPixmap(size() * ratio);
        b.pixmap.setDevicePixelRatio(ratio);
        b.pixmap.fill(Qt::transparent);
        QPainter painter(&b.pixmap);
        paintLanesAndRuler(painter, now);
        b.start = m_window.effectiveStart();
        b.span = m_window.effectiveSpan();
        b.size = size();
        b.ratio = ratio;
        b.generation = m_contentGeneration;
        b.now = now;
    }
    QPainter painter(this);
    painter.setClipRect(rect());
    if (!b.pixmap.isNull())
        painter.drawPixmap(0, 0, b.pixmap);
    if (m_input) {
        // The playhead is drawn fresh over the cached pixmap, so moving it needs no backdrop
        // repaint.
        const double x = pointsPerSecond() * (m_input->currentSeconds() - m_window.effectiveStart());
        painter.fillRect(QRectF(x, 0, kPlayheadWidth, height()), QColor(0xff, 0x3b, 0x30));
    }
}

// --- Hit test ------------------------------------------------------------------------------

std::optional<PlaybackEvent> PlaybackTimelineCanvas::eventAt(QPointF point) const
{
    if (!m_hasEvents || !m_dayStart)
        return std::nullopt;
    const double y = point.y() - kRulerHeight;
    if (y < 0)
        return std::nullopt;
    // The lane comes from the distance below the ruler: with a lane height of 17, 40 points below
    // the ruler is lane 2.
    const int laneIndex = static_cast<int>(y / laneHeight());
    if (laneIndex >= m_lanes.size())
        return std::nullopt;
    // Points above kEventHitZoneTop within a lane, over the segment row, hit no event.
    if (y - double(laneHeight()) * laneIndex < kEventHitZoneTop)
        return std::nullopt;
    const double pps = pointsPerSecond();
    const double t = m_window.effectiveStart() + point.x() / pps;
    // A fixed distance in points converted to seconds at the current zoom, so events are equally
    // easy to hit at every zoom.
    const double tolerance = kEventHitTolerance / pps;
    const double day = *m_dayStart;
    const PlaybackEvent *best = nullptr;
    for (const PlaybackEvent &event : m_lanes[laneIndex].shown) {
        const double a = double(event.start) - day;
        // An event still going on is only hit near its start.
        const double b = double(event.end ? *event.end : event.start) - day;
        if (!(a - tolerance <= t && t <= b + tolerance))
            continue;
        // Among overlapping hits the highest drawing priority wins, matching what is drawn on top;
        // a tie keeps the first found.
        if (!best
            || PlaybackEventKindStyle::drawingPriority(event.kind)
                > PlaybackEventKindStyle::drawingPriority(best->kind))
            best = &event;
    }
    return best ? std::optional(*best) : std::nullopt;
}

// --- Pointer -------------------------------------------------------------------------------

void PlaybackTimelineCanvas::dragTo(double x)
{
    if (!m_input)
        return;
    // Clamped to the seconds 0 through 86399, so dragging past either end pins the playhead.
    const double p = std::clamp(m_window.effectiveStart() + x / pointsPerSecond(), 0.0, kLastSecondOfDay);
    if (p != m_input->currentSeconds())
        m_input->setCurrentSeconds(p);
}

void PlaybackTimelineCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The press is kept so the release can tell a click from a drag; mouseMoveEvent drags only
    // while it is set.
    m_press = event->position();
    dragTo(event->position().x());
    event->accept();
}

void PlaybackTimelineCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_press) {
        event->ignore();
        return;
    }
    dragTo(event->position().x());
    event->accept();
}

void PlaybackTimelineCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_press || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPointF press = *m_press;
    m_press.reset();
    event->accept();
    if (!m_input)
        return;
    const QPointF release = event->position();
    const std::optional<PlaybackEvent> hit
        = std::hypot(release.x() - press.x(), release.y() - press.y()) < kClickDistance ? eventAt(release)
                                                                                        : std::nullopt;
    // A hit exists only when the day is known, so dereferencing m_dayStart is safe here. A hit
    // seeks to kEventLeadIn before its start, never before second 0; otherwise the seek goes to
    // the release point.
    if (hit)
        m_input->seek(std::max(0.0, double(hit->start) - double(*m_dayStart) - kEventLeadIn));
    else
        m_input->seek(m_window.effectiveStart() + release.x() / pointsPerSecond());
    Q_EMIT dragFinished();
}

// --- Wheel and pinch -----------------------------------------------------------------------

void PlaybackTimelineCanvas::scrolled(double dx, double dy, bool precise)
{
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    // A mostly horizontal scroll pans, and a mostly vertical one zooms about the playhead.
    if (std::abs(dy) < std::abs(dx)) {
        const double k = precise ? 1 : 10;
        // The points scrolled become seconds at the current zoom, negated, and a notched wheel's
        // line counts are multiplied by 10.
        pan(k * (-dx / pointsPerSecond()));
    } else if (dy != 0) {
        const double c = precise ? -0.01 : -0.1;
        // Exponential, so opposite scrolls cancel: one line down gives exp(-0.1) ≈ 0.905 and one
        // up gives ≈ 1.105, whose product is 1.
        const double factor = std::exp(dy * c);
        if (std::isfinite(factor) && factor > 0)
            zoomCentered(factor);
    }
}

void PlaybackTimelineCanvas::wheelEvent(QWheelEvent *event)
{
    // Taken here, whatever it does, so a view around the timeline does not scroll as well.
    event->accept();
    const QPoint pixels = event->pixelDelta();
    if (!pixels.isNull()) {
        scrolled(pixels.x(), pixels.y(), true);
        return;
    }
    // angleDelta is in eighths of a degree, and 120 is one standard notch, so the result counts
    // lines.
    const QPointF lines = QPointF(event->angleDelta()) / 120.0;
    scrolled(lines.x(), lines.y(), false);
}

bool PlaybackTimelineCanvas::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        const TimelineWindow before = m_window;
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            m_pinchScale = 1;
            break;
        case Qt::ZoomNativeGesture:
            if (std::isfinite(gesture->value())) {
                // The scale multiplies across the gesture's steps, never falls below
                // kSmallestPinchScale, and is set on the window as its magnification.
                m_pinchScale
                    = std::max(m_pinchScale * (1 + gesture->value()), TimelineWindow::kSmallestPinchScale);
                m_window.setMagnifyBy(m_pinchScale);
            }
            break;
        case Qt::EndNativeGesture:
            // Ends the magnification only if it is not already 1; the next gesture starts again
            // from scale 1.
            if (m_window.magnifyBy() != 1)
                m_window.endMagnify();
            m_pinchScale = 1;
            break;
        default:
            return QWidget::event(event);
        }
        afterWindowChange(before);
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void PlaybackTimelineCanvas::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update();
}

QSize PlaybackTimelineCanvas::sizeHint() const
{
    // Both size hints report the fixed height that reloadContent set.
    return { 600, height() };
}

QSize PlaybackTimelineCanvas::minimumSizeHint() const
{
    return { 120, height() };
}

} // namespace daze
