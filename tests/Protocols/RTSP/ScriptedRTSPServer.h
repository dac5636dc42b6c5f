/*
 * Provides a scripted RTSP server for tests, listening on a loopback port chosen by the system.
 * Each accepted socket becomes the target of send and closeConnection. Its readyRead handler
 * appends bytes to one shared pending buffer and cuts out every head that ends in a blank CRLF
 * line. Each head is parsed into a ScriptedRequest, logged in requests, and handed to the script,
 * which may answer through send or sendLater. Request bodies are not read: bytes after the blank
 * line are taken as the start of the next request.
 */
#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <functional>

namespace daze::test {

// A request as the scripted server received it.
struct ScriptedRequest
{
    QString method;
    QString uri;
    int cSeq = -1;
    QList<std::pair<QString, QString>> headers;

    // Returns the value of the first header whose name matches without case, or nullopt if none
    // does.
    std::optional<QString> header(QStringView name) const
    {
        for (const auto &[key, value] : headers) {
            if (name.compare(key, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }
};

// A loopback RTSP peer whose answers a test writes byte by byte: split answers, odd header
// spellings, late or missing answers, frames in between. One connection at a time; every
// request is parsed, logged and handed to the script.
class ScriptedRTSPServer : public QObject
{
public:
    using Script = std::function<void(ScriptedRTSPServer &, const ScriptedRequest &)>;

    // Listening starts in the constructor on port 0, so the system picks a free port. Whether it
    // succeeded shows through isListening, and port() is only meaningful when it did.
    explicit ScriptedRTSPServer(Script script, const QHostAddress &address = QHostAddress::LocalHost)
        : m_script(std::move(script))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Every pending connection is taken. Each new one replaces m_socket, so sends go to
            // the latest. Older sockets still feed their requests into the same m_pending buffer
            // and script.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                m_socket = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, this,
                                 [this, socket] { onReadyRead(socket); });
            }
        });
        m_server.listen(address, 0);
    }

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

    // Writes to the current connection and flushes at once. With no connection, or with the socket
    // already destroyed (the QPointer is null), the bytes are dropped.
    void send(const QByteArray &bytes)
    {
        if (m_socket) {
            m_socket->write(bytes);
            m_socket->flush();
        }
    }
    // The bytes are copied into the lambda. The timer has this object as context, so the send is
    // dropped if the server is destroyed before the delay ends.
    void sendLater(const QByteArray &bytes, std::chrono::milliseconds delay)
    {
        QTimer::singleShot(delay, this, [this, bytes] { send(bytes); });
    }
    void closeConnection()
    {
        if (m_socket)
            m_socket->disconnectFromHost();
    }

    // Every parsed request in arrival order, the number of accepted connections, and the total
    // bytes read, for tests to check.
    QList<ScriptedRequest> requests;
    int connections = 0;
    qint64 bytesReceived = 0;

    // "RTSP/1.0 <status> <text>" with CSeq (unless negative), the extra header lines and a body.
    static QByteArray answer(int cSeq, int status = 200, const QByteArray &extraHeaders = {},
                             const QByteArray &body = {}, const QByteArray &reason = {})
    {
        // The reason defaults to "OK" for 200 and "Error" for any other status. For example,
        // answer(3, 404) gives "RTSP/1.0 404 Error\r\nCSeq: 3\r\n\r\n". extraHeaders must end each
        // line in CRLF, and Content-Length is added only for a non-empty body.
        QByteArray text = "RTSP/1.0 " + QByteArray::number(status) + ' '
            + (reason.isEmpty() ? QByteArray(status == 200 ? "OK" : "Error") : reason) + "\r\n";
        if (cSeq >= 0)
            text += "CSeq: " + QByteArray::number(cSeq) + "\r\n";
        text += extraHeaders;
        if (!body.isEmpty())
            text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    // Same layout as an interleaved frame: '$', channel, 16-bit big-endian length, payload. A
    // payload over 65535 bytes wraps the length field.
    static QByteArray frame(std::uint8_t channel, const QByteArray &payload)
    {
        QByteArray bytes("$");
        bytes.append(char(channel));
        bytes.append(char(payload.size() >> 8));
        bytes.append(char(payload.size() & 0xff));
        return bytes + payload;
    }

private:
    void onReadyRead(QTcpSocket *socket)
    {
        const QByteArray data = socket->readAll();
        bytesReceived += data.size();
        m_pending += data;
        qsizetype end;
        // Loops so that several requests arriving in one read are each handled, and a partial head
        // stays in m_pending.
        while ((end = m_pending.indexOf("\r\n\r\n")) >= 0) {
            const QString head = QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 4);
            const QStringList lines = head.split(QStringLiteral("\r\n"));
            const QStringList first = lines.value(0).split(u' ');
            // The request line is split on single spaces, so method and URI are its first two
            // words. A missing word gives an empty string.
            ScriptedRequest request { first.value(0), first.value(1), -1, {} };
            for (qsizetype i = 1; i < lines.size(); ++i) {
                // On a line with no colon, indexOf gives −1, and both left(−1) and mid(0) return
                // the whole line as name and as value.
                const qsizetype colon = lines[i].indexOf(u':');
                request.headers.append({ lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed() });
            }
            // A missing CSeq gives −1, while a non-numeric one gives 0 from toInt.
            request.cSeq = request.header(u"CSeq").value_or(QStringLiteral("-1")).toInt();
            requests.append(request);
            // The request is logged before the script runs, so the script sees it in requests
            // already.
            if (m_script)
                m_script(*this, request);
        }
    }

    Script m_script;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_pending;
};

} // namespace daze::test
