// The recorder's clock, zone and recording-day readings, as tables with `now` handed in.
#include "Protocols/NVR/NVRFeatureCodec.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <limits>

using namespace daze;
using Fields = NVRFeatureCodec::SystemTimeFields;

namespace {

// A quarter-hour boundary plus nothing: halves of 900 s land exactly.
const QDateTime kNow(QDate(2024, 3, 10), QTime(12, 0), Qt::UTC);

// The six clock fields of `clock`, with the recorder's spellings.
Fields clockFields(const QDateTime &clock, bool shortSpellings = false)
{
    // Converting to UTC first makes the fields UTC wall-clock values whatever the zone of `clock`.
    // The flag swaps only the month and minute keys, "month"/"min" becoming "mon"/"minute"; year,
    // day, hour and sec have one spelling.
    const QDateTime t = clock.toUTC();
    return {
        { QStringLiteral("year"), QString::number(t.date().year()) },
        { shortSpellings ? QStringLiteral("mon") : QStringLiteral("month"),
          QString::number(t.date().month()) },
        { QStringLiteral("day"), QString::number(t.date().day()) },
        { QStringLiteral("hour"), QString::number(t.time().hour()) },
        { shortSpellings ? QStringLiteral("minute") : QStringLiteral("min"),
          QString::number(t.time().minute()) },
        { QStringLiteral("sec"), QString::number(t.time().second()) },
    };
}

// Applies each change to a copy. The value "<absent>" removes that key, and any other value
// inserts the key or replaces its value, so one row map can delete some fields and overwrite
// others.
Fields with(Fields fields, const Fields &changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value() == QStringLiteral("<absent>"))
            fields.remove(it.key());
        else
            fields.insert(it.key(), it.value());
    }
    return fields;
}

} // namespace

// A valid text is one optional sign, then ASCII decimal digits to the end, leading zeros allowed.
// Spaces, exponents, hex prefixes, a lone or doubled sign and non-ASCII digits give nothing. The
// bounds are exact: "-9223372036854775808" is the int64 minimum and parses, while
// "9223372036854775808", one past the maximum, does not.
TEST(NVRFeatureCodec, IntegerFieldsAreTheWholeTextWithinSixtyFourBits)
{
    const struct
    {
        const char *text;
        std::optional<std::int64_t> value;
    } rows[] = {
        { "0", 0 },
        { "+3600", 3600 },
        { "-28800", -28800 },
        { "007", 7 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "9223372036854775808", std::nullopt },
        { "-9223372036854775809", std::nullopt },
        { "99999999999999999999999", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "+-1", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "1e3", std::nullopt },
        { "0x10", std::nullopt },
        { "abc", std::nullopt },
        { "\u0661\u0662", std::nullopt }, // Arabic-Indic digits are digits, but not ASCII
        { "\uff11", std::nullopt }, // fullwidth one
    };
    // Streaming row.text names the failing row, since every row runs inside one test.
    for (const auto &row : rows)
        EXPECT_EQ(NVRFeatureCodec::integerField(QString::fromUtf8(row.text)), row.value) << row.text;
}

// The shift is the fields minus `now`, rounded to the nearest multiple of 900 s, with an exact
// half going away from zero. Worked: 7 min is 420 s, 0.47 of a step, so 0; 8 min is 480 s, 0.53,
// so 900; 22 min 30 s is 1350 s, 1.5 steps, so 1800; ±450 s gives ±900.
TEST(NVRFeatureCodec, ClockShiftIsWholeQuarterHoursRoundedHalfAwayFromZero)
{
    const struct
    {
        const char *name;
        qint64 aheadMs; // the recorder's clock fields minus true time
        QDateTime now;
        std::optional<std::int64_t> shift;
    } rows[] = {
        { "on time", 0, kNow, 0 },
        { "7 min ahead", 7 * 60'000, kNow, 0 },
        { "8 min ahead", 8 * 60'000, kNow, 900 },
        { "7 min 30 s ahead", 450'000, kNow, 900 },
        { "7 min 30 s behind", -450'000, kNow, -900 },
        { "7 min 29 s behind", -449'000, kNow, 0 },
        // The fields hold whole seconds; `now` need not: 7:30 ahead of a clock 400 ms into its
        // second is 449.6 s, under the half.
        { "half a step less 400 ms", 450'000, kNow.addMSecs(400), 0 },
        { "just over half a step behind", -450'400, kNow.addMSecs(400), -900 },
        { "22 min 30 s ahead", 22 * 60'000 + 30'000, kNow, 1800 },
        { "8 h ahead", 8 * 3'600'000, kNow, 28800 },
        { "2 h ahead", 2 * 3'600'000, kNow, 7200 },
        { "a day and 5 min behind", -(24 * 3'600'000 + 5 * 60'000), kNow, -86400 },
        { "years behind", -QDateTime(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC).msecsTo(kNow), kNow,
          -std::int64_t(QDateTime(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC).secsTo(kNow)) },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The fields keep only the whole seconds of `clock`. With `now` 400 ms into its second and
        // 450 s ahead, the fields read 12:07:30, so the difference is 449.6 s and rounds to 0. At
        // 450.4 s behind, the fields land on 11:52:30 exactly, 450.4 s before `now`, which rounds
        // to -900.
        const QDateTime clock = row.now.addMSecs(row.aheadMs);
        EXPECT_EQ(NVRFeatureCodec::clockShiftSeconds(clockFields(clock), row.now), row.shift);
        // "mon" and "minute" are the other spellings of the same two fields.
        EXPECT_EQ(NVRFeatureCodec::clockShiftSeconds(clockFields(clock, true), row.now), row.shift);
    }
}

// The fields must name a real date and time. A missing or empty field, or one that is not a
// whole-text integer, gives nothing. So do month 0 or 13, a day beyond the month, hour 24, minute
// or second 60, and a negative second. A malformed "month" or "min" falls back to "mon" or
// "minute", but a good "month" is used even when "mon" differs.
TEST(NVRFeatureCodec, ClockShiftIsNoneForFieldsThatNameNoDate)
{
    // These are kNow's own fields, so a row that leaves the time intact has shift 0. The 29 Feb
    // 2024 row is ten days before 10 March: -864000 s, itself a whole number of 900 s steps.
    const Fields onTime = clockFields(kNow);
    const struct
    {
        const char *name;
        Fields changes;
        std::optional<std::int64_t> shift;
    } rows[] = {
        { "no sec", { { "sec", "<absent>" } }, std::nullopt },
        { "empty sec", { { "sec", "" } }, std::nullopt },
        { "no year", { { "year", "<absent>" } }, std::nullopt },
        { "no month at all", { { "month", "<absent>" } }, std::nullopt },
        { "malformed month, good mon", { { "month", "March" }, { "mon", "3" } }, 0 },
        { "good month wins over mon", { { "mon", "4" } }, 0 },
        { "malformed min, good minute", { { "min", "x" }, { "minute", "0" } }, 0 },
        { "blank-padded hour", { { "hour", " 12" } }, std::nullopt },
        { "month 13", { { "month", "13" } }, std::nullopt },
        { "month 0", { { "month", "0" } }, std::nullopt },
        { "day 0", { { "day", "0" } }, std::nullopt },
        { "day 32", { { "day", "32" } }, std::nullopt },
        { "hour 24", { { "hour", "24" } }, std::nullopt },
        { "min 60", { { "min", "60" } }, std::nullopt },
        { "sec 60", { { "sec", "60" } }, std::nullopt },
        { "negative sec", { { "sec", "-1" } }, std::nullopt },
        { "April 31", { { "month", "4" }, { "day", "31" } }, std::nullopt },
        { "29 Feb 2023", { { "year", "2023" }, { "month", "2" }, { "day", "29" } }, std::nullopt },
        { "29 Feb 2100", { { "year", "2100" }, { "month", "2" }, { "day", "29" } }, std::nullopt },
        { "29 Feb 2024 is a date", { { "month", "2" }, { "day", "29" } }, -10 * 86400 },
        // Years far out still compute without overflow; beyond 64-bit steps there is no shift.
        { "year 400 billion", { { "year", "400000000000" } }, std::nullopt },
        { "largest year", { { "year", "9223372036854775807" } }, std::nullopt },
        { "smallest year", { { "year", "-9223372036854775808" } }, std::nullopt },
        { "year beyond 64 bits", { { "year", "9223372036854775808" } }, std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NVRFeatureCodec::clockShiftSeconds(with(onTime, row.changes), kNow), row.shift);
    }
    // A year whose shift still fits 64 bits gives a shift, a whole number of steps.
    const auto far = NVRFeatureCodec::clockShiftSeconds(with(onTime, { { "year", "200000000000" } }), kNow);
    ASSERT_TRUE(far.has_value());
    EXPECT_GT(*far, 0);
    EXPECT_EQ(*far % 900, 0);
    // A default-constructed QDateTime is invalid, and an invalid `now` gives no shift even when
    // the fields are good.
    EXPECT_EQ(NVRFeatureCodec::clockShiftSeconds(onTime, QDateTime()), std::nullopt);
}

// The offset is the negated "timeZone" seconds, minus the clock shift, plus "dst" minutes times 60
// only when "isDst" is exactly the text "1". A missing or malformed timeZone or dst counts as 0.
// Worked: timeZone -3600 with isDst 1 and dst 60 gives 3600 + 3600 = 7200, and clock fields 2 h
// ahead take 7200 off to leave 0.
TEST(NVRFeatureCodec, RecordingZoneIsTheFixedOffsetOfZoneDaylightAndShift)
{
    // int's minimum cannot be a real row offset, because offsets beyond 14 h either way (±50400 s)
    // fall back to the system zone. It marks the rows that expect that fallback.
    constexpr int kSystem = std::numeric_limits<int>::min(); // the system's own zone
    const struct
    {
        const char *name;
        Fields zoneFields;
        qint64 aheadSeconds;
        bool withSec;
        int offset;
    } rows[] = {
        { "UTC+8 recorder, clock fields 8 h ahead",
          { { "timeZone", "-28800" }, { "isDst", "0" } },
          8 * 3600,
          true,
          0 },
        { "UTC+8 recorder, clock fields on UTC",
          { { "timeZone", "-28800" }, { "isDst", "0" } },
          0,
          true,
          28800 },
        { "UTC+1 with an hour of daylight, 2 h ahead",
          { { "timeZone", "-3600" }, { "isDst", "1" }, { "dst", "60" } },
          2 * 3600,
          true,
          0 },
        { "daylight on, clock on UTC",
          { { "timeZone", "-3600" }, { "isDst", "1" }, { "dst", "60" } },
          0,
          true,
          7200 },
        { "without sec the shift is 0",
          { { "timeZone", "-3600" }, { "isDst", "1" }, { "dst", "60" } },
          2 * 3600,
          false,
          7200 },
        { "isDst true is not 1", { { "timeZone", "0" }, { "isDst", "true" }, { "dst", "60" } }, 0, true, 0 },
        { "isDst 01 is not 1", { { "timeZone", "0" }, { "isDst", "01" }, { "dst", "60" } }, 0, true, 0 },
        { "isDst 1 with a malformed dst",
          { { "timeZone", "-3600" }, { "isDst", "1" }, { "dst", "1h" } },
          0,
          true,
          3600 },
        { "dst without isDst", { { "timeZone", "-3600" }, { "dst", "60" } }, 0, true, 3600 },
        { "timeZone abc counts as 0", { { "timeZone", "abc" } }, 0, true, 0 },
        { "no timeZone counts as 0", {}, 3600, true, -3600 },
        { "timeZone +3600", { { "timeZone", "+3600" } }, 0, true, -3600 },
        { "a clock error under 7:30 changes nothing", { { "timeZone", "-19800" } }, 7 * 60, true, 19800 },
        { "14 h east is the edge", { { "timeZone", "-50400" } }, 0, true, 50400 },
        { "14 h west is the edge", { { "timeZone", "50400" } }, 0, true, -50400 },
        { "beyond 14 h east", { { "timeZone", "-50400" } }, -900, true, kSystem },
        { "beyond 14 h west", { { "timeZone", "50401" } }, 0, true, kSystem },
        { "a clock 15 h behind", {}, -15 * 3600, true, kSystem },
        { "zone whose negation overflows", { { "timeZone", "-9223372036854775808" } }, 0, true, kSystem },
        { "daylight minutes that overflow in seconds",
          { { "isDst", "1" }, { "dst", "9223372036854775807" } },
          0,
          true,
          kSystem },
        { "a sum beyond 64 bits",
          { { "timeZone", "-9223372036854775807" }, { "isDst", "1" }, { "dst", "153722867280912930" } },
          0,
          true,
          kSystem },
    };
    // Overflow at any step also falls back. dst 9223372036854775807 minutes cannot be expressed in
    // seconds, and negating the int64 minimum overflows. In the last row, dst 153722867280912930
    // min is 9223372036854775800 s, which fits, but adding the negated timeZone,
    // 9223372036854775807, does not.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Without "sec" the clock shift counts as 0, which is why fields 2 h ahead still give 7200
        // in that row.
        Fields fields = clockFields(kNow.addSecs(row.aheadSeconds));
        if (!row.withSec)
            fields.remove(QStringLiteral("sec"));
        fields.insert(row.zoneFields);
        const QTimeZone zone = NVRFeatureCodec::recordingTimeZone(fields, kNow);
        if (row.offset == kSystem) {
            EXPECT_EQ(zone, QTimeZone::systemTimeZone());
            continue;
        }
        ASSERT_TRUE(zone.isValid());
        // Matching the id of QTimeZone(offset), then checking the same offset in January and July
        // with no daylight time, shows the result is a fixed-offset zone.
        EXPECT_EQ(zone.id(), QTimeZone(row.offset).id());
        // Fixed: the same offset in winter and summer, no daylight rule.
        EXPECT_EQ(zone.offsetFromUtc(QDateTime(QDate(2024, 1, 15), QTime(12, 0), Qt::UTC)), row.offset);
        EXPECT_EQ(zone.offsetFromUtc(QDateTime(QDate(2024, 7, 15), QTime(12, 0), Qt::UTC)), row.offset);
        EXPECT_FALSE(zone.hasDaylightTime());
    }
}

// Leap years follow the Gregorian rule for every year, negative ones too: divisible by 4, except
// centuries not divisible by 400. So 2000, 2400 and -4 have 29 February and 1900 and 2100 do not;
// a month outside 1–12 has 0 days.
TEST(NVRFeatureCodec, DaysInMonthFollowTheGregorianLeapRule)
{
    const struct
    {
        std::int64_t year;
        int month;
        int days;
    } rows[] = {
        { 2023, 1, 31 },  { 2023, 2, 28 },  { 2023, 3, 31 }, { 2023, 4, 30 }, { 2023, 5, 31 },
        { 2023, 6, 30 },  { 2023, 7, 31 },  { 2023, 8, 31 }, { 2023, 9, 30 }, { 2023, 10, 31 },
        { 2023, 11, 30 }, { 2023, 12, 31 }, { 2024, 2, 29 }, { 2000, 2, 29 }, { 1900, 2, 28 },
        { 2100, 2, 28 },  { 2400, 2, 29 },  { -4, 2, 29 },   { 2024, 0, 0 },  { 2024, 13, 0 },
    };
    for (const auto &row : rows)
        EXPECT_EQ(NVRFeatureCodec::daysInMonth(row.year, row.month), row.days)
            << row.year << "-" << row.month;
}

// Bit n-1 of the mask stands for day n, and only bits up to the month's length count. Worked: mask
// 5 sets bits 0 and 2, days 1 and 3. 0x70000000 sets bits 28–30, days 29–31, of which February
// 2024 keeps 29, April keeps 29 and 30, and February 2023 keeps none. Bit 31 would be day 32.
TEST(NVRFeatureCodec, RecordingDaysReadOneBitPerDayOfTheMonth)
{
    constexpr std::uint32_t kBits28To30 = 0x70000000;
    const struct
    {
        const char *name;
        std::uint32_t mask;
        std::int64_t year;
        int month;
        QList<int> days;
    } rows[] = {
        { "mask 5 in March", 5, 2024, 3, { 1, 3 } },
        { "mask 5 in February", 5, 2023, 2, { 1, 3 } },
        { "bits 28-30 in February 2023", kBits28To30, 2023, 2, {} },
        { "bits 28-30 in February 2024", kBits28To30, 2024, 2, { 29 } },
        { "bits 28-30 in February 2100", kBits28To30, 2100, 2, {} },
        { "bits 28-30 in April", kBits28To30, 2024, 4, { 29, 30 } },
        { "bits 28-30 in January", kBits28To30, 2024, 1, { 29, 30, 31 } },
        { "bit 31 is never a day", 0x80000000u, 2024, 1, {} },
        { "mask 0", 0, 2024, 5, {} },
        { "no month 13", 0xFFFFFFFFu, 2024, 13, {} },
    };
    for (const auto &row : rows)
        EXPECT_EQ(NVRFeatureCodec::recordingDays(row.mask, row.year, row.month), row.days) << row.name;

    QList<int> everyDay;
    for (int day = 1; day <= 30; ++day)
        everyDay.append(day);
    // With all 32 bits set, June gives exactly days 1 to 30.
    EXPECT_EQ(NVRFeatureCodec::recordingDays(0xFFFFFFFFu, 2024, 6), everyDay);
}
