#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace daze {

class SampleBuffer;

// Where a live audio player's samples go: an output that, once started, pulls mono float
// samples at the stream's rate from the player's SampleBuffer. Created, used and destroyed on
// the player's thread (which runs a Qt event loop).
class AudioOutput
{
public:
    virtual ~AudioOutput() = default;

    // Starts pulling; on failure, a description of why (nothing on success).
    virtual std::optional<QString> start() = 0;
    virtual void stop() = 0;
    // False before start(), after stop(), and once the system stopped the output.
    virtual bool isRunning() const = 0;
};

struct AudioOutputRequest
{
    double sampleRate = 0;
    SampleBuffer *samples = nullptr; // outlives the output
    // Called on the player's thread when the system's output device changed under a running
    // output; the player then restarts it.
    std::function<void()> deviceChanged;
};

using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>(const AudioOutputRequest &)>;

} // namespace daze
