#include "Media/Audio/G711.h"

namespace daze {

namespace {

// G.711 section 3 (mu-law): the byte is sent inverted; magnitude = ((mantissa << 3) + bias)
// << exponent, minus the bias.
std::int16_t expandMuLaw(std::uint8_t coded)
{
    constexpr int kBias = 0x84;
    const int inverted = ~coded & 0xFF;
    const int magnitude = (((inverted & 0x0F) << 3) + kBias) << ((inverted >> 4) & 7);
    return std::int16_t((inverted & 0x80) ? kBias - magnitude : magnitude - kBias);
}

// G.711 section 2 (A-law): even bits are inverted on the line (XOR 0x55); segment 0 is
// linear, the others double per segment; the sign bit set means positive.
std::int16_t expandALaw(std::uint8_t coded)
{
    const int value = coded ^ 0x55;
    int t = (value & 0x0F) << 4;
    const int segment = (value >> 4) & 7;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return std::int16_t((value & 0x80) ? t : -t);
}

template<typename Expand>
G711::Table buildTable(Expand expand)
{
    G711::Table table {};
    for (int i = 0; i < 256; ++i)
        table[i] = expand(std::uint8_t(i));
    return table;
}

} // namespace

const G711::Table &G711::muLaw()
{
    static const Table table = buildTable(expandMuLaw);
    return table;
}

const G711::Table &G711::aLaw()
{
    static const Table table = buildTable(expandALaw);
    return table;
}

} // namespace daze
