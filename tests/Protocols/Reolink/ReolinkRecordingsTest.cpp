// The recorder's zone, the recording search and the replay planner: readers and choices alone,
// then the three commands against the device peer.
#include "Protocols/Reolink/ReolinkRecordings.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Protocols/Reolink/ReolinkReplayPlanner.h"

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// Arguments go in year, month, day, hour, minute, second order, so expectations read like dates.
BaichuanCalendarFields fields(int year, int month, int day, int hour, int minute, int second)
{
    return { year, month, day, hour, minute, second };
}

} // namespace

// East offset = -timeZone, plus Dst.offset hours when isDst is exactly 1 (one hour when offset is
// missing or not an integer). Example: timeZone 18000, isDst 1, offset 1 gives -18000 + 3600 =
// -14400. An empty or malformed reply gives UTC; an offset beyond ±50400 s or an overflowing sum
// falls back to the system zone.
TEST(ReolinkRecordings, TheZoneIsTheShiftWhileInEffectMinusTheStandardOffset)
{
    const struct
    {
        const char *reply;
        std::optional<int> east; // nothing: the system zone
    } rows[] = {
        { R"({"Time": {"timeZone": -3600, "isDst": 0}})", 3600 },
        { R"({"Time": {"timeZone": -3600, "isDst": 1}})", 7200 },
        { R"({"Time": {"timeZone": 18000, "isDst": 1}, "Dst": {"offset": 1}})", -14400 },
        { R"({"Time": {"timeZone": -3600, "isDst": "1"}, "Dst": {"offset": 2}})", 3600 },
        { R"({"Time": {"timeZone": -3600, "isDst": 1}, "Dst": {"offset": 2}})", 10800 },
        { R"({"Time": {"timeZone": -3600, "isDst": 1}, "Dst": {"offset": "2"}})", 7200 },
        { R"({})", 0 },
        { R"({"Time": 5, "Dst": []})", 0 },
        { R"({"Time": {"timeZone": -50400}})", 50400 },
        { R"({"Time": {"timeZone": 50400}})", -50400 },
        { R"({"Time": {"timeZone": -50401}})", std::nullopt },
        { R"({"Time": {"timeZone": 0, "isDst": 1}, "Dst": {"offset": 2147483647}})", std::nullopt },
        { R"({"Time": {"timeZone": 0, "isDst": 1}, "Dst": {"offset": 9223372036854775807}})", std::nullopt },
        { R"({"Time": {"timeZone": -9223372036854775808, "isDst": 1}})", std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reply);
        const QTimeZone zone = reolink::recorderZone(Json::parse(row.reply));
        if (row.east)
            EXPECT_EQ(zone, QTimeZone(*row.east));
        else
            EXPECT_EQ(zone, QTimeZone::systemTimeZone());
    }
}

// Character i of the first Status table marks day i + 1 when it is '1'; other characters are
// skipped ("1x1" gives 1 and 3), later tables are ignored, there is no cap at 31 (35 is kept), and
// a first entry that is not an object with a text table gives no days.
TEST(ReolinkRecordings, DaysComeFromTheFirstStatusTable)
{
    // 31 characters with '1' at indexes 1 and 30, so days 2 and 31.
    const QString table31 = QStringLiteral("0100000000000000000000000000001");
    const struct
    {
        std::string reply;
        QSet<int> days;
    } rows[] = {
        { R"({"SearchResult": {"Status": [{"table": ")" + table31.toStdString() + R"("}]}})", { 2, 31 } },
        { R"({"SearchResult": {"Status": [{"table": "1x1"}, {"table": "0001"}]}})", { 1, 3 } },
        { R"({"SearchResult": {"Status": [{"table": "00000000000000000000000000000000001"}]}})", { 35 } },
        { R"({"SearchResult": {"Status": [{"table": ""}]}})", {} },
        { R"({"SearchResult": {"Status": []}})", {} },
        { R"({"SearchResult": {"Status": [5, {"table": "1"}]}})", {} },
        { R"({"SearchResult": {}})", {} },
        { R"({"SearchResult": {"Status": [{"table": 111}]}})", {} },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(reolink::recordingDays(Json::parse(row.reply)), row.days);
    }
}

// A file is kept only when both times have year, mon and day as integers; missing hour, min or sec
// count as 0, as does a text sec ("4"), and 2024.0 counts as an integer. The second entry lacks an
// end day, the fourth an end time, and the fifth's day overflows, so only the first and third
// remain, 10:00 before 8:00 as in the reply.
TEST(ReolinkRecordings, FilesNeedADateInBothTimesAndKeepTheReplyOrder)
{
    const Json reply = Json::parse(R"({"SearchResult": {"File": [
        {"StartTime": {"year": 2024, "mon": 3, "day": 5, "hour": 10, "min": 0},
         "EndTime": {"year": 2024, "mon": 3, "day": 5, "hour": 10, "min": 5, "sec": 7}},
        {"StartTime": {"year": 2024, "mon": 3, "day": 5, "hour": 9},
         "EndTime": {"year": 2024, "mon": 3, "hour": 9, "min": 5}},
        {"StartTime": {"year": 2024, "mon": 3, "day": 5, "hour": 8, "sec": "4"},
         "EndTime": {"year": 2024.0, "mon": 3, "day": 5, "hour": 8, "min": 1}},
        {"StartTime": {"year": 2024, "mon": 3, "day": 5}},
        {"StartTime": {"year": 2024, "mon": 3, "day": 4294967297},
         "EndTime": {"year": 2024, "mon": 3, "day": 5}}]}})");
    EXPECT_EQ(
        reolink::recordingFiles(reply),
        (QList<ReolinkRecordingEntry> { { fields(2024, 3, 5, 10, 0, 0), fields(2024, 3, 5, 10, 5, 7) },
                                        { fields(2024, 3, 5, 8, 0, 0), fields(2024, 3, 5, 8, 1, 0) } }));
    // A non-object file entry is dropped, not an error.
    EXPECT_TRUE(reolink::recordingFiles(Json::parse(R"({"SearchResult": {"File": [1]}})")).isEmpty());
}

// fileContaining takes start <= instant < end and prefers the latest start (160 lies in both a and
// b and picks b), with ties going to the file later in the list; fileAfter takes the earliest
// start strictly after the instant (at 100, a has started, so b follows).
TEST(ReolinkReplayPlanner, ChoosesTheFileForAnInstant)
{
    // c, e and f serve only the continuation checks below.
    const ReolinkRecordingFile a { 100, 200 }, b { 150, 300 }, c { 120, 180 }, e { 250, 400 }, f { 100, 400 };
    const QList<ReolinkRecordingFile> ab { b, a };
    using P = ReolinkReplayPlanner;
    const struct
    {
        double instant;
        std::optional<ReolinkRecordingFile> containing;
        std::optional<ReolinkRecordingFile> after;
    } rows[] = {
        { 99.9, std::nullopt, a },
        { 100, a, b },
        { 120, a, b },
        { 150, b, std::nullopt },
        { 160, b, std::nullopt },
        { 250, b, std::nullopt },
        { 299.99, b, std::nullopt },
        { 300, std::nullopt, std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.instant);
        EXPECT_EQ(P::fileContaining(row.instant, ab), row.containing);
        EXPECT_EQ(P::fileAfter(row.instant, ab), row.after);
    }
    // Same start: the later one in the list wins.
    const ReolinkRecordingFile c2 { 100, 150 }, d2 { 100, 160 };
    EXPECT_EQ(P::fileContaining(120, { c2, d2 }), d2);
    EXPECT_EQ(P::fileContaining(120, { d2, c2 }), c2);
    EXPECT_EQ(P::fileContaining(120, {}), std::nullopt);
    EXPECT_EQ(P::fileAfter(0, {}), std::nullopt);

    using C = P::Continuation;
    // Continuation from a, which ends at 200: b starts after a and covers 200, so play resumes in
    // b at 200; with only e, play resumes at e's start, 250. f also covers 200 but starts with a
    // at 100, so it is not taken.
    EXPECT_EQ(P::continuation(a, { a, c, b }), (C { b, 200 }));
    EXPECT_EQ(P::continuation(a, { e, a }), (C { e, 250 }));
    EXPECT_EQ(P::continuation(a, { a, f }), std::nullopt);
    EXPECT_EQ(P::continuation(a, { c, b }), (C { b, 200 })); // a need not be listed
    EXPECT_EQ(P::continuation(a, {}), std::nullopt);
}

// In a zone one hour east, 1,700,000,000.9 (22:13:20 UTC) shows as 23:13:20 and the fraction is
// dropped; the way back rejects February 30, hour 24 and times before 1970.
TEST(ReolinkReplayPlanner, CalendarFieldsInTheRecordersZone)
{
    const ReolinkReplayPlanner planner { QTimeZone(3600) };
    EXPECT_EQ(planner.components(1'700'000'000.9), fields(2023, 11, 14, 23, 13, 20));
    EXPECT_EQ(planner.instant(fields(2023, 11, 14, 23, 13, 20)), 1'700'000'000u);
    EXPECT_EQ(planner.instant(fields(2023, 2, 30, 0, 0, 0)), std::nullopt);
    EXPECT_EQ(planner.instant(fields(2023, 2, 3, 24, 0, 0)), std::nullopt);
    EXPECT_EQ(planner.instant(fields(1969, 12, 31, 0, 0, 0)), std::nullopt);
}

// ---- against the device peer ----

namespace {

using ReolinkRecordingsPeerTest = ReolinkPeerTest;

// The device's zone is -(-3600) plus one hour of DST, 7200; channel 1 has one file on February 29,
// two on March 5 and one on March 31.
constexpr const char *kRecorder = R"({
    "Time": {"year": 2024, "mon": 3, "day": 5, "hour": 10, "min": 0, "sec": 0, "timeZone": -3600, "isDst": 1},
    "Dst": {"offset": 1},
    "catalogue": {"files": {"1": [
        {"start": [2024, 2, 29, 23, 0, 0], "end": [2024, 2, 29, 23, 30, 0]},
        {"start": [2024, 3, 5, 8, 0, 0], "end": [2024, 3, 5, 8, 10, 0]},
        {"start": [2024, 3, 5, 9, 0, 0], "end": [2024, 3, 5, 9, 0, 30]},
        {"start": [2024, 3, 31, 0, 0, 0], "end": [2024, 3, 31, 0, 1, 0]}]}}})";

} // namespace

// Each call makes its own session: Login, one command, Logout, in order.
TEST_P(ReolinkRecordingsPeerTest, ZoneDaysAndFilesAreOneCommandEach)
{
    auto api = client();
    device(kRecorder);
    EXPECT_EQ(runTask(api->deviceTimeZone()), QTimeZone(7200));
    EXPECT_EQ(runTask(api->recordingDays(1, 2024, 2)), QSet<int>({ 29 }));
    EXPECT_EQ(runTask(api->recordingDays(1, 2024, 3)), QSet<int>({ 5, 31 }));
    // Channel 0 has no catalogue entries, so its month is empty.
    EXPECT_EQ(runTask(api->recordingDays(0, 2024, 3)), QSet<int>());
    EXPECT_EQ(
        runTask(api->recordingFiles(1, 2024, 3, 5, ReplayStream::main)),
        (QList<ReolinkRecordingEntry> { { fields(2024, 3, 5, 8, 0, 0), fields(2024, 3, 5, 8, 10, 0) },
                                        { fields(2024, 3, 5, 9, 0, 0), fields(2024, 3, 5, 9, 0, 30) } }));
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetTime", "Logout", "Login", "Search", "Logout", "Login", "Search",
                            "Logout", "Login", "Search", "Logout", "Login", "Search", "Logout" }));
    // Four searches: February and March days for channel 1, March for channel 0, then the March 5
    // files.
    const QStringList searches = params("Search");
    ASSERT_EQ(searches.size(), 4);
    // A days search asks only for status on the sub stream and always runs from day 1 to day 31,
    // even for February.
    EXPECT_EQ(searches[0],
              QStringLiteral(R"({"Search":{"channel":1,"onlyStatus":1,"streamType":"sub",)"
                             R"("StartTime":{"year":2024,"mon":2,"day":1,"hour":0,"min":0,"sec":0},)"
                             R"("EndTime":{"year":2024,"mon":2,"day":31,"hour":23,"min":59,"sec":59}}})"));
    // A files search sets onlyStatus 0, names the requested stream and covers the whole day.
    EXPECT_EQ(searches[3],
              QStringLiteral(R"({"Search":{"channel":1,"onlyStatus":0,"streamType":"main",)"
                             R"("StartTime":{"year":2024,"mon":3,"day":5,"hour":0,"min":0,"sec":0},)"
                             R"("EndTime":{"year":2024,"mon":3,"day":5,"hour":23,"min":59,"sec":59}}})"));
}

// Replies missing their fields or holding the wrong types give UTC and empty results rather than
// errors, and every session is still logged out.
TEST_P(ReolinkRecordingsPeerTest, AnOddAnswerIsNoError)
{
    auto api = client();
    device(R"({"answers": {"GetTime": {}, "Search": {"SearchResult": {"Status": 3, "File": {}}}}})");
    EXPECT_EQ(runTask(api->deviceTimeZone()), QTimeZone(0));
    EXPECT_TRUE(runTask(api->recordingDays(0, 2024, 3)).isEmpty());
    EXPECT_TRUE(runTask(api->recordingFiles(0, 2024, 3, 5, ReplayStream::sub)).isEmpty());
    EXPECT_EQ(openSessions(), 0);
}

// Runs each peer test twice, over plain HTTP and over HTTPS, with transportName naming the two
// runs.
INSTANTIATE_TEST_SUITE_P(Transports, ReolinkRecordingsPeerTest, ::testing::Bool(), transportName);
