#pragma once

#include <QDateTime>

#include <QCoroTask>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace daze {

class Cancellation;

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// Time as the rest of the system sees it, so that keep-alive, back-off, pacing and timeline
// code can run under a test clock (tests/support/TestClocks.h) instead of waiting. Code that
// takes a Clock never asks which one it has.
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
    // Blocks a worker thread (never the event loop's) until `deadline` on this clock or until
    // `wake` is notified, whichever comes first; `lock` is held on entry and on return, as with
    // std::condition_variable::wait_until. It may return early: callers look again.
    virtual void waitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                           MonotonicTime deadline);

    // The real clocks; lives for the whole process.
    static Clock &system();
};

} // namespace daze
