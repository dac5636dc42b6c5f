// The talk controller's state table with a scripted channel, source and microphone: the start
// steps, stops while starting, kept and replaced captures, late completions, failures, a channel
// that falls behind or takes nothing, and a microphone that never finishes its stop; and its
// start on a machine without an audio server.
#include "App/TalkController.h"
#include "Media/Audio/MicrophoneCapture.h"
#include "Model/TalkChannel.h"
#include "Model/TalkError.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Streaming/VideoCameraSource.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace daze;
using namespace daze::test;

namespace {

using Chunk = std::vector<std::int16_t>;

class SendGate : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

class FakeChannel final : public TalkChannel
{
public:
    FakeChannel(double rate, int chunk)
        : m_rate(rate)
        , m_chunk(chunk)
    { }
    double sampleRate() const override { return m_rate; }
    int chunkSamples() const override { return m_chunk; }
    QCoro::Task<> send(Chunk samples) override
    {
        EXPECT_EQ(ends, 0) << "send after end";
        sent.push_back(std::move(samples));
        if (failing) {
            m_stalled = stalling;
            throw TalkError::notConnected();
        }
        if (holding)
            co_await qCoro(&gate, &SendGate::opened);
    }
    bool stalled() const override { return m_stalled; }
    QCoro::Task<> end() override
    {
        ++ends;
        co_return;
    }

    std::vector<Chunk> sent;
    bool failing = false;
    bool stalling = false; // a failing send says the peer stopped taking the audio
    bool holding = false; // every send waits for the gate (a peer that has fallen behind)
    SendGate gate;
    int ends = 0;

private:
    double m_rate;
    int m_chunk;
    bool m_stalled = false;
};

// A live source whose talk opens when the test says so (or fails with its error).
class TalkSource final : public VideoCameraSource
{
    Q_OBJECT
public:
    void setFrameSink(FrameSink) override { }
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return false; }
    void start() override { }
    void stop() override { }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        ++opens;
        if (hold)
            co_await qCoro(this, &TalkSource::release);
        if (!channel)
            throw TalkError::notConnected();
        // A copy: QCoro moves from what co_return names.
        std::shared_ptr<TalkChannel> handed = channel;
        co_return handed;
    }

    std::shared_ptr<FakeChannel> channel;
    bool hold = false;
    int opens = 0;

Q_SIGNALS:
    void release();
};

// A microphone the test drives: it delivers what the test pushes; its queued work runs when
// the test calls runQueued(), in call order, as on the capture's thread.
struct FakeMicrophone
{
    struct Capture final : public MicrophoneCapturing
    {
        Capture(FakeMicrophone &owner, double rate, int chunk, ChunkHandler handler)
            : owner(owner)
            , rate(rate)
            , chunk(chunk)
            , handler(std::move(handler))
        { }
        QCoro::Task<> start() override
        {
            if (owner.startFails)
                throw TalkError::noMicrophone();
            co_return;
        }
        void flush(FlushCompletion then) override
        {
            // Queued work keeps what it needs: the capture may be gone when it runs.
            owner.queued.push_back([rest = pending, size = chunk, then] {
                std::optional<Chunk> remainder;
                if (!rest->empty()) {
                    remainder = *rest;
                    remainder->resize(std::size_t(size), 0);
                }
                rest->clear();
                then(remainder);
            });
        }
        void discardPending() override
        {
            ++owner.discards;
            owner.queued.push_back([rest = pending] { rest->clear(); });
        }
        void stop(std::function<void()> then) override
        {
            ++owner.stops;
            stopped = true;
            // The capture object may go away now; its queued work keeps what it needs.
            auto rest = *pending;
            const int size = chunk;
            auto deliver = handler;
            owner.queued.push_back([rest, size, deliver, then]() mutable {
                if (!rest.empty()) {
                    rest.resize(std::size_t(size), 0);
                    deliver(rest);
                }
                if (then)
                    then();
            });
        }
        // Full chunks go out, the rest waits.
        void speak(const Chunk &samples)
        {
            pending->insert(pending->end(), samples.begin(), samples.end());
            while (pending->size() >= std::size_t(chunk)) {
                handler(Chunk(pending->begin(), pending->begin() + chunk));
                pending->erase(pending->begin(), pending->begin() + chunk);
            }
        }

        FakeMicrophone &owner;
        double rate;
        int chunk;
        ChunkHandler handler;
        std::shared_ptr<Chunk> pending = std::make_shared<Chunk>();
        bool stopped = false;
    };

    MicrophoneAccess access()
    {
        MicrophoneAccess access;
        access.hasMicrophone = [this] { return present; };
        access.authorize = [this]() -> QCoro::Task<bool> { return allowed(this); };
        access.make = [this](double rate, int chunk, MicrophoneCapturing::ChunkHandler handler) {
            auto capture = std::make_unique<Capture>(*this, rate, chunk, std::move(handler));
            made.push_back(capture.get());
            return std::unique_ptr<MicrophoneCapturing>(std::move(capture));
        };
        return access;
    }
    static QCoro::Task<bool> allowed(FakeMicrophone *self)
    {
        if (self->slowPermission)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return self->permission;
    }

    void runQueued()
    {
        while (!queued.empty()) {
            auto work = std::move(queued.front());
            queued.erase(queued.begin());
            work();
        }
    }

    bool present = true;
    bool permission = true;
    bool startFails = false;
    bool slowPermission = false;
    std::vector<Capture *> made; // not owned; the last one is the live capture
    std::vector<std::function<void()>> queued;
    int discards = 0;
    int stops = 0;
};

Chunk loud(int count, std::int16_t level = 8000)
{
    return Chunk(std::size_t(count), level);
}

class TalkControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = std::make_shared<MemoryKeyValueStore>();
        m_talk = std::make_unique<TalkController>(m_mic.access(), m_settings, m_clock);
        QObject::connect(m_talk.get(), &TalkController::stateChanged,
                         [this](TalkController::State state) { m_states.push_back(state); });
        QObject::connect(m_talk.get(), &TalkController::talkEnded, [this] { ++m_ended; });
        m_source.channel = std::make_shared<FakeChannel>(8000, 480);
    }
    void TearDown() override
    {
        m_talk.reset();
        m_mic.runQueued();
    }
    void startTalking()
    {
        m_talk->start(&m_source, m_camera);
        ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::talking; }));
    }
    // Stops, lets the capture's queued work run, and waits for the send loop to end the channel.
    void stopAndSettle(bool keep, int talks = 1)
    {
        m_talk->stop(keep);
        m_mic.runQueued();
        ASSERT_TRUE(waitUntil([&] { return m_ended >= talks; }));
    }

    // Moves only when a test says so: no stall limit or stop limit passes by itself.
    VirtualClock m_clock;
    FakeMicrophone m_mic;
    std::shared_ptr<MemoryKeyValueStore> m_settings;
    std::unique_ptr<TalkController> m_talk;
    TalkSource m_source;
    QUuid m_camera = QUuid::createUuid();
    std::vector<TalkController::State> m_states;
    int m_ended = 0;
};

TEST_F(TalkControllerTest, TalksGatedChunksAndEndsTheChannelOnceWithTheZeroFilledRest)
{
    startTalking();
    EXPECT_TRUE(m_talk->isTalking(m_camera));
    ASSERT_EQ(m_mic.made.size(), 1u);
    EXPECT_EQ(m_mic.made[0]->rate, 8000);
    EXPECT_EQ(m_mic.made[0]->chunk, 480);
    m_talk->start(&m_source, QUuid::createUuid()); // ignored while talking
    EXPECT_EQ(m_talk->cameraID(), m_camera);

    m_mic.made[0]->speak(loud(480 * 2 + 100));
    stopAndSettle(false);
    EXPECT_EQ(m_states,
              (std::vector { TalkController::State::starting, TalkController::State::talking,
                             TalkController::State::idle }));
    EXPECT_EQ(m_talk->cameraID(), std::nullopt);
    EXPECT_FALSE(m_talk->hasCapture());
    const auto &sent = m_source.channel->sent;
    ASSERT_EQ(sent.size(), 3u);
    // The first loud chunk fades in; the rest passes; the last is the zero-filled remainder.
    EXPECT_EQ(sent[0].front(), std::int16_t(std::lround(8000.0 / 480)));
    EXPECT_EQ(sent[0].back(), 8000);
    EXPECT_EQ(sent[1], loud(480));
    EXPECT_EQ(sent[2][99], 8000);
    EXPECT_EQ(sent[2][100], 0);
    EXPECT_EQ(m_source.channel->ends, 1);
}

TEST_F(TalkControllerTest, AStopWhileStartingRunsRightAfterTalking)
{
    for (const bool keep : { true, false }) {
        SCOPED_TRACE(keep);
        m_states.clear();
        m_source.hold = true;
        m_talk->start(&m_source, m_camera);
        m_talk->stop(keep);
        m_talk->start(&m_source, m_camera); // ignored while starting
        EXPECT_EQ(m_talk->state(), TalkController::State::starting);
        Q_EMIT m_source.release();
        ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::idle; }));
        EXPECT_EQ(m_states,
                  (std::vector { TalkController::State::starting, TalkController::State::talking,
                                 TalkController::State::idle }));
        EXPECT_EQ(m_talk->hasCapture(), keep);
        m_mic.runQueued();
    }
    EXPECT_EQ(m_source.opens, 2);
    EXPECT_TRUE(waitUntil([&] { return m_ended == 2; }));
}

TEST_F(TalkControllerTest, KeptCaptureServesTheSameFormatAndIsReplacedForAnother)
{
    startTalking();
    FakeMicrophone::Capture *first = m_mic.made[0];
    first->speak(loud(100));
    stopAndSettle(true);
    EXPECT_TRUE(m_talk->hasCapture());
    EXPECT_EQ(m_source.channel->sent.size(), 1u); // the flushed remainder

    // Same format: reused, its partial chunk dropped first.
    const auto second = std::make_shared<FakeChannel>(8000, 480);
    m_source.channel = second;
    first->speak(loud(50));
    startTalking();
    EXPECT_EQ(m_mic.made.size(), 1u);
    EXPECT_EQ(m_mic.discards, 1);
    m_mic.runQueued();
    EXPECT_TRUE(first->pending->empty());
    stopAndSettle(true, 2);

    // Another format: the kept capture stops, and its remainder still reaches the new talk.
    const auto third = std::make_shared<FakeChannel>(16000, 1025);
    m_source.channel = third;
    first->speak(loud(30));
    startTalking();
    ASSERT_EQ(m_mic.made.size(), 2u);
    EXPECT_EQ(m_mic.stops, 1);
    m_mic.runQueued();
    m_mic.made[1]->speak(loud(1025));
    stopAndSettle(false, 3);
    ASSERT_EQ(third->sent.size(), 2u);
    EXPECT_EQ(third->sent[0].size(), 480u);
    EXPECT_EQ(third->sent[1].size(), 1025u);
    EXPECT_EQ(third->ends, 1);
}

TEST_F(TalkControllerTest, ALateFlushNeverTouchesANewerTalk)
{
    startTalking();
    m_talk->stop(true); // its flush waits on the capture's queue
    const auto second = std::make_shared<FakeChannel>(8000, 480);
    const std::shared_ptr<FakeChannel> first = m_source.channel;
    m_source.channel = second;
    startTalking();
    // The newer talk registered its stream: the earlier talk's registration was finished then.
    ASSERT_TRUE(waitUntil([&] { return first->ends == 1; }));
    m_mic.runQueued(); // the late flush and the discard
    m_mic.made[0]->speak(loud(480));
    ASSERT_TRUE(waitUntil([&] { return second->sent.size() == 1; }));
    EXPECT_EQ(second->ends, 0);
    EXPECT_EQ(m_talk->state(), TalkController::State::talking);
    stopAndSettle(false, 2);
}

TEST_F(TalkControllerTest, StartFailuresLeaveAnErrorAndEndAnOpenedChannel)
{
    struct Row
    {
        const char *name;
        std::function<void(FakeMicrophone &, TalkSource &)> arrange;
        QString error;
        int ends;
    };
    const std::vector<Row> rows {
        { "no microphone", [](FakeMicrophone &m, TalkSource &) { m.present = false; },
          QStringLiteral("No microphone is connected to this computer."), 0 },
        { "denied", [](FakeMicrophone &m, TalkSource &) { m.permission = false; },
          TalkError::description(TalkError::Kind::microphoneDenied), 0 },
        { "no channel", [](FakeMicrophone &, TalkSource &s) { s.channel.reset(); },
          TalkError::description(TalkError::Kind::notConnected), 0 },
        { "microphone fails after the channel opened",
          [](FakeMicrophone &m, TalkSource &) { m.startFails = true; },
          TalkError::description(TalkError::Kind::noMicrophone), 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_mic = {};
        m_talk = std::make_unique<TalkController>(m_mic.access(), m_settings, m_clock);
        m_source.channel = std::make_shared<FakeChannel>(8000, 480);
        const std::shared_ptr<FakeChannel> channel = m_source.channel;
        row.arrange(m_mic, m_source);
        m_talk->start(&m_source, m_camera);
        ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::idle; }));
        EXPECT_EQ(m_talk->error(), row.error);
        EXPECT_EQ(m_talk->cameraID(), m_camera);
        EXPECT_FALSE(m_talk->isTalking(m_camera));
        EXPECT_TRUE(waitUntil([&] { return channel->ends == row.ends; }));
    }

    // A source deleted while the microphone is asked for is not connected.
    m_mic = {};
    m_mic.slowPermission = true;
    m_talk = std::make_unique<TalkController>(m_mic.access(), m_settings, m_clock);
    auto doomed = std::make_unique<TalkSource>();
    m_talk->start(doomed.get(), m_camera);
    doomed.reset();
    ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::idle; }));
    EXPECT_EQ(m_talk->error(), TalkError::description(TalkError::Kind::notConnected));
}

TEST_F(TalkControllerTest, SendFailuresWithinTheStallLimitKeepTheTalkAndTheRecordingKeepsWhatWasSent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("talk.wav"));
    m_settings->set(path.toUtf8(), QStringLiteral("TalkRecordingPath"));
    m_source.channel->failing = true;
    startTalking();
    m_mic.made[0]->speak(loud(480 * 4));
    ASSERT_TRUE(waitUntil([&] { return m_source.channel->sent.size() == 4; }));
    EXPECT_EQ(m_talk->state(), TalkController::State::talking);
    stopAndSettle(false);
    EXPECT_EQ(m_source.channel->ends, 1);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    ASSERT_EQ(wav.size(), 44 + 4 * 480 * 2);
    QByteArray sent;
    for (const Chunk &chunk : m_source.channel->sent)
        for (const std::int16_t s : chunk)
            sent += QByteArray(1, char(std::uint16_t(s) & 0xFF)) + char(std::uint16_t(s) >> 8);
    EXPECT_EQ(wav.mid(44), sent);
}

// A peer that hung up fails every send at once: the talk goes on through the stall limit, then
// ends with the channel's failure as its error, on the camera's tile, and the microphone closes.
TEST_F(TalkControllerTest, AChannelThatTakesNothingEndsTheTalkWithItsErrorAfterTheStallLimit)
{
    m_source.channel->failing = true;
    startTalking();
    m_mic.made[0]->speak(loud(480 * 10));
    ASSERT_TRUE(waitUntil([&] { return m_source.channel->sent.size() == 10; }));
    m_clock.advance(2.9);
    m_mic.made[0]->speak(loud(480));
    ASSERT_TRUE(waitUntil([&] { return m_source.channel->sent.size() == 11; }));
    EXPECT_EQ(m_talk->state(), TalkController::State::talking);

    m_clock.advance(0.1);
    m_mic.made[0]->speak(loud(480));
    ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::idle; }));
    EXPECT_EQ(m_talk->error(), TalkError::description(TalkError::Kind::notConnected));
    EXPECT_EQ(m_talk->cameraID(), m_camera);
    EXPECT_FALSE(m_talk->isTalking(m_camera));
    EXPECT_FALSE(m_talk->hasCapture());
    m_mic.runQueued();
    ASSERT_TRUE(waitUntil([&] { return m_ended == 1; }));
    EXPECT_EQ(m_source.channel->sent.size(), 12u);
    EXPECT_EQ(m_source.channel->ends, 1);
    // The next talk starts afresh.
    m_source.channel = std::make_shared<FakeChannel>(8000, 480);
    startTalking();
    EXPECT_EQ(m_talk->error(), std::nullopt);
    stopAndSettle(false, 2);
}

// A channel whose peer stopped taking the audio had its stall limit in its own send, counted
// from the first write held back: its failure ends the talk without another wait.
TEST_F(TalkControllerTest, AChannelWhosePeerStoppedTakingTheAudioEndsTheTalkAtItsFailure)
{
    m_source.channel->failing = true;
    m_source.channel->stalling = true;
    startTalking();
    m_mic.made[0]->speak(loud(480));
    ASSERT_TRUE(waitUntil([&] { return m_talk->state() == TalkController::State::idle; }));
    EXPECT_EQ(m_talk->error(), TalkError::description(TalkError::Kind::notConnected));
    EXPECT_EQ(m_source.channel->sent.size(), 1u);
    m_mic.runQueued();
    ASSERT_TRUE(waitUntil([&] { return m_ended == 1; }));
    EXPECT_EQ(m_source.channel->ends, 1);
}

// A channel that falls behind hears the newest second, never everything spoken meanwhile.
TEST_F(TalkControllerTest, AChannelThatFallsBehindHearsTheLatestSecond)
{
    m_source.channel->holding = true;
    startTalking();
    m_mic.made[0]->speak(loud(480));
    ASSERT_TRUE(waitUntil([&] { return m_source.channel->sent.size() == 1; }));
    // Three seconds spoken while the first chunk is on its way, each chunk marked by its level.
    for (int i = 0; i < 50; ++i)
        m_mic.made[0]->speak(loud(480, std::int16_t(2000 + i)));
    m_source.channel->holding = false;
    Q_EMIT m_source.channel->gate.opened();
    stopAndSettle(false);
    // 8000 Hz in chunks of 480: 16 chunks make the second that waits.
    const std::vector<Chunk> &sent = m_source.channel->sent;
    ASSERT_EQ(sent.size(), 17u);
    for (std::size_t k = 1; k < sent.size(); ++k)
        EXPECT_EQ(sent[k].back(), 2000 + 34 + int(k) - 1) << k;
    EXPECT_EQ(m_talk->error(), std::nullopt);
}

// A microphone whose stop never finishes (an audio system that hangs) does not keep the talk's
// channel open: it ends once the stop limit has passed, without the last piece.
TEST_F(TalkControllerTest, StopEndsTheChannelThoughTheMicrophoneNeverFinishes)
{
    for (const bool keep : { false, true }) {
        SCOPED_TRACE(keep);
        m_ended = 0;
        m_source.channel = std::make_shared<FakeChannel>(8000, 480);
        startTalking();
        m_mic.made.back()->speak(loud(480 + 100));
        ASSERT_TRUE(waitUntil([&] { return m_source.channel->sent.size() == 1; }));
        m_talk->stop(keep); // its flush or stop waits on the capture's queue, never run here
        EXPECT_EQ(m_talk->state(), TalkController::State::idle);
        m_clock.advance(0.9);
        EXPECT_EQ(m_source.channel->ends, 0);
        m_clock.advance(0.1);
        ASSERT_TRUE(waitUntil([&] { return m_ended == 1; }));
        EXPECT_EQ(m_source.channel->ends, 1);
        EXPECT_EQ(m_source.channel->sent.size(), 1u);
        // When the microphone finishes after all, that ended talk is left alone.
        m_mic.runQueued();
        EXPECT_EQ(m_source.channel->sent.size(), 1u);
    }
}

// Talk with no audio server at all: tests/CMakeLists.txt runs this under
// scripts/with-services.sh with PulseAudio left out (DAZE_SERVICES_WITHOUT_AUDIO=1), over the
// platform's own microphones. The start fails with the no-microphone sentence before it even
// returns, and the camera is never asked to talk.
TEST(TalkWithoutAudioServer, StartFailsAtOnceWithNoMicrophone)
{
    if (qEnvironmentVariable("DAZE_SERVICES_WITHOUT_AUDIO") != QLatin1String("1"))
        GTEST_SKIP()
            << "runs under scripts/with-services.sh without PulseAudio (ctest talk_without_audio_server)";
    TalkController talk(MicrophoneCapture::access(), std::make_shared<MemoryKeyValueStore>());
    TalkSource source;
    const QUuid camera = QUuid::createUuid();
    talk.start(&source, camera);
    // Decided inside start(), before the event loop turned once: nothing waited for the server.
    EXPECT_EQ(talk.state(), TalkController::State::idle);
    EXPECT_EQ(talk.error(), TalkError::description(TalkError::Kind::noMicrophone));
    EXPECT_EQ(talk.cameraID(), camera);
    EXPECT_EQ(source.opens, 0);

    // A capture made all the same cannot open either.
    const std::unique_ptr<MicrophoneCapture> capture
        = MicrophoneCapture::make(8000, 480, [](MicrophoneCapturing::Chunk) {});
    ASSERT_TRUE(capture);
    try {
        runTask(capture->start());
        ADD_FAILURE() << "the capture started";
    } catch (const TalkError &error) {
        EXPECT_EQ(error.kind(), TalkError::Kind::noMicrophone);
    }
}

} // namespace

#include "TalkControllerTest.moc"
