#pragma once

#include <atomic>
#include <chrono>

namespace daze::FrameTrace {

// Where a live frame is on its way to the screen. The latency benchmark installs a hook to
// time each step; without one a mark costs one relaxed atomic load.
enum class Stage {
    arrived, // its last packet reached the decode pipeline
    decoded, // the decoder released it
    due, // the time the pacer planned for it (the value is that time, not now)
    delivered, // the pacer (or the source, for recorded frames) handed it to the view
    converted, // its display image was made
    painted, // the view painted it
};

// stage, the frame's presentation time (seconds on the stream's timeline), the wall-clock time
// of the step in seconds.
using Hook = void (*)(Stage stage, double presentationTime, double wallSeconds);

inline std::atomic<Hook> hook { nullptr };

inline double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline bool active()
{
    return hook.load(std::memory_order_relaxed) != nullptr;
}

inline void mark(Stage stage, double presentationTime, double wallSeconds)
{
    if (const Hook h = hook.load(std::memory_order_relaxed))
        h(stage, presentationTime, wallSeconds);
}

inline void mark(Stage stage, double presentationTime)
{
    if (const Hook h = hook.load(std::memory_order_relaxed))
        h(stage, presentationTime, wallNow());
}

} // namespace daze::FrameTrace
