#pragma once

#include "Model/CameraSetting.h"

#include <QtGlobal>

namespace daze {

// The arithmetic of the camera-control window's sliders and step buttons. A device reports the
// ranges, so nothing here trusts them: spans are taken in 64 bits (a range over the whole of int
// does not overflow) and clamping never assumes lower <= upper (std::clamp with an inverted range
// is undefined): a value is raised to the lower bound first, then lowered to the upper one.
namespace ControlValues {

// Halves away from zero: 37.5 -> 38, -37.5 -> -38.
qint64 rounded(double value);
// Raised to range.lower, then lowered to range.upper.
int clamped(qint64 value, CameraSetting::Range range);
qint64 span(CameraSetting::Range range);

// The size of lens step number `step` (0 for the first of a press): 1 for the first eight, then
// a fiftieth of the range's span (the remainder dropped), but 1 when the span is below 50.
qint64 lensStep(int step, CameraSetting::Range range);

// A continuous slider's real value and the integer position of the QSlider that stands for it,
// 0 ... kSliderResolution across the range. A range without a span maps to position 0.
inline constexpr int kSliderResolution = 10000;
int sliderPosition(double value, CameraSetting::Range range);
double sliderValue(int position, CameraSetting::Range range);

} // namespace ControlValues

} // namespace daze
