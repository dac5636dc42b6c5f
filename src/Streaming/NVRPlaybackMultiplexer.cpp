/*
 * Plays the recorded channels of one NVR day over a single playback session and feeds each picture
 * to its channel's source. restart() cancels the current run, sends its session to a process-wide
 * close chain and starts runTask. runTask waits for the previous run, then runLoop retries
 * connectAndStream with a growing delay. connectAndStream waits for the last close, logs in again
 * if needed, opens and seeks a session, and runs frameLoop, which primes while paused, paces by
 * timestamp and reports the position, with stallWatchdog beside it. The coroutines hold the engine
 * through a QPointer and check it and the run's cancellation after every await.
 */
#include "Streaming/NVRPlaybackMultiplexer.h"

#include "Base/Cancellation.h"
#include "Base/PlaybackLog.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRPlaybackSession.h"
#include "Streaming/NVRPlaybackPacer.h"

#include <algorithm>
#include <cmath>

namespace daze {

using namespace std::chrono_literals;

namespace {

// The process-wide close chain: its newest link and when the newest close finished.
std::shared_ptr<NVRPlaybackMultiplexer::Completion> s_lastClose;
// Empty until the first close in the process ends; closeLink sets it even when it gave up waiting
// for that close.
std::optional<MonotonicTime> s_lastCloseFinished;
// Zero unless setReopenSettleDelay() changes it, so by default no settle wait follows a close.
std::chrono::milliseconds s_reopenSettleDelay { 0 };

// One decimal for the give-up log, e.g. 2.5 gives "2.5" and 10 gives "10.0".
QString wholeAndTenths(double seconds)
{
    return QString::number(seconds, 'f', 1);
}

} // namespace

// What the frame loop and the stall watchdog of one step share.
struct NVRPlaybackMultiplexer::StallWatch
{
    // Refreshed by the frame loop after each read and while holding; the watchdog measures the
    // stall from it.
    MonotonicTime lastFrameTime;
    // True while paused with priming done: the frame loop then reads nothing, and the watchdog
    // counts no stall.
    bool holding = false;
};

void NVRPlaybackMultiplexer::Completion::finish()
{
    // A second finish() does nothing, so a completion wakes its waiters once.
    if (m_done)
        return;
    m_done = true;
    // Swapping the list out leaves it empty. A waiter added later is cancelled at once by
    // addWaiter() because m_done is already set.
    std::vector<std::weak_ptr<Cancellation>> waiters;
    waiters.swap(m_waiters);
    for (const std::weak_ptr<Cancellation> &weak : waiters) {
        // A waiter whose wait has already ended is gone and is skipped.
        if (const std::shared_ptr<Cancellation> waiter = weak.lock())
            waiter->cancel();
    }
}

void NVRPlaybackMultiplexer::Completion::addWaiter(const std::shared_ptr<Cancellation> &waiter)
{
    // Registering on a finished completion ends the wait at once instead of sleeping the whole
    // bound.
    if (m_done) {
        waiter->cancel();
        return;
    }
    m_waiters.push_back(waiter);
}

// Default Dependencies: the system clock, the shared open context and no read-ahead limit.
NVRPlaybackMultiplexer::NVRPlaybackMultiplexer(std::shared_ptr<NVRControlConnection> control,
                                               ConnectionProvider provider, quint32 dayStart, quint32 dayEnd,
                                               quint32 initialSeek, QObject *parent)
    : NVRPlaybackMultiplexer(std::move(control), std::move(provider), dayStart, dayEnd, initialSeek,
                             Dependencies(), parent)
{ }

NVRPlaybackMultiplexer::NVRPlaybackMultiplexer(std::shared_ptr<NVRControlConnection> control,
                                               ConnectionProvider provider, quint32 dayStart, quint32 dayEnd,
                                               quint32 initialSeek, Dependencies dependencies,
                                               QObject *parent)
    : PlaybackEngine(parent)
    , m_control(std::move(control))
    , m_provider(std::move(provider))
    , m_dayStart(dayStart)
    , m_dayEnd(dayEnd)
    , m_clock(dependencies.clock ? dependencies.clock : &Clock::system())
    , m_openContext(dependencies.openContext ? *dependencies.openContext : NVRWire::OpenContext::shared())
    , m_readAhead(dependencies.readAhead)
    , m_sources(this)
    , m_seekTarget(initialSeek)
{ }

NVRPlaybackMultiplexer::~NVRPlaybackMultiplexer()
{
    // The screen stops the engine first; an engine dropped without that still ends its run,
    // whose coroutines hold it only weakly.
    if (m_run)
        m_run->cancel();
    // std::exchange leaves m_session null; the close still joins the chain, so a later open
    // anywhere in the process waits for it.
    closeInChain(std::exchange(m_session, nullptr), m_clock);
}

// ---- the engine's calls ----

void NVRPlaybackMultiplexer::setOnPositionChange(PositionHandler handler)
{
    m_onPosition = std::move(handler);
}

NVRPlaybackChannelSource *NVRPlaybackMultiplexer::channelSource(int channel)
{
    return m_sources.obtain(channel);
}

void NVRPlaybackMultiplexer::removeChannelSource(int channel)
{
    m_sources.remove(channel);
}

void NVRPlaybackMultiplexer::setActiveChannels(QSet<int> channels)
{
    // Once stopped, the engine ignores channel changes. Otherwise every call restarts, even with
    // the same set.
    if (m_stopped)
        return;
    m_active = std::move(channels);
    restart();
}

void NVRPlaybackMultiplexer::stop()
{
    // With no channels, the restarted run only waits for the previous one and finishes, so no
    // session is opened again.
    m_active.clear();
    restart();
    // Set after restart() has run, so this last restart is not refused; later setActiveChannels()
    // calls are.
    m_stopped = true;
    m_onPosition = nullptr;
    // Decoding already queued from the old session is thrown away, so no stale picture shows after
    // the stop.
    m_sources.cutOffAll();
}

void NVRPlaybackMultiplexer::seek(QDateTime to)
{
    // An invalid date seeks to the day's end. Milliseconds become seconds, are clamped to the day
    // and truncated, e.g. 1000.9 s gives 1000.
    double seconds = to.isValid() ? double(to.toMSecsSinceEpoch()) / 1000.0 : double(m_dayEnd);
    seconds = std::clamp(seconds, double(m_dayStart), double(m_dayEnd));
    m_seekTarget = quint32(std::trunc(seconds));
    // Without active channels the target is only kept; the next run's connectAndStream reads it.
    if (!m_active.isEmpty() && !m_stopped)
        restart();
}

void NVRPlaybackMultiplexer::pause()
{
    // Only a flag: frameLoop reads it on each pass, primes one picture per channel, then holds.
    m_paused = true;
}

void NVRPlaybackMultiplexer::resume()
{
    m_paused = false;
    // Makes frameLoop cut short a pacing wait and hands the pacer a re-anchor on its next
    // schedule.
    m_needsReanchor = true;
}

void NVRPlaybackMultiplexer::setPlaybackRate(double rate)
{
    // NaN becomes 1.0; rates below kSlowestRate are raised to it. No upper bound is applied here.
    m_rate = std::isnan(rate) ? 1.0 : std::max(rate, kSlowestRate);
    m_needsReanchor = true;
    // The recorder sends every picture of every shown channel over one connection, paced here;
    // at the top speeds the tiles decode only the key frames among them.
    m_sources.setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(m_rate));
    // The others are then passed over as they are read, before they cost the main thread a copy.
    if (m_session)
        m_session->setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(m_rate));
}

std::uint64_t NVRPlaybackMultiplexer::recordsPassedOver() const
{
    // Zero while no session is open.
    return m_session ? m_session->passedOver() : 0;
}

// ---- restart and the run ----

QString NVRPlaybackMultiplexer::channelList(const QSet<int> &channels)
{
    // Sorted so the log reads the same whatever the set's order, e.g. {3, 1} gives "[1, 3]".
    QList<int> sorted(channels.begin(), channels.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList texts;
    for (const int channel : sorted)
        texts.append(QString::number(channel));
    return u'[' + texts.join(QStringLiteral(", ")) + u']';
}

QString NVRPlaybackMultiplexer::describe(const std::exception_ptr &failure)
{
    try {
        // Rethrowing matches the stored exception by type: Error gives its user text, other
        // std::exceptions their what(), anything else "unknown".
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

QString NVRPlaybackMultiplexer::sentence(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NVRConnectionError &error) {
        using Kind = NVRConnectionError::Kind;
        // Only NVRConnectionError kinds get their own sentence; other exceptions are swallowed by
        // the catch below and reach describe().
        switch (error.kind()) {
        case Kind::connectionFailed:
            // A non-empty detail is added in parentheses after the sentence.
            return error.detail().isEmpty() ? QStringLiteral("The connection to the NVR failed.")
                                            : QStringLiteral("The connection to the NVR failed (")
                    + error.detail() + QStringLiteral(").");
        case Kind::notConnected:
            // Only the stall watchdog closes a session under a read that a tile hears of: a
            // restart or stop cancels the run first.
            return QStringLiteral("The NVR stopped sending the recording.");
        case Kind::malformedFrame:
            return QStringLiteral("The NVR sent data that could not be read.");
        case Kind::timedOut:
            return QStringLiteral("The NVR did not answer in time.");
        }
    } catch (...) { }
    return describe(failure);
}

void NVRPlaybackMultiplexer::restart()
{
    PlaybackLog::info(QStringLiteral("mux restart channels=") + channelList(m_active)
                      + QStringLiteral(" paused=")
                      + (m_paused ? QStringLiteral("true") : QStringLiteral("false"))
                      + QStringLiteral(" seekTarget=") + QString::number(m_seekTarget));
    // The old run's coroutines see the cancellation at their next check.
    if (m_run)
        m_run->cancel();
    // Taken before m_runFinished is replaced, so the new run waits for the old one to finish.
    std::shared_ptr<Completion> previous = m_runFinished;
    closeInChain(std::exchange(m_session, nullptr), m_clock);
    for (const int channel : std::as_const(m_active)) {
        if (NVRPlaybackChannelSource *source = m_sources.find(channel))
            source->setStatus(SourceStatus::connecting());
    }
    m_run = std::make_shared<Cancellation>();
    m_runFinished = std::make_shared<Completion>();
    // Started and not awaited; it owns copies of the run's channels and tokens, and reaches the
    // engine only through the QPointer.
    runTask(QPointer<NVRPlaybackMultiplexer>(this), std::move(previous), m_active, m_run, m_runFinished,
            m_clock);
}

QCoro::Task<> NVRPlaybackMultiplexer::runTask(QPointer<NVRPlaybackMultiplexer> self,
                                              std::shared_ptr<Completion> previous, QSet<int> channels,
                                              std::shared_ptr<Cancellation> run,
                                              std::shared_ptr<Completion> finished, Clock *clock)
{
    const MonotonicTime since = clock->now();
    QCoro::Task<> waiting
        = waitBounded(std::move(previous), kBoundedWaitSeconds, QStringLiteral("previous run"), clock);
    co_await std::move(waiting);
    // With no channels (stop, or nothing active) the run does nothing but finish.
    if (!channels.isEmpty() && !run->isCancelled() && self) {
        // The previous run and the last close get one bound between them: a seek on a recorder
        // that stopped answering finds both stuck, and its error must not wait twice.
        const double slotBudget = std::max(
            0.0, kBoundedWaitSeconds - std::chrono::duration<double>(clock->now() - since).count());
        QCoro::Task<> running = runLoop(self, channels, run, slotBudget, clock);
        co_await std::move(running);
    }
    // Reached on every path, cancelled or not, so the next run's wait ends.
    finished->finish();
}

QCoro::Task<> NVRPlaybackMultiplexer::runLoop(QPointer<NVRPlaybackMultiplexer> self, QSet<int> channels,
                                              std::shared_ptr<Cancellation> run, double firstSlotBudget,
                                              Clock *clock)
{
    // Doubles after each failure up to kLongestFailureDelay.
    std::chrono::seconds delay = kFirstFailureDelay;
    double slotBudget = firstSlotBudget;
    while (!run->isCancelled() && self) {
        std::exception_ptr failure;
        try {
            QCoro::Task<> streaming = connectAndStream(self, channels, run, slotBudget, clock);
            co_await std::move(streaming);
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled run ends silently: the new run, not this one, sets the tiles' status.
        if (run->isCancelled() || !self)
            co_return;
        // Only the first attempt shares its bound with the previous run's wait.
        slotBudget = kBoundedWaitSeconds;
        // An attempt that ended without an exception is tried again after 1 s, and the next
        // failure waits 2 s.
        if (!failure) {
            QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(1s, run);
            if (!co_await std::move(sleeping))
                co_return;
            delay = 2s;
            continue;
        }
        PlaybackLog::info(QStringLiteral("mux open/stream failed: ") + describe(failure));
        // Every channel of this run shows the same sentence until the next attempt changes it.
        const QString text = sentence(failure);
        for (const int channel : std::as_const(channels)) {
            if (NVRPlaybackChannelSource *source = self->m_sources.find(channel))
                source->setStatus(SourceStatus::error(text));
        }
        QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(delay, run);
        if (!co_await std::move(sleeping))
            co_return;
        // E.g. 2 s, 4 s, 8 s, … up to kLongestFailureDelay.
        delay = std::min(delay * 2, kLongestFailureDelay);
    }
}

QCoro::Task<> NVRPlaybackMultiplexer::connectAndStream(QPointer<NVRPlaybackMultiplexer> self,
                                                       QSet<int> channels, std::shared_ptr<Cancellation> run,
                                                       double slotBudget, Clock *clock)
{
    // Waits, within the budget, for the last close in the process and then the settle delay, so
    // the recorder has ended the old session before this one opens.
    QCoro::Task<> slot = waitForPlaybackSlot(slotBudget, clock);
    co_await std::move(slot);
    if (run->isCancelled() || !self)
        co_return;

    // Logs in again only when a provider was given and the control connection is missing or
    // unusable.
    if (self->m_provider && (!self->m_control || !self->m_control->isUsable())) {
        PlaybackLog::info(QStringLiteral("mux control login is dead, logging in again"));
        // A local copy keeps the callable alive while its task runs, even if the engine goes away.
        const ConnectionProvider provider = self->m_provider;
        QCoro::Task<std::shared_ptr<NVRControlConnection>> obtaining = provider();
        std::shared_ptr<NVRControlConnection> control = co_await std::move(obtaining);
        if (run->isCancelled() || !self)
            co_return;
        self->m_control = std::move(control);
    }

    PlaybackLog::info(QStringLiteral("mux opening session channels=") + channelList(channels));
    QCoro::Task<std::shared_ptr<NVRPlaybackSession>> opening = NVRPlaybackSession::open(
        self->m_control, channels, self->m_dayStart, self->m_dayEnd, self->m_openContext);
    const std::shared_ptr<NVRPlaybackSession> session = co_await std::move(opening);
    if (run->isCancelled() || !self) {
        // A session opened for a cancelled run is still closed through the chain.
        closeInChain(session, clock);
        co_return;
    }
    if (self->m_readAhead)
        session->limitReadAhead(*self->m_readAhead);

    // Pictures the recorder sent from the day's start before it took the seek are not shown.
    std::uint64_t skipBeforeMs = 0;
    // Seeking from the day's start needs no command. Otherwise the skip is in milliseconds: target
    // 3600 gives 3,600,000.
    if (self->m_seekTarget != self->m_dayStart) {
        skipBeforeMs = std::uint64_t(self->m_seekTarget) * 1000;
        try {
            QCoro::Task<> seeking
                = session->sendControl(NVRPlaybackSession::kSeekCommand, 0, self->m_seekTarget);
            co_await std::move(seeking);
        } catch (...) {
            // The recorder then plays from the day's start; the session streams on.
        }
        if (run->isCancelled() || !self) {
            closeInChain(session, clock);
            co_return;
        }
    }

    // Published only after the seek, so setPlaybackRate() and recordsPassedOver() see only a
    // session that is streaming.
    self->m_session = session;
    // setPlaybackRate() reaches only a session already set, so a new session takes the current
    // rate's mode here.
    session->setKeyFramesOnly(PlaybackChannelSources::keyFramesOnlyAt(self->m_rate));
    PlaybackLog::info(QStringLiteral("mux session open, paused=")
                      + (self->m_paused ? QStringLiteral("true") : QStringLiteral("false")));
    for (const int channel : std::as_const(channels)) {
        if (NVRPlaybackChannelSource *source = self->m_sources.find(channel)) {
            // Pictures of the previous session still being decoded are thrown away.
            source->cutOffDecoding();
            source->beginNewStream();
            source->setAwaitingKeyframe(true);
        }
    }
    // The new session's timestamps share no timing with the old one's, so the pacer starts afresh.
    self->m_needsReanchor = true;
    auto watch = std::make_shared<StallWatch>();
    // The stall is measured from the open until the first picture arrives.
    watch->lastFrameTime = clock->now();
    auto watchdogStop = std::make_shared<Cancellation>();
    // Not awaited; its own stop token ends it when the frame loop ends, and it also ends when the
    // run is cancelled.
    stallWatchdog(self, session, channels, watch, watchdogStop, run, clock);

    std::exception_ptr failure;
    try {
        QCoro::Task<> reading = frameLoop(self, session, channels, run, watch, skipBeforeMs, clock);
        co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    watchdogStop->cancel();
    // Cleared only if still this session; a restart has already taken it.
    if (self && self->m_session == session)
        self->m_session.reset();
    closeInChain(session, clock);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> NVRPlaybackMultiplexer::frameLoop(QPointer<NVRPlaybackMultiplexer> self,
                                                std::shared_ptr<NVRPlaybackSession> session,
                                                QSet<int> channels, std::shared_ptr<Cancellation> run,
                                                std::shared_ptr<StallWatch> watch, std::uint64_t skipBeforeMs,
                                                Clock *clock)
{
    const MonotonicTime opened = clock->now();
    // Priming of a session opened paused ends by this deadline even if some channel never gets a
    // picture.
    const MonotonicTime primeDeadline = opened + kPrimingLimit;
    // The channels still owed one primed picture; empty when opened playing.
    QSet<int> pending = self->m_paused ? channels : QSet<int>();
    int pausedFrames = 0;
    bool droppedWhilePaused = false;
    bool firstFrameLogged = false;
    // Starts at the seek target, so a first picture in that same second reports nothing.
    quint32 lastReported = self->m_seekTarget;
    NVRPlaybackPacer pacer(opened);

    for (;;) {
        if (run->isCancelled() || !self)
            co_return;
        if (self->m_paused) {
            if (pending.isEmpty())
                watch->holding = true;
        } else {
            watch->holding = false;
            // Pictures dropped while paused leave gaps, so on resume every channel waits for a key
            // frame again.
            if (droppedWhilePaused) {
                self->armGates(channels);
                droppedWhilePaused = false;
            }
        }
        if (watch->holding) {
            // Refreshing the time while holding keeps the watchdog from counting a pause as a
            // stall.
            watch->lastFrameTime = clock->now();
            QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(kHoldSlice, run);
            co_await std::move(sleeping);
            continue;
        }

        QCoro::Task<NVRMediaCodec::VideoFrame> reading = session->nextVideoFrame();
        const NVRMediaCodec::VideoFrame frame = co_await std::move(reading);
        if (run->isCancelled() || !self)
            co_return;
        watch->lastFrameTime = clock->now();
        if (!firstFrameLogged) {
            PlaybackLog::info(QStringLiteral("mux first frame cam=%1 type=%2 ts=%3 bytes=%4")
                                  .arg(frame.cameraIndex)
                                  .arg(QChar::fromLatin1(frame.frameType))
                                  .arg(frame.timestampB)
                                  .arg(frame.encoded.size()));
            firstFrameLogged = true;
        }
        // Frames without a timestamp pass and do not end the skip; the first frame at or past the
        // target ends it for good.
        if (skipBeforeMs != 0 && frame.timestampB != 0) {
            if (frame.timestampB < skipBeforeMs)
                continue;
            skipBeforeMs = 0;
        }

        // Each paused frame counts. A pending channel's frame is offered and, once accepted, ends
        // that channel's priming; a refused one (gate armed, not a key frame) leaves it pending.
        // Any other frame is dropped and marks the gates for re-arming.
        if (self->m_paused) {
            // Priming: one accepted picture per channel, then the step holds.
            ++pausedFrames;
            if (pending.contains(frame.cameraIndex)) {
                if (self->offer(frame)) {
                    pending.remove(frame.cameraIndex);
                    self->reportPosition(frame, lastReported);
                }
            } else {
                droppedWhilePaused = true;
            }
            // Priming ends after kMaxPrimingFrames frames or at the deadline, whichever comes
            // first; then the loop holds.
            if (pausedFrames >= kMaxPrimingFrames || clock->now() >= primeDeadline)
                pending.clear();
            continue;
        }

        // Playing drops whatever priming was left.
        pending.clear();
        // Only timestamped frames are paced; a frame with timestamp 0 is offered at once.
        if (frame.timestampB != 0) {
            const double t = double(frame.timestampB);
            // A key frame comes a whole GOP after the last one: its jump counts from the
            // pictures passed over in between, as it would had they been read.
            if (const std::optional<std::uint64_t> passed = session->takeLastPassedOver();
                passed && double(*passed) <= t)
                pacer.delivered(double(*passed));
            const MonotonicTime due = pacer.schedule(t, clock->now(), self->m_rate, self->m_needsReanchor);
            // Sleeps in slices of 1 ms to kPaceSlice, so a pause, rate change, resume or cancel
            // ends the wait early; the frame is then offered at once.
            while (clock->now() < due && !run->isCancelled() && self && !self->m_paused
                   && !self->m_needsReanchor) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock->now());
                QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(
                    std::clamp(left, std::chrono::milliseconds(1), kPaceSlice), run);
                co_await std::move(sleeping);
            }
            if (run->isCancelled() || !self)
                co_return;
            pacer.delivered(t);
        }
        // The position moves only on a picture its source accepted.
        if (self->offer(frame))
            self->reportPosition(frame, lastReported);
    }
}

QCoro::Task<> NVRPlaybackMultiplexer::stallWatchdog(QPointer<NVRPlaybackMultiplexer> self,
                                                    std::shared_ptr<NVRPlaybackSession> session,
                                                    QSet<int> channels, std::shared_ptr<StallWatch> watch,
                                                    std::shared_ptr<Cancellation> stop,
                                                    std::shared_ptr<Cancellation> run, Clock *clock)
{
    const MonotonicTime opened = clock->now();
    for (;;) {
        // Wakes every kWatchdogTick; the stop token ends it when the frame loop ends.
        QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(kWatchdogTick, stop);
        // A stopped or restarted run touches its sources no more, though its read may still wait.
        if (!co_await std::move(sleeping) || !self || run->isCancelled())
            co_return;
        const MonotonicTime now = clock->now();
        // Sources still connecting while holding, or once kNoPictureAfter has passed since the
        // open, have had no picture, and are shown idle.
        if (watch->holding || now - opened > kNoPictureAfter) {
            // No picture came for these channels.
            for (const int channel : std::as_const(channels)) {
                NVRPlaybackChannelSource *source = self->m_sources.find(channel);
                if (source && source->status().kind() == SourceStatus::Kind::connecting)
                    source->setStatus(SourceStatus::idle());
            }
        }
        if (watch->holding) {
            watch->lastFrameTime = now;
            continue;
        }
        // Paused and playing have separate stall limits.
        const auto limit = self->m_paused ? kPausedStallAfter : kStallAfter;
        if (now - watch->lastFrameTime > limit) {
            PlaybackLog::info(QStringLiteral("mux stall watchdog: no frames for 6.0s, closing"));
            // Closing the session makes the frame loop's pending read fail, and runLoop reports
            // that and tries again.
            QCoro::Task<> closing = session->close();
            co_await std::move(closing);
            co_return;
        }
    }
}

bool NVRPlaybackMultiplexer::offer(const NVRMediaCodec::VideoFrame &frame)
{
    NVRPlaybackChannelSource *source = m_sources.find(frame.cameraIndex);
    // A sound record is no picture: quiet PCM holds 00 00 01 often enough that split as video
    // it feeds the decoder slices and parameter sets made of sound. A recorded channel plays
    // no sound, so it goes nowhere and moves no position.
    if (!source || frame.isAudio())
        return false;
    // The source's gate takes only frames of type 'I' as key frames; this recorder's video is
    // always offered as H.264.
    return source->ingest(frame.encoded, frame.frameType == 'I', NVRPlaybackChannelSource::Codec::h264);
}

void NVRPlaybackMultiplexer::reportPosition(const NVRMediaCodec::VideoFrame &frame, quint32 &lastReported)
{
    if (frame.timestampB == 0)
        return;
    // Milliseconds to seconds, clamped to the day and truncated: 3,600,500 gives 3600.
    const double seconds
        = std::clamp(double(frame.timestampB) / 1000.0, double(m_dayStart), double(m_dayEnd));
    const quint32 position = quint32(seconds);
    // Updated on every picture so that a restart resumes here; the handler is told only when the
    // whole second changes.
    m_seekTarget = position;
    if (position == lastReported)
        return;
    lastReported = position;
    if (m_onPosition)
        m_onPosition(position);
}

void NVRPlaybackMultiplexer::armGates(const QSet<int> &channels)
{
    for (const int channel : channels) {
        if (NVRPlaybackChannelSource *source = m_sources.find(channel))
            source->setAwaitingKeyframe(true);
    }
}

// ---- the close chain ----

std::shared_ptr<NVRPlaybackMultiplexer::Completion> NVRPlaybackMultiplexer::lastClose()
{
    return s_lastClose;
}

void NVRPlaybackMultiplexer::setReopenSettleDelay(std::chrono::milliseconds delay)
{
    // Process-wide: it holds for every later open by any engine.
    s_reopenSettleDelay = delay;
}

void NVRPlaybackMultiplexer::closeInChain(std::shared_ptr<NVRPlaybackSession> session, Clock *clock)
{
    if (!session)
        return;
    // The new link is installed before its close starts, so a close requested right after waits
    // for this one.
    std::shared_ptr<Completion> previous = s_lastClose;
    auto finished = std::make_shared<Completion>();
    s_lastClose = finished;
    closeLink(std::move(previous), std::move(session), std::move(finished), clock);
}

QCoro::Task<> NVRPlaybackMultiplexer::closeLink(std::shared_ptr<Completion> previous,
                                                std::shared_ptr<NVRPlaybackSession> session,
                                                std::shared_ptr<Completion> finished, Clock *clock)
{
    QCoro::Task<> waiting
        = waitBounded(std::move(previous), kBoundedWaitSeconds, QStringLiteral("previous close"), clock);
    // Waits for the previous close, but at most kBoundedWaitSeconds.
    co_await std::move(waiting);
    const MonotonicTime started = clock->now();
    // The close runs as a task of its own, which the bounded wait below only watches.
    auto closed = std::make_shared<Completion>();
    closeSession(session, closed);
    QCoro::Task<> watching = waitBounded(closed, kBoundedWaitSeconds, QStringLiteral("session.close"), clock);
    co_await std::move(watching);
    PlaybackLog::info(QStringLiteral("mux session closed in ")
                      + QString::number(std::chrono::duration<double>(clock->now() - started).count(), 'f', 3)
                      + u's');
    // Set even when the wait gave up, so the settle delay counts from here.
    s_lastCloseFinished = clock->now();
    finished->finish();
}

QCoro::Task<> NVRPlaybackMultiplexer::closeSession(std::shared_ptr<NVRPlaybackSession> session,
                                                   std::shared_ptr<Completion> closed)
{
    QCoro::Task<> closing = session->close();
    co_await std::move(closing);
    // Finishes only once close() has returned.
    closed->finish();
}

QCoro::Task<> NVRPlaybackMultiplexer::waitForPlaybackSlot(double seconds, Clock *clock)
{
    QCoro::Task<> waiting = waitBounded(s_lastClose, seconds, QStringLiteral("last close"), clock);
    co_await std::move(waiting);
    if (!s_lastCloseFinished)
        co_return;
    // E.g. a 500 ms settle delay with the last close 200 ms ago sleeps 300 ms, rounded up to whole
    // milliseconds.
    const auto remaining = s_reopenSettleDelay - (clock->now() - *s_lastCloseFinished);
    if (remaining > std::chrono::nanoseconds::zero()) {
        QCoro::Task<> sleeping = clock->sleep(std::chrono::ceil<std::chrono::milliseconds>(remaining));
        co_await std::move(sleeping);
    }
}

QCoro::Task<> NVRPlaybackMultiplexer::waitBounded(std::shared_ptr<Completion> completion, double seconds,
                                                  QString what, Clock *clock)
{
    // A null or finished completion costs no wait.
    if (!completion || completion->isDone())
        co_return;
    auto waiter = std::make_shared<Cancellation>();
    completion->addWaiter(waiter);
    // Seconds rounded to milliseconds, e.g. 2.5 gives 2500.
    const auto limit = std::chrono::milliseconds(std::llround(seconds * 1000));
    // Finishing the completion cancels the waiter and ends the sleep early. Otherwise it runs to
    // the bound, and the wait returns either way without an exception.
    QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(limit, waiter);
    co_await std::move(sleeping);
    if (!completion->isDone())
        PlaybackLog::info(QStringLiteral("mux gave up waiting for ") + what + QStringLiteral(" after ")
                          + wholeAndTenths(seconds) + u's');
}

} // namespace daze
