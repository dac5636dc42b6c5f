#pragma once

#include "Media/Decode/VideoFrame.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace daze {

// Puts decoded frames into presentation order with as little delay as the stream allows:
// the depth starts at 0, so a stream decoded in order passes straight through; each frame
// that arrives after a later one was already released is dropped and deepens the buffer by
// one, up to four frames. The depth never shrinks. Thread-safe.
class FrameReorderBuffer
{
public:
    static constexpr int kMaxDepth = 4;

    // The frames now due, in presentation order (possibly none).
    std::vector<VideoFrame> push(VideoFrame frame);

    int depth() const;

private:
    mutable std::mutex m_mutex;
    std::deque<VideoFrame> m_pending; // ordered by presentation time
    std::optional<double> m_lastShown;
    int m_depth = 0;
};

} // namespace daze
