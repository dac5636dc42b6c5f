#pragma once

#include "Model/TalkChannel.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace daze {

class BaichuanConnection;
class Clock;

struct ReolinkTalkOptions
{
    Clock *clock = nullptr; // none: Clock::system()
    quint16 port = 9000; // the NVR's Baichuan port; tests point it at a simulator
};

// Talk to a camera behind a Reolink NVR: a Baichuan connection of its own (never the one that
// carries video), a TalkConfig for the channel, then each 1025-sample chunk at 16 kHz as one IMA
// ADPCM block in a BcMedia packet under the talk's message number, and a stop request at the end.
//
// Main thread; the controller calls one operation at a time. No password, digest or session
// key reaches a log line or an error text.
class ReolinkTalk final : public TalkChannel
{
public:
    static constexpr double kSampleRate = 16000;
    static constexpr int kChunkSamples = 1025;
    static constexpr std::chrono::seconds kConfigTimeout { 10 };
    static constexpr std::chrono::seconds kStopTimeout { 3 };

    using Options = ReolinkTalkOptions;

    // Connects, logs in and announces the talk. Every failure closes the connection and is
    // thrown: the login's, BaichuanError closed without a session key, BaichuanError timedOut
    // when the TalkConfig is not answered within 10 s, or CameraManagementError rejected
    // ("TalkConfig: <status>") for a status other than 200.
    static QCoro::Task<std::shared_ptr<ReolinkTalk>> open(QString host, QString username, QString password,
                                                          int channel, Options options = {});

    ~ReolinkTalk() override;

    double sampleRate() const override { return kSampleRate; }
    int chunkSamples() const override { return kChunkSamples; }
    // Hands one message 202 to the connection and returns once it has left for the network; no
    // reply is awaited. Throws BaichuanError closed once the connection is gone, so a dropped
    // talk is not reported as sent, and timedOut when the NVR takes nothing for kStallLimit.
    QCoro::Task<> send(std::vector<std::int16_t> samples) override;
    bool stalled() const override { return m_stalled; }
    // Asks the NVR to stop (message 11, up to 3 s, its outcome ignored) and closes the
    // connection, so it returns within kStopTimeout; after an NVR that took nothing it only
    // closes (the request could not leave either). Never throws.
    QCoro::Task<> end() override;

    std::uint32_t number() const { return m_number; }
    int channel() const { return m_channel; }

private:
    ReolinkTalk(std::unique_ptr<BaichuanConnection> connection, int channel, std::uint32_t number);

    struct ConnectionDeleter
    {
        void operator()(BaichuanConnection *connection) const;
    };
    std::unique_ptr<BaichuanConnection, ConnectionDeleter> m_connection;
    int m_channel;
    std::uint32_t m_number;
    bool m_stalled = false;
};

} // namespace daze
