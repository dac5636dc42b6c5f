/*
 * Reads a recorder's clock answer as a quarter-hour clock shift and a fixed-offset display zone,
 * and its recording-day mask as day numbers. Every device number passes through integerField.
 * clockShiftSeconds checks the date fields against daysInMonth before converting them with
 * daysFromCivil, and recordingTimeZone adds that shift to the zone and daylight fields. The
 * arithmetic runs in 128-bit Wide so that 64-bit inputs cannot overflow partway, and fits64 checks
 * each result before it is narrowed.
 */
#include "Protocols/NVR/NVRFeatureCodec.h"

#include <limits>

namespace daze::NVRFeatureCodec {

namespace {

using Wide = __int128;

constexpr std::int64_t kStepSeconds = 900;
constexpr Wide kStepMilliseconds = Wide(kStepSeconds) * 1000;
constexpr Wide kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr Wide kInt64Max = std::numeric_limits<std::int64_t>::max();

bool fits64(Wide value)
{
    return value >= kInt64Min && value <= kInt64Max;
}

// The first of `primary` or `fallback` that counts as an integer.
std::optional<std::int64_t> field(const SystemTimeFields &fields, const QString &primary,
                                  const QString &fallback = {})
{
    // A primary field that is present but not an integer still falls through to the fallback, so a
    // malformed "month" can be rescued by a readable "mon".
    if (const auto value = integerField(fields.value(primary)))
        return value;
    if (!fallback.isEmpty())
        return integerField(fields.value(fallback));
    return std::nullopt;
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's days_from_civil), wide
// enough for any 64-bit year.
Wide daysFromCivil(Wide year, int month, int day)
{
    // Years counted from March put February's leap day at the year's end; 1970-01-01 becomes year
    // 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 134685 + 92 - 3 + 306 = 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 first makes the division floor for negative years, so year -1 falls in era
    // -1, not 0.
    const Wide era = (year >= 0 ? year : year - 399) / 400;
    const Wide yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const Wide dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool isLeapYear(std::int64_t year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

} // namespace

std::optional<std::int64_t> integerField(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // An empty text or a lone sign has no digits and gives none.
    if (i == text.size())
        return std::nullopt;
    // Accumulated negatively so that the most negative value reads too.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Either step overflowing makes the whole text unreadable instead of wrapping.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - u'0', &value))
            return std::nullopt;
    }
    if (negative)
        return value;
    // Only the magnitude of the most negative value, written without "-", lands here: its negation
    // does not fit.
    if (value == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return -value;
}

std::optional<std::int64_t> clockShiftSeconds(const SystemTimeFields &systemTime, const QDateTime &now)
{
    const auto year = field(systemTime, QStringLiteral("year"));
    const auto month = field(systemTime, QStringLiteral("month"), QStringLiteral("mon"));
    const auto day = field(systemTime, QStringLiteral("day"));
    const auto hour = field(systemTime, QStringLiteral("hour"));
    const auto minute = field(systemTime, QStringLiteral("min"), QStringLiteral("minute"));
    const auto second = field(systemTime, QStringLiteral("sec"));
    if (!year || !month || !day || !hour || !minute || !second || !now.isValid())
        return std::nullopt;
    // Fields outside their ranges are refused rather than carried into the next unit: a clock
    // that reads "month 13" is broken, and guessing a date for it would shift every recording.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, int(*month)) || *hour < 0
        || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59)
        return std::nullopt;

    const Wide seconds = daysFromCivil(*year, int(*month), int(*day)) * 86400 + Wide(*hour) * 3600
        + Wide(*minute) * 60 + *second;
    const Wide difference = seconds * 1000 - now.toMSecsSinceEpoch();
    // Division truncates toward zero and the remainder keeps the sign of difference, so its
    // magnitude is compared with half a step: 450000 ms gives 0 remainder 450000 and rounds to 1
    // step (900 s); -1349999 ms gives -1 remainder -449999 and stays -1.
    Wide steps = difference / kStepMilliseconds;
    const Wide remainder = difference % kStepMilliseconds;
    if (2 * (remainder < 0 ? -remainder : remainder) >= kStepMilliseconds)
        steps += difference < 0 ? -1 : 1;
    // A step count that fits can still overflow once multiplied by 900, so both are checked.
    if (!fits64(steps) || !fits64(steps * kStepSeconds))
        return std::nullopt;
    return std::int64_t(steps * kStepSeconds);
}

QTimeZone recordingTimeZone(const SystemTimeFields &systemTime, const QDateTime &now)
{
    // A missing or malformed "timeZone" counts as 0, and daylight applies only when "isDst" is
    // exactly "1", its "dst" minutes turned into seconds.
    const Wide zone = integerField(systemTime.value(QStringLiteral("timeZone"))).value_or(0);
    Wide daylight = 0;
    if (systemTime.value(QStringLiteral("isDst")) == QStringLiteral("1"))
        daylight = Wide(integerField(systemTime.value(QStringLiteral("dst"))).value_or(0)) * 60;
    // An unreadable clock adds no shift; it does not replace the zone with the system's.
    const Wide shift = clockShiftSeconds(systemTime, now).value_or(0);
    // Each term fits 64 bits (the minutes times 60 might not); their sum is checked whole.
    const Wide offset = -zone + daylight - shift;
    // For example, "timeZone" "-3600", no daylight and a shift of 900 give 3600 - 900 = 2700
    // seconds east.
    if (!fits64(offset) || offset < QTimeZone::MinUtcOffsetSecs || offset > QTimeZone::MaxUtcOffsetSecs)
        return QTimeZone::systemTimeZone();
    const QTimeZone fixed { static_cast<int>(offset) };
    return fixed.isValid() ? fixed : QTimeZone::systemTimeZone();
}

int daysInMonth(std::int64_t year, int month)
{
    static constexpr int kDays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12)
        return 0;
    // The C++ remainder is also zero for negative multiples, so the rule holds for years before 1:
    // 2000 is leap, 1900 is not.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

QList<int> recordingDays(std::uint32_t bitmask, std::int64_t year, int month)
{
    QList<int> days;
    const int last = daysInMonth(year, month); // at most 31: bit 31 is never read
    for (int day = 1; day <= last; ++day) {
        // A mask of binary 101 gives days 1 and 3.
        if (bitmask & (std::uint32_t(1) << (day - 1)))
            days.append(day);
    }
    return days;
}

} // namespace daze::NVRFeatureCodec
