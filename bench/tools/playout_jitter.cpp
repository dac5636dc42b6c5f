// Feeds a playout pacer on the real clock with bursty input, as a camera behind a congested
// link delivers it: clumps of 5 frames every 200 ms (25 fps on average), for 15 s. Prints how
// the output is spaced before the frame interval freezes (clumps) and after (even), and the
// output jitter after freezing: the spread of the gaps between deliveries and how late each
// delivery ran against its planned time.
//
//   playout_jitter [seconds]

#include "Media/PlayoutPacer.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

using namespace daze;
using Steady = std::chrono::steady_clock;

namespace {

struct Stats
{
    double mean = 0, stddev = 0, min = 0, max = 0, p99 = 0;
    size_t n = 0;
};

Stats stats(std::vector<double> values)
{
    Stats s;
    s.n = values.size();
    if (values.empty())
        return s;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    double squares = 0;
    for (double v : values)
        squares += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(squares / double(values.size()));
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.p99 = values[std::min(values.size() - 1, size_t(double(values.size()) * 0.99))];
    return s;
}

void print(const char *what, const Stats &s)
{
    std::printf("%-34s n=%4zu mean=%8.3f ms sd=%6.3f ms min=%8.3f ms p99=%8.3f ms max=%8.3f ms\n", what, s.n,
                s.mean * 1e3, s.stddev * 1e3, s.min * 1e3, s.p99 * 1e3, s.max * 1e3);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 15.0;
    constexpr int kClump = 5;
    constexpr auto kClumpEvery = std::chrono::milliseconds(200);
    const int clumps = int(seconds / 0.2);
    const size_t frames = size_t(clumps) * kClump;

    std::vector<double> due(frames), delivered(frames, -1), arrival(frames);
    std::vector<bool> frozen(frames);
    std::mutex mutex;
    {
        PlayoutPacer pacer;
        const auto start = Steady::now();
        size_t id = 0;
        for (int clump = 0; clump < clumps; ++clump) {
            std::this_thread::sleep_until(start + clump * kClumpEvery);
            for (int i = 0; i < kClump; ++i, ++id) {
                arrival[id] = PlayoutPacer::seconds(Steady::now());
                due[id] = pacer.submit(VideoFrame::adopt(av_frame_alloc(), double(id)),
                                       [&](const VideoFrame &frame) {
                                           const double now = PlayoutPacer::seconds(Steady::now());
                                           std::lock_guard guard(mutex);
                                           delivered[size_t(frame.presentationTime)] = now;
                                       });
                frozen[id] = pacer.timing().rateFrozen;
            }
        }
        // Let the last frames (at most the 1 s lead behind) go out before the pacer is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }

    std::lock_guard guard(mutex);
    size_t missing = 0;
    for (double d : delivered)
        missing += d < 0;
    const size_t firstFrozen = size_t(std::find(frozen.begin(), frozen.end(), true) - frozen.begin());

    std::vector<double> inputGaps, inClump, betweenClumps, evenGaps, plannedGaps, lateness, leads;
    for (size_t i = kClump; i < frames; i += kClump)
        inputGaps.push_back(arrival[i] - arrival[i - kClump]);
    for (size_t i = 1; i < frames; ++i) {
        if (delivered[i] < 0 || delivered[i - 1] < 0)
            continue;
        const double gap = delivered[i] - delivered[i - 1];
        if (!frozen[i] && i >= kClump)
            (i % kClump == 0 ? betweenClumps : inClump).push_back(gap);
        else if (frozen[i] && frozen[i - 1]) {
            evenGaps.push_back(gap);
            plannedGaps.push_back(due[i] - due[i - 1]);
        }
    }
    for (size_t i = firstFrozen; i < frames; ++i) {
        if (delivered[i] >= 0)
            lateness.push_back(delivered[i] - due[i]);
        leads.push_back(due[i] - arrival[i]);
    }

    std::printf("bursty input: %d frames every %lld ms for %.1f s (%zu frames), %zu not delivered\n", kClump,
                static_cast<long long>(kClumpEvery.count()), seconds, frames, missing);
    if (firstFrozen < frames)
        std::printf("interval froze at frame %zu (%.2f s after the first)\n", firstFrozen,
                    arrival[firstFrozen] - arrival[0]);
    else
        std::printf("interval never froze\n");
    print("input, gap between clumps", stats(inputGaps));
    print("before freezing, gap within clump", stats(inClump));
    print("before freezing, gap between clumps", stats(betweenClumps));
    print("after freezing, gap (output jitter)", stats(evenGaps));
    print("after freezing, planned gap", stats(plannedGaps));
    print("after freezing, delivery - due", stats(lateness));
    print("after freezing, lead (due - arrival)", stats(leads));
    // Frames the pacer never delivered leave the figures short: no figure stands for them.
    if (missing != 0)
        std::printf("FAILED: playout_jitter: %zu frames never delivered\n", size_t(missing));
    return missing == 0 ? 0 : 3;
}
