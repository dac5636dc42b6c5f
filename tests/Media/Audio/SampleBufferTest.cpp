#include "Media/Audio/SampleBuffer.h"

#include "Base/Clock.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace daze {
namespace {

using namespace std::chrono_literals;

// Samples 1, 2, 3, ... so a read shows which samples played.
std::vector<float> ramp(int count, int first = 1)
{
    std::vector<float> samples(size_t(count), 0.0f);
    std::iota(samples.begin(), samples.end(), float(first));
    return samples;
}

std::vector<float> readSamples(SampleBuffer &buffer, int count)
{
    std::vector<float> out(size_t(count), -1.0f);
    buffer.read(out);
    return out;
}

bool allZero(const std::vector<float> &samples)
{
    return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

TEST(SampleBuffer, LimitsFollowTheRate)
{
    EXPECT_EQ(SampleBuffer::startAtForRate(8000), 1200);
    EXPECT_EQ(SampleBuffer::keepAtMostForRate(8000), 4000);
    EXPECT_EQ(SampleBuffer::startAtForRate(16000), 2400);
    EXPECT_EQ(SampleBuffer::keepAtMostForRate(16000), 8000);
    EXPECT_EQ(SampleBuffer::startAtForRate(7350), 1102); // truncated
}

TEST(SampleBuffer, IsSilent_UntilStartAtIsBuffered_ThenPlaysFromTheOldest)
{
    SampleBuffer buffer(1200, 4000);
    buffer.write(ramp(1199));
    EXPECT_TRUE(allZero(readSamples(buffer, 256)));
    EXPECT_FALSE(buffer.isPlaying());
    EXPECT_EQ(buffer.available(), 1199);

    buffer.write(ramp(1, 1200));
    const auto played = readSamples(buffer, 256);
    EXPECT_EQ(played, ramp(256));
    EXPECT_TRUE(buffer.isPlaying());
}

TEST(SampleBuffer, CutsBacklogAboveKeepAtMost_ToTheNewestStartAt)
{
    SampleBuffer buffer(1200, 4000);
    buffer.write(ramp(5000));
    EXPECT_EQ(buffer.available(), 1200);
    EXPECT_EQ(readSamples(buffer, 3), ramp(3, 3801)); // the newest 1200 remain
    EXPECT_EQ(buffer.skippedSamples(), 3800);

    SampleBuffer exact(1200, 4000);
    exact.write(ramp(4000));
    EXPECT_EQ(exact.available(), 4000);
    EXPECT_EQ(exact.skippedSamples(), 0);
}

TEST(SampleBuffer, Underrun_PlaysOutTheRest_ThenWaitsForStartAtAgain)
{
    SampleBuffer buffer(1200, 4000);
    buffer.write(ramp(1200));
    readSamples(buffer, 900); // 300 left
    const auto tail = readSamples(buffer, 512);
    EXPECT_EQ(std::vector<float>(tail.begin(), tail.begin() + 300), ramp(300, 901));
    EXPECT_TRUE(allZero(std::vector<float>(tail.begin() + 300, tail.end())));
    EXPECT_FALSE(buffer.isPlaying());

    buffer.write(ramp(1000, 5000));
    EXPECT_TRUE(allZero(readSamples(buffer, 512))); // 1000 < 1200: still waiting
    buffer.write(ramp(200, 6000));
    EXPECT_EQ(readSamples(buffer, 2), ramp(2, 5000));
}

TEST(SampleBuffer, CompactsPlayedSamples_WithoutLosingUnplayed)
{
    SampleBuffer buffer(100, 1000);
    // 200 000 samples through the buffer, well past several compactions: every read goes on
    // exactly where the previous one stopped.
    buffer.write(ramp(50));
    int written = 50;
    int expected = 1;
    for (int step = 0; step < 1000; ++step) {
        buffer.write(ramp(200, written + 1));
        written += 200;
        ASSERT_EQ(readSamples(buffer, 200), ramp(200, expected)) << step;
        expected += 200;
    }
    EXPECT_EQ(buffer.available(), 50);
    EXPECT_EQ(buffer.skippedSamples(), 0);
}

TEST(SampleBuffer, ClearEmptiesAndWaitsForANewStart)
{
    SampleBuffer buffer(100, 1000);
    buffer.write(ramp(500));
    readSamples(buffer, 10);
    buffer.clear();
    EXPECT_EQ(buffer.available(), 0);
    EXPECT_FALSE(buffer.isPlaying());
    buffer.write(ramp(50));
    EXPECT_TRUE(allZero(readSamples(buffer, 10)));
}

// The rules in time: packets of 20 ms arrive on a test clock and an output pulls 10 ms every
// 10 ms, as a device would. What comes out shows start latency, the backlog cut and the
// refill after a gap, without any audio device.
class JitterTimeline : public ::testing::Test
{
protected:
    static constexpr int kRate = 8000;
    static constexpr int kPacket = 160; // 20 ms
    static constexpr int kPull = 80; // 10 ms

    ManualClock clock;
    SampleBuffer buffer { SampleBuffer::startAtForRate(kRate), SampleBuffer::keepAtMostForRate(kRate) };
    MonotonicTime origin = clock.now();
    std::optional<MonotonicTime> firstSound;
    std::optional<MonotonicTime> lastSound;
    int nextValue = 1;

    // Runs `duration` in 10 ms ticks; packets of `packetsPerArrival` arrive every 20 ms when
    // `arriving` holds.
    void run(std::chrono::milliseconds duration, bool arriving, int packetsPerArrival = 1)
    {
        for (auto t = 0ms; t < duration; t += 10ms) {
            const auto now = clock.now() - origin;
            if (arriving && (now / 10ms) % 2 == 0) {
                for (int p = 0; p < packetsPerArrival; ++p) {
                    buffer.write(ramp(kPacket, nextValue));
                    nextValue += kPacket;
                }
            }
            const auto out = readSamples(buffer, kPull);
            if (!allZero(out)) {
                if (!firstSound)
                    firstSound = clock.now();
                lastSound = clock.now();
            }
            clock.advance(10ms);
        }
    }
    double ms(MonotonicTime t) const { return std::chrono::duration<double, std::milli>(t - origin).count(); }
};

TEST_F(JitterTimeline, FirstSound_WaitsFor150msOfAudio)
{
    run(400ms, true);
    ASSERT_TRUE(firstSound);
    // The pull at 140 ms sees 8 packets (1280 samples >= 1200) for the first time.
    EXPECT_EQ(ms(*firstSound), 140.0);
    EXPECT_FALSE(buffer.skippedSamples());
}

TEST_F(JitterTimeline, Burst_IsCutBackTo150ms)
{
    run(300ms, true);
    // 800 ms arrive in one write: only the newest 150 ms are kept.
    buffer.write(ramp(40 * kPacket, nextValue));
    nextValue += 40 * kPacket;
    EXPECT_EQ(buffer.available(), SampleBuffer::startAtForRate(kRate));
    auto burstAt = clock.now();
    run(1000ms, false);
    EXPECT_EQ(ms(*lastSound) - ms(burstAt), 140.0); // 15 pulls of 10 ms

    // Packet by packet (a stalled network catching up), the backlog never exceeds 500 ms.
    run(300ms, true);
    for (int p = 0; p < 40; ++p) {
        buffer.write(ramp(kPacket, nextValue));
        nextValue += kPacket;
        ASSERT_LE(buffer.available(), SampleBuffer::keepAtMostForRate(kRate));
    }
    burstAt = clock.now();
    run(1000ms, false);
    EXPECT_LT(ms(*lastSound) - ms(burstAt), 500.0);
}

TEST_F(JitterTimeline, Gap_CostsOneRefillOf150ms)
{
    run(400ms, true);
    run(500ms, false); // the camera stops sending: underrun, silence
    const auto resumeAt = clock.now();
    firstSound.reset();
    run(400ms, true);
    ASSERT_TRUE(firstSound);
    EXPECT_EQ(ms(*firstSound) - ms(resumeAt), 140.0);
}

} // namespace
} // namespace daze
