#pragma once

#include <QByteArrayView>

#include <optional>

namespace daze {

struct PictureSize
{
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize &) const = default;
};

// Reads the displayed picture size (coded size minus the cropping window) out of a sequence
// parameter set, given as the NAL unit without start code. Nothing when the unit is not an
// SPS of that codec or ends too early.
struct SPSReader
{
    static std::optional<PictureSize> h264PictureSize(QByteArrayView sps);
    static std::optional<PictureSize> hevcPictureSize(QByteArrayView sps);
};

} // namespace daze
