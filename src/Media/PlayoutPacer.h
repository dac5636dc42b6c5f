#pragma once

#include "Base/Clock.h"
#include "Media/Decode/VideoFrame.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace daze {

// The timing arithmetic of the playout pacer, as a plain value so that each rule can be checked
// from a chosen state. Times are seconds on the monotonic clock.
//
// Frames are presented `delay` after the epoch's first arrival on a grid of the measured frame
// interval; late frames push the grid back (by their lateness, plus `growthMargin` when more than
// `lateTolerance` late), up to a lead of `maxDelay`; after 30 frames and 6 s the interval is fixed
// from a long window, and the lead is trimmed every 600 on-time frames by half its excess over
// `delay` once the smallest lead of the window exceeds `delay` + 20 ms; every 10 s of a frozen
// epoch the grid is re-anchored at the current frame; a pause of 1.5 s starts a new epoch.
struct PlayoutTiming
{
    // The lead a new timing epoch starts with, and the lead that trimming aims at (seconds).
    static constexpr double delay = 0.12;
    // Largest lead; also the bound of the lead's downward trim (-maxDelay), in seconds.
    static constexpr double maxDelay = 1.0;
    // Extra lead added when a frame is more than lateTolerance late (seconds).
    static constexpr double growthMargin = 0.03;
    // Lateness below which a late frame raises the lead only by its lateness (seconds).
    static constexpr double lateTolerance = 0.012;

    struct Reference
    {
        double time = 0;
        std::int64_t count = 0;
    };

    bool hasRun = false; // a timing epoch has begun
    double start = 0; // arrival time of the epoch's first frame
    std::int64_t count = 0; // frames planned in the epoch after its first
    double offset = delay; // current lead: the epoch's first frame is due at start + offset
    double interval = 1.0 / 30; // frame interval used for spacing
    bool rateFrozen = false; // interval measured over a long window, no longer re-estimated
    std::optional<Reference> reference; // where the long-window measurement runs from
    double lastArrival = 0; // arrival time of the previous frame
    double lastPlay = 0; // presentation time given to the previous frame
    double minLead = std::numeric_limits<double>::infinity(); // smallest lead since the last trim
    std::int64_t framesSinceTrim = 0; // on-time frames since the last trim
    std::int64_t lateFrames = 0; // frames planned behind the grid, ever (diagnostics only)

    // Plans the presentation time of a frame arriving at `arrival`; presentation times strictly
    // increase within an epoch.
    double plan(double arrival);
    // The next frame starts a new timing epoch with the initial lead; the measured interval stays.
    void reset();
};

// Gives every frame of a live source a presentation time a little after its arrival, spaced by
// the stream's measured frame interval, and hands it to its sink at that time, on the pacer's own
// delivery thread. One per tile; between sources it is only reset.
//
// Pending frames wait in a queue ordered by due time, so a frame is never held behind one due
// later. reset() drops everything planned before it; once it returns, no such frame reaches a
// sink, and the next frame starts a new epoch.
class PlayoutPacer
{
public:
    // What happens to frames that fell due while the delivery thread was held up (a slow sink, a
    // starved thread): every one is handed over in turn, late, or only the newest of them is.
    // A sink that does the display's work itself wants the latter: it then skips pictures it
    // could not keep up with instead of falling further behind.
    enum class Backlog { deliverAll, newestOnly };

    explicit PlayoutPacer(Clock &clock = Clock::system(), Backlog backlog = Backlog::deliverAll);
    ~PlayoutPacer(); // pending frames are dropped, not delivered

    PlayoutPacer(const PlayoutPacer &) = delete;
    PlayoutPacer &operator=(const PlayoutPacer &) = delete;

    // Plans the frame and returns at once with its due time (seconds, as seconds() counts them);
    // the sink gets the frame on the delivery thread at that time. Any thread.
    double submit(VideoFrame frame, FrameSink sink);
    // Called when the tile attaches to another source or the source's connection generation
    // changes. Waits for a delivery in progress, so a sink must never wait on the thread that
    // calls reset(). May be called from a sink.
    void reset();

    // The pacer's time scale: seconds on the monotonic clock.
    static double seconds(MonotonicTime time);
    // A copy of the timing state, for diagnostics.
    PlayoutTiming timing() const;
    // Frames dropped because a later one was due as well (Backlog::newestOnly), ever.
    std::int64_t superseded() const;

private:
    struct Pending
    {
        std::int64_t epoch = 0;
        VideoFrame frame;
        FrameSink sink;
    };

    void run();

    Clock &m_clock;
    const Backlog m_backlog;

    // Held across each sink call, so reset() can wait out a delivery that started before it.
    std::mutex m_deliveryLock;
    mutable std::mutex m_lock; // guards everything below
    std::condition_variable m_wake;
    PlayoutTiming m_timing;
    std::int64_t m_epoch = 0; // changes on every reset; a delivery planned in an older one is dropped
    std::multimap<double, Pending> m_pending; // by due time; equal times keep submission order
    bool m_stopping = false;
    std::int64_t m_superseded = 0;

    std::thread m_thread;
};

} // namespace daze
