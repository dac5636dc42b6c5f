#pragma once

#include <QCoroTask>

#include <cstdint>
#include <vector>

namespace daze {

// An open talk path to one camera (the Foscam direct protocol, the Foscam NVR media session,
// Reolink Baichuan or the Lumora NVR WebSocket). A source hands it over already open; it is
// shared by reference between the talk controller and its send loop (std::shared_ptr).
//
// The controller's side of the bargain:
// - sampleRate() and chunkSamples() are fixed for the channel's life and read once, right after
//   opening.
// - send() is called strictly one after another, in capture order, never concurrently; each chunk
//   normally holds chunkSamples() samples (the last chunk of a talk is zero-filled to that length).
// - A failed send() does not end the talk: the next chunk is sent all the same.
// - end() is called exactly once per talk, after the last send() has returned, also when sends
//   failed or the microphone never opened; nothing is called after it.
class TalkChannel
{
public:
    virtual ~TalkChannel() = default;

    // PCM sample rate the channel expects, in Hz.
    virtual double sampleRate() const = 0;
    // Number of samples in each chunk handed to send().
    virtual int chunkSamples() const = 0;
    // Delivers one chunk of 16-bit signed mono PCM at sampleRate(); throws on failure.
    virtual QCoro::Task<> send(std::vector<std::int16_t> samples) = 0;
    // Finishes the talk on the device and releases the connection. Never throws: a channel
    // that cannot say goodbye cleanly just closes.
    virtual QCoro::Task<> end() = 0;
};

} // namespace daze
