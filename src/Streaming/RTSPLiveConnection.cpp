#include "Streaming/RTSPLiveConnection.h"

namespace daze {

RTSPLiveConnection::RTSPLiveConnection(const Request &request)
    : m_client(new RTSPClient(request.host, request.port, request.username, request.password, request.path,
                              request.secure, request.pinnedFingerprint, request.responseTimeout, nullptr,
                              request.clock ? *request.clock : Clock::system()))
{
    if (request.trustStore)
        m_client->setTrustStore(*request.trustStore);
}

RTSPLiveConnection::~RTSPLiveConnection()
{
    m_client->setOnPacket({});
    m_client->close();
    m_client->deleteLater();
}

std::unique_ptr<LiveConnection> RTSPLiveConnection::make(const Request &request)
{
    return std::make_unique<RTSPLiveConnection>(request);
}

QCoro::Task<> RTSPLiveConnection::connect()
{
    return m_client->connect();
}

QCoro::Task<LiveConnection::Setup> RTSPLiveConnection::describeAndSetup()
{
    return m_client->describeAndSetup();
}

QCoro::Task<> RTSPLiveConnection::play()
{
    // The stream is read off the main thread from before PLAY on, so neither painting nor the
    // wait for the PLAY answer to come through the main thread holds a picture back on its way
    // to the decoder.
    m_client->receiveOnOwnThread();
    QCoro::Task<RTSPClient::Response> playing = m_client->play();
    co_await std::move(playing);
}

QCoro::Task<> RTSPLiveConnection::keepAlive()
{
    return m_client->keepAlive();
}

void RTSPLiveConnection::close()
{
    m_client->close();
}

std::optional<QString> RTSPLiveConnection::endReason() const
{
    return m_client->endReason();
}

std::chrono::milliseconds RTSPLiveConnection::sessionTimeout() const
{
    return m_client->sessionTimeout();
}

void RTSPLiveConnection::setOnPacket(PacketHandler handler)
{
    m_client->setOnPacket(std::move(handler));
}

} // namespace daze
