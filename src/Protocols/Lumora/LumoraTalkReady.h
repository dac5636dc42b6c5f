#pragma once

#include <QByteArray>

#include <optional>

namespace daze {

// The Lumora NVR's first talk message: a JSON object {"type": "ready", "sample_rate": n,
// "chunk_samples": m}. The server's numbers size the microphone's resampler and its remainder
// buffer, so they are bounded: a rate of 1 to 192000 Hz and a chunk of 1 sample up to one
// second of audio. Pure; any bytes in.
struct LumoraTalkReady
{
    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;
    static constexpr int kMaxSampleRate = 192'000;

    int sampleRate = 0;
    int chunkSamples = 0;

    bool operator==(const LumoraTalkReady &) const = default;

    // Nothing unless the text is exactly such an object within the bounds (and at most
    // kMaxMessageBytes long).
    static std::optional<LumoraTalkReady> parse(const QByteArray &text);
};

} // namespace daze
