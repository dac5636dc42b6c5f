// The microphone capture on PulseAudio's pipe source (scripts/with-services.sh feeds it: noise
// at -60 dBFS, 1 kHz at -12 dBFS, silence, every 4 s): exact chunks, tone and level, the
// remainders, and a restart when the device goes and comes back.
#include "Media/Audio/MicrophoneCapture.h"
#include "Model/TalkError.h"
#include "support/TestSupport.h"

#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using namespace daze;
using namespace daze::test;

namespace {

using Chunk = std::vector<std::int16_t>;

// What the capture delivered, from its own thread.
struct Received
{
    // lock guards every field. The handler runs on the capture's thread while the test reads from
    // its own. events keeps chunks and the stop callback in arrival order.
    std::mutex lock;
    std::vector<Chunk> chunks;
    QString thread;
    std::vector<std::string> events;

    // Each call returns a new handler bound to this object, so the object must outlive every
    // capture using it. The handler also records the delivering thread's name for the thread
    // check.
    MicrophoneCapturing::ChunkHandler handler()
    {
        return [this](Chunk chunk) {
            const std::lock_guard guard(lock);
            thread = QThread::currentThread()->objectName();
            chunks.push_back(std::move(chunk));
            events.push_back("chunk");
        };
    }
    std::size_t count()
    {
        const std::lock_guard guard(lock);
        return chunks.size();
    }
    std::vector<Chunk> all()
    {
        const std::lock_guard guard(lock);
        return chunks;
    }
};

// Root mean square of samples[from, from + count). count must be positive and the range must lie
// inside samples.
double rms(const Chunk &samples, std::size_t from, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// The loudest 50 ms window's level as a sine's peak in dBFS, and its zero-crossing frequency.
std::pair<double, double> toneOf(const Chunk &samples, int rate)
{
    // window is 50 ms of samples, for example 400 at 8000 Hz. Windows start every half window, so
    // at 8000 Hz they start every 200 samples and overlap.
    const std::size_t window = std::size_t(rate / 20);
    double best = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i + window <= samples.size(); i += window / 2) {
        const double level = rms(samples, i, window);
        if (level > best) {
            best = level;
            at = i;
        }
    }
    int crossings = 0;
    for (std::size_t i = at + 1; i < at + window; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    // Level: RMS × √2 gives a sine's peak, divided by 32768 for full scale, then converted to dB.
    // A -12 dBFS tone peaks near 8230 with an RMS near 5820. Frequency: a cycle has two zero
    // crossings, so 100 crossings in 0.05 s give 1000 Hz.
    return { 20 * std::log10(best * std::sqrt(2.0) / 32768), crossings / 2.0 / (double(window) / rate) };
}

// Looks the id up in Qt's current list of inputs, so the result follows devices as they appear and
// disappear.
bool hasDevice(const QByteArray &id)
{
    for (const QAudioDevice &device : QMediaDevices::audioInputs())
        if (device.id() == id)
            return true;
    return false;
}

// One parameter row: a capture rate in Hz and the length in samples that every delivered chunk
// must have.
struct Format
{
    int rate;
    int chunk;
};

class MicrophoneCapturePulseTest : public ::testing::TestWithParam<Format>
{
};

TEST_P(MicrophoneCapturePulseTest, DeliversExactChunksOfTheToneAtItsLevel)
{
    const Format format = GetParam();
    Received received;
    std::unique_ptr<MicrophoneCapture> capture
        = MicrophoneCapture::make(format.rate, format.chunk, received.handler());
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(MicrophoneCapture::hasDefaultInput());
    runTask(capture->start());
    // A whole cycle of the feeder and a little more.
    const std::size_t wanted = std::size_t(4.5 * format.rate / format.chunk) + 1;
    ASSERT_TRUE(waitUntil([&] { return received.count() >= wanted; }, 30s));

    bool flushed = false;
    std::optional<Chunk> rest;
    // flush reports what is left, or nothing. When it reports something, the test requires the
    // full chunk length.
    capture->flush([&](std::optional<Chunk> remainder) {
        rest = std::move(remainder);
        flushed = true;
    });
    ASSERT_TRUE(waitUntil([&] { return flushed; }));
    if (rest) {
        EXPECT_EQ(rest->size(), std::size_t(format.chunk));
    }

    bool stopped = false;
    // The stop callback appends under the same lock as the handler, and the final event must be
    // "stopped", so no chunk may arrive after the stop callback.
    capture->stop([&] {
        const std::lock_guard guard(received.lock);
        received.events.push_back("stopped");
        stopped = true;
    });
    ASSERT_TRUE(waitUntil([&] { return stopped; }));
    EXPECT_EQ(received.thread, QStringLiteral("com.lumora.daze.talk"));
    Chunk all;
    // Every chunk must be exactly format.chunk samples. Joined, they form one signal whose loudest
    // 50 ms must be the 1 kHz tone at about -12 dBFS.
    for (const Chunk &chunk : received.all()) {
        ASSERT_EQ(chunk.size(), std::size_t(format.chunk));
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    const auto [level, frequency] = toneOf(all, format.rate);
    EXPECT_NEAR(level, -12.0, 1.0);
    EXPECT_NEAR(frequency, 1000.0, 25.0);
    EXPECT_EQ(received.events.back(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Formats, MicrophoneCapturePulseTest,
                         ::testing::Values(Format { 8000, 480 }, Format { 16000, 1025 }),
                         [](const auto &info) { return std::to_string(info.param.rate); });

// A pipe source of the test's own, so other tests keep theirs.
class OwnSource
{
public:
    // Owns one PulseAudio pipe source and its feeder process. load and unload can alternate, and
    // the destructor unloads whatever is still loaded.
    explicit OwnSource(QString name)
        : m_name(std::move(name))
    { }
    ~OwnSource() { unload(); }
    bool load()
    {
        // The fifo lives in this object's temporary directory as a mono 48 kHz s16le source. pactl
        // prints the new module's index, which is kept for unload-module.
        const QString fifo = m_dir.filePath(m_name + QStringLiteral(".fifo"));
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"),
                    { QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                      QStringLiteral("source_name=") + m_name, QStringLiteral("file=") + fifo,
                      QStringLiteral("format=s16le"), QStringLiteral("rate=48000"),
                      QStringLiteral("channels=1") });
        // Fails if pactl does not finish within 10 s or exits non-zero. The feeder is started only
        // after the module exists.
        if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
            return false;
        m_module = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
        m_feeder.start(systemPython(), { peerScript(QStringLiteral("mic_feeder.py")), fifo });
        return m_feeder.waitForStarted(10000);
    }
    void unload()
    {
        // Does nothing unless a load got past pactl. Clearing m_module makes a second unload a
        // no-op, such as the destructor's after an explicit one, and lets load run again.
        if (m_module.isEmpty())
            return;
        m_feeder.kill();
        m_feeder.waitForFinished(5000);
        QProcess::execute(QStringLiteral("pactl"), { QStringLiteral("unload-module"), m_module });
        m_module.clear();
    }

private:
    QString m_name;
    QTemporaryDir m_dir;
    QString m_module;
    QProcess m_feeder;
};

TEST(MicrophoneCaptureRestartTest, FollowsItsDeviceAwayAndBack)
{
    // The process id keeps the source name apart from other test processes running at the same
    // time.
    const QString name = QStringLiteral("restart_mic_%1").arg(QCoreApplication::applicationPid());
    const QByteArray id = name.toUtf8();
    // Selects the input by id and returns a default QAudioDevice while that input is absent.
    auto chooser = [id]() -> QAudioDevice {
        for (const QAudioDevice &device : QMediaDevices::audioInputs())
            if (device.id() == id)
                return device;
        return {};
    };
    Received received;
    // No such device yet: no microphone.
    {
        std::unique_ptr<MicrophoneCapture> absent
            = MicrophoneCapture::make(8000, 480, received.handler(), chooser);
        // Before the source exists, start must throw TalkError. This capture never delivers, so
        // sharing received with the later capture is harmless.
        EXPECT_THROW(runTask(absent->start()), TalkError);
    }
    OwnSource source(name);
    ASSERT_TRUE(source.load());
    ASSERT_TRUE(waitUntil([&] { return hasDevice(id); }, 20s));
    std::unique_ptr<MicrophoneCapture> capture
        = MicrophoneCapture::make(8000, 480, received.handler(), chooser);
    runTask(capture->start());
    // Ten chunks of 60 ms each show the capture is running before its device is taken away.
    ASSERT_TRUE(waitUntil([&] { return received.count() >= 10; }, 30s));

    // The source is removed and loaded again under the same name; the test waits for Qt to see it
    // go and then come back.
    source.unload();
    ASSERT_TRUE(waitUntil([&] { return !hasDevice(id); }, 20s));
    ASSERT_TRUE(source.load());
    ASSERT_TRUE(waitUntil([&] { return hasDevice(id); }, 20s));
    const std::size_t before = received.count();
    // Twenty more chunks within 30 s can only arrive if the capture reopened the returned device
    // on its own.
    EXPECT_TRUE(waitUntil([&] { return received.count() >= before + 20; }, 30s));
    bool stopped = false;
    capture->stop([&] { stopped = true; });
    EXPECT_TRUE(waitUntil([&] { return stopped; }));
}

} // namespace
