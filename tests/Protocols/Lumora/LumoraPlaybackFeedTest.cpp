/*
 * Exercises LumoraPlaybackClock and LumoraPlaybackFeed with hand-built RTP packets, RTCP sender
 * reports and RTSP responses, and drives time through a ManualClock so waits finish without real
 * delay. The clock tests check how 32-bit RTP timestamps at 90 000 ticks per second are unwrapped
 * against a reset anchor, and when a sender report may move that mapping. The feed tests follow a
 * PLAY through its calls in order: expectPlay names a pending pipeline, responseArrived decides
 * from status and headers whether it starts, keeps or drops a stream, and packet routes bytes by
 * interleaved channel to the running pipeline. FeedFixture's sinks append to one shared list, so
 * each test reads which pipeline got which timestamp and whether it was to be shown.
 */
#include "Protocols/Lumora/LumoraPlaybackFeed.h"

#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Seconds between the NTP epoch and the Unix epoch; sender reports carry NTP time, so wall times
// are shifted by this before encoding.
constexpr double kNTPOffset = 2'208'988'800.0;

// Builds a 12-byte RTP header plus an 8-byte payload; the SSRC stays zero, and callers choose only
// the timestamp, the marker bit and the sequence number.
QByteArray rtp(std::uint32_t timestamp, bool marker = true, std::uint16_t sequence = 1)
{
    QByteArray bytes(12, '\0');
    // 0x80 sets RTP version 2 with no padding, extension or CSRCs.
    bytes[0] = char(0x80);
    // The high bit is the marker, which the feed tests treat as the end of a whole picture; the
    // low seven bits are payload type 96.
    bytes[1] = char((marker ? 0x80 : 0) | 96);
    bytes[2] = char(sequence >> 8);
    bytes[3] = char(sequence);
    // Writes the timestamp big-endian into bytes 4 to 7, most significant byte first.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = char(timestamp >> (24 - 8 * i));
    bytes.append("\x65payload", 8);
    return bytes;
}

// Writes a big-endian 32-bit value at offset `at`; `bytes` must already hold at least at + 4
// bytes.
void put32(QByteArray &bytes, int at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

// An RTCP sender report naming `wall` (seconds since 1970) at `rtpTimestamp`.
QByteArray senderReport(double wall, std::uint32_t rtpTimestamp, std::uint8_t type = 200)
{
    // 28 bytes hold the header, sender SSRC, NTP time, RTP timestamp and the two counters, with no
    // report blocks.
    QByteArray bytes(28, '\0');
    bytes[0] = char(0x80);
    // 200 marks a sender report; passing 201 gives a receiver-report header over the same body,
    // which the clock must ignore.
    bytes[1] = char(type);
    // RTCP length counts 32-bit words minus one: 28 bytes is 7 words, so 6.
    bytes[3] = 6;
    const double ntp = wall + kNTPOffset;
    const double seconds = std::floor(ntp);
    put32(bytes, 8, std::uint32_t(seconds));
    // The NTP fraction is in units of 2^-32 s; for example 0.5 s becomes 2147483648.
    put32(bytes, 12, std::uint32_t((ntp - seconds) * 4294967296.0));
    put32(bytes, 16, rtpTimestamp);
    return bytes;
}

// Headers keep the order and spelling given, so tests can probe case-insensitive lookups.
RTSPResponse answer(int status, QList<std::pair<QString, QString>> headers = {})
{
    RTSPResponse response;
    response.status = status;
    response.statusText = status == 200 ? QStringLiteral("OK") : QStringLiteral("Other");
    response.headers = std::move(headers);
    return response;
}

// A 200 with a single range header; `name` lets a test vary the header's spelling.
RTSPResponse rangeAnswer(const QString &range, const QString &name = QStringLiteral("Range"))
{
    return answer(200, { { name, range } });
}

// One call into a pipeline sink: which pipeline got it, the packet's RTP timestamp and the feed's
// show flag.
struct Delivered
{
    int pipeline;
    std::uint32_t timestamp;
    bool show;
};

// A feed on video channel 0 with pipelines that write what they get into one list.
struct FeedFixture
{
    ManualClock clock;
    // The feed reads time from `clock`, so a wait that runs to its deadline advances the
    // ManualClock instead of sleeping.
    LumoraPlaybackFeed feed { clock };
    std::vector<Delivered> delivered;

    // Video on channel 0, so RTCP for it arrives on channel 1.
    FeedFixture() { feed.configure(0); }

    LumoraPlaybackFeed::PacketSink pipeline(int id)
    {
        // Captures `this`, so a sink must not outlive its fixture; all sinks write into the same
        // `delivered` list, tagged by id.
        return [this, id](const RTPPacket &packet, bool show) {
            delivered.push_back({ id, packet.timestamp, show });
        };
    }

    // A PLAY answered with `range`, showing from `showFrom`.
    void started(int id, std::optional<double> showFrom, const QString &range)
    {
        // keepsStream false: a plain PLAY, whose answer's Range decides where the new pipeline
        // starts.
        feed.expectPlay(pipeline(id), showFrom, false);
        // A readable Range in the answer makes the pending pipeline the running one.
        feed.responseArrived(rangeAnswer(range));
    }
};

// Whole seconds only; the trailing dash leaves the range open-ended.
const QString kWholeRange = QStringLiteral("clock=20240610T061320Z-"); // 1718000000
// Starts 0.48 s into a second, so a later whole-second showFrom has pictures before it to hide.
const QString kFractionRange = QStringLiteral("clock=20240610T061318.480Z-"); // 1717999998.48

} // namespace

// ---- the clock ----

TEST(LumoraPlaybackClockTest, UnwrapsTheTimestamp_ForwardAcrossTheWrapAndBackBySmallSteps)
{
    LumoraPlaybackClock clock;
    // Ties firstTicks to wall time 1000.0.
    clock.reset(1000.0);
    // 2^32 - 256, so the next timestamp must wrap.
    clock.packet(4294967040u);
    EXPECT_EQ(clock.ticks, 4294967040LL);
    // 256 after the wrap is 512 ticks forward, not nearly 2^32 back.
    clock.packet(256);
    EXPECT_EQ(clock.ticks, 4294967040LL + 512);
    EXPECT_EQ(clock.newestTicks, 4294967040LL + 512);

    // As uint32 this is 2^32 - 2744; it must be read as a 3000-tick step back, not a huge step
    // forward.
    clock.packet(256 - 3000);
    EXPECT_EQ(clock.ticks, 4294967040LL + 512 - 3000);
    EXPECT_EQ(clock.newestTicks, 4294967040LL + 512) << "the newest time never goes back";
    EXPECT_EQ(clock.firstTicks, 4294967040LL);
    ASSERT_TRUE(clock.latestTime());
    // Times are anchor + (ticks - firstTicks) / 90000: here 1000 + (512 - 3000) / 90000.
    EXPECT_NEAR(*clock.latestTime(), 1000.0 + (512 - 3000) / 90000.0, 1e-9);
    EXPECT_NEAR(*clock.newestTime(), 1000.0 + 512 / 90000.0, 1e-9);
}

TEST(LumoraPlaybackClockTest, SenderReports_AreTakenWithinToleranceOfTheAnchorAndIgnoredOtherwise)
{
    struct Row
    {
        const char *name;
        QByteArray report;
        bool packetFirst;
        std::optional<double> expectedLatest;
    };
    // Each report's timestamp is 1 s after the packet's, so the anchor predicts anchor + 1 for it;
    // the report's distance from that is judged, and when taken the packet's time becomes the
    // report's wall time minus 1 s.
    const double anchor = 1718000000.0;
    // After one packet at timestamp 9000 (the anchor), the report speaks of timestamp 9000 + 1 s.
    const std::vector<Row> rows = {
        { "1.4 s off is taken", senderReport(anchor + 1 + 1.4, 9000 + 90000), true, anchor + 1.4 },
        { "1.6 s off is ignored", senderReport(anchor + 1 + 1.6, 9000 + 90000), true, anchor },
        { "a receiver report is ignored", senderReport(anchor + 1 + 1.0, 9000 + 90000, 201), true, anchor },
        { "19 bytes are ignored", senderReport(anchor + 1 + 1.0, 9000 + 90000).left(19), true, anchor },
        { "before the first packet it is ignored", senderReport(anchor + 1 + 1.0, 9000 + 90000), false,
          anchor },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LumoraPlaybackClock clock;
        clock.reset(anchor);
        // With packetFirst false the report comes before any packet, when there is no timestamp to
        // map it against.
        if (row.packetFirst)
            clock.packet(9000);
        clock.senderReport(QByteArrayView(row.report));
        if (!row.packetFirst)
            clock.packet(9000);
        ASSERT_TRUE(clock.latestTime());
        EXPECT_NEAR(*clock.latestTime(), *row.expectedLatest, 1e-6);
    }
}

TEST(LumoraPlaybackClockTest, ALaterReport_IsJudgedAgainstTheAnchorAndReplacesTheEarlierOne)
{
    const double anchor = 5000.0;
    LumoraPlaybackClock clock;
    clock.reset(anchor);
    clock.packet(0);
    // Agrees with the anchor's prediction to within 1 s, so it is taken and becomes the mapping.
    clock.senderReport(QByteArrayView(senderReport(anchor + 1.0, 0)));
    EXPECT_NEAR(*clock.latestTime(), anchor + 1.0, 1e-6);
    // 1.4 s from the anchor's prediction but 2.4 s from the first report's: the anchor judges.
    clock.senderReport(QByteArrayView(senderReport(anchor - 1.4, 0)));
    EXPECT_NEAR(*clock.latestTime(), anchor - 1.4, 1e-6);

    // Without reset there is no anchor, so no time is known until a report arrives.
    LumoraPlaybackClock unanchored;
    unanchored.packet(0);
    EXPECT_FALSE(unanchored.latestTime());
    unanchored.senderReport(QByteArrayView(senderReport(123456.0, 0)));
    EXPECT_NEAR(*unanchored.latestTime(), 123456.0, 1e-6) << "without an anchor any report is taken";
}

// ---- clockStart ----

TEST(LumoraPlaybackFeedTest, ClockStart_ReadsTheRangeStart)
{
    struct Row
    {
        QString range;
        std::optional<double> start;
    };
    // Accepted: an end time, surrounding whitespace, an upper-case prefix, no dash, a trailing
    // CRLF and the Unix epoch; rejected: another unit, no start, no Z, a two-digit fraction, month
    // 13, hour 25, a letter among the digits and a space for the T.
    const std::vector<Row> rows = {
        { kWholeRange, 1718000000.0 },
        { QStringLiteral("clock=20240610T061318.480Z-20240610T070000Z"), 1717999998.48 },
        { QStringLiteral(" \tCLOCK=20240610T061320Z- \t"), 1718000000.0 },
        { QStringLiteral("clock=20240610T061320Z"), 1718000000.0 },
        { QStringLiteral("clock=19700101T000000Z-"), 0.0 },
        { QStringLiteral("npt=0-"), std::nullopt },
        { QStringLiteral("clock=-20240610T061320Z"), std::nullopt },
        { QStringLiteral("clock=20240610T061320-"), std::nullopt },
        { QStringLiteral("clock=20240610T061320.48Z-"), std::nullopt },
        { QStringLiteral("clock=20241310T061320Z-"), std::nullopt },
        { QStringLiteral("clock=20240610T251320Z-"), std::nullopt },
        { QStringLiteral("clock=2024061OT061320Z-"), std::nullopt },
        { QStringLiteral("clock=20240610T061320Z-\r\n"), 1718000000.0 },
        { QStringLiteral("clock=20240610 061320Z-"), std::nullopt },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.range.toStdString());
        const auto start = LumoraPlaybackFeed::clockStart(row.range);
        // Checking presence first keeps the dereference below valid.
        ASSERT_EQ(start.has_value(), row.start.has_value());
        if (start) {
            EXPECT_NEAR(*start, *row.start, 1e-6);
        }
    }
}

// ---- the feed ----

TEST(LumoraPlaybackFeedTest, WholeSecondRange_ClearsShowFrom_AndFractionRangeHidesEarlierPictures)
{
    FeedFixture f;
    // showFrom equals the whole-second range start, so nothing lies before it and the first packet
    // is shown.
    f.started(1, 1718000000.0, kWholeRange);
    f.feed.packet(0, rtp(0));
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_TRUE(f.delivered[0].show);
    EXPECT_DOUBLE_EQ(*f.feed.position(), 1718000000.0);

    FeedFixture g;
    // The range starts 1.52 s before showFrom, so the first pictures are delivered but hidden.
    g.started(2, 1718000000.0, kFractionRange);
    EXPECT_FALSE(g.feed.position()) << "no packet yet";
    g.feed.packet(0, rtp(0)); // 1717999998.48
    g.feed.packet(0, rtp(90000)); // 1717999999.48
    // 136800 ticks is 1.52 s after the start, landing on showFrom within the millisecond the
    // comment allows.
    g.feed.packet(0, rtp(90000 + 46800)); // 1717999999.999: within the millisecond
    g.feed.packet(0, rtp(180000)); // 1718000000.48
    ASSERT_EQ(g.delivered.size(), 4u);
    // Hidden pictures still reach the pipeline, only with show false.
    EXPECT_FALSE(g.delivered[0].show);
    EXPECT_FALSE(g.delivered[1].show);
    EXPECT_TRUE(g.delivered[2].show);
    EXPECT_TRUE(g.delivered[3].show);
    // frames counts only the two shown pictures.
    EXPECT_EQ(g.feed.frames(), 2);
    EXPECT_NEAR(*g.feed.position(), 1718000000.48, 1e-6);
}

TEST(LumoraPlaybackFeedTest, PositionReadsShowFrom_UntilTheStreamPassesIt)
{
    FeedFixture f;
    f.started(1, 1718000000.0, kFractionRange);
    f.feed.packet(0, rtp(0));
    // The first packet is at 1717999998.48, before showFrom, so position reports showFrom itself.
    EXPECT_DOUBLE_EQ(*f.feed.position(), 1718000000.0);
    f.feed.packet(0, rtp(3 * 90000));
    // 3 s later the stream has passed showFrom and position reads the packet's time.
    EXPECT_NEAR(*f.feed.position(), 1718000001.48, 1e-6);
}

TEST(LumoraPlaybackFeedTest, Responses_ChangeThePipelineOnlyAsTheirKindAllows)
{
    struct Row
    {
        const char *name;
        bool keepsStream;
        RTSPResponse response;
        int expectedPipeline; // the pipeline a packet reaches after the answer; 0: none
        bool didContinue;
    };
    // A Continued header in any case keeps pipeline 1 only when the play asked to keep the stream;
    // a readable Range switches to pipeline 2; 457 (Invalid Range) keeps a kept stream and
    // otherwise leaves none running.
    const std::vector<Row> rows = {
        { "continued, any case", true, answer(200, { { QStringLiteral("LUMORA-Continued"), QString() } }), 1,
          true },
        { "continued without asking switches by its Range", false,
          answer(200,
                 { { QStringLiteral("lumora-continued"), QString() },
                   { QStringLiteral("Range"), kWholeRange } }),
          2, false },
        { "a speed change answered with a Range restarts", true, rangeAnswer(kWholeRange), 2, false },
        { "a lower-case range header switches", false, rangeAnswer(kWholeRange, QStringLiteral("range")), 2,
          false },
        { "457 after a speed change keeps the running stream", true, answer(457), 1, false },
        { "457 after a play leaves nothing", false, answer(457), 0, false },
        { "200 without a readable Range leaves nothing", false, rangeAnswer(QStringLiteral("npt=0-")), 0,
          false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FeedFixture f;
        // Pipeline 1 is running before each row's second PLAY.
        f.started(1, std::nullopt, kWholeRange);
        f.feed.packet(0, rtp(0));
        f.feed.expectPlay(f.pipeline(2), std::nullopt, row.keepsStream);
        f.feed.responseArrived(row.response);
        // Drops the first delivery so only the packet after the answer is checked.
        f.delivered.clear();
        f.feed.packet(0, rtp(9000));
        if (row.expectedPipeline == 0) {
            EXPECT_TRUE(f.delivered.empty());
        } else {
            ASSERT_EQ(f.delivered.size(), 1u);
            EXPECT_EQ(f.delivered[0].pipeline, row.expectedPipeline);
        }
        EXPECT_EQ(f.feed.didContinue(), row.didContinue);
    }
}

TEST(LumoraPlaybackFeedTest, A401_LeavesThePendingPipelineForTheRepeatedRequest)
{
    FeedFixture f;
    f.feed.expectPlay(f.pipeline(1), std::nullopt, false);
    // Before any answer no pipeline runs, so the packet is dropped.
    f.feed.packet(0, rtp(0));
    EXPECT_TRUE(f.delivered.empty()) << "nothing runs before the answer";
    // 401 is Unauthorized: the pending pipeline stays pending, so the answer to the repeated PLAY
    // can still start it.
    f.feed.responseArrived(answer(401));
    f.feed.responseArrived(rangeAnswer(kWholeRange));
    f.feed.packet(0, rtp(0));
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].pipeline, 1);
    // A later answer (PAUSE, keep-alive) with no PLAY pending changes nothing.
    f.feed.responseArrived(answer(200));
    f.feed.packet(0, rtp(3000));
    // Pipeline 1 still receives packets after that answer.
    EXPECT_EQ(f.delivered.size(), 2u);
}

TEST(LumoraPlaybackFeedTest, ContinuedStream_KeepsItsClockAndFrames)
{
    FeedFixture f;
    f.started(1, std::nullopt, kWholeRange);
    f.feed.packet(0, rtp(0));
    f.feed.packet(0, rtp(90000));
    // Asks to keep the stream and show from 1718000001; the answer will say the stream continued.
    f.feed.expectPlay(f.pipeline(2), 1718000001.0, true);
    f.feed.packet(0, rtp(2 * 90000)); // the old stream runs on until the answer
    f.feed.responseArrived(answer(200, { { QStringLiteral("Lumora-Continued"), QStringLiteral("1") } }));
    // All three marker packets count and the continued answer leaves the clock alone, so position
    // follows 2 * 90000 ticks, 2 s past the start.
    EXPECT_EQ(f.feed.frames(), 3);
    EXPECT_NEAR(*f.feed.position(), 1718000002.0, 1e-6);
}

TEST(LumoraPlaybackFeedTest, RoutesByChannel_RTCPOnTheNextChannelEvenAcrossTheWrap)
{
    FeedFixture f;
    // Video on 255 puts its RTCP on 255 + 1, which wraps to channel 0 as an 8-bit interleaved
    // channel.
    f.feed.configure(255);
    f.started(1, std::nullopt, kWholeRange);
    f.feed.packet(2, rtp(0)); // audio
    f.feed.packet(255, QByteArray("\x80", 1)); // not RTP
    EXPECT_TRUE(f.delivered.empty());
    f.feed.packet(255, rtp(0));
    // 0.5 s off the anchor's prediction, inside the tolerance, so the report moves the position.
    f.feed.packet(0, senderReport(1718000000.0 + 0.5, 0));
    EXPECT_NEAR(*f.feed.position(), 1718000000.5, 1e-6);
}

TEST(LumoraPlaybackFeedTest, Detached_FeedsNothingAndIgnoresLaterPlays)
{
    FeedFixture f;
    f.started(1, std::nullopt, kWholeRange);
    f.feed.detach();
    f.feed.packet(0, rtp(0));
    // A new PLAY and its answer after detach must not start pipeline 2.
    f.started(2, std::nullopt, kWholeRange);
    f.feed.packet(0, rtp(0));
    EXPECT_TRUE(f.delivered.empty());
}

TEST(LumoraPlaybackFeedTest, WaitForFirstFrame_ReturnsOnAShownMarkerAtTheDeadlineOrWhenToldToGiveUpOrDetached)
{
    FeedFixture f;
    const auto before = f.clock.now();
    // Nothing shown: the wait runs to its 5 s deadline on the manual clock and returns false.
    EXPECT_FALSE(test::runTask(f.feed.waitForFirstFrame(5s)));
    EXPECT_GE(f.clock.now() - before, 5s);
    int looks = 0;
    // The give-up check is polled; returning true on the third call ends the wait with false.
    EXPECT_FALSE(test::runTask(f.feed.waitForFirstFrame(5s, [&] { return ++looks == 3; })));
    EXPECT_EQ(looks, 3);
    {
        // A closed session's feed gets no picture: a wait on it (the first-picture log line's)
        // must not hold the feed for its whole timeout.
        FeedFixture closed;
        closed.started(1, std::nullopt, kWholeRange);
        closed.feed.detach();
        const auto detachedAt = closed.clock.now();
        // Detached: the wait returns false well before its 10 s timeout.
        EXPECT_FALSE(test::runTask(closed.feed.waitForFirstFrame(10s)));
        EXPECT_LT(closed.clock.now() - detachedAt, 1s);
    }

    f.started(1, std::nullopt, kWholeRange);
    f.feed.packet(0, rtp(0, false));
    EXPECT_EQ(f.feed.frames(), 0) << "no marker: not a whole picture";
    f.feed.packet(0, rtp(0, true));
    const auto shown = f.clock.now();
    // A shown marker packet has already arrived, so the wait returns true without advancing the
    // clock.
    EXPECT_TRUE(test::runTask(f.feed.waitForFirstFrame(5s)));
    EXPECT_EQ(f.clock.now(), shown);
}

// At 16x and 32x the tile decodes only the key frames of a 2 s GOP: the newest packet received is
// up to a GOP (and a decode) ahead of the picture on screen, and a playhead read from it runs
// ahead of the tiles. With a reporter, the position is the newest picture the pipeline showed.
TEST(LumoraPlaybackFeedTest, ShownReporter_ThePositionFollowsThePicturesShownNotThePacketsReceived)
{
    ManualClock clock;
    const auto feed = std::make_shared<LumoraPlaybackFeed>(clock);
    feed->configure(0);
    const auto sink = [](const RTPPacket &, bool) {};
    // Made before expectPlay, so it belongs to the pipeline this play starts.
    const LumoraPlaybackFeed::ShownReporter first = LumoraPlaybackFeed::shownReporter(feed);
    feed->expectPlay(sink, std::nullopt, false);
    feed->responseArrived(rangeAnswer(kWholeRange)); // 1718000000
    feed->packet(0, rtp(0));
    // With a reporter, a received packet alone sets no position.
    EXPECT_EQ(feed->position(), std::nullopt) << "received, not shown yet";
    // Reports ticks 0 as shown, which maps to the range start.
    first(0);
    EXPECT_NEAR(*feed->position(), 1718000000.0, 1e-6);
    // The rest of the GOP arrives and is passed over; the key frame stays on screen.
    for (std::uint32_t ticks = 3600; ticks < 2 * 90000; ticks += 3600)
        feed->packet(0, rtp(ticks));
    EXPECT_NEAR(*feed->position(), 1718000000.0, 1e-6);

    // A sender report whose fraction puts the next key frame a hair before its second: the
    // playhead must say 1718000002 beside that picture, not 1718000001.
    feed->packet(1, senderReport(1718000001.9999995, 2 * 90000));
    feed->packet(0, rtp(2 * 90000));
    first(2 * 90000);
    EXPECT_EQ(quint32(*feed->position()), 1718000002u);

    // A speed change the recorder continues: the running pipeline's reporter still counts.
    const LumoraPlaybackFeed::ShownReporter unused = LumoraPlaybackFeed::shownReporter(feed);
    feed->expectPlay(sink, feed->position(), true);
    feed->responseArrived(answer(200, { { QStringLiteral("Lumora-Continued"), QStringLiteral("1") } }));
    feed->packet(0, rtp(4 * 90000));
    first(4 * 90000);
    // 360000 ticks is 4 s past the start.
    EXPECT_EQ(quint32(*feed->position()), 1718000004u);

    // A seek: the old pipeline's late reports move nothing; the new one's do.
    const LumoraPlaybackFeed::ShownReporter second = LumoraPlaybackFeed::shownReporter(feed);
    feed->expectPlay(sink, std::nullopt, false);
    feed->responseArrived(rangeAnswer(QStringLiteral("clock=20240610T061500Z-"))); // 1718000100
    feed->packet(0, rtp(500));
    first(500);
    unused(500);
    // Reports from the replaced pipeline's reporter and the continued play's reporter leave the
    // position empty.
    EXPECT_EQ(feed->position(), std::nullopt);
    second(500);
    // The new pipeline's report at its first ticks gives the new range start.
    EXPECT_NEAR(*feed->position(), 1718000100.0, 1e-6);
}
