#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace daze {

// Pure readings of a Foscam recorder's answers that the playback screens need: the recorder's
// clock ("getSystemTime") as the zone its recorded times are shown in, and the recording-day
// mask of "getSearchRecDay" as calendar days. No state, no input or output; any thread may
// call them. Device text never makes them throw: unusable fields give a neutral result.
namespace NVRFeatureCodec {

// The leaf elements of a "getSystemTime" answer, element name to trimmed text.
using SystemTimeFields = QMap<QString, QString>;

// The whole text as a signed 64-bit decimal with an optional leading "+" or "-"; none for an
// empty, blank-padded, non-ASCII-digit or overflowing text.
std::optional<std::int64_t> integerField(const QString &text);

// How far the recorder's wall-clock fields run ahead of true time, read as if its clock were
// UTC, in whole quarter hours (seconds, a multiple of 900; halves away from zero). None when a
// field is missing or malformed, names no calendar date (month 13, day 0, second 60 are refused,
// not rolled into a neighbouring date), or the shift does not fit 64 bits.
std::optional<std::int64_t> clockShiftSeconds(const SystemTimeFields &systemTime, const QDateTime &now);

// The fixed-offset zone (no daylight rules) in which the recorder's recorded times are shown:
// offset = -"timeZone" + daylight - shift, seconds east. The system's zone when the offset
// overflows or lies beyond what a fixed-offset zone can hold (+-14 h).
QTimeZone recordingTimeZone(const SystemTimeFields &systemTime, const QDateTime &now);

// 28 to 31 by the Gregorian rule; 0 for a month outside 1 to 12.
int daysInMonth(std::int64_t year, int month);

// Days of the month whose bit d - 1 is set, ascending. Bits past the month's end and bit 31 are
// never read; a month outside 1 to 12 has no days.
QList<int> recordingDays(std::uint32_t bitmask, std::int64_t year, int month);

} // namespace NVRFeatureCodec

} // namespace daze
