#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace daze::test {

// A request as the scripted server received it.
struct ScriptedRequest
{
    QString method;
    QString uri;
    int cSeq = -1;
    QList<std::pair<QString, QString>> headers;

    std::optional<QString> header(QStringView name) const
    {
        for (const auto &[key, value] : headers) {
            if (name.compare(key, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }
    bool hadAuthorization() const { return header(u"Authorization").has_value(); }
};

// A loopback RTSP peer for outcomes a real server cannot be made to show. It answers in one
// of two ways:
//   - a script, which sees every parsed request and writes the answer byte by byte: split
//     answers, odd header spellings, late or missing answers, frames in between;
//   - canned answers by path (without a script): the URI's path after "host:port/", a SETUP's
//     "/track…" suffix belonging to its path; 403, 500, no session header, silence, garbage;
//     paths without an answer get 404.
// With neither, it reads every request and never answers.
// Every connection is served; send() and closeConnection() act on the latest one.
class ScriptedRTSPServer : public QObject
{
public:
    using Script = std::function<void(ScriptedRTSPServer &, const ScriptedRequest &)>;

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

    // With tls, every connection is RTSPS with that certificate and key.
    explicit ScriptedRTSPServer(Script script = {}, const QHostAddress &address = QHostAddress::LocalHost,
                                std::optional<QSslConfiguration> tls = std::nullopt);
    explicit ScriptedRTSPServer(std::optional<QSslConfiguration> tls)
        : ScriptedRTSPServer({}, QHostAddress::LocalHost, std::move(tls))
    { }

    bool isListening() const { return m_server->isListening(); }
    std::uint16_t port() const { return m_server->serverPort(); }

    // The canned answer for requests on `path`.
    void script(const QString &path, Answer answer) { m_answers.insert(path, std::move(answer)); }
    // The paths of the DESCRIBE requests, in order.
    QStringList describedPaths() const;

    void send(const QByteArray &bytes);
    void sendLater(const QByteArray &bytes, std::chrono::milliseconds delay);
    void closeConnection();

    QList<ScriptedRequest> requests;
    // Accepted connections; over TLS, handshakes begun.
    int connections = 0;
    qint64 bytesReceived = 0;

    // "RTSP/1.0 <status> <text>" with CSeq (unless negative), the extra header lines and a body.
    static QByteArray answer(int cSeq, int status = 200, const QByteArray &extraHeaders = {},
                             const QByteArray &body = {}, const QByteArray &reason = {});
    // An interleaved frame: '$', channel, 16-bit length, payload.
    static QByteArray frame(std::uint8_t channel, const QByteArray &payload);
    static QString sdp(const QStringList &mediaLines);

private:
    void onConnection();
    void onData(QTcpSocket *socket);
    void answerByPath(QTcpSocket *socket, const ScriptedRequest &request);
    QString pathOf(const QString &uri) const;

    Script m_script;
    std::unique_ptr<QTcpServer> m_server;
    QPointer<QTcpSocket> m_socket;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QMap<QString, Answer> m_answers;
};

} // namespace daze::test
