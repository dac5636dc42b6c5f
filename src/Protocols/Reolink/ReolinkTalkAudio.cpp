/*
 * Encodes microphone samples as IMA ADPCM blocks and wraps one block in a BcMedia audio packet:
 * encodeBlock's output is what packet frames, and neither keeps state between calls.
 */
#include "Protocols/Reolink/ReolinkTalkAudio.h"

#include <algorithm>

namespace daze {

const std::array<std::int16_t, 89> IMAADPCM::steps = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

const std::array<std::int8_t, 16> IMAADPCM::indexChanges
    = { -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8 };

QByteArray IMAADPCM::encodeBlock(std::span<const std::int16_t> samples)
{
    if (samples.empty())
        return {};
    // Each sample after the first becomes one 4-bit code, because the first travels in the header.
    // Example: 5 samples give 4 codes and 4 + 2 = 6 bytes; 4 samples give 3 codes and still 6
    // bytes, with the last byte's high nibble left 0.
    const std::size_t codes = samples.size() - 1;
    QByteArray block(qsizetype(4 + (codes + 1) / 2), '\0');
    auto *out = reinterpret_cast<std::uint8_t *>(block.data());
    const auto first = std::uint16_t(samples[0]);
    out[0] = std::uint8_t(first & 0xFF);
    out[1] = std::uint8_t(first >> 8);
    // out[2] (step index) and out[3] stay 0.
    int predictor = samples[0];
    int index = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const int step = steps[std::size_t(index)];
        int diff = int(samples[i]) - predictor;
        int code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        // delta rebuilds the value a decoder will reconstruct from this code (an eighth of the
        // step plus each fraction chosen below), so the predictor follows the decoder's value and
        // the rounding error does not build up from sample to sample.
        int delta = step >> 3;
        if (diff >= step) {
            code |= 4;
            diff -= step;
            delta += step;
        }
        const int step2 = step >> 1;
        if (diff >= step2) {
            code |= 2;
            diff -= step2;
            delta += step2;
        }
        const int step4 = step2 >> 1;
        if (diff >= step4) {
            code |= 1;
            delta += step4;
        }
        // Clamping keeps the predictor in 16-bit range and the index inside the 89-entry step
        // table, the same limits a decoder applies.
        predictor = std::clamp((code & 8) ? predictor - delta : predictor + delta, -32768, 32767);
        index = std::clamp(index + indexChanges[std::size_t(code)], 0, 88);
        // The code for sample i goes into nibble i - 1: sample 1 into the low nibble of byte 4,
        // sample 2 into its high nibble, sample 3 into byte 5. The block starts zeroed, so OR-ing
        // the code in is enough.
        const std::size_t position = i - 1;
        std::uint8_t &byte = out[4 + position / 2];
        byte |= (position % 2 == 0) ? std::uint8_t(code) : std::uint8_t(code << 4);
    }
    return block;
}

QByteArray BcMediaADPCM::packet(const QByteArray &block)
{
    const auto n = std::uint32_t(block.size());
    // Example: a 6-byte block gives a length field of 10 and a half-block count of 1, and the 18
    // bytes of content are padded to 24. A block shorter than 4 bytes gets a count of 0 instead of
    // a wrapped-around value.
    const auto lengthField = std::uint16_t(n + 4);
    const auto halfBlock = std::uint16_t(n >= 4 ? (n - 4) / 2 : 0);
    QByteArray packet;
    const qsizetype content = 12 + block.size();
    packet.reserve((content + 7) / 8 * 8);
    packet += "01wb";
    auto put16 = [&](std::uint16_t value) {
        packet += char(value & 0xFF);
        packet += char(value >> 8);
    };
    put16(lengthField);
    put16(lengthField);
    packet += char(0x00);
    packet += char(0x01);
    put16(halfBlock);
    packet += block;
    while (packet.size() % 8 != 0)
        packet += char(0);
    return packet;
}

} // namespace daze
