#include "Media/LensCompositor.h"

namespace daze {

LensCompositor::LensCompositor(Clock &clock)
    : m_clock(clock)
    , m_queue("lens-compositor")
{ }

LensCompositor::~LensCompositor() = default;

void LensCompositor::submit(const VideoFrame &frame, int lens)
{
    if (frame.isNull() || (lens != 0 && lens != 1))
        return;
    const MonotonicTime now = m_clock.now();
    Pictures pictures;
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(m_lock);
        m_pictures[lens] = frame;
        if (lens == 0) {
            m_firstLensArrival = now;
        } else if (m_firstLensArrival && now - *m_firstLensArrival <= kTakeoverAfter) {
            // The first lens sets the pace; this picture waits for its next frame.
            return;
        }
        if (m_drawing)
            return; // the composition under way is followed by none; the next picture uses this one
        m_drawing = true;
        pictures = m_pictures;
        epoch = m_epoch;
    }
    m_queue.async([this, pictures = std::move(pictures), epoch]() mutable {
        composeQueued(std::move(pictures), epoch);
    });
}

void LensCompositor::composeQueued(Pictures pictures, std::uint64_t epoch)
{
    const double time = std::chrono::duration<double>(m_clock.now().time_since_epoch()).count();
    std::optional<VideoFrame> result = m_composer.compose(pictures[0], pictures[1], time);
    pictures = {}; // release the lens pictures before the sink runs
    FrameSink output;
    {
        std::lock_guard guard(m_lock);
        m_drawing = false;
        if (result && epoch == m_epoch)
            m_latest = result;
        output = m_output;
    }
    if (result && output)
        output(*result);
}

void LensCompositor::setOutput(FrameSink sink)
{
    FrameSink old;
    {
        std::lock_guard guard(m_lock);
        old.swap(m_output);
        m_output = std::move(sink);
    }
    // The old closure goes here, outside the lock.
}

std::optional<VideoFrame> LensCompositor::latest() const
{
    std::lock_guard guard(m_lock);
    return m_latest;
}

void LensCompositor::reset()
{
    Pictures dropped;
    std::optional<VideoFrame> droppedLatest;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_pictures);
        droppedLatest.swap(m_latest);
        m_firstLensArrival.reset();
        ++m_epoch;
    }
    // The pictures are released here, outside the lock.
}

void LensCompositor::waitUntilIdle()
{
    m_queue.sync();
}

} // namespace daze
