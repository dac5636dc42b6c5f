#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace daze {

// The continuous timeline (90 kHz ticks) shared by the recorded segments of one channel:
// the first segment keeps its own RTP times, each later one starts one second after the
// latest time placed by any earlier segment and keeps its own spacing from then on.
// Thread-safe.
class PresentationTimeline
{
public:
    static constexpr std::int64_t kSegmentGapTicks = 90000;

    // `offset` is the caller's shift onto the timeline, fixed by its first call.
    std::int64_t place(std::int64_t ticks, std::optional<std::int64_t> &offset)
    {
        std::lock_guard lock(m_mutex);
        if (!offset)
            offset = m_newest ? *m_newest + kSegmentGapTicks - ticks : 0;
        const std::int64_t placed = ticks + *offset;
        if (!m_newest || *m_newest < placed)
            m_newest = placed;
        return placed;
    }

    std::optional<std::int64_t> newest() const
    {
        std::lock_guard lock(m_mutex);
        return m_newest;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::int64_t> m_newest;
};

} // namespace daze
