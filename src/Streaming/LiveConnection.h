#pragma once

#include "Protocols/RTSP/RTSPClient.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class TrustStore;

// What one connection attempt of a live camera source needs from its RTSP session. The
// source talks to this seam rather than to RTSPClient itself so that its supervision (back-off,
// keep-alive, stall and first-frame rules) can be driven by a scripted session under a
// virtual clock; in the application every connection is an RTSPClient (RTSPLiveConnection).
//
// Same rules as RTSPClient: main thread, one operation at a time, close() ends a waiting
// operation with a failure. Packets arrive while a handler is set, on any one thread at a time
// (the application's connection reads a playing stream on a thread of its own); once
// setOnPacket() returns, the handler it replaced is not running any more.
class LiveConnection
{
public:
    using Setup = RTSPClient::Setup;
    using TrackHandle = RTSPClient::TrackHandle;
    using PacketHandler = RTSPClient::PacketHandler;

    // Everything a connection is opened with. `pinnedFingerprint` only for a recorder whose
    // certificate the user accepted; otherwise a secure connection is trusted on first use
    // through `trustStore` (the application's store when null).
    struct Request
    {
        QString host;
        quint16 port = 0;
        QString username;
        QString password;
        QString path;
        bool secure = false;
        std::optional<QString> pinnedFingerprint;
        std::chrono::milliseconds responseTimeout { 10'000 };
        TrustStore *trustStore = nullptr;
        Clock *clock = nullptr; // Clock::system()
    };

    using Factory = std::function<std::unique_ptr<LiveConnection>(const Request &)>;

    virtual ~LiveConnection() = default;

    virtual QCoro::Task<> connect() = 0;
    // DESCRIBE, SETUP of every media section.
    virtual QCoro::Task<Setup> describeAndSetup() = 0;
    // PLAY. The camera starts sending with its answer: the source sets its packet handler
    // before, so the first frames go to the decoder as they arrive, not when the source's
    // thread gets round to them.
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> keepAlive() = 0;
    // Never fails; a waiting operation fails soon after (through the event loop).
    virtual void close() = 0;
    virtual std::optional<QString> endReason() const = 0;
    virtual std::chrono::milliseconds sessionTimeout() const = 0;
    virtual void setOnPacket(PacketHandler handler) = 0;
};

} // namespace daze
