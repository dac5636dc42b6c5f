#pragma once

#include "Streaming/PlaybackBackend.h"
#include "Streaming/PlaybackEngine.h"
#include "support/FakeCallGate.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <memory>
#include <optional>

namespace daze::test {

// A playback engine that does what a test tells it to, and keeps the engine contract while
// doing so: one source per channel until removed, nothing reported or fed after stop().
//
// - calls(): "setPlaybackRate(2)", "setOnPositionChange", "pause", "resume", "channelSource(3)",
//   "removeChannelSource(3)", "setActiveChannels(1,3)" (sorted), "seek(<seconds since 1970>)",
//   "stop".
// - play(seconds): what the engine's own work would do in that time while it plays (active
//   channels, not paused, not stopped): the position moves on by one second at a time and each
//   step is reported.
// - restartChannels(): every active channel starts a new stream: a new generation, status
//   connecting, gate armed. failChannels(text): they show an error.
// - keepWorkingAfterStop: a faulty engine for checking the conformance check itself.
class FakePlaybackEngine final : public PlaybackEngine
{
    Q_OBJECT

public:
    FakePlaybackEngine(quint32 dayStart, quint32 dayEnd, quint32 initialSeek, QObject *parent = nullptr);
    ~FakePlaybackEngine() override;

    void setOnPositionChange(PositionHandler handler) override;
    NVRPlaybackChannelSource *channelSource(int channel) override;
    void removeChannelSource(int channel) override;
    void setActiveChannels(QSet<int> channels) override;
    void stop() override;
    void seek(QDateTime to) override;
    void pause() override;
    void resume() override;
    void setPlaybackRate(double rate) override;

    void play(int seconds);
    void restartChannels();
    // Where the backend that made it keeps one history of its own and its engines' calls.
    std::shared_ptr<QStringList> journal;
    QString journalPrefix;
    void failChannels(const QString &text);
    bool keepWorkingAfterStop = false;

    const QStringList &calls() const { return m_calls; }
    quint32 dayStart() const { return m_dayStart; }
    quint32 dayEnd() const { return m_dayEnd; }
    quint32 position() const { return m_position; }
    const QSet<int> &activeChannels() const { return m_active; }
    bool isPaused() const { return m_paused; }
    bool isStopped() const { return m_stopped; }
    double rate() const { return m_rate; }
    bool hasPositionHandler() const { return bool(m_onPosition); }
    // The kept source of a channel, without making one.
    NVRPlaybackChannelSource *keptSource(int channel) const { return m_sources.find(channel); }

private:
    bool isWorking() const { return !m_stopped || keepWorkingAfterStop; }
    void record(const QString &call);

    const quint32 m_dayStart;
    const quint32 m_dayEnd;
    quint32 m_position;
    PositionHandler m_onPosition;
    PlaybackChannelSources m_sources;
    QSet<int> m_active;
    bool m_paused = false;
    bool m_stopped = false;
    double m_rate = 1;
    QStringList m_calls;
};

// A recorder backend answering what the test scripted, and keeping the backend contract: only
// prepare() and, when told, the listings throw; makeEngine() is null before a successful
// prepare() and after teardown().
//
// - calls(): "prepare", "recordingDays(2026-12)", "segments(<camera name>, dayStart, dayEnd)",
//   "events(<camera name>, dayStart, dayEnd)", "snapshot(<camera name>, <event id>)",
//   "makeEngine(dayStart, dayEnd, initialSeek)", "teardown"; channel() is not logged.
// - Script: the public members. unreachable: every query answers empty, as a backend whose
//   recorder stopped answering does. listingFailure: recordingDays(), segments() and events()
//   fail with it, as a backend that tells a failed listing from an empty one does;
//   listingFailureByCamera: only that camera's segments() and events() do.
// - gate(): holds a call open ("prepare", "recordingDays", "segments", "events", "snapshot").
// - engines(): every engine made, in order (null once it was destroyed).
class FakePlaybackBackend final : public PlaybackBackend
{
    Q_OBJECT

public:
    explicit FakePlaybackBackend(QObject *parent = nullptr);
    ~FakePlaybackBackend() override;

    QTimeZone zone = QTimeZone::utc();
    std::exception_ptr prepareFailure;
    std::exception_ptr listingFailure;
    QHash<QUuid, std::exception_ptr> listingFailureByCamera;
    bool unreachable = false;
    // Keyed by year * 100 + month.
    QHash<int, QSet<int>> daysByMonth;
    QHash<QUuid, QList<PlaybackSegment>> segmentsByCamera;
    QHash<QUuid, QList<PlaybackEvent>> eventsByCamera;
    QHash<qint64, QByteArray> snapshotsByEvent;
    QHash<QUuid, int> channelsByCamera;

    QCoro::Task<QTimeZone> prepare() override;
    QCoro::Task<QSet<int>> recordingDays(int year, int month, QTimeZone zone) override;
    QCoro::Task<QList<PlaybackSegment>> segments(CameraConfig camera, quint32 dayStart,
                                                 quint32 dayEnd) override;
    QCoro::Task<QList<PlaybackEvent>> events(CameraConfig camera, quint32 dayStart, quint32 dayEnd) override;
    QCoro::Task<std::optional<QByteArray>>
    snapshot(CameraConfig camera, PlaybackEvent event,
             std::shared_ptr<const Cancellation> cancellation) override;
    std::unique_ptr<PlaybackEngine> makeEngine(quint32 dayStart, quint32 dayEnd,
                                               quint32 initialSeek) override;
    std::optional<int> channel(const CameraConfig &camera) const override;
    void teardown() override;

    FakeCallGate &gate() { return m_gate; }
    const QStringList &calls() const { return m_calls; }
    bool isPrepared() const { return m_prepared; }
    bool isTornDown() const { return m_tornDown; }
    const QList<QPointer<FakePlaybackEngine>> &engines() const { return m_engines; }
    // Its calls and those of its engines in one order, an engine's prefixed "e1.", "e2." (by
    // the order they were made): "prepare", "makeEngine(…)", "e1.setPlaybackRate(1)", "e1.stop".
    // Outlives the engines, which the model may delete once stopped.
    const QStringList &history() const { return *m_history; }

private:
    void record(const QString &call);

    FakeCallGate m_gate;
    QStringList m_calls;
    std::shared_ptr<QStringList> m_history = std::make_shared<QStringList>();
    bool m_prepared = false;
    bool m_tornDown = false;
    QList<QPointer<FakePlaybackEngine>> m_engines;
};

} // namespace daze::test
