// Joining BcMedia packets, timing video frames on the recording's clock and pacing them.
#include "Protocols/Reolink/ReolinkReplayTiming.h"
#include "Base/Cancellation.h"
#include "support/RunTask.h"
#include "support/TestClocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A video packet: kind, codec, payload size, extra size, counter, 4 unknown, extra, payload.
QByteArray videoPacket(bool key, std::uint32_t counter, QByteArray extra, QByteArray payload,
                       std::optional<std::uint32_t> announcedPayload = std::nullopt)
{
    return QByteArray(key ? "00dc" : "01dc") + "H264" + le32(announcedPayload.value_or(payload.size()))
        + le32(extra.size()) + le32(counter) + QByteArray(4, '\0') + extra + payload;
}

std::optional<QByteArray> payloadOf(const std::optional<BcMediaPacket> &packet)
{
    if (!packet)
        return std::nullopt;
    if (const auto *video = std::get_if<BcMediaPacket::Video>(&packet->value))
        return video->payload;
    return QByteArray("(not video)");
}

} // namespace

TEST(BcMediaAssembler, JoinsSplitPacketsAndDropsWhatCannotBeJoined)
{
    const QByteArray payload(100'000, 'p');
    const QByteArray big = videoPacket(true, 7, le32(1'700'000'000) + le32(0), payload);
    ASSERT_EQ(big.size(), 100'032);
    const QByteArray small = videoPacket(false, 9, {}, QByteArray(10, 's'));
    const QByteArray huge = videoPacket(true, 1, {}, QByteArray(8, 'h'), 16 * 1024 * 1024);
    const QByteArray info = QByteArray("1001") + QByteArray(14, '\0');

    const struct
    {
        const char *name;
        QList<QByteArray> pieces;
        QList<std::optional<QByteArray>> payloads; // per piece
        qsizetype pendingAfter;
    } rows[] = {
        { "whole", { small }, { QByteArray(10, 's') }, 0 },
        { "over three frames",
          { big.first(40'000), big.mid(40'000, 40'000), big.mid(80'000) },
          { std::nullopt, std::nullopt, payload },
          0 },
        { "a new header discards the collected bytes",
          { big.first(40'000), small, big.mid(40'000) },
          { std::nullopt, QByteArray(10, 's'), std::nullopt },
          0 },
        { "continuation with nothing pending",
          { QByteArray("xyz"), QByteArray(50, 'c') },
          { std::nullopt, std::nullopt },
          0 },
        { "more than 16 MiB announced is not collected",
          { huge, QByteArray(50, 'c') },
          { std::nullopt, std::nullopt },
          0 },
        { "information and audio end a pending packet",
          { big.first(100), info, big.mid(100) },
          { std::nullopt, QByteArray("(not video)"), std::nullopt },
          0 },
        { "audio", { QByteArray("05wb") + QByteArray(20, 'a') }, { QByteArray("(not video)") }, 0 },
        { "a short video header", { QByteArray("00dcH264") }, { std::nullopt }, 0 },
        { "pending", { big.first(30) }, { std::nullopt }, 30 },
        { "bytes beyond the packet are lost",
          { big.first(100'000), big.mid(100'000) + small },
          { std::nullopt, payload },
          0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        BcMediaAssembler assembler;
        for (qsizetype i = 0; i < row.pieces.size(); ++i)
            EXPECT_EQ(payloadOf(assembler.push(row.pieces[i])), row.payloads[i]) << "piece " << i;
        EXPECT_EQ(assembler.pendingBytes(), row.pendingAfter);
    }
}

TEST(ReolinkFrameClock, AnchorsOnUnixTimeAndBridgesOneCounterWrap)
{
    ReolinkFrameClock clock;
    BcMediaPacket::Video before;
    before.microseconds = 4'294'000'000u - 40'000;
    EXPECT_EQ(clock.instant(before), std::nullopt); // nothing before the first Unix time

    BcMediaPacket::Video key;
    key.isKeyframe = true;
    key.microseconds = 4'294'000'000u;
    key.unixTime = 1'700'000'000u;
    EXPECT_EQ(clock.instant(key), 1'700'000'000.0);

    BcMediaPacket::Video next;
    next.microseconds = 32'704;
    EXPECT_DOUBLE_EQ(*clock.instant(next), 1'700'000'001.0);
    next.microseconds = 4'294'500'000u;
    EXPECT_DOUBLE_EQ(*clock.instant(next), 1'700'000'000.5);

    key.unixTime = 1'700'000'100u;
    key.microseconds = 5;
    EXPECT_EQ(clock.instant(key), 1'700'000'100.0);
    next.microseconds = 1'000'005;
    EXPECT_DOUBLE_EQ(*clock.instant(next), 1'700'000'101.0);
}

// The pacer on a clock that moves only by its sleeps: when each frame is handed over.
TEST(ReolinkReplayPacer, PacesAtTheSpeedAndRebasesInsteadOfWaitingOrHurrying)
{
    const struct
    {
        const char *name;
        int speed;
        QList<double> instants;
        QList<double> lateBy; // extra time that passes before each frame (a slow consumer)
        QList<double> handedAt; // seconds since the start
    } rows[] = {
        { "4x: a recording second is a quarter second",
          4,
          { 100, 101, 102, 103 },
          {},
          { 0, 0.25, 0.5, 0.75 } },
        { "1x", 1, { 100, 100.5, 101 }, {}, { 0, 0.5, 1.0 } },
        { "a jump of 3 s rebases", 1, { 100, 101, 104, 105 }, {}, { 0, 1, 1, 2 } },
        { "a jump back rebases", 1, { 100, 101, 98 }, {}, { 0, 1, 1 } },
        { "1.5 s late: rebased, nothing skipped",
          1,
          { 100, 101, 102, 103 },
          { 0, 2.5, 0, 0 },
          { 0, 2.5, 3.5, 4.5 } },
        { "0.5 s late: made up by not waiting", 1, { 100, 101, 102 }, { 0, 1.5, 0 }, { 0, 1.5, 2 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        const MonotonicTime origin = clock.now();
        ReolinkReplayPacer pacer(clock, row.speed);
        const auto cancel = std::make_shared<Cancellation>();
        for (qsizetype i = 0; i < row.instants.size(); ++i) {
            if (i < row.lateBy.size())
                clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(row.lateBy[i])));
            runTask(pacer.pace(row.instants[i], cancel));
            const double at = std::chrono::duration<double>(clock.now() - origin).count();
            EXPECT_NEAR(at, row.handedAt[i], 0.002) << "frame " << i;
        }
    }
}

// Key frames only: with a group of pictures longer than a jump, the pictures left out between
// two key frames keep them paced instead of each one rebasing and coming at once.
TEST(ReolinkReplayPacer, PicturesLeftOutBetweenKeyFramesKeepThemPaced)
{
    ManualClock clock;
    const MonotonicTime origin = clock.now();
    ReolinkReplayPacer pacer(clock, 32);
    const auto cancel = std::make_shared<Cancellation>();
    for (int key = 0; key < 4; ++key) {
        const double t = 100 + 4 * key;
        if (key > 0)
            pacer.passed(t - 0.04); // the last picture before this key frame
        runTask(pacer.pace(t, cancel));
        const double at = std::chrono::duration<double>(clock.now() - origin).count();
        EXPECT_NEAR(at, 0.125 * key, 0.002) << "key frame " << key;
    }
}

TEST(ReolinkReplayPacer, ACancelledWaitEndsWithinOneSlice)
{
    ManualClock clock;
    ReolinkReplayPacer pacer(clock, 1);
    const auto cancel = std::make_shared<Cancellation>();
    runTask(pacer.pace(100, cancel));
    const MonotonicTime before = clock.now();
    cancel->cancel();
    runTask(pacer.pace(110, cancel));
    EXPECT_LE(clock.now() - before, ReolinkReplayPacer::kSlice);
}

namespace {

// Four channels of one start, each paced by its own pacer: their streams begin `startDelay`
// apart (each its own connection and replay; a channel that begins once the others play asks
// from where the schedule has got to, and the recorder starts at the key frame at or before
// it), the recorder sends ahead (a download) unless a stall holds one channel's frame back,
// 25 pictures a
// second with a key frame every 2 s. Events in time order on the clock: each channel asks when
// its next frame is due as soon as it handed over the last. Returns the largest spread of the
// recording times the four tiles show, and the largest distance of the playhead (the lowest
// channel's last accepted frame) from a tile's picture, over 60 s of recording. Above 8x only
// key frames are accepted, and the tiles show only those. Handing over takes no time here, so
// a channel that is behind catches up within one instant.
struct StepSpread
{
    double tiles = 0;
    double playhead = 0;
};

struct StepRun
{
    std::array<double, 4> startDelay { 0, 0.1, 0.25, 0.4 };
    // The frame of `stalled` at `stallAt` s of recording arrives `stallFor` s late.
    int stalled = -1;
    double stallAt = 0;
    double stallFor = 0;
    double seconds = 60;
    // Only once every tile shows this far into the recording.
    double measuredFrom = 0;
};

StepSpread stepSpread(int speed, bool shareSchedule, const StepRun &run = {})
{
    constexpr int kFps = 25;
    constexpr int kGop = 2 * kFps;
    constexpr double kStart = 1'700'000'000;
    const bool keyFramesOnly = speed >= 16;

    ManualClock clock;
    const MonotonicTime origin = clock.now();
    const auto schedule = shareSchedule ? std::make_shared<ReolinkReplaySchedule>() : nullptr;
    std::vector<ReolinkReplayPacer> pacers;
    for (int c = 0; c < 4; ++c)
        pacers.emplace_back(clock, speed, schedule);
    int next[4] = { 0, 0, 0, 0 };
    // Each channel's one pending event: when it asks for its first frame's deadline, then when
    // it hands over a frame (and at once asks for the next one's).
    double eventAt[4];
    bool asking[4] = { true, true, true, true };
    std::copy(run.startDelay.begin(), run.startDelay.end(), eventAt);
    bool started[4] = { false, false, false, false };
    const int stallFrame = int(run.stallAt * kFps);
    const int lastFrame = int(run.seconds * kFps);
    std::optional<double> shown[4];
    std::optional<double> playhead;
    StepSpread spread;
    const auto seconds = [&] { return std::chrono::duration<double>(clock.now() - origin).count(); };
    const auto instant = [&](int frame) { return kStart + double(frame) / kFps; };
    const auto handAt = [&](int c) {
        const MonotonicTime due = pacers[c].deadline(instant(next[c]));
        return std::max(seconds(), std::chrono::duration<double>(due - origin).count());
    };
    while (true) {
        const int c = int(std::min_element(std::begin(eventAt), std::end(eventAt)) - std::begin(eventAt));
        if (std::isinf(eventAt[c]))
            break;
        const double by = eventAt[c] - seconds();
        if (by > 0)
            clock.advance(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(by)));
        if (!started[c] && schedule) {
            const double from = schedule->startFor(kStart, clock.now(), speed);
            next[c] = int((from - kStart) * kFps) / kGop * kGop;
        }
        started[c] = true;
        if (!asking[c]) {
            if (next[c] % kGop == 0 || !keyFramesOnly) {
                shown[c] = instant(next[c]);
                if (c == 0)
                    playhead = shown[c];
            }
            ++next[c];
        }
        if (!asking[c] && c == run.stalled && next[c] == stallFrame) {
            asking[c] = true;
            eventAt[c] = seconds() + run.stallFor;
        } else {
            asking[c] = false;
            eventAt[c] = next[c] >= lastFrame ? std::numeric_limits<double>::infinity() : handAt(c);
        }
        // What the tiles show once everything due at this instant has been handed over.
        const bool instantOver = *std::min_element(std::begin(eventAt), std::end(eventAt)) > seconds();
        if (instantOver && std::all_of(std::begin(shown), std::end(shown), [&](const auto &s) {
                return s && *s >= kStart + run.measuredFrom;
            })) {
            const auto [low, high] = std::minmax_element(std::begin(shown), std::end(shown));
            spread.tiles = std::max(spread.tiles, **high - **low);
            for (const auto &s : shown)
                spread.playhead = std::max(spread.playhead, std::abs(*playhead - *s));
        }
    }
    return spread;
}

} // namespace

// The in-step rule: at every speed the four tiles' pictures stay within one group of pictures
// (2 s) of each other, and the playhead within one of every tile's picture.
TEST(ReolinkReplayPacer, FourChannelsStartedApartStayWithinOneGroupOfPicturesAtEverySpeed)
{
    for (const int speed : { 1, 2, 4, 8, 16, 32 }) {
        SCOPED_TRACE(speed);
        const StepSpread spread = stepSpread(speed, true);
        EXPECT_LE(spread.tiles, 2.0);
        EXPECT_LE(spread.playhead, 2.0);
    }
    // Each channel paced from its own first frame: at 32x the last one is 0.4 x 32 s behind.
    EXPECT_GT(stepSpread(32, false).tiles, 10.0);
}

// A speed change from a download closes every channel's connection, and the channels sign in
// anew, some of them seconds after the first one plays: a late one starts where the others have
// got to rather than pacing, behind them for good, from where they all started.
TEST(ReolinkReplayPacer, ChannelsThatBeginSecondsLateJoinTheOthersAtEverySpeed)
{
    for (const int speed : { 1, 2, 4, 8, 16, 32 }) {
        SCOPED_TRACE(speed);
        const StepSpread spread = stepSpread(speed, true, { .startDelay = { 1.6, 0, 0.3, 2.5 } });
        EXPECT_LE(spread.tiles, 2.0);
        EXPECT_LE(spread.playhead, 2.0);
    }
}

// One channel's pictures come 1.5 s late (a recorder slow to read its disk): once it has caught
// up, the four are in step again rather than that one staying behind for good.
TEST(ReolinkReplayPacer, AChannelThatFellBehindIsWaitedForAtEverySpeed)
{
    for (const int speed : { 1, 2, 4, 8, 16, 32 }) {
        SCOPED_TRACE(speed);
        for (int stalled = 0; stalled < 4; ++stalled) {
            SCOPED_TRACE(stalled);
            const double stallFor = 1.5;
            const StepSpread spread = stepSpread(speed, true,
                                                 { .stalled = stalled,
                                                   .stallAt = 10,
                                                   .stallFor = stallFor,
                                                   .seconds = 60 + 3 * stallFor * speed,
                                                   .measuredFrom = 10 + 2 * stallFor * speed });
            EXPECT_LE(spread.tiles, 2.0);
            EXPECT_LE(spread.playhead, 2.0);
        }
    }
}

namespace {

// Four channels paced by the real pace() on a virtual clock, each its own coroutine: their
// frames are there ahead of time (a download), but for one picture of one channel that comes
// late. Above 8x only key frames are paced (a group of pictures is 2 s), like the engine does.
constexpr double kChannelStart = 1'700'000'000;
constexpr double kGroup = 2.0;

struct Tile
{
    std::optional<double> shown;
    bool live = true; // still playing: a tile that ended is no longer held to the others
    std::optional<double> doneAt; // virtual seconds
};

struct ChannelPlan
{
    double startDelay = 0;
    // The picture at this second of recording comes `stallFor` virtual seconds late.
    double stallAt = -1;
    double stallFor = 0;
    // After handing over the picture at this second, the channel ends as `end` says.
    double endAt = std::numeric_limits<double>::infinity();
    enum class End { fails, leavesAndAsksTheRecorder, hangs } end = End::fails;
};

QCoro::Task<> playChannel(VirtualClock *clock, std::shared_ptr<ReolinkReplaySchedule> schedule, int speed,
                          double seconds, ChannelPlan plan, Tile *tile, std::shared_ptr<Cancellation> cancel)
{
    const bool keyFramesOnly = speed >= 16;
    const double step = keyFramesOnly ? kGroup : 1.0 / 25;
    // The engine waits for the channels behind only on a download: 8x and faster.
    auto pacer = std::make_unique<ReolinkReplayPacer>(*clock, speed, schedule, speed >= 8);
    if (plan.startDelay > 0)
        co_await clock->sleep(std::chrono::milliseconds(qint64(plan.startDelay * 1000)));
    // The recorder starts at the key frame at or before where the others have got to.
    const double from = schedule->startFor(kChannelStart, clock->now(), speed);
    const int perGroup = int(std::lround(kGroup / step));
    const int last = int(std::lround(seconds / step));
    for (int i = int(std::floor((from - kChannelStart) / kGroup)) * perGroup; i <= last; ++i) {
        const double t = kChannelStart + i * step;
        if (std::abs(t - (kChannelStart + plan.stallAt)) < step / 2)
            co_await clock->sleep(std::chrono::milliseconds(qint64(plan.stallFor * 1000)));
        if (keyFramesOnly)
            pacer->passed(t - 0.04);
        co_await pacer->pace(t, cancel);
        tile->shown = t;
        if (t >= kChannelStart + plan.endAt) {
            tile->live = false;
            switch (plan.end) {
            case ChannelPlan::End::fails:
                pacer.reset();
                co_return;
            case ChannelPlan::End::leavesAndAsksTheRecorder:
                pacer->leave();
                co_await clock->sleepUnlessCancelled(std::chrono::seconds(60), cancel);
                co_return;
            case ChannelPlan::End::hangs:
                co_await clock->sleepUnlessCancelled(std::chrono::seconds(60), cancel);
                co_return;
            }
        }
    }
    tile->doneAt = clock->seconds();
}

struct ChannelsRun
{
    StepSpread spread; // over the live tiles, all the way through
    double lastDoneAt = 0; // when the last live channel handed over its last picture
    bool allDone = false;
};

ChannelsRun playChannels(int speed, const std::array<ChannelPlan, 4> &plans, double seconds = 60)
{
    VirtualClock clock;
    const auto schedule = std::make_shared<ReolinkReplaySchedule>();
    const auto cancel = std::make_shared<Cancellation>();
    std::array<Tile, 4> tiles;
    ChannelsRun result;
    clock.onAdvance = [&] {
        std::vector<double> live;
        for (const Tile &tile : tiles) {
            if (!tile.live)
                continue;
            if (!tile.shown)
                return;
            live.push_back(*tile.shown);
        }
        if (live.empty())
            return;
        const auto [low, high] = std::minmax_element(live.begin(), live.end());
        result.spread.tiles = std::max(result.spread.tiles, *high - *low);
        if (tiles[0].live)
            for (double s : live)
                result.spread.playhead = std::max(result.spread.playhead, std::abs(*tiles[0].shown - s));
    };
    for (int c = 0; c < 4; ++c)
        playChannel(&clock, schedule, speed, seconds, plans[c], &tiles[c], cancel);
    const auto liveDone = [&] {
        return std::all_of(tiles.begin(), tiles.end(), [](const Tile &t) { return !t.live || t.doneAt; });
    };
    result.allDone = clock.runUntil(liveDone, 600);
    for (const Tile &tile : tiles)
        if (tile.doneAt)
            result.lastDoneAt = std::max(result.lastDoneAt, *tile.doneAt);
    clock.onAdvance = nullptr;
    cancel->cancel();
    clock.drain();
    return result;
}

} // namespace

// A picture that comes 0.3 s late (at 32x 10 s of recording): until it comes, the others hand
// over nothing further on, instead of running on and waiting for it only afterwards. Measured
// all through the stall, at every speed, each channel stalling in turn.
TEST(ReolinkReplayPacer, ChannelsWaitForAStalledOneWhileItStallsAtEverySpeed)
{
    for (const int speed : { 1, 2, 4, 8, 16, 32 }) {
        SCOPED_TRACE(speed);
        for (int stalled = 0; stalled < 4; ++stalled) {
            SCOPED_TRACE(stalled);
            std::array<ChannelPlan, 4> plans;
            for (int c = 0; c < 4; ++c)
                plans[c].startDelay = 0.01 * c;
            plans[stalled].stallAt = 10;
            plans[stalled].stallFor = 0.3;
            const ChannelsRun run = playChannels(speed, plans);
            ASSERT_TRUE(run.allDone);
            EXPECT_LE(run.spread.tiles, kGroup);
            EXPECT_LE(run.spread.playhead, kGroup);
        }
    }
}

// A channel that fails, ends its file and asks the recorder what comes next, or hangs without
// failing holds the others up no longer than a stall may (kLongestHold for a hang), and they
// stay in step among themselves.
TEST(ReolinkReplayPacer, AChannelThatEndsFailsOrHangsDoesNotStopTheOthers)
{
    const struct
    {
        const char *name;
        ChannelPlan::End end;
        double extra; // virtual seconds the others may lose to it
    } rows[] = {
        { "fails", ChannelPlan::End::fails, 0.1 },
        { "ends its file", ChannelPlan::End::leavesAndAsksTheRecorder, 0.1 },
        { "hangs", ChannelPlan::End::hangs,
          std::chrono::duration<double>(ReolinkReplaySchedule::kLongestHold).count() + 0.1 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (const int speed : { 8, 32 }) {
            SCOPED_TRACE(speed);
            std::array<ChannelPlan, 4> plans;
            plans[2].endAt = 20;
            plans[2].end = row.end;
            const ChannelsRun run = playChannels(speed, plans);
            EXPECT_TRUE(run.allDone);
            EXPECT_LE(run.lastDoneAt, 60.0 / speed + row.extra);
            EXPECT_LE(run.spread.tiles, kGroup);
        }
    }
}
