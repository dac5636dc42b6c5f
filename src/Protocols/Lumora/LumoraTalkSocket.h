#pragma once

#include "Protocols/Lumora/LumoraNVRError.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class Clock;
class PinnedHTTPSTransport;

// The talk WebSocket of one camera of the Lumora NVR server, as LumoraNVRAPI::talkSocket makes
// it: the address, the bearer and the pin are fixed, nothing is sent before start().
//
// Pinned like the server's requests: the socket trusts no CA, so every handshake reports chain
// errors, and those are ignored (exactly that list) only when the peer's own leaf carries the
// server's pin, whoever signed it (the errors of a CA-issued chain name the intermediate or the
// root, so the leaf is read from the socket's live configuration); otherwise the handshake fails
// and neither the upgrade request nor the token leaves the machine. The check goes through the
// server's transport, so it sets or clears that transport's sawMismatch() as a request would.
// Every socket is a connection of its own, so an accepted certificate never carries over to
// another one. No redirect is followed; the upgrade must be answered within kOpenTimeout.
//
// The talk channel starts it and speaks the talk protocol over it; it sees only this type, so
// the upgrade can move onto a socket of our own (to read the answer's status) without changing
// the channel. Main thread.
class LumoraTalkSocket : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kOpenTimeout { 60'000 };

    // `transport` checks the leaf; without one every certificate is refused.
    LumoraTalkSocket(QNetworkRequest request, std::shared_ptr<PinnedHTTPSTransport> transport, Clock &clock,
                     QObject *parent = nullptr);
    ~LumoraTalkSocket() override;

    // The upgrade request: address, 60 s limit, "Authorization: Bearer <token>".
    const QNetworkRequest &request() const { return m_request; }
    QUrl url() const { return m_request.url(); }
    bool isStarted() const { return m_started; }
    bool isOpen() const;

    // Connects and asks for the upgrade; once (later calls do nothing).
    void start();
    // Sends a message on the open socket; false when it is not open.
    bool sendBinary(const QByteArray &message);
    bool sendText(const QString &message);
    // Ends the socket with a normal close.
    void close();

    // Why the socket failed or ended before it opened: certificateChanged when the server
    // showed another certificate, else unreachable with our own words. Nothing before that.
    const std::optional<LumoraNVRError> &failure() const { return m_failure; }
    // The HTTP status the server refused the upgrade with (anything but 101), once the socket
    // failed for it. Qt 6.4's QWebSocket shows that status only in its error text
    // ("... Unhandled http status code: 409 (Conflict)."), so it is read from there.
    std::optional<int> upgradeStatus() const { return m_upgradeStatus; }
    // Bytes of sent messages the socket has not yet handed to the network.
    qint64 bytesToWrite() const;
    // The largest message the socket reads; anything longer fails the socket.
    static constexpr qint64 kMaxIncomingMessage = 64 * 1024;
    // The status in a Qt 6.4 QWebSocket handshake error text, if it names one.
    static std::optional<int> statusInErrorText(const QString &text);

Q_SIGNALS:
    void opened();
    void textReceived(const QString &message);
    void binaryReceived(const QByteArray &message);
    // The socket ended: after failed() when it failed, alone when it closed normally.
    void closed();
    void failed();
    // Some queued bytes went out.
    void written();

private:
    void fail(LumoraNVRError failure);

    QNetworkRequest m_request;
    std::shared_ptr<PinnedHTTPSTransport> m_transport;
    Clock &m_clock;
    QWebSocket m_socket;
    bool m_started = false;
    bool m_open = false;
    bool m_certificateRefused = false;
    bool m_ended = false;
    std::optional<LumoraNVRError> m_failure;
    std::optional<int> m_upgradeStatus;
    std::shared_ptr<Cancellation> m_deadline;
};

} // namespace daze
