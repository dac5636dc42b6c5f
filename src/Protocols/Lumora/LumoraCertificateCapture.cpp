// LumoraNVRAPI::presentedCertificate: what a server shows before anyone trusts it.
#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Net/CertificateFingerprint.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Lumora/LumoraLog.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <QCoroSignal>

namespace daze {

namespace {

constexpr std::chrono::milliseconds kCaptureTimeout { 10'000 };

struct CaptureState
{
    std::optional<LumoraNVRAPI::PresentedCertificate> stored;
    QString failure;
    // Announces the end once, on a later turn of the loop (never inside the socket's own signal).
    std::shared_ptr<Cancellation> done = std::make_shared<Cancellation>();
    bool ending = false;

    void end(QSslSocket *socket, QString why = {})
    {
        if (ending)
            return;
        ending = true;
        if (failure.isEmpty())
            failure = std::move(why);
        // Hang up before the client writes a byte of its own: nothing is ever written.
        socket->abort();
        QMetaObject::invokeMethod(done.get(), &Cancellation::cancel, Qt::QueuedConnection);
    }
};

QString socketReason(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("connection closed");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("secure connection failed");
    default:
        break;
    }
    return QStringLiteral("network error %1").arg(int(error));
}

QSslCertificate leafOf(QSslSocket *socket, const QList<QSslError> &errors = {})
{
    if (!socket->peerCertificate().isNull())
        return socket->peerCertificate();
    if (!socket->peerCertificateChain().isEmpty())
        return socket->peerCertificateChain().first();
    for (const QSslError &error : errors) {
        if (!error.certificate().isNull())
            return error.certificate();
    }
    return QSslCertificate();
}

} // namespace

QCoro::Task<LumoraNVRAPI::PresentedCertificate> LumoraNVRAPI::presentedCertificate(QString host, quint16 port)
{
    return presentedCertificate(std::move(host), port, Clock::system());
}

QCoro::Task<LumoraNVRAPI::PresentedCertificate>
LumoraNVRAPI::presentedCertificate(QString host, quint16 port, Clock &clock,
                                   std::optional<QList<QSslCertificate>> caCertificates)
{
    // The same address rules as every request (throws unreachable("bad address")).
    const QUrl url = LumoraNVRAPI(host, port, std::nullopt, std::shared_ptr<LumoraNVRTransport>())
                         .address({ QStringLiteral("info") });
    const QString peer = url.host();

    // A raw socket rather than a request: nothing can be sent by accident, and the socket is
    // dropped as soon as the certificate is known.
    std::unique_ptr<QSslSocket, void (*)(QSslSocket *)> socket(new QSslSocket, [](QSslSocket *s) {
        s->abort();
        s->deleteLater();
    });
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (caCertificates)
        tls.setCaCertificates(*caCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
    socket->setPeerVerifyName(peer);

    auto state = std::make_shared<CaptureState>();
    QSslSocket *raw = socket.get();
    // Chain errors: untrusted by the CAs, but the certificate is what we came for.
    QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw, state](const QList<QSslError> &errors) {
        if (const std::optional<QString> fingerprint = CertificateFingerprint::leaf(leafOf(raw, errors)))
            state->stored = PresentedCertificate { *fingerprint, false };
        state->end(raw, QStringLiteral("no certificate"));
    });
    // A handshake without errors: a CA the system trusts vouches for this host.
    QObject::connect(raw, &QSslSocket::encrypted, raw, [raw, state] {
        if (const std::optional<QString> fingerprint = CertificateFingerprint::leaf(leafOf(raw)))
            state->stored = PresentedCertificate { *fingerprint, true };
        state->end(raw, QStringLiteral("no certificate"));
    });
    QObject::connect(
        raw, &QAbstractSocket::errorOccurred, raw,
        [raw, state](QAbstractSocket::SocketError error) { state->end(raw, socketReason(error)); });

    auto deadline = std::make_shared<Cancellation>();
    QObject::connect(state->done.get(), &Cancellation::cancelled, deadline.get(), &Cancellation::cancel);
    [](Clock &sleeper, std::chrono::milliseconds limit, std::shared_ptr<Cancellation> stop,
       QPointer<QSslSocket> target, std::shared_ptr<CaptureState> shared) -> QCoro::Task<> {
        const bool passed = co_await sleeper.sleepUnlessCancelled(limit, stop);
        if (passed && target)
            shared->end(target, QStringLiteral("timed out"));
    }(clock, kCaptureTimeout, deadline, QPointer<QSslSocket>(raw), state);

    raw->connectToHostEncrypted(peer, port, peer);
    if (!state->done->isCancelled())
        co_await qCoro(state->done.get(), &Cancellation::cancelled);
    deadline->cancel();

    if (state->stored)
        co_return *state->stored;
    qCDebug(logLumora).noquote() << "no certificate from" << HTTPTransportError::safeAddress(url) << "-"
                                 << state->failure;
    throw LumoraNVRError::unreachable(state->failure, HTTPTransportError::safeAddress(url));
}

} // namespace daze
