#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <span>

namespace daze {

// IMA ADPCM block encoder for the NVR's talk audio: one block per microphone chunk, the first
// sample as the block's predictor and the step index restarting at 0 in every block (the NVR
// decodes each block on its own). Pure; any chunk length is fine.
class IMAADPCM
{
public:
    static const std::array<std::int16_t, 89> steps;
    static const std::array<std::int8_t, 16> indexChanges;

    // Header (first sample, little-endian; step index 0; 0), then one 4-bit code per later sample,
    // two per byte, the earlier one in the low nibble. Empty in, empty out.
    static QByteArray encodeBlock(std::span<const std::int16_t> samples);
};

// The BcMedia audio packet around one ADPCM block: "01wb", the block length + 4 twice, 0x00 0x01,
// the half-block count, the block, zero bytes up to a multiple of 8.
class BcMediaADPCM
{
public:
    static QByteArray packet(const QByteArray &block);
};

} // namespace daze
