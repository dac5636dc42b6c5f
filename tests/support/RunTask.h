#pragma once

// Running a coroutine to its end from plain code, for the tests and the benchmarks alike (so it
// knows nothing of GoogleTest).

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace daze::test {

using namespace std::chrono_literals;

struct TaskTimeout : std::runtime_error
{
    TaskTimeout()
        : std::runtime_error("task did not finish before the watchdog fired")
    { }
};

namespace detail {
template<typename T>
struct TaskState
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};
struct Unit
{
};

template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

inline QCoro::Task<Unit> asUnit(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return Unit {};
}
} // namespace detail

// Runs a coroutine to its end under a local event loop with a watchdog. Exceptions thrown
// by the task are rethrown here (QCoro::waitFor would hang on them); a task still running
// when the watchdog fires throws TaskTimeout and is left to finish on its own.
template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = 30s)
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw TaskTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->value);
}

inline void runTask(QCoro::Task<> task, std::chrono::milliseconds timeout = 30s)
{
    runTask(detail::asUnit(std::move(task)), timeout);
}

// Runs the event loop until `done` holds (true) or `timeout` passes (false).
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

} // namespace daze::test
