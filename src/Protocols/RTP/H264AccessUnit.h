#pragma once

#include "Protocols/RTP/VideoParameterSets.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace daze {

// One H.264 picture as the decoder takes it: in-band parameter sets apart, the slices
// length-prefixed (4-byte big-endian, as in an avcC stream), and two flags that let a
// decode queue choose what it may drop.
struct H264AccessUnit
{
    std::optional<QByteArray> sps; // the picture's last SPS (type 7), without start code
    std::optional<QByteArray> pps; // the picture's last PPS (type 8)
    QByteArray avccSliceData; // every slice (types 1 to 5) in order, each length-prefixed
    bool isKeyFrame = false; // an IDR slice is present
    bool isDisposable = false; // slices present, none with a non-zero nal_ref_idc

    H264AccessUnit() = default;
    // Takes the units of one picture, each beginning with the four-byte start code. Never
    // fails: units that are too short are skipped, and so are SEI, delimiters and the rest.
    explicit H264AccessUnit(const QList<QByteArray> &annexBNALUnits);

    // Whether an Annex B unit is a slice (types 1 to 5).
    static bool isSlice(const QByteArray &annexBUnit);

    // Both SPS and PPS, or nothing (a partial set leaves the decoder with what it has).
    std::optional<VideoParameterSets> parameterSets() const;
    const QByteArray &codedData() const { return avccSliceData; }
};

} // namespace daze
