#pragma once

#include <QObject>

#include <coroutine>
#include <memory>

namespace daze {

// Awaits the next emission of a signal that may fire several times in a row. QCoro 0.8's
// signal awaiter takes the emissions through queued calls that outlive it: a second emission
// queued before the first one resumed the coroutine reaches an awaiter already freed. Here the
// queued calls go to a context object of this wait alone, which is deleted (dropping whatever is
// still queued to it) once the wait is over, and only the first call resumes.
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

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_context = new QObject;
        auto fired = std::make_shared<bool>(false);
        QObject::connect(
            m_sender, m_signal, m_context,
            [handle, fired](auto &&...) {
                if (*fired)
                    return;
                *fired = true;
                handle.resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume()
    {
        if (m_context) {
            QObject::disconnect(m_sender, nullptr, m_context, nullptr);
            m_context->deleteLater();
            m_context = nullptr;
        }
    }

private:
    Sender *m_sender;
    Signal m_signal;
    QObject *m_context = nullptr;
};

} // namespace daze
