/*
 * Runs a loopback RTSP peer over plain TCP or TLS. Each socket's bytes are buffered on their own
 * and split into request heads at the blank line. Every parsed request is recorded, then handed
 * either to the script or to the canned answers keyed by path. The latest accepted socket is the
 * one that send(), sendLater() and closeConnection() act on. A socket's buffer is removed when it
 * disconnects, which is how onData() learns that a script closed it.
 */
#include "ScriptedRTSPServer.h"

#include <QSslServer>
#include <QTimer>

namespace daze::test {

ScriptedRTSPServer::ScriptedRTSPServer(Script script, const QHostAddress &address,
                                       std::optional<QSslConfiguration> tls)
    : m_script(std::move(script))
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        // A handshake that fails never becomes a pending connection; it still counts.
        connect(server.get(), &QSslServer::startedEncryptionHandshake, this, [this] { ++connections; });
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
        connect(m_server.get(), &QTcpServer::newConnection, this, [this] { ++connections; });
    }
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &ScriptedRTSPServer::onConnection);
    // Port 0 lets the system choose a free port, which port() reads back; a failed listen shows
    // only as isListening() being false.
    m_server->listen(address, 0);
}

void ScriptedRTSPServer::onConnection()
{
    // All pending sockets are adopted, so several that arrive together are each served; m_socket
    // ends on the last one, and as a QPointer it turns null once that socket is deleted.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void ScriptedRTSPServer::send(const QByteArray &bytes)
{
    // With no live latest socket the bytes are dropped without notice.
    if (m_socket) {
        m_socket->write(bytes);
        m_socket->flush();
    }
}

void ScriptedRTSPServer::sendLater(const QByteArray &bytes, std::chrono::milliseconds delay)
{
    // The timer is tied to this object, so nothing is sent after it is destroyed; the bytes go to
    // whichever socket is latest when the timer fires.
    QTimer::singleShot(delay, this, [this, bytes] { send(bytes); });
}

void ScriptedRTSPServer::closeConnection()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

QByteArray ScriptedRTSPServer::answer(int cSeq, int status, const QByteArray &extraHeaders,
                                      const QByteArray &body, const QByteArray &reason)
{
    // The reason defaults to "OK" for 200 and "Error" for any other status, e.g. answer(3, 454)
    // gives "RTSP/1.0 454 Error\r\nCSeq: 3\r\n\r\n".
    QByteArray text = "RTSP/1.0 " + QByteArray::number(status) + ' '
        + (reason.isEmpty() ? QByteArray(status == 200 ? "OK" : "Error") : reason) + "\r\n";
    if (cSeq >= 0)
        text += "CSeq: " + QByteArray::number(cSeq) + "\r\n";
    text += extraHeaders;
    if (!body.isEmpty())
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

QByteArray ScriptedRTSPServer::frame(std::uint8_t channel, const QByteArray &payload)
{
    QByteArray bytes("$");
    bytes.append(char(channel));
    // The length is written big-endian, e.g. a 300-byte payload on channel 0 is preceded by '$',
    // 0x00, 0x01, 0x2C.
    bytes.append(char(payload.size() >> 8));
    bytes.append(char(payload.size() & 0xff));
    return bytes + payload;
}

QString ScriptedRTSPServer::sdp(const QStringList &mediaLines)
{
    QString text = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n");
    for (const QString &line : mediaLines)
        text += line + QStringLiteral("\r\n");
    return text;
}

QStringList ScriptedRTSPServer::describedPaths() const
{
    QStringList paths;
    for (const ScriptedRequest &request : requests)
        if (request.method == QLatin1String("DESCRIBE"))
            paths << pathOf(request.uri);
    return paths;
}

QString ScriptedRTSPServer::pathOf(const QString &uri) const
{
    // rtsp://127.0.0.1:PORT/<path>
    const qsizetype afterScheme = uri.indexOf(QLatin1String("://"));
    const qsizetype slash = uri.indexOf(QLatin1Char('/'), afterScheme < 0 ? 0 : afterScheme + 3);
    QString path = slash < 0 ? QString() : uri.mid(slash + 1);
    for (auto it = m_answers.cbegin(); it != m_answers.cend(); ++it)
        if (!it.key().isEmpty() && path.startsWith(it.key() + QLatin1String("/track")))
            return it.key();
    return path;
}

void ScriptedRTSPServer::onData(QTcpSocket *socket)
{
    const QByteArray data = socket->readAll();
    bytesReceived += data.size();
    QByteArray &buffer = m_buffers[socket];
    buffer += data;
    qsizetype end;
    // A head split across reads stays in the buffer until its blank line arrives; several heads in
    // one read are handled in turn.
    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QString head = QString::fromUtf8(buffer.left(end));
        buffer.remove(0, end + 4);
        const QStringList lines = head.split(QStringLiteral("\r\n"));
        const QStringList first = lines.value(0).split(u' ');
        ScriptedRequest request { first.value(0), first.value(1), -1, {} };
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(u':');
            // A line without a colon yields the whole line as both key and value, since indexOf
            // gives -1.
            request.headers.append({ lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed() });
        }
        // A missing CSeq becomes -1; a non-numeric one becomes 0 through toInt().
        request.cSeq = request.header(u"CSeq").value_or(QStringLiteral("-1")).toInt();
        requests.append(request);
        if (m_script)
            m_script(*this, request);
        else if (!m_answers.isEmpty())
            answerByPath(socket, request);
        // Neither: a peer that never answers.
        // The script may have closed the connection; a buffer of a gone socket is not read on.
        if (!m_buffers.contains(socket))
            return;
    }
}

void ScriptedRTSPServer::answerByPath(QTcpSocket *socket, const ScriptedRequest &request)
{
    // Paths with no scripted answer get 404 Not Found.
    const Answer answer = m_answers.value(pathOf(request.uri), Answer { 404, QStringLiteral("Not Found") });
    if (answer.silent)
        return;
    if (answer.garbage) {
        socket->write("this is no answer\r\nat all\r\n\r\n");
        return;
    }
    QByteArray reply = QStringLiteral("RTSP/1.0 %1 %2\r\nCSeq: %3\r\n")
                           .arg(answer.status)
                           .arg(answer.statusText, request.header(u"CSeq").value_or(QString()))
                           .toUtf8();
    QByteArray body;
    if (answer.status == 401 && !answer.wwwAuthenticate.isEmpty())
        reply += "WWW-Authenticate: " + answer.wwwAuthenticate.toUtf8() + "\r\n";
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
    // Content-Length is always sent, 0 when there is no body, unlike answer(), which omits it.
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket->write(reply);
}

} // namespace daze::test
