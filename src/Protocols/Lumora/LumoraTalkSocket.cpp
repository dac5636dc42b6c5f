/*
 * Wraps one QWebSocket for the talk channel, turning its signals into opened, message, failed and
 * closed signals with errors in the program's own words. The TLS setup trusts no CA, so every
 * handshake raises sslErrors, and the handler accepts the chain only when the transport accepts
 * the live leaf. start() opens the socket and launches a watchdog coroutine sharing the m_deadline
 * cancellation, which connecting, failing, closing and destruction cancel. fail() keeps only the
 * first failure, and m_ended lets closed() fire at most once.
 */
#include "Protocols/Lumora/LumoraTalkSocket.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Lumora/LumoraLog.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>

namespace daze {

namespace {

QString contextOf(const QUrl &url)
{
    return QStringLiteral("talk ") + HTTPTransportError::safeAddress(url);
}

// Ends a socket whose upgrade is not answered in time.
QCoro::Task<> watchOpening(QPointer<LumoraTalkSocket> socket, Clock &clock,
                           std::shared_ptr<Cancellation> stop, std::function<void()> onTimeout)
{
    // onTimeout runs only when the wait ran its full length, the socket still exists (QPointer)
    // and no one cancelled the deadline meanwhile.
    const bool passed = co_await clock.sleepUnlessCancelled(LumoraTalkSocket::kOpenTimeout, stop);
    if (passed && socket && !stop->isCancelled())
        onTimeout();
}

} // namespace

LumoraTalkSocket::LumoraTalkSocket(QNetworkRequest request, std::shared_ptr<PinnedHTTPSTransport> transport,
                                   Clock &clock, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_transport(std::move(transport))
    , m_clock(clock)
    , m_socket(QString(), QWebSocketProtocol::VersionLatest)
    , m_deadline(std::make_shared<Cancellation>())
{
    m_socket.setParent(this);
    // No CA at all: every chain is untrusted, so the pin decides on every handshake.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket.setSslConfiguration(tls);
    // Frames and messages share the 64 KiB cap, so a larger message fails the socket.
    m_socket.setMaxAllowedIncomingMessageSize(quint64(kMaxIncomingMessage));
    m_socket.setMaxAllowedIncomingFrameSize(quint64(kMaxIncomingMessage));

    const QString host = m_request.url().host();
    // Without a port in the URL the leaf is checked against 443.
    const quint16 port = quint16(m_request.url().port(443));
    connect(&m_socket, &QWebSocket::sslErrors, this, [this, host, port](const QList<QSslError> &errors) {
        // The errors name the certificates that failed, which for a CA-issued chain are the
        // intermediate or the root, not the leaf. By the time Qt 6.4's QWebSocket reports them it
        // has taken over the live socket's configuration, peer chain included: its
        // peerCertificate() is the leaf, whoever signed it. None is no leaf, and no trust.
        const QSslCertificate leaf = m_socket.sslConfiguration().peerCertificate();
        // Only the exact reported list is ignored, and only here; otherwise the flag makes the
        // error and disconnect handlers report certificateChanged instead of unreachable.
        if (m_transport && !leaf.isNull() && m_transport->checkLeaf(leaf, host, port))
            m_socket.ignoreSslErrors(errors);
        else
            m_certificateRefused = true; // the handshake fails: nothing is written
    });
    connect(&m_socket, &QWebSocket::connected, this, [this] {
        // Cancelling the deadline keeps the watchdog from failing a socket that is already open.
        m_deadline->cancel();
        m_open = true;
        Q_EMIT opened();
    });
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &LumoraTalkSocket::textReceived);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &LumoraTalkSocket::binaryReceived);
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError error) {
                // Errors after opening or ending are not opening failures; a dropped open socket
                // ends through disconnected alone.
                if (m_open || m_ended)
                    return;
                // Kept from the first error whose text names a status; a later error can only fill
                // it while it is still empty.
                if (!m_upgradeStatus)
                    m_upgradeStatus = statusInErrorText(m_socket.errorString());
                if (m_certificateRefused) {
                    fail(LumoraNVRError::certificateChanged(contextOf(m_request.url())));
                    return;
                }
                // Qt's errorString() may quote the address; our own words go into the error.
                const QString reason = error == QAbstractSocket::ConnectionRefusedError
                    ? QStringLiteral("connection refused")
                    : error == QAbstractSocket::RemoteHostClosedError ? QStringLiteral("connection closed")
                                                                      : QStringLiteral("upgrade refused");
                fail(LumoraNVRError::unreachable(reason, contextOf(m_request.url())));
            });
    connect(&m_socket, &QWebSocket::bytesWritten, this, &LumoraTalkSocket::written);
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        m_deadline->cancel();
        const bool wasOpen = m_open;
        m_open = false;
        if (m_ended)
            return;
        // Ending before opening with no failure yet counts as one; fail() may itself emit
        // closed(), hence the second check of m_ended.
        if (!wasOpen && !m_failure)
            fail(m_certificateRefused ? LumoraNVRError::certificateChanged(contextOf(m_request.url()))
                                      : LumoraNVRError::unreachable(QStringLiteral("connection closed"),
                                                                    contextOf(m_request.url())));
        if (m_ended)
            return;
        m_ended = true;
        Q_EMIT closed();
    });
}

LumoraTalkSocket::~LumoraTalkSocket()
{
    // m_ended and the disconnect come before abort(), so the disconnected signal abort() raises
    // cannot emit closed() from an object being destroyed.
    m_deadline->cancel();
    m_ended = true;
    m_socket.disconnect(this);
    m_socket.abort();
}

bool LumoraTalkSocket::isOpen() const
{
    return m_open;
}

qint64 LumoraTalkSocket::bytesToWrite() const
{
    return m_socket.bytesToWrite();
}

std::optional<int> LumoraTalkSocket::statusInErrorText(const QString &text)
{
    // Qt 6.4 (QWebSocketPrivate::processHandshake): "Unhandled http status code: %1 (%2)."
    static const QRegularExpression pattern(QStringLiteral("Unhandled http status code: ([0-9]{3})\\b"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

void LumoraTalkSocket::start()
{
    if (m_started)
        return;
    m_started = true;
    qCDebug(logLumora).noquote() << "opening" << contextOf(m_request.url());
    // Started before open(), so the limit also covers connecting and the TLS handshake; it is not
    // awaited and runs on its own.
    watchOpening(this, m_clock, m_deadline, [this] {
        fail(LumoraNVRError::unreachable(QStringLiteral("timed out"), contextOf(m_request.url())));
    });
    m_socket.open(m_request);
}

bool LumoraTalkSocket::sendBinary(const QByteArray &message)
{
    // A binary send counts only when the whole message was queued.
    return m_open && m_socket.sendBinaryMessage(message) == message.size();
}

bool LumoraTalkSocket::sendText(const QString &message)
{
    return m_open && m_socket.sendTextMessage(message) >= 0;
}

void LumoraTalkSocket::close()
{
    m_deadline->cancel();
    // An open socket gets a close handshake; an attempt still opening is cut off at once.
    if (m_open)
        m_socket.close();
    else
        m_socket.abort();
}

void LumoraTalkSocket::fail(LumoraNVRError failure)
{
    if (m_failure || m_ended)
        return;
    m_deadline->cancel();
    qCDebug(logLumora).noquote() << failure.logText();
    m_failure = std::move(failure);
    // Emitted before the abort, so listeners see failed() ahead of closed().
    Q_EMIT failed();
    // Ends the attempt; disconnected() then reports closed() once.
    m_socket.abort();
    // When abort() raised disconnected, that handler has already emitted closed() and set m_ended;
    // this covers a socket that was never connected, where no disconnected comes.
    if (!m_ended && m_socket.state() == QAbstractSocket::UnconnectedState) {
        m_ended = true;
        Q_EMIT closed();
    }
}

} // namespace daze
