#pragma once

#include "Protocols/Reolink/BaichuanFrame.h"

#include <QCoroTask>

#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace daze {

class Cancellation;

// The frames of one subscribed media stream, from the connection to the one consumer that
// reads them. Filled on the connection's thread, consumed by one task at a time; every field
// is guarded by the queue's lock. A consumer parked in next() is resumed on a later turn of the
// main thread's event loop (the thread every connection and consumer lives on), never inside
// push() or finish().
//
// Back-pressure: push() answers true once more than kFullAbove body bytes wait; the connection
// then stops reading its socket. When the consumer has taken the queue below kDrainedBelow,
// onDrained runs (outside the lock) and the connection reads again.
class BaichuanFrameQueue : public std::enable_shared_from_this<BaichuanFrameQueue>
{
public:
    static constexpr qsizetype kFullAbove = 8'388'608;
    static constexpr qsizetype kDrainedBelow = 2'097'152;

    explicit BaichuanFrameQueue(std::function<void()> onDrained = {});
    ~BaichuanFrameQueue();
    BaichuanFrameQueue(const BaichuanFrameQueue &) = delete;
    BaichuanFrameQueue &operator=(const BaichuanFrameQueue &) = delete;

    // False when the frame was handed straight to a parked consumer or dropped after finish();
    // true while the queue is full.
    bool push(BaichuanFrame frame);
    // The next frame; nothing at the end of the stream: after finish(), or when `cancellation`
    // is (or becomes) cancelled. One consumer at a time.
    QCoro::Task<std::optional<BaichuanFrame>> next(std::shared_ptr<const Cancellation> cancellation = {});
    // Every frame buffered now, in order, waiting for the first one like next(); empty at the end
    // of the stream. One wake-up for many frames: a fast stream brings thousands a second.
    QCoro::Task<std::vector<BaichuanFrame>> nextBatch(std::shared_ptr<const Cancellation> cancellation = {});
    // Every frame buffered now, without waiting (none when nothing is buffered).
    std::vector<BaichuanFrame> takeBuffered();
    // Ends the stream: drops what is buffered and resumes a parked consumer with the end. For a
    // stream its user abandoned (unsubscribe, stop).
    void finish();
    // Ends the stream after what is buffered: the consumer still takes the frames that arrived
    // before the end, then gets the end. For a connection that failed or was closed by the peer,
    // so the last bytes of a download are not thrown away.
    void finishAfterBuffered();

    bool isFinished() const;
    bool isFull() const;
    qsizetype bufferedBytes() const;
    qsizetype bufferedFrames() const;

private:
    struct Parked
    {
        std::coroutine_handle<> handle;
        std::optional<BaichuanFrame> *slot = nullptr;
    };
    struct Park;

    // Under the lock: takes the next buffered frame into `slot`; true when that drained a full
    // queue (the caller runs onDrained after unlocking).
    bool takeLocked(std::optional<BaichuanFrame> &slot);
    // Under the lock: appends every buffered frame to `out`; true when that drained a full queue.
    bool takeAllLocked(std::vector<BaichuanFrame> &out);
    // Under the lock: the parked consumer, if any, with the end of the stream.
    std::optional<Parked> releaseParkedLocked();
    void endParked(); // cancellation
    static void resumeLater(std::coroutine_handle<> handle);

    mutable std::mutex m_mutex;
    std::vector<BaichuanFrame> m_buffer;
    std::size_t m_head = 0;
    qsizetype m_bufferedBytes = 0;
    bool m_finished = false;
    bool m_full = false;
    std::optional<Parked> m_waiter;
    std::function<void()> m_onDrained;
};

} // namespace daze
