#pragma once

#include "Model/JsonCoding.h"
#include "Protocols/Reolink/BaichuanRequest.h"

#include <QList>
#include <QSet>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <optional>

namespace daze {

// One recording file as a Reolink recorder lists it: wall-clock fields in the recorder's own
// time, no zone attached. Every field is present; the backend turns them into instants.
struct ReolinkRecordingEntry
{
    BaichuanCalendarFields start;
    BaichuanCalendarFields end;

    friend bool operator==(const ReolinkRecordingEntry &, const ReolinkRecordingEntry &) = default;
};

// The requests and readers of the recorder's clock zone and recording search. Pure and total:
// any JSON in, a value out (a member of another type counts as missing).
namespace reolink {

// A recorder clock ("GetTime" result) as the zone's offset east of UTC in seconds: the
// daylight-saving shift in hours × 3600 while "isDst" is the integer 1, minus "timeZone"
// (counted west). Nothing when the arithmetic leaves 64 bits (a device can write any integer).
std::optional<qint64> zoneOffsetEast(const Json &getTimeResult);
// The fixed-offset zone of that offset; the system zone when none can be made for it (beyond
// ±14 h, or no offset at all).
QTimeZone recorderZone(const Json &getTimeResult);

// "Search" parameters: the month's days of a channel (always the sub stream, days 1 to 31),
// and the files of one day on the stream.
Json daysSearch(qint64 channel, int year, int month);
Json filesSearch(qint64 channel, int year, int month, int day, ReplayStream stream);

// The days whose character in "SearchResult" → "Status"[0] → "table" is "1" (1-based).
QSet<int> recordingDays(const Json &searchResult);
// "SearchResult" → "File" in reply order; an entry whose start or end cannot be read is left
// out.
QList<ReolinkRecordingEntry> recordingFiles(const Json &searchResult);
// A time object: integer "year", "mon" and "day" are needed; "hour", "min", "sec" default to 0.
std::optional<BaichuanCalendarFields> timeObject(const Json &value);

} // namespace reolink
} // namespace daze
