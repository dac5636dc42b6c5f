/*
 * Implements the clock run shared by both command paths. run reads the clock once, fixes the zone
 * fields right after that reading, then makes up to two attempts, each a setSystemTime followed by
 * a getSystemTime. setParameters builds each write from the first reading plus the computed
 * fields. isRight judges each read-back by comparing both wall clocks as UTC dates. Every instant
 * used is the caller's date advanced by the monotonic time elapsed since the run began, so slow
 * round trips do not leave the written or expected time behind.
 */
#include "Protocols/Foscam/FoscamClockSync.h"

#include "Base/Clock.h"
#include "Model/CameraManagementError.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"

#include <QDate>
#include <QTime>

#include <chrono>
#include <cstdlib>

namespace daze {

namespace {

// The run's instant advanced by what the run has taken so far, on the monotonic clock.
QDateTime advanced(const QDateTime &date, const Clock &clock, MonotonicTime start)
{
    // The monotonic difference is truncated to whole milliseconds, e.g. a start 1.2345 s ago adds
    // 1234 ms; a jump of the host's wall clock during the run does not change it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    return date.addMSecs(elapsed.count());
}

// A field as the check reads it: -1 when missing or not a plain decimal.
int integerField(const FoscamFields &fields, const QString &name)
{
    // -1 lies outside the range wallAsUTC accepts for a month, day, hour, minute or second, so a
    // missing one of those makes the read-back fail rather than match.
    const auto it = fields.constFind(name);
    if (it == fields.constEnd())
        return -1;
    return foscamInteger(*it).value_or(-1);
}

// The wall clock as a date in UTC, so that two wall clocks compare whatever the zone; nothing
// when the fields form no real date or time (no rolling month 13 into the next year).
std::optional<QDateTime> wallAsUTC(int year, int month, int day, int hour, int minute, int second)
{
    // QDate refuses impossible dates such as 31 April instead of normalising them, and the
    // explicit bounds do the same for the time, so a second of 60 also fails.
    const QDate date(year, month, day);
    if (!date.isValid() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    // Both sides are tagged UTC only so the fields compare as they stand, with no zone conversion
    // between them.
    return QDateTime(date, QTime(hour, minute, second), Qt::UTC);
}

// A key the camera reported is kept even when its value is empty; only an absent key takes the
// fallback.
QString fieldOr(const FoscamFields &fields, const QString &name, const QString &fallback)
{
    const auto it = fields.constFind(name);
    return it == fields.constEnd() ? fallback : *it;
}

} // namespace

FoscamParameters FoscamClockSync::setParameters(const FoscamFields &first, const CameraClockFields &written,
                                                const CameraClockFields::Wall &wall)
{
    // Only time source, NTP server and the two formats carry the camera's values; zone, daylight
    // saving and the wall clock always come from the computed fields, and the minute goes out
    // under both "min" and "minute".
    return {
        { QStringLiteral("timeSource"), fieldOr(first, QStringLiteral("timeSource"), QStringLiteral("1")) },
        { QStringLiteral("ntpServer"), fieldOr(first, QStringLiteral("ntpServer"), QString()) },
        { QStringLiteral("dateFormat"), fieldOr(first, QStringLiteral("dateFormat"), QStringLiteral("0")) },
        { QStringLiteral("timeFormat"), fieldOr(first, QStringLiteral("timeFormat"), QStringLiteral("1")) },
        { QStringLiteral("timeZone"), QString::number(written.standardOffset) },
        { QStringLiteral("isDst"), written.isDST ? QStringLiteral("1") : QStringLiteral("0") },
        { QStringLiteral("dst"), QString::number(written.dstBias) },
        { QStringLiteral("year"), QString::number(wall.year) },
        { QStringLiteral("mon"), QString::number(wall.month) },
        { QStringLiteral("day"), QString::number(wall.day) },
        { QStringLiteral("hour"), QString::number(wall.hour) },
        { QStringLiteral("min"), QString::number(wall.minute) },
        { QStringLiteral("minute"), QString::number(wall.minute) },
        { QStringLiteral("sec"), QString::number(wall.second) },
    };
}

bool FoscamClockSync::isRight(const FoscamFields &readBack, const CameraClockFields &written,
                              const CameraClockFields::Wall &expected)
{
    // The zone must match exactly as an integer; a missing or non-decimal timeZone reads as -1.
    if (integerField(readBack, QStringLiteral("timeZone")) != written.standardOffset)
        return false;
    const auto dst = readBack.constFind(QStringLiteral("isDst"));
    // Anything but exactly "1", including an absent field, counts as no daylight saving.
    const bool shownDST = dst != readBack.constEnd() && *dst == QLatin1String("1");
    if (shownDST != written.isDST)
        return false;
    const auto shown = wallAsUTC(
        integerField(readBack, QStringLiteral("year")), integerField(readBack, QStringLiteral("mon")),
        integerField(readBack, QStringLiteral("day")), integerField(readBack, QStringLiteral("hour")),
        integerField(readBack, QStringLiteral("minute")), integerField(readBack, QStringLiteral("sec")));
    const auto wanted = wallAsUTC(expected.year, expected.month, expected.day, expected.hour, expected.minute,
                                  expected.second);
    if (!shown || !wanted)
        return false;
    // secsTo is signed, so the absolute value makes the tolerance symmetric: a camera 120 s ahead
    // or behind passes, 121 s fails.
    return std::llabs(shown->secsTo(*wanted)) <= kToleranceSeconds;
}

QCoro::Task<ClockSyncReport> FoscamClockSync::run(QDateTime date, QTimeZone timeZone, Command command,
                                                  Clock *clock)
{
    // Taken before the first command, so every later instant includes the time that reading took.
    const MonotonicTime start = clock->now();
    const QString get = QStringLiteral("getSystemTime");
    const QString set = QStringLiteral("setSystemTime");
    const FoscamFields first = co_await command(get, {});
    // Fixed once here, so both attempts write the same zone, flag and bias even if the advanced
    // instant crosses a daylight-saving change during the run.
    const CameraClockFields written(advanced(date, *clock, start), timeZone);

    FoscamFields readBack;
    // First pass writes the UTC wall clock, second the zone's local one; readBack outlives the
    // loop so the failure text can show the last answer.
    for (const bool utc : { true, false }) {
        // Re-advanced before each write, so the second attempt does not write a time already stale
        // by the first attempt's round trips.
        const QDateTime instant = advanced(date, *clock, start);
        const CameraClockFields::Wall wall
            = utc ? CameraClockFields(instant, timeZone).utc : CameraClockFields::Wall(instant, timeZone);
        co_await command(set, setParameters(first, written, wall));
        readBack = co_await command(get, {});
        // The expected clock is the local wall clock in both passes, taken after the read-back: a
        // camera that applied its zone to the UTC fields shows local time too.
        const CameraClockFields::Wall expected(advanced(date, *clock, start), timeZone);
        if (isRight(readBack, written, expected))
            co_return ClockSyncReport { FoscamCameraAPI::describe(first),
                                        FoscamCameraAPI::describe(readBack) };
    }
    // Reached only when neither pass matched; a failing command throws out of its co_await and
    // ends the run at once.
    throw CameraManagementError::verificationFailed(
        QStringLiteral("camera shows ") + FoscamCameraAPI::describe(readBack) + QStringLiteral(", expected ")
        + written.localDescription());
}

} // namespace daze
