/*
 * Reads the displayed picture size from an H.264 or HEVC sequence parameter set. Both readers
 * strip the NAL header and emulation prevention bytes with rbspOf, then walk the syntax with
 * BitReader, reading only what leads to the size and cropping fields. A read past the end marks
 * the reader failed and yields 0, so each reader checks failure once after its last read. The
 * coded size minus the cropping window, in chroma sample units, then goes through checkedSize.
 */
#include "Protocols/RTP/SPSReader.h"

#include <QByteArray>

#include <cstdint>

namespace daze {

namespace {

// The RBSP of a NAL unit: emulation prevention bytes (00 00 03) removed (H.264 7.4.1).
QByteArray rbspOf(QByteArrayView unit, qsizetype headerBytes)
{
    QByteArray rbsp;
    rbsp.reserve(unit.size());
    int zeros = 0;
    for (qsizetype i = headerBytes; i < unit.size(); ++i) {
        const auto byte = static_cast<unsigned char>(unit[i]);
        // After two zero bytes a 03 is dropped and the count restarts, so 00 00 03 01 becomes 00
        // 00 01.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.append(char(byte));
    }
    return rbsp;
}

// Exp-Golomb bit reader; every read past the end sets `failed` and returns 0.
class BitReader
{
public:
    explicit BitReader(const QByteArray &bytes)
        : m_bytes(bytes)
    { }

    bool failed() const { return m_failed; }

    std::uint32_t bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 1 | bit();
        return value;
    }
    std::uint32_t bit()
    {
        if (m_position >= qsizetype(m_bytes.size()) * 8) {
            m_failed = true;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(m_bytes[m_position / 8]);
        // Bits are taken most significant first within each byte.
        const std::uint32_t value = (byte >> (7 - m_position % 8)) & 1;
        ++m_position;
        return value;
    }
    void skip(int count)
    {
        for (int i = 0; i < count && !m_failed; ++i)
            bit();
    }
    std::uint32_t ue()
    {
        int leadingZeros = 0;
        while (!m_failed && bit() == 0) {
            // More than 31 leading zeros cannot give a 32-bit value, so the read fails.
            if (++leadingZeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        if (m_failed)
            return 0;
        // n leading zeros, the 1, then n bits give 2^n - 1 plus those bits; for example, 00111 has
        // n 2 and gives 3 + 3 = 6.
        return std::uint32_t((std::uint64_t(1) << leadingZeros) - 1 + bits(leadingZeros));
    }
    std::int32_t se()
    {
        const std::uint32_t code = ue();
        // Odd codes map to positive values and even codes to negative ones: 1 gives 1, 2 gives -1,
        // 3 gives 2, 4 gives -2.
        return (code & 1) ? std::int32_t((code + 1) / 2) : -std::int32_t(code / 2);
    }

private:
    // Holds a reference, so the byte array must outlive the reader, as the local rbsp does in both
    // callers.
    const QByteArray &m_bytes;
    qsizetype m_position = 0;
    bool m_failed = false;
};

void skipH264ScalingList(BitReader &reader, int size)
{
    // H.264 7.3.2.1.1.1: only the deltas are read, to find where the list ends.
    int last = 8;
    int next = 8;
    // Once next becomes 0 the loop runs on without reading any more bits.
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next != 0) {
            // delta_scale is -128..127 in a valid set; a corrupt one can say anything that
            // fits 32 bits, so the sum is taken in 64 bits and folded into 0..255.
            const std::int64_t sum = std::int64_t(last) + reader.se() + 256;
            // For example, last 8 with delta -8 sums to 256, which folds to 0 and ends the reads.
            next = int((sum % 256 + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

std::optional<PictureSize> checkedSize(std::int64_t width, std::int64_t height)
{
    // Larger than any level allows: a corrupt set, not a picture.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return std::nullopt;
    return PictureSize { int(width), int(height) };
}

} // namespace

std::optional<PictureSize> SPSReader::h264PictureSize(QByteArrayView sps)
{
    // NAL type 7 sits in the low five bits of the one-byte header; the RBSP starts after that
    // byte.
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7)
        return std::nullopt;
    const QByteArray rbsp = rbspOf(sps, 1);
    BitReader r(rbsp);

    // H.264 7.3.2.1.1
    const std::uint32_t profileIdc = r.bits(8);
    r.skip(16); // constraint flags, level_idc
    r.ue(); // seq_parameter_set_id
    std::uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    // Only these profiles carry chroma_format_idc, bit depths and scaling matrices; every other
    // profile keeps chromaFormatIdc 1 (4:2:0).
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        chromaFormatIdc = r.ue();
        if (chromaFormatIdc > 3)
            return std::nullopt;
        if (chromaFormatIdc == 3)
            separateColourPlane = r.bit();
        r.ue(); // bit_depth_luma_minus8
        r.ue(); // bit_depth_chroma_minus8
        r.bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) { // seq_scaling_matrix_present_flag
            // 4:4:4 has 12 lists instead of 8; the first six are 4x4 lists of 16 entries and the
            // rest 8x8 lists of 64.
            const int lists = chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (r.bit())
                    skipH264ScalingList(r, i < 6 ? 16 : 64);
            }
        }
        break;
    default:
        break;
    }
    r.ue(); // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        // delta_pic_order_always_zero_flag and two signed offsets, then up to 255 signed cycle
        // offsets.
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255)
            return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    } else if (pocType > 2) {
        return std::nullopt;
    }
    r.ue(); // max_num_ref_frames
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    const std::int64_t widthInMbs = std::int64_t(r.ue()) + 1;
    // Counted in map units; the height below doubles them when frame_mbs_only_flag is 0.
    const std::int64_t heightInMapUnits = std::int64_t(r.ue()) + 1;
    const bool frameMbsOnly = r.bit();
    if (!frameMbsOnly)
        r.bit(); // mb_adaptive_frame_field_flag
    r.bit(); // direct_8x8_inference_flag
    std::int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // This one check covers every read above, because a failed reader keeps returning 0.
    if (r.failed())
        return std::nullopt;

    // 7.4.2.1.1: the cropping window counts in chroma sample units.
    const std::uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
    const int frameFactor = frameMbsOnly ? 1 : 2;
    int cropUnitX = 1;
    int cropUnitY = frameFactor;
    if (chromaArrayType != 0) {
        const int subWidthC = chromaArrayType == 3 ? 1 : 2;
        const int subHeightC = chromaArrayType == 1 ? 2 : 1;
        cropUnitX = subWidthC;
        cropUnitY = subHeightC * frameFactor;
    }
    // For example, 1080p: 120 x 68 macroblocks, frames only, 4:2:0 and crop bottom 4 give 1920 x
    // (1088 - 2 * 4) = 1920 x 1080.
    const std::int64_t width = widthInMbs * 16 - cropUnitX * (cropLeft + cropRight);
    const std::int64_t height = frameFactor * heightInMapUnits * 16 - cropUnitY * (cropTop + cropBottom);
    return checkedSize(width, height);
}

std::optional<PictureSize> SPSReader::hevcPictureSize(QByteArrayView sps)
{
    // NAL type 33 sits in bits 1 to 6 of the first header byte; the RBSP starts after the two-byte
    // header.
    if (sps.size() < 4 || ((sps[0] >> 1) & 0x3F) != 33)
        return std::nullopt;
    const QByteArray rbsp = rbspOf(sps, 2);
    BitReader r(rbsp);

    // H.265 7.3.2.2.1
    r.skip(4); // sps_video_parameter_set_id
    const std::uint32_t maxSubLayersMinus1 = r.bits(3);
    r.bit(); // sps_temporal_id_nesting_flag

    // profile_tier_level(1, maxSubLayersMinus1), 7.3.3: the general part is 88 bits of
    // profile and 8 of level.
    r.skip(96);
    // sps_max_sub_layers_minus1 comes from 3 bits and is at most 7, so 8 flags are enough.
    bool subLayerProfile[8] = {};
    bool subLayerLevel[8] = {};
    for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        subLayerProfile[i] = r.bit();
        subLayerLevel[i] = r.bit();
    }
    // When sub-layers exist, the flag pairs are padded to 8 with 2-bit reserved fields; for
    // example, maxSubLayersMinus1 2 reads 2 pairs and skips 12 bits.
    if (maxSubLayersMinus1 > 0)
        r.skip(2 * (8 - int(maxSubLayersMinus1)));
    for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (subLayerProfile[i])
            r.skip(88);
        if (subLayerLevel[i])
            r.skip(8);
    }

    r.ue(); // sps_seq_parameter_set_id
    const std::uint32_t chromaFormatIdc = r.ue();
    if (chromaFormatIdc > 3)
        return std::nullopt;
    bool separateColourPlane = false;
    if (chromaFormatIdc == 3)
        separateColourPlane = r.bit();
    // Unlike the H.264 macroblock counts, these are already in luma samples.
    const std::int64_t width = r.ue();
    const std::int64_t height = r.ue();
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) { // conformance_window_flag
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed())
        return std::nullopt;

    // Table 6-1: the conformance window counts in chroma sample units.
    const std::uint32_t chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
    // Offsets scale by 2 horizontally for 4:2:0 and 4:2:2 and vertically only for 4:2:0; for
    // example, 1920 x 1088 in 4:2:0 with bottom offset 4 gives 1080.
    const int subWidthC = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int subHeightC = chromaArrayType == 1 ? 2 : 1;
    return checkedSize(width - subWidthC * (left + right), height - subHeightC * (top + bottom));
}

} // namespace daze
