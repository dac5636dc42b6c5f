#pragma once

#include "Streaming/LiveConnection.h"

namespace daze {

// A live source's connection over RTSPClient: the one the application uses.
class RTSPLiveConnection final : public LiveConnection
{
public:
    explicit RTSPLiveConnection(const Request &request);
    // The client goes through deleteLater(): the last owner may drop the connection while the
    // client is still unwinding a call of its own.
    ~RTSPLiveConnection() override;

    static std::unique_ptr<LiveConnection> make(const Request &request);

    QCoro::Task<> connect() override;
    QCoro::Task<Setup> describeAndSetup() override;
    QCoro::Task<> play() override;
    QCoro::Task<> keepAlive() override;
    void close() override;
    std::optional<QString> endReason() const override;
    std::chrono::milliseconds sessionTimeout() const override;
    void setOnPacket(PacketHandler handler) override;

private:
    RTSPClient *m_client;
};

} // namespace daze
