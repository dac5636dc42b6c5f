#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

class QLabel;
class QPushButton;

namespace daze {

class ActivitySpinner;
class CapsuleLabel;
class NVRPlaybackChannelSource;
class ZoomableVideo;

// One recorded camera on the recordings screen: its channel's video (zoomable, back to 1× for
// every new source object) on black, a spinner while the channel connects, the channel's error
// text when it fails, and the camera's name on a capsule. A double-click asks the screen to
// focus or unfocus it. Names and errors are drawn as plain text. When the camera's recordings
// of the day could not be listed, a plate at its top says so with "Try Again"; the video plays
// on beneath it.
class PlaybackTile : public QWidget
{
    Q_OBJECT

public:
    PlaybackTile(const QUuid &cameraID, QWidget *parent = nullptr);
    ~PlaybackTile() override;

    const QUuid &cameraID() const { return m_cameraID; }
    // Shows this source (null: nothing) under this name.
    void setSource(NVRPlaybackChannelSource *source, const QString &name);
    NVRPlaybackChannelSource *source() const { return m_source; }
    // The sentence of a failed listing (empty: none).
    void setRecordingsError(const QString &text);

    QLabel *recordingsErrorLabel() const { return m_recordingsError; }
    QPushButton *recordingsRetryButton() const { return m_recordingsRetry; }

    ZoomableVideo *video() const { return m_video; }
    ActivitySpinner *spinner() const { return m_spinner; }
    QLabel *errorLabel() const { return m_error; }
    CapsuleLabel *nameCapsule() const { return m_name; }

Q_SIGNALS:
    void doubleClicked(const QUuid &cameraID);
    // "Try Again" on the failed listing's plate.
    void retryRequested(const QUuid &cameraID);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void refreshStatus();
    void placeOverlay();

    const QUuid m_cameraID;
    QPointer<NVRPlaybackChannelSource> m_source;
    QMetaObject::Connection m_statusWatch;
    ZoomableVideo *m_video;
    QWidget *m_spinnerPlate;
    ActivitySpinner *m_spinner;
    QLabel *m_error;
    CapsuleLabel *m_name;
    QWidget *m_recordingsPlate;
    QLabel *m_recordingsError;
    QPushButton *m_recordingsRetry;
};

} // namespace daze
