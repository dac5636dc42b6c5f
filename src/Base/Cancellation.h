#pragma once

#include <QObject>

namespace daze {

// The stop flag of a long-running coroutine, which QCoro cannot cancel: the owner calls
// cancel(); the coroutine checks isCancelled() after every co_await, and the waits that take
// a Cancellation (Clock::sleepUnlessCancelled) end at once instead of running out their time.
// Shared (std::shared_ptr) between the owner and the coroutine, which may outlive the owner.
// Lives on the thread of the coroutine it stops.
class Cancellation : public QObject
{
    Q_OBJECT

public:
    bool isCancelled() const { return m_cancelled; }
    // Idempotent; announces the first call only.
    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

} // namespace daze
