/*
 * Unit tests for DualLensCameraSource, built over two FakeLens objects that the fixture hands to
 * it. Each fake writes every start, stop, stream, listen and talk request into one shared
 * QStringList, so tests can check both the order and the target of each operation. Tests drive the
 * fakes' status, generation, audio and talk state directly. They push frames into whatever sink
 * the dual source installed, then check the combined status, the published signals and the
 * composed pictures. A ManualClock given to the source controls time during composition.
 */
#include "Streaming/DualLensCameraSource.h"
#include "Model/TalkError.h"
#include "Streaming/FrameSinkBox.h"
#include "support/LensTestFrames.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QStringList>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Fixed format of 8000 Hz with 320-sample chunks, which is 40 ms each; send and end complete at
// once.
struct FakeTalkChannel : TalkChannel
{
    double sampleRate() const override { return 8000; }
    int chunkSamples() const override { return 320; }
    QCoro::Task<> send(std::vector<int16_t>) override { co_return; }
    QCoro::Task<> end() override { co_return; }
};

// A lens whose state the test sets; it records what the dual-lens source asks of it.
class FakeLens : public VideoCameraSource
{
public:
    // The call list is not owned. In the fixture it outlives the lenses because `calls` is
    // declared before `source`, which owns them.
    FakeLens(QString name, QStringList *calls)
        : m_name(std::move(name))
        , m_calls(calls)
    { }

    // Counts installs, so a test can prove the dual source sets each lens's sink once and never
    // replaces it.
    void setFrameSink(FrameSink sink) override
    {
        ++sinkSets;
        m_sink.set(std::move(sink));
    }
    // Lenses never report a frame of their own, so any latestFrame a test sees comes from the
    // composite.
    std::optional<VideoFrame> latestFrame() const override { return std::nullopt; }
    bool usesPlayoutBuffer() const override { return true; }
    void start() override { m_calls->append(m_name + " start"); }
    void stop() override { m_calls->append(m_name + " stop"); }
    void setUseSubStream(bool sub) override { m_calls->append(m_name + (sub ? " sub" : " main")); }
    void setListening(bool on) override { m_calls->append(m_name + (on ? " listen" : " mute")); }
    // The request is logged before the check, so a refused attempt still appears in the call list.
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        m_calls->append(m_name + " talk");
        if (!canTalk())
            throw TalkError::notConnected();
        co_return std::make_shared<FakeTalkChannel>();
    }

    // Stands in for decoder output by delivering through the sink the dual source installed.
    void decoded(const VideoFrame &frame) { m_sink.deliver(frame); }

    using VideoCameraSource::setAudioFormat;
    using VideoCameraSource::setCanTalk;
    using VideoCameraSource::setConnectionGeneration;
    using VideoCameraSource::setStatus;

    int sinkSets = 0;

private:
    QString m_name;
    QStringList *m_calls;
    FrameSinkBox m_sink;
};

class DualLensTest : public ::testing::Test
{
protected:
    // Raw pointers are taken before ownership moves into the source, and they stay valid as long
    // as `source` lives. Index 0 is "first".
    DualLensTest()
    {
        auto firstLens = std::make_unique<FakeLens>("first", &calls);
        auto secondLens = std::make_unique<FakeLens>("second", &calls);
        first = firstLens.get();
        second = secondLens.get();
        source = std::make_unique<DualLensCameraSource>(
            CameraConfig {},
            std::array<std::unique_ptr<VideoCameraSource>, 2> { std::move(firstLens), std::move(secondLens) },
            true, clock);
    }

    // Declared before `source`, so the clock and the call list are destroyed after the source that
    // uses them.
    ManualClock clock;
    QStringList calls;
    FakeLens *first = nullptr;
    FakeLens *second = nullptr;
    std::unique_ptr<DualLensCameraSource> source;
};

struct CombinedCase
{
    const char *name;
    SourceStatus first, second, expected;
};

void PrintTo(const CombinedCase &c, std::ostream *os)
{
    *os << c.name;
}

class CombinedStatus : public ::testing::TestWithParam<CombinedCase>
{
};

TEST_P(CombinedStatus, FollowsTheLensRules)
{
    const CombinedCase c = GetParam();
    EXPECT_EQ(DualLensCameraSource::combined(c.first, c.second), c.expected);
}

const SourceStatus kIdle = SourceStatus::idle();
const SourceStatus kConnecting = SourceStatus::connecting();
const SourceStatus kLive = SourceStatus::live();
const SourceStatus kStalled = SourceStatus::stalled();

// This table shows the rules: any error wins and is prefixed with the lens number, and the first
// lens is named when both fail. Stalled beats live or idle, connecting beats live, and live paired
// with idle reads as connecting.
INSTANTIATE_TEST_SUITE_P(
    DualLensCameraSource, CombinedStatus,
    ::testing::Values(CombinedCase { "FirstInError", SourceStatus::error("unauthorized"), kLive,
                                     SourceStatus::error("Lens 1: unauthorized") },
                      CombinedCase { "SecondInError", kStalled, SourceStatus::error("no such stream"),
                                     SourceStatus::error("Lens 2: no such stream") },
                      CombinedCase { "BothInErrorNamesTheFirst", SourceStatus::error("a"),
                                     SourceStatus::error("b"), SourceStatus::error("Lens 1: a") },
                      CombinedCase { "BothLive", kLive, kLive, kLive },
                      CombinedCase { "BothIdle", kIdle, kIdle, kIdle },
                      CombinedCase { "FirstStalledSecondLive", kStalled, kLive, kStalled },
                      CombinedCase { "IdleAndStalled", kIdle, kStalled, kStalled },
                      CombinedCase { "IdleAndConnecting", kIdle, kConnecting, kConnecting },
                      CombinedCase { "IdleAndLive", kLive, kIdle, kConnecting },
                      CombinedCase { "ConnectingAndLive", kConnecting, kLive, kConnecting }),
    [](const ::testing::TestParamInfo<CombinedCase> &info) { return std::string(info.param.name); });

// The derived config keeps host, port, login, TLS and ONVIF port. It adds " (lens 2)" to the name,
// takes the second lens's paths as its transport and clears secondLens, so it is not itself
// dual-lens.
TEST(DualLensCameraSource, SecondLensRecordKeepsTheEndpointAndLogin)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = "Yard";
    camera.host = "10.0.0.9";
    camera.port = 8554;
    camera.username = "admin";
    camera.transport = DirectRTSP { "lens0/main", "lens0/sub" };
    camera.useTLS = true;
    camera.onvifPort = 8000;
    camera.secondLens = LensStreams { "lens1/main", "lens1/sub" };

    const CameraConfig lens = DualLensCameraSource::secondLensConfig(camera, *camera.secondLens);
    CameraConfig expected = camera;
    expected.name = "Yard (lens 2)";
    expected.transport = DirectRTSP { "lens1/main", "lens1/sub" };
    expected.secondLens.reset();
    EXPECT_EQ(lens, expected);
}

// The source publishes the combined status, the summed generation and the first lens's audio
// and talk, each only when it changes.
TEST_F(DualLensTest, PublishesWhatTheLensesPublish)
{
    std::vector<SourceStatus> statuses;
    std::vector<qint64> generations;
    QObject::connect(source.get(), &VideoCameraSource::statusChanged,
                     [&](const SourceStatus &status) { statuses.push_back(status); });
    QObject::connect(source.get(), &VideoCameraSource::connectionGenerationChanged,
                     [&](qint64 generation) { generations.push_back(generation); });

    // Trace: first connecting with second idle gives connecting, which is published; the next two
    // calls still combine to connecting, so nothing is published; both live publishes live; each
    // different error text publishes again.
    first->setStatus(kConnecting);
    second->setStatus(kConnecting); // still connecting: nothing new
    first->setStatus(kLive);
    second->setStatus(kLive);
    second->setStatus(SourceStatus::error("connection refused"));
    second->setStatus(SourceStatus::error("timed out"));
    EXPECT_EQ(
        statuses,
        (std::vector<SourceStatus> { kConnecting, kLive, SourceStatus::error("Lens 2: connection refused"),
                                     SourceStatus::error("Lens 2: timed out") }));
    EXPECT_EQ(source->status(), SourceStatus::error("Lens 2: timed out"));

    // The generation is the sum: 1+0=1, then 1+1=2, then 1+2=3, each one published.
    first->setConnectionGeneration(1);
    second->setConnectionGeneration(1);
    second->setConnectionGeneration(2);
    EXPECT_EQ(generations, (std::vector<qint64> { 1, 2, 3 }));
    EXPECT_EQ(source->connectionGeneration(), 3);

    // The second lens's audio and talk are ignored; only the first lens's are reflected.
    second->setAudioFormat(AudioFormat::muLaw(8000));
    second->setCanTalk(true);
    EXPECT_FALSE(source->audioFormat());
    EXPECT_FALSE(source->canTalk());
    first->setAudioFormat(AudioFormat::aLaw(8000));
    first->setCanTalk(true);
    EXPECT_EQ(source->audioFormat(), AudioFormat::aLaw(8000));
    EXPECT_TRUE(source->canTalk());
}

// Start, stop and the stream choice go to both lenses in order; sound to the first lens only.
TEST_F(DualLensTest, RoutesOperationsToTheLenses)
{
    // Each operation reaches the first lens before the second. Listening never reaches the second
    // lens.
    source->start();
    source->setUseSubStream(false);
    source->setListening(true);
    source->setListening(false);
    source->stop();
    EXPECT_EQ(calls,
              (QStringList { "first start", "second start", "first main", "second main", "first listen",
                             "first mute", "first stop", "second stop" }));
    // Reflects the last stream choice passed in.
    EXPECT_FALSE(source->useSubStream());
}

TEST_F(DualLensTest, TalksThroughTheFirstLens)
{
    // canTalk starts false, so the first lens throws and the TalkError comes out of the dual
    // source's task.
    EXPECT_THROW(runTask(source->openTalk(), 30s), TalkError);
    first->setCanTalk(true);
    EXPECT_TRUE(runTask(source->openTalk(), 30s));
    // The second lens is never asked to talk.
    EXPECT_EQ(calls, (QStringList { "first talk", "first talk" }));
}

// The lenses' pictures reach the tile's sink composed, become the latest frame, and are gone
// after stop() or a change of stream; the lenses' sinks were set once and never replaced.
TEST_F(DualLensTest, ComposesTheLensPicturesForTheTile)
{
    // The sink may be called off the test thread, hence the atomic counter and the lock around
    // `last`.
    std::atomic<int> count = 0;
    std::optional<VideoFrame> last;
    std::mutex lock;
    source->setFrameSink([&](const VideoFrame &frame) {
        std::lock_guard guard(lock);
        last = frame;
        ++count;
    });

    // The second lens alone already yields a composite; waitForCompositions makes it finish before
    // the next step.
    second->decoded(yuvFrame(640, 360, kBlue));
    source->waitForCompositions();
    // Moves the source's clock between the two lens deliveries.
    clock.advance(10ms);
    first->decoded(yuvFrame(1280, 720, kRed));
    source->waitForCompositions();
    // One composite for each delivered lens frame: 2.
    ASSERT_EQ(count, 2);
    {
        std::lock_guard guard(lock);
        // 1280x720 beside 640x360 gives 2560x720, the second lens scaled up to fill the right
        // half. The points (640,360) and (1920,360) are the centres of the two halves.
        EXPECT_EQ(last->width(), 2560);
        EXPECT_EQ(last->height(), 720);
        EXPECT_PRED2(near, sampleAt(*last, 640, 360), kRed);
        EXPECT_PRED2(near, sampleAt(*last, 1920, 360), kBlue);
        ASSERT_TRUE(source->latestFrame());
        // The latest frame shares the picture the sink received.
        EXPECT_EQ(source->latestFrame()->picture, last->picture);
    }

    // stop() clears the latest frame, but the fake lenses keep delivering, and a new lens frame
    // composes again. A change of stream clears it once more.
    source->stop();
    EXPECT_FALSE(source->latestFrame());
    first->decoded(yuvFrame(1280, 720, kRed));
    source->waitForCompositions();
    ASSERT_TRUE(source->latestFrame());
    source->setUseSubStream(true);
    EXPECT_FALSE(source->latestFrame());
    // Sinks were installed once and kept through stop and the stream change.
    EXPECT_EQ(first->sinkSets, 1);
    EXPECT_EQ(second->sinkSets, 1);
}

} // namespace
