#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace daze::test {

// A loopback TCP relay in front of one server port that counts the connections made through it,
// so a test sees how often a client really connected, whatever the client says about itself.
// Main thread.
class ConnectionCountingProxy
{
public:
    explicit ConnectionCountingProxy(quint16 targetPort)
        : m_targetPort(targetPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
    }

    quint16 port() const { return m_server.serverPort(); }
    // Connections accepted so far.
    int connections() const { return m_connections; }
    // Connections still open.
    int open() const { return m_open; }

private:
    void accept()
    {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            ++m_connections;
            ++m_open;
            auto *upstream = new QTcpSocket(client);
            // Bytes the client sends before the server connection is up wait in the socket's
            // write buffer.
            upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
            QObject::connect(client, &QTcpSocket::readyRead, upstream,
                             [client, upstream] { upstream->write(client->readAll()); });
            QObject::connect(upstream, &QTcpSocket::readyRead, client,
                             [client, upstream] { client->write(upstream->readAll()); });
            QObject::connect(upstream, &QTcpSocket::disconnected, client,
                             [client] { client->disconnectFromHost(); });
            QObject::connect(upstream, &QTcpSocket::errorOccurred, client,
                             [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QTcpSocket::disconnected, &m_server, [this, client] {
                --m_open;
                client->deleteLater(); // takes the upstream socket along
            });
            QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->abort(); });
        }
    }

    quint16 m_targetPort;
    QTcpServer m_server;
    int m_connections = 0;
    int m_open = 0;
};

} // namespace daze::test
