#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;
class QWindow;

namespace daze {

class Clock;
class KeyValueStore;

// Where camera-control windows open: beside the main window, at the offset the user last gave
// any control window (one offset for all of them), kept fully on screen.
//
// The offset is stored in the user settings as JSON text "[dx,dy]" (a QSettings list of two
// numbers reads back as strings after a restart). dx is the control window's left edge minus
// the main window's; dy is the control window's top edge minus the main window's, counted
// upwards, so a control window whose top is 30 px below the main window's has dy = -30.
class PTZWindowPlacement
{
public:
    PTZWindowPlacement() = delete;

    static inline const QString kOffsetKey = QStringLiteral("com.lumora.daze.ptzWindowOffset");

    // The offset in stored bytes: exactly two JSON numbers, anything else is nothing saved.
    static std::optional<QPointF> parseOffset(const QByteArray &bytes);
    static QByteArray offsetText(QPointF offset);
    static std::optional<QPointF> savedOffset(const KeyValueStore &store);
    static void saveOffset(KeyValueStore &store, QPointF offset);

    // The frame for a window of `size` at `offset` from `anchor` (screen coordinates, y down),
    // moved into the screen it overlaps most (the first of equals), or into `fallback` when it
    // overlaps none. A window wider than its screen ends at the screen's left edge, one taller
    // at its top edge.
    static QRect frame(QSize size, QRect anchor, QPointF offset, const QList<QRect> &screens, QRect fallback);
    // `frame` moved into `area`, by the same rule.
    static QRect clamped(QRect frame, QRect area);

    // How the main window's frame and a control window's frame give the offset.
    static QPointF offsetBetween(QRect control, QRect anchor);
};

// Places one control window and follows it: attached to the window before it is first shown,
// it moves a window with a saved offset next to the main window at once, corrects that once at
// the window's first expose (when the window manager's frame is known) or 0.3 s after it was
// attached, whichever comes first (a window on a hidden workspace is never exposed), then saves
// every move the user makes as the new offset and brings the window back on screen after it is
// resized (not saved). Only the user's moves are saved: not its own, not a window manager's late
// report of a move to exactly where it put the window, and not the window manager's placement
// of the new window, which on X11 is reported as moves after the window was mapped and exposed
// (the moves reported within kWindowManagerSettle of the placement are the window manager's).
// Logs in the "window" category.
class PTZWindowPlacer : public QObject
{
    Q_OBJECT

public:
    // The main window while it can anchor: visible and not minimised; none otherwise.
    using MainWindowLookup = std::function<QWidget *()>;

    // How long an unexposed window waits for its placement.
    static constexpr std::chrono::milliseconds kPlacementFallback { 300 };
    // How long after the placement the window manager may still report its own placing of the
    // new window; nobody drags a window that soon after it appeared.
    static constexpr std::chrono::milliseconds kWindowManagerSettle { 300 };

    // `clock` paces the fallback; none: Clock::system().
    PTZWindowPlacer(std::shared_ptr<KeyValueStore> settings, MainWindowLookup mainWindow,
                    Clock *clock = nullptr, QObject *parent = nullptr);
    ~PTZWindowPlacer() override;

    // Takes the control window; only the first call counts.
    void attach(QWidget *window);

    // Placed, and the window manager's placing is over: moves from here on are the user's.
    bool isPlaced() const { return m_placed; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *anchor() const;
    void moveWindow(QPoint to);
    void place();
    void saveMove();
    void keepOnScreen();
    // Places the window once, at its first expose or at the fallback.
    void placeOnce();
    static QCoro::Task<> placeLater(QPointer<PTZWindowPlacer> self, Clock *clock);
    static QCoro::Task<> settleLater(QPointer<PTZWindowPlacer> self, Clock *clock);

    std::shared_ptr<KeyValueStore> m_settings;
    MainWindowLookup m_mainWindow;
    Clock *m_clock;
    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
    // True only while the placer itself moves the window.
    bool m_placing = false;
    // Set once the single placement has run, moved or not.
    bool m_placeRan = false;
    // Set kWindowManagerSettle after that: the user's moves are saved from then on.
    bool m_placed = false;
    // Where the placer last put the window: a late report of a move there is its own.
    std::optional<QPoint> m_putAt;
};

} // namespace daze
