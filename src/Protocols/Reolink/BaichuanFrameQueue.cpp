/*
 * Hands frames from push() to a single coroutine consumer. A frame goes straight into a parked
 * consumer's result slot, or is buffered behind a head index. Park is the awaiter that decides
 * under the lock whether to take a buffered frame, return at once with the end, or record the
 * coroutine handle in m_waiter. Every resume goes through resumeLater, queued on the application
 * object's event loop. Buffered byte counts drive the full flag, and falling below the drained
 * threshold triggers onDrained after unlocking.
 */
#include "Protocols/Reolink/BaichuanFrameQueue.h"

#include "Base/Cancellation.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace daze {

// Suspends next() unless, under the lock, a frame or the end is already there.
// Plain pointers only: g++ 12 may destroy a co_await operand's temporaries twice.
struct BaichuanFrameQueue::Park
{
    BaichuanFrameQueue *queue;
    const Cancellation *cancellation;
    std::optional<BaichuanFrame> *slot;

    bool await_ready() const noexcept { return false; }
    // Returning false resumes at once with whatever is in the slot: a taken frame, or nothing when
    // finished or already cancelled.
    bool await_suspend(std::coroutine_handle<> handle)
    {
        bool drained = false;
        {
            std::lock_guard lock(queue->m_mutex);
            if (queue->m_head < queue->m_buffer.size()) {
                drained = queue->takeLocked(*slot);
            } else if (!queue->m_finished && !(cancellation && cancellation->isCancelled())) {
                // The slot points at next()'s local result, which lives in the suspended coroutine
                // frame until it is resumed.
                queue->m_waiter = Parked { handle, slot };
                return true;
            }
        }
        // Called after the lock is released, since std::mutex is not recursive and a callback that
        // calls isFull() or another locking member would otherwise deadlock.
        if (drained && queue->m_onDrained)
            queue->m_onDrained();
        return false;
    }
    void await_resume() const noexcept { }
};

BaichuanFrameQueue::BaichuanFrameQueue(std::function<void()> onDrained)
    : m_onDrained(std::move(onDrained))
{ }

BaichuanFrameQueue::~BaichuanFrameQueue() = default;

void BaichuanFrameQueue::resumeLater(std::coroutine_handle<> handle)
{
    // Queued on the application object, so the resume happens on a later event-loop turn of the
    // thread that object lives on, whatever thread calls this.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

bool BaichuanFrameQueue::push(BaichuanFrame frame)
{
    std::optional<Parked> parked;
    bool full = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return false;
        if (m_waiter) {
            // A consumer is parked only when nothing is buffered, so the frame skips the buffer
            // and the byte count, and push returns false.
            parked = std::exchange(m_waiter, std::nullopt);
            *parked->slot = std::move(frame);
        } else {
            m_bufferedBytes += frame.body.size();
            m_buffer.push_back(std::move(frame));
            // The flag sets once more than 8 MiB wait and clears only when takes bring the bytes
            // below 2 MiB, so reading does not toggle back and forth at one boundary.
            if (m_bufferedBytes > kFullAbove)
                m_full = true;
            full = m_full;
        }
    }
    if (parked)
        resumeLater(parked->handle);
    return full;
}

bool BaichuanFrameQueue::takeLocked(std::optional<BaichuanFrame> &slot)
{
    const std::size_t taken = m_head;
    // The caller guarantees m_head < m_buffer.size(); Park checks this before calling.
    slot = std::move(m_buffer[taken]);
    ++m_head;
    m_bufferedBytes -= slot->body.size();
    // Drop the taken entries from the front only now and then, so a long stream is not
    // shifted once per frame.
    if (taken >= 256 && m_buffer.size() < 2 * m_head) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
    if (m_full && m_bufferedBytes < kDrainedBelow) {
        m_full = false;
        return true;
    }
    return false;
}

bool BaichuanFrameQueue::takeAllLocked(std::vector<BaichuanFrame> &out)
{
    // Moves only the untaken entries from m_head on; the vector is then emptied, so head and byte
    // count reset too.
    out.reserve(out.size() + (m_buffer.size() - m_head));
    for (std::size_t i = m_head; i < m_buffer.size(); ++i)
        out.push_back(std::move(m_buffer[i]));
    m_buffer.clear();
    m_head = 0;
    m_bufferedBytes = 0;
    // Reports drained whenever the queue was full, since every buffered byte is now gone.
    return std::exchange(m_full, false);
}

std::optional<BaichuanFrameQueue::Parked> BaichuanFrameQueue::releaseParkedLocked()
{
    auto parked = std::exchange(m_waiter, std::nullopt);
    // Resetting the slot is how the consumer learns of the end: it resumes with nothing.
    if (parked)
        parked->slot->reset();
    return parked;
}

QCoro::Task<std::optional<BaichuanFrame>>
BaichuanFrameQueue::next(std::shared_ptr<const Cancellation> cancellation)
{
    // Keeps the queue alive while parked, whoever else lets go of it.
    const std::shared_ptr<BaichuanFrameQueue> self = shared_from_this();
    std::optional<BaichuanFrame> result;
    QMetaObject::Connection onCancel;
    if (cancellation) {
        // The lambda holds only a weak pointer, so the connection does not keep the queue alive;
        // once the queue is gone there is no parked consumer to release.
        onCancel = QObject::connect(cancellation.get(), &Cancellation::cancelled, cancellation.get(),
                                    [weak = std::weak_ptr<BaichuanFrameQueue>(self)] {
                                        if (const auto queue = weak.lock())
                                            queue->endParked();
                                    });
    }
    co_await Park { this, cancellation.get(), &result };
    // Disconnected after resuming, so a later cancel does not release the park of a subsequent
    // next() call through this connection.
    if (onCancel)
        QObject::disconnect(onCancel);
    co_return result;
}

std::vector<BaichuanFrame> BaichuanFrameQueue::takeBuffered()
{
    std::vector<BaichuanFrame> batch;
    bool drained = false;
    {
        std::lock_guard lock(m_mutex);
        drained = takeAllLocked(batch);
    }
    if (drained && m_onDrained)
        m_onDrained();
    return batch;
}

QCoro::Task<std::vector<BaichuanFrame>>
BaichuanFrameQueue::nextBatch(std::shared_ptr<const Cancellation> cancellation)
{
    const std::shared_ptr<BaichuanFrameQueue> self = shared_from_this();
    // Already buffered frames come back without suspending at all.
    std::vector<BaichuanFrame> batch = takeBuffered();
    if (!batch.empty())
        co_return batch;
    std::optional<BaichuanFrame> first = co_await next(std::move(cancellation));
    // Nothing from next() means the end or a cancellation; the empty batch reports it.
    if (!first)
        co_return batch;
    batch.push_back(std::move(*first));
    // Frames that came while the wake-up was on its way.
    for (BaichuanFrame &frame : takeBuffered())
        batch.push_back(std::move(frame));
    co_return batch;
}

void BaichuanFrameQueue::endParked()
{
    std::optional<Parked> parked;
    {
        std::lock_guard lock(m_mutex);
        parked = releaseParkedLocked();
    }
    if (parked)
        resumeLater(parked->handle);
}

void BaichuanFrameQueue::finish()
{
    std::optional<Parked> parked;
    std::vector<BaichuanFrame> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        // Swapped out under the lock; the dropped frames are destroyed when the function returns,
        // outside the lock.
        dropped.swap(m_buffer);
        m_head = 0;
        m_bufferedBytes = 0;
        m_full = false;
        parked = releaseParkedLocked();
    }
    if (parked)
        resumeLater(parked->handle);
}

void BaichuanFrameQueue::finishAfterBuffered()
{
    std::optional<Parked> parked;
    {
        std::lock_guard lock(m_mutex);
        // Buffer and full flag stay as they are; Park keeps taking frames until m_head reaches the
        // end, then sees m_finished. push() returns false from now on.
        m_finished = true;
        // A parked consumer means nothing is buffered.
        parked = releaseParkedLocked();
    }
    if (parked)
        resumeLater(parked->handle);
}

bool BaichuanFrameQueue::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool BaichuanFrameQueue::isFull() const
{
    std::lock_guard lock(m_mutex);
    return m_full;
}

qsizetype BaichuanFrameQueue::bufferedBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bufferedBytes;
}

qsizetype BaichuanFrameQueue::bufferedFrames() const
{
    std::lock_guard lock(m_mutex);
    // Counts only untaken entries; entries before m_head may still sit in the vector until
    // compaction.
    return qsizetype(m_buffer.size() - m_head);
}

} // namespace daze
