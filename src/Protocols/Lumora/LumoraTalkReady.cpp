/*
 * Accepts the server's ready message only when every check passes in turn: the size, a JSON parse
 * that never throws, the type "ready", then two integers each within bounds, the chunk bounded by
 * the rate just read.
 */
#include "Protocols/Lumora/LumoraTalkReady.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace daze {

namespace {

// An integer member (not a float, not a bool, not a text), within [low, high].
std::optional<int> boundedInteger(const nlohmann::json &object, const char *key, std::int64_t low,
                                  std::int64_t high)
{
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    std::int64_t value = 0;
    // Unsigned values are compared with high before conversion, so 18446744073709551615 is refused
    // rather than wrapping to a negative std::int64_t.
    if (found->is_number_unsigned()) {
        const auto unsignedValue = found->get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(high))
            return std::nullopt;
        value = std::int64_t(unsignedValue);
    } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    // For example, a sample_rate of 0 or 192001 gives nothing.
    if (value < low || value > high)
        return std::nullopt;
    return int(value);
}

} // namespace

std::optional<LumoraTalkReady> LumoraTalkReady::parse(const QByteArray &text)
{
    if (text.size() > kMaxMessageBytes)
        return std::nullopt;
    // With exceptions off, bad text yields a discarded value, which is_object() rejects.
    const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!message.is_object())
        return std::nullopt;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get_ref<const std::string &>() != "ready")
        return std::nullopt;
    const std::optional<int> rate = boundedInteger(message, "sample_rate", 1, kMaxSampleRate);
    if (!rate)
        return std::nullopt;
    // The upper bound is one second of audio at that rate: at 48000 Hz, 48000 passes and 48001
    // does not.
    const std::optional<int> chunk = boundedInteger(message, "chunk_samples", 1, *rate);
    if (!chunk)
        return std::nullopt;
    return LumoraTalkReady { *rate, *chunk };
}

} // namespace daze
