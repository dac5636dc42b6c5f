#pragma once

#include "Base/Clock.h"

#include <chrono>

namespace daze {

// The schedule of recorded frames against the monotonic clock at a playback rate: a frame of
// recorded time t (milliseconds) is due at anchorInstant + (t - anchorTimestamp) / rate. A new
// anchor is taken from the frame itself when asked (resume, rate change, a new session), when
// it jumped more than 2 s of recorded time from the previous frame, or when it is more than
// 1 s late. Pure arithmetic; the caller sleeps.
class NVRPlaybackPacer
{
public:
    static constexpr double kJumpMs = 2000;
    static constexpr std::chrono::seconds kMaxLateness { 1 };

    explicit NVRPlaybackPacer(MonotonicTime anchorInstant)
        : m_anchorInstant(anchorInstant)
    { }

    // When the frame of recorded time `t` is due. Clears `needsReanchor` when it re-anchored.
    MonotonicTime schedule(double t, MonotonicTime now, double rate, bool &needsReanchor);
    // The frame was handed on: the next one measures its jump from it.
    void delivered(double t)
    {
        m_lastTimestamp = t;
        m_hasAnchor = true;
    }

    // Milliseconds (truncated toward zero) as a duration, saturated far beyond any day, so that
    // a hostile timestamp divided by a small rate cannot overflow.
    static std::chrono::nanoseconds duration(double ms);

    int reanchors() const { return m_reanchors; }

private:
    MonotonicTime m_anchorInstant;
    double m_anchorTimestamp = 0;
    double m_lastTimestamp = 0;
    bool m_hasAnchor = false;
    int m_reanchors = 0;
};

} // namespace daze
