#pragma once

#include "Base/Clock.h"
#include "Model/PlaybackEvent.h"
#include "Model/PlaybackSegment.h"
#include "UI/Playback/TimelineWindow.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QTimeZone>
#include <QUuid>
#include <QWidget>

#include <optional>
#include <utility>

namespace daze {

class PlaybackTimelineInput;

// The timeline area of the playback screen: the ruler, one lane per selected camera (recorded
// spans above, detection events below) and the red playhead, all painted in one paintEvent.
// Pointer, wheel and pinch act here; the control row above belongs to PlaybackTimelineView.
//
// Its own state is only the visible window (TimelineWindow) and the pinch under way; everything
// drawn is read from the input, every seek goes through it. Nothing here resets the window when
// the day, the recorder or the selection changes.
//
// Painting cost. The lanes and the ruler of one window are painted once into a pixmap; a move
// of the playhead alone (a drag, playback) only draws the pixmap and the playhead again. Only
// events and segments that reach into the window are drawn; those that end before they start
// or lie outside the day are skipped.
//
// Main thread.
class PlaybackTimelineCanvas : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRulerHeight = 24;
    static constexpr int kSegmentRowHeight = 10;
    static constexpr int kEventStripHeight = 7;
    static constexpr int kPlayheadWidth = 2;
    // A release nearer than this to its press is a click.
    static constexpr double kClickDistance = 4;
    // An event is hit this far to either side of it.
    static constexpr double kEventHitTolerance = 6;
    // The lower part of a lane, around its event strip, is where events are hit.
    static constexpr double kEventHitZoneTop = 8;
    // A click on an event plays from this long before it.
    static constexpr double kEventLeadIn = 3;

    PlaybackTimelineCanvas(PlaybackTimelineInput &input, Clock &clock, QWidget *parent = nullptr);
    ~PlaybackTimelineCanvas() override;

    const TimelineWindow &window() const { return m_window; }
    // Window changes from the control row; each repaints and tells windowChanged().
    void zoomCentered(double factor);
    void zoom(double factor, double fraction);
    void pan(double seconds);
    void setWindow(double start, double seconds);

    // 17 points when any selected camera has an event of any kind (hidden ones count), else 10.
    int laneHeight() const;
    // "HH:mm:ss" or "HH:mm" of the instant at `secondsOfDay` in the recorder's zone;
    // "--:--:--" or "--:--" while no day is loaded.
    QString timeLabel(double secondsOfDay, bool withSeconds) const;
    // The shown event under a point of this widget, if any.
    std::optional<PlaybackEvent> eventAt(QPointF point) const;
    // The ticks the ruler draws now, as (x, label).
    QList<std::pair<double, QString>> rulerTicks() const;

    // Between a press and its release.
    bool isDragging() const { return m_press.has_value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void windowChanged();
    // A press ended in its release (and its seek).
    void dragFinished();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Lane
    {
        QUuid camera;
        QList<PlaybackSegment> segments;
        QList<PlaybackEvent> shown; // the model's order: ties in a hit go to the first
        QList<PlaybackEvent> painted; // stably by drawing priority, highest last
        bool hasOpenEvent = false;
        bool failed = false; // its recordings could not be listed
    };

    void reloadContent();
    void playheadMoved();
    void afterWindowChange(const TimelineWindow &before);
    void dragTo(double x);
    void scrolled(double dx, double dy, bool precise);
    double pointsPerSecond() const { return m_window.pointsPerSecond(width()); }
    // Whole seconds since 1970 now, for events still going on.
    qint64 nowSeconds() const;
    void paintLanesAndRuler(QPainter &painter, qint64 now) const;

    QPointer<PlaybackTimelineInput> m_input;
    Clock &m_clock;
    TimelineWindow m_window;
    double m_lastPlayhead = 0;
    std::optional<QPointF> m_press;
    double m_pinchScale = 1;

    // What the input held at its last content change.
    QList<Lane> m_lanes;
    bool m_hasEvents = false;
    std::optional<quint32> m_dayStart;
    QTimeZone m_zone;
    quint64 m_contentGeneration = 0;

    // The lanes and ruler of one window, and what they were painted for.
    struct Backdrop
    {
        QPixmap pixmap;
        double start = -1;
        double span = -1;
        QSize size;
        qreal ratio = 0;
        quint64 generation = 0;
        qint64 now = 0;
    };
    Backdrop m_backdrop;
};

} // namespace daze
