#pragma once

// Playing into and recording from the PulseAudio null sink that scripts/with-services.sh
// starts ("test_sink"): a recorder of its monitor that maps samples to time, and a fixture that
// takes the sink for one test at a time.
#include "Media/Audio/LiveAudioPlayer.h"

#include "Media/Audio/AudioTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace daze::test {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kRecordRate = 48000;
constexpr auto kBlock = 5ms; // envelope resolution
constexpr double kSoundRms = 0.1; // the test tones' RMS is 0.21 to 0.35; the idle sink gives zeros

inline double msBetween(Steady::time_point from, Steady::time_point to)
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
        return test::waitUntil([this] { return m_samples.size() > size_t(kRecordRate / 20); }, 30s);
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
inline double feedPaced(LiveAudioPlayer &player, const QList<RTPPacket> &packets, qsizetype from,
                        qsizetype count, std::chrono::microseconds interval)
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

} // namespace daze::test
