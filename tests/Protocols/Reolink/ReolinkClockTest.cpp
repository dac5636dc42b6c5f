// Setting a Reolink device's clock, against the device peer.
#include "Protocols/Reolink/ReolinkPeer.h"

using namespace daze;
using namespace daze::test;

namespace {

using ReolinkClockTest = ReolinkPeerTest;

// A device a few years behind, in UTC, with display formats and a daylight-saving rule of its
// own that must come back unchanged.
constexpr const char *kDevice = R"({
    "Time": {"day": 2, "hour": 3, "hourFmt": 0, "min": 4, "mon": 1, "sec": 5, "timeFmt": "DD/MM/YYYY",
             "timeZone": 0, "year": 2020},
    "Dst": {"enable": 0, "endHour": 2, "endMon": 10, "offset": 2, "startHour": 2, "startMon": 3}})";

// A whole hour in UTC, so each row's local wall clock follows from the zone alone.
QDateTime utc(int year, int month, int day, int hour)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0), Qt::UTC);
}

} // namespace

// `timeZone` is sent as seconds west of UTC: Berlin is -3600 and New York 18000. At 12:00 UTC,
// Berlin in July is 14:00 and in January 13:00. The zones with daylight saving send enable 1 and
// offset 1, while the UTC row keeps the device's own rule with offset 2. `timeFmt` and `hourFmt`
// pass through unchanged.
TEST_P(ReolinkClockTest, WritesTheZoneAndWallClockAndReportsBeforeAndAfter)
{
    const struct
    {
        const char *name;
        QDateTime date;
        const char *zone;
        const char *sent;
        const char *after;
    } rows[] = {
        { "Berlin in July", utc(2025, 7, 15, 12), "Europe/Berlin",
          R"({"Time":{"day":15,"hour":14,"hourFmt":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":-3600,)"
          R"("year":2025},"Dst":{"enable":1,"endHour":2,"endMon":10,"offset":1,"startHour":2,"startMon":3}})",
          "2025-07-15 14:00:00 (UTC+1:00 +DST)" },
        { "Berlin in January", utc(2025, 1, 15, 12), "Europe/Berlin",
          R"({"Time":{"day":15,"hour":13,"hourFmt":0,"min":0,"mon":1,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":-3600,)"
          R"("year":2025},"Dst":{"enable":1,"endHour":2,"endMon":10,"offset":1,"startHour":2,"startMon":3}})",
          "2025-01-15 13:00:00 (UTC+1:00 +DST)" },
        { "UTC keeps the device's shift", utc(2025, 7, 15, 12), "UTC",
          R"({"Time":{"day":15,"hour":12,"hourFmt":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":0,)"
          R"("year":2025},"Dst":{"enable":0,"endHour":2,"endMon":10,"offset":2,"startHour":2,"startMon":3}})",
          "2025-07-15 12:00:00 (UTC+0:00)" },
        { "New York", utc(2025, 7, 15, 12), "America/New_York",
          R"({"Time":{"day":15,"hour":8,"hourFmt":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":18000,)"
          R"("year":2025},"Dst":{"enable":1,"endHour":2,"endMon":10,"offset":1,"startHour":2,"startMon":3}})",
          "2025-07-15 08:00:00 (UTC-5:00 +DST)" },
    };
    // One client serves all rows, and `device` resets the peer's state before each row.
    auto api = client();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        device(kDevice);
        const ClockSyncReport report = runTask(api->syncClock(row.date, QTimeZone(QByteArray(row.zone))));
        // `before` always describes `kDevice`'s clock, because it comes from the first GetTime.
        EXPECT_EQ(report.before, QStringLiteral("2020-01-02 03:04:05 (UTC+0:00)"));
        EXPECT_EQ(report.after, QString::fromUtf8(row.after));
        EXPECT_EQ(params("SetTime"), QStringList({ QString::fromUtf8(row.sent) }));
        // The second GetTime is the read-back that produces `after`.
        EXPECT_EQ(commands(), QStringList({ "Login", "GetTime", "SetTime", "GetTime", "Logout" }));
    }
}

TEST_P(ReolinkClockTest, TheReadBackMustShowTheZoneAndAClockWithin120Seconds)
{
    auto api = client();
    const QDateTime date = utc(2025, 7, 15, 12);
    const QTimeZone berlin("Europe/Berlin");

    device(kDevice);
    // With a skew of 120 seconds the read-back is 13:58:00 and still passes. A skew of 121 seconds
    // gives 13:57:59 and fails.
    control(R"({"clockSkew": 120})");
    EXPECT_EQ(runTask(api->syncClock(date, berlin)).after,
              QStringLiteral("2025-07-15 13:58:00 (UTC+1:00 +DST)"));

    device(kDevice);
    control(R"({"clockSkew": 121})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, berlin)),
              CameraManagementError::verificationFailed(QStringLiteral(
                  "camera shows 2025-07-15 13:57:59 (UTC+1:00 +DST), expected 2025-07-15 14:00:00")));

    // The wall clock is taken, the zone is not.
    device(
        R"({"Time": {"timeZone": 18000, "year": 2020, "mon": 1, "day": 1, "hour": 0, "min": 0, "sec": 0}})");
    // The peer keeps its own zone, 18000, which is shown as UTC-5:00. The wall clock matches, but
    // the verification still fails.
    control(R"({"keepZone": true})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, berlin)),
              CameraManagementError::verificationFailed(QStringLiteral(
                  "camera shows 2025-07-15 14:00:00 (UTC-5:00 +DST), expected 2025-07-15 14:00:00")));

    // A zone written as text, and a clock missing a field, are not read back.
    device(
        R"({"answers": {"GetTime": {"Time": {"timeZone": "-3600", "year": 2025, "mon": 7, "day": 15, "hour": 14,
        "min": 0, "sec": 0}}}})");
    // `answers` fixes the GetTime reply. A zone given as the string "-3600" fails verification,
    // and the next reply lacks `sec` and fails as well.
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, berlin)).kind(),
              CameraManagementError::Kind::verificationFailed);
    device(
        R"({"answers": {"GetTime": {"Time": {"timeZone": -3600, "year": 2025, "mon": 7, "day": 15, "hour": 14,
        "min": 0}}}})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, berlin)).kind(),
              CameraManagementError::Kind::verificationFailed);

    // A refused SetTime is passed on, and nothing is read back.
    device(kDevice);
    // The refusal comes back as a rejection carrying the peer's text, and the command list shows
    // no second GetTime.
    control(R"({"faults": {"SetTime": "refuse"}})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, berlin)),
              CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("SetTime: not support")));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetTime", "SetTime", "Logout" }));
}

TEST_P(ReolinkClockTest, ARunningDeviceClockVerifiesAndATokenIsNotRenewed)
{
    auto api = client();
    const QDateTime date = utc(2025, 7, 15, 12);
    device(kDevice);
    // The peer's clock advances from the written value, so only a window can be checked.
    control(R"({"clockRuns": true})");
    const ClockSyncReport report = runTask(api->syncClock(date, QTimeZone("UTC")));
    const QDateTime after
        = QDateTime::fromString(report.after.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(after.isValid()) << report.after.toStdString();
    // Read as local wall clocks on both sides: only the difference counts.
    const QDateTime written(date.date(), date.time());
    EXPECT_GE(after, written);
    EXPECT_LE(after, written.addSecs(120));

    // The clock commands go on the plain path: a forgotten token is the caller's failure.
    device(kDevice);
    // The token dies at the first SetTime. The client does not log in again, so the failure is
    // reported as authentication, and the Logout still goes out on the dead token.
    control(R"({"expireOn": {"SetTime": 1}})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->syncClock(date, QTimeZone("UTC"))),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetTime", "SetTime(dead)", "Logout(dead)" }));
}

// The offset is stored as seconds west of UTC and printed with its sign flipped: 1800 gives
// UTC-0:30 and -19800 gives UTC+5:30. Missing fields print as zeros, string values are ignored,
// and integral floats are accepted.
TEST(ReolinkClockText, DescribesTheZoneEastOfUTCAndDaylightSaving)
{
    // Minutes are truncated: 2147483648 seconds is 596523 hours plus 848 seconds, which prints as
    // :14. A value past the 64-bit range, 9223372036854775808, is treated as absent.
    const std::pair<const char *, const char *> rows[] = {
        { R"({})", "0000-00-00 00:00:00 (UTC+0:00)" },
        { R"({"Time": {"timeZone": 1800}})", "0000-00-00 00:00:00 (UTC-0:30)" },
        { R"({"Time": {"timeZone": -1800}, "Dst": {"enable": 1}})", "0000-00-00 00:00:00 (UTC+0:30 +DST)" },
        { R"({"Time": {"timeZone": -19800, "year": 2025, "mon": 3, "day": 30, "hour": 14, "min": 5, "sec": 9}})",
          "2025-03-30 14:05:09 (UTC+5:30)" },
        { R"({"Time": {"timeZone": 12600, "year": "2025"}, "Dst": {"enable": "1"}})",
          "0000-00-00 00:00:00 (UTC-3:30)" },
        // The smallest offsets are negated without overflow.
        { R"({"Time": {"timeZone": -2147483648}})", "0000-00-00 00:00:00 (UTC+596523:14)" },
        { R"({"Time": {"timeZone": -9223372036854775808}})",
          "0000-00-00 00:00:00 (UTC+2562047788015215:30)" },
        { R"({"Time": {"timeZone": 9223372036854775808}})", "0000-00-00 00:00:00 (UTC+0:00)" },
        { R"({"Time": {"timeZone": -3600.0, "hour": 7.0}, "Dst": {"enable": 1.0}})",
          "0000-00-00 07:00:00 (UTC+1:00 +DST)" },
    };
    for (const auto &[result, text] : rows)
        EXPECT_EQ(ReolinkCameraAPI::describe(Json::parse(result)), QString::fromUtf8(text)) << result;
}

// Every parameterised test runs twice, with `false` and `true`, named by `transportName`.
INSTANTIATE_TEST_SUITE_P(Transport, ReolinkClockTest, ::testing::Values(false, true), transportName);
