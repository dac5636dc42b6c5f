/*
 * Provides the process's real clock: steady-clock time, UTC wall time and event-loop sleeps
 * through QCoro. It also holds the base-class defaults that other clocks may inherit. The system
 * clock's cancellable sleep ends early by restarting its own timer with no delay when cancelled.
 * The default sleeps the full duration and only then checks the flag.
 */
#include "Base/Clock.h"

#include "Base/Cancellation.h"

#include <QTimer>

#include <QCoroTimer>

namespace daze {

namespace {

class SystemClock final : public Clock
{
public:
    MonotonicTime now() const override { return MonotonicClock::now(); }
    QDateTime wallNow() const override { return QDateTime::currentDateTimeUtc(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override { co_await QCoro::sleepFor(duration); }

    QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration,
                                           std::shared_ptr<const Cancellation> cancellation) override
    {
        if (cancellation->isCancelled())
            co_return false;
        // The timer lives in the coroutine frame and is the connection's context, so the
        // connection ends with the sleep and no timer outlives it.
        QTimer timer;
        timer.setSingleShot(true);
        // Cancelling fires the timer on the next turn of the loop.
        QObject::connect(cancellation.get(), &Cancellation::cancelled, &timer, [&timer] { timer.start(0); });
        timer.start(duration);
        co_await timer;
        co_return !cancellation->isCancelled();
    }
};

} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

QCoro::Task<bool> Clock::sleepUnlessCancelled(std::chrono::milliseconds duration,
                                              std::shared_ptr<const Cancellation> cancellation)
{
    co_await sleep(duration);
    co_return !cancellation->isCancelled();
}

void Clock::waitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                      MonotonicTime deadline)
{
    wake.wait_until(lock, deadline);
}

} // namespace daze
