#pragma once

#include "Protocols/RTP/VideoParameterSets.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace daze {

// One HEVC picture as the decoder takes it (see H264AccessUnit). HEVC units carry no
// disposable flag.
struct HEVCAccessUnit
{
    std::optional<QByteArray> vps; // the picture's last VPS (type 32), without start code
    std::optional<QByteArray> sps; // type 33
    std::optional<QByteArray> pps; // type 34
    QByteArray hvccSliceData; // every VCL unit (types 0 to 31) in order, length-prefixed
    bool isKeyFrame = false; // an IRAP unit (types 16 to 23) is present

    HEVCAccessUnit() = default;
    explicit HEVCAccessUnit(const QList<QByteArray> &annexBNALUnits);

    // Whether an Annex B unit is a slice (a VCL unit, types 0 to 31).
    static bool isSlice(const QByteArray &annexBUnit);

    // VPS, SPS and PPS together, or nothing.
    std::optional<VideoParameterSets> parameterSets() const;
    const QByteArray &codedData() const { return hvccSliceData; }
};

} // namespace daze
