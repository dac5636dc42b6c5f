#pragma once

#include "Base/Clock.h"
#include "Storage/KeyValueStore.h"

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;

namespace daze {

class DetectionMonitor;
class FlowLayout;
class PlaybackEventList;
class PlaybackModel;
class PlaybackTile;
class PlaybackTimelineView;
class RecordingDatePicker;

// The recordings screen: up to four recorded cameras of one recorder in a grid, a transport
// bar (play/pause, speed, the event list's switch, one toggle per camera of the recorder), the
// day's event cards and the timeline, or the model's load error with "Try Again" in their place.
// Its toolbar item (the recorder picker, with two or more recorders, and the date button) goes
// into the main window's toolbar.
//
// A view of its playback model, which it owns: every control calls one model operation, and it
// keeps only the focused camera and the "playbackShowsEventList" preference. Shown for the first
// time it starts the model and takes a pending open request from the detection monitor; while
// shown, later open requests are taken and detection changes refresh today. The main window
// calls teardown() before it deletes the screen. Main thread.
class PlaybackView : public QWidget
{
    Q_OBJECT

public:
    static constexpr auto kShowsEventListKey = "playbackShowsEventList";

    // detections: may be null (no open requests, no refreshes). defaults: where the event-list
    // preference is kept (null: kept nowhere, on by default).
    PlaybackView(std::unique_ptr<PlaybackModel> model, DetectionMonitor *detections,
                 std::shared_ptr<KeyValueStore> defaults, Clock &clock = Clock::system(),
                 QWidget *parent = nullptr);
    ~PlaybackView() override;

    PlaybackModel &model() const { return *m_model; }
    // Stops the recorder: the screen is going.
    void teardown();

    // The focused camera as set (two-way with the main window) and as it counts: none unless
    // it is still selected.
    const std::optional<QUuid> &focusedCameraID() const { return m_focusedCameraID; }
    std::optional<QUuid> focused() const;
    void setFocusedCameraID(const std::optional<QUuid> &cameraID);

    bool showsEventList() const { return m_showsEventList; }
    void setShowsEventList(bool shows);
    // Whether a selected camera has an event on the loaded day (any kind).
    bool selectedCamerasHaveEvents() const;

    // The toolbar's row: the recorder picker and the date button. The view makes it; whoever
    // puts it into a toolbar owns it from then on (it is deleted with the view otherwise).
    QWidget *toolbarItem() const { return m_toolbarItem; }
    QComboBox *recorderPicker() const { return m_recorderPicker; }
    RecordingDatePicker *datePicker() const { return m_datePicker; }

    // The pieces, for the tests.
    QWidget *errorView() const { return m_errorView; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QPushButton *retryButton() const { return m_retry; }
    QWidget *tileArea() const;
    QLabel *hintLabel() const { return m_hint; }
    // The tile shown for a camera, or null.
    PlaybackTile *tile(const QUuid &cameraID) const;
    QList<PlaybackTile *> visibleTiles() const;
    QWidget *transportBar() const { return m_bar; }
    QToolButton *playButton() const { return m_play; }
    QComboBox *speedPicker() const { return m_speed; }
    QToolButton *eventsToggle() const { return m_eventsToggle; }
    QToolButton *cameraToggle(const QUuid &cameraID) const { return m_cameraToggles.value(cameraID); }
    PlaybackEventList *eventList() const { return m_eventList; }
    PlaybackTimelineView *timeline() const { return m_timeline; }

Q_SIGNALS:
    // The user focused or unfocused a tile.
    void focusedCameraIDChanged(const std::optional<QUuid> &cameraID);
    // Whether the toolbar item should be in the toolbar (not while a tile is focused).
    void toolbarItemShownChanged(bool shown);

protected:
    void showEvent(QShowEvent *event) override;

private:
    class TileArea;

    void takeOpenRequest();
    void refreshScreen();
    void layoutTiles();
    void refreshTransport();
    void rebuildCameraToggles();
    void refreshCameraToggles();
    void refreshRecorderPicker();
    void tileDoubleClicked(const QUuid &cameraID);

    PlaybackModel *m_model;
    QPointer<DetectionMonitor> m_detections;
    std::shared_ptr<KeyValueStore> m_defaults;
    Clock &m_clock;
    std::optional<QUuid> m_focusedCameraID;
    bool m_showsEventList = true;
    bool m_started = false;

    QWidget *m_errorView = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_retry = nullptr;
    QWidget *m_content = nullptr;
    TileArea *m_tileArea = nullptr;
    QLabel *m_hint = nullptr;
    QHash<QUuid, PlaybackTile *> m_tiles;
    QFrame *m_divider = nullptr;
    QWidget *m_bar = nullptr;
    QToolButton *m_play = nullptr;
    QComboBox *m_speed = nullptr;
    QToolButton *m_eventsToggle = nullptr;
    FlowLayout *m_toggleRow = nullptr;
    QHash<QUuid, QToolButton *> m_cameraToggles;
    PlaybackEventList *m_eventList = nullptr;
    QWidget *m_timelineHolder = nullptr;
    PlaybackTimelineView *m_timeline = nullptr;

    QPointer<QWidget> m_toolbarItem;
    QComboBox *m_recorderPicker = nullptr;
    RecordingDatePicker *m_datePicker = nullptr;
};

} // namespace daze
