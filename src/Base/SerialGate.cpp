#include "Base/SerialGate.h"

#include <QTimer>

namespace daze {

SerialGate::SerialGate()
    : m_chain(std::make_shared<Chain>())
{ }

int SerialGate::pending() const
{
    return m_chain->pending;
}

void SerialGate::Latch::open()
{
    m_open = true;
    for (const std::coroutine_handle<> waiter : std::exchange(m_waiters, {}))
        QTimer::singleShot(0, [waiter] { waiter.resume(); });
}

} // namespace daze
