#include "Streaming/ReolinkPlaybackMultiplexer.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/PlaybackLog.h"
#include "Base/WorkerTask.h"
#include "Protocols/Reolink/BaichuanConnection.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/ReolinkReplayTiming.h"

#include <QCoroSignal>

#include <algorithm>
#include <cmath>
#include <exception>

namespace daze {

namespace {

using namespace std::chrono_literals;

constexpr auto kRestartPause = 250ms;
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 15s;
constexpr auto kWatchdogLook = 500ms;
constexpr auto kSilenceLimit = 2500ms;
// A frame this close to the file's end finishes it.
constexpr double kFileEndSlack = 0.3;
// A stream that stops this close to the file's end, or this close to the present (the file is
// still being written), has played its file.
constexpr double kCompleteSlack = 5.0;
constexpr double kStillRecording = 20.0;
// How long a download's frames are gathered before they go to the worker, unless this many
// bytes came already.
constexpr auto kGatherFor = 40ms;
constexpr qsizetype kGatherBytes = 1'048'576;

QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

bool isTimeout(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BaichuanError &error) {
        return error.kind() == BaichuanError::Kind::timedOut;
    } catch (...) {
        return false;
    }
}

bool isLoginRejected(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BaichuanError &error) {
        return error.kind() == BaichuanError::Kind::loginRejected;
    } catch (...) {
        return false;
    }
}

bool isCancelledFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

void setStatusIfChanged(NVRPlaybackChannelSource *source, const SourceStatus &status)
{
    if (source && source->status() != status)
        source->setStatus(status);
}

} // namespace

ReolinkReplayError ReolinkReplayError::endedEarly(QString context)
{
    return ReolinkReplayError(QStringLiteral("The NVR stopped streaming before the end of the recording."),
                              Retry::worthRetrying, std::move(context));
}

ReolinkPlaybackMultiplexer::ReolinkPlaybackMultiplexer(QString host, QString username, QString password,
                                                       ReolinkReplayPlanner planner,
                                                       QHash<int, ReolinkNVRChannel> channelInfo,
                                                       quint32 dayStart, quint32 dayEnd,
                                                       quint32 initialPosition, Clock &clock, QObject *parent)
    : PlaybackEngine(parent)
    , m_host(std::move(host))
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_planner(std::move(planner))
    , m_channelInfo(std::move(channelInfo))
    , m_dayStart(dayStart)
    , m_dayEnd(dayEnd)
    , m_clock(clock)
    , m_channelSources(this)
    , m_position(initialPosition)
{ }

ReolinkPlaybackMultiplexer::~ReolinkPlaybackMultiplexer()
{
    // Runs that are still going must never touch the engine again; their connections close
    // when the runs end (the engine was not stopped: nothing waits to close them otherwise).
    if (!m_stopped)
        stop();
}

// ---- PlaybackEngine ----

void ReolinkPlaybackMultiplexer::setOnPositionChange(PositionHandler handler)
{
    m_onPositionChange = std::move(handler);
}

void ReolinkPlaybackMultiplexer::setOnFailure(FailureHandler handler)
{
    m_onFailure = std::move(handler);
}

NVRPlaybackChannelSource *ReolinkPlaybackMultiplexer::channelSource(int channel)
{
    return m_channelSources.obtain(channel);
}

void ReolinkPlaybackMultiplexer::removeChannelSource(int channel)
{
    m_channelSources.remove(channel);
}

void ReolinkPlaybackMultiplexer::setActiveChannels(QSet<int> channels)
{
    if (m_stopped)
        return;
    m_activeChannels = std::move(channels);
    restart();
}

void ReolinkPlaybackMultiplexer::stop()
{
    m_stopped = true;
    m_activeChannels.clear();
    QList<std::shared_ptr<Cancellation>> done;
    for (const Run &run : std::exchange(m_runTasks, {})) {
        run.cancel->cancel();
        done.append(run.done);
    }
    QList<Connection> connections;
    for (const Connection &connection : std::exchange(m_connections, {}))
        connections.append(connection);
    closeAllAfter(std::move(done), std::move(connections));
    m_channelSources.cutOffAll();
}

void ReolinkPlaybackMultiplexer::seek(QDateTime to)
{
    if (m_stopped)
        return;
    const double seconds = double(to.toMSecsSinceEpoch()) / 1000.0;
    m_position = std::max(std::min(seconds, double(m_dayEnd)), double(m_dayStart));
    restart();
}

void ReolinkPlaybackMultiplexer::pause()
{
    m_paused = true;
    cancelAll();
}

void ReolinkPlaybackMultiplexer::resume()
{
    if (m_stopped)
        return;
    m_paused = false;
    restart();
}

int ReolinkPlaybackMultiplexer::snappedSpeed(double rate)
{
    int candidate = 1;
    for (int speed : { 2, 4, 8, 16, 32 }) {
        if (std::abs(rate - speed) < std::abs(rate - candidate))
            candidate = speed;
    }
    return candidate;
}

void ReolinkPlaybackMultiplexer::setPlaybackRate(double rate)
{
    const int speed = snappedSpeed(rate);
    if (speed == m_speed)
        return;
    m_speed = speed;
    // The download of 8x and faster brings every picture, faster than one decoder thread takes
    // them at the top speeds.
    m_channelSources.setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(speed));
    if (!m_paused && !m_stopped)
        restart();
}

void ReolinkPlaybackMultiplexer::setFiles(int channel, QList<ReolinkRecordingFile> files)
{
    m_files.insert(channel, std::move(files));
}

BaichuanConnection *ReolinkPlaybackMultiplexer::connection(int channel) const
{
    return m_connections.value(channel).get();
}

bool ReolinkPlaybackMultiplexer::isRunning(int channel) const
{
    const auto found = m_runTasks.constFind(channel);
    return found != m_runTasks.cend() && !found->done->isCancelled();
}

// ---- position ----

quint32 ReolinkPlaybackMultiplexer::clampedSecond(double instant) const
{
    const double clamped = std::max(std::min(instant, double(m_dayEnd)), double(m_dayStart));
    return quint32(clamped);
}

void ReolinkPlaybackMultiplexer::report(double instant)
{
    if (m_stopped)
        return;
    m_position = instant;
    const quint32 second = clampedSecond(instant);
    if (second == m_lastReportedSecond)
        return;
    m_lastReportedSecond = second;
    if (m_onPositionChange)
        m_onPositionChange(second);
}

// ---- tasks ----

void ReolinkPlaybackMultiplexer::cancelAll()
{
    for (const Run &run : std::as_const(m_runTasks))
        run.cancel->cancel();
}

void ReolinkPlaybackMultiplexer::restart()
{
    const QHash<int, Run> previous = std::exchange(m_runTasks, {});
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        it->cancel->cancel();
        // A cancelled run feeds nothing more; what it queued is not shown either.
        if (NVRPlaybackChannelSource *source = m_channelSources.find(it.key()))
            source->cutOffDecoding();
    }
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        if (m_activeChannels.contains(it.key()))
            continue;
        // A dropped channel's connection closes only once its run has let go of it.
        Connection connection = m_connections.take(it.key());
        closeAfter(it->done, std::move(connection));
    }

    const double from = m_position;
    const int speed = m_speed;
    const bool preview = m_paused;
    m_schedule = std::make_shared<ReolinkReplaySchedule>();
    const ReplayStream stream = m_activeChannels.size() == 1 ? ReplayStream::main : ReplayStream::sub;
    for (int channel : std::as_const(m_activeChannels)) {
        if (!m_channelInfo.contains(channel))
            continue;
        Run run { std::make_shared<Cancellation>(), std::make_shared<Cancellation>() };
        const auto before = previous.constFind(channel);
        std::shared_ptr<Cancellation> previousDone = before != previous.cend() ? before->done : nullptr;
        m_runTasks.insert(channel, run);
        channelTask(QPointer<ReolinkPlaybackMultiplexer>(this), run, std::move(previousDone), &m_clock,
                    channel, from, speed, stream, preview);
    }
}

QCoro::Task<> ReolinkPlaybackMultiplexer::waitEnded(std::shared_ptr<Cancellation> done)
{
    if (!done->isCancelled())
        co_await qCoro(done.get(), &Cancellation::cancelled);
}

QCoro::Task<> ReolinkPlaybackMultiplexer::channelTask(QPointer<ReolinkPlaybackMultiplexer> self, Run run,
                                                      std::shared_ptr<Cancellation> previousDone,
                                                      Clock *clock, int channel, double from, int speed,
                                                      ReplayStream stream, bool previewOnly)
{
    try {
        if (previousDone) {
            co_await waitEnded(previousDone);
            co_await clock->sleepUnlessCancelled(kRestartPause, run.cancel);
        }
        if (!run.cancel->isCancelled() && self)
            co_await self->run(channel, from, speed, stream, previewOnly, run.cancel);
    } catch (...) {
        // run() handles its own failures; anything else ends the run quietly.
    }
    run.done->cancel();
}

QCoro::Task<> ReolinkPlaybackMultiplexer::closeAfter(std::shared_ptr<Cancellation> done,
                                                     Connection connection)
{
    co_await waitEnded(std::move(done));
    if (connection)
        connection->fail(BaichuanError::closed());
}

QCoro::Task<> ReolinkPlaybackMultiplexer::closeAllAfter(QList<std::shared_ptr<Cancellation>> done,
                                                        QList<Connection> connections)
{
    for (const std::shared_ptr<Cancellation> &run : done)
        co_await waitEnded(run);
    for (const Connection &connection : connections)
        connection->fail(BaichuanError::closed());
}

// Touches the engine only while `cancel` is not cancelled: the engine cancels every run before
// it goes.
QCoro::Task<> ReolinkPlaybackMultiplexer::run(int channel, double from, int speed, ReplayStream stream,
                                              bool previewOnly, std::shared_ptr<Cancellation> cancel)
{
    Clock *clock = &m_clock;
    {
        NVRPlaybackChannelSource *source = channelSource(channel);
        // Pictures still queued from before a seek must not be shown after it.
        source->cutOffDecoding();
        source->setConnectionGeneration(source->connectionGeneration() + 1);
        source->setAwaitingKeyframe(true);
        setStatusIfChanged(source, SourceStatus::connecting());
    }
    if (cancel->isCancelled())
        co_return;
    double start = from;
    std::chrono::milliseconds pause = kFirstRetry;
    bool retried = false;
    while (true) {
        std::optional<Outcome> outcome;
        std::exception_ptr failure;
        // A channel that begins after the others (signing in anew takes its time) joins them
        // where they have got to. A retry goes on from the position shown instead: when every
        // channel has stalled, the schedule has run on past anything shown.
        if (!previewOnly && !retried)
            start = m_schedule->startFor(start, clock->now(), speed);
        retried = true;
        try {
            outcome = co_await play(channel, start, speed, stream, previewOnly, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancel->isCancelled())
            co_return;
        if (outcome) {
            switch (outcome->kind) {
            case Outcome::Kind::continueAt:
                if (NVRPlaybackChannelSource *source = m_channelSources.find(channel))
                    source->setAwaitingKeyframe(true);
                start = outcome->at;
                pause = kFirstRetry;
                continue;
            case Outcome::Kind::finished:
            case Outcome::Kind::previewed:
                co_return;
            case Outcome::Kind::noRecording:
                setStatusIfChanged(m_channelSources.find(channel),
                                   SourceStatus::error(QStringLiteral("No recording at this time")));
                co_return;
            }
        }
        if (isCancelledFailure(failure))
            co_return;
        const QString text = failureText(failure);
        PlaybackLog::info(QStringLiteral("reolink channel %1: %2").arg(channel).arg(text));
        setStatusIfChanged(m_channelSources.find(channel), SourceStatus::error(text));
        if (isLoginRejected(failure)) {
            // Every retry would be rejected too, and the recorder locks the account after a few.
            // The handler may stop this engine: nothing of it is touched afterwards.
            if (const FailureHandler handler = m_onFailure)
                handler(text);
            co_return;
        }
        if (const Connection connection = m_connections.value(channel)) {
            if (isTimeout(failure) || !connection->isOpen()) {
                connection->fail(BaichuanError::closed());
                m_connections.remove(channel);
            }
        }
        co_await clock->sleepUnlessCancelled(pause, cancel);
        if (cancel->isCancelled())
            co_return;
        start = std::max(start, m_position);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetry);
    }
}

QCoro::Task<ReolinkPlaybackMultiplexer::Outcome>
ReolinkPlaybackMultiplexer::play(int channel, double from, int speed, ReplayStream stream, bool previewOnly,
                                 std::shared_ptr<Cancellation> cancel)
{
    QList<ReolinkRecordingFile> files = m_files.value(channel);
    if (!ReolinkReplayPlanner::fileContaining(from, files) && !ReolinkReplayPlanner::fileAfter(from, files)
        && m_fileRefresher) {
        const FileRefresher refresher = m_fileRefresher;
        QList<ReolinkRecordingFile> fresh = co_await unlessCancelled(cancel, refresher(channel));
        if (!fresh.isEmpty()) {
            m_files.insert(channel, fresh);
            files = std::move(fresh);
        }
    }
    std::optional<ReolinkRecordingFile> file = ReolinkReplayPlanner::fileContaining(from, files);
    if (!file)
        file = ReolinkReplayPlanner::fileAfter(from, files);
    if (!file || !m_channelInfo.contains(channel))
        co_return Outcome { Outcome::Kind::noRecording };
    const ReolinkNVRChannel info = m_channelInfo.value(channel);
    const ReolinkReplayPlanner planner = m_planner;

    const Connection connection = co_await connectionFor(channel, cancel);
    const double at = std::max(from, double(file->start));
    BaichuanReplay replay;
    if (speed < kDownloadSpeed || previewOnly) {
        const BaichuanCalendarFields fileStart = planner.components(file->start);
        replay = co_await connection->startReplay(channel, info.uid,
                                                  BaichuanMessages::fileName(channel, fileStart), fileStart,
                                                  planner.components(at), speed, stream);
    } else {
        replay = connection->startDownload(channel, info.uid, planner.components(at),
                                           planner.components(file->end));
    }
    if (cancel->isCancelled()) {
        connection->stopReplay(replay);
        co_return Outcome { Outcome::Kind::finished };
    }

    std::optional<Outcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await consume(replay, connection, channel, *file, files, speed, previewOnly, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stream is released whether the consumer returned or failed (co_await cannot stand
    // in the catch block, so the failure waits here).
    connection->stopReplay(replay);
    if (failure)
        std::rethrow_exception(failure);
    co_return *outcome;
}

QCoro::Task<ReolinkPlaybackMultiplexer::Connection>
ReolinkPlaybackMultiplexer::connectionFor(int channel, std::shared_ptr<Cancellation> cancel)
{
    if (const Connection existing = m_connections.value(channel); existing && existing->isOpen())
        co_return existing;
    quint16 port = kDefaultMediaPort;
    if (const auto info = m_channelInfo.constFind(channel);
        info != m_channelInfo.cend() && info->mediaPort != 0)
        port = info->mediaPort;
    const Connection connection(new BaichuanConnection(m_host, port, m_username, m_clock),
                                [](BaichuanConnection *gone) { gone->deleteLater(); });
    std::exception_ptr failure;
    try {
        co_await connection->connectAndLogin(m_password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->fail(BaichuanError::closed());
        std::rethrow_exception(failure);
    }
    // A login that finished after its run was cancelled (a pause, a seek, stop()) is nobody's
    // connection: close it rather than leave it open.
    if (cancel->isCancelled()) {
        connection->fail(BaichuanError::closed());
        throw Cancelled();
    }
    m_connections.insert(channel, connection);
    co_return connection;
}

QCoro::Task<> ReolinkPlaybackMultiplexer::watchdog(std::shared_ptr<LastFrameClock> lastFrame,
                                                   Connection connection, std::uint32_t number, Clock *clock,
                                                   std::shared_ptr<Cancellation> stop)
{
    while (!stop->isCancelled()) {
        co_await clock->sleepUnlessCancelled(kWatchdogLook, stop);
        if (stop->isCancelled())
            co_return;
        MonotonicClock::duration silence;
        {
            std::lock_guard guard(lastFrame->lock);
            silence = clock->now() - lastFrame->last;
        }
        if (silence > kSilenceLimit) {
            PlaybackLog::info(
                QStringLiteral("reolink stream %1: no frame for %2 ms, releasing it")
                    .arg(number)
                    .arg(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()));
            connection->unsubscribe(number);
            co_return;
        }
    }
}

QCoro::Task<ReolinkPlaybackMultiplexer::Outcome>
ReolinkPlaybackMultiplexer::consume(BaichuanReplay replay, Connection connection, int channel,
                                    ReolinkRecordingFile file, QList<ReolinkRecordingFile> files, int speed,
                                    bool previewOnly, std::shared_ptr<Cancellation> cancel)
{
    Clock *clock = &m_clock;
    const QPointer<NVRPlaybackChannelSource> source = channelSource(channel);
    const auto lastFrame = std::make_shared<LastFrameClock>();
    lastFrame->last = clock->now();
    const auto stopWatchdog = std::make_shared<Cancellation>();
    watchdog(lastFrame, connection, replay.number, clock, stopWatchdog);
    // Every way out stops the watchdog first.
    const std::unique_ptr<Cancellation, void (*)(Cancellation *)> watchdogGuard(
        stopWatchdog.get(), [](Cancellation *stop) { stop->cancel(); });

    // Deciphering, joining and timing the pictures is most of a fast replay's work (thousands
    // of frames a second at 32x): it runs on a worker, one batch at a time, and only the
    // pictures to show come back here.
    const auto unpacker = std::make_shared<ReolinkReplayUnpacker>(
        replay.crypto, PlaybackChannelSources::keyFramesOnlyAt(speed));
    // A download's frames come ahead of their time: a channel with nothing to hand over has
    // stalled, and the others wait for it rather than run on out of step.
    ReolinkReplayPacer pacer(*clock, speed, m_schedule, replay.isDownload);
    const bool gathers = replay.isDownload && !previewOnly;
    bool accepted = false;
    bool anchored = false;
    double lastInstant = 0;

    while (true) {
        std::vector<BaichuanFrame> frames = co_await replay.frames->nextBatch(cancel);
        if (frames.empty())
            break;
        {
            std::lock_guard guard(lastFrame->lock);
            lastFrame->last = clock->now();
        }
        if (gathers && accepted) {
            // A download comes as fast as the socket takes it, a few frames per wake-up: every
            // wake-up of this loop and every hop to the worker costs the main thread more than
            // the frames do, so a download's frames are gathered for a while first. Its pictures
            // are a small part of a second of recording late, well within the pacer's lateness.
            qsizetype bytes = 0;
            for (const BaichuanFrame &frame : frames)
                bytes += frame.body.size();
            if (bytes < kGatherBytes) {
                co_await clock->sleepUnlessCancelled(kGatherFor, cancel);
                if (cancel->isCancelled())
                    co_return Outcome { Outcome::Kind::finished };
                for (BaichuanFrame &frame : replay.frames->takeBuffered())
                    frames.push_back(std::move(frame));
            }
        }
        if (!accepted) {
            if (frames.front().status != 200)
                throw BaichuanError::refused(QStringLiteral("start the replay"), frames.front().status,
                                             QStringLiteral("replay %1").arg(replay.number));
            accepted = true;
        }
        // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
        auto unpack = [unpacker, frames = std::move(frames)]() mutable {
            return unpacker->unpack(std::move(frames));
        };
        QCoro::Task<ReolinkReplayBatch> unpacking = onWorkerThread(std::move(unpack));
        ReolinkReplayBatch batch = co_await std::move(unpacking);
        if (cancel->isCancelled())
            co_return Outcome { Outcome::Kind::finished };

        for (ReolinkReplayUnit &unit : batch.units) {
            const double t = unit.instant;
            if (unit.skippedBefore)
                pacer.passed(*unit.skippedBefore);
            if (!previewOnly) {
                co_await pacer.pace(t, cancel);
                if (const std::optional<double> late = pacer.takeLateness())
                    PlaybackLog::info(
                        QStringLiteral("reolink channel %1: %2 s late, the channels wait for it")
                            .arg(channel)
                            .arg(*late, 0, 'f', 2));
            }
            if (cancel->isCancelled())
                co_return Outcome { Outcome::Kind::finished };

            const bool lowest = !m_activeChannels.isEmpty()
                && channel == *std::min_element(m_activeChannels.cbegin(), m_activeChannels.cend());
            // While playing, the playhead moves once the picture is shown, not when it goes to
            // the decoder: at 32x a decoder a few key frames behind is seconds of recording.
            NVRPlaybackChannelSource::UnitShown onShown;
            if (lowest && !previewOnly)
                onShown = [this, cancel, t] {
                    if (!cancel->isCancelled())
                        report(t);
                };
            const bool taken = source
                && source->ingest(unit.payload, unit.isKeyframe,
                                  unit.isHEVC ? NVRPlaybackChannelSource::Codec::hevc
                                              : NVRPlaybackChannelSource::Codec::h264,
                                  std::move(onShown));
            if (taken && previewOnly) {
                report(t);
                co_return Outcome { Outcome::Kind::previewed };
            }
            if (t >= double(file.end) - kFileEndSlack) {
                // Asking the recorder what comes next must not hold the other channels up.
                pacer.leave();
                co_return co_await decideAtEnd(t, channel, file, files, cancel);
            }
            anchored = true;
            lastInstant = t;
        }
        if (batch.lastInstant) {
            anchored = true;
            lastInstant = std::max(lastInstant, *batch.lastInstant);
            if (lastInstant >= double(file.end) - kFileEndSlack) {
                pacer.leave();
                co_return co_await decideAtEnd(lastInstant, channel, file, files, cancel);
            }
        }
    }

    // The stream's end: everything sent, the connection gone, or the watchdog let it go.
    if (cancel->isCancelled())
        co_return Outcome { Outcome::Kind::finished };
    if (!anchored)
        throw ReolinkReplayError::endedEarly(QStringLiteral("replay %1: no frame timed").arg(replay.number));
    pacer.leave();
    co_return co_await decideAtEnd(lastInstant, channel, file, files, cancel);
}

QCoro::Task<ReolinkPlaybackMultiplexer::Outcome>
ReolinkPlaybackMultiplexer::decideAtEnd(double instant, int channel, ReolinkRecordingFile file,
                                        QList<ReolinkRecordingFile> files,
                                        std::shared_ptr<Cancellation> cancel)
{
    if (cancel->isCancelled())
        co_return Outcome { Outcome::Kind::finished };
    const double now = double(m_clock.wallNow().toMSecsSinceEpoch()) / 1000.0;
    if (!(instant >= double(file.end) - kCompleteSlack || now - instant < kStillRecording))
        throw ReolinkReplayError::endedEarly(
            QStringLiteral("stream ended at %1, file ends at %2").arg(qint64(instant)).arg(file.end));
    if (const auto next = ReolinkReplayPlanner::continuation(file, files))
        co_return Outcome { Outcome::Kind::continueAt, next->from };
    if (!m_fileRefresher)
        co_return Outcome { Outcome::Kind::finished };
    const FileRefresher refresher = m_fileRefresher;
    QList<ReolinkRecordingFile> fresh = co_await unlessCancelled(cancel, refresher(channel));
    if (fresh.isEmpty())
        co_return Outcome { Outcome::Kind::finished };
    m_files.insert(channel, fresh);
    if (const auto next = ReolinkReplayPlanner::continuation(file, fresh))
        co_return Outcome { Outcome::Kind::continueAt, next->from };
    co_return Outcome { Outcome::Kind::finished };
}

} // namespace daze
