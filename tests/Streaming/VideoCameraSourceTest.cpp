/*
 * Checks the contract every VideoCameraSource keeps, using FakeSource, a small subclass whose
 * state changes the tests drive by hand. Status, connection generation, audio format and talk
 * ability are published through their change signals only when a setter really changes them, and
 * each setter's return value says whether it did. Frame delivery is checked across threads:
 * FakeSource stores each decoded frame as the latest one before handing it to the sink, while the
 * main thread swaps sinks. Published records what a signal sent, in order, for the tests to
 * compare.
 */
#include "Streaming/VideoCameraSource.h"
#include "Model/TalkError.h"
#include "Streaming/AudioPlayerBox.h" // compiled here until the player lands
#include "Streaming/FrameSinkBox.h"
#include "Streaming/LatestFrameBox.h"
#include "support/TestSupport.h"

#include <atomic>
#include <thread>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// The smallest live source: what a real one does at the points the contract cares about, with
// its state changes driven by the test.
class FakeSource : public VideoCameraSource
{
public:
    // Goes through FrameSinkBox so the main thread can replace the sink while the decoder thread
    // is inside deliver(); the swap test expects each frame to reach exactly one sink, never both
    // or neither.
    void setFrameSink(FrameSink sink) override { m_sink.set(std::move(sink)); }
    std::optional<VideoFrame> latestFrame() const override { return m_latest.load(); }
    bool usesPlayoutBuffer() const override { return true; }
    void start() override
    {
        // A second start() on a running source changes nothing and begins no other stream; the
        // generation test calls start() twice and expects 1.
        if (m_running)
            return;
        m_running = true;
        setStatus(SourceStatus::connecting());
        // Each beginNewStream() raises the connection generation by one: start() gives 1,
        // reconnect() 2, and start() after stop() 3.
        beginNewStream();
    }
    // Clears the latest frame and the talk flag and goes idle, but leaves the connection
    // generation as it is, so the next start() counts on from it.
    void stop() override
    {
        m_running = false;
        m_latest.clear();
        setCanTalk(false);
        setStatus(SourceStatus::idle());
    }
    void setUseSubStream(bool) override { }
    void setListening(bool) override { }
    QCoro::Task<std::shared_ptr<TalkChannel>> openTalk() override
    {
        // The co_return below makes this a coroutine, so the error comes out of the returned task
        // when it is run rather than at the call.
        throw TalkError::notConnected();
        co_return std::shared_ptr<TalkChannel> {};
    }

    // What the decoder thread does with each frame.
    void decoded(const VideoFrame &frame)
    {
        // The frame becomes the latest before any sink sees it; in the other order a sink calling
        // latestFrame() could find the previous frame, which the swap test counts in notLatestYet.
        m_latest.store(frame);
        m_sink.deliver(frame);
    }
    // A new stream without stop(): only the generation moves, while status and the running flag
    // stay.
    void reconnect() { beginNewStream(); }

    using VideoCameraSource::setAudioFormat;
    using VideoCameraSource::setCanTalk;
    using VideoCameraSource::setConnectionGeneration;
    using VideoCameraSource::setStatus;

private:
    bool m_running = false;
    LatestFrameBox m_latest;
    FrameSinkBox m_sink;
};

// Records what a change signal published, in order (a signal without a value records Value{}).
template<typename Value>
struct Published
{
    template<typename Signal>
    Published(VideoCameraSource *source, Signal signal)
    {
        // The source is the context object, so the connection goes with it; the tests emit on the
        // receiver's thread, so each value is appended before the setter returns.
        QObject::connect(source, signal, source,
                         [this](auto... value) { values.push_back(Value { value... }); });
    }
    std::vector<Value> values;
};

// One row of the status table: the status already set, the one set next, and whether that second
// call counts as a change; name becomes the test's name.
struct StatusChange
{
    const char *name;
    SourceStatus from;
    SourceStatus to;
    bool published;
};

// Lets GoogleTest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const StatusChange &c, std::ostream *os)
{
    *os << c.name;
}

class StatusPublishing : public ::testing::TestWithParam<StatusChange>
{
};

TEST_P(StatusPublishing, OnlyARealChangeIsPublished)
{
    const StatusChange c = GetParam();
    FakeSource source;
    // Set before the recorder is connected, so only the change under test can be recorded.
    source.setStatus(c.from);
    Published<SourceStatus> published(&source, &VideoCameraSource::statusChanged);
    // The return value and the signal must agree: true with exactly one published value, false
    // with none, and the stored status is the new one either way.
    EXPECT_EQ(source.setStatus(c.to), c.published);
    ASSERT_EQ(published.values.size(), c.published ? 1u : 0u);
    EXPECT_EQ(source.status(), c.to);
    if (c.published)
        EXPECT_EQ(published.values.front(), c.to);
}

// Error statuses also compare by text: "unauthorized" over "unauthorized" is no change,
// "unauthorized" to "timed out" is one.
INSTANTIATE_TEST_SUITE_P(
    VideoCameraSource, StatusPublishing,
    ::testing::Values(StatusChange { "LiveOverLive", SourceStatus::live(), SourceStatus::live(), false },
                      StatusChange { "SameErrorText", SourceStatus::error("unauthorized"),
                                     SourceStatus::error("unauthorized"), false },
                      StatusChange { "OtherErrorText", SourceStatus::error("unauthorized"),
                                     SourceStatus::error("timed out"), true },
                      StatusChange { "ErrorToConnecting", SourceStatus::error("x"),
                                     SourceStatus::connecting(), true },
                      StatusChange { "LiveToStalled", SourceStatus::live(), SourceStatus::stalled(), true },
                      StatusChange { "IdleOverIdle", SourceStatus::idle(), SourceStatus::idle(), false }),
    [](const ::testing::TestParamInfo<StatusChange> &info) { return std::string(info.param.name); });

TEST(SourceStatus, BadgeWordsAndColours)
{
    using C = SourceStatus::BadgeColour;
    // An error's badge word is "error" whatever its text; the text itself is kept by errorText().
    const std::pair<SourceStatus, std::pair<const char *, C>> rows[] = {
        { SourceStatus::idle(), { "idle", C::grey } },
        { SourceStatus::connecting(), { "connecting", C::yellow } },
        { SourceStatus::live(), { "live", C::green } },
        { SourceStatus::stalled(), { "stalled", C::orange } },
        { SourceStatus::error("no route to host"), { "error", C::red } },
    };
    for (const auto &[status, badge] : rows) {
        EXPECT_EQ(status.badgeWord(), QString::fromUtf8(badge.first));
        EXPECT_EQ(status.badgeColour(), badge.second) << badge.first;
    }
    EXPECT_EQ(SourceStatus::error("no route to host").errorText(), QStringLiteral("no route to host"));
    // A default status is idle, and an error without text is still an error rather than idle.
    EXPECT_EQ(SourceStatus(), SourceStatus::idle());
    EXPECT_NE(SourceStatus::error(""), SourceStatus::idle());
}

// The generation grows once per stream set-up, is published only on a change, and survives stop().
TEST(VideoCameraSource, ConnectionGenerationGrowsPerStreamAndIsNeverReset)
{
    // Traced: start() gives 1, the second start() nothing, reconnect() 2, stop() keeps 2, start()
    // 3; setting 3 again returns false and publishes nothing, so exactly 1, 2, 3 are recorded.
    FakeSource source;
    Published<qint64> published(&source, &VideoCameraSource::connectionGenerationChanged);
    EXPECT_EQ(source.connectionGeneration(), 0);
    source.start();
    source.start(); // a running source ignores it
    EXPECT_EQ(source.connectionGeneration(), 1);
    source.reconnect();
    source.stop();
    EXPECT_EQ(source.connectionGeneration(), 2);
    source.start();
    EXPECT_EQ(source.connectionGeneration(), 3);
    EXPECT_FALSE(source.setConnectionGeneration(3));
    EXPECT_EQ(published.values, (std::vector<qint64> { 1, 2, 3 }));
}

TEST(VideoCameraSource, AudioFormatAndCanTalkPublishOnlyChanges)
{
    FakeSource source;
    Published<int> formats(&source, &VideoCameraSource::audioFormatChanged);
    Published<bool> talk(&source, &VideoCameraSource::canTalkChanged);
    // No format at first; muLaw, a repeat of it, aLaw and nullopt give three changes, the repeat
    // returning false without a signal, and clearing to nullopt counts as one.
    EXPECT_FALSE(source.audioFormat());
    EXPECT_TRUE(source.setAudioFormat(AudioFormat::muLaw(8000)));
    EXPECT_FALSE(source.setAudioFormat(AudioFormat::muLaw(8000)));
    EXPECT_TRUE(source.setAudioFormat(AudioFormat::aLaw(8000)));
    EXPECT_TRUE(source.setAudioFormat(std::nullopt));
    EXPECT_EQ(formats.values.size(), 3u);
    EXPECT_TRUE(source.setCanTalk(true));
    EXPECT_FALSE(source.setCanTalk(true));
    EXPECT_EQ(talk.values, std::vector<bool> { true });
}

TEST(VideoCameraSource, SourceThatCannotTalkFailsWithNotConnected)
{
    FakeSource source;
    try {
        // A 30 second limit; an exception other than TalkError leaves the test and fails it.
        test::runTask(source.openTalk(), 30s);
        FAIL() << "openTalk succeeded";
    } catch (const TalkError &error) {
        EXPECT_EQ(error.kind(), TalkError::Kind::notConnected);
        EXPECT_EQ(error.userText(), QStringLiteral("The camera's live view isn't connected."));
    }
}

// The decoder thread delivers while the main thread swaps sinks: each frame reaches exactly one
// sink, after it became the latest frame; stop() empties the latest frame. The decoder keeps
// delivering until it has seen the swap, so both sinks get frames however the threads are
// scheduled.
TEST(VideoCameraSource, FrameSinkIsSwappedSafelyWhileAnotherThreadDelivers)
{
    FakeSource source;
    std::atomic<int> first = 0, second = 0, notLatestYet = 0;
    // Builds a sink that counts into the given counter and checks that the frame it receives is
    // already the source's latest, comparing pictures; any mismatch bumps notLatestYet.
    auto sink = [&source, &notLatestYet](std::atomic<int> &count) {
        return [&source, &notLatestYet, &count](const VideoFrame &frame) {
            const auto latest = source.latestFrame();
            if (!latest || latest->picture != frame.picture)
                ++notLatestYet;
            ++count;
        };
    };
    source.setFrameSink(sink(first));
    constexpr int kFramesEachSide = 1000;
    // delivering lets the main thread wait until the first sink has had its 1000 frames; swapped
    // tells the decoder to leave its open-ended loop.
    std::atomic<bool> delivering = false, swapped = false;
    std::atomic<int> delivered = 0;
    std::thread decoder([&] {
        const auto deliver = [&] { source.decoded(VideoFrame::adopt(av_frame_alloc(), delivered++)); };
        for (int i = 0; i < kFramesEachSide; ++i)
            deliver();
        delivering = true;
        delivering.notify_one();
        // Still delivering while the swap happens, and for a while after it.
        while (!swapped)
            deliver();
        for (int i = 0; i < kFramesEachSide; ++i)
            deliver();
    });
    // Blocks while delivering is still false, so the swap happens only after the first sink's
    // share and while the decoder keeps delivering.
    delivering.wait(false);
    source.setFrameSink(sink(second));
    // Set after setFrameSink() returns, so the 1000 frames the decoder sends after seeing it all
    // go to the second sink.
    swapped = true;
    decoder.join();
    // The sum equals the frames made, so none was lost or counted twice across the swap.
    EXPECT_EQ(first + second, delivered);
    EXPECT_GE(first, kFramesEachSide);
    EXPECT_GE(second, kFramesEachSide);
    EXPECT_EQ(notLatestYet, 0);

    // With an empty sink a frame is only stored; the counts stay put and the frame stays the
    // latest until stop() clears it.
    source.setFrameSink({});
    source.decoded(VideoFrame::adopt(av_frame_alloc(), 0)); // nobody watches: only stored
    EXPECT_EQ(first + second, delivered);
    ASSERT_TRUE(source.latestFrame());
    source.stop();
    EXPECT_FALSE(source.latestFrame());
}

} // namespace
