/*
 * Sorts one picture's Annex B units by NAL type into SPS, PPS and length-prefixed slice data.
 * Along the way it sets the key-frame and disposable flags from the slice headers.
 */
#include "Protocols/RTP/H264AccessUnit.h"

#include "Protocols/RTP/AnnexB.h"

#include <cstdint>

namespace daze {

namespace {

void appendLengthPrefixed(QByteArray &out, QByteArrayView unit)
{
    const auto size = std::uint32_t(unit.size());
    // Big-endian: a unit of 300 bytes (0x12C) is prefixed 00 00 01 2C.
    const char length[4] = { char(size >> 24), char(size >> 16), char(size >> 8), char(size) };
    out.append(length, 4);
    out.append(unit);
}

} // namespace

H264AccessUnit::H264AccessUnit(const QList<QByteArray> &annexBNALUnits)
{
    qsizetype total = 0;
    for (const QByteArray &unit : annexBNALUnits)
        total += unit.size();
    // Every four-byte start code is traded for a four-byte length, so the sum of all units is an
    // upper bound; it is only reached when every unit is a slice.
    avccSliceData.reserve(total);

    bool sawSlice = false;
    bool referenced = false;
    for (const QByteArray &annexB : annexBNALUnits) {
        const QByteArrayView unit = AnnexB::payload(annexB);
        // A 32-bit length cannot frame a unit of 4 GiB or more.
        if (unit.isEmpty() || unit.size() > qsizetype(UINT32_MAX))
            continue;
        const auto header = static_cast<unsigned char>(unit[0]);
        // The low five bits are nal_unit_type; bits 0x60 tested below are nal_ref_idc.
        const int type = header & 0x1F;
        if (type == 7) {
            // A later SPS or PPS overwrites an earlier one, so the picture's last is kept.
            sps = unit.toByteArray();
        } else if (type == 8) {
            pps = unit.toByteArray();
        } else if (type >= 1 && type <= 5) {
            appendLengthPrefixed(avccSliceData, unit);
            sawSlice = true;
            if (type == 5)
                isKeyFrame = true;
            if (header & 0x60)
                referenced = true;
        }
    }
    // A picture with no slice at all is never disposable.
    isDisposable = sawSlice && !referenced;
}

bool H264AccessUnit::isSlice(const QByteArray &annexBUnit)
{
    const QByteArrayView unit = AnnexB::payload(annexBUnit);
    if (unit.isEmpty())
        return false;
    const int type = static_cast<unsigned char>(unit[0]) & 0x1F;
    return type >= 1 && type <= 5;
}

std::optional<VideoParameterSets> H264AccessUnit::parameterSets() const
{
    if (!sps || !pps)
        return std::nullopt;
    return VideoParameterSets::h264(*sps, *pps);
}

} // namespace daze
