#pragma once

#include <QtGlobal>

#include <limits>

namespace daze {

// One span during which a recorder holds video of one camera, in whole seconds since
// 1970-01-01 00:00:00 UTC. A list of segments stays in the recorder's order: nobody sorts or
// merges them. There is no ordering; equality is member-wise.
struct PlaybackSegment
{
    quint32 start = 0; // first second of the span
    quint32 end = 0; // end of the span

    bool operator==(const PlaybackSegment &) const = default;
};

// A recorded day is passed as its first and its last second, both included: dayStart (the start
// of the calendar day in the recorder's time zone) and dayStart + 86399.
inline constexpr quint32 kPlaybackDayLastSecondOffset = 86399;

// The last second of the day that begins at dayStart; the last representable second for a day
// that would run past it, rather than a wrapped-around time before the day began.
constexpr quint32 playbackDayEnd(quint32 dayStart)
{
    constexpr quint32 last = std::numeric_limits<quint32>::max();
    return dayStart > last - kPlaybackDayLastSecondOffset ? last : dayStart + kPlaybackDayLastSecondOffset;
}

} // namespace daze
