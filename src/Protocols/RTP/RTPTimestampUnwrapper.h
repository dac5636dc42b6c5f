#pragma once

#include <cstdint>
#include <optional>

namespace daze {

// Extends 32-bit RTP timestamps to a continuous 64-bit count: each timestamp is taken as the
// nearest count to the previous one, so the 32-bit wrap-around carries on counting and a
// timestamp up to 2^31 ticks older than the last moves back.
class RTPTimestampUnwrapper
{
public:
    std::int64_t unwrap(std::uint32_t timestamp)
    {
        if (!m_last)
            m_last = timestamp;
        else
            m_last = *m_last + std::int32_t(timestamp - std::uint32_t(*m_last));
        return *m_last;
    }

    // No timestamp stays none and leaves the count alone.
    std::optional<std::int64_t> unwrap(std::optional<std::uint32_t> timestamp)
    {
        if (!timestamp)
            return std::nullopt;
        return unwrap(*timestamp);
    }

    std::optional<std::int64_t> last() const { return m_last; }

private:
    std::optional<std::int64_t> m_last;
};

} // namespace daze
