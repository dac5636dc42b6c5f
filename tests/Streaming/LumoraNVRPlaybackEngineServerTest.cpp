#include "Streaming/LumoraNVRPlaybackEngine.h"

#include "Base/Clock.h"
#include "support/BurnedInSecond.h"
#include "support/PlaybackConformance.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// The simulator's recording: an 8 s loop whose brightness tells the recorded second.
constexpr quint32 kRecordingStart = 1717977600;
constexpr quint32 kDayEnd = kRecordingStart + 86399;

int expectedLuma(quint32 second)
{
    return 16 + 28 * int((second - kRecordingStart) % 8);
}

int centreLuma(const VideoFrame &frame)
{
    const AVFrame *picture = frame.picture.get();
    long sum = 0;
    int count = 0;
    for (int y = picture->height / 2 - 8; y < picture->height / 2 + 8; ++y) {
        for (int x = picture->width / 2 - 8; x < picture->width / 2 + 8; ++x) {
            sum += picture->data[0][y * picture->linesize[0] + x];
            ++count;
        }
    }
    return int(sum / count);
}

// The brightness of every picture a source shows, in order.
struct ShownLumas
{
    std::mutex lock;
    std::vector<int> lumas;

    void attach(NVRPlaybackChannelSource *source)
    {
        source->setFrameSink([this](const VideoFrame &frame) {
            std::lock_guard guard(lock);
            lumas.push_back(centreLuma(frame));
        });
    }
    std::vector<int> take()
    {
        std::lock_guard guard(lock);
        return std::exchange(lumas, {});
    }
    std::vector<int> seen()
    {
        std::lock_guard guard(lock);
        return lumas;
    }
};

bool near(int luma, int expected)
{
    return std::abs(luma - expected) <= 6;
}

struct Server
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;

    // keepOutput: the simulator's lines stay for waitForLine() instead of being drained.
    bool start(const QStringList &flags = {}, bool keepOutput = false)
    {
        const auto ready = peer.start(
            systemPython(),
            QStringList { peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--playback") } + flags,
            QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        const auto playback = peer.waitForLine(QStringLiteral("PLAYBACK"), 60s);
        if (playback)
            port = quint16(PeerProcess::field(*playback, QStringLiteral("port")).toUInt());
        if (keepOutput)
            return port != 0;
        QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                         [this] { peer.process().readAllStandardOutput(); });
        return port != 0;
    }

    std::unique_ptr<LumoraNVRPlaybackEngine> engine(quint32 initial = kRecordingStart + 100)
    {
        QHash<int, LumoraNVRChannel> cameras;
        cameras.insert(0, LumoraNVRChannel { QStringLiteral("cam1"), 0, fingerprint, true });
        cameras.insert(1, LumoraNVRChannel { QStringLiteral("cam3"), 0, fingerprint, false });
        return std::make_unique<LumoraNVRPlaybackEngine>(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("admin"), QStringLiteral("device-token"),
            fingerprint, cameras, kRecordingStart, kDayEnd, initial, Clock::system());
    }
};

// Seeks and waits until every source shows the asked second; no picture of the second before
// it (the server starts at the key frame before the asked time) may be shown.
void seekAndCheck(LumoraNVRPlaybackEngine &engine, std::vector<ShownLumas *> shown, quint32 second)
{
    SCOPED_TRACE(second);
    for (ShownLumas *s : shown)
        s->take();
    engine.seek(QDateTime::fromSecsSinceEpoch(second, Qt::UTC));
    const int wanted = expectedLuma(second);
    const int earlier = expectedLuma(second - 1);
    for (ShownLumas *s : shown) {
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto lumas = s->seen();
                return std::count_if(lumas.begin(), lumas.end(), [&](int l) { return near(l, wanted); }) >= 3;
            },
            30s))
            << "shown: " << ::testing::PrintToString(s->seen());
        const auto lumas = s->seen();
        const auto first = std::find_if(lumas.begin(), lumas.end(), [&](int l) { return near(l, wanted); });
        EXPECT_TRUE(std::none_of(first, lumas.end(), [&](int l) { return near(l, earlier); }))
            << "a picture before the asked second was shown";
    }
}

} // namespace

TEST(LumoraNVRPlaybackEngineServerTest, TwoCameras_ShowTheAskedSecondAfterEachSeek)
{
    Server server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    auto engine = server.engine();
    ShownLumas front, yard;
    front.attach(engine->channelSource(0));
    yard.attach(engine->channelSource(1));
    QList<quint32> reported;
    engine->setOnPositionChange([&](quint32 second) { reported << second; });

    // Two cameras: cam1 on its H.264 sub-stream, cam3 on its main stream; the second seek goes
    // over the open connections.
    engine->setActiveChannels({ 0, 1 });
    seekAndCheck(*engine, { &front, &yard }, kRecordingStart + 1203);
    seekAndCheck(*engine, { &front, &yard }, kRecordingStart + 5001);
    EXPECT_TRUE(
        waitUntil([&] { return !reported.isEmpty() && reported.last() >= kRecordingStart + 5001; }, 30s));

    // One camera at 1×: cam1's main stream, HEVC.
    engine->setActiveChannels({ 0 });
    seekAndCheck(*engine, { &front }, kRecordingStart + 7777);
    EXPECT_EQ(engine->channelSource(0)->status(), SourceStatus::live());
    engine->stop();
}

TEST(LumoraNVRPlaybackEngineServerTest, KeepsThePlaybackEngineContract)
{
    Server server;
    ASSERT_TRUE(server.start());
    PlaybackEngineConformance setup;
    setup.makeEngine = [&]() -> std::unique_ptr<PlaybackEngine> { return server.engine(); };
    setup.letItWork = [](PlaybackEngine &) { spinFor(1500ms); };
    checkPlaybackEngineConformance(setup);
}

// The position a fast stream claims is the recording time the server has reached, so the server
// must keep to start + elapsed × speed however long each send takes. On the simulator's virtual
// clock every send costs 5 ms (at 8× a picture is due every 12.5 ms); its trace tells which
// recorded second went out at which time of its clock.
TEST(LumoraNVRPlaybackEngineServerTest, At8x_TheServerKeepsRecordedTimeToElapsedTimesSpeed)
{
    Server server;
    ASSERT_TRUE(server.start({ QStringLiteral("--playback-trace"), QStringLiteral("--playback-virtual-clock"),
                               QStringLiteral("--playback-send-cost"), QStringLiteral("0.005") },
                             true))
        << server.peer.errorOutput().toStdString();
    auto engine = server.engine(kRecordingStart + 1000);
    engine->setPlaybackRate(8);
    engine->setActiveChannels({ 1 });

    std::optional<double> firstAt;
    double firstClock = 0;
    for (int second = 0; second < 24; ++second) {
        // The event loop runs meanwhile: the engine's session is what asks for the stream.
        std::optional<QString> line;
        waitUntil(
            [&] {
                line = server.peer.waitForLine(QStringLiteral("RTSP SENT"), 1ms);
                return line.has_value();
            },
            30s);
        ASSERT_TRUE(line) << "the simulator sent no more recorded seconds";
        const double at = PeerProcess::field(*line, QStringLiteral("at")).toDouble();
        const double clock = PeerProcess::field(*line, QStringLiteral("clock")).toDouble();
        if (!firstAt) {
            firstAt = at;
            firstClock = clock;
            continue;
        }
        // One picture (0.1 s of recording) of leeway.
        EXPECT_NEAR(at - *firstAt, (clock - firstClock) * 8, 0.11) << "at " << at << ", clock " << clock;
    }
    engine->stop();
}

// What a camera records (--playback-picture 1080p25): 1920x1080 pictures that carry their own
// second of the day in 20 blocks of 16 pixels along the top rows; a seek to a key frame's
// second shows that second.
TEST(LumoraNVRPlaybackEngineServerTest, WhatACameraRecords_ShowsTheAskedSecondIn1080p)
{
    Server server;
    // Cached in the temporary directory after the first run; the first takes a while.
    ASSERT_TRUE(server.start({ QStringLiteral("--playback-picture"), QStringLiteral("1080p25"),
                               QStringLiteral("--playback-warm"), QStringLiteral("20") }))
        << server.peer.errorOutput().toStdString();
    auto engine = server.engine(kRecordingStart + 12);
    NVRPlaybackChannelSource *source = engine->channelSource(1); // cam3: H.264
    engine->pause();
    engine->setActiveChannels({ 1 });
    EXPECT_TRUE(waitUntil(
        [&] { return test::secondShown(*source, QSize(1920, 1080)) == int((kRecordingStart + 12) % 86400); },
        60s))
        << "shows " << test::secondShown(*source, QSize(1920, 1080)).value_or(-1);
    engine->stop();
}
