/*
 * Builds the "Search" parameters for a recorder's monthly and daily listings, and reads the
 * "GetTime" and "Search" results back into a zone, a set of days and a list of wall-clock file
 * entries. Every reader goes through the envelope's member readers, so a mistyped member reads as
 * missing. The result is then an empty or fallback value rather than a failure. The file entries
 * keep the recorder's wall-clock fields; turning them into instants is left to the caller.
 */
#include "Protocols/Reolink/ReolinkRecordings.h"

#include "Protocols/Reolink/ReolinkEnvelope.h"

#include <limits>

namespace daze::reolink {

namespace {

// 14 hours in seconds, 50400: the widest offset recorderZone accepts in either direction.
constexpr qint64 kLargestZoneOffset = 14 * 3600;

Json wallTime(int year, int month, int day, int hour, int minute, int second)
{
    Json time = Json::object();
    time["year"] = year;
    time["mon"] = month;
    time["day"] = day;
    time["hour"] = hour;
    time["min"] = minute;
    time["sec"] = second;
    return time;
}

Json search(qint64 channel, bool onlyStatus, const char *streamType, Json start, Json end)
{
    Json body = Json::object();
    body["channel"] = channel;
    body["onlyStatus"] = onlyStatus ? 1 : 0;
    body["streamType"] = streamType;
    body["StartTime"] = std::move(start);
    body["EndTime"] = std::move(end);
    Json param = Json::object();
    param["Search"] = std::move(body);
    return param;
}

} // namespace

// For example, a "timeZone" of -3600 (counted west, so one hour east) with "isDst" 1 and a Dst
// "offset" of 1 gives 3600 - (-3600) = 7200. A missing Dst offset counts as 1 hour, a missing
// timeZone as 0, and a missing "isDst" as not in effect.
std::optional<qint64> zoneOffsetEast(const Json &result)
{
    const Json time = objectOrEmpty(result, "Time");
    const Json dst = objectOrEmpty(result, "Dst");
    const qint64 standard = integer(time, "timeZone").value_or(0);
    const bool inEffect = integer(time, "isDst") == 1;
    const qint64 shiftHours = integer(dst, "offset").value_or(1);
    qint64 shift = 0;
    // The shift is multiplied only while daylight saving is in effect; otherwise it stays 0 and
    // only the subtraction can overflow.
    if (inEffect && __builtin_mul_overflow(shiftHours, qint64(3600), &shift))
        return std::nullopt;
    qint64 east = 0;
    if (__builtin_sub_overflow(shift, standard, &east))
        return std::nullopt;
    return east;
}

// An offset outside ±50400 s, or one Qt cannot make a zone for, falls back to the system zone
// instead of giving no zone.
QTimeZone recorderZone(const Json &result)
{
    const std::optional<qint64> east = zoneOffsetEast(result);
    if (!east || *east < -kLargestZoneOffset || *east > kLargestZoneOffset)
        return QTimeZone::systemTimeZone();
    const QTimeZone zone { int(*east) };
    return zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

// The end day is always 31, whatever the month's length.
Json daysSearch(qint64 channel, int year, int month)
{
    return search(channel, true, "sub", wallTime(year, month, 1, 0, 0, 0),
                  wallTime(year, month, 31, 23, 59, 59));
}

Json filesSearch(qint64 channel, int year, int month, int day, ReplayStream stream)
{
    return search(channel, false, stream == ReplayStream::main ? "main" : "sub",
                  wallTime(year, month, day, 0, 0, 0), wallTime(year, month, day, 23, 59, 59));
}

// Character i, counted from 0, stands for day i + 1: a table of "0110" gives {2, 3}. Only the
// first "Status" element is read, and every character other than '1' is skipped.
QSet<int> recordingDays(const Json &result)
{
    QSet<int> days;
    const Json *searchResult = object(result, "SearchResult");
    if (!searchResult)
        return days;
    const auto status = searchResult->find("Status");
    if (status == searchResult->end() || !status->is_array() || status->empty())
        return days;
    const std::optional<QString> table = string(status->front(), "table");
    if (!table)
        return days;
    for (qsizetype i = 0; i < table->size(); ++i) {
        if (table->at(i) == u'1')
            days.insert(int(i + 1));
    }
    return days;
}

std::optional<BaichuanCalendarFields> timeObject(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const std::optional<qint64> year = integer(value, "year");
    const std::optional<qint64> month = integer(value, "mon");
    const std::optional<qint64> day = integer(value, "day");
    if (!year || !month || !day)
        return std::nullopt;
    // Fields beyond int would wrap when narrowed: such an entry is no date either.
    const auto narrow = [](qint64 field) -> std::optional<int> {
        if (field < std::numeric_limits<int>::min() || field > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(field);
    };
    BaichuanCalendarFields fields;
    fields.year = narrow(*year);
    fields.month = narrow(*month);
    fields.day = narrow(*day);
    // Missing time fields default to 0, and so do present fields that are not integers, because
    // integer() reports both as nothing.
    fields.hour = narrow(integer(value, "hour").value_or(0));
    fields.minute = narrow(integer(value, "min").value_or(0));
    fields.second = narrow(integer(value, "sec").value_or(0));
    if (!fields.year || !fields.month || !fields.day || !fields.hour || !fields.minute || !fields.second)
        return std::nullopt;
    return fields;
}

QList<ReolinkRecordingEntry> recordingFiles(const Json &result)
{
    QList<ReolinkRecordingEntry> files;
    const Json *searchResult = object(result, "SearchResult");
    if (!searchResult)
        return files;
    // objects() yields nothing when any "File" element is not an object, so one bad element
    // empties the whole list. An entry lacking "StartTime" or "EndTime" is skipped alone.
    for (const Json *entry : objects(*searchResult, "File")) {
        const auto start = entry->find("StartTime");
        const auto end = entry->find("EndTime");
        if (start == entry->end() || end == entry->end())
            continue;
        std::optional<BaichuanCalendarFields> from = timeObject(*start);
        std::optional<BaichuanCalendarFields> to = timeObject(*end);
        if (from && to)
            files.append({ *from, *to });
    }
    return files;
}

} // namespace daze::reolink
