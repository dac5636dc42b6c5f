/*
 * Splits one picture's Annex B units into its parameter sets and a length-prefixed slice buffer.
 * Each unit's type comes from bits 1 to 6 of its first header byte. VPS, SPS and PPS are kept as
 * raw bytes, and a later one of a type replaces an earlier one. VCL units are appended behind a
 * four-byte big-endian length, and every other type is dropped.
 */
#include "Protocols/RTP/HEVCAccessUnit.h"

#include "Protocols/RTP/AnnexB.h"

#include <cstdint>

namespace daze {

HEVCAccessUnit::HEVCAccessUnit(const QList<QByteArray> &annexBNALUnits)
{
    qsizetype total = 0;
    for (const QByteArray &unit : annexBNALUnits)
        total += unit.size();
    // The reservation is taken from the sizes of the Annex B inputs, before their start codes are
    // stripped.
    hvccSliceData.reserve(total);

    for (const QByteArray &annexB : annexBNALUnits) {
        const QByteArrayView unit = AnnexB::payload(annexB);
        // A unit shorter than the two-byte header, or too long for the 32-bit length prefix, is
        // skipped.
        if (unit.size() < 2 || unit.size() > qsizetype(UINT32_MAX))
            continue;
        const int type = (static_cast<unsigned char>(unit[0]) >> 1) & 0x3F;
        if (type == 32) {
            vps = unit.toByteArray();
        } else if (type == 33) {
            sps = unit.toByteArray();
        } else if (type == 34) {
            pps = unit.toByteArray();
        } else if (type <= 31) {
            const auto size = std::uint32_t(unit.size());
            // Big-endian: for example, a 300-byte unit is preceded by 00 00 01 2C.
            const char length[4] = { char(size >> 24), char(size >> 16), char(size >> 8), char(size) };
            hvccSliceData.append(length, 4);
            hvccSliceData.append(unit);
            // H.265 Table 7-1: 16 to 23 are the IRAP pictures (BLA, IDR, CRA, reserved IRAP).
            if (type >= 16 && type <= 23)
                isKeyFrame = true;
        }
    }
}

bool HEVCAccessUnit::isSlice(const QByteArray &annexBUnit)
{
    const QByteArrayView unit = AnnexB::payload(annexBUnit);
    // Uses the same type test as the constructor, without the 32-bit size limit.
    return unit.size() >= 2 && ((static_cast<unsigned char>(unit[0]) >> 1) & 0x3F) <= 31;
}

std::optional<VideoParameterSets> HEVCAccessUnit::parameterSets() const
{
    if (!vps || !sps || !pps)
        return std::nullopt;
    return VideoParameterSets::hevc(*vps, *sps, *pps);
}

} // namespace daze
