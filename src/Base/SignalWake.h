#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace daze {

// Awaits the next emission of a signal that may fire several times in a row. QCoro 0.8's
// signal awaiter takes the emissions through queued calls that outlive it: a second emission
// queued before the first one resumed the coroutine reaches an awaiter already freed. Here the
// queued calls go to a context object of this wait alone, which is deleted (dropping whatever is
// still queued to it) once the wait is over, and only the first call resumes.
//
// With a time-out the wait also ends when it passes (QCoro's own time-out has the same flaw:
// an emission queued just before it fired reaches the freed awaiter), or when the sender is
// deleted meanwhile. The awaiter does not say which of these ended it: look at the sender.
//
// Main-thread coroutines; the sender lives on the awaiting thread.
template<typename Sender, typename Signal>
class SignalWake
{
public:
    SignalWake(Sender *sender, Signal signal)
        : m_sender(sender)
        , m_signal(signal)
    { }
    SignalWake(Sender *sender, Signal signal, std::chrono::milliseconds timeout)
        : m_sender(sender)
        , m_signal(signal)
        , m_timeout(timeout)
    { }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_context = new QObject;
        auto fired = std::make_shared<bool>(false);
        auto wake = [handle, fired](auto &&...) {
            if (*fired)
                return;
            *fired = true;
            handle.resume();
        };
        QObject::connect(m_sender, m_signal, m_context, wake, Qt::QueuedConnection);
        if (m_timeout) {
            QTimer::singleShot(*m_timeout, m_context, wake);
            // Without a time-out, a deleted sender leaves the wait to whoever deletes it.
            QObject::connect(m_sender, &QObject::destroyed, m_context, wake, Qt::QueuedConnection);
        }
    }
    void await_resume()
    {
        if (m_context) {
            if (m_sender)
                QObject::disconnect(m_sender, nullptr, m_context, nullptr);
            m_context->deleteLater();
            m_context = nullptr;
        }
    }

private:
    QPointer<Sender> m_sender;
    Signal m_signal;
    std::optional<std::chrono::milliseconds> m_timeout;
    QObject *m_context = nullptr;
};

} // namespace daze
