#pragma once

// The test clocks. Production code takes a Clock& and never knows which one it has.

#include "Base/Cancellation.h"
#include "Base/Clock.h"

#include <QCoreApplication>
#include <QDateTime>

#include <QCoroTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace daze {

// A test clock for code that sleeps one thing at a time: time moves only through advance() or
// sleep(), which advances by the slept duration and then yields once to the event loop.
// Thread-safe for now()/advance(); a worker blocked in waitUntil() sees an advance within a
// millisecond of real time.
class ManualClock : public Clock
{
public:
    explicit ManualClock(QDateTime wallStart = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC))
        : m_start(MonotonicClock::now())
        , m_wallStart(std::move(wallStart))
    { }

    MonotonicTime now() const override { return m_start + std::chrono::nanoseconds(m_elapsedNs.load()); }
    QDateTime wallNow() const override { return m_wallStart.addMSecs(m_elapsedNs.load() / 1'000'000); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        advance(duration);
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    // Nothing wakes a condition variable when the test moves the time, so the waiter looks at
    // the clock every millisecond; only tests pay for it.
    void waitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                   MonotonicTime deadline) override
    {
        while (now() < deadline) {
            if (wake.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::no_timeout)
                return;
        }
    }
    void advance(std::chrono::nanoseconds by) { m_elapsedNs += by.count(); }

private:
    std::atomic<std::int64_t> m_elapsedNs { 0 };
    MonotonicTime m_start;
    QDateTime m_wallStart;
};

} // namespace daze

namespace daze::test {

// A virtual clock that moves only when the test says so. Sleepers wait in a queue; stepping
// wakes the earliest one due, after everything already posted has run (frames that arrived
// "before" it), so a run loop is driven tick by tick, deterministically and without waiting.
class VirtualClock final : public Clock
{
public:
    ~VirtualClock() override { drain(); }

    MonotonicTime now() const override { return m_start + m_elapsed; }
    QDateTime wallNow() const override
    {
        return QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC)
            .addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count());
    }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        co_await Sleeper { this, m_elapsed + duration, m_nextId++ };
    }
    // Cancelling takes the sleeper out of the queue and resumes it on the next settle().
    QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration,
                                           std::shared_ptr<const Cancellation> cancellation) override
    {
        if (cancellation->isCancelled())
            co_return false;
        const std::uint64_t id = m_nextId++;
        const QMetaObject::Connection connection
            = QObject::connect(cancellation.get(), &Cancellation::cancelled, cancellation.get(), [this, id] {
                  const auto at = std::find_if(m_sleepers.begin(), m_sleepers.end(),
                                               [id](const Entry &e) { return e.id == id; });
                  if (at == m_sleepers.end())
                      return;
                  const auto handle = at->handle;
                  m_sleepers.erase(at);
                  QMetaObject::invokeMethod(
                      QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
              });
        co_await Sleeper { this, m_elapsed + duration, id };
        QObject::disconnect(connection);
        co_return !cancellation->isCancelled();
    }

    // Virtual seconds since the clock was made.
    double seconds() const { return std::chrono::duration<double>(m_elapsed).count(); }

    // Runs what is posted until nothing more is.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Wakes sleepers in time order until `done` holds, or until `limit` virtual seconds from now
    // have passed without it.
    bool runUntil(const std::function<bool()> &done, double limit = 3600)
    {
        const auto end = m_elapsed + toNs(limit);
        settle();
        while (!done()) {
            if (!step(end))
                return done();
        }
        return true;
    }
    // Lets `by` virtual seconds pass, waking every sleeper due on the way.
    void advance(double by)
    {
        const auto end = m_elapsed + toNs(by);
        settle();
        while (step(end)) { }
        m_elapsed = std::max(m_elapsed, end);
        settle();
    }
    // Wakes every sleeper left (their coroutines end instead of leaking).
    void drain()
    {
        settle();
        while (!m_sleepers.empty()) {
            auto handle = m_sleepers.front().handle;
            m_sleepers.erase(m_sleepers.begin());
            handle.resume();
            settle();
        }
    }

    // Runs after each move of time, before the sleeper due resumes: a test makes frames keep
    // coming here.
    std::function<void()> onAdvance;

private:
    struct Entry
    {
        std::chrono::nanoseconds wake;
        std::coroutine_handle<> handle;
        std::uint64_t id = 0;
    };
    struct Sleeper
    {
        VirtualClock *clock;
        std::chrono::nanoseconds wake;
        std::uint64_t id;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            // Stable order: equal wake times wake in the order they went to sleep.
            auto at = std::upper_bound(clock->m_sleepers.begin(), clock->m_sleepers.end(), wake,
                                       [](std::chrono::nanoseconds w, const Entry &e) { return w < e.wake; });
            clock->m_sleepers.insert(at, Entry { wake, handle, id });
        }
        void await_resume() const noexcept { }
    };

    static std::chrono::nanoseconds toNs(double seconds)
    {
        return std::chrono::nanoseconds(std::int64_t(seconds * 1e9));
    }

    bool step(std::chrono::nanoseconds end)
    {
        settle();
        if (m_sleepers.empty() || m_sleepers.front().wake > end)
            return false;
        const Entry entry = m_sleepers.front();
        m_sleepers.erase(m_sleepers.begin());
        m_elapsed = std::max(m_elapsed, entry.wake);
        if (onAdvance) {
            onAdvance();
            settle();
        }
        entry.handle.resume();
        settle();
        return true;
    }

    MonotonicTime m_start = MonotonicClock::now();
    std::chrono::nanoseconds m_elapsed { 0 };
    std::vector<Entry> m_sleepers;
    std::uint64_t m_nextId = 1;
};

} // namespace daze::test
