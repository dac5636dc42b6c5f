#include "Media/PlayoutPacer.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QThread>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The state the worked examples describe: a running epoch anchored at 0 with a frozen 40 ms
// interval, the previous frame (count 9) planned on the grid, well within 10 s of the anchor so
// no re-anchoring interferes.
PlayoutTiming frozenAtCountNine(double offset = 0.12)
{
    PlayoutTiming t;
    t.hasRun = true;
    t.start = 0;
    t.count = 9;
    t.offset = offset;
    t.interval = 0.04;
    t.rateFrozen = true;
    t.reference = PlayoutTiming::Reference { 0, 0 };
    t.lastArrival = 0.36;
    t.lastPlay = offset + 0.36;
    return t;
}

PlayoutTiming frozenAt(std::int64_t count, double offset)
{
    PlayoutTiming t = frozenAtCountNine(offset);
    t.count = count;
    t.lastArrival = 0.04 * double(count);
    t.lastPlay = offset + t.lastArrival;
    return t;
}

struct PlanCase
{
    const char *name;
    PlayoutTiming state;
    std::vector<double> arrivals;
    std::vector<double> expectedDue; // one per arrival
    double expectedOffset;
};

void PrintTo(const PlanCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlayoutPlanning : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(PlayoutPlanning, WorkedExample)
{
    PlanCase c = GetParam();
    ASSERT_EQ(c.arrivals.size(), c.expectedDue.size());
    for (size_t i = 0; i < c.arrivals.size(); ++i)
        EXPECT_NEAR(c.state.plan(c.arrivals[i]), c.expectedDue[i], 1e-9) << "frame " << i;
    EXPECT_NEAR(c.state.offset, c.expectedOffset, 1e-9);
}

PlayoutTiming afterReset()
{
    PlayoutTiming t = frozenAtCountNine(0.6);
    t.reset();
    return t;
}

PlayoutTiming pausedSince(double lastArrival, double offset)
{
    PlayoutTiming t = frozenAtCountNine(offset);
    t.lastArrival = lastArrival;
    t.lastPlay = lastArrival + offset;
    return t;
}

PlayoutTiming trimDue(double offset, double minLead, std::int64_t framesSinceTrim = 599)
{
    PlayoutTiming t = frozenAtCountNine(offset);
    t.framesSinceTrim = framesSinceTrim;
    t.minLead = minLead;
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    PlayoutTiming, PlayoutPlanning,
    ::testing::Values(
        PlanCase { "FirstFrameAfterCreation", PlayoutTiming {}, { 100.0 }, { 100.12 }, 0.12 },
        PlanCase { "FirstFrameAfterReset", afterReset(), { 50.0 }, { 50.12 }, 0.12 },
        // Grid time 0.52; 0.2 s late: the lead grows by 0.2 + 0.03, the frame plays 30 ms later.
        PlanCase { "LateBeyondTolerance", frozenAtCountNine(), { 0.72 }, { 0.75 }, 0.35 },
        // 10 ms late: the lead grows by the lateness alone and the frame plays on arrival.
        PlanCase { "LateWithinTolerance", frozenAtCountNine(), { 0.53 }, { 0.53 }, 0.13 },
        PlanCase { "PauseStartsNewEpochKeepingLargerLead", pausedSince(5.0, 0.35), { 6.5 }, { 6.85 }, 0.35 },
        PlanCase { "PauseStartsNewEpochWithAtLeastDelay", pausedSince(5.0, -0.2), { 6.5 }, { 6.62 }, 0.12 },
        PlanCase { "ShorterPauseKeepsEpoch", pausedSince(0.36, 0.12), { 0.40 }, { 0.52 }, 0.12 },
        // Grid time 1.4 for a frame at 0.38: 1.02 s ahead, capped to 1 s, the excess taken off the lead.
        PlanCase { "LeadCappedAtOneSecond", frozenAtCountNine(1.0), { 0.38 }, { 1.38 }, 0.98 },
        // Both capped at 1.38; the second is pushed 1 ms behind the first.
        PlanCase {
            "SameInstantOneMillisecondApart", frozenAtCountNine(1.0), { 0.38, 0.38 }, { 1.38, 1.381 }, 0.94 },
        // The 600th on-time frame closes the window: a smallest lead of 0.30 trims (0.30-0.12)/2.
        PlanCase { "TrimHalvesExcessLead", trimDue(0.30, kInf), { 0.40 }, { 0.70 }, 0.21 },
        PlanCase { "TrimUsesSmallestLeadOfWindow", trimDue(0.50, 0.30), { 0.40 }, { 0.90 }, 0.41 },
        PlanCase { "NoTrimBelowSlack", trimDue(0.13, kInf), { 0.40 }, { 0.53 }, 0.13 },
        PlanCase { "NoTrimBeforeWindowEnds", trimDue(0.30, kInf, 598), { 0.40 }, { 0.70 }, 0.30 },
        // Ten seconds into a frozen epoch the grid is re-anchored at the frame (lead 0.07), with
        // the interval measured over the whole epoch (10.05 / 250).
        PlanCase { "FrozenGridReanchoredAfterTenSeconds",
                   frozenAt(249, 0.12),
                   { 10.05, 10.09 },
                   { 10.12, 10.1602 },
                   0.07 }),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(PlayoutTiming, SteadyFortyMillisecondFramesPlayOneTwentyAfterArrival)
{
    PlayoutTiming timing;
    // 16 s: through the interval's freezing at 6 s and the re-anchoring at 10 s.
    for (int i = 0; i < 400; ++i) {
        const double arrival = 100 + 0.04 * i;
        const double due = timing.plan(arrival);
        if (i >= 5) {
            ASSERT_NEAR(due - arrival, 0.12, 1e-9) << "frame " << i;
            ASSERT_NEAR(timing.interval, 0.04, 1e-9) << "frame " << i;
        }
    }
    EXPECT_TRUE(timing.rateFrozen);
}

VideoFrame taggedFrame(int id)
{
    return VideoFrame::adopt(av_frame_alloc(), id);
}

// A pacer on a test clock, with a sink that records which frame came when (on the test clock).
class PacerOnTestClock : public ::testing::Test
{
protected:
    struct Delivery
    {
        int id;
        double at;
    };

    double now() const { return PlayoutPacer::seconds(clock.now()); }

    void advanceTo(double time)
    {
        const double ahead = time - now();
        if (ahead > 0)
            clock.advance(std::chrono::nanoseconds(std::int64_t(std::ceil(ahead * 1e9)) + 1));
    }

    double submit(int id)
    {
        return pacer.submit(taggedFrame(id), [this](const VideoFrame &frame) {
            std::lock_guard guard(mutex);
            delivered.push_back({ int(frame.presentationTime), now() });
        });
    }

    size_t deliveredCount()
    {
        std::lock_guard guard(mutex);
        return delivered.size();
    }

    std::vector<Delivery> deliveries()
    {
        std::lock_guard guard(mutex);
        return delivered;
    }

    // Moves the clock to `time` and waits until the frames due by then have been handed over.
    void runUntil(double time, size_t expectedDelivered)
    {
        advanceTo(time);
        ASSERT_TRUE(test::waitUntil([&] { return deliveredCount() >= expectedDelivered; }, 30s))
            << "delivered " << deliveredCount() << " of " << expectedDelivered;
    }

    ManualClock clock;
    std::mutex mutex;
    std::vector<Delivery> delivered;
    PlayoutPacer pacer { clock }; // last: its thread goes before what it records into
};

// Frames arrive in clumps of five every 200 ms (25 fps on average). Until the interval freezes
// the grid follows the clumps, so they leave in clumps 1 ms apart; once it is frozen (30 frames
// and 6 s) they leave evenly spaced. Each frame goes out at its own due time, in order.
TEST_F(PacerOnTestClock, BurstyInputComesOutInClumpsThenEvenlyOnceFrozen)
{
    const double base = now();
    std::vector<double> due;
    std::vector<bool> frozen;
    size_t expected = 0;
    for (int clump = 0; clump < 40; ++clump) {
        const double arrival = base + 0.2 * clump;
        while (expected < due.size() && due[expected] <= arrival) {
            runUntil(due[expected], expected + 1);
            ++expected;
        }
        advanceTo(arrival);
        for (int i = 0; i < 5; ++i) {
            due.push_back(submit(int(due.size())));
            frozen.push_back(pacer.timing().rateFrozen);
        }
    }
    for (; expected < due.size(); ++expected)
        runUntil(due[expected], expected + 1);

    const auto out = deliveries();
    ASSERT_EQ(out.size(), due.size());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].id, int(i));
        ASSERT_NEAR(out[i].at, due[i], 1e-6) << "frame " << i;
    }

    const double interval = pacer.timing().interval;
    EXPECT_NEAR(interval, 0.04, 0.001);
    int clumped = 0;
    int even = 0;
    for (size_t i = 6; i < out.size(); ++i) {
        const double gap = out[i].at - out[i - 1].at;
        if (!frozen[i]) {
            // Within a clump 1 ms apart, between clumps the rest of the 200 ms.
            if (i % 5 == 0)
                EXPECT_NEAR(gap, 0.196, 1e-6) << "frame " << i;
            else
                EXPECT_NEAR(gap, 0.001, 1e-6) << "frame " << i;
            ++clumped;
        } else if (frozen[i - 1]) {
            EXPECT_NEAR(gap, interval, 1e-6) << "frame " << i;
            ++even;
        }
    }
    EXPECT_GT(clumped, 100);
    EXPECT_GT(even, 40);
}

TEST_F(PacerOnTestClock, FrameIsNotHandedOverBeforeItsDueTime)
{
    const double due = submit(0);
    EXPECT_NEAR(due - now(), 0.12, 1e-9);
    advanceTo(due - 0.001);
    test::spinFor(20ms);
    EXPECT_EQ(deliveredCount(), 0u);
    runUntil(due, 1);
    EXPECT_NEAR(deliveries().front().at, due, 1e-6);
}

// Before the reset the lead has grown (a late frame, then a clump of early ones), so the old
// epoch's frames are due well after the new epoch's first frame: they are dropped, and the new
// frame goes out at its own time instead of waiting behind them.
TEST_F(PacerOnTestClock, ResetDropsEarlierFramesAndNewEpochIsNotHeldBehindThem)
{
    const double base = now();
    runUntil(submit(0), 1);
    advanceTo(base + 1.0);
    std::vector<double> oldDue;
    for (int id = 1; id <= 10; ++id)
        oldDue.push_back(submit(id));
    ASSERT_GT(oldDue.back(), base + 1.2);

    pacer.reset();
    const double newDue = submit(100);
    EXPECT_NEAR(newDue, base + 1.12, 1e-6);
    runUntil(newDue, 2);
    runUntil(oldDue.back() + 0.1, 2);
    test::spinFor(20ms);

    const auto out = deliveries();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].id, 100);
    EXPECT_NEAR(out[1].at, newDue, 1e-6);
}

// Frames that fell due while the delivery thread was held up (here: the clock jumps past all of
// them at once) are all handed over in order, or, for a sink that would only replace each with
// the next, just the newest.
TEST_F(PacerOnTestClock, FramesDueTogetherGoOutInOrderOrOnlyTheNewest)
{
    std::mutex newestMutex;
    std::vector<int> newestDelivered;
    PlayoutPacer newest { clock, PlayoutPacer::Backlog::newestOnly };
    const double base = now();
    double lastDue = 0;
    for (int id = 0; id < 5; ++id) {
        advanceTo(base + 0.01 * id);
        lastDue = submit(id);
        newest.submit(taggedFrame(id), [&](const VideoFrame &frame) {
            std::lock_guard guard(newestMutex);
            newestDelivered.push_back(int(frame.presentationTime));
        });
    }
    runUntil(lastDue + 0.5, 5);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::lock_guard guard(newestMutex);
            return !newestDelivered.empty();
        },
        30s));
    test::spinFor(20ms);

    std::vector<int> all;
    for (const Delivery &d : deliveries())
        all.push_back(d.id);
    EXPECT_EQ(all, (std::vector<int> { 0, 1, 2, 3, 4 }));
    std::lock_guard guard(newestMutex);
    EXPECT_EQ(newestDelivered, std::vector<int> { 4 });
    EXPECT_EQ(newest.superseded(), 4);
}

TEST(PlayoutPacer, DestructionDropsPendingFramesUndelivered)
{
    std::atomic<int> delivered = 0;
    std::weak_ptr<const AVFrame> picture;
    {
        PlayoutPacer pacer;
        VideoFrame frame = taggedFrame(0);
        picture = frame.picture;
        pacer.submit(std::move(frame), [&](const VideoFrame &) { ++delivered; });
        pacer.submit(taggedFrame(1), [&](const VideoFrame &) { ++delivered; });
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(picture.expired());
}

// Frames flow on the real clock while the main thread resets now and then. A frame planned
// before a reset must never reach the sink once reset() has returned, even when it was already
// being handed over as reset() began.
TEST(PlayoutPacer, NoFrameOfAnEarlierEpochIsDeliveredAfterResetReturns)
{
    PlayoutPacer pacer;
    std::mutex submitting; // the tag and the submission are one step against a reset
    std::atomic<int> generation = 0;
    std::atomic<int> stale = 0;
    std::atomic<int> delivered = 0;
    std::atomic<bool> done = false;

    std::thread producer([&] {
        while (!done) {
            {
                std::lock_guard guard(submitting);
                const int tag = generation;
                pacer.submit(taggedFrame(tag), [&](const VideoFrame &frame) {
                    // A sink that takes a while, so resets land during deliveries.
                    std::this_thread::sleep_for(2ms);
                    if (int(frame.presentationTime) != generation)
                        ++stale;
                    ++delivered;
                });
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    for (int i = 0; i < 8; ++i) {
        // A few deliveries between resets, however slowly this machine runs.
        const int before = delivered;
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (delivered < before + 3 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(5ms);
        std::lock_guard guard(submitting);
        pacer.reset();
        ++generation;
    }
    done = true;
    producer.join();

    EXPECT_GE(delivered, 8 * 3);
    EXPECT_EQ(stale, 0);
}

} // namespace
