#include "Net/URLSessionFetcher.h"

#include "Model/CameraManagementError.h"
#include "Net/CertificateMismatchError.h"
#include "Net/HTTPTransportError.h"
#include "Net/NetLog.h"
#include "Net/TrustStore.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QTimer>

#include <QCoroNetworkReply>

#include <memory>
#include <stdexcept>

namespace daze {

struct URLSessionFetcher::Exchange
{
    QByteArray body;
    int status = 0;
    bool isHTTP = false;
};

namespace {

using Kind = HTTPTransportError::Kind;

// Qt reports 4xx and 5xx answers as errors too; those are answers, not transport failures.
bool isHTTPAnswer(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || error == QNetworkReply::ProtocolInvalidOperationError
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

Kind kindOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return Kind::refused;
    case QNetworkReply::HostNotFoundError:
        return Kind::hostNotFound;
    case QNetworkReply::TimeoutError:
    // The only abort not flagged by the fetcher itself is Qt's transfer time-out.
    case QNetworkReply::OperationCanceledError:
        return Kind::timedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return Kind::tlsFailed;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return Kind::connectionLost;
    default:
        return Kind::other;
    }
}

// The leaf a peer presented; during chain errors the reply's configuration may not carry it
// yet, the errors do.
QSslCertificate presentedLeaf(QNetworkReply *reply, const QList<QSslError> &errors = {})
{
    const QSslConfiguration tls = reply->sslConfiguration();
    if (!tls.peerCertificate().isNull())
        return tls.peerCertificate();
    if (!tls.peerCertificateChain().isEmpty())
        return tls.peerCertificateChain().first();
    for (const QSslError &error : errors) {
        if (!error.certificate().isNull())
            return error.certificate();
    }
    return QSslCertificate();
}

// What the signal handlers of one reply learnt, read when it has finished.
struct Watch
{
    std::optional<CertificateMismatchError> mismatch;
    bool deadlinePassed = false;
    bool tooLarge = false;
};

// The reply goes with the request, whichever way it ends; the manager may have taken it
// already when the fetcher itself was destroyed.
struct ReplyGuard
{
    QPointer<QNetworkReply> reply;
    ~ReplyGuard()
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

URLSessionFetcher &URLSessionFetcher::shared()
{
    static URLSessionFetcher *fetcher = new URLSessionFetcher(TrustStore::shared());
    return *fetcher;
}

URLSessionFetcher::URLSessionFetcher(TrustStore &trust, QSslConfiguration tls)
    : m_trust(trust)
    , m_tls(std::move(tls))
{ }

URLSessionFetcher::~URLSessionFetcher()
{
    // Deleting the manager deletes its replies without a word, and whoever awaits one would
    // wait for ever: a request still in flight ends as cancelled instead.
    if (m_manager) {
        const QList<QNetworkReply *> replies = m_manager->findChildren<QNetworkReply *>();
        for (const QPointer<QNetworkReply> &reply :
             QList<QPointer<QNetworkReply>>(replies.begin(), replies.end()))
            if (reply)
                reply->abort();
    }
    delete m_manager;
}

QNetworkAccessManager &URLSessionFetcher::manager()
{
    QMutexLocker lock(&m_mutex);
    if (!m_manager) {
        m_manager = new QNetworkAccessManager;
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_manager->setStrictTransportSecurityEnabled(false);
    }
    if (m_manager->thread() != QThread::currentThread())
        throw std::logic_error("URLSessionFetcher used from a thread other than the one it started on");
    return *m_manager;
}

QCoro::Task<URLSessionFetcher::Exchange> URLSessionFetcher::perform(HTTPRequest request)
{
    const QUrl url = request.url;
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https");
    if ((!secure && scheme != QLatin1String("http")) || url.host().isEmpty())
        throw HTTPTransportError(Kind::unsupportedURL, QNetworkReply::ProtocolUnknownError, url);

    QNetworkRequest outgoing(url);
    outgoing.setTransferTimeout(int(request.timeout.value_or(kRequestTimeout).count()));
    outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    outgoing.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    outgoing.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    outgoing.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : std::as_const(request.headers))
        outgoing.setRawHeader(name, value);
    if (secure)
        outgoing.setSslConfiguration(m_tls);

    QNetworkReply *reply = manager().sendCustomRequest(outgoing, request.method, request.body);
    const ReplyGuard guard { reply };
    auto watch = std::make_shared<Watch>();

    if (secure) {
        const QString host = url.host();
        const quint16 port = quint16(url.port(443));
        TrustStore *trust = &m_trust;
        // Mid-handshake: chain errors are ignored for this very certificate only when it is
        // the trusted one (or nothing is pinned yet); otherwise the handshake fails here.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                         [reply, watch, host, port, trust](const QList<QSslError> &errors) {
                             const PinDecision decision
                                 = checkPeerCertificate(presentedLeaf(reply, errors), host, port,
                                                        std::nullopt, PinRecording::lookOnly, *trust);
                             if (decision.trusted())
                                 reply->ignoreSslErrors(errors);
                             else
                                 watch->mismatch = decision.error();
                         });
        // Handshake done, request not yet sent: the check that always runs, and where a
        // first-use pin is recorded.
        QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, watch, host, port, trust] {
            const PinDecision decision = checkPeerCertificate(presentedLeaf(reply), host, port, std::nullopt,
                                                              PinRecording::recordFirstUse, *trust);
            if (!decision.trusted()) {
                watch->mismatch = decision.error();
                reply->abort();
            }
        });
    }

    // Bounded bodies: refused as soon as the announced length is too large, else once what has
    // arrived is (Qt buffers the whole body until it is read).
    const auto refuseLargeBody = [reply, watch] {
        watch->tooLarge = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseLargeBody] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxBodyBytes)
            refuseLargeBody();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, refuseLargeBody] {
        if (reply->bytesAvailable() > kMaxBodyBytes)
            refuseLargeBody();
    });

    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, watch] {
        watch->deadlinePassed = true;
        reply->abort();
    });
    deadline->start(kResourceTimeout);

    co_await reply;
    if (!guard.reply)
        throw HTTPTransportError(Kind::cancelled, QNetworkReply::OperationCanceledError, url);
    deadline->stop();

    if (watch->mismatch) {
        qCWarning(logNet).noquote() << "refused"
                                    << TrustStore::key(watch->mismatch->host(), watch->mismatch->port())
                                    << "- certificate" << watch->mismatch->presented() << "is not the trusted"
                                    << watch->mismatch->pinned();
        throw *watch->mismatch;
    }
    if (watch->tooLarge) {
        const HTTPTransportError failure(Kind::bodyTooLarge, QNetworkReply::OperationCanceledError, url);
        qCDebug(logNet).noquote() << request.method << failure.logText();
        throw failure;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!watch->deadlinePassed && isHTTPAnswer(error)) {
        Exchange exchange;
        exchange.body = reply->readAll();
        exchange.isHTTP = status.isValid();
        exchange.status = exchange.isHTTP ? status.toInt() : 0;
        co_return exchange;
    }
    const HTTPTransportError failure(watch->deadlinePassed ? Kind::timedOut : kindOf(error), error, url);
    qCDebug(logNet).noquote() << request.method << failure.logText();
    throw failure;
}

QCoro::Task<QByteArray> URLSessionFetcher::send(HTTPRequest request)
{
    const Exchange exchange = co_await perform(std::move(request));
    if (!exchange.isHTTP || exchange.status < 200 || exchange.status > 299)
        throw CameraManagementError::unreachable();
    co_return exchange.body;
}

QCoro::Task<HTTPResponse> URLSessionFetcher::sendReturningStatus(HTTPRequest request)
{
    try {
        const Exchange exchange = co_await perform(std::move(request));
        co_return HTTPResponse { exchange.body, exchange.status };
    } catch (const HTTPTransportError &) {
        // The caller only learns that nothing answered; a refused certificate is not caught
        // here and reaches it unchanged.
        throw CameraManagementError::unreachable();
    }
}

} // namespace daze
