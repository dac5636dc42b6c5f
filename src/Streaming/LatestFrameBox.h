#pragma once

#include "Media/Decode/VideoFrame.h"

#include <mutex>
#include <optional>

namespace daze {

// The most recent decoded frame of a source, shared between the decoder thread that writes it
// and the main thread and tile that read it (immediate display on re-attachment, snapshots).
// Owned by its source for the source's whole life.
class LatestFrameBox
{
public:
    void store(VideoFrame frame)
    {
        std::lock_guard guard(m_lock);
        m_stored = std::move(frame);
    }

    // Nothing before the first frame and after clear().
    std::optional<VideoFrame> load() const
    {
        std::lock_guard guard(m_lock);
        return m_stored;
    }

    void clear()
    {
        std::optional<VideoFrame> dropped;
        {
            std::lock_guard guard(m_lock);
            dropped.swap(m_stored);
        }
        // The picture is released here, outside the lock.
    }

private:
    mutable std::mutex m_lock;
    std::optional<VideoFrame> m_stored;
};

} // namespace daze
