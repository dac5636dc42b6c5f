#include "Media/PlayoutPacer.h"

#include "Media/Decode/LiveDecodeQueue.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <pthread.h>

namespace daze {

namespace {

// The interval estimate is kept within 200 fps and 4 fps: anything outside is a measuring
// artefact (a clump of frames, a long gap), not a frame rate.
constexpr double kMinInterval = 0.005;
constexpr double kMaxInterval = 0.25;
constexpr double kNewEpochGap = 1.5; // a pause this long starts a new timing epoch
constexpr double kReferenceAfter = 1.0; // the long-window measurement starts this late
constexpr double kFreezeAfter = 6.0; // ... and fixes the interval after this long
constexpr std::int64_t kFreezeFrames = 30; // ... and this many frames
constexpr std::int64_t kTrimWindowFrames = 600;
constexpr double kTrimSlack = 0.02; // lead above delay that trimming leaves alone
constexpr double kRebaseAfter = 10.0; // a frozen grid is re-anchored this often
constexpr double kMinSpacing = 0.001; // presentation times strictly increase

// A decode backlog the pacer can still absorb is decoded and shown late, not dropped.
static_assert(std::chrono::duration<double>(LiveDecodeQueue::kDropUntilKeyFrameAge).count()
              >= PlayoutTiming::maxDelay);

double clampInterval(double interval)
{
    return std::clamp(interval, kMinInterval, kMaxInterval);
}

} // namespace

double PlayoutTiming::plan(double x)
{
    double due = 0;
    if (!hasRun || x - lastArrival >= kNewEpochGap) {
        hasRun = true;
        start = x;
        count = 0;
        rateFrozen = false;
        reference.reset();
        minLead = std::numeric_limits<double>::infinity();
        framesSinceTrim = 0;
        offset = std::max(offset, delay);
        due = x + offset;
    } else {
        ++count;
        const double elapsed = x - start;

        bool frozen = false;
        if (rateFrozen) {
            frozen = true;
        } else {
            if (!reference && elapsed >= kReferenceAfter)
                reference = Reference { x, count };
            if (reference && count - reference->count >= kFreezeFrames && elapsed >= kFreezeAfter) {
                interval = clampInterval((x - reference->time) / double(count - reference->count));
                rateFrozen = true;
                frozen = true;
            } else if (count >= 5) {
                interval = clampInterval(elapsed / double(count));
            }
        }

        due = start + offset + interval * double(count);
        if (due < x)
            ++lateFrames;
        if (due < x - lateTolerance) {
            // Late by more than the tolerance: push the grid back past it with some margin.
            offset = std::min(offset + (x - due) + growthMargin, maxDelay);
            due = std::max(x, start + offset + interval * double(count));
        } else if (due < x) {
            offset = std::min(offset + (x - due), maxDelay);
            due = x;
        } else if (frozen) {
            minLead = std::min(minLead, due - x);
            if (++framesSinceTrim >= kTrimWindowFrames) {
                if (minLead > delay + kTrimSlack)
                    offset = std::max(offset - (minLead - delay) / 2, -maxDelay);
                minLead = std::numeric_limits<double>::infinity();
                framesSinceTrim = 0;
            }
        }

        if (due - x > maxDelay) {
            offset -= due - x - maxDelay;
            due = x + maxDelay;
        }
        due = std::max(due, lastPlay + kMinSpacing);
        if (frozen && elapsed >= kRebaseAfter) {
            interval = clampInterval(elapsed / double(count));
            start = x;
            offset = due - x;
            count = 0;
        }
    }
    lastArrival = x;
    lastPlay = due;
    return due;
}

void PlayoutTiming::reset()
{
    hasRun = false;
    offset = delay;
}

PlayoutPacer::PlayoutPacer(Clock &clock, Backlog backlog)
    : m_clock(clock)
    , m_backlog(backlog)
{
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "daze.playout");
}

PlayoutPacer::~PlayoutPacer()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

double PlayoutPacer::seconds(MonotonicTime time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

double PlayoutPacer::submit(VideoFrame frame, FrameSink sink)
{
    const double now = seconds(m_clock.now());
    double due = 0;
    bool first = false;
    {
        std::lock_guard guard(m_lock);
        due = m_timing.plan(now);
        const auto at = m_pending.emplace(due, Pending { m_epoch, std::move(frame), std::move(sink) });
        first = at == m_pending.begin();
    }
    // Only a new head of the queue changes when the delivery thread must wake.
    if (first)
        m_wake.notify_one();
    return due;
}

void PlayoutPacer::reset()
{
    std::unique_lock delivery(m_deliveryLock, std::defer_lock);
    if (std::this_thread::get_id() != m_thread.get_id())
        delivery.lock();
    std::multimap<double, Pending> dropped;
    {
        std::lock_guard guard(m_lock);
        ++m_epoch;
        m_timing.reset();
        // Everything still queued was planned before this reset.
        dropped.swap(m_pending);
    }
    m_wake.notify_one();
    // The dropped frames are released here, outside the locks.
}

PlayoutTiming PlayoutPacer::timing() const
{
    std::lock_guard guard(m_lock);
    return m_timing;
}

std::int64_t PlayoutPacer::superseded() const
{
    std::lock_guard guard(m_lock);
    return m_superseded;
}

void PlayoutPacer::run()
{
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto head = m_pending.begin();
        // One reading of the clock for both the wait and its deadline: a clock that moves in
        // between would push the deadline past the frame's due time.
        const MonotonicTime current = m_clock.now();
        const double wait = head->first - seconds(current);
        if (wait > 0) {
            const auto duration
                = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
            m_clock.waitUntil(m_wake, lock, current + duration);
            continue;
        }
        if (m_backlog == Backlog::newestOnly) {
            const auto next = std::next(head);
            if (next != m_pending.end() && next->first <= seconds(current)) {
                // A later frame is due too: this one would only be shown to be replaced at once.
                Pending superseded = std::move(head->second);
                m_pending.erase(head);
                ++m_superseded;
                lock.unlock();
                superseded = {}; // the frame goes outside the lock
                lock.lock();
                continue;
            }
        }
        Pending due = std::move(head->second);
        m_pending.erase(head);
        lock.unlock();
        {
            std::lock_guard delivery(m_deliveryLock);
            bool current = false;
            {
                std::lock_guard guard(m_lock);
                current = due.epoch == m_epoch && !m_stopping;
            }
            if (current)
                due.sink(due.frame);
        }
        due = {}; // the frame and sink go outside the locks
        lock.lock();
    }
}

} // namespace daze
