/*
 * Gates each chunk of 16-bit samples by its RMS level against a noise floor tracked across calls.
 * The floor, open state, hold count and last gain persist between chunks, so each chunk's fade
 * starts where the previous one ended.
 */
#include "Media/Audio/NoiseGate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace daze {

namespace {
constexpr double kMinimumThreshold = 150.0;
constexpr double kFloorFactor = 3.0;
constexpr double kFloorRise = 0.01;
constexpr int kHoldChunks = 6;

std::int16_t clamp16(double value)
{
    const double rounded = std::round(value); // halves away from zero
    return std::int16_t(std::clamp(rounded, double(std::numeric_limits<std::int16_t>::min()),
                                   double(std::numeric_limits<std::int16_t>::max())));
}
} // namespace

std::vector<std::int16_t> NoiseGate::process(const std::vector<std::int16_t> &samples)
{
    const std::size_t n = samples.size();
    if (n == 0)
        return samples;
    double sum = 0;
    for (const std::int16_t sample : samples)
        sum += double(sample) * double(sample);
    // Mean square over the whole chunk, so one loud sample in a long chunk moves the level little.
    const double rms = std::sqrt(sum / double(n));
    if (rms < noiseFloor)
        noiseFloor = rms;
    else
        noiseFloor += (rms - noiseFloor) * kFloorRise;
    // Example: floor 100 and rms 400 raise the floor to 103, so the threshold is max(150, 309) =
    // 309 and the gate opens.
    const double threshold = std::max(kMinimumThreshold, kFloorFactor * noiseFloor);
    double target = 0.0;
    if (rms > threshold) {
        isOpen = true;
        holdChunks = kHoldChunks;
        target = 1.0;
    } else if (holdChunks < 1) {
        isOpen = false;
        target = 0.0;
    } else {
        holdChunks -= 1;
        target = isOpen ? 1.0 : 0.0;
    }
    const double start = gain;
    // A closed gate that stays closed skips the multiply and returns silence.
    if (start == 0.0 && target == 0.0)
        return std::vector<std::int16_t>(n, 0);
    gain = target;
    // Gain reaches the target on the last sample because of i + 1: with n = 4 and a fade from 0 to
    // 1, the gains are 0.25, 0.5, 0.75 and 1.
    const double step = (target - start) / double(n);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = clamp16((start + step * double(i + 1)) * double(samples[i]));
    return out;
}

} // namespace daze
