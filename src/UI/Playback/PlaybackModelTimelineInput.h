#pragma once

#include "App/PlaybackModel.h"
#include "UI/Playback/PlaybackTimelineInput.h"

#include <QPointer>

namespace daze {

// The timeline's input from the playback model: every read and write goes straight to the
// model, and its change signals become the timeline's two (the playhead apart from the rest).
// Main thread; the model must outlive it.
class PlaybackModelTimelineInput final : public PlaybackTimelineInput
{
    Q_OBJECT

public:
    explicit PlaybackModelTimelineInput(PlaybackModel &model, QObject *parent = nullptr);

    PlaybackModel &model() const { return *m_model; }

    QList<QUuid> selectedCameraIDs() const override;
    bool selectedCamerasHaveEvents() const override;
    bool recordingsFailed(const QUuid &camera) const override;
    QList<PlaybackSegment> segments(const QUuid &camera) const override;
    QList<PlaybackEvent> shownEvents(const QUuid &camera) const override;
    Kinds shownEventKinds() const override;
    void setShownEventKinds(Kinds kinds) override;
    std::optional<quint32> dayStart() const override;
    QTimeZone deviceTimeZone() const override;
    double currentSeconds() const override;
    void setCurrentSeconds(double seconds) override;
    void seek(double secondsOfDay) override;
    void jumpToEvent(bool forward) override;
    bool hasEvent(double seconds, bool forward) const override;

private:
    QPointer<PlaybackModel> m_model;
};

} // namespace daze
