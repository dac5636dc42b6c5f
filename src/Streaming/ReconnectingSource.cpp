/*
 * Runs a live source's retry loop: start() creates a Cancellation and launches runLoop, which
 * calls the subclass's connectAndStream again and again. After each failure the loop closes the
 * attempt, logs it, shows an error and sleeps before the next try. frameArrived and watch share
 * the frame times with the loop: the loop clears m_liveSince at each attempt, and the first frame
 * sets it. The coroutine keeps its own shared pointer to the run, so cancelRun stops it even after
 * m_run is reset.
 */
#include "Streaming/ReconnectingSource.h"

#include "Base/Cancellation.h"
#include "Base/LiveLog.h"

#include <algorithm>

namespace daze {

const QString ReconnectingSource::kCheckSettingsSuffix = QStringLiteral(" — check the camera's settings");

namespace {

QString wholeSeconds(std::chrono::nanoseconds duration)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

} // namespace

ReconnectingSource::ReconnectingSource(Clock *clock, QObject *parent)
    : VideoCameraSource(parent)
    , m_clock(clock ? clock : &Clock::system())
    , m_attemptStarted(m_clock->now())
{ }

void ReconnectingSource::start()
{
    // A second start() while a run is set, including one whose retrying has ended, does nothing.
    if (m_run)
        return;
    m_run = std::make_shared<Cancellation>();
    updateStatus(SourceStatus::connecting());
    runLoop(m_run);
}

void ReconnectingSource::cancelRun()
{
    if (m_run)
        m_run->cancel();
    // Resetting does not free the Cancellation the loop checks, since the loop holds its own copy.
    m_run.reset();
}

void ReconnectingSource::frameArrived()
{
    m_lastFrameTime = now();
    updateStatus(SourceStatus::live());
    // Only an attempt's first frame is logged; later frames just refresh the stall clock.
    if (m_liveSince)
        return;
    m_liveSince = now();
    const double seconds = std::chrono::duration<double>(*m_liveSince - m_attemptStarted).count();
    LiveLog::info(logName() + QStringLiteral(": live after ") + QString::number(seconds, 'f', 1)
                  + QStringLiteral("s"));
}

ReconnectingSource::Watch ReconnectingSource::watch() const
{
    const bool live = status().isLive();
    // Example: live with the last frame 9 s ago exceeds kStallAfter (8 s) and gives stalled; not
    // live 21 s after restartFrameClock gives noFirstFrame.
    if (live && now() - m_lastFrameTime > kStallAfter)
        return Watch::stalled;
    if (!live && now() - m_lastFrameTime > kFirstFrameWithin)
        return Watch::noFirstFrame;
    return Watch::fine;
}

QCoro::Task<> ReconnectingSource::runLoop(std::shared_ptr<Cancellation> run)
{
    int backOff = 1;
    while (!run->isCancelled()) {
        updateStatus(SourceStatus::connecting());
        m_attemptStarted = now();
        m_liveSince.reset();

        std::exception_ptr failure;
        try {
            QCoro::Task<> attempt = connectAndStream(run);
            co_await std::move(attempt);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancelled: the source may be gone; nothing of this run may touch it any more.
        if (run->isCancelled() || !failure)
            co_return;

        endAttempt();
        const QString text = failureText(failure);
        // An attempt that had been live retries after 1 s, and the back-off then restarts from 2
        // s.
        const int wait = m_liveSince ? 1 : backOff;
        const AfterFailure after = afterFailure(failure, std::chrono::seconds(wait));
        if (m_liveSince) {
            LiveLog::info(logName() + QStringLiteral(": dropped after ") + wholeSeconds(now() - *m_liveSince)
                          + QStringLiteral("s live: ") + text);
        } else if (after.connectLog == AfterFailure::ConnectLog::plain) {
            LiveLog::info(logName() + QStringLiteral(": connect failed: ") + text);
        } else if (after.connectLog == AfterFailure::ConnectLog::withWait) {
            LiveLog::info(logName() + QStringLiteral(": connect failed: ") + text
                          + QStringLiteral("; retrying in ") + QString::number(wait) + QStringLiteral("s"));
        } else if (after.connectLog == AfterFailure::ConnectLog::refused) {
            LiveLog::info(logName() + QStringLiteral(": refused: ") + after.refusal);
        }
        if (after.endsRetrying) {
            // The run stays set: start() does nothing until stop() or a change of stream.
            updateStatus(SourceStatus::error(text + kCheckSettingsSuffix));
            co_return;
        }
        updateStatus(SourceStatus::error(text));
        QCoro::Task<bool> sleeping = m_clock->sleepUnlessCancelled(after.wait, run);
        if (!co_await std::move(sleeping))
            co_return;
        // Doubles the wait just used, capped by kMaxBackOffSeconds: 1, 2, 4, 8, then 16 becomes
        // 15.
        backOff = std::min(wait * 2, kMaxBackOffSeconds);
    }
}

} // namespace daze
