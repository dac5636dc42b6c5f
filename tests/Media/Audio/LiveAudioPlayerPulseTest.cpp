// The live audio player on a real PulseAudio server: the test script starts one whose only
// sink is a null sink ("test_sink"); what the player plays is recorded from that sink's
// monitor with parec and examined: pitch, level, start latency, and the jitter-buffer rules
// as they come out of the speaker.
#include "Media/Audio/LiveAudioPlayer.h"

#include "Media/Audio/AudioTestSupport.h"
#include "Media/Audio/SampleBuffer.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace daze {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kRecordRate = 48000;
constexpr auto kBlock = 5ms; // envelope resolution
constexpr double kSoundRms = 0.1; // the tone's RMS is 0.354; the idle sink gives zeros

double msBetween(Steady::time_point from, Steady::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Records test_sink's monitor as mono float at 48 kHz and maps each sample to the time it
// left the sink: parec's deliveries arrive late by varying amounts, so the earliest arrival
// relative to the sample count fixes the clock offset.
class MonitorRecorder
{
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral("parec"));
        m_process.setArguments({ QStringLiteral("-d"), QStringLiteral("test_sink.monitor"),
                                 QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                                 QStringLiteral("--rate=%1").arg(kRecordRate), QStringLiteral("--channels=1"),
                                 QStringLiteral("--latency-msec=5") });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { drain(); });
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        // Recording is running once the first samples came.
        return test::waitUntil([this] { return m_samples.size() > size_t(kRecordRate / 20); }, 5s);
    }
    void stop()
    {
        drain();
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    ~MonitorRecorder() { stop(); }

    const std::vector<float> &samples() const { return m_samples; }
    Steady::time_point timeOf(size_t index) const
    {
        return m_offset
            + std::chrono::duration_cast<Steady::duration>(
                   std::chrono::duration<double>(double(index) / kRecordRate));
    }

    // Index ranges where the tone sounds, from a 5 ms RMS envelope.
    struct Segment
    {
        size_t begin = 0;
        size_t end = 0;
    };
    std::vector<Segment> soundSegments() const
    {
        const size_t block = size_t(kRecordRate * kBlock.count() / 1000);
        std::vector<Segment> segments;
        bool inSound = false;
        for (size_t at = 0; at + block <= m_samples.size(); at += block) {
            double sum = 0;
            for (size_t i = at; i < at + block; ++i)
                sum += double(m_samples[i]) * m_samples[i];
            const bool loud = std::sqrt(sum / double(block)) > kSoundRms;
            if (loud && !inSound)
                segments.push_back({ at, at + block });
            if (loud)
                segments.back().end = at + block;
            inSound = loud;
        }
        return segments;
    }

private:
    void drain()
    {
        const QByteArray bytes = m_process.readAllStandardOutput();
        if (bytes.isEmpty())
            return;
        const auto now = Steady::now();
        m_pending.append(bytes);
        const qsizetype whole = m_pending.size() / qsizetype(sizeof(float));
        const size_t old = m_samples.size();
        m_samples.resize(old + size_t(whole));
        std::memcpy(m_samples.data() + old, m_pending.constData(), size_t(whole) * sizeof(float));
        m_pending.remove(0, whole * qsizetype(sizeof(float)));
        const auto start = now
            - std::chrono::duration_cast<Steady::duration>(
                               std::chrono::duration<double>(double(m_samples.size()) / kRecordRate));
        if (!m_haveOffset || start < m_offset) {
            m_offset = start;
            m_haveOffset = true;
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    std::vector<float> m_samples;
    Steady::time_point m_offset;
    bool m_haveOffset = false;
};

// Feeds packets as a camera sends them: packet i at start + i * interval. Returns how late
// the latest packet was handed over, in ms.
double feedPaced(LiveAudioPlayer &player, const QList<RTPPacket> &packets, qsizetype from, qsizetype count,
                 std::chrono::microseconds interval)
{
    const auto start = Steady::now();
    double worst = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const auto due = start + i * interval;
        while (Steady::now() < due) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            std::this_thread::sleep_for(500us);
        }
        worst = std::max(worst, msBetween(due, Steady::now()));
        player.feed(packets[from + i]);
    }
    return worst;
}

class PulsePlayback : public ::testing::Test
{
protected:
    // "[from, to) ms" per sound segment, relative to `origin`, for failure messages.
    std::string describe(const std::vector<MonitorRecorder::Segment> &segments,
                         Steady::time_point origin) const
    {
        std::string text;
        for (const auto &segment : segments)
            text += "[" + std::to_string(int(msBetween(origin, recorder.timeOf(segment.begin)))) + ", "
                + std::to_string(int(msBetween(origin, recorder.timeOf(segment.end)))) + ") ";
        return text;
    }

    void SetUp() override
    {
        if (QProcess::execute(QStringLiteral("pactl"), { QStringLiteral("info") }) != 0) {
            if (qEnvironmentVariableIsSet("DAZE_SERVICES_BUS"))
                FAIL() << "PulseAudio is not reachable inside scripts/with-services.sh";
            GTEST_SKIP() << "no PulseAudio server; run through scripts/with-services.sh";
        }
        // Tests that play into or record test_sink take turns: sounds of parallel tests would mix.
        m_sinkLock
            = std::make_unique<QLockFile>(QDir(qEnvironmentVariable("XDG_RUNTIME_DIR", QDir::tempPath()))
                                              .filePath(QStringLiteral("daze-test-sink.lock")));
        m_sinkLock->setStaleLockTime(0);
        ASSERT_TRUE(m_sinkLock->lock());
        ASSERT_TRUE(recorder.start());
    }
    void TearDown() override
    {
        recorder.stop();
        if (m_sinkLock)
            m_sinkLock->unlock();
    }

    MonitorRecorder recorder;

private:
    std::unique_ptr<QLockFile> m_sinkLock;
};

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
