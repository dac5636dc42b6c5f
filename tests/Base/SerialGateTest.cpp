// The serial gate: order, results to their own submitters, failures that do not block, work that
// outlives its submitter or the gate.
#include "Base/SerialGate.h"
#include "support/FakeCallGate.h"
#include "support/TestSupport.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace daze;
using namespace daze::test;

namespace {

struct Trace
{
    QStringList events;
    FakeCallGate holds;
};

QCoro::Task<QString> body(std::shared_ptr<Trace> trace, QString name, bool fails)
{
    trace->events << QStringLiteral("start ") + name;
    co_await trace->holds.pass(name);
    trace->events << QStringLiteral("end ") + name;
    if (fails)
        throw std::runtime_error(name.toStdString());
    co_return name;
}

// An operation that logs its start and end, waits inside when the test holds it, and answers
// its name (or fails with it).
SerialGate::Operation<QString> step(std::shared_ptr<Trace> trace, QString name, bool fails = false)
{
    return [trace, name, fails]() -> QCoro::Task<QString> { return body(trace, name, fails); };
}

// Runs a submission on its own and keeps its outcome.
struct Submission
{
    std::optional<QString> result;
    std::optional<std::string> failure;
    bool done = false;
};

QCoro::Task<> submit(SerialGate *gate, SerialGate::Operation<QString> operation,
                     std::shared_ptr<Submission> into)
{
    try {
        into->result = co_await gate->run(std::move(operation));
    } catch (const std::exception &error) {
        into->failure = error.what();
    }
    into->done = true;
}

std::shared_ptr<Submission> start(SerialGate &gate, SerialGate::Operation<QString> operation)
{
    auto into = std::make_shared<Submission>();
    submit(&gate, std::move(operation), into);
    return into;
}

TEST(SerialGate, RunsInSubmissionOrderOneAtATime)
{
    SerialGate gate;
    auto trace = std::make_shared<Trace>();
    trace->holds.holdNext("a");
    const auto a = start(gate, step(trace, "a"));
    const auto b = start(gate, step(trace, "b"));
    const auto c = start(gate, step(trace, "c"));
    ASSERT_TRUE(waitUntil([&] { return trace->holds.isHeld("a"); }));
    spinFor(20ms);
    EXPECT_EQ(trace->events, QStringList({ "start a" }));
    EXPECT_EQ(gate.pending(), 3);
    trace->holds.release("a");
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done && c->done; }));
    EXPECT_EQ(trace->events, QStringList({ "start a", "end a", "start b", "end b", "start c", "end c" }));
    EXPECT_EQ(a->result, QStringLiteral("a"));
    EXPECT_EQ(b->result, QStringLiteral("b"));
    EXPECT_EQ(c->result, QStringLiteral("c"));
    EXPECT_EQ(gate.pending(), 0);
}

TEST(SerialGate, AFailureReachesOnlyItsSubmitterAndTheNextOperationStillRuns)
{
    SerialGate gate;
    auto trace = std::make_shared<Trace>();
    const auto a = start(gate, step(trace, "a", true));
    const auto b = start(gate, step(trace, "b"));
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(a->failure, std::string("a"));
    EXPECT_EQ(a->result, std::nullopt);
    EXPECT_EQ(b->result, QStringLiteral("b"));
    EXPECT_EQ(b->failure, std::nullopt);
}

TEST(SerialGate, VoidOperationsAndResultsMixOnOneGate)
{
    SerialGate gate;
    auto count = std::make_shared<int>(0);
    SerialGate::Operation<void> bump = [count]() -> QCoro::Task<> {
        return [](std::shared_ptr<int> counter) -> QCoro::Task<> {
            co_await QCoro::sleepFor(1ms);
            ++*counter;
        }(count);
    };
    runTask(gate.run(bump));
    SerialGate::Operation<int> read = [count]() -> QCoro::Task<int> {
        return [](std::shared_ptr<int> counter) -> QCoro::Task<int> { co_return *counter; }(count);
    };
    EXPECT_EQ(runTask(gate.run(read)), 1);
    SerialGate::Operation<void> fail = []() -> QCoro::Task<> {
        return []() -> QCoro::Task<> {
            co_await QCoro::sleepFor(0ms);
            throw std::runtime_error("void failure");
        }();
    };
    EXPECT_THROW(runTask(gate.run(fail)), std::runtime_error);
    EXPECT_EQ(runTask(gate.run(read)), 1);
}

TEST(SerialGate, WorkWhoseSubmitterWentAwayRunsToItsEndBeforeTheNext)
{
    SerialGate gate;
    auto trace = std::make_shared<Trace>();
    trace->holds.holdNext("a");
    {
        // Nobody awaits this one any more.
        auto dropped = gate.run(step(trace, "a"));
    }
    const auto b = start(gate, step(trace, "b"));
    ASSERT_TRUE(waitUntil([&] { return trace->holds.isHeld("a"); }));
    spinFor(20ms);
    EXPECT_FALSE(b->done);
    trace->holds.release("a");
    ASSERT_TRUE(waitUntil([&] { return b->done; }));
    EXPECT_EQ(trace->events, QStringList({ "start a", "end a", "start b", "end b" }));
}

TEST(SerialGate, AGateDestroyedWithWorkPendingStillRunsItInOrder)
{
    auto trace = std::make_shared<Trace>();
    trace->holds.holdNext("a");
    std::shared_ptr<Submission> a, b;
    {
        SerialGate gate;
        a = start(gate, step(trace, "a"));
        b = start(gate, step(trace, "b"));
    }
    ASSERT_TRUE(waitUntil([&] { return trace->holds.isHeld("a"); }));
    trace->holds.release("a");
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(trace->events, QStringList({ "start a", "end a", "start b", "end b" }));
    EXPECT_EQ(b->result, QStringLiteral("b"));
}

TEST(SerialGate, TwoGatesDoNotOrderEachOther)
{
    SerialGate first;
    SerialGate second;
    auto trace = std::make_shared<Trace>();
    trace->holds.holdNext("a");
    const auto a = start(first, step(trace, "a"));
    const auto b = start(second, step(trace, "b"));
    ASSERT_TRUE(waitUntil([&] { return b->done; }));
    EXPECT_FALSE(a->done);
    trace->holds.release("a");
    ASSERT_TRUE(waitUntil([&] { return a->done; }));
}

TEST(SerialGate, AnIdleGateStartsTheNextOperationAtOnce)
{
    SerialGate gate;
    auto trace = std::make_shared<Trace>();
    runTask(gate.run(step(trace, "a")));
    // Started inside run(), before the event loop turns again.
    const auto b = start(gate, step(trace, "b"));
    EXPECT_TRUE(b->done);
    EXPECT_EQ(trace->events, QStringList({ "start a", "end a", "start b", "end b" }));
}

TEST(SerialGate, AnOperationsCapturesLiveUntilItEnds)
{
    // A capturing lambda that is itself the coroutine: its captures live in the operation, which
    // the gate keeps until the operation's task has ended.
    SerialGate gate;
    auto trace = std::make_shared<Trace>();
    trace->holds.holdNext("a");
    trace->holds.holdNext("b");
    const auto a = start(gate, step(trace, "a"));
    QString text = QStringLiteral("captured ") + QString::number(42);
    auto b = start(gate, [trace, text]() -> QCoro::Task<QString> {
        co_await trace->holds.pass(QStringLiteral("b"));
        co_return text;
    });
    text.clear();
    trace->holds.release("a");
    ASSERT_TRUE(waitUntil([&] { return trace->holds.isHeld("b"); }));
    trace->holds.release("b");
    ASSERT_TRUE(waitUntil([&] { return b->done; }));
    EXPECT_EQ(b->result, QStringLiteral("captured 42"));
}

} // namespace
