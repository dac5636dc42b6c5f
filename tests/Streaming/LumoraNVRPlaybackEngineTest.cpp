/*
 * Tests the Lumora playback engine with fake per-channel sessions on a virtual clock, so that each
 * test checks the exact calls the engine makes and the seconds it reports. The fixture installs a
 * session factory that records each request's parameters and hands back a FakeSession, which
 * appends every call to one shared log. Tests then read that log with take(), set a session's
 * feedPosition to stand for where its stream has got to, and advance the clock so the engine's
 * position poll runs.
 */
#include "Streaming/LumoraNVRPlaybackEngine.h"

#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace daze;
using namespace daze::test;

namespace {

constexpr quint32 kDayStart = 1717977600; // 2024-06-10 00:00:00 UTC
// The day's last second; logs and reported values are offsets from kDayStart, so this shows up as
// 86399.
constexpr quint32 kDayEnd = kDayStart + 86399;

// Writes every call into the shared log as "<channel><sub|main>: call(args)".
class FakeSession final : public LumoraPlaybackChannelSession
{
public:
    // The name is the channel plus the stream asked for: channel 0 with a sub-stream preference
    // logs as "0sub".
    FakeSession(int channel, bool sub, QStringList &log)
        : m_name(QString::number(channel) + (sub ? QStringLiteral("sub") : QStringLiteral("main")))
        , m_log(log)
    { }

    // Logs the position as an offset and appends ",preview" only for preview plays: play(kDayStart
    // + 130.5, 8, false) logs "play(130.5,8)".
    void play(double position, double scale, bool previewOnly) override
    {
        write(
            QStringLiteral("play(%1,%2%3)")
                .arg(seconds(position), number(scale), previewOnly ? QStringLiteral(",preview") : QString()));
    }
    void pause() override { write(QStringLiteral("pause")); }
    void resume(double scale, double at) override
    {
        write(QStringLiteral("resume(%1,%2)").arg(number(scale), seconds(at)));
    }
    void changeSpeed(double scale, double at) override
    {
        write(QStringLiteral("changeSpeed(%1,%2)").arg(number(scale), seconds(at)));
    }
    void close() override
    {
        write(QStringLiteral("close"));
        closed = true;
    }
    // Empty until a test sets feedPosition, which is how a test keeps the poll from reporting
    // anything.
    std::optional<double> position() const override { return feedPosition; }

    std::optional<double> feedPosition;
    bool closed = false;

private:
    static QString number(double value) { return QString::number(value); }
    // Seconds from the day's start, which keeps the log readable.
    static QString seconds(double position) { return QString::number(position - kDayStart); }
    // Every entry goes into the fixture's log through the reference, so calls from all channels
    // interleave in the order the engine made them.
    void write(const QString &call) { m_log << m_name + QStringLiteral(": ") + call; }

    QString m_name;
    QStringList &m_log;
};

// Port and fingerprint are fixed; only hasSub differs, and it decides whether the camera offers a
// sub-stream.
LumoraNVRChannel camera(const QString &id, bool hasSub)
{
    return LumoraNVRChannel { id, 8443, QStringLiteral("AA:BB"), hasSub };
}

struct EngineFixture
{
    VirtualClock clock;
    QStringList log;
    // Owns every session ever made, closed ones included, so raw pointers the engine holds never
    // dangle. The engine is declared last so it is destroyed first, while these sessions and the
    // log are still alive.
    std::vector<std::unique_ptr<FakeSession>> sessions;
    // The parameters of each session request, in the order the engine asked for them.
    std::vector<LumoraPlaybackSession::Parameters> made;
    // Reported seconds, stored as offsets from the day start.
    QList<quint32> reported;
    std::unique_ptr<LumoraNVRPlaybackEngine> engine;

    // Channel 0: a camera with a sub-stream; 1: without; 2: with; 4: without.
    explicit EngineFixture(quint32 initial = kDayStart + 100)
    {
        QHash<int, LumoraNVRChannel> cameras;
        cameras.insert(0, camera(QStringLiteral("front"), true));
        cameras.insert(1, camera(QStringLiteral("yard"), false));
        cameras.insert(2, camera(QStringLiteral("gate"), true));
        cameras.insert(4, camera(QStringLiteral("drive"), false));
        // The default start of kDayStart + 100 is why first plays log as play(100,1).
        engine = std::make_unique<LumoraNVRPlaybackEngine>(
            QStringLiteral("127.0.0.1"), 8322, QStringLiteral("admin"), QStringLiteral("device-token"),
            QStringLiteral("AA:BB"), cameras, kDayStart, kDayEnd, initial, clock);
        // Returns a raw pointer while the vector keeps ownership; the FakeSession's name comes
        // from the channel and preferSubStream.
        engine->setSessionFactory([this](const LumoraNVRPlaybackEngine::SessionRequest &request) {
            made.push_back(request.parameters);
            sessions.push_back(
                std::make_unique<FakeSession>(request.channel, request.parameters.preferSubStream, log));
            return sessions.back().get();
        });
        engine->setOnPositionChange([this](quint32 second) { reported << second - kDayStart; });
    }
    // Stops the engine before draining the clock, so no poll is still queued when the members go.
    ~EngineFixture()
    {
        engine->stop();
        clock.drain();
    }

    // The cast holds because every session the factory hands out is a FakeSession.
    FakeSession *sessionOf(int channel) const { return static_cast<FakeSession *>(engine->session(channel)); }

    // Clears the log as it returns it, so the next check sees only later calls.
    QStringList take() { return std::exchange(log, {}); }
};

} // namespace

// The fixture has no channel 3, so nothing opens and the active set stays empty, yet polling still
// runs.
TEST(LumoraNVRPlaybackEngineTest, UnknownChannel_OpensNothingButThePollRuns)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 3 });
    EXPECT_TRUE(f.log.isEmpty());
    EXPECT_TRUE(f.engine->activeChannels().isEmpty());
    EXPECT_TRUE(f.engine->isPolling());
}

TEST(LumoraNVRPlaybackEngineTest, Sessions_AreMadeWithTheServerAndThePin)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 1 });
    ASSERT_EQ(f.made.size(), 1u);
    const auto &p = f.made[0];
    EXPECT_EQ(p.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(p.port, 8322);
    EXPECT_EQ(p.username, QStringLiteral("admin"));
    EXPECT_EQ(p.token, QStringLiteral("device-token"));
    EXPECT_EQ(p.fingerprint, QStringLiteral("AA:BB"));
    EXPECT_EQ(p.camera.cameraID, QStringLiteral("yard"));
    // Channel 1 has no sub-stream, and with a single channel at 1× the engine asks for the main
    // stream.
    EXPECT_FALSE(p.preferSubStream);
    EXPECT_EQ(f.take(), QStringList { QStringLiteral("1main: play(100,1)") });
}

TEST(LumoraNVRPlaybackEngineTest, RateToEight_ReopensSubStreamCamerasAndChangesTheSpeedOfTheOthers)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 0 });
    f.engine->setPlaybackRate(4);
    f.take();
    f.sessionOf(0)->feedPosition = kDayStart + 130.5;
    // Channel 0 has a sub-stream: at 8× its main session closes and a sub session plays from the
    // fed position, 130.5.
    f.engine->setPlaybackRate(8);
    EXPECT_EQ(f.take(),
              (QStringList { QStringLiteral("0main: close"), QStringLiteral("0sub: play(130.5,8)") }));
    EXPECT_TRUE(f.engine->subStreams());

    EngineFixture g;
    g.engine->setActiveChannels({ 1 });
    g.engine->setPlaybackRate(4);
    g.take();
    g.sessionOf(1)->feedPosition = kDayStart + 140;
    g.engine->setPlaybackRate(8);
    // Channel 1 has no sub-stream, so it gets changeSpeed at its fed position, 140.
    EXPECT_EQ(g.take(), QStringList { QStringLiteral("1main: changeSpeed(8,140)") })
        << "a camera without a sub-stream keeps its session";
}

TEST(LumoraNVRPlaybackEngineTest, TwoChannels_SpeedChangesOnlyChangeSpeed)
{
    EngineFixture f;
    // With two channels, both sessions already ask for sub-streams, so a rate change is only a
    // speed change at the start position, 100, since no position was fed.
    f.engine->setActiveChannels({ 0, 1 });
    f.take();
    for (double rate : { 32.0, 1.0 }) {
        f.engine->setPlaybackRate(rate);
        const QStringList calls = f.take();
        ASSERT_EQ(calls.size(), 2) << calls.join(u'|').toStdString();
        for (const QString &call : calls)
            EXPECT_TRUE(call.endsWith(QStringLiteral(": changeSpeed(%1,100)").arg(rate)))
                << call.toStdString();
    }
}

TEST(LumoraNVRPlaybackEngineTest, OneToTwoChannels_ReopensEverySession)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 1 });
    f.take();
    f.engine->setActiveChannels({ 1, 2 });
    // With two channels every session reopens on the sub-stream, even channel 1, which has none.
    EXPECT_EQ(f.take(),
              (QStringList { QStringLiteral("1main: close"), QStringLiteral("1sub: play(100,1)"),
                             QStringLiteral("2sub: play(100,1)") }));
    // A session's preference is the engine's choice; it is the session that falls back to main.
    f.engine->setActiveChannels({ 2 });
    // Back to a single channel at 1×, channel 2 returns to its main stream.
    EXPECT_EQ(f.take(),
              (QStringList { QStringLiteral("1sub: close"), QStringLiteral("2sub: close"),
                             QStringLiteral("2main: play(100,1)") }));
}

TEST(LumoraNVRPlaybackEngineTest, Rate_IsClampedAndTheSameRateSendsNothing)
{
    struct Row
    {
        double asked;
        double scale;
    };
    // Each row gives an asked rate and the scale it becomes: 64 is capped at 32, 0.1 is raised to
    // 0.25, and 2 is kept.
    for (const Row &row : { Row { 64, 32 }, Row { 0.1, 0.25 }, Row { 2, 2 } }) {
        EngineFixture f;
        f.engine->setActiveChannels({ 1 });
        f.engine->setPlaybackRate(row.asked);
        EXPECT_EQ(f.engine->scale(), row.scale);
        f.take();
        f.engine->setPlaybackRate(row.asked);
        EXPECT_TRUE(f.take().isEmpty());
    }
}

TEST(LumoraNVRPlaybackEngineTest, Seek_IsClampedToTheDayAndReportedAtOnce)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 1 });
    f.take();
    f.engine->seek(QDateTime::fromSecsSinceEpoch(kDayStart - 50, Qt::UTC));
    f.engine->seek(QDateTime::fromSecsSinceEpoch(qint64(kDayEnd) + 50, Qt::UTC));
    f.engine->seek(QDateTime::fromSecsSinceEpoch(qint64(kDayEnd) + 60, Qt::UTC));
    // Both late seeks clamp to 86399, so that second is reported only once, yet each seek still
    // sends its own play.
    EXPECT_EQ(f.reported, (QList<quint32> { 0, 86399 })) << "the same second is reported once";
    EXPECT_EQ(f.take(),
              (QStringList { QStringLiteral("1main: play(0,1)"), QStringLiteral("1main: play(86399,1)"),
                             QStringLiteral("1main: play(86399,1)") }));
}

TEST(LumoraNVRPlaybackEngineTest, Paused_SeeksAndNewSessionsPreviewAndARateChangeWaitsForResume)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 1 });
    f.engine->pause();
    f.engine->seek(QDateTime::fromSecsSinceEpoch(kDayStart + 200, Qt::UTC));
    f.engine->setPlaybackRate(2);
    f.engine->resume();
    // While paused, a seek plays as a preview and the rate change sends nothing; resume then
    // carries both the rate, 2, and the seek position, 200.
    EXPECT_EQ(f.take(),
              (QStringList { QStringLiteral("1main: play(100,1)"), QStringLiteral("1main: pause"),
                             QStringLiteral("1main: play(200,1,preview)"),
                             QStringLiteral("1main: resume(2,200)") }));

    EngineFixture g;
    g.engine->pause();
    g.engine->setActiveChannels({ 0 });
    g.engine->setPlaybackRate(16); // changes the stream: the new session previews
    EXPECT_EQ(g.take(),
              (QStringList { QStringLiteral("0main: play(100,1,preview)"), QStringLiteral("0main: close"),
                             QStringLiteral("0sub: play(100,16,preview)") }));
}

TEST(LumoraNVRPlaybackEngineTest, Poll_ReportsEachSecondOfTheLowestChannelOnce)
{
    EngineFixture f;
    // Channel 1 is the lowest active channel, so channel 2's position of 500 is never reported.
    f.engine->setActiveChannels({ 2, 1 });
    f.clock.advance(1.0);
    EXPECT_TRUE(f.reported.isEmpty()) << "no position yet";
    f.sessionOf(2)->feedPosition = kDayStart + 500;
    f.sessionOf(1)->feedPosition = kDayStart + 100.9;
    f.clock.advance(1.0);
    f.sessionOf(1)->feedPosition = kDayStart + 100.95;
    f.clock.advance(1.0);
    f.sessionOf(1)->feedPosition = kDayStart + 101.0;
    f.clock.advance(0.25);
    f.sessionOf(1)->feedPosition = kDayStart + 90000.0; // past the day
    f.clock.advance(0.25);
    // 100.9 reports 100, 100.95 repeats 100 and sends nothing, 101.0 reports 101, and 90000 clamps
    // to 86399.
    EXPECT_EQ(f.reported, (QList<quint32> { 100, 101, 86399 }));
    EXPECT_DOUBLE_EQ(f.engine->position(), kDayStart + 90000.0) << "the position itself is not clamped";
}

// At 32x a quarter of a wall second is 8 s of recording: read that seldom, the playhead
// would trail the shown pictures by four GOPs. Each case plays on for half a recorded second
// and wants that second reported by then.
TEST(LumoraNVRPlaybackEngineTest, Poll_TrailsThePicturesByAtMostHalfARecordedSecondAtEverySpeed)
{
    for (const double rate : { 1.0, 4.0, 8.0, 16.0, 32.0 }) {
        SCOPED_TRACE(rate);
        EngineFixture f;
        f.engine->setPlaybackRate(rate);
        f.engine->setActiveChannels({ 1 });
        // A millisecond more: the reads fall on whole milliseconds.
        const double wait = std::min(0.25, LumoraNVRPlaybackEngine::kPositionTrail / rate) + 0.001;
        f.sessionOf(1)->feedPosition = kDayStart + 100.2;
        f.clock.advance(0.25);
        ASSERT_EQ(f.reported, (QList<quint32> { 100 }));
        f.sessionOf(1)->feedPosition = kDayStart + 101.1;
        f.clock.advance(wait);
        EXPECT_EQ(f.reported, (QList<quint32> { 100, 101 }))
            << "the playhead still showed second 100 after " << wait * 1000 << " ms of wall time at " << rate
            << "x";
        // Paused, nothing moves: the position is read at the slow pace again.
        f.engine->pause();
        f.clock.advance(0.25);
        // Once paused, the poll interval goes back to kPositionPoll.
        EXPECT_EQ(f.engine->positionPoll(), LumoraNVRPlaybackEngine::kPositionPoll);
    }
}

TEST(LumoraNVRPlaybackEngineTest, Stop_KeepsSourcesAndALaterStartReopensAtThePosition)
{
    EngineFixture f;
    NVRPlaybackChannelSource *source = f.engine->channelSource(1);
    f.engine->setActiveChannels({ 1 });
    f.sessionOf(1)->feedPosition = kDayStart + 321.5;
    f.clock.advance(0.5);
    f.engine->stop();
    // Stop ends polling, so the 2 s advance below reports nothing.
    EXPECT_FALSE(f.engine->isPolling());
    f.take();
    f.clock.advance(2.0);
    EXPECT_EQ(f.reported, QList<quint32> { 321 }) << "nothing is reported after stop";
    f.engine->setActiveChannels({ 1 });
    // The next start reopens at the last polled position, 321.5, and reuses the same source
    // object.
    EXPECT_EQ(f.take(), QStringList { QStringLiteral("1main: play(321.5,1)") });
    EXPECT_EQ(f.engine->channelSource(1), source);
}

TEST(LumoraNVRPlaybackEngineTest, RemovingASource_ClosesItsSessionFirst)
{
    EngineFixture f;
    f.engine->channelSource(1);
    f.engine->setActiveChannels({ 1 });
    f.take();
    f.engine->removeChannelSource(1);
    // Removal closes the session; a second removal finds nothing to close.
    EXPECT_EQ(f.take(), QStringList { QStringLiteral("1main: close") });
    f.engine->removeChannelSource(1);
    EXPECT_TRUE(f.take().isEmpty());
}

// The in-step rule as far as the engine holds it (the server paces each session): at every
// speed, four channels hear every seek and speed change at once, with the same position and
// speed, and the playhead is the lowest channel's position.
TEST(LumoraNVRPlaybackEngineTest,
     FourChannels_EverySeekAndSpeedReachesAllAtOnceAndThePlayheadFollowsTheLowest)
{
    EngineFixture f;
    f.engine->setActiveChannels({ 4, 2, 1, 0 });
    f.take();
    double position = 100;
    for (const double rate : { 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 1.0 }) {
        SCOPED_TRACE(rate);
        f.engine->setPlaybackRate(rate);
        position += 600;
        f.engine->seek(QDateTime::fromSecsSinceEpoch(qint64(kDayStart + position), QTimeZone::utc()));
        QStringList calls = f.take();
        // Whether a rate change sends changeSpeed or reopens the session depends on the rate, so
        // only the plays are compared. Sorting drops the order across channels, which is not under
        // test.
        calls.removeIf([](const QString &call) { return call.contains(QStringLiteral("changeSpeed")); });
        calls.sort();
        const QString play = QStringLiteral(": play(%1,%2)").arg(position).arg(rate);
        EXPECT_EQ(calls,
                  (QStringList { QStringLiteral("0sub") + play, QStringLiteral("1sub") + play,
                                 QStringLiteral("2sub") + play, QStringLiteral("4sub") + play }));

        // Each session's stream at its own place: the playhead is channel 0's.
        for (const int channel : { 0, 1, 2, 4 })
            f.sessionOf(channel)->feedPosition = kDayStart + position + 10 + channel;
        f.reported.clear();
        f.clock.advance(0.3);
        EXPECT_EQ(f.reported, QList<quint32> { quint32(position + 10) });
    }
}
