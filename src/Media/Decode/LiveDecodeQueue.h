#pragma once

#include "Base/Clock.h"
#include "Base/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace daze {

// The decode queue of one live stream: decoding runs on its own worker thread, and latency
// stays bounded by throwing work away before it is done once decoding falls behind. Once the
// oldest waiting unit is more than 80 ms old, disposable pictures are skipped; more than
// 1 s old, or 120 units waiting, and every picture but a key frame is dropped, and the
// dropping goes on until a key frame comes (the pictures in between would only decode into
// artefacts). With 120 units waiting even a key frame is refused: a stream of key frames that
// decodes slower than it comes (or a peer that marks every picture as one) must not grow the
// queue, and the dropping then goes on until a key frame finds room.
//
// Dropping until a key frame stills the picture for up to a whole group of pictures (2 s and
// more on many cameras), so it waits until the backlog is older than the playout pacer's
// largest lead: a shorter one is a passing burst (a grid of cameras whose key frames come
// together, decoded on a machine that is busy for a moment), which the decoder catches up on
// and the pacer absorbs by showing the pictures a little later, as it does for any late frame.
// Giving up at 250 ms left tiles of a busy 64-tile grid still for seconds at a time.
//
// A key frame that comes while the queue is behind (its oldest unit older than 80 ms)
// supersedes the units waiting before it: they would only show older pictures, late, and the
// key frame decodes without them. So a tile on a machine that cannot decode every picture
// starts each group of pictures afresh, shows the head of every group, and its lag never
// carries from one group into the next.
class LiveDecodeQueue
{
public:
    static constexpr std::chrono::milliseconds kSkipDisposableAge { 80 };
    static constexpr std::chrono::milliseconds kDropUntilKeyFrameAge { 1000 };
    static constexpr std::size_t kMaxWaitingUnits = 120;

    explicit LiveDecodeQueue(const Clock &clock = Clock::system());
    // Work not yet started is discarded (close()); work running finishes first.
    ~LiveDecodeQueue();
    LiveDecodeQueue(const LiveDecodeQueue &) = delete;
    LiveDecodeQueue &operator=(const LiveDecodeQueue &) = delete;

    // Runs `work` later on the worker, or discards it at once; returns whether it was taken.
    bool submit(bool isKeyFrame, bool isDisposable, std::function<void()> work);

    // From now on work not yet started is discarded and nothing new is taken; work running
    // finishes. Going away closes the queue first.
    void close();

    // Units taken and not yet finished.
    std::size_t waitingUnits() const;
    bool isDroppingUntilKeyFrame() const;

    // Units thrown away since the queue was made, by the rule that threw them (diagnostics).
    struct Discarded
    {
        std::int64_t skippedDisposable = 0; // disposable pictures skipped
        std::int64_t droppedUntilKeyFrame = 0; // pictures dropped while waiting for a key frame
        std::int64_t supersededByKeyFrame = 0; // waiting pictures passed over for a later key frame
    };
    Discarded discarded() const;
    // Waits until everything taken so far has run (tests, orderly shutdown). Never call it
    // from the worker itself.
    void waitUntilIdle();

private:
    const Clock &m_clock;
    mutable std::mutex m_mutex;
    std::deque<MonotonicTime> m_pendingSince; // submission times of the waiting units, oldest first
    bool m_droppingUntilKeyFrame = false;
    std::uint64_t m_accepted = 0; // sequence of the last unit taken
    std::uint64_t m_supersededBefore = 0; // units taken before this one are not decoded
    Discarded m_discarded;
    std::atomic<bool> m_closed { false };
    SerialQueue m_queue { "live-decode" }; // last: joined before the members above go
};

} // namespace daze
