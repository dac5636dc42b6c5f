/*
 * Tests BaichuanFrameQueue, a buffer of parsed frames that sits between a producer calling push()
 * and coroutine consumers calling next(), nextBatch() or takeBuffered(). push() answers true once
 * the buffered body bytes pass a high mark. The optional callback given to the constructor fires
 * when taking brings the count back under a low mark. A consumer that is already parked receives a
 * pushed frame directly, while finish() wakes every waiter with an empty result and discards the
 * buffer. Consumers run as detached coroutines whose results land in shared state that the tests
 * poll with waitUntil.
 */
#include "Protocols/Reolink/BaichuanFrameQueue.h"
#include "Base/Cancellation.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace daze::test;

namespace {

// Only the body size counts toward bufferedBytes, so 600 frames of 10 bytes total 6000; the number
// lets tests check hand-out order.
BaichuanFrame frameOf(qsizetype bytes, std::uint32_t number = 1)
{
    BaichuanFrame frame;
    frame.messageID = 5;
    frame.messageNumber = number;
    frame.body = QByteArray(bytes, 'm');
    return frame;
}

// Result slot of one detached take: once done is true, an empty frame means the queue ended, not
// that nothing has arrived yet.
struct Taken
{
    bool done = false;
    std::optional<BaichuanFrame> frame;
};

// Queue, cancellation and result are held through shared pointers so they outlive take()'s stack
// frame while the coroutine is parked inside next().
QCoro::Task<> takeInto(std::shared_ptr<BaichuanFrameQueue> queue,
                       std::shared_ptr<const Cancellation> cancellation, std::shared_ptr<Taken> out)
{
    out->frame = co_await queue->next(std::move(cancellation));
    out->done = true;
}

std::shared_ptr<Taken> take(const std::shared_ptr<BaichuanFrameQueue> &queue,
                            std::shared_ptr<const Cancellation> cancellation = {})
{
    auto out = std::make_shared<Taken>();
    // The returned task is discarded; the caller learns of completion only through out->done.
    takeInto(queue, std::move(cancellation), out);
    return out;
}

} // namespace

TEST(BaichuanFrameQueue, HandsOutFramesInOrder)
{
    auto queue = std::make_shared<BaichuanFrameQueue>();
    for (std::uint32_t i = 0; i < 600; ++i)
        EXPECT_FALSE(queue->push(frameOf(10, i)));
    EXPECT_EQ(queue->bufferedBytes(), 6000);
    for (std::uint32_t i = 0; i < 600; ++i) {
        const auto taken = take(queue);
        ASSERT_TRUE(waitUntil([&] { return taken->done; }));
        ASSERT_TRUE(taken->frame);
        EXPECT_EQ(taken->frame->messageNumber, i);
    }
    EXPECT_EQ(queue->bufferedBytes(), 0);
    EXPECT_EQ(queue->bufferedFrames(), 0);
}

// Over 8 MiB the queue says it is full; taking it below 2 MiB calls onDrained once.
TEST(BaichuanFrameQueue, FullAbove8MiBDrainedBelow2MiB)
{
    int drained = 0;
    auto queue = std::make_shared<BaichuanFrameQueue>([&drained] { ++drained; });
    const qsizetype mib = 1024 * 1024;
    std::vector<bool> answers;
    // Nine pushes of 1 MiB each: the eighth reaches exactly 8 MiB and still answers false, and
    // only the ninth, at 9 MiB, crosses the mark.
    for (int i = 0; i < 9; ++i)
        answers.push_back(queue->push(frameOf(mib)));
    EXPECT_EQ(answers, (std::vector<bool> { false, false, false, false, false, false, false, false, true }));
    EXPECT_TRUE(queue->isFull());
    for (int i = 0; i < 7; ++i) {
        const auto taken = take(queue);
        ASSERT_TRUE(waitUntil([&] { return taken->done; }));
    }
    EXPECT_EQ(queue->bufferedBytes(), 2 * mib); // not below 2 MiB yet
    EXPECT_EQ(drained, 0);
    const auto taken = take(queue);
    ASSERT_TRUE(waitUntil([&] { return taken->done; }));
    // The eighth take leaves 1 MiB, the first amount below 2 MiB, so the callback fires here.
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(queue->isFull());
    const auto last = take(queue);
    ASSERT_TRUE(waitUntil([&] { return last->done; }));
    // Taking the last frame keeps the count at one, so the callback does not repeat for every take
    // below the mark.
    EXPECT_EQ(drained, 1);
}

// A parked consumer gets the next frame, or the end when the queue is finished or its task
// is cancelled.
TEST(BaichuanFrameQueue, ParkedConsumerEndsOnFinishAndCancel)
{
    {
        auto queue = std::make_shared<BaichuanFrameQueue>();
        const auto taken = take(queue);
        // Lets the coroutine run so it is parked inside next() before the push arrives.
        spinFor(20ms);
        EXPECT_FALSE(taken->done);
        EXPECT_FALSE(queue->push(frameOf(3, 42))); // handed over, not buffered
        EXPECT_EQ(queue->bufferedBytes(), 0);
        ASSERT_TRUE(waitUntil([&] { return taken->done; }));
        ASSERT_TRUE(taken->frame);
        EXPECT_EQ(taken->frame->messageNumber, 42u);
    }
    {
        auto queue = std::make_shared<BaichuanFrameQueue>();
        const auto taken = take(queue);
        queue->finish();
        ASSERT_TRUE(waitUntil([&] { return taken->done; }));
        EXPECT_FALSE(taken->frame);
        // After finish() a push is dropped rather than buffered, and it still answers false.
        EXPECT_FALSE(queue->push(frameOf(3)));
        EXPECT_EQ(queue->bufferedFrames(), 0);
        const auto after = take(queue);
        ASSERT_TRUE(waitUntil([&] { return after->done; }));
        EXPECT_FALSE(after->frame);
    }
    {
        auto queue = std::make_shared<BaichuanFrameQueue>();
        auto cancellation = std::make_shared<Cancellation>();
        const auto taken = take(queue, cancellation);
        spinFor(20ms);
        cancellation->cancel();
        ASSERT_TRUE(waitUntil([&] { return taken->done; }));
        EXPECT_FALSE(taken->frame);
        // Frames pushed after the cancel stay for the next consumer.
        queue->push(frameOf(3, 7));
        // The cancellation is already cancelled, yet the buffered frame is still handed out; only
        // with nothing buffered does a cancelled take end empty.
        const auto cancelledAgain = take(queue, cancellation);
        ASSERT_TRUE(waitUntil([&] { return cancelledAgain->done; }));
        ASSERT_TRUE(cancelledAgain->frame);
        const auto nothing = take(queue, cancellation);
        ASSERT_TRUE(waitUntil([&] { return nothing->done; }));
        EXPECT_FALSE(nothing->frame);
    }
}

// finish() drops what waits, so a stopped stream frees its memory at once.
TEST(BaichuanFrameQueue, FinishDropsTheBuffer)
{
    auto queue = std::make_shared<BaichuanFrameQueue>();
    queue->push(frameOf(1000));
    queue->push(frameOf(1000));
    queue->finish();
    EXPECT_EQ(queue->bufferedBytes(), 0);
    EXPECT_EQ(queue->bufferedFrames(), 0);
    EXPECT_TRUE(queue->isFinished());
}

// A batch takes everything buffered, in order, and a full queue emptied that way lets the
// connection read again (it stops reading while the queue is full).
TEST(BaichuanFrameQueue, ABatchTakesEverythingAndEndsAFullQueuesPause)
{
    int drained = 0;
    auto queue = std::make_shared<BaichuanFrameQueue>([&] { ++drained; });
    for (std::uint32_t i = 0; i < 9; ++i)
        queue->push(frameOf(1'048'576, i));
    ASSERT_TRUE(queue->isFull());

    // takeBuffered() is synchronous and returns the whole buffer in push order; the count falls
    // from 9 MiB to zero, which clears the full state and fires onDrained once.
    const std::vector<BaichuanFrame> batch = queue->takeBuffered();
    ASSERT_EQ(batch.size(), 9u);
    for (std::uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(batch[i].messageNumber, i);
    EXPECT_FALSE(queue->isFull());
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(queue->bufferedBytes(), 0);

    // Waiting for the next batch: the first frame wakes it, the end ends it empty.
    std::optional<std::vector<BaichuanFrame>> next;
    // The queue and the result pointer are passed as coroutine parameters, not lambda captures.
    // The lambda object is a temporary destroyed after the call, while parameters are copied into
    // the coroutine frame.
    [](std::shared_ptr<BaichuanFrameQueue> queue,
       std::optional<std::vector<BaichuanFrame>> *out) -> QCoro::Task<> {
        *out = co_await queue->nextBatch();
    }(queue, &next);
    // A single push wakes the parked batch with just that frame instead of waiting for more.
    queue->push(frameOf(10, 20));
    ASSERT_TRUE(waitUntil([&] { return next.has_value(); }));
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(next->front().messageNumber, 20u);
    next.reset();
    [](std::shared_ptr<BaichuanFrameQueue> queue,
       std::optional<std::vector<BaichuanFrame>> *out) -> QCoro::Task<> {
        *out = co_await queue->nextBatch();
    }(queue, &next);
    // finish() ends a pending nextBatch with an empty vector, which is how a batch consumer tells
    // the end apart from data.
    queue->finish();
    ASSERT_TRUE(waitUntil([&] { return next.has_value(); }));
    EXPECT_TRUE(next->empty());
}
