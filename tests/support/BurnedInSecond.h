#pragma once

#include "Streaming/NVRPlaybackChannelSource.h"

#include <QSize>

#include <optional>

namespace daze::test {

// The second of the day a recorder simulator's picture shows in its top 16 rows: 20 blocks of
// 16 pixels, white for a set bit (the Foscam NVR, Reolink and Lumora NVR simulators draw it so).
// Read only from a picture of `size` when one is given, otherwise from any 320 pixels across or
// more; nothing before the source has a picture.
inline std::optional<int> secondShown(const NVRPlaybackChannelSource &source, QSize size = {})
{
    const std::optional<VideoFrame> frame = source.latestFrame();
    if (!frame || (size.isEmpty() ? frame->width() < 320 : QSize(frame->width(), frame->height()) != size))
        return std::nullopt;
    const AVFrame *picture = frame->picture.get();
    int second = 0;
    for (int bit = 0; bit < 20; ++bit) {
        if (picture->data[0][8 * picture->linesize[0] + bit * 16 + 8] > 128)
            second |= 1 << bit;
    }
    return second;
}

} // namespace daze::test
