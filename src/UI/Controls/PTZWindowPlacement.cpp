/*
 * Provides the pure geometry for placing control windows, and a QObject that applies it to one
 * window. The static PTZWindowPlacement functions read and write the offset as a compact
 * two-number JSON array. They turn an anchor frame plus the offset into a proposed frame, pick the
 * screen it overlaps most, and clamp the frame into that screen's available geometry.
 * PTZWindowPlacer moves a hidden window early when an offset is saved, then places it once at its
 * first expose or after kPlacementFallback; the m_placeRan flag makes the later trigger a no-op.
 * From kWindowManagerSettle after that placement, Move events save a new offset and Resize events
 * pull the window back onto its screen, while m_placing and m_putAt keep the placer's own moves
 * out of the stored offset.
 */
#include "UI/Controls/PTZWindowPlacement.h"

#include "Base/Clock.h"
#include "Base/Log.h"
#include "Storage/KeyValueStore.h"

#include <QEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

// Formats a rect for the log as "(x, y, w x h)".
QString rectText(QRect rect)
{
    return QStringLiteral("(%1, %2, %3 x %4)")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

QString offsetLogText(const std::optional<QPointF> &offset)
{
    return offset ? QString::fromUtf8(PTZWindowPlacement::offsetText(*offset)) : QStringLiteral("none");
}

// An empty intersection counts as zero; the product is taken in 64 bits so a large rect cannot
// overflow int.
qint64 area(QRect rect)
{
    return rect.isEmpty() ? 0 : qint64(rect.width()) * rect.height();
}

} // namespace

std::optional<QPointF> PTZWindowPlacement::parseOffset(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Malformed JSON, or a top level that is not an array, reads as nothing saved.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray pair = document.array();
    // Exactly two numbers are required: [1,2,3], ["1",2] and [1] all read as nothing saved.
    if (pair.size() != 2 || !pair.at(0).isDouble() || !pair.at(1).isDouble())
        return std::nullopt;
    const double dx = pair.at(0).toDouble();
    const double dy = pair.at(1).toDouble();
    // A window is never a million screens away: a value like that is damage, not a place.
    constexpr double kFarthest = 1e7;
    // Non-finite values, and values beyond 1e7 in either direction, are rejected as well.
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::abs(dx) > kFarthest || std::abs(dy) > kFarthest)
        return std::nullopt;
    return QPointF(dx, dy);
}

QByteArray PTZWindowPlacement::offsetText(QPointF offset)
{
    // Compact JSON, the same two-number form that parseOffset accepts.
    return QJsonDocument(QJsonArray { offset.x(), offset.y() }).toJson(QJsonDocument::Compact);
}

std::optional<QPointF> PTZWindowPlacement::savedOffset(const KeyValueStore &store)
{
    const std::optional<QByteArray> bytes = store.data(kOffsetKey);
    // A missing key and unreadable bytes both give no offset.
    return bytes ? parseOffset(*bytes) : std::nullopt;
}

void PTZWindowPlacement::saveOffset(KeyValueStore &store, QPointF offset)
{
    store.set(offsetText(offset), kOffsetKey);
}

QRect PTZWindowPlacement::clamped(QRect frame, QRect area)
{
    // Spans in 64 bits: a screen at the edge of the coordinate range must not overflow.
    const qint64 width = frame.width();
    const qint64 height = frame.height();
    // Limited first by the area's right edge minus the width, then by its left edge; the max runs
    // last, so the left edge wins. For example, with an area at x 0 and width 1920, a frame at x
    // 1800 and width 300 moves to x 1620.
    const qint64 x
        = std::max<qint64>(area.x(), std::min<qint64>(frame.x(), qint64(area.x()) + area.width() - width));
    // The top edge wins over the bottom one: a window taller than the area shows its title.
    const qint64 top
        = std::max<qint64>(area.y(), std::min<qint64>(frame.y(), qint64(area.y()) + area.height() - height));
    // The size is kept; only the top-left corner moves.
    return QRect(int(x), int(top), frame.width(), frame.height());
}

QRect PTZWindowPlacement::frame(QSize size, QRect anchor, QPointF offset, const QList<QRect> &screens,
                                QRect fallback)
{
    // The stored dy counts upwards; screen coordinates here count downwards.
    const QRect proposed(
        QPoint(int(std::lround(anchor.x() + offset.x())), int(std::lround(anchor.y() - offset.y()))), size);
    // With the anchor at (100, 200) and offset (250, -30), the proposal's top-left is (350, 230).
    // Only a strictly larger overlap replaces the target, so ties keep the first screen; when no
    // screen overlaps, target stays empty and the fallback is used.
    std::optional<QRect> target;
    qint64 best = 0;
    for (const QRect &screen : screens) {
        const qint64 overlap = area(screen.intersected(proposed));
        if (overlap > best) {
            best = overlap;
            target = screen;
        }
    }
    return clamped(proposed, target.value_or(fallback));
}

QPointF PTZWindowPlacement::offsetBetween(QRect control, QRect anchor)
{
    // The reverse of the proposal in frame(): a control top at 230 under a main top at 200 gives
    // dy -30.
    return QPointF(control.x() - anchor.x(), anchor.y() - control.y());
}

PTZWindowPlacer::PTZWindowPlacer(std::shared_ptr<KeyValueStore> settings, MainWindowLookup mainWindow,
                                 Clock *clock, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_mainWindow(std::move(mainWindow))
    , m_clock(clock ? clock : &Clock::system())
{ }

PTZWindowPlacer::~PTZWindowPlacer() = default;

QWidget *PTZWindowPlacer::anchor() const
{
    // An empty lookup means there is no anchor, so nothing is placed or saved.
    return m_mainWindow ? m_mainWindow() : nullptr;
}

void PTZWindowPlacer::attach(QWidget *window)
{
    // Ignores a null window and any window after the first, so the filters are installed only
    // once.
    if (!window || m_window)
        return;
    m_window = window;
    window->installEventFilter(this);
    // The native window may not exist yet; the Show case of eventFilter installs the filter on it
    // later.
    if (QWindow *handle = window->windowHandle()) {
        m_handle = handle;
        handle->installEventFilter(this);
    }
    QWidget *main = anchor();
    const std::optional<QPointF> offset
        = m_settings ? PTZWindowPlacement::savedOffset(*m_settings) : std::nullopt;
    qCInfo(logWindow, "controls window %s attached; main window %s, saved offset %s",
           qUtf8Printable(window->windowTitle()), main ? "found" : "not found",
           qUtf8Printable(offsetLogText(offset)));
    // There is no transparent-until-placed window without a compositor: put the window where
    // it belongs before it is mapped, and correct that once the frame is known.
    if (main && offset && !window->isVisible()) {
        // Gathers screens the same way place() does, but this fallback skips the primary screen:
        // without a screen for the main window it is the main window's frame.
        QList<QRect> screens;
        for (const QScreen *screen : QGuiApplication::screens())
            screens.append(screen->availableGeometry());
        const QRect fallback = main->screen() ? main->screen()->availableGeometry() : main->frameGeometry();
        moveWindow(PTZWindowPlacement::frame(window->frameGeometry().size(), main->frameGeometry(), *offset,
                                             screens, fallback)
                       .topLeft());
    }
    // Starts the fallback timer; the QPointer lets a placer destroyed before the timer fires skip
    // the placement.
    placeLater(QPointer<PTZWindowPlacer>(this), m_clock);
}

QCoro::Task<> PTZWindowPlacer::placeLater(QPointer<PTZWindowPlacer> self, Clock *clock)
{
    co_await clock->sleep(kPlacementFallback);
    if (self)
        self->placeOnce();
}

bool PTZWindowPlacer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Show:
            // Picks up the native window if attach found none, so its expose can still trigger the
            // placement.
            if (!m_handle && m_window->windowHandle()) {
                m_handle = m_window->windowHandle();
                m_handle->installEventFilter(this);
            }
            break;
        case QEvent::Move:
            saveMove();
            break;
        case QEvent::Resize:
            keepOnScreen();
            break;
        default:
            break;
        }
    } else if (watched == m_handle && event->type() == QEvent::Expose && m_handle->isExposed()) {
        // The first real expose places the window; placeOnce ignores any later expose and the
        // fallback timer.
        placeOnce();
    }
    // Events are never swallowed here: the base filter returns false.
    return QObject::eventFilter(watched, event);
}

void PTZWindowPlacer::moveWindow(QPoint to)
{
    // m_placing covers a Move event that move() delivers at once; m_putAt covers one that the
    // window manager reports later.
    m_placing = true;
    m_putAt = to;
    m_window->move(to);
    m_placing = false;
}

void PTZWindowPlacer::placeOnce()
{
    // Called by both the first expose and the fallback timer; whichever comes first does the
    // placing.
    if (m_placeRan || !m_window)
        return;
    m_placeRan = true;
    place();
    // The settle period starts after the placement whether or not the window was moved.
    settleLater(QPointer<PTZWindowPlacer>(this), m_clock);
}

QCoro::Task<> PTZWindowPlacer::settleLater(QPointer<PTZWindowPlacer> self, Clock *clock)
{
    co_await clock->sleep(kWindowManagerSettle);
    if (self)
        self->m_placed = true;
}

void PTZWindowPlacer::place()
{
    if (!m_window)
        return;
    QWidget *main = anchor();
    const std::optional<QPointF> offset
        = m_settings ? PTZWindowPlacement::savedOffset(*m_settings) : std::nullopt;
    // Without an anchor or a saved offset, the window stays where the window manager put it.
    if (!main || !offset) {
        qCInfo(logWindow, "not placed: %s", !main ? "no main window" : "nothing saved yet");
        return;
    }
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    // The fallback is the main window's screen, else the primary screen, else the main window's
    // own frame.
    QRect fallback = main->frameGeometry();
    if (const QScreen *screen = main->screen() ? main->screen() : QGuiApplication::primaryScreen())
        fallback = screen->availableGeometry();
    const QRect frame = PTZWindowPlacement::frame(m_window->frameGeometry().size(), main->frameGeometry(),
                                                  *offset, screens, fallback);
    // Skips the move when the window is already there, so m_putAt is left unchanged.
    if (frame.topLeft() != m_window->pos())
        moveWindow(frame.topLeft());
    qCInfo(logWindow, "placed at %s (main %s, offset %s)",
           qUtf8Printable(rectText(m_window->frameGeometry())),
           qUtf8Printable(rectText(main->frameGeometry())), qUtf8Printable(offsetLogText(offset)));
}

void PTZWindowPlacer::saveMove()
{
    if (m_placing || !m_window)
        return;
    // A window manager reports our own move late, and sometimes more than once.
    if (m_putAt && m_window->pos() == *m_putAt)
        return;
    // Until the settle period after placement ends, every move is taken as the window manager's.
    if (!m_placed) {
        qCInfo(logWindow, "move before placing ignored: %s",
               qUtf8Printable(rectText(m_window->frameGeometry())));
        return;
    }
    QWidget *main = anchor();
    if (!main || !m_settings) {
        qCInfo(logWindow, "move not saved: no main window");
        return;
    }
    const QPointF offset
        = PTZWindowPlacement::offsetBetween(m_window->frameGeometry(), main->frameGeometry());
    PTZWindowPlacement::saveOffset(*m_settings, offset);
    // Once the user's move is saved, a later move back to the placer's old spot counts as the
    // user's too.
    m_putAt.reset();
    qCInfo(logWindow, "saved offset %s", qUtf8Printable(offsetLogText(offset)));
}

void PTZWindowPlacer::keepOnScreen()
{
    // Only a visible window is clamped; resizes before it is shown are left alone.
    if (!m_window || !m_window->isVisible())
        return;
    const QScreen *screen = m_window->screen();
    if (!screen)
        return;
    const QRect frame = m_window->frameGeometry();
    // Clamps into the screen the window is on now, not the screen of largest overlap that frame()
    // picks; the move this causes is not saved, because moveWindow marks it as the placer's own.
    const QRect inside = PTZWindowPlacement::clamped(frame, screen->availableGeometry());
    if (inside.topLeft() != frame.topLeft())
        moveWindow(inside.topLeft());
}

} // namespace daze
