#pragma once

#include "Base/Error.h"
#include "Model/CameraConfig.h"
#include "Model/TalkChannel.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace daze {

class Clock;
class LumoraTalkSocket;

struct LumoraNVRTalkOptions
{
    Clock *clock = nullptr; // none: Clock::system(); bounds the wait for "ready" and each send
};

// The server refused the talk socket's upgrade: 409 when someone else is talking through the
// camera, any other status in the sentence.
class LumoraTalkRefusal : public Error
{
public:
    explicit LumoraTalkRefusal(int status, QString context = {});
    int status() const { return m_status; }
    bool isBusy() const { return m_status == 409; }

private:
    int m_status;
};

// Talk to a camera served by the Lumora NVR: a pinned WebSocket to the camera's talk endpoint,
// authorised by the device token, whose first message names the rate and the chunk size; then
// one binary message of 16-bit little-endian PCM per chunk, and a normal close at the end.
//
// Main thread; the controller calls one operation at a time. The token rides only in the
// upgrade request, which leaves only after the pin was checked in the TLS handshake.
class LumoraNVRTalk final : public TalkChannel
{
public:
    static constexpr std::chrono::seconds kReadyTimeout { 20 };

    using Options = LumoraNVRTalkOptions;

    // Opens the socket and waits up to 20 s for the server's "ready". Failures: notConnected for
    // a camera on another transport; the client's unauthorized without a token; after a failed
    // wait the socket is closed first, then LumoraTalkRefusal for an upgrade refused with a
    // status, else malformedResponse for a first message that is not the ready object,
    // HTTPTransportError timedOut after 20 s, or the socket's own failure.
    static QCoro::Task<std::shared_ptr<LumoraNVRTalk>> open(CameraConfig camera, std::optional<QString> token,
                                                            Options options = {});

    ~LumoraNVRTalk() override;

    double sampleRate() const override { return m_sampleRate; }
    int chunkSamples() const override { return m_chunkSamples; }
    // One binary message; returns once the socket has handed it to the network. notConnected
    // after end(); the socket's failure when it broke; unreachable ("it stopped taking the talk
    // audio") when the server takes nothing for kStallLimit.
    QCoro::Task<> send(std::vector<std::int16_t> samples) override;
    bool stalled() const override { return m_stalled; }
    // Closes with 1000 once and returns at once (the socket lingers at most 5 s for the
    // server's answer); later calls do nothing.
    QCoro::Task<> end() override;

    bool ended() const { return m_ended; }
    // Bytes the socket still holds for the server (the measure of a slow reader).
    qint64 pendingBytes() const;

    // The PCM of a chunk as it goes on the wire: two bytes per sample, low byte first.
    static QByteArray pcmBytes(const std::vector<std::int16_t> &samples);

private:
    LumoraNVRTalk(std::unique_ptr<LumoraTalkSocket> socket, double sampleRate, int chunkSamples,
                  Clock &clock);

    std::unique_ptr<LumoraTalkSocket> m_socket;
    double m_sampleRate;
    int m_chunkSamples;
    Clock &m_clock;
    bool m_ended = false;
    bool m_stalled = false;
};

} // namespace daze
