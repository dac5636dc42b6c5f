// The Foscam NVR channel source: its run loop on a virtual clock with fake control connections,
// then live against the recorder simulator (tests/peers/foscam_nvr.py) over real sockets.
#include "Streaming/NVRCameraSource.h"
#include "CameraSourceTestSupport.h"
#include "Media/Audio/AudioOutput.h"
#include "Media/Audio/LiveAudioPlayer.h"
#include "Model/TalkError.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRMediaSession.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/FoscamNVRTalk.h"
#include "Streaming/NVRCameraSourceError.h"
#include "support/TalkAudio.h"
#include "support/TalkStall.h"
#include "support/TestClocks.h"

#include <QTemporaryDir>

#include <QCoroTimer>

using namespace daze;
using namespace daze::test;
using Kind = SourceStatus::Kind;

namespace {

const QUuid kCameraId = QUuid::fromString(QStringLiteral("{5e1c2d7e-0a4b-4c1e-9d2f-3b5a7c9e1f21}"));
const QUuid kDirectId = QUuid::fromString(QStringLiteral("{5e1c2d7e-0a4b-4c1e-9d2f-3b5a7c9e1f22}"));

QString storeKey(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

CameraConfig gateCamera(quint16 port = 88, QString host = QStringLiteral("10.0.0.5"))
{
    CameraConfig camera;
    camera.id = kCameraId;
    camera.name = QStringLiteral("Gate");
    camera.host = std::move(host);
    camera.port = port;
    camera.username = QStringLiteral("admin");
    camera.transport = NVRChannelIndex { 0 };
    return camera;
}

class FakeLink final : public NVRControlLink
{
public:
    std::uint32_t cameraToken(int) const override { return 0x1000; }
    QCoro::Task<> waitForCloseAcknowledgment(int, std::chrono::milliseconds) override { co_return; }
    void release() override { ++releases; }
    int releases = 0;
};

// What the fake control pool does on each call: fail with an error, or hand out a link once
// the gate lets it (a test stops the source meanwhile).
struct FakePool
{
    std::function<std::exception_ptr(int)> failure = [](int) { return std::exception_ptr {}; };
    std::vector<QString> passwords;
    std::vector<std::shared_ptr<FakeLink>> links;
    bool hold = false;
    bool held = false;
    std::function<void()> resume;
};

QCoro::Task<std::shared_ptr<NVRControlLink>> fakeObtain(FakePool *pool, QString password)
{
    pool->passwords.push_back(password);
    if (auto failure = pool->failure(int(pool->passwords.size())))
        std::rethrow_exception(failure);
    if (pool->hold) {
        pool->held = true;
        while (pool->held)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    auto link = std::make_shared<FakeLink>();
    pool->links.push_back(link);
    co_return link;
}

bool isTestLoginRefused(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TestLoginRefused &) {
        return true;
    } catch (...) {
        return false;
    }
}

class NVRSourceFixture : public testing::Test
{
protected:
    void TearDown() override { clock.drain(); }

    std::unique_ptr<NVRCameraSource> makeSource(bool sub = true)
    {
        NVRCameraSource::Dependencies dependencies;
        dependencies.clock = &clock;
        FakePool *fake = &pool;
        dependencies.obtainControl = [fake](QString, quint16, QString, QString password) {
            return fakeObtain(fake, std::move(password));
        };
        dependencies.openMedia = [this](std::shared_ptr<NVRControlLink>, QString, quint16, int,
                                        std::uint32_t) -> QCoro::Task<std::shared_ptr<NVRMediaSession>> {
            ++mediaOpens;
            throw NVRSourceFixture::mediaFailure();
            co_return std::shared_ptr<NVRMediaSession> {};
        };
        dependencies.isLoginRefused = &isTestLoginRefused;
        auto source = std::make_unique<NVRCameraSource>(gateCamera(), 0, store, sub, std::move(dependencies));
        recorder = std::make_unique<StatusRecorder>(source.get(), [this] { return clock.seconds(); });
        return source;
    }

    static NVRMediaSession::MediaError mediaFailure()
    {
        return NVRMediaSession::MediaError(NVRMediaSession::MediaError::Kind::openVideoRejected, -1);
    }

    std::vector<double> connectingTimes() const
    {
        std::vector<double> times;
        for (const auto &record : recorder->records)
            if (record.status.kind() == Kind::connecting)
                times.push_back(record.at);
        return times;
    }

    VirtualClock clock;
    FakePool pool;
    int mediaOpens = 0;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>(
        QMap<QString, QString> { { storeKey(kCameraId), QStringLiteral("pw") } });
    std::unique_ptr<StatusRecorder> recorder;
    LiveLogCapture log;
};

} // namespace

TEST_F(NVRSourceFixture, FailuresBeforeAnyFrameBackOff1_2_4_8_15_15AndReleaseTheControlConnection)
{
    auto source = makeSource();
    EXPECT_EQ(source->logName(), QStringLiteral("Gate (NVR 10.0.0.5 ch 0 sub)"));
    source->start();
    source->start(); // one run
    ASSERT_TRUE(clock.runUntil([&] { return mediaOpens >= 7; }));
    source->stop();
    const std::vector<double> times = connectingTimes();
    ASSERT_GE(times.size(), 7u);
    EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 7),
              (std::vector<double> { 0, 1, 3, 7, 15, 30, 45 }));
    // The failure's own text; the control connection went back after each failed open.
    EXPECT_EQ(recorder->records.at(1).status, SourceStatus::error(QStringLiteral("openVideoRejected(-1)")));
    for (const auto &link : pool.links)
        EXPECT_EQ(link->releases, 1);
    EXPECT_EQ(pool.passwords.front(), QStringLiteral("pw"));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              QStringLiteral("Gate (NVR 10.0.0.5 ch 0 sub): connect failed: openVideoRejected(-1)"));
    EXPECT_EQ(source->status(), SourceStatus::idle());
    EXPECT_EQ(source->connectionGeneration(), 0);
}

TEST_F(NVRSourceFixture, RefusedLoginWaits60sWhileTheBackOffDoublesOnItsOwn)
{
    pool.failure = [](int attempt) {
        return attempt <= 2 ? std::make_exception_ptr(TestLoginRefused(-2)) : std::exception_ptr {};
    };
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(clock.runUntil([&] { return mediaOpens >= 2; }));
    source->stop();
    const std::vector<double> times = connectingTimes();
    ASSERT_GE(times.size(), 4u);
    // Two refusals (60 s each), then media failures waiting the back-off's 4 s: it doubled on.
    EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 4),
              (std::vector<double> { 0, 60, 120, 124 }));
    EXPECT_EQ(recorder->records.at(1).status, SourceStatus::error(QStringLiteral("loginFailed(-2)")));
}

TEST_F(NVRSourceFixture, NoStoredPasswordEndsTryingWithOneLine)
{
    store = std::make_shared<MemoryCredentialStore>();
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(clock.runUntil([&] { return source->status().isError(); }));
    clock.advance(120);
    EXPECT_EQ(source->status(),
              SourceStatus::error(
                  QStringLiteral("no password saved for this camera — check the camera's settings")));
    EXPECT_EQ(log.lines(),
              (std::vector<QString> { QStringLiteral(
                  "Gate (NVR 10.0.0.5 ch 0 sub): connect failed: no password saved for this camera") }));
    EXPECT_TRUE(pool.passwords.empty());
    source->start(); // still the same run: nothing
    clock.advance(5);
    EXPECT_TRUE(pool.passwords.empty());
}

TEST_F(NVRSourceFixture, StoppedWhileObtainingGivesTheConnectionBackAndTouchesNothing)
{
    pool.hold = true;
    auto source = makeSource();
    source->start();
    ASSERT_TRUE(waitUntil([&] { return pool.held; }));
    source->stop();
    EXPECT_EQ(source->status(), SourceStatus::idle());
    pool.held = false;
    ASSERT_TRUE(waitUntil([&] { return pool.links.size() == 1 && pool.links[0]->releases == 1; }));
    VirtualClock::settle();
    EXPECT_EQ(mediaOpens, 0);
    EXPECT_EQ(source->status(), SourceStatus::idle());
    EXPECT_EQ(source->connectionGeneration(), 0);
}

TEST_F(NVRSourceFixture, TalkRoutes)
{
    std::vector<TalkRoute> routes;
    NVRCameraSource::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.openDirectTalk = [&routes](TalkRoute route) -> QCoro::Task<std::shared_ptr<TalkChannel>> {
        routes.push_back(route);
        co_return std::shared_ptr<TalkChannel> {};
    };
    store = std::make_shared<MemoryCredentialStore>(
        QMap<QString, QString> { { storeKey(kCameraId), QStringLiteral("pw") },
                                 { storeKey(kDirectId), QStringLiteral("direct-pw") } });
    NVRCameraSource source(gateCamera(), 0, store, true, std::move(dependencies));
    EXPECT_FALSE(source.canTalk());
    // Without a route and without a session: not connected.
    EXPECT_THROW(runTask(source.openTalk()), TalkError);
    source.setDirectTalk(
        DirectTalkRoute { QStringLiteral("10.0.0.9"), 88, QStringLiteral("cam"), kDirectId });
    EXPECT_FALSE(source.canTalk()); // not live
    runTask(source.openTalk());
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(std::get<TalkRoute::FoscamDirect>(routes[0].target),
              (TalkRoute::FoscamDirect { QStringLiteral("10.0.0.9"), 88, QStringLiteral("cam"),
                                         QStringLiteral("direct-pw") }));
    // A route whose camera has no password: not connected.
    source.setDirectTalk(
        DirectTalkRoute { QStringLiteral("10.0.0.9"), 88, QStringLiteral("cam"), QUuid::createUuid() });
    EXPECT_THROW(runTask(source.openTalk()), TalkError);
}

// ---- live against the simulator ----

namespace {

QCoro::Task<std::shared_ptr<NVRControlLink>>
obtainFromSimulator(quint16 port, QString user, QString password,
                    std::vector<std::shared_ptr<TestControlLink>> *links)
{
    QCoro::Task<std::shared_ptr<TestControlLink>> opening = TestControlLink::open(port, user, password);
    std::shared_ptr<TestControlLink> link = co_await std::move(opening);
    links->push_back(link);
    co_return link;
}

QCoro::Task<std::shared_ptr<NVRMediaSession>> openOnSimulator(std::shared_ptr<NVRControlLink> control,
                                                              QString host, quint16 port, int cameraIndex,
                                                              std::uint32_t selector)
{
    QCoro::Task<std::shared_ptr<NVRMediaSession>> opening = NVRMediaSession::open(
        std::move(control), std::move(host), port, cameraIndex, selector, testOpenContext());
    std::shared_ptr<NVRMediaSession> session = co_await std::move(opening);
    co_return session;
}

// A fake talk channel the source hands out for talk through the recorder.
class FakeTalk final : public TalkChannel
{
public:
    explicit FakeTalk(std::shared_ptr<NVRMediaSession> media)
        : session(std::move(media))
    { }
    double sampleRate() const override { return 8000; }
    int chunkSamples() const override { return 480; }
    QCoro::Task<> send(std::vector<std::int16_t>) override { co_return; }
    QCoro::Task<> end() override { co_return; }
    std::shared_ptr<NVRMediaSession> session;
};

class NVRSimulatorFixture : public testing::Test
{
protected:
    std::unique_ptr<NVRCameraSource> makeSource(quint16 recorderPort, bool sub = true)
    {
        NVRCameraSource::Dependencies dependencies;
        auto *links = &m_links;
        dependencies.obtainControl = [links](QString, quint16 port, QString user, QString password) {
            return obtainFromSimulator(port, std::move(user), std::move(password), links);
        };
        dependencies.openMedia = &openOnSimulator;
        dependencies.makeAudioPlayer = [this](const AudioFormat &format) {
            ++playersMade;
            LiveAudioPlayer::Options options;
            options.outputFactory = [](const AudioOutputRequest &) { return std::unique_ptr<AudioOutput>(); };
            return LiveAudioPlayer::create(format, options);
        };
        if (!realSessionTalk)
            dependencies.makeSessionTalk = [](std::shared_ptr<NVRMediaSession> session) {
                return std::make_shared<FakeTalk>(std::move(session));
            };
        auto source = std::make_unique<NVRCameraSource>(gateCamera(recorderPort, QStringLiteral("127.0.0.1")),
                                                        0, store, sub, std::move(dependencies));
        m_started = std::chrono::steady_clock::now();
        recorder = std::make_unique<StatusRecorder>(source.get(), [this] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        });
        return source;
    }

    // Lets pending closes reach the simulator before it goes.
    void TearDown() override { spinFor(300ms); }

    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>(
        QMap<QString, QString> { { storeKey(kCameraId), QStringLiteral("secret") } });
    std::unique_ptr<StatusRecorder> recorder;
    LiveLogCapture log;
    int playersMade = 0;
    bool realSessionTalk = false; // the source's own FoscamNVRTalk instead of FakeTalk
    std::vector<std::shared_ptr<TestControlLink>> m_links;
    std::chrono::steady_clock::time_point m_started;
};

} // namespace

TEST_F(NVRSimulatorFixture, LiveWithTheClipsPicturesThenSwitchesStream)
{
    FoscamNVRPeer peer;
    std::atomic<int> sunk { 0 };
    auto source = makeSource(peer.port());
    source->setFrameSink([&sunk](const VideoFrame &) { ++sunk; });
    source->start();
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive(); }, 20s));
    EXPECT_EQ(source->connectionGeneration(), 1);
    ASSERT_TRUE(source->latestFrame());
    EXPECT_EQ(source->latestFrame()->width(), 640);
    EXPECT_EQ(source->latestFrame()->height(), 360);
    EXPECT_TRUE(waitUntil([&] { return sunk >= 5; }));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines().front().startsWith(QStringLiteral("Gate (NVR 127.0.0.1 ch 0 sub): live after ")));
    // Sound is known from the first "A" record; no player until someone listens.
    ASSERT_TRUE(waitUntil([&] { return source->audioFormat().has_value(); }));
    EXPECT_EQ(*source->audioFormat(), AudioFormat::pcm16(8000));
    EXPECT_FALSE(source->hasAudioPlayer());
    source->setListening(true);
    EXPECT_TRUE(source->hasAudioPlayer());
    EXPECT_EQ(playersMade, 1);

    // The main stream: a new session, a new generation, the larger picture.
    source->setUseSubStream(false);
    EXPECT_FALSE(source->hasAudioPlayer()); // the restart dropped it
    EXPECT_TRUE(source->isListening());
    ASSERT_TRUE(
        waitUntil([&] { return source->status().isLive() && source->connectionGeneration() == 2; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return source->latestFrame() && source->latestFrame()->width() == 1280; }));
    EXPECT_EQ(source->latestFrame()->height(), 720);
    // The player comes back when the user listens again (the format did not change).
    source->setListening(true);
    EXPECT_TRUE(source->hasAudioPlayer());

    // Talk through the session (no direct route): the recorder sees the talk open.
    auto channel = runTask(source->openTalk());
    ASSERT_TRUE(channel);
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-open\"")));
    EXPECT_FALSE(source->canTalk()); // no direct route
    source->stop();
    EXPECT_EQ(source->status(), SourceStatus::idle());
    EXPECT_FALSE(source->latestFrame());
    // Every session closed and every control connection given back.
    ASSERT_TRUE(waitUntil(
        [&] { return m_links.size() == 2 && m_links[0]->releases == 1 && m_links[1]->releases == 1; }));
    peer.expectNoViolations();
}

TEST_F(NVRSimulatorFixture, FrozenStreamStallsThenReconnects)
{
    FoscamNVRPeer peer({ QStringLiteral("freeze:30@MEIDA#1") });
    auto source = makeSource(peer.port());
    source->start();
    ASSERT_TRUE(waitUntil([&] { return recorder->count(Kind::live) >= 2; }, 40s));
    source->stop();
    const auto statuses = recorder->statuses();
    const std::vector<SourceStatus> expected {
        SourceStatus::connecting(), SourceStatus::live(),
        SourceStatus::stalled(),    SourceStatus::error(QStringLiteral("stream stopped producing frames")),
        SourceStatus::connecting(), SourceStatus::live()
    };
    ASSERT_GE(statuses.size(), expected.size());
    EXPECT_EQ(std::vector<SourceStatus>(statuses.begin(), statuses.begin() + 6), expected);
    // Stalled more than 8 and at most 10 s after the last frame.
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Gate (NVR 127.0.0.1 ch 0 sub): dropped after ")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("s live: stream stopped producing frames")));
    peer.expectNoViolations();
}

TEST_F(NVRSimulatorFixture, AudioOnlyIsNoVideo)
{
    FoscamNVRPeer peer({ QStringLiteral("audio-only@MEIDA#1") });
    auto source = makeSource(peer.port());
    source->start();
    ASSERT_TRUE(waitUntil([&] { return recorder->count(Kind::error) >= 1; }, 40s));
    const auto statuses = recorder->statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], SourceStatus::connecting());
    EXPECT_EQ(statuses[1], SourceStatus::error(QStringLiteral("the NVR sent no video")));
    // The sound still came through.
    EXPECT_TRUE(source->audioFormat().has_value());
    // The next attempt (no fault on the second connection) goes live.
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive(); }, 20s));
    source->stop();
    peer.expectNoViolations();
}

TEST_F(NVRSimulatorFixture, RecorderRestartedThenLiveAgain)
{
    auto peer = std::make_unique<FoscamNVRPeer>();
    const quint16 port = peer->port();
    auto source = makeSource(port);
    source->start();
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive(); }, 20s));
    peer.reset();
    ASSERT_TRUE(waitUntil([&] { return source->status().isError(); }, 20s));
    EXPECT_TRUE(source->status().errorText().startsWith(QStringLiteral("connection ended: ")))
        << source->status().errorText().toStdString();
    peer = std::make_unique<FoscamNVRPeer>(QStringList {},
                                           QStringList { QStringLiteral("--port"), QString::number(port) });
    ASSERT_TRUE(
        waitUntil([&] { return source->status().isLive() && source->connectionGeneration() == 2; }, 40s));
    source->stop();
    peer->expectNoViolations();
}

// The application's own wiring: the shared control connection pool and the shared key pair.
TEST_F(NVRSimulatorFixture, LiveThroughTheSharedPool)
{
    FoscamNVRPeer peer;
    auto source = std::make_unique<NVRCameraSource>(gateCamera(peer.port(), QStringLiteral("127.0.0.1")), 2,
                                                    store, false);
    source->start();
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive(); }, 30s))
        << source->status().errorText().toStdString();
    EXPECT_EQ(source->latestFrame()->width(), 1280);
    source->stop();
    // The close went out on the media connection and the recorder acknowledged it on the pooled
    // control connection.
    EXPECT_TRUE(
        peer.waitForLog(QStringLiteral("{\"event\": \"close-video\", \"conn\": \"MEIDA#1\", \"index\": 2}")));
    EXPECT_TRUE(
        peer.waitForLog(QStringLiteral("{\"event\": \"close-ack\", \"conn\": \"CTRL#1\", \"index\": 2}")));
    spinFor(500ms);
    peer.expectNoViolations();
}

// Talk through the recorder (no direct route): the source's own channel over its live session.
// The simulator checks every talk message (camera, count, zero fill) and keeps the PCM; the
// video goes on meanwhile.
TEST_F(NVRSimulatorFixture, TalkThroughTheRecorderReachesTheCameraWhileVideoFlows)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("nvr-talk.wav"));
    FoscamNVRPeer peer({ QStringLiteral("talk-wav:") + wav });
    realSessionTalk = true;
    std::atomic<int> sunk { 0 };
    auto source = makeSource(peer.port());
    source->setFrameSink([&sunk](const VideoFrame &) { ++sunk; });
    source->start();
    ASSERT_TRUE(waitUntil([&] { return source->status().isLive(); }, 20s));

    const std::shared_ptr<TalkChannel> channel = runTask(source->openTalk());
    auto *nvrTalk = dynamic_cast<FoscamNVRTalk *>(channel.get());
    ASSERT_TRUE(nvrTalk);
    EXPECT_EQ(channel->sampleRate(), 8000);
    EXPECT_EQ(channel->chunkSamples(), 480);
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-open\"")));
    const int framesBefore = sunk;

    std::vector<std::int16_t> sent;
    for (int i = 0; i < 25; ++i) {
        const std::vector<std::int16_t> chunk = test::tone(8000, 480, i * 480);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        runTask(channel->send(chunk));
    }
    // A short chunk is zero-filled by the message; a long one is cut to 960 bytes.
    const std::vector<std::int16_t> shortChunk = test::tone(8000, 100, int(sent.size()));
    runTask(channel->send(shortChunk));
    sent.insert(sent.end(), shortChunk.begin(), shortChunk.end());
    const std::vector<std::int16_t> longChunk = test::tone(8000, 600, int(sent.size()));
    runTask(channel->send(longChunk));
    sent.insert(sent.end(), longChunk.begin(), longChunk.begin() + 480);
    EXPECT_EQ(nvrTalk->sent(), 27);
    EXPECT_EQ(nvrTalk->loudest(), std::int64_t(test::kTonePeak));

    runTask(channel->end());
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-close\"")));
    EXPECT_TRUE(waitUntil([&] { return sunk > framesBefore + 5; }, 20s)); // the video went on
    EXPECT_TRUE(source->status().isLive());
    EXPECT_EQ(test::wavSamples(wav), sent);
    const test::ToneMeasure measure = test::measureTone(test::wavSamples(wav), 8000);
    EXPECT_NEAR(measure.frequency, 1000, 10);
    EXPECT_NEAR(measure.levelDbfs, -12, 1);
    source->stop();
    peer.expectNoViolations();
}

namespace {

// Camera 0's live media on the simulator, on `clock`, with talk open on it.
QCoro::Task<std::shared_ptr<NVRMediaSession>>
openTalkSession(quint16 port, Clock *clock, std::vector<std::shared_ptr<TestControlLink>> *links)
{
    QCoro::Task<std::shared_ptr<TestControlLink>> linking
        = TestControlLink::open(port, QStringLiteral("admin"), QStringLiteral("secret"));
    std::shared_ptr<TestControlLink> link = co_await std::move(linking);
    links->push_back(link);
    QCoro::Task<std::shared_ptr<NVRMediaSession>> opening
        = NVRMediaSession::open(link, QStringLiteral("127.0.0.1"), port, 0, 1, testOpenContext(clock));
    std::shared_ptr<NVRMediaSession> session = co_await std::move(opening);
    QCoro::Task<> talking = session->openTalk();
    co_await std::move(talking);
    co_return session;
}

std::optional<NVRConnectionError::Kind> connectionErrorKind(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NVRConnectionError &e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// The recorder stops reading its media connection while the video goes on: the talk takes no
// more than the network's buffers hold (it used to pile the audio up in the socket without
// bound), and the send that has to wait fails with timedOut once nothing left for the stall
// limit; the end still returns at once.
TEST_F(NVRSimulatorFixture, TalkThroughARecorderThatStopsReadingFailsAfterTheStallLimit)
{
    FoscamNVRPeer peer({ QStringLiteral("talk-stall:5@MEIDA") },
                       { QStringLiteral("--receive-buffer"), QStringLiteral("4096") });
    VirtualClock clock;
    auto channel = std::make_unique<FoscamNVRTalk>(runTask(openTalkSession(peer.port(), &clock, &m_links)));
    FoscamNVRTalk &talk = *channel;
    for (int i = 0; i < 5; ++i)
        runTask(talk.send(test::tone(8000, 480, i * 480)));
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-stalled\"")));

    // A minute of audio offered; 60 ms a chunk.
    const Stall stall
        = sendUntilStalled(talk, clock, 1000, [](int i) { return test::tone(8000, 480, i * 480); });
    ASSERT_TRUE(stall.failed()) << "every chunk was taken";
    // What the system holds before a send has to wait: the peer's small receive buffer and our
    // send buffer, sized for TalkChannel::kInFlightSpan of the stream (which the system doubles).
    EXPECT_LE(stall.taken * 0.06, 2.5) << stall.taken << " chunks taken";
    EXPECT_GE(stall.waited, 3.0);
    EXPECT_EQ(connectionErrorKind(stall.error), NVRConnectionError::Kind::timedOut);
    EXPECT_EQ(talk.sent(), 5 + stall.taken);

    auto ended = std::make_shared<SendOutcome>();
    trackSend(talk.end(), ended);
    EXPECT_TRUE(ended->done);
    channel.reset(); // with the session: as the live source's close, the recorder sees it go
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-hung-up-by-client\"")));
    clock.drain();
}

// The recorder closes the media connection midway: the following sends fail (the talk then ends
// through the controller's stall limit) and the end still returns.
TEST_F(NVRSimulatorFixture, TalkThroughARecorderThatHangsUpFailsTheFollowingSends)
{
    FoscamNVRPeer peer({ QStringLiteral("talk-hangup:3@MEIDA") });
    const std::shared_ptr<NVRMediaSession> session
        = runTask(openTalkSession(peer.port(), &Clock::system(), &m_links));
    FoscamNVRTalk talk(session);
    for (int i = 0; i < 3; ++i)
        runTask(talk.send(test::tone(8000, 480, i * 480)));
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"talk-hung-up\"")));
    std::optional<NVRConnectionError::Kind> kind;
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                runTask(talk.send(test::tone(8000, 480)));
            } catch (...) {
                kind = connectionErrorKind(std::current_exception());
                return true;
            }
            return false;
        },
        20s));
    EXPECT_EQ(kind, NVRConnectionError::Kind::connectionFailed);
    runTask(talk.end()); // never throws
}

TEST(FoscamNVRTalk, ClosingLine)
{
    EXPECT_EQ(FoscamNVRTalk::closingLine(2, 250, 12000),
              QStringLiteral("NVR camera 2: talk closed after 250 pieces, loudest sample 12000"));
}
