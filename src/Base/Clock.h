#pragma once

#include <QDateTime>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace daze {

class Cancellation;

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// Time as the rest of the system sees it, so that keep-alive, back-off, pacing and timeline
// code can run under a test clock that advances when slept on instead of waiting.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual MonotonicTime now() const = 0;
    virtual QDateTime wallNow() const = 0;
    // An awaited sleep on the calling thread's event loop.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
    // A sleep that ends as soon as `cancellation` is cancelled (on a later turn of the event
    // loop, never inside cancel()); true when the whole duration passed. A cancelled sleep
    // leaves nothing pending behind, so a stopped loop holds no timer. The default sleeps the
    // whole duration and then looks (fine for clocks whose sleeps take no real time).
    virtual QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration,
                                                   std::shared_ptr<const Cancellation> cancellation);

    // The real clocks; lives for the whole process.
    static Clock &system();
};

// A test clock: time moves only through advance() or sleep(), which advances by the slept
// duration and then yields once to the event loop. Thread-safe for now()/advance().
class ManualClock : public Clock
{
public:
    explicit ManualClock(QDateTime wallStart = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));

    MonotonicTime now() const override;
    QDateTime wallNow() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    void advance(std::chrono::nanoseconds by);

private:
    mutable std::atomic<std::int64_t> m_elapsedNs { 0 };
    MonotonicTime m_start;
    QDateTime m_wallStart;
};

} // namespace daze
