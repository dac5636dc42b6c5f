/*
 * Tests the contracts that playback engines, backends and recorded channel sources share, using
 * the fake engine and fake backend from the support code plus a few broken doubles written here.
 * Each conformance check runs inside failuresOf, which turns its failures into messages. A test
 * then asserts that a conforming double yields no messages, or that a broken one yields the
 * expected messages. Other tests pin down the starting state of NVRPlaybackChannelSource, the
 * writes an engine may make to it, how PlaybackChannelSources owns and defers deleting sources,
 * and the call log the fake engine keeps.
 */
#include "Base/Error.h"
#include "Model/TalkError.h"
#include "Streaming/NVRPlaybackChannelSource.h"
#include "support/FakePlayback.h"
#include "support/PlaybackConformance.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest-spi.h>

using namespace daze;
using namespace daze::test;

namespace {

// Used as the day's start and as the first seek. playbackDayEnd adds 86399, so the fake backend
// logs 1765756799 as the day's end.
constexpr quint32 kDayStart = 1'765'670'400;

// With keepWorkingAfterStop set, the fake goes on reporting positions and touching sources after
// stop(). The test below expects exactly two failures from that.
PlaybackEngineConformance fakeEngineSetup(bool keepWorkingAfterStop = false)
{
    PlaybackEngineConformance setup;
    // The check may call this more than once. The flag is captured by value, so every engine it
    // makes gets the same setting.
    setup.makeEngine = [keepWorkingAfterStop]() -> std::unique_ptr<PlaybackEngine> {
        auto engine = std::make_unique<FakePlaybackEngine>(kDayStart, playbackDayEnd(kDayStart), kDayStart);
        engine->keepWorkingAfterStop = keepWorkingAfterStop;
        return engine;
    };
    setup.letItWork = [](PlaybackEngine &engine) {
        // The cast relies on the engine always being one that makeEngine above produced.
        auto &fake = static_cast<FakePlaybackEngine &>(engine);
        fake.restartChannels();
        // play(n) makes the fake report n positions while it isn't paused, as
        // FollowsTheModelsCalls shows for play(2).
        fake.play(3);
    };
    // Two distinct channel numbers for the check to drive.
    setup.channel = 2;
    setup.otherChannel = 5;
    return setup;
}

// The failure messages a check reported, without failing the test that runs it.
QStringList failuresOf(const std::function<void()> &check)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The reporter intercepts only failures raised on this thread, collecting them into
        // results. It is scoped, so normal reporting resumes at the closing brace, before the
        // messages are read.
        check();
    }
    QStringList messages;
    for (int i = 0; i < results.size(); ++i)
        messages.append(QString::fromUtf8(results.GetTestPartResult(i).message()));
    return messages;
}

} // namespace

TEST(NVRPlaybackChannelSource, StartsConnectingWithTheGateArmed)
{
    NVRPlaybackChannelSource source(7);
    EXPECT_EQ(source.cameraIndex(), 7);
    EXPECT_EQ(source.status(), SourceStatus::connecting());
    EXPECT_EQ(source.connectionGeneration(), 0);
    EXPECT_TRUE(source.awaitingKeyframe());
    EXPECT_FALSE(source.usesPlayoutBuffer());
    EXPECT_EQ(source.audioFormat(), std::nullopt);
    EXPECT_FALSE(source.canTalk());
    EXPECT_EQ(source.latestFrame(), std::nullopt);

    // Only a key frame passes the armed gate.
    const QByteArray unit = QByteArray::fromHex("0000000141888480");
    // ingest returns false when the gate turns the unit away.
    EXPECT_FALSE(source.ingest(unit, false, NVRPlaybackChannelSource::Codec::h264));
    EXPECT_TRUE(source.awaitingKeyframe());

    // The tile's calls change nothing: the engine drives the channel.
    source.start();
    source.setUseSubStream(true);
    source.setListening(true);
    source.stop();
    // None of the four calls above moved the status away from connecting.
    EXPECT_EQ(source.status(), SourceStatus::connecting());

    try {
        // On a recorded channel, openTalk must throw TalkError with kind notConnected. Reaching
        // ADD_FAILURE means it returned normally.
        runTask(source.openTalk());
        ADD_FAILURE() << "a recorded channel opened talk";
    } catch (const TalkError &error) {
        EXPECT_EQ(error.kind(), TalkError::Kind::notConnected);
    }
}

TEST(NVRPlaybackChannelSource, TheEngineWritesStatusGenerationAndGate)
{
    NVRPlaybackChannelSource source(0);
    QSignalSpy statuses(&source, &VideoCameraSource::statusChanged);
    QSignalSpy generations(&source, &VideoCameraSource::connectionGenerationChanged);
    // Each new stream bumps the generation from 0 to 1 and emits connectionGenerationChanged once.
    EXPECT_EQ(source.beginNewStream(), 1);
    source.setAwaitingKeyframe(false);
    EXPECT_FALSE(source.awaitingKeyframe());
    source.setAwaitingKeyframe(true);
    EXPECT_TRUE(source.setStatus(SourceStatus::error(QStringLiteral("The NVR didn't answer in time."))));
    // setStatus returns whether the status changed. An equal error with the same text returns
    // false and emits nothing, so the spy sees two changes: error, then idle.
    EXPECT_FALSE(source.setStatus(SourceStatus::error(QStringLiteral("The NVR didn't answer in time."))));
    EXPECT_TRUE(source.setStatus(SourceStatus::idle()));
    EXPECT_EQ(statuses.count(), 2);
    EXPECT_EQ(generations.count(), 1);
    // setStatus leaves the gate alone; it was last armed two calls earlier.
    EXPECT_TRUE(source.awaitingKeyframe());
}

TEST(PlaybackEngineConformance, TheFakeEngineKeepsTheContract)
{
    const QStringList failures = failuresOf([] { checkPlaybackEngineConformance(fakeEngineSetup()); });
    // The messages are joined into the assertion text, so a failing run shows what the check
    // found.
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

TEST(PlaybackEngineConformance, CatchesAnEngineThatGoesOnAfterStop)
{
    const QStringList failures = failuresOf([] { checkPlaybackEngineConformance(fakeEngineSetup(true)); });
    // Exactly two: one for positions and one for sources after stop().
    EXPECT_EQ(failures.size(), 2) << failures.join(u'\n').toStdString();
    EXPECT_TRUE(failures.join(u'\n').contains(QStringLiteral("a position was reported after stop()")));
    EXPECT_TRUE(failures.join(u'\n').contains(QStringLiteral("a source was touched after stop()")));
}

namespace {
// Makes a new source at every call and never deletes the old ones: the fault the check exists for.
class ForgetfulEngine final : public PlaybackEngine
{
public:
    void setOnPositionChange(PositionHandler handler) override { m_onPosition = std::move(handler); }
    NVRPlaybackChannelSource *channelSource(int channel) override
    {
        // A fresh source on every call, even for the same channel. removeChannelSource does
        // nothing with it.
        return new NVRPlaybackChannelSource(channel, this);
    }
    void removeChannelSource(int) override { }
    void setActiveChannels(QSet<int>) override { }
    void stop() override { m_stopped = true; }
    void seek(QDateTime) override { }
    void pause() override { }
    void resume() override { }
    void setPlaybackRate(double) override { }
    void tick()
    {
        // Reports only before stop(), so this double trips the source checks and not the
        // after-stop position check.
        if (!m_stopped && m_onPosition)
            m_onPosition(1);
    }

private:
    PositionHandler m_onPosition;
    bool m_stopped = false;
};
} // namespace

TEST(PlaybackEngineConformance, CatchesAnEngineThatForgetsItsSources)
{
    PlaybackEngineConformance setup;
    // Built by hand because it isn't a FakePlaybackEngine; channel and otherChannel keep their
    // defaults.
    setup.makeEngine = [] { return std::make_unique<ForgetfulEngine>(); };
    setup.letItWork = [](PlaybackEngine &engine) { static_cast<ForgetfulEngine &>(engine).tick(); };
    const QString failures = failuresOf([&] { checkPlaybackEngineConformance(setup); }).join(u'\n');
    EXPECT_TRUE(failures.contains(QStringLiteral("made a new source"))) << failures.toStdString();
    EXPECT_TRUE(failures.contains(QStringLiteral("never deleted"))) << failures.toStdString();
    // Its speed reaches no source either.
    EXPECT_TRUE(failures.contains(QStringLiteral("a shown source decodes every picture at 32x")))
        << failures.toStdString();
}

TEST(PlaybackChannelSources, OneSourcePerChannelParentedToItsOwner)
{
    QObject owner;
    PlaybackChannelSources sources(&owner);
    EXPECT_EQ(sources.find(3), nullptr);
    // obtain creates the source on first use, parents it to the owner, and returns that same
    // pointer on later calls.
    NVRPlaybackChannelSource *source = sources.obtain(3);
    EXPECT_EQ(source->parent(), &owner);
    EXPECT_EQ(sources.obtain(3), source);
    EXPECT_EQ(sources.find(3), source);
    // Removing a channel that has no source is a no-op, leaving one source.
    sources.remove(4);
    EXPECT_EQ(sources.all().size(), 1);
    const QPointer<NVRPlaybackChannelSource> removed = source;
    // Removal forgets the source at once, so find returns null, but only schedules its deletion.
    sources.remove(3);
    EXPECT_EQ(sources.find(3), nullptr);
    EXPECT_FALSE(removed.isNull()) << "deleted at once, under a tile that may still paint it";
    // Runs the deferred deletion; waitUntil then allows for it to take more than one loop turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waitUntil([&] { return removed.isNull(); }));
}

TEST(PlaybackBackendChecks, TheFakeBackendKeepsTheContract)
{
    FakePlaybackBackend prepared;
    QStringList failures
        = failuresOf([&] { checkBackendMakesEnginesOnlyWhilePrepared(prepared, kDayStart); });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    // Both the first and last logged calls are makeEngine(start, start + 86399, start).
    EXPECT_EQ(prepared.calls().first(), QStringLiteral("makeEngine(1765670400, 1765756799, 1765670400)"));
    EXPECT_EQ(prepared.calls().last(), QStringLiteral("makeEngine(1765670400, 1765756799, 1765670400)"));

    FakePlaybackBackend unreachable;
    unreachable.unreachable = true;
    // Unreachable, with a prepare failure and a segment stored under the null camera id. The check
    // expects empty answers even so.
    unreachable.prepareFailure = std::make_exception_ptr(Error(QStringLiteral("No route to the recorder.")));
    unreachable.segmentsByCamera.insert(QUuid(), { { kDayStart, kDayStart + 60 } });
    CameraConfig camera;
    camera.name = QStringLiteral("Gate");
    failures = failuresOf([&] { checkUnreachableBackendAnswersEmpty(unreachable, camera, kDayStart); });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    // The check leaves the backend torn down.
    EXPECT_TRUE(unreachable.isTornDown());
}

TEST(PlaybackBackendChecks, CatchAnEngineWithoutAConnection)
{
    // A backend that hands out engines whatever its state: the fault the null rule mends.
    class Careless final : public PlaybackBackend
    {
    public:
        QCoro::Task<QTimeZone> prepare() override { co_return QTimeZone::utc(); }
        QCoro::Task<QSet<int>> recordingDays(int, int, QTimeZone) override { co_return QSet<int> {}; }
        QCoro::Task<QList<PlaybackSegment>> segments(CameraConfig, quint32, quint32) override
        {
            co_return QList<PlaybackSegment> {};
        }
        QCoro::Task<QList<PlaybackEvent>> events(CameraConfig, quint32, quint32) override
        {
            co_return QList<PlaybackEvent> {};
        }
        QCoro::Task<std::optional<QByteArray>> snapshot(CameraConfig, PlaybackEvent,
                                                        std::shared_ptr<const Cancellation>) override
        {
            co_return std::optional<QByteArray> {};
        }
        // Hands out engines with no regard to prepare() or teardown(), so the check must report
        // both.
        std::unique_ptr<PlaybackEngine> makeEngine(quint32 start, quint32 end, quint32 seek) override
        {
            return std::make_unique<FakePlaybackEngine>(start, end, seek);
        }
        std::optional<int> channel(const CameraConfig &) const override { return 0; }
        void teardown() override { }
    } careless;
    const QString failures
        = failuresOf([&] { checkBackendMakesEnginesOnlyWhilePrepared(careless, kDayStart); }).join(u'\n');
    EXPECT_TRUE(failures.contains(QStringLiteral("an engine before prepare()"))) << failures.toStdString();
    EXPECT_TRUE(failures.contains(QStringLiteral("an engine after teardown()"))) << failures.toStdString();
}

TEST(FakePlaybackEngine, FollowsTheModelsCalls)
{
    FakePlaybackBackend backend;
    // The default CameraConfig maps to channel 4, which the call log below confirms as
    // channelSource(4).
    backend.channelsByCamera.insert(QUuid(), 4);
    runTask(backend.prepare());
    std::unique_ptr<PlaybackEngine> engine
        = backend.makeEngine(kDayStart, playbackDayEnd(kDayStart), kDayStart);
    ASSERT_NE(engine, nullptr);
    auto *fake = static_cast<FakePlaybackEngine *>(engine.get());
    QList<quint32> positions;
    engine->setPlaybackRate(4);
    engine->setOnPositionChange([&](quint32 position) { positions.append(position); });
    engine->pause();
    engine->channelSource(*backend.channel(CameraConfig {}));
    engine->setActiveChannels({ 4 });
    fake->play(2);
    // Paused, play(2) must report nothing.
    EXPECT_TRUE(positions.isEmpty()) << "a paused engine reported a position";
    // Logged as seek(1765670395). The positions after resume start at kDayStart + 1, so the fake
    // holds the position at the day's start rather than five seconds before it.
    engine->seek(QDateTime::fromSecsSinceEpoch(kDayStart - 5));
    engine->resume();
    fake->play(2);
    EXPECT_EQ(positions, (QList<quint32> { kDayStart + 1, kDayStart + 2 }));
    engine->stop();
    // Only PlaybackEngine calls are logged; the fake's own play() calls are not.
    EXPECT_EQ(fake->calls(),
              (QStringList { "setPlaybackRate(4)", "setOnPositionChange", "pause", "channelSource(4)",
                             "setActiveChannels(4)", "seek(1765670395)", "resume", "stop" }));
    EXPECT_EQ(backend.engines().size(), 1);
    engine.reset();
    // The backend keeps a handle to each engine it made, which becomes null once the engine is
    // destroyed.
    EXPECT_TRUE(backend.engines().first().isNull());
}
