// The live audio player on a real PulseAudio server: the test script starts one whose only
// sink is a null sink ("test_sink"); what the player plays is recorded from that sink's
// monitor with parec and examined: pitch, level, start latency, and the jitter-buffer rules
// as they come out of the speaker.
#include "Media/Audio/LiveAudioPlayer.h"

#include "Media/Audio/PulseTestSupport.h"
#include "Media/Audio/SampleBuffer.h"

#include <gtest/gtest.h>

#include <iostream>

namespace daze {
namespace {

using namespace std::chrono_literals;
using test::feedPaced;
using test::kRecordRate;
using test::MonitorRecorder;
using test::msBetween;
using test::PulsePlayback;
using Steady = std::chrono::steady_clock;

struct CodecRow
{
    const char *capture;
    std::chrono::microseconds packetInterval;
    double primingMs; // the encoder's silent first frame (AAC encoder delay)
};

class PulseTone : public PulsePlayback, public ::testing::WithParamInterface<CodecRow>
{
};

TEST_P(PulseTone, PlaysTheToneAtPitchAndLevel_After150msOfBuffer)
{
    const auto row = GetParam();
    const QString name = QString::fromLatin1(row.capture);
    const auto packets = test::capturedPackets(name);
    const auto format = test::capturedFormat(name);
    ASSERT_TRUE(format);
    auto player = LiveAudioPlayer::create(*format);
    ASSERT_TRUE(player);

    const auto firstFeed = Steady::now();
    const qsizetype count = std::min<qsizetype>(packets.size(), qsizetype(2s / row.packetInterval));
    const double fedMs = double(count) * double(row.packetInterval.count()) / 1000.0;
    const double worstLate = feedPaced(*player, packets, 0, count, row.packetInterval);
    const auto lastFeed = Steady::now();
    test::spinFor(800ms);
    recorder.stop();

    const auto segments = recorder.soundSegments();
    ASSERT_FALSE(segments.empty()) << "nothing was heard";
    const auto longest
        = *std::max_element(segments.begin(), segments.end(),
                            [](const auto &a, const auto &b) { return a.end - a.begin < b.end - b.begin; });
    double soundedMs = 0;
    for (const auto &segment : segments)
        soundedMs += double(segment.end - segment.begin) * 1000.0 / kRecordRate;
    const double startLatency = msBetween(firstFeed, recorder.timeOf(segments.front().begin));
    const double steadyLatency = msBetween(lastFeed, recorder.timeOf(segments.back().end));
    // Pitch and level from the longest stretch, clear of its edges.
    const size_t margin = kRecordRate / 10;
    ASSERT_GT(longest.end - longest.begin, 4 * margin) << describe(segments, firstFeed);
    const auto measured
        = test::measureTone(std::span(recorder.samples())
                                .subspan(longest.begin + margin, longest.end - longest.begin - 2 * margin),
                            kRecordRate);
    std::cout << "[ measured ] " << row.capture << ": " << measured.frequency << " Hz, rms " << measured.rms
              << ", start latency " << startLatency << " ms, steady latency " << steadyLatency
              << " ms, sounded " << soundedMs << " of " << fedMs << " ms in " << segments.size()
              << " stretch(es), latest packet " << worstLate << " ms late\n";
    RecordProperty("startLatencyMs", int(startLatency));
    RecordProperty("steadyLatencyMs", int(steadyLatency));

    EXPECT_NEAR(measured.frequency, 1000.0, 2.0);
    EXPECT_NEAR(measured.rms, 0.5 / std::sqrt(2.0), 0.03);
    // Nothing sounds before 150 ms of audio are buffered (the feed is 20 to 64 ms per packet).
    EXPECT_GE(startLatency, 140.0);
    EXPECT_LT(startLatency, 600.0);
    // Everything fed is heard once: no skip, no repeat, the right rate. A loaded machine may
    // split the sound where the server's own buffer ran dry (it resumes where it stopped),
    // which is why the stretches are summed.
    EXPECT_NEAR(soundedMs, fedMs - row.primingMs, 40.0) << describe(segments, firstFeed);
    EXPECT_EQ(player->samples().skippedSamples(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PulseTone,
                         ::testing::Values(CodecRow { "pcmu8000", 20ms, 0 }, CodecRow { "pcma8000", 20ms, 0 },
                                           CodecRow { "aac16000mono", 64ms, 64 },
                                           CodecRow { "aac44100stereo", 23220us, 23.2 }),
                         [](const auto &info) { return std::string(info.param.capture); });

// A second of audio arriving at once is cut to the newest 150 ms; after the camera falls
// silent, sound comes back only once 150 ms are buffered again.
TEST_F(PulsePlayback, BacklogIsCut_AndAGapCostsOneRefill)
{
    const auto packets = test::capturedPackets(QStringLiteral("pcmu8000"));
    ASSERT_GE(packets.size(), 150);
    auto player = LiveAudioPlayer::create(AudioFormat::muLaw(8000));
    ASSERT_TRUE(player);

    feedPaced(*player, packets, 0, 50, 20ms); // 1 s steady
    QByteArray burst;
    for (int i = 50; i < 100; ++i)
        burst += packets[i].payload;
    const auto burstAt = Steady::now();
    player->feed(burst, false, packets[50].timestamp); // 1 s in one go
    test::spinFor(700ms); // the camera falls silent: the buffer runs dry
    const auto resumeAt = Steady::now();
    feedPaced(*player, packets, 100, 50, 20ms); // 1 s steady again
    test::spinFor(600ms);
    recorder.stop();

    // The sound before the pause and the sound after it (a loaded machine may split either).
    const auto segments = recorder.soundSegments();
    const MonitorRecorder::Segment *lastBefore = nullptr;
    const MonitorRecorder::Segment *firstAfter = nullptr;
    for (const auto &segment : segments) {
        if (recorder.timeOf(segment.begin) < resumeAt)
            lastBefore = &segment;
        else if (!firstAfter)
            firstAfter = &segment;
    }
    ASSERT_TRUE(lastBefore && firstAfter) << describe(segments, burstAt);
    const double tailAfterBurst = msBetween(burstAt, recorder.timeOf(lastBefore->end));
    const double refill = msBetween(resumeAt, recorder.timeOf(firstAfter->begin));
    std::cout << "[ measured ] after a 1 s burst the tone played on for " << tailAfterBurst
              << " ms; after the gap it came back " << refill << " ms after the first packet\n";
    RecordProperty("tailAfterBurstMs", int(tailAfterBurst));
    RecordProperty("refillMs", int(refill));

    // The burst left more than 500 ms unplayed: all but the newest 150 ms were skipped.
    EXPECT_GE(player->samples().skippedSamples(), 8000 - 1200);
    // Without the cut the burst alone would play for a second.
    EXPECT_LT(tailAfterBurst, 500.0);
    EXPECT_GE(refill, 140.0);
    EXPECT_LT(refill, 600.0);
}

// stop() silences the player at once, whatever is still buffered, and a packet fed right
// after it (one already on its way from the receive thread) plays only after a new start.
TEST_F(PulsePlayback, Stop_SilencesAtOnce)
{
    const auto packets = test::capturedPackets(QStringLiteral("pcmu8000"));
    auto player = LiveAudioPlayer::create(AudioFormat::muLaw(8000));
    ASSERT_TRUE(player);
    feedPaced(*player, packets, 0, 40, 20ms);
    QByteArray backlog;
    for (int i = 40; i < 60; ++i)
        backlog += packets[i].payload; // 400 ms that stop() must throw away
    player->feed(backlog, false, packets[40].timestamp);
    const auto stopAt = Steady::now();
    player->stop();
    player->feed(packets[60]);
    player->waitUntilIdle();
    test::spinFor(600ms);
    recorder.stop();

    const auto segments = recorder.soundSegments();
    ASSERT_FALSE(segments.empty());
    const double heardAfterStop = msBetween(stopAt, recorder.timeOf(segments.back().end));
    std::cout << "[ measured ] sound ended " << heardAfterStop << " ms after stop()\n";
    // What the sink already held may still play (about 80 ms); the 400 ms backlog may not.
    EXPECT_LT(heardAfterStop, 150.0) << describe(segments, stopAt);
    EXPECT_EQ(player->samples().available(), 20 * 8); // the late packet waits for a new start
}

} // namespace
} // namespace daze
