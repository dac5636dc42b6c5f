#pragma once

#include <cstdint>
#include <vector>

namespace daze {

// Silences room noise chunk by chunk, one gate per talk. The floor follows the quietest chunks
// at once and creeps up by 1 % of the difference per louder chunk; a chunk louder than
// max(150, 3 × floor) opens the gate with a linear fade-in across that chunk; it then stays open
// through six quiet chunks and fades out linearly across the seventh.
class NoiseGate
{
public:
    std::vector<std::int16_t> process(const std::vector<std::int16_t> &samples);

    double noiseFloor = 100.0;
    bool isOpen = false;
    int holdChunks = 0;
    // The gain reached at the end of the previous chunk.
    double gain = 0.0;
};

} // namespace daze
