#pragma once

#include "Base/Clock.h"
#include "Base/Error.h"
#include "Model/CameraTransport.h"
#include "Protocols/Reolink/BaichuanRequest.h"
#include "Protocols/Reolink/ReolinkReplayPlanner.h"
#include "Protocols/Reolink/ReolinkReplayTiming.h"
#include "Streaming/PlaybackEngine.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <mutex>

namespace daze {

class BaichuanConnection;
struct BaichuanReplay;
class Cancellation;

// The replay consumer's own failure: the NVR ended the stream well before the file's end.
class ReolinkReplayError : public Error
{
public:
    static ReolinkReplayError endedEarly(QString context = {});

private:
    using Error::Error;
};

// The playback engine of one Reolink NVR's day. Every shown channel plays on a logged-in
// Baichuan connection of its own, in a task of its own: the task picks the file for the
// position, starts a replay of it (a download of the rest of it from 8×, except in a preview),
// and consumes the stream: joins BcMedia packets, times the frames on the recording's clock,
// paces them and feeds the channel's source. The channels keep in step because they start from
// one shared position and pace against the recording's clock; the lowest-numbered shown
// channel moves the reported position, once its picture has been decoded to be shown. A
// failing channel retries on its own after 1, 2, 4, 8 and then every 15 s, except after a
// rejected login: recorders lock an account after a few failed logins, so the channel stops and
// the engine reports the failure (setOnFailure()).
//
// Main thread, but for the media bytes: a stream's frames are deciphered, joined and timed on
// the thread pool (ReolinkReplayUnpacker), a batch at a time, and only the pictures to show come
// back for pacing and the source; from 16x the others are timed there and dropped. Tasks are
// stopped only by cancelling them (a Cancellation per run, looked at
// after every wait); a restarted channel's new run waits until the old one has ended and then
// 0.25 s, so a connection never carries two replays. Each run's code touches the engine only
// while its run is not cancelled, and the engine cancels every run before it goes, so a run
// that outlives the engine (stop() is followed by its destruction) touches nothing of it.
class ReolinkPlaybackMultiplexer final : public PlaybackEngine
{
    Q_OBJECT

public:
    // How one replay step of a channel ended.
    struct Outcome
    {
        enum class Kind { continueAt, finished, previewed, noRecording };
        Kind kind = Kind::finished;
        double at = 0; // continueAt: where to go on

        friend bool operator==(const Outcome &, const Outcome &) = default;
    };

    // Lists the displayed day's files of a channel afresh (empty on failure). Runs on the main
    // thread; the callable must not be a capturing coroutine lambda (its captures would die
    // with the temporary): call a coroutine with by-value parameters from a plain lambda.
    using FileRefresher = std::function<QCoro::Task<QList<ReolinkRecordingFile>>(int channel)>;

    static constexpr quint16 kDefaultMediaPort = 9000;
    static constexpr int kDownloadSpeed = 8;

    ReolinkPlaybackMultiplexer(QString host, QString username, QString password, ReolinkReplayPlanner planner,
                               QHash<int, ReolinkNVRChannel> channelInfo, quint32 dayStart, quint32 dayEnd,
                               quint32 initialPosition, Clock &clock, QObject *parent = nullptr);
    ~ReolinkPlaybackMultiplexer() override;

    // PlaybackEngine
    void setOnPositionChange(PositionHandler handler) override;
    NVRPlaybackChannelSource *channelSource(int channel) override;
    void removeChannelSource(int channel) override;
    void setActiveChannels(QSet<int> channels) override;
    void stop() override;
    void seek(QDateTime to) override;
    void pause() override;
    void resume() override;
    void setPlaybackRate(double rate) override;
    void setOnFailure(FailureHandler handler) override;

    // Filled by the backend with the day's lists, and whenever it loads a channel's list again.
    void setFiles(int channel, QList<ReolinkRecordingFile> files);
    QList<ReolinkRecordingFile> files(int channel) const { return m_files.value(channel); }
    void setFileRefresher(FileRefresher refresher) { m_fileRefresher = std::move(refresher); }

    double position() const { return m_position; }
    int speed() const { return m_speed; }
    bool isPaused() const { return m_paused; }
    QSet<int> activeChannels() const { return m_activeChannels; }
    // The channel's open connection, if any (for inspection).
    BaichuanConnection *connection(int channel) const;
    // True while the channel has a run that has not ended.
    bool isRunning(int channel) const;

    // The nearest of 1, 2, 4, 8, 16, 32; ties go to the lower speed.
    static int snappedSpeed(double rate);
    // Moves the position to a frame's instant and reports a new whole second of the day.
    void report(double instant);

private:
    struct Run
    {
        std::shared_ptr<Cancellation> cancel;
        std::shared_ptr<Cancellation> done; // "cancelled" once the run has ended
    };
    struct LastFrameClock
    {
        std::mutex lock;
        MonotonicTime last;
    };
    using Connection = std::shared_ptr<BaichuanConnection>;

    void restart();
    void cancelAll();
    quint32 clampedSecond(double instant) const;

    static QCoro::Task<> channelTask(QPointer<ReolinkPlaybackMultiplexer> self, Run run,
                                     std::shared_ptr<Cancellation> previousDone, Clock *clock, int channel,
                                     double from, int speed, ReplayStream stream, bool previewOnly);
    static QCoro::Task<> closeAfter(std::shared_ptr<Cancellation> done, Connection connection);
    static QCoro::Task<> closeAllAfter(QList<std::shared_ptr<Cancellation>> done,
                                       QList<Connection> connections);
    static QCoro::Task<> waitEnded(std::shared_ptr<Cancellation> done);
    static QCoro::Task<> watchdog(std::shared_ptr<LastFrameClock> lastFrame, Connection connection,
                                  std::uint32_t number, Clock *clock, std::shared_ptr<Cancellation> stop);

    QCoro::Task<> run(int channel, double from, int speed, ReplayStream stream, bool previewOnly,
                      std::shared_ptr<Cancellation> cancel);
    QCoro::Task<Outcome> play(int channel, double from, int speed, ReplayStream stream, bool previewOnly,
                              std::shared_ptr<Cancellation> cancel);
    QCoro::Task<Connection> connectionFor(int channel, std::shared_ptr<Cancellation> cancel);
    QCoro::Task<Outcome> consume(BaichuanReplay replay, Connection connection, int channel,
                                 ReolinkRecordingFile file, QList<ReolinkRecordingFile> files, int speed,
                                 bool previewOnly, std::shared_ptr<Cancellation> cancel);
    QCoro::Task<Outcome> decideAtEnd(double instant, int channel, ReolinkRecordingFile file,
                                     QList<ReolinkRecordingFile> files, std::shared_ptr<Cancellation> cancel);

    const QString m_host;
    const QString m_username;
    const QString m_password;
    const ReolinkReplayPlanner m_planner;
    const QHash<int, ReolinkNVRChannel> m_channelInfo;
    const quint32 m_dayStart;
    const quint32 m_dayEnd;
    Clock &m_clock;

    QHash<int, QList<ReolinkRecordingFile>> m_files;
    PlaybackChannelSources m_channelSources;
    QHash<int, Connection> m_connections;
    QHash<int, Run> m_runTasks;
    QSet<int> m_activeChannels;
    bool m_paused = false;
    int m_speed = 1;
    // The pacing base of the channels started by the last restart.
    std::shared_ptr<ReolinkReplaySchedule> m_schedule = std::make_shared<ReolinkReplaySchedule>();
    double m_position = 0;
    quint32 m_lastReportedSecond = 0;
    PositionHandler m_onPositionChange;
    FailureHandler m_onFailure;
    FileRefresher m_fileRefresher;
    bool m_stopped = false;
};

} // namespace daze
