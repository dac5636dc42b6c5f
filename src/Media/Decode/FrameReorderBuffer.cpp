#include "Media/Decode/FrameReorderBuffer.h"

#include <algorithm>

namespace daze {

std::vector<VideoFrame> FrameReorderBuffer::push(VideoFrame frame)
{
    std::lock_guard lock(m_mutex);
    std::vector<VideoFrame> due;
    if (m_lastShown && frame.presentationTime < *m_lastShown) {
        // Too late to show: the stream reorders more than we wait for.
        m_depth = std::min(m_depth + 1, kMaxDepth);
        return due;
    }
    // After frames with an equal time, before the first later one.
    const auto at
        = std::upper_bound(m_pending.begin(), m_pending.end(), frame.presentationTime,
                           [](double time, const VideoFrame &f) { return time < f.presentationTime; });
    m_pending.insert(at, std::move(frame));
    while (qsizetype(m_pending.size()) > m_depth) {
        m_lastShown = m_pending.front().presentationTime;
        due.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    return due;
}

int FrameReorderBuffer::depth() const
{
    std::lock_guard lock(m_mutex);
    return m_depth;
}

} // namespace daze
