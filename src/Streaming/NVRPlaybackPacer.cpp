/*
 * Turns a frame's recorded time into the instant it is due, re-anchoring to the current frame when
 * the caller asks, when it jumps, or when it runs late.
 */
#include "Streaming/NVRPlaybackPacer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace daze {

namespace {

// About 11.5 days: far past any recording day, far inside what nanoseconds hold.
constexpr double kLongestMs = 1e9;

} // namespace

std::chrono::nanoseconds NVRPlaybackPacer::duration(double ms)
{
    // A NaN would pass through the clamp and make the integer cast undefined, so it counts as no
    // time.
    if (std::isnan(ms))
        return std::chrono::nanoseconds::zero();
    const double whole = std::trunc(std::clamp(ms, -kLongestMs, kLongestMs));
    return std::chrono::milliseconds(static_cast<std::int64_t>(whole));
}

MonotonicTime NVRPlaybackPacer::schedule(double t, MonotonicTime now, double rate, bool &needsReanchor)
{
    const bool jumped = m_hasAnchor && std::fabs(t - m_lastTimestamp) > kJumpMs;
    // Lateness is measured against the old anchor: at rate 2, a frame 4000 ms past the anchor
    // timestamp is due 2000 ms after the anchor instant; if now is 3100 ms after it, lateness is
    // 1100 ms and the schedule re-anchors.
    const auto lateness = (now - m_anchorInstant) - duration((t - m_anchorTimestamp) / rate);
    if (needsReanchor || jumped || lateness > kMaxLateness) {
        m_anchorInstant = now;
        m_anchorTimestamp = t;
        needsReanchor = false;
        ++m_reanchors;
    }
    // Right after a re-anchor the offset is zero, so the frame is due now.
    return m_anchorInstant + duration((t - m_anchorTimestamp) / rate);
}

} // namespace daze
