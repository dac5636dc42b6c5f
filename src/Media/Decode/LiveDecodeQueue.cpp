/*
 * Decides under the mutex, from the age of the oldest waiting unit, whether each submitted unit is
 * taken, and numbers each one taken. The worker task compares that number with the latest
 * superseding key frame before running the work, and pops the unit's submission time afterwards,
 * so waitingUnits() counts units until they finish, run or not.
 */
#include "Media/Decode/LiveDecodeQueue.h"

namespace daze {

LiveDecodeQueue::LiveDecodeQueue(const Clock &clock)
    : m_clock(clock)
{ }

LiveDecodeQueue::~LiveDecodeQueue()
{
    close();
}

void LiveDecodeQueue::close()
{
    m_closed = true;
}

bool LiveDecodeQueue::submit(bool isKeyFrame, bool isDisposable, std::function<void()> work)
{
    if (m_closed)
        return false;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(m_mutex);
        const MonotonicTime now = m_clock.now();
        const std::size_t waiting = m_pendingSince.size();
        const auto age = waiting > 0 ? now - m_pendingSince.front() : MonotonicClock::duration::zero();

        // This test comes before the count limit, so a late disposable picture is counted as
        // skipped even with 120 units waiting.
        if (waiting > 0 && isDisposable && !isKeyFrame && age > kSkipDisposableAge) {
            ++m_discarded.skippedDisposable;
            return false; // skipped; whether we are dropping until a key frame stays as it was
        }
        if (waiting >= kMaxWaitingUnits) {
            m_droppingUntilKeyFrame = true;
            ++m_discarded.droppedUntilKeyFrame;
            return false;
        }
        if (!isKeyFrame) {
            if (m_droppingUntilKeyFrame || (waiting > 0 && age > kDropUntilKeyFrameAge)) {
                m_droppingUntilKeyFrame = true;
                ++m_discarded.droppedUntilKeyFrame;
                return false;
            }
        }
        m_droppingUntilKeyFrame = false;
        m_pendingSince.push_back(now);
        sequence = ++m_accepted;
        // Sequences start at 1, so the initial zero supersedes nothing. A key frame taken as unit
        // 10 behind a backlog older than 80 ms makes units up to 9 skip their work when the worker
        // reaches them.
        if (isKeyFrame && waiting > 0 && age > kSkipDisposableAge)
            m_supersededBefore = sequence;
    }
    m_queue.async([this, sequence, work = std::move(work)] {
        bool superseded = false;
        {
            std::lock_guard lock(m_mutex);
            superseded = sequence < m_supersededBefore;
            if (superseded)
                ++m_discarded.supersededByKeyFrame;
        }
        if (!m_closed && !superseded)
            work();
        // Popped whether or not the work ran, pairing with the push in submit().
        std::lock_guard lock(m_mutex);
        m_pendingSince.pop_front();
    });
    return true;
}

std::size_t LiveDecodeQueue::waitingUnits() const
{
    std::lock_guard lock(m_mutex);
    return m_pendingSince.size();
}

bool LiveDecodeQueue::isDroppingUntilKeyFrame() const
{
    std::lock_guard lock(m_mutex);
    return m_droppingUntilKeyFrame;
}

LiveDecodeQueue::Discarded LiveDecodeQueue::discarded() const
{
    std::lock_guard lock(m_mutex);
    return m_discarded;
}

void LiveDecodeQueue::waitUntilIdle()
{
    m_queue.sync();
}

} // namespace daze
