// Joining BcMedia packets, timing video frames on the recording's clock and pacing them.
#include "Protocols/Reolink/ReolinkReplayTiming.h"
#include "Base/Cancellation.h"
#include "support/RunTask.h"
#include "support/TestClocks.h"

#include <gtest/gtest.h>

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
