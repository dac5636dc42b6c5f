#pragma once

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <utility>

namespace daze {

// The process-wide key-exchange lock: a recorder must never see two handshakes from this
// process at once, whichever recorder or connection kind they are for. First in, first out:
// a release hands the lock straight to the oldest waiter, so no newcomer overtakes it.
//
// For coroutines on the main thread. The lock is held through a Guard, which releases it when
// it goes, on every path; there is no time-out, and a waiter that gave up still gets its turn
// (and releases it at once when its Guard goes).
class NVRExchangeCoordinator
{
public:
    class [[nodiscard]] Guard
    {
    public:
        Guard() = default;
        explicit Guard(NVRExchangeCoordinator *owner)
            : m_owner(owner)
        { }
        Guard(Guard &&other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
        { }
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }

        bool holds() const { return m_owner != nullptr; }
        void release()
        {
            if (auto *owner = std::exchange(m_owner, nullptr))
                owner->release();
        }

    private:
        NVRExchangeCoordinator *m_owner = nullptr;
    };

    static NVRExchangeCoordinator &shared();

    // Returns when the caller holds the lock.
    QCoro::Task<Guard> acquire();

    bool isBusy() const { return m_busy; }
    std::size_t waiterCount() const { return m_waiters.size(); }

private:
    struct Enqueue
    {
        NVRExchangeCoordinator *owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner->m_waiters.push_back(handle); }
        void await_resume() const noexcept { }
    };

    void release();

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace daze
