#pragma once

#include "Media/Decode/VideoFrame.h"

#include <mutex>

namespace daze {

// The frame sink a tile installed on a source. The tile sets it on the main thread while the
// decoder thread delivers through it, so both sides go through this lock; the sink itself is
// called outside the lock, so a sink may replace itself or take as long as it must without
// stalling a concurrent set().
class FrameSinkBox
{
public:
    void set(FrameSink sink)
    {
        FrameSink old;
        {
            std::lock_guard guard(m_lock);
            old.swap(m_sink);
            m_sink = std::move(sink);
        }
        // The old closure (and whatever it captured) goes here, outside the lock.
    }

    // Calls the current sink with the frame; returns false when there is none (the frame is
    // then simply dropped by the caller, which has already stored it as the latest frame).
    bool deliver(const VideoFrame &frame) const
    {
        FrameSink sink;
        {
            std::lock_guard guard(m_lock);
            sink = m_sink;
        }
        if (!sink)
            return false;
        sink(frame);
        return true;
    }

private:
    mutable std::mutex m_lock;
    FrameSink m_sink;
};

} // namespace daze
