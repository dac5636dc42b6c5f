#pragma once

#include <QCoroTask>

#include <chrono>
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
// - A failed send() does not end the talk at once: the next chunk is sent all the same. Only
//   when nothing could be sent for kStallLimit, or the channel says its peer stopped taking the
//   audio (stalled()), does the controller end the talk with the failure.
// - end() is called exactly once per talk, after the last send() has returned, also when sends
//   failed or the microphone never opened; nothing is called after it.
//
// The channel's side: send() returns once the chunk has left for the network (nothing of it
// left in our buffers), so audio that a peer does not take waits in the controller's queue,
// which keeps it current, and never in a socket. A send that finds what was written held back
// for kStallLimit (counted from the first write that could not go out at once) fails with the
// channel's time-out, and from then on stalled() is true; end() returns within a bound of its
// own.
class TalkChannel
{
public:
    // How long what is written may be held back before a send fails and the talk ends.
    static constexpr std::chrono::seconds kStallLimit { 3 };
    // What a talk connection's system send buffer is sized for: this span of the channel's own
    // stream as it goes on the wire. It must hold what is unacknowledged over a slow link (a
    // 300 ms round trip carries the whole stream through it) and little more, so a peer that
    // stops reading holds up our sends after a fraction of a second, not minutes of audio.
    static constexpr std::chrono::milliseconds kInFlightSpan { 500 };
    // What the system counts against that buffer for each packet besides its bytes: talk sends
    // small packets, and their bookkeeping would otherwise eat most of the buffer.
    static constexpr int kPacketBookkeepingBytes = 512;

    // The send buffer for a stream of `chunksPerSecond` chunks of `wireBytesPerChunk` bytes each
    // (as written to the socket, framing and encryption included).
    static constexpr int sendBufferBytes(double chunksPerSecond, int wireBytesPerChunk)
    {
        const double perSecond = chunksPerSecond * double(wireBytesPerChunk + kPacketBookkeepingBytes);
        const double bytes = perSecond * double(kInFlightSpan.count()) / 1000.0;
        return bytes < 4096 ? 4096 : bytes > 4'194'304 ? 4'194'304 : int(bytes);
    }

    virtual ~TalkChannel() = default;

    // PCM sample rate the channel expects, in Hz.
    virtual double sampleRate() const = 0;
    // Number of samples in each chunk handed to send().
    virtual int chunkSamples() const = 0;
    // Delivers one chunk of 16-bit signed mono PCM at sampleRate(); throws on failure.
    virtual QCoro::Task<> send(std::vector<std::int16_t> samples) = 0;
    // Whether a send failed because the peer stopped taking the audio: it held back what was
    // written for kStallLimit, so no more waiting is owed to it.
    virtual bool stalled() const { return false; }
    // Finishes the talk on the device and releases the connection. Never throws: a channel
    // that cannot say goodbye cleanly just closes.
    virtual QCoro::Task<> end() = 0;
};

} // namespace daze
