/*
 * Drives LiveAudioPlayer against a fake output device and a manual clock. Tests feed it either raw
 * payloads or captured RTP packets, then read back its sample buffer with drain. makePlayer hands
 * the player a factory whose FakeOutput objects all share one FakeOutputState. Through that state
 * the tests count starts and stops, refuse starts, and reach the device-changed callback together
 * with a QObject on the thread where the output was built. Tests call waitUntilIdle before reading
 * the buffer, the counters or the log. AudioLogCapture collects the audio log category through a
 * Qt message handler, and the ManualClock lets the retry test move time in exact steps.
 */
#include "Media/Audio/LiveAudioPlayer.h"

#include "Base/Clock.h"
#include "Media/Audio/AudioSession.h"
#include "Media/Audio/AudioTestSupport.h"
#include "Media/Audio/SampleBuffer.h"
#include "support/TestClocks.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace daze {
namespace {

using namespace std::chrono_literals;

// A stand-in for the audio device: counts starts and stops and can refuse to start. It
// never pulls; tests read the jitter buffer themselves.
struct FakeOutputState
{
    // Guards every field, because the fake output may change them on the player's thread while the
    // test thread reads them.
    std::mutex lock;
    int starts = 0;
    int stops = 0;
    bool refuseStart = false;
    bool running = false;
    std::function<void()> deviceChanged;
    QObject *playerThreadObject = nullptr; // to run things on the player's thread
};

class FakeOutput : public AudioOutput
{
public:
    // Publishes the request's deviceChanged callback and this output's own QObject into the shared
    // state. The test uses them to run that callback on the thread the output was built on.
    FakeOutput(std::shared_ptr<FakeOutputState> state, const AudioOutputRequest &request)
        : m_state(std::move(state))
        , m_threadObject(std::make_unique<QObject>())
    {
        std::lock_guard lock(m_state->lock);
        m_state->deviceChanged = request.deviceChanged;
        m_state->playerThreadObject = m_threadObject.get();
    }
    // Clears the published pointer, so the shared state never points at a destroyed QObject.
    ~FakeOutput() override
    {
        std::lock_guard lock(m_state->lock);
        m_state->playerThreadObject = nullptr;
    }
    // Every call is counted, refused or not. A refusal returns the message the player logs and
    // leaves running false.
    std::optional<QString> start() override
    {
        std::lock_guard lock(m_state->lock);
        ++m_state->starts;
        if (m_state->refuseStart)
            return QStringLiteral("device busy");
        m_state->running = true;
        return std::nullopt;
    }
    void stop() override
    {
        std::lock_guard lock(m_state->lock);
        ++m_state->stops;
        m_state->running = false;
    }
    bool isRunning() const override
    {
        std::lock_guard lock(m_state->lock);
        return m_state->running;
    }

private:
    std::shared_ptr<FakeOutputState> m_state;
    std::unique_ptr<QObject> m_threadObject;
};

// Collects the lines of the audio log category.
class AudioLogCapture
{
public:
    // Only one capture can be active at a time. The constructor points the static s_lines at this
    // object's list and installs handle; the destructor restores the previous handler before
    // clearing the pointer.
    AudioLogCapture()
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&AudioLogCapture::handle);
    }
    ~AudioLogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines()
    {
        std::lock_guard lock(s_mutex);
        return m_lines;
    }

private:
    // May run on any thread that logs, hence s_mutex. Messages of other categories are dropped
    // here and not passed on to the previous handler.
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        std::lock_guard lock(s_mutex);
        if (s_lines && context.category && QByteArray(context.category) == "com.lumora.daze.audio")
            s_lines->append(message);
    }
    static inline std::mutex s_mutex;
    static inline QStringList *s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

class LiveAudioPlayerTest : public ::testing::Test
{
protected:
    // Each player gets the test's ManualClock, so time moves only through clock.advance. It also
    // gets a factory that copies the shared_ptr to output, so every FakeOutput it builds reports
    // into the same state. create returns null for a format it refuses.
    std::shared_ptr<LiveAudioPlayer> makePlayer(const AudioFormat &format)
    {
        LiveAudioPlayer::Options options;
        options.clock = &clock;
        options.outputFactory = [state = output](const AudioOutputRequest &request) {
            return std::make_unique<FakeOutput>(state, request);
        };
        return LiveAudioPlayer::create(format, std::move(options));
    }
    int starts()
    {
        std::lock_guard lock(output->lock);
        return output->starts;
    }
    static std::vector<float> drain(LiveAudioPlayer &player)
    {
        // Sizes the vector to what is available right now and reads that many samples.
        std::vector<float> out(size_t(player.samples().available()));
        player.samples().read(out);
        return out;
    }

    ManualClock clock;
    std::shared_ptr<FakeOutputState> output = std::make_shared<FakeOutputState>();
};

TEST_F(LiveAudioPlayerTest, Create_RefusesUnusableRates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The refused rates sit just outside the accepted ones below (7999 against 8000, 96001 against
    // 96000), next to NaN, infinity, zero and a negative rate.
    for (const auto &format : { AudioFormat::muLaw(7999), AudioFormat::aLaw(96001), AudioFormat::muLaw(nan),
                                AudioFormat::aLaw(inf), AudioFormat::pcm16(0), AudioFormat::pcm16(-8000) })
        EXPECT_FALSE(makePlayer(format)) << format.description().toStdString();
    for (const auto &format :
         { AudioFormat::muLaw(8000), AudioFormat::aLaw(96000), AudioFormat::pcm16(16000) })
        EXPECT_TRUE(makePlayer(format)) << format.description().toStdString();
}

TEST_F(LiveAudioPlayerTest, Create_RefusesAACConfigTheDecoderCannotUse)
{
    // Audio object type 0 ("null object") at 96 kHz: no AAC decoder plays it.
    AACConfig config;
    config.audioSpecificConfig = QByteArray::fromHex("0008");
    config.sampleRate = 96000;
    EXPECT_FALSE(makePlayer(AudioFormat::aac(config)));
    EXPECT_TRUE(makePlayer(*test::capturedFormat(QStringLiteral("aac16000mono"))));
}

TEST_F(LiveAudioPlayerTest, G711_WritesOneSamplePerByte_AndStartsTheOutput)
{
    auto muLaw = makePlayer(AudioFormat::muLaw(8000));
    muLaw->feed(QByteArray(), true, 0); // an empty payload neither writes nor starts
    muLaw->waitUntilIdle();
    EXPECT_EQ(muLaw->samples().available(), 0);
    EXPECT_EQ(starts(), 0);

    // 1200 bytes of 0x80 give 1200 samples, one per byte, the first expected at 32124 / 32768,
    // about 0.980. This first non-empty feed is the one that starts the output.
    muLaw->feed(QByteArray(1200, char(0x80)), true, 0);
    muLaw->waitUntilIdle();
    EXPECT_EQ(starts(), 1);
    const auto samples = drain(*muLaw);
    ASSERT_EQ(samples.size(), 1200u);
    EXPECT_FLOAT_EQ(samples.front(), 32124.0f / 32768.0f);

    auto aLaw = makePlayer(AudioFormat::aLaw(8000));
    // A-law also writes one sample per byte: 160 bytes give 160 samples.
    aLaw->feed(QByteArray(160, char(0xD5)), true, 0);
    aLaw->waitUntilIdle();
    EXPECT_EQ(aLaw->samples().available(), 160);
}

TEST_F(LiveAudioPlayerTest, PCM16_ReadsLittleEndianPairs_AndIgnoresAnOddByte)
{
    auto player = makePlayer(AudioFormat::pcm16(8000));
    QByteArray payload;
    // Each pair is read little-endian: 0x00,0x40 is 0x4000 = 16384, half of 32768, and 0x00,0xC0
    // is 0xC000 = -16384.
    for (int i = 0; i < 160; ++i)
        payload.append(char(0x00)).append(char(i % 2 ? 0xC0 : 0x40)); // +0.5, -0.5, ...
    // The payload is now 321 bytes: 160 whole samples and one stray byte.
    payload.append(char(0x7F));
    player->feed(payload, false, 0);
    player->feed(QByteArray(1, char(1)), false, 0); // no whole sample: no write, no start
    player->waitUntilIdle();
    // Only the 160 whole samples are in the buffer; the trailing 0x7F byte wrote nothing.
    EXPECT_EQ(player->samples().available(), 160);
    // These 2080 bytes add 1040 samples, giving 1200 in all. A count of 1201 would mean the stray
    // bytes had been joined into a sample, so the exact 1200 shows they were dropped.
    player->feed(QByteArray(2080, char(0)), false, 0);
    player->waitUntilIdle();
    const auto samples = drain(*player);
    ASSERT_EQ(samples.size(), 1200u);
    EXPECT_FLOAT_EQ(samples[0], 0.5f);
    EXPECT_FLOAT_EQ(samples[1], -0.5f);
}

TEST_F(LiveAudioPlayerTest, AAC_PacketOfTwoUnits_DecodesBothInOrder)
{
    const QString name = QStringLiteral("aac16000mono");
    const auto packets = test::capturedPackets(name);
    ASSERT_GE(packets.size(), 8);
    // The captured packets hold one unit each: [2-byte length][2-byte header][unit].
    auto unitOf = [](const RTPPacket &packet) { return packet.payload.mid(4); };

    auto separate = makePlayer(*test::capturedFormat(name));
    auto joined = makePlayer(*test::capturedFormat(name));
    // Packets 0 to 5 go to separate as captured. The same units go to joined as three packets of
    // two units each, stamped with the first packet's timestamp.
    for (int i = 0; i < 6; i += 2) {
        separate->feed(packets[i]);
        separate->feed(packets[i + 1]);
        const QByteArray a = unitOf(packets[i]);
        const QByteArray b = unitOf(packets[i + 1]);
        // A fixed two-byte field, then one two-byte header per unit holding the unit size shifted
        // left by 3. For example, a 200-byte unit gives 1600, written as the bytes 0x06 and 0x40.
        QByteArray payload = QByteArray::fromHex("0020");
        for (const auto &unit : { a, b }) {
            const int header = int(unit.size()) << 3;
            payload.append(char(header >> 8)).append(char(header & 0xFF));
        }
        joined->feed(payload + a + b, true, packets[i].timestamp);
    }
    separate->waitUntilIdle();
    joined->waitUntilIdle();
    // Six units must decode to 6 × 1024 samples, and joined must match separate sample for sample.
    EXPECT_EQ(joined->samples().available(), 6 * 1024);
    const auto expected = drain(*separate);
    EXPECT_EQ(drain(*joined), expected);
}

// One parameter row: a capture's name and the sample rate its format must report.
struct CapturedRow
{
    const char *name;
    double sampleRate;
};

class CapturedTone : public LiveAudioPlayerTest, public ::testing::WithParamInterface<CapturedRow>
{
};

// GStreamer's encoders made a 1 kHz tone at amplitude 0.5 (RMS 0.354); decoding must give it
// back at that pitch and level, whatever the codec, rate or channel count.
TEST_P(CapturedTone, DecodesTheToneAtPitchAndLevel)
{
    const auto row = GetParam();
    const auto format = test::capturedFormat(QString::fromLatin1(row.name));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate(), row.sampleRate);
    auto player = makePlayer(*format);
    ASSERT_TRUE(player);
    const auto packets = test::capturedPackets(QString::fromLatin1(row.name));
    ASSERT_GT(packets.size(), 50);
    // Fed in 400 ms steps and drained after each, so the backlog cut does not apply.
    std::vector<float> decoded;
    // step is an eighth of the packets. Draining at the end of each step and after the last packet
    // keeps the buffer small between drains.
    const int step = int(packets.size()) / 8;
    for (int i = 0; i < packets.size(); ++i) {
        player->feed(packets[i]);
        if (i % step == step - 1 || i == packets.size() - 1) {
            player->waitUntilIdle();
            const auto part = drain(*player);
            decoded.insert(decoded.end(), part.begin(), part.end());
        }
    }
    // More than 2.5 s of audio must come back before the tone is measured.
    ASSERT_GT(decoded.size(), size_t(2.5 * row.sampleRate));
    // Skip the encoder's start-up and the fade of the first frames.
    const auto tone
        = test::measureTone(std::span(decoded).subspan(size_t(0.2 * row.sampleRate)), row.sampleRate);
    EXPECT_NEAR(tone.frequency, 1000.0, 2.0);
    // 0.5 / √2 is about 0.354; the decoded level must be within 0.02 of it.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
}

// Each case is named after its capture.
INSTANTIATE_TEST_SUITE_P(Captures, CapturedTone,
                         ::testing::Values(CapturedRow { "pcmu8000", 8000 }, CapturedRow { "pcma8000", 8000 },
                                           CapturedRow { "aac16000mono", 16000 },
                                           CapturedRow { "aac44100stereo", 44100 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveAudioPlayerTest, OutputThatWillNotStart_IsRetriedOncePerSecond_DrivenByFeeds)
{
    AudioLogCapture log;
    output->refuseStart = true;
    auto player = makePlayer(AudioFormat::muLaw(8000));
    const QByteArray packet(160, char(0xFF));
    // The first feed tries the device once, is refused, and logs the refusal message exactly once.
    player->feed(packet, false, 0);
    player->waitUntilIdle();
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(log.lines(), QStringList { QStringLiteral("audio engine failed to start: device busy") });

    // 999 ms after the refused start, a feed does not try again.
    clock.advance(999ms);
    player->feed(packet, false, 0);
    player->waitUntilIdle();
    EXPECT_EQ(starts(), 1);

    // At exactly 1 s the next feed retries, the device now accepts, and starts becomes 2.
    clock.advance(1ms);
    {
        std::lock_guard lock(output->lock);
        output->refuseStart = false;
    }
    player->feed(packet, false, 0);
    player->waitUntilIdle();
    EXPECT_EQ(starts(), 2);
    // All three 160-sample feeds stayed in the buffer while the device was down.
    EXPECT_EQ(player->samples().available(), 3 * 160); // samples gathered meanwhile
}

TEST_F(LiveAudioPlayerTest, Session_CountsAPlayerInOnce_AndOutOnce)
{
    // The session counts are process-wide, so every check compares against the values taken here.
    const auto before = AudioSession::counts();
    {
        auto player = makePlayer(AudioFormat::muLaw(8000));
        EXPECT_EQ(AudioSession::counts(), before); // created idle
        player->feed(QByteArray(160, char(0xFF)), false, 0);
        player->feed(QByteArray(160, char(0xFF)), false, 0);
        player->waitUntilIdle();
        // Two feeds count the player in only once.
        EXPECT_EQ(AudioSession::counts().players, before.players + 1);
        // stop counts the player out and empties its buffer.
        player->stop();
        player->waitUntilIdle();
        EXPECT_EQ(AudioSession::counts().players, before.players);
        EXPECT_EQ(player->samples().available(), 0);
    } // discarded after stop: not counted out again
    EXPECT_EQ(AudioSession::counts(), before);

    {
        auto player = makePlayer(AudioFormat::muLaw(8000));
        // No waitUntilIdle here: the discard alone must leave the counts as they were.
        player->feed(QByteArray(160, char(0xFF)), false, 0);
    } // discarded while playing: counted out by the discard
    EXPECT_EQ(AudioSession::counts(), before);

    // The microphone counter moves on its own, without touching the player count.
    test::runTask(AudioSession::microphoneOpened());
    EXPECT_EQ(AudioSession::counts().microphones, before.microphones + 1);
    AudioSession::microphoneClosed();
    EXPECT_EQ(AudioSession::counts(), before);
}

TEST_F(LiveAudioPlayerTest, DeviceChange_IsLogged_AndRestartsTheOutput)
{
    AudioLogCapture log;
    auto player = makePlayer(AudioFormat::muLaw(8000));
    player->feed(QByteArray(160, char(0xFF)), false, 0);
    player->waitUntilIdle();
    QObject *onPlayerThread = nullptr;
    std::function<void()> changed;
    {
        std::lock_guard lock(output->lock);
        // Both values are copied under the lock, so the call below does not hold output->lock.
        onPlayerThread = output->playerThreadObject;
        changed = output->deviceChanged;
    }
    ASSERT_TRUE(onPlayerThread && changed);
    // BlockingQueuedConnection runs changed on the thread that owns onPlayerThread and returns
    // only after it has finished, so the counts read next already show the restart. The test
    // thread must be a different thread, or this call would deadlock.
    QMetaObject::invokeMethod(onPlayerThread, changed, Qt::BlockingQueuedConnection);
    std::lock_guard lock(output->lock);
    // A restart here is one stop followed by a second start, leaving the output running.
    EXPECT_EQ(output->starts, 2);
    EXPECT_EQ(output->stops, 1);
    EXPECT_TRUE(output->running);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("audio device changed; playback restarts")));
}

} // namespace
} // namespace daze
