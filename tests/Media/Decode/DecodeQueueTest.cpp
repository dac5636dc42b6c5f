#include "Media/Decode/FrameReorderBuffer.h"
#include "Media/Decode/LiveDecodeQueue.h"
#include "Media/Decode/PresentationTimeline.h"
#include "Protocols/RTP/RTPTimestampUnwrapper.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Work that holds the queue's worker until released.
class Gate
{
public:
    std::function<void()> work()
    {
        return [this, future = m_open.get_future().share()] {
            m_started.set_value();
            future.wait();
        };
    }
    // Once the worker holds the gate, nothing submitted after it has started.
    void waitUntilHeld() { m_started.get_future().wait(); }
    void open() { m_open.set_value(); }

private:
    std::promise<void> m_open;
    std::promise<void> m_started;
};

std::vector<double> timesOf(const std::vector<VideoFrame> &frames)
{
    std::vector<double> times;
    for (const VideoFrame &frame : frames)
        times.push_back(frame.presentationTime * 90000.0);
    return times;
}

VideoFrame frameAt(int ticks)
{
    VideoFrame frame;
    frame.presentationTime = ticks / 90000.0;
    return frame;
}

} // namespace

TEST(FrameReorderBuffer, LateFrameIsDroppedAndDeepensTheBuffer)
{
    FrameReorderBuffer buffer;
    std::vector<double> out;
    for (int ticks : { 1, 3, 2, 4, 6, 5, 7 }) {
        for (double t : timesOf(buffer.push(frameAt(ticks))))
            out.push_back(t);
    }
    EXPECT_EQ(out, (std::vector<double> { 1, 3, 4, 5, 6 }));
    EXPECT_EQ(buffer.depth(), 1);

    FrameReorderBuffer deep;
    for (int ticks : { 100, 90, 80, 70, 60, 50, 40 })
        deep.push(frameAt(ticks));
    EXPECT_EQ(deep.depth(), FrameReorderBuffer::kMaxDepth);
    // Equal times keep their arrival order.
    FrameReorderBuffer equal;
    VideoFrame first = frameAt(5);
    first.image = QImage(1, 1, QImage::Format_RGB32);
    ASSERT_EQ(equal.push(first).size(), 1u);
    const auto second = equal.push(frameAt(5));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].image.isNull());
}

// A backlog the pacer can still absorb (a burst of a busy machine) is decoded late; only an
// older one drops pictures until a key frame, which would still the tile for a whole GOP.
TEST(LiveDecodeQueue, SkipsAndDropsByTheAgeOfTheOldestWaitingUnit)
{
    ManualClock clock;
    LiveDecodeQueue queue(clock);
    Gate gate;
    ASSERT_TRUE(queue.submit(true, false, gate.work()));
    gate.waitUntilHeld();

    clock.advance(90ms);
    EXPECT_FALSE(queue.submit(false, true, [] {})); // disposable, oldest 90 ms old: skipped
    EXPECT_FALSE(queue.isDroppingUntilKeyFrame());
    EXPECT_TRUE(queue.submit(false, false, [] {}));
    EXPECT_TRUE(queue.submit(true, true, [] {})); // key frames are never skipped

    clock.advance(310ms);
    EXPECT_TRUE(queue.submit(false, false, [] {})); // oldest 400 ms old: still decoded
    EXPECT_FALSE(queue.isDroppingUntilKeyFrame());

    clock.advance(700ms);
    EXPECT_FALSE(queue.submit(false, false, [] {})); // oldest 1.1 s old: dropped
    EXPECT_TRUE(queue.isDroppingUntilKeyFrame());

    gate.open();
    queue.waitUntilIdle();
    EXPECT_EQ(queue.waitingUnits(), 0u);
    // Still dropping once drained, until a key frame comes.
    EXPECT_FALSE(queue.submit(false, false, [] {}));
    EXPECT_TRUE(queue.submit(true, false, [] {}));
    EXPECT_FALSE(queue.isDroppingUntilKeyFrame());
    EXPECT_TRUE(queue.submit(false, false, [] {}));
    queue.waitUntilIdle();
    const LiveDecodeQueue::Discarded discarded = queue.discarded();
    EXPECT_EQ(discarded.skippedDisposable, 1);
    EXPECT_EQ(discarded.droppedUntilKeyFrame, 2);
}

// A key frame that comes while the queue is behind passes over the pictures waiting before it,
// so a tile that cannot decode every picture starts each group afresh instead of carrying its
// lag on; one that comes while the queue keeps up takes nothing away.
TEST(LiveDecodeQueue, AKeyFrameComingWhileBehindPassesOverThePicturesWaitingBeforeIt)
{
    ManualClock clock;
    LiveDecodeQueue queue(clock);
    std::vector<std::string> ran;
    std::mutex ranLock;
    const auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(ranLock);
            ran.push_back(name);
        };
    };

    Gate keepingUp;
    ASSERT_TRUE(queue.submit(true, false, keepingUp.work()));
    keepingUp.waitUntilHeld();
    ASSERT_TRUE(queue.submit(false, false, record("p1")));
    clock.advance(50ms);
    ASSERT_TRUE(queue.submit(true, false, record("k1"))); // oldest 50 ms old: not behind
    keepingUp.open();
    queue.waitUntilIdle();

    Gate behind;
    ASSERT_TRUE(queue.submit(true, false, behind.work()));
    behind.waitUntilHeld();
    ASSERT_TRUE(queue.submit(false, false, record("p2")));
    clock.advance(40ms);
    ASSERT_TRUE(queue.submit(false, false, record("p3")));
    clock.advance(50ms);
    ASSERT_TRUE(queue.submit(true, false, record("k2"))); // oldest 90 ms old: behind
    ASSERT_TRUE(queue.submit(false, false, record("p4")));
    behind.open();
    queue.waitUntilIdle();

    EXPECT_EQ(ran, (std::vector<std::string> { "p1", "k1", "k2", "p4" }));
    EXPECT_EQ(queue.discarded().supersededByKeyFrame, 2);
    EXPECT_EQ(queue.waitingUnits(), 0u);
}

// A peer whose every picture is a key frame, decoded slower than it comes: the queue holds
// at its limit instead of growing, and takes the first key frame that finds room.
TEST(LiveDecodeQueue, CountLimitHoldsEvenForKeyFrames)
{
    ManualClock clock;
    LiveDecodeQueue queue(clock);
    Gate gate;
    ASSERT_TRUE(queue.submit(true, false, gate.work()));
    for (std::size_t i = 1; i < LiveDecodeQueue::kMaxWaitingUnits; ++i)
        ASSERT_TRUE(queue.submit(true, false, [] {}));
    EXPECT_EQ(queue.waitingUnits(), LiveDecodeQueue::kMaxWaitingUnits);
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(queue.submit(true, false, [] {}));
    EXPECT_FALSE(queue.submit(false, false, [] {}));
    EXPECT_EQ(queue.waitingUnits(), LiveDecodeQueue::kMaxWaitingUnits);
    EXPECT_TRUE(queue.isDroppingUntilKeyFrame());
    gate.open();
    queue.waitUntilIdle();
    EXPECT_FALSE(queue.submit(false, false, [] {})); // the pictures after a lost key frame
    EXPECT_TRUE(queue.submit(true, false, [] {}));
    queue.waitUntilIdle();
}

// Closing (what going away does first) discards the work not started and takes no more; the
// unit running then finishes.
TEST(LiveDecodeQueue, ClosingDiscardsWorkNotStarted)
{
    std::atomic<int> ran { 0 };
    std::atomic<bool> runningFinished { false };
    std::promise<void> started;
    Gate gate;
    {
        ManualClock clock;
        LiveDecodeQueue queue(clock);
        queue.submit(true, false, [work = gate.work(), &started, &runningFinished] {
            started.set_value();
            work();
            runningFinished = true;
        });
        for (int i = 0; i < 5; ++i)
            queue.submit(true, false, [&ran] { ++ran; });
        started.get_future().wait();
        queue.close();
        EXPECT_FALSE(queue.submit(true, false, [&ran] { ++ran; }));
        gate.open();
    }
    EXPECT_TRUE(runningFinished);
    EXPECT_EQ(ran, 0);
}

TEST(PresentationTimeline, LaterSegmentsStartASecondAfterTheNewestTime)
{
    PresentationTimeline timeline;
    std::optional<std::int64_t> first;
    EXPECT_EQ(timeline.place(1000, first), 1000);
    EXPECT_EQ(timeline.place(500000, first), 500000);
    std::optional<std::int64_t> second;
    EXPECT_EQ(timeline.place(7777, second), 590000);
    EXPECT_EQ(timeline.place(10777, second), 593000);
    // An earlier time does not move the newest back.
    EXPECT_EQ(timeline.place(0, first), 0);
    EXPECT_EQ(timeline.newest(), 593000);
}

TEST(RTPTimestampUnwrapper, ContinuesAcrossTheWrapAndMovesBack)
{
    RTPTimestampUnwrapper unwrapper;
    EXPECT_EQ(unwrapper.unwrap(std::nullopt), std::nullopt);
    EXPECT_EQ(unwrapper.unwrap(4294960000u), 4294960000);
    EXPECT_EQ(unwrapper.unwrap(std::nullopt), std::nullopt);
    EXPECT_EQ(unwrapper.unwrap(3000u), 4294970296);
    EXPECT_EQ(unwrapper.unwrap(4294966296u), 4294966296); // 4000 ticks older: back
    RTPTimestampUnwrapper fromZero;
    fromZero.unwrap(0u);
    EXPECT_EQ(fromZero.unwrap(4294967000u), -296);
}
