// The whole talk path: PulseAudio's pipe microphone (scripts/with-services.sh), the capture,
// the controller's gate and recording, Foscam's direct protocol, and the camera simulator's
// copy of what it heard.
#include "App/TalkController.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Protocols/Foscam/FoscamTalkKeypair.h"
#include "Protocols/Foscam/FoscamTalkTestSupport.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/VideoCameraSource.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace daze;
using namespace daze::test;

namespace {

// Counts what passes on to the real channel.
class CountingChannel final : public TalkChannel
{
public:
    // Forwards everything to the wrapped channel unchanged, so the talk behaves as it would
    // without the wrapper.
    explicit CountingChannel(std::shared_ptr<TalkChannel> inner)
        : m_inner(std::move(inner))
    { }
    double sampleRate() const override { return m_inner->sampleRate(); }
    int chunkSamples() const override { return m_inner->chunkSamples(); }
    QCoro::Task<> send(std::vector<std::int16_t> samples) override
    {
        // Counted before the await, so a send still in progress is already included; the test
        // later compares this count with the frames the peer reports.
        ++sends;
        co_await m_inner->send(std::move(samples));
    }
    QCoro::Task<> end() override { co_await m_inner->end(); }

    int sends = 0;

private:
    std::shared_ptr<TalkChannel> m_inner;
};

// Only openTalk does anything; the video members are empty because this test exercises only the
// talk path.
class DirectCameraSource final : public VideoCameraSource
{
public:
    DirectCameraSource(quint16 port, FoscamTalkKeypair &keypair)
        : m_port(port)
        , m_keypair(keypair)
    { }
    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return false; }
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        // Connects to the local camera simulator's port with fixed credentials, using the keypair
        // the test made from readyPair.
        std::shared_ptr<FoscamDirectTalk> direct
            = co_await FoscamDirectTalk::open(QStringLiteral("127.0.0.1"), m_port, QStringLiteral("admin"),
                                              QStringLiteral("secret"), { nullptr, &m_keypair });
        // Kept in a public member so the test can read the send count after the talk has ended.
        channel = std::make_shared<CountingChannel>(direct);
        co_return channel;
    }

    std::shared_ptr<CountingChannel> channel;

private:
    quint16 m_port;
    // Held by reference, so the keypair must outlive this source; the test declares it first for
    // that reason.
    FoscamTalkKeypair &m_keypair;
};

// Returns an empty array if the file can't be opened, so the size assertion that follows fails
// instead of reading garbage.
QByteArray samplesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Drops the 44-byte header of a plain PCM WAV file, leaving only the raw 16-bit samples.
    return file.readAll().mid(44);
}

TEST(TalkEndToEndTest, TheMicrophoneReachesTheCameraGatedAndRecordedSampleForSample)
{
    QTemporaryDir trustDir;
    TrustStore trust(trustDir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    FoscamCameraPeer peer;
    ASSERT_TRUE(peer.start());
    FoscamTalkKeypair keypair(&readyPair);
    DirectCameraSource source(peer.port(), keypair);
    QTemporaryDir dir;
    const QString recordingPath = dir.filePath(QStringLiteral("talk.wav"));
    auto settings = std::make_shared<MemoryKeyValueStore>();
    // Puts the recording in the temporary directory, where the test reads it back and compares it
    // with what the camera heard.
    settings->set(recordingPath.toUtf8(), QStringLiteral("TalkRecordingPath"));
    TalkController talk(MicrophoneCapture::access(), settings);
    bool ended = false;
    QObject::connect(&talk, &TalkController::talkEnded, [&] { ended = true; });

    talk.start(&source, QUuid::createUuid());
    ASSERT_TRUE(waitUntil([&] { return talk.state() == TalkController::State::talking; }, 30s))
        << (talk.error() ? talk.error()->toStdString() : std::string());
    // A whole cycle of the feeder: noise, tone, silence.
    ASSERT_TRUE(waitUntil([&] { return source.channel->sends >= 80; }, 60s));
    talk.stop(false);
    ASSERT_TRUE(waitUntil([&] { return ended; }, 30s));

    // Waits for the simulator to finish its record before querying its state, so the frame count
    // and WAV file are final.
    ASSERT_TRUE(peer.process().waitForLine(QStringLiteral("TALK done"), 20s));
    const Json seen = peer.state(fetcher)["talk"];
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]["violations"].empty()) << seen[0]["violations"].dump();
    EXPECT_TRUE(seen[0]["closed"].get<bool>());
    EXPECT_EQ(seen[0]["frames"], source.channel->sends);
    EXPECT_NEAR(seen[0]["frequency"].get<double>(), 1000, 25);
    EXPECT_NEAR(seen[0]["peakDbfs"].get<double>(), -12, 1);

    const QByteArray heard = samplesOf(QString::fromStdString(seen[0]["wav"].get<std::string>()));
    const QByteArray recorded = samplesOf(recordingPath);
    // Each chunk is 480 samples of 2 bytes, which is 960 bytes, so for example 80 sends must yield
    // exactly 76800 bytes.
    ASSERT_EQ(heard.size(), source.channel->sends * 960);
    // Byte-for-byte equality shows the camera heard exactly what was recorded locally, with
    // nothing dropped, reordered or altered.
    EXPECT_TRUE(heard == recorded);

    // The noise never passes the gate: every chunk is silent or clearly loud.
    int silent = 0;
    const auto *samples = reinterpret_cast<const std::int16_t *>(heard.constData());
    for (int chunk = 0; chunk < int(heard.size() / 960); ++chunk) {
        double sum = 0;
        for (int i = 0; i < 480; ++i)
            sum += double(samples[chunk * 480 + i]) * samples[chunk * 480 + i];
        // RMS of one chunk. It is 0 only when all 480 samples are zero, meaning the gate closed
        // the chunk completely.
        const double level = std::sqrt(sum / 480);
        EXPECT_TRUE(level == 0 || level > 100) << "chunk " << chunk << " rms " << level;
        silent += level == 0;
    }
    // More than 20 fully silent chunks shows the silent part of the feeder's cycle reached the
    // camera as silence.
    EXPECT_GT(silent, 20);
}

} // namespace
