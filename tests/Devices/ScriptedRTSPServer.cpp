/*
 * Plays the peer side of RTSP on a loopback port, answering each request from answers scripted per
 * path. The constructor listens and routes pending connections to onConnection. onConnection
 * adopts each socket and sends its data to onData. onData keeps a per-socket buffer until a
 * request head is complete, logs the method, URI and whether an Authorization header was present,
 * then writes the scripted reply or withholds it. Request bodies are never read, so only head-only
 * requests are handled cleanly.
 */
#include "ScriptedRTSPServer.h"

#include <QHostAddress>
#include <QSslServer>
#include <QTcpSocket>

namespace daze::test {

ScriptedRTSPServer::ScriptedRTSPServer(std::optional<QSslConfiguration> tls)
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        // The count rises when a TLS handshake begins, so connections() includes handshakes that
        // never finish.
        connect(server.get(), &QSslServer::startedEncryptionHandshake, this, [this] { ++m_connections; });
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
        connect(m_server.get(), &QTcpServer::newConnection, this, [this] { ++m_connections; });
    }
    // Port 0 lets the system choose a free port, which port() then reports.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &ScriptedRTSPServer::onConnection);
}

QStringList ScriptedRTSPServer::describedPaths() const
{
    QStringList paths;
    // Paths are listed in arrival order, with repeats kept, after the same track-suffix folding
    // used for answering.
    for (const Request &request : m_requests)
        if (request.method == QLatin1String("DESCRIBE"))
            paths << pathOf(request.uri);
    return paths;
}

// Each media line is appended with a CRLF after a fixed session header, giving an SDP body for
// Answer::sdp.
QString ScriptedRTSPServer::sdp(const QStringList &mediaLines)
{
    QString text = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n");
    for (const QString &line : mediaLines)
        text += line + QStringLiteral("\r\n");
    return text;
}

void ScriptedRTSPServer::onConnection()
{
    // Drains every waiting connection. Each socket becomes a child of the server, so any still
    // open are deleted with it.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Dropping the buffer before deletion keeps the buffer map from holding a pointer to a
            // deleted socket.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

QString ScriptedRTSPServer::pathOf(const QString &uri) const
{
    // rtsp://127.0.0.1:PORT/<path>
    const qsizetype afterScheme = uri.indexOf(QLatin1String("://"));
    // Without "://" the search for a slash starts at the beginning. A URI with no slash yields an
    // empty path.
    const qsizetype slash = uri.indexOf(QLatin1Char('/'), afterScheme < 0 ? 0 : afterScheme + 3);
    QString path = slash < 0 ? QString() : uri.mid(slash + 1);
    for (auto it = m_answers.cbegin(); it != m_answers.cend(); ++it)
        if (!it.key().isEmpty() && path.startsWith(it.key() + QLatin1String("/track")))
            return it.key();
    return path;
}

void ScriptedRTSPServer::onData(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read can hold several request heads, so the loop answers each complete one. A partial
    // head waits in the buffer for the next readyRead.
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QString head = QString::fromUtf8(buffer.left(end));
        // The head and its blank-line terminator (4 bytes) are removed together.
        buffer.remove(0, end + 4);
        const QStringList lines = head.split(QStringLiteral("\r\n"));
        const QStringList requestLine = lines.value(0).split(QLatin1Char(' '));
        // A malformed request line still yields a Request, with empty method or URI.
        Request request { requestLine.value(0), requestLine.value(1), false };
        QString cSeq;
        for (const QString &line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            const QString name = line.left(colon).trimmed().toLower();
            if (name == QLatin1String("cseq"))
                cSeq = line.mid(colon + 1).trimmed();
            else if (name == QLatin1String("authorization"))
                request.hadAuthorization = true;
        }
        m_requests.append(request);

        const Answer answer
            = m_answers.value(pathOf(request.uri), Answer { 404, QStringLiteral("Not Found") });
        // A silent answer is still logged as a request, but nothing is written back.
        if (answer.silent)
            continue;
        if (answer.garbage) {
            socket->write("this is no answer\r\nat all\r\n\r\n");
            continue;
        }
        // The client's CSeq is echoed, or left empty if the request had none.
        QByteArray reply = QStringLiteral("RTSP/1.0 %1 %2\r\nCSeq: %3\r\n")
                               .arg(answer.status)
                               .arg(answer.statusText, cSeq)
                               .toUtf8();
        QByteArray body;
        if (answer.status == 401 && !answer.wwwAuthenticate.isEmpty())
            reply += "WWW-Authenticate: " + answer.wwwAuthenticate.toUtf8() + "\r\n";
        // Extra headers are sent only with status 200. All other statuses get just the status
        // line, CSeq, an optional challenge and Content-Length 0.
        if (answer.status == 200) {
            if (request.method == QLatin1String("DESCRIBE")) {
                body = answer.sdp.toUtf8();
                reply += "Content-Type: application/sdp\r\n";
            } else if (request.method == QLatin1String("SETUP")) {
                if (!answer.omitSession)
                    reply += "Session: 12345678;timeout=60\r\n";
                reply += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
            } else if (!answer.omitSession) {
                reply += "Session: 12345678\r\n";
            }
        }
        // Content-Length is always sent, and is nonzero only for a DESCRIBE's SDP body.
        reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket->write(reply);
    }
}

} // namespace daze::test
