#include "Base/Cancellation.h"

#include "support/TestSupport.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace daze {
namespace {

using namespace std::chrono_literals;

// A step that waits one turn of the event loop, may stop its own run meanwhile (as an owner
// going away would), and then succeeds with 7 or fails.
QCoro::Task<int> step(std::shared_ptr<Cancellation> run, bool cancelWhileWaiting, bool fail)
{
    co_await QCoro::sleepFor(0ms);
    if (cancelWhileWaiting)
        run->cancel();
    if (fail)
        throw std::runtime_error("step failed");
    co_return 7;
}

QCoro::Task<int> guarded(std::shared_ptr<Cancellation> run, bool cancelWhileWaiting, bool fail)
{
    co_return co_await unlessCancelled(run, step(run, cancelWhileWaiting, fail));
}

QCoro::Task<> guardedVoid(std::shared_ptr<Cancellation> run, bool cancelWhileWaiting)
{
    co_await unlessCancelled(run, [](std::shared_ptr<Cancellation> r, bool cancel) -> QCoro::Task<> {
        co_await step(r, cancel, false);
    }(run, cancelWhileWaiting));
}

enum class Outcome { value, failure, cancelled };

Outcome outcomeOf(const std::function<void()> &run)
{
    try {
        run();
        return Outcome::value;
    } catch (const Cancelled &) {
        return Outcome::cancelled;
    } catch (const std::runtime_error &) {
        return Outcome::failure;
    }
}

TEST(UnlessCancelled, ResumingIntoAStoppedRunThrowsCancelled_WhateverTheTaskDid)
{
    struct Row
    {
        bool cancel;
        bool fail;
        Outcome expected;
    };
    for (const Row &row :
         { Row { false, false, Outcome::value }, Row { false, true, Outcome::failure },
           Row { true, false, Outcome::cancelled }, Row { true, true, Outcome::cancelled } }) {
        auto run = std::make_shared<Cancellation>();
        int value = 0;
        EXPECT_EQ(outcomeOf([&] { value = test::runTask(guarded(run, row.cancel, row.fail)); }), row.expected)
            << "cancel " << row.cancel << ", fail " << row.fail;
        if (row.expected == Outcome::value)
            EXPECT_EQ(value, 7);
    }
    auto alive = std::make_shared<Cancellation>();
    EXPECT_EQ(outcomeOf([&] { test::runTask(guardedVoid(alive, false)); }), Outcome::value);
    auto stopped = std::make_shared<Cancellation>();
    EXPECT_EQ(outcomeOf([&] { test::runTask(guardedVoid(stopped, true)); }), Outcome::cancelled);
}

TEST(UnlessCancelled, CancelledIsAnErrorNotWorthRetrying)
{
    const Cancelled cancelled;
    const Error &error = cancelled;
    EXPECT_FALSE(error.isRetryable());
}

} // namespace
} // namespace daze
