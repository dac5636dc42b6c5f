// Closing the microphone when the audio system hangs in its stop: the main thread goes on, and
// the capture's last work still runs once the audio system lets go. The device's format comes
// from PulseAudio (scripts/with-services.sh); the samples come from a fake input that blocks.
#include "Media/Audio/AudioSession.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QMediaDevices>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace daze;
using namespace daze::test;

namespace {

// What the blocking input saw, from the capture's thread.
struct StopRecord
{
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> stopReturned = false;

    void release()
    {
        const std::lock_guard guard(lock);
        released = true;
        wake.notify_all();
    }
};

// An input whose stop does not return until the test releases it (or, so that a capture that
// waits for it cannot hang the test for ever, 30 s pass).
class BlockingInput final : public AudioInput
{
public:
    explicit BlockingInput(std::shared_ptr<StopRecord> record)
        : m_record(std::move(record))
    { }
    QIODevice *start() override
    {
        m_silence.open(QIODevice::ReadOnly);
        return &m_silence;
    }
    void stop() override
    {
        std::unique_lock guard(m_record->lock);
        m_record->wake.wait_for(guard, std::chrono::seconds(30), [this] { return m_record->released; });
        m_record->stopReturned = true;
    }
    QAudio::Error error() const override { return QAudio::NoError; }

private:
    std::shared_ptr<StopRecord> m_record;
    QBuffer m_silence;
};

TEST(MicrophoneCaptureStopTest, AnAudioSystemThatHangsInItsStopNeverHoldsTheMainThread)
{
    if (QMediaDevices::defaultAudioInput().isNull())
        GTEST_SKIP() << "no audio input: run under scripts/with-services.sh";
    const auto record = std::make_shared<StopRecord>();
    std::unique_ptr<MicrophoneCapture> capture = MicrophoneCapture::make(
        8000, 480, [](MicrophoneCapturing::Chunk) {}, {},
        [record](const QAudioDevice &, const QAudioFormat &, int) {
            return std::make_unique<BlockingInput>(record);
        });
    ASSERT_TRUE(capture);
    const int open = AudioSession::counts().microphones;
    runTask(capture->start());
    EXPECT_EQ(AudioSession::counts().microphones, open + 1);

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    capture->stop([stopped] { *stopped = true; });
    capture.reset();
    // Back on the main thread while the audio system still holds the stop, and the loop turns.
    EXPECT_FALSE(record->stopReturned);
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    EXPECT_TRUE(waitUntil([&] { return turned; }));
    EXPECT_FALSE(*stopped);

    // Once it lets go, the stop's work and its completion still run.
    record->release();
    EXPECT_TRUE(waitUntil([&] { return stopped->load(); }));
    EXPECT_TRUE(waitUntil([open] { return AudioSession::counts().microphones == open; }));
}

} // namespace
