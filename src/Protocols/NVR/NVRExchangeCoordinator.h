#pragma once

#include "Protocols/NVR/NVRConnectionError.h"

#include <QHostAddress>
#include <QString>

#include <QCoroTask>

#include <compare>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace daze {

// The key-exchange lock, one per recorder: a recorder must never see two handshakes from this
// process at once, whichever connection kind they are for, and no recorder waits on another (a
// recorder that accepts connections and never answers would otherwise hold up every other for
// 15 s an exchange). A recorder is the address and port a connection actually reached, so one
// recorder entered under two host names still gets one handshake at a time. First in, first out
// per recorder: a release hands the lock straight to the oldest waiter, so no newcomer
// overtakes it.
//
// A holder whose exchange timed out fails the waiters queued for that recorder at that moment
// with its own time-out (Guard::failQueued): each would send its handshake to the same silent
// recorder and wait its own 15 s only to fail the same way. Who comes later tries afresh.
//
// For coroutines on the main thread. The lock is held through a Guard, which releases it when
// it goes, on every path; there is no time-out, and a waiter that gave up still gets its turn
// (and releases it at once when its Guard goes).
class NVRExchangeCoordinator
{
public:
    // Where a connection went: the address normalised (an IPv4-mapped IPv6 address is its IPv4
    // address) and the port.
    struct Recorder
    {
        QString address;
        quint16 port = 0;
        friend std::strong_ordering operator<=>(const Recorder &, const Recorder &) = default;
        friend bool operator==(const Recorder &, const Recorder &) = default;
    };
    static Recorder recorderAt(const QHostAddress &address, quint16 port);

    class [[nodiscard]] Guard
    {
    public:
        Guard() = default;
        Guard(NVRExchangeCoordinator *owner, Recorder recorder)
            : m_owner(owner)
            , m_recorder(std::move(recorder))
        { }
        Guard(Guard &&other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_recorder(std::move(other.m_recorder))
        { }
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_recorder = std::move(other.m_recorder);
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
                owner->release(m_recorder);
        }
        // Every waiter queued for this recorder now fails with a copy of `timeout`; the lock
        // stays held until release().
        void failQueued(const NVRConnectionError &timeout)
        {
            if (m_owner)
                m_owner->failQueued(m_recorder, timeout);
        }

    private:
        NVRExchangeCoordinator *m_owner = nullptr;
        Recorder m_recorder;
    };

    static NVRExchangeCoordinator &shared();

    // Returns when the caller holds the recorder's lock. Throws the time-out of the exchange
    // ahead of it when that one failed it (see above).
    QCoro::Task<Guard> acquire(Recorder recorder);

    bool isBusy(const Recorder &recorder) const;
    std::size_t waiterCount(const Recorder &recorder) const;
    // Recorders whose lock is held.
    std::size_t busyCount() const { return m_slots.size(); }

private:
    struct Waiter
    {
        std::coroutine_handle<> handle;
        std::optional<NVRConnectionError> failure;
    };
    // A recorder's lock; there is one only while it is held.
    struct Slot
    {
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    struct Suspend
    {
        Waiter *waiter;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { waiter->handle = handle; }
        void await_resume() const noexcept { }
    };

    void release(const Recorder &recorder);
    void failQueued(const Recorder &recorder, const NVRConnectionError &timeout);

    std::map<Recorder, Slot> m_slots;
};

} // namespace daze
