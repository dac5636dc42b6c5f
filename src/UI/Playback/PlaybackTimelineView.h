#pragma once

#include "Base/Clock.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QMenu;
class QToolButton;

namespace daze {

class PlaybackModel;
class PlaybackTimelineCanvas;
class PlaybackTimelineInput;

// The zoomable 24-hour timeline at the foot of the playback screen: a control row (the current
// time; the previous/next event buttons and the kinds menu when the selected cameras have
// events; the zoom label; zoom out and in) above the timeline area (PlaybackTimelineCanvas).
// It reads and writes only the input; its own state is the canvas's window. Main thread.
class PlaybackTimelineView : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kZoomOutFactor = 1.6;
    static constexpr double kZoomInFactor = 0.625;

    // Over the playback model, which must outlive the view.
    explicit PlaybackTimelineView(PlaybackModel &model, Clock &clock = Clock::system(),
                                  QWidget *parent = nullptr);
    explicit PlaybackTimelineView(PlaybackTimelineInput &input, Clock &clock = Clock::system(),
                                  QWidget *parent = nullptr);
    ~PlaybackTimelineView() override;

    PlaybackTimelineCanvas &canvas() const { return *m_canvas; }
    QLabel &timeLabel() const { return *m_time; }
    QLabel &zoomLabel() const { return *m_zoom; }
    QToolButton &zoomOutButton() const { return *m_zoomOut; }
    QToolButton &zoomInButton() const { return *m_zoomIn; }
    // The event controls: hidden while no selected camera has an event.
    QWidget &eventControls() const { return *m_eventControls; }
    QToolButton &previousEventButton() const { return *m_previous; }
    QToolButton &nextEventButton() const { return *m_next; }
    QToolButton &kindsButton() const { return *m_kinds; }
    QMenu &kindsMenu() const { return *m_kindsMenu; }

private:
    void refreshContent();
    void refreshPlayhead();
    void refreshWindow();

    QPointer<PlaybackTimelineInput> m_input;
    PlaybackTimelineCanvas *m_canvas = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_zoom = nullptr;
    QToolButton *m_zoomOut = nullptr;
    QToolButton *m_zoomIn = nullptr;
    QWidget *m_eventControls = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    QToolButton *m_kinds = nullptr;
    QMenu *m_kindsMenu = nullptr;
};

} // namespace daze
