#pragma once

#include "Base/Clock.h"
#include "Base/SerialQueue.h"
#include "Media/Decode/VideoFrame.h"
#include "Media/LensComposer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace daze {

// Joins the decoded pictures of a dual-lens camera's two lenses into one stream of frames.
//
// Each lens hands its pictures to submit() from its own decoding thread. The first lens drives
// the output: each of its pictures starts a composition. A second-lens picture only replaces
// the stored one, unless the first lens has been silent for more than kTakeoverAfter, in which
// case the second lens drives instead, so the tile keeps moving when one lens fails.
//
// Composition runs on the compositor's own serial queue, never on the caller's thread, with at
// most one composition in flight: pictures arriving meanwhile only replace the stored ones, so
// a slow composition lowers the output rate instead of building a backlog. Each composed frame
// becomes the latest frame and then goes to the output sink, on the queue's thread.
class LensCompositor
{
public:
    static constexpr std::chrono::milliseconds kTakeoverAfter { 500 };

    explicit LensCompositor(Clock &clock = Clock::system());
    // Finishes the composition in flight first.
    ~LensCompositor();
    LensCompositor(const LensCompositor &) = delete;
    LensCompositor &operator=(const LensCompositor &) = delete;

    // A lens's decoded picture; `lens` is 0 (left) or 1 (right), anything else is ignored, as
    // is a frame without a picture. Any thread; never blocks on a composition.
    void submit(const VideoFrame &frame, int lens);
    // Where composed frames go (empty: nowhere). Any thread; the sink is called outside the lock.
    void setOutput(FrameSink sink);
    // The last composed frame; nothing before the first and after reset(). Any thread.
    std::optional<VideoFrame> latest() const;
    // Forgets both pictures and the latest frame, and treats the first lens as silent, so
    // composites made afterwards hold only pictures submitted afterwards. A composition already
    // under way still reaches the sink, but no longer becomes the latest frame.
    void reset();

    // Waits until the compositions queued so far have run. Never from a sink.
    void waitUntilIdle();

private:
    using Pictures = std::array<std::optional<VideoFrame>, 2>;

    void composeQueued(Pictures pictures, std::uint64_t epoch);

    Clock &m_clock;

    mutable std::mutex m_lock;
    // Guarded by m_lock:
    Pictures m_pictures;
    std::optional<MonotonicTime> m_firstLensArrival; // none: never, or not since the last reset
    bool m_drawing = false;
    FrameSink m_output;
    std::optional<VideoFrame> m_latest;
    std::uint64_t m_epoch = 0; // grows with every reset

    // Used only on m_queue.
    LensComposer m_composer;

    // Last, so it is destroyed first: queued compositions still find everything above.
    SerialQueue m_queue;
};

} // namespace daze
