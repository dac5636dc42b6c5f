#pragma once

#include <QSize>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace daze {

// The choices every libswscale conversion of a decoded picture makes alike: the display's and
// the dual-lens composition's.

// The JPEG decoder reports full-range YUV as the deprecated "j" formats; swscale wants the
// plain format and the range told apart. Sets `*fullRange` for those; leaves it alone otherwise.
AVPixelFormat withoutJPEGRange(AVPixelFormat format, bool *fullRange);

// Area averaging when shrinking: bilinear filtering samples too few source pixels at a third
// of the size and costs more besides (1080p to 640x360: about 1.0 ms against 1.4 ms).
// Bilinear otherwise. bench_frame_conversion compares them with fast bilinear and libyuv: only
// these stay within 40 dB PSNR of FFmpeg's bicubic conversion, and area costs no more than the
// others that do.
int scalingFlags(QSize source, QSize target);

} // namespace daze
