#pragma once

#include "Protocols/RTP/SPSReader.h"

#include <QtGlobal>

#include <cstdint>
#include <mutex>
#include <optional>

namespace daze {

// What one decoder has produced, read by its owner from any thread: a stream that connects
// but never shows a picture is told apart by these (frames rejected by the decoder: the
// video is undecodable here; nothing reached the decoder: the stream stalled).
class DecodeCounts
{
public:
    struct Snapshot
    {
        qint64 decodedFrames = 0; // outputs that delivered a picture
        qint64 failedFrames = 0; // units or outputs the decoder rejected
        std::optional<PictureSize> dimensions; // from the SPS the current context was built from
        std::int32_t lastStatus = 0; // FFmpeg's status of the last failure, 0 before any
        // Pictures the live queue threw away before decoding because decoding fell behind.
        qint64 skippedDisposable = 0;
        qint64 droppedUntilKeyFrame = 0;
        qint64 supersededByKeyFrame = 0;
    };

    Snapshot snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }

    void recordDecoded()
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.decodedFrames;
    }
    void recordFailure(std::int32_t status)
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.failedFrames;
        m_counts.lastStatus = status;
    }
    void setDimensions(std::optional<PictureSize> dimensions)
    {
        std::lock_guard lock(m_mutex);
        m_counts.dimensions = dimensions;
    }

private:
    mutable std::mutex m_mutex;
    Snapshot m_counts;
};

} // namespace daze
