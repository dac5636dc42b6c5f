#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace daze {

// A microphone cut into chunks of one size at one rate (16-bit mono), as the talk controller
// uses it; MicrophoneCapture is the real one, tests have fakes.
//
// Chunks reach the handler on the capture's own thread, one at a time and in order. flush(),
// discardPending() and stop() return at once; their work and completions run later on that
// same thread, in the order they were called.
class MicrophoneCapturing
{
public:
    using Chunk = std::vector<std::int16_t>;
    using ChunkHandler = std::function<void(Chunk)>;
    using FlushCompletion = std::function<void(std::optional<Chunk>)>;

    virtual ~MicrophoneCapturing() = default;

    // Opens the microphone; throws TalkError::noMicrophone or the audio system's failure.
    virtual QCoro::Task<> start() = 0;
    // Hands the pending samples, zero-filled to a chunk (none when nothing is pending), to
    // `then`; the microphone keeps running.
    virtual void flush(FlushCompletion then) = 0;
    // Drops the pending samples.
    virtual void discardPending() = 0;
    // Closes the microphone for good, delivers the zero-filled remainder through the chunk
    // handler, then calls `then`.
    virtual void stop(std::function<void()> then = {}) = 0;
};

// What the talk controller needs of the platform's microphones.
struct MicrophoneAccess
{
    // Whether a default capture device exists.
    std::function<bool()> hasMicrophone;
    // The permission to use it.
    std::function<QCoro::Task<bool>()> authorize;
    // A capture for a rate and chunk size (none when it cannot be made).
    std::function<std::unique_ptr<MicrophoneCapturing>(double sampleRate, int chunkSamples,
                                                       MicrophoneCapturing::ChunkHandler onChunk)>
        make;
};

} // namespace daze
