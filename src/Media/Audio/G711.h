#pragma once

#include <array>
#include <cstdint>

namespace daze {

// ITU-T G.711 expansion: one coded byte to one 16-bit linear sample. The tables are built
// once, on first use, and are safe to share between threads.
struct G711
{
    using Table = std::array<std::int16_t, 256>;

    static const Table &muLaw();
    static const Table &aLaw();
};

} // namespace daze
