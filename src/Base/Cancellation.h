#pragma once

#include "Base/Error.h"

#include <QObject>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace daze {

// The stop flag of a long-running coroutine, which QCoro cannot cancel: the owner calls
// cancel(); the coroutine awaits through unlessCancelled() (or checks isCancelled() after every
// co_await), and the waits that take a Cancellation (Clock::sleepUnlessCancelled) end at once
// instead of running out their time. Shared (std::shared_ptr) between the owner and the
// coroutine, which may outlive the owner. Lives on the thread of the coroutine it stops.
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

// What a coroutine resumes into when its run was cancelled while it waited. It is no failure
// to show: the run that catches it ends quietly, touching nothing of an owner that may be gone.
class Cancelled : public Error
{
public:
    Cancelled()
        : Error(QStringLiteral("cancelled"), Retry::pointless)
    { }
};

inline void throwIfCancelled(const Cancellation &run)
{
    if (run.isCancelled())
        throw Cancelled();
}

// Awaits `task` and throws Cancelled when it resumes into a cancelled run, whether the task
// succeeded or failed, so that no line after the co_await can reach an owner that went away
// meanwhile: `co_await unlessCancelled(run, connection.connect())`. In a run that goes on, the
// task's result or failure passes through unchanged.
template<typename T>
QCoro::Task<T> unlessCancelled(std::shared_ptr<const Cancellation> run, QCoro::Task<T> task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        throwIfCancelled(*run);
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> value;
        try {
            value = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        throwIfCancelled(*run);
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

} // namespace daze
