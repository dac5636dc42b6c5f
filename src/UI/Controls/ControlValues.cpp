/*
 * Implements the arithmetic declared in the header. Doubles are rounded into 64-bit integers and
 * clamped into a device range, and real values are mapped to and from slider positions 0 to
 * kSliderResolution. Non-finite input and ranges without a span fall to fixed answers.
 */
#include "UI/Controls/ControlValues.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace daze::ControlValues {

qint64 rounded(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Keeps llround's argument inside the range of qint64 (about ±9.22e18), so a huge value still
    // gives a bounded result.
    constexpr double kLimit = 9.0e18;
    return std::llround(std::clamp(value, -kLimit, kLimit));
}

int clamped(qint64 value, CameraSetting::Range range)
{
    value = std::max<qint64>(value, range.lower);
    value = std::min<qint64>(value, range.upper);
    return int(value);
}

qint64 span(CameraSetting::Range range)
{
    return qint64(range.upper) - qint64(range.lower);
}

qint64 lensStep(int step, CameraSetting::Range range)
{
    const qint64 width = span(range);
    if (step <= 7 || width < 50)
        return 1;
    // For example, a span of 1000 gives steps of 20 from the ninth step on, and a span of 149
    // gives 2.
    return width / 50;
}

int sliderPosition(double value, CameraSetting::Range range)
{
    const qint64 width = span(range);
    if (width <= 0 || !std::isfinite(value))
        return 0;
    // For example, range 0 to 200 and value 50 give fraction 0.25, so position 2500.
    const double fraction = (value - double(range.lower)) / double(width);
    return int(std::lround(std::clamp(fraction, 0.0, 1.0) * kSliderResolution));
}

double sliderValue(int position, CameraSetting::Range range)
{
    const qint64 width = span(range);
    if (width <= 0)
        return double(range.lower);
    const double fraction = std::clamp(double(position) / kSliderResolution, 0.0, 1.0);
    return double(range.lower) + fraction * double(width);
}

} // namespace daze::ControlValues
