#include "Protocols/NVR/NVRExchangeCoordinator.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace daze {

NVRExchangeCoordinator &NVRExchangeCoordinator::shared()
{
    static NVRExchangeCoordinator coordinator;
    return coordinator;
}

QCoro::Task<NVRExchangeCoordinator::Guard> NVRExchangeCoordinator::acquire()
{
    if (!m_busy) {
        m_busy = true;
        co_return Guard(this);
    }
    // Resumed by release() with the lock already ours: it never became free in between.
    co_await Enqueue { this };
    co_return Guard(this);
}

void NVRExchangeCoordinator::release()
{
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // On a later turn of the event loop: a Guard is often released while its holder's stack
    // is still unwinding, and the next holder must not run inside that.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

} // namespace daze
