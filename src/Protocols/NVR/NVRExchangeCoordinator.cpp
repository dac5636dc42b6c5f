#include "Protocols/NVR/NVRExchangeCoordinator.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace daze {

namespace {

// On a later turn of the event loop: a Guard is often released while its holder's stack is
// still unwinding, and the next holder must not run inside that.
void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

NVRExchangeCoordinator &NVRExchangeCoordinator::shared()
{
    static NVRExchangeCoordinator coordinator;
    return coordinator;
}

NVRExchangeCoordinator::Recorder NVRExchangeCoordinator::recorderAt(const QHostAddress &address, quint16 port)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return Recorder { isIPv4 ? QHostAddress(ipv4).toString() : address.toString(), port };
}

bool NVRExchangeCoordinator::isBusy(const Recorder &recorder) const
{
    return m_slots.contains(recorder);
}

std::size_t NVRExchangeCoordinator::waiterCount(const Recorder &recorder) const
{
    const auto at = m_slots.find(recorder);
    return at == m_slots.end() ? 0 : at->second.waiters.size();
}

QCoro::Task<NVRExchangeCoordinator::Guard> NVRExchangeCoordinator::acquire(Recorder recorder)
{
    // One co_return, and the waiter declared before any branch: g++ 12 mishandles locals that
    // live across a suspension in a branch after an early co_return.
    std::shared_ptr<Waiter> waiter;
    const auto at = m_slots.find(recorder);
    if (at == m_slots.end()) {
        m_slots.emplace(recorder, Slot {});
    } else {
        waiter = std::make_shared<Waiter>();
        at->second.waiters.push_back(waiter);
        // Resumed by release() with the lock already ours (it never became free in between),
        // or by failQueued() without it.
        co_await Suspend { waiter.get() };
    }
    if (waiter && waiter->failure)
        throw NVRConnectionError(*waiter->failure);
    co_return Guard(this, recorder);
}

void NVRExchangeCoordinator::release(const Recorder &recorder)
{
    const auto at = m_slots.find(recorder);
    if (at == m_slots.end())
        return;
    if (at->second.waiters.empty()) {
        m_slots.erase(at);
        return;
    }
    const std::shared_ptr<Waiter> next = at->second.waiters.front();
    at->second.waiters.pop_front();
    resumeLater(next->handle);
}

void NVRExchangeCoordinator::failQueued(const Recorder &recorder, const NVRConnectionError &timeout)
{
    const auto at = m_slots.find(recorder);
    if (at == m_slots.end())
        return;
    for (const std::shared_ptr<Waiter> &waiter : std::exchange(at->second.waiters, {})) {
        waiter->failure.emplace(timeout);
        resumeLater(waiter->handle);
    }
}

} // namespace daze
