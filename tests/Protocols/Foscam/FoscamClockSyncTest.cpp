// Setting a Foscam camera's clock: the procedure over a scripted command function (time moved by
// hand), and over the camera peer's three kinds of clock.
#include "Protocols/Foscam/FoscamClockSync.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "support/TestClocks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

// Builds a UTC instant; minute and second default to zero, so utc(2025, 7, 15, 12) is noon UTC.
QDateTime utc(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// Berlin is an hour ahead of UTC in January and two hours ahead in July, so noon UTC reads 13:00
// or 14:00 on a Berlin wall clock.
const QTimeZone kBerlin("Europe/Berlin");

// Returns the CameraManagementError the task throws within 30 s; any other exception type passes
// straight through to the test.
template<typename T>
CameraManagementError failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 30s);
    } catch (const CameraManagementError &error) {
        return error;
    }
    // A task that completes is marked as a test failure, and the throw keeps the caller from
    // comparing against an error that never happened.
    ADD_FAILURE() << "the operation succeeded";
    throw std::logic_error("no failure");
}

// A camera in a command function: answers "getSystemTime" from `shown`, records every command,
// and moves the manual clock by `step` per command (the time a real exchange takes).
struct ScriptedCamera
{
    // The clock the run under test reads; only respond() moves it, so time passes solely through
    // commands.
    ManualClock clock;
    // Zero by default, so a test that leaves it alone sees a clock that never moves.
    std::chrono::milliseconds step { 0 };
    // Each command is appended before `fail` runs, so a refused command still counts among those
    // sent.
    QList<QPair<QString, FoscamParameters>> sent;
    // What each "getSystemTime" answers, by how many were sent before it.
    std::function<FoscamFields(int reading)> shown;
    // Called with each command's name; if it throws, that error ends the command's task and so the
    // run.
    std::function<void(const QString &)> fail;

    FoscamClockSync::Command command()
    {
        // The lambda captures `this`, so the camera must outlive the run; the work goes through a
        // static coroutine so that `self` and the arguments live in the coroutine frame rather
        // than in a lambda object that may be gone when it resumes.
        return [this](QString name, FoscamParameters parameters) -> QCoro::Task<FoscamFields> {
            return respond(this, std::move(name), std::move(parameters));
        };
    }
    static QCoro::Task<FoscamFields> respond(ScriptedCamera *self, QString name, FoscamParameters parameters)
    {
        // Suspends once, so each command completes asynchronously, as a real exchange would.
        co_await QCoro::sleepFor(0ms);
        // The step is added before the answer is made, so whatever the run reads after awaiting
        // already includes this command's time.
        self->clock.advance(self->step);
        self->sent.append({ name, parameters });
        if (self->fail)
            self->fail(name);
        if (name == QLatin1String("getSystemTime")) {
            int readings = 0;
            for (const auto &entry : self->sent)
                readings += entry.first == QLatin1String("getSystemTime");
            // The count includes this request, so the first reading asks for shown(0), the
            // read-back after one write asks for shown(1), and so on.
            co_return self->shown(readings - 1);
        }
        // Every other command, the writes included, just reports success.
        co_return FoscamFields { { QStringLiteral("result"), QStringLiteral("0") } };
    }
    // The parameters of each setSystemTime, in the order they were sent.
    QList<FoscamParameters> writes() const
    {
        QList<FoscamParameters> found;
        for (const auto &entry : sent) {
            if (entry.first == QLatin1String("setSystemTime"))
                found << entry.second;
        }
        return found;
    }
};

// A null zone or DST flag leaves that key out; isRight fails a missing zone, but passes a missing
// DST flag only when the written clock is outside daylight saving time.
FoscamFields clockFields(const CameraClockFields::Wall &wall, const char *timeZone, const char *isDst)
{
    FoscamFields fields {
        { "year", QString::number(wall.year) },     { "mon", QString::number(wall.month) },
        { "day", QString::number(wall.day) },       { "hour", QString::number(wall.hour) },
        { "minute", QString::number(wall.minute) }, { "sec", QString::number(wall.second) }
    };
    if (timeZone)
        fields.insert("timeZone", timeZone);
    if (isDst)
        fields.insert("isDst", isDst);
    return fields;
}

QString value(const FoscamParameters &parameters, const char *name)
{
    for (const auto &[key, text] : parameters) {
        if (key == QLatin1String(name))
            return text;
    }
    return QStringLiteral("<none>");
}

// Reads "minute", not "min", even though each write carries both.
CameraClockFields::Wall wallOf(const FoscamParameters &parameters)
{
    return { value(parameters, "year").toInt(),   value(parameters, "mon").toInt(),
             value(parameters, "day").toInt(),    value(parameters, "hour").toInt(),
             value(parameters, "minute").toInt(), value(parameters, "sec").toInt() };
}

// The table holds the check's limits: 120 s either way passes and 121 s fails, and only exact
// texts are accepted, so " -3600" and "01" are rejected.
TEST(FoscamClockSync, TheCheckWantsZoneDaylightFlagAndAClockWithin120Seconds)
{
    // The zone field is the standard offset with its sign turned over: Berlin's UTC+1 is written
    // as "-3600" both summer and winter.
    const CameraClockFields summer(utc(2025, 7, 15, 12), kBerlin); // -3600, DST
    const CameraClockFields winter(utc(2025, 1, 15, 12), kBerlin); // -3600, no DST
    // Noon UTC in July on the Berlin wall clock.
    const CameraClockFields::Wall expected(2025, 7, 15, 14, 0, 0);
    // "hour 25" sends the 14th at 38:00, which would roll over to exactly the expected 15th 14:00;
    // it must fail because fields that form no valid date are never normalised. "second 60" and
    // "February 30" test the same rule.
    const struct
    {
        const char *name;
        FoscamFields shown;
        const CameraClockFields &written;
        bool right;
    } rows[] = {
        { "exact", clockFields(expected, "-3600", "1"), summer, true },
        { "120 s behind", clockFields({ 2025, 7, 15, 13, 58, 0 }, "-3600", "1"), summer, true },
        { "120 s ahead", clockFields({ 2025, 7, 15, 14, 2, 0 }, "-3600", "1"), summer, true },
        { "121 s behind", clockFields({ 2025, 7, 15, 13, 57, 59 }, "-3600", "1"), summer, false },
        { "hours off", clockFields({ 2025, 7, 15, 23, 59, 30 }, "-3600", "1"), summer, false },
        { "other zone", clockFields(expected, "-7200", "1"), summer, false },
        { "zone not a decimal", clockFields(expected, " -3600", "1"), summer, false },
        { "zone missing", clockFields(expected, nullptr, "1"), summer, false },
        { "DST flag off", clockFields(expected, "-3600", "0"), summer, false },
        { "DST flag missing in summer", clockFields(expected, "-3600", nullptr), summer, false },
        { "DST flag missing in winter", clockFields(expected, "-3600", nullptr), winter, true },
        { "DST flag not exactly 1", clockFields(expected, "-3600", "01"), summer, false },
        { "month 13", clockFields({ 2025, 13, 15, 14, 0, 0 }, "-3600", "1"), summer, false },
        { "hour 25", clockFields({ 2025, 7, 14, 38, 0, 0 }, "-3600", "1"), summer, false },
        { "second 60", clockFields({ 2025, 7, 15, 13, 59, 60 }, "-3600", "1"), summer, false },
        { "February 30", clockFields({ 2025, 2, 30, 14, 0, 0 }, "-3600", "1"), summer, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FoscamClockSync::isRight(row.shown, row.written, expected), row.right);
    }
    // The wall time is read back only from "minute", so a reading that has just "min" fails
    // although its value is right.
    FoscamFields noMinute = clockFields(expected, "-3600", "1");
    noMinute.remove("minute");
    noMinute.insert("min", "0");
    EXPECT_FALSE(FoscamClockSync::isRight(noMinute, summer, expected)) << "\"min\" is not read back";
}

TEST(FoscamClockSync, ACameraThatAppliesItsZoneIsWrittenOnceWithTheUTCClock)
{
    ScriptedCamera camera;
    // With 2 s per command, the first reading ends at 2 s, and that is the time the UTC write
    // carries.
    camera.step = 2s;
    const QDateTime date = utc(2025, 7, 15, 12);
    // The camera shows what it was last written, moved into Berlin summer time.
    camera.shown = [&camera](int reading) {
        if (reading == 0)
            return clockFields({ 2020, 1, 2, 3, 4, 5 }, nullptr, nullptr);
        // Trace: the write of 12:00:02 is read as UTC and shifted by 7200 s into 14:00:02, zone
        // -3600 with DST on, which matches the expected local time at once.
        CameraClockFields::Wall w = wallOf(camera.writes().last());
        const QDateTime shown
            = QDateTime(QDate(w.year, w.month, w.day), QTime(w.hour, w.minute, w.second), Qt::UTC)
                  .addSecs(7200);
        return clockFields(CameraClockFields::Wall(shown, QTimeZone::utc()), "-3600", "1");
    };
    const ClockSyncReport report
        = runTask(FoscamClockSync::run(date, kBerlin, camera.command(), &camera.clock));
    // A reading with no zone or DST field is shown as UTC+0:00.
    EXPECT_EQ(report.before, QStringLiteral("2020-01-02 03:04:05 (UTC+0:00)"));
    EXPECT_EQ(report.after, QStringLiteral("2025-07-15 14:00:02 (UTC+1:00 +DST)"));
    // Because the first reading had no timeSource, ntpServer, dateFormat or timeFormat, the write
    // carries "1", "", "0" and "1" for them; "min" and "minute" both hold the same value.
    ASSERT_EQ(camera.writes().size(), 1);
    // Written after the first reading (2 s) and its own send (another 2 s is not counted: the
    // fields are made before it goes).
    EXPECT_EQ(camera.writes()[0],
              (FoscamParameters { { "timeSource", "1" },
                                  { "ntpServer", "" },
                                  { "dateFormat", "0" },
                                  { "timeFormat", "1" },
                                  { "timeZone", "-3600" },
                                  { "isDst", "1" },
                                  { "dst", "60" },
                                  { "year", "2025" },
                                  { "mon", "7" },
                                  { "day", "15" },
                                  { "hour", "12" },
                                  { "min", "0" },
                                  { "minute", "0" },
                                  { "sec", "2" } }));
}

TEST(FoscamClockSync, ACameraThatTakesTheFieldsAsLocalGetsASecondLocalWrite)
{
    ScriptedCamera camera;
    // 3 s per command: the first reading ends at 3 s, so the UTC write carries 12:00:03.
    camera.step = 3s;
    camera.shown = [&camera](int reading) {
        if (reading == 0)
            return FoscamFields { { "timeSource", "0" }, { "ntpServer", "pool.ntp.org" },
                                  { "dateFormat", "2" }, { "timeFormat", "0" },
                                  { "timeZone", "0" },   { "isDst", "0" },
                                  { "year", "2020" },    { "mon", "1" },
                                  { "day", "2" } };
        // This camera echoes the written wall time unchanged, so the UTC write reads back two
        // hours off, which forces a second write in local time.
        return clockFields(wallOf(camera.writes().last()), "-3600", "1");
    };
    const ClockSyncReport report
        = runTask(FoscamClockSync::run(utc(2025, 7, 15, 12), kBerlin, camera.command(), &camera.clock));
    ASSERT_EQ(camera.writes().size(), 2);
    // Trace: the first write and its read-back add 6 s, so the local write carries 14:00:09, and
    // the next read-back shows exactly that.
    EXPECT_EQ(wallOf(camera.writes()[0]), CameraClockFields::Wall(2025, 7, 15, 12, 0, 3));
    // Local this time, and later by the first attempt's two exchanges.
    EXPECT_EQ(wallOf(camera.writes()[1]), CameraClockFields::Wall(2025, 7, 15, 14, 0, 9));
    // Settings found in the first reading are written back unchanged, while the zone is replaced
    // by Berlin's.
    for (const FoscamParameters &write : camera.writes()) {
        EXPECT_EQ(value(write, "timeSource"), QStringLiteral("0"));
        EXPECT_EQ(value(write, "ntpServer"), QStringLiteral("pool.ntp.org"));
        EXPECT_EQ(value(write, "dateFormat"), QStringLiteral("2"));
        EXPECT_EQ(value(write, "timeFormat"), QStringLiteral("0"));
        EXPECT_EQ(value(write, "timeZone"), QStringLiteral("-3600"));
    }
    // The first reading had no hour, minute or second, and these show as 00:00:00.
    EXPECT_EQ(report.before, QStringLiteral("2020-01-02 00:00:00 (UTC+0:00)"));
    EXPECT_EQ(report.after, QStringLiteral("2025-07-15 14:00:09 (UTC+1:00 +DST)"));
}

TEST(FoscamClockSync, NeitherWriteTakingFailsWithTheRunValuesLocalClock)
{
    ScriptedCamera camera;
    camera.step = 30s;
    // Every reading is wrong, so both the UTC and the local attempt fail verification.
    camera.shown = [](int) { return clockFields({ 2020, 1, 2, 3, 4, 5 }, "0", "0"); };
    // The message quotes the camera's reading together with the expected time on the Berlin wall
    // clock, not the UTC time the first write carried.
    EXPECT_EQ(failureOf(FoscamClockSync::run(utc(2025, 7, 15, 12), kBerlin, camera.command(), &camera.clock)),
              CameraManagementError::verificationFailed(QStringLiteral(
                  "camera shows 2020-01-02 03:04:05 (UTC+0:00), expected 2025-07-15 14:00:30")));
    // Reading, UTC write, read-back, local write, read-back: five commands, and none after the
    // final failure.
    EXPECT_EQ(camera.sent.size(), 5);
}

TEST(FoscamClockSync, ACommandFailureEndsTheRunWhereItHappens)
{
    // Builds a fail hook that throws on the named command once it has been seen `after` times;
    // count rises only on a matching name, so refuse("getSystemTime", 1) lets the first reading
    // through and refuses the read-back.
    const auto refuse = [](const char *which, int after) {
        return [which, after, count = 0](const QString &name) mutable {
            if (name == QLatin1String(which) && count++ >= after)
                throw CameraManagementError::rejected(CameraVendor::foscam,
                                                      name + QStringLiteral(": result -1"));
        };
    };
    const struct
    {
        const char *name;
        std::function<void(const QString &)> fail;
        QString failure;
        int sent;
    } rows[] = {
        { "first reading", refuse("getSystemTime", 0), QStringLiteral("getSystemTime: result -1"), 1 },
        { "UTC write", refuse("setSystemTime", 0), QStringLiteral("setSystemTime: result -1"), 2 },
        { "UTC read-back", refuse("getSystemTime", 1), QStringLiteral("getSystemTime: result -1"), 3 },
        { "local write", refuse("setSystemTime", 1), QStringLiteral("setSystemTime: result -1"), 4 },
    };
    // The refused command is recorded before it throws, so each row's count includes it: the UTC
    // read-back row stops at three.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedCamera camera;
        camera.fail = row.fail;
        // A reading that never matches keeps the run going as far as the local write in the last
        // row.
        camera.shown = [](int) { return clockFields({ 2020, 1, 2, 3, 4, 5 }, "0", "0"); };
        EXPECT_EQ(
            failureOf(FoscamClockSync::run(utc(2025, 7, 15, 12), kBerlin, camera.command(), &camera.clock)),
            CameraManagementError::rejected(CameraVendor::foscam, row.failure));
        EXPECT_EQ(camera.sent.size(), row.sent);
    }
}

// Against the camera peer.
class FoscamClockPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One camera; the API talks to its port and reads the manual clock, which no test here
        // advances.
        ASSERT_TRUE(m_peer.start()) << m_peer.process().errorOutput().toStdString();
        m_api = std::make_unique<FoscamCameraAPI>(QStringLiteral("127.0.0.1"), m_peer.port(),
                                                  QStringLiteral("admin"), QStringLiteral("secret"),
                                                  m_fetcher, defaultPortProbe(), &m_clock);
    }
    void TearDown() override
    {
        // The peer records protocol breaches it sees; each test has to leave none.
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    }
    void control(const char *settings) { m_peer.control(m_fetcher, settings); }
    QStringList params(const std::string &command) { return m_peer.params(m_fetcher, command); }

    // Members are built in declaration order: the trust file lives in the temporary folder, and
    // the fetcher uses the trust store, so this order must stay.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    FoscamCameraPeer m_peer;
    ManualClock m_clock;
    // Made in SetUp, because the camera's port is only known once the peer has started.
    std::unique_ptr<FoscamCameraAPI> m_api;
};

TEST_F(FoscamClockPeerTest, BerlinInJulyAndJanuary)
{
    const struct
    {
        const char *name;
        QDateTime date;
        const char *sent;
        const char *after;
    } rows[] = {
        { "July", utc(2025, 7, 15, 12),
          "timeSource=0&ntpServer=time.nist.gov&dateFormat=2&timeFormat=0&timeZone=-3600&isDst=1&dst=60"
          "&year=2025&mon=7&day=15&hour=12&min=0&minute=0&sec=0",
          "2025-07-15 14:00:00 (UTC+1:00 +DST)" },
        { "January", utc(2025, 1, 15, 12),
          "timeSource=0&ntpServer=time.nist.gov&dateFormat=2&timeFormat=0&timeZone=-3600&isDst=0&dst=60"
          "&year=2025&mon=1&day=15&hour=12&min=0&minute=0&sec=0",
          "2025-01-15 13:00:00 (UTC+1:00)" },
    };
    // July and January differ only in the DST flag and in the local hour shown; both writes carry
    // 12:00 UTC, and the camera's own settings (NTP server, formats) are written back.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Resetting brings back the camera's initial clock and clears the log, so each row's
        // commands are its own.
        control(R"({"reset": true, "frozen": true})");
        // The client's clock stands still too: no time passes in the run.
        const ClockSyncReport report = runTask(m_api->syncClock(row.date, kBerlin));
        EXPECT_EQ(report.before, QStringLiteral("2020-01-02 03:04:05 (UTC+0:00)"));
        EXPECT_EQ(report.after, QString::fromUtf8(row.after));
        EXPECT_EQ(params("setSystemTime"), QStringList({ QString::fromUtf8(row.sent) }));
        // This peer applies its zone, so one write and one read-back are enough.
        EXPECT_EQ(m_peer.commands(m_fetcher),
                  QStringList({ "getSystemTime", "setSystemTime", "getSystemTime" }));
    }
}

TEST_F(FoscamClockPeerTest, OneWriteForAZoneCameraTwoForALocalOneAndAFailureForOneThatIgnoresThem)
{
    const QDateTime date = utc(2025, 7, 15, 12);
    // The local-mode camera takes the fields as local time, and the hidden settings make the
    // writes fall back to "1", "", "0" and "1".
    control(
        R"({"frozen": true, "clockMode": "local", "hide": ["timeSource", "ntpServer", "dateFormat", "timeFormat"]})");
    EXPECT_EQ(runTask(m_api->syncClock(date, kBerlin)).after,
              QStringLiteral("2025-07-15 14:00:00 (UTC+1:00 +DST)"));
    // Trace: the UTC write of 12:00 reads back as 12:00 and is two hours off, so the second write
    // carries 14:00.
    EXPECT_EQ(params("setSystemTime"),
              QStringList({ "timeSource=1&ntpServer=&dateFormat=0&timeFormat=1&timeZone=-3600&isDst=1&dst=60"
                            "&year=2025&mon=7&day=15&hour=12&min=0&minute=0&sec=0",
                            "timeSource=1&ntpServer=&dateFormat=0&timeFormat=1&timeZone=-3600&isDst=1&dst=60"
                            "&year=2025&mon=7&day=15&hour=14&min=0&minute=0&sec=0" }));

    // The ignoring camera keeps its initial 2020 clock whatever it is sent, so both attempts are
    // written and both fail.
    control(R"({"reset": true, "frozen": true, "clockMode": "ignore"})");
    EXPECT_EQ(failureOf(m_api->syncClock(date, kBerlin)),
              CameraManagementError::verificationFailed(QStringLiteral(
                  "camera shows 2020-01-02 03:04:05 (UTC+0:00), expected 2025-07-15 14:00:00")));
    // The reset cleared the earlier log, so these are just this run's two writes.
    EXPECT_EQ(params("setSystemTime").size(), 2);

    // A read-back that forms no date is no match, however near its fields look.
    control(R"({"reset": true, "frozen": true, "shown": {"mon": "13"}})");
    // The "shown" override makes the read-back report month 13.
    EXPECT_EQ(failureOf(m_api->syncClock(date, kBerlin)).kind(),
              CameraManagementError::Kind::verificationFailed);
}

// No freeze here, so the camera's clock runs on in real time while the client's manual clock stays
// put.
TEST_F(FoscamClockPeerTest, ARunningCameraClockIsWithinTheTolerance)
{
    // Real time passes on the camera while the client's clock stands still: seconds, well
    // inside 120 s.
    const ClockSyncReport report = runTask(m_api->syncClock(utc(2025, 7, 15, 12), kBerlin));
    // Only the first ten minutes after 14:00 are accepted, which is more than enough for seconds
    // of real drift.
    EXPECT_TRUE(report.after.startsWith(QStringLiteral("2025-07-15 14:0"))) << report.after.toStdString();
    // Drift this small stays within the tolerance, so no local write follows.
    EXPECT_EQ(params("setSystemTime").size(), 1);
}

} // namespace
