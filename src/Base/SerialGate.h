#pragma once

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace daze {

// Runs submitted operations strictly one after another, in submission order, each submitter
// receiving its own operation's result or failure. A failure never holds up the next
// operation; there is no cancellation and no time limit (an operation that never ends holds
// every later one). A gate destroyed with work pending still runs that work in order: the
// chain lives in the operations' own coroutines, not in the gate.
//
// Thread-affine: submit on one thread (the main thread); operations run there, each in the
// coroutine of its run(). An operation whose predecessor has already ended starts at once,
// inside run(); one that had to wait starts on a later turn of the event loop.
class SerialGate
{
public:
    template<typename T>
    using Operation = std::function<QCoro::Task<T>()>;

    SerialGate();

    // The operation's result, or its failure, unchanged, once it has run.
    template<typename T>
    QCoro::Task<T> run(Operation<T> operation);

    // Operations submitted and not yet ended (tests and diagnostics).
    int pending() const;

private:
    // Opens when an operation has ended, whatever its outcome; resumes its waiter on a later
    // turn of the event loop, so a long queue of quick operations does not nest.
    class Latch
    {
    public:
        bool isOpen() const { return m_open; }
        void open();
        auto wait()
        {
            struct Awaiter
            {
                Latch *latch;
                bool await_ready() const noexcept { return latch->m_open; }
                void await_suspend(std::coroutine_handle<> waiter) { latch->m_waiters.push_back(waiter); }
                void await_resume() const noexcept { }
            };
            return Awaiter { this };
        }

    private:
        bool m_open = false;
        std::vector<std::coroutine_handle<>> m_waiters;
    };

    struct Chain
    {
        std::shared_ptr<Latch> tail; // the last submission's end
        int pending = 0;
    };

    std::shared_ptr<Chain> m_chain;
};

template<typename T>
QCoro::Task<T> SerialGate::run(Operation<T> operation)
{
    // Taken before the first suspension, so two submissions never interleave their bookkeeping.
    const std::shared_ptr<Chain> chain = m_chain;
    std::shared_ptr<Latch> previous = std::exchange(chain->tail, std::make_shared<Latch>());
    const std::shared_ptr<Latch> mine = chain->tail;
    ++chain->pending;
    if (previous) {
        co_await previous->wait();
        previous.reset(); // the finished part of the chain goes as soon as nothing waits on it
    }

    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await operation();
        } catch (...) {
            failure = std::current_exception();
        }
        --chain->pending;
        mine->open();
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await operation());
        } catch (...) {
            failure = std::current_exception();
        }
        --chain->pending;
        mine->open();
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace daze
