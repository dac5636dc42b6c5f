#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

#include <cstdint>
#include <memory>
#include <optional>

namespace daze::test {

// A loopback RTSP peer that answers from a script, for outcomes the GStreamer server cannot
// be made to show (403, 500, an answer without a session header, silence, garbage).
// Requests are answered by path: the URI's path after "host:port/" (a SETUP's track suffix
// "/track…" belongs to its path); paths without a script get 404.
class ScriptedRTSPServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QString statusText = QStringLiteral("OK");
        QString sdp; // body of a 200 DESCRIBE
        bool silent = false; // never answer
        bool garbage = false; // a head with no status line
        bool omitSession = false; // SETUP 200 without "Session"
        QString wwwAuthenticate; // challenge sent with a 401
    };

    struct Request
    {
        QString method;
        QString uri;
        bool hadAuthorization = false;
    };

    // With tls, every connection is RTSPS with that certificate and key.
    explicit ScriptedRTSPServer(std::optional<QSslConfiguration> tls = std::nullopt);

    void script(const QString &path, Answer answer) { m_answers.insert(path, std::move(answer)); }
    std::uint16_t port() const { return m_server->serverPort(); }
    const QList<Request> &requests() const { return m_requests; }
    QStringList describedPaths() const;
    // Accepted connections; over TLS, handshakes begun.
    int connections() const { return m_connections; }

    static QString sdp(const QStringList &mediaLines);

private:
    void onConnection();
    void onData(class QTcpSocket *socket);
    QString pathOf(const QString &uri) const;

    std::unique_ptr<QTcpServer> m_server;
    QHash<class QTcpSocket *, QByteArray> m_buffers;
    QMap<QString, Answer> m_answers;
    QList<Request> m_requests;
    int m_connections = 0;
};

} // namespace daze::test
