/*
 * Sends HTTPS requests and opens line streams to one server whose leaf certificate must match a
 * stored fingerprint. shared() hands out one transport per normalized fingerprint from a
 * process-wide map. start() creates one of two QNetworkAccessManagers on first use and builds each
 * request with an empty CA list. It also wires the reply's signals so that the pin check, the body
 * cap, caller cancellation and a whole-transfer deadline all report into a per-reply ReplyWatch.
 * send() awaits the finished reply and turns the watch flags and Qt's error into an HTTPResponse
 * or a LumoraNVRError. lines() hands the reply to a LumoraReplyLineStream and waits only for the
 * head. dropManagers() aborts the replies still in flight before it deletes their manager.
 */
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Net/CertificateFingerprint.h"
#include "Net/HTTPTransportError.h"
#include "Net/TrustStore.h"
#include "Protocols/Lumora/LumoraLog.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraReplyLineStream.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>

#include <QCoroNetworkReply>

#include <stdexcept>

namespace daze {

// The transport's pin and check results, held through a shared_ptr so that reply handlers can keep
// it alive after a transport of its own is destroyed.
struct PinnedHTTPSTransport::PinState
{
    QString pin;
    // Guards sawMismatch only. It is mutable so the const sawMismatch() can lock it.
    mutable QMutex mutex;
    // The outcome of the latest check only: every check overwrites it, so a later match clears an
    // earlier mismatch.
    bool sawMismatch = false;
    // Counts completed handshakes. It is atomic, so handshakes() reads it without the mutex.
    std::atomic<int> handshakes { 0 };

    // Asks checkPeerCertificate about the leaf against the normalized pin, stores the outcome
    // under the mutex, and logs a refusal with the host:port key and the presented fingerprint, or
    // "(none)" when nothing was presented.
    bool check(const QSslCertificate &leaf, const QString &host, quint16 port)
    {
        // The pin alone decides; an empty pin matches nothing.
        const PinDecision decision = checkPeerCertificate(leaf, host, port, pin, PinRecording::lookOnly);
        const bool matched = decision.trusted();
        {
            const QMutexLocker lock(&mutex);
            sawMismatch = !matched;
        }
        if (!matched)
            qCWarning(logLumora).noquote()
                << "refused" << TrustStore::key(host, port) << "- certificate"
                << (decision.presented.isEmpty() ? QStringLiteral("(none)") : decision.presented)
                << "is not the pinned one";
        return matched;
    }
};

// Holds per-request flags. The signal handlers in start() and enforceDeadline write them; send(),
// lines() and failureBeforeHead read them once the reply has ended. It is shared so that handlers
// and the deadline coroutine can still use it after the awaiting side has moved on.
struct PinnedHTTPSTransport::ReplyWatch
{
    bool mismatch = false; // this reply's own connection showed another certificate
    bool deadlinePassed = false;
    bool tooLarge = false;
    bool abandoned = false; // the caller cancelled the request
    // Cancelling this stops enforceDeadline's sleep. ReplyGuard, send() and the stream's hooks all
    // cancel it once the exchange no longer needs a limit.
    std::shared_ptr<Cancellation> deadline = std::make_shared<Cancellation>();
};

namespace {

// Keeps nothing: the server's cookies are not this client's business.
class NoCookies : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    // No cookie is ever offered to a request.
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    // Returning false reports that no cookie was stored.
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// Qt reports 4xx and 5xx answers as errors too; those are answers, not transport failures.
bool isHTTPAnswer(QNetworkReply::NetworkError error)
{
    // Besides NoError, this covers Qt's block of content errors (ContentAccessDenied through
    // UnknownContentError) and its block of server errors (InternalServerError through
    // UnknownServerError), plus ProtocolInvalidOperationError. Example: a 404 arrives as
    // ContentNotFoundError, falls in the first block, and counts as an answer with its status.
    return error == QNetworkReply::NoError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || error == QNetworkReply::ProtocolInvalidOperationError
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// Our own words for a failed exchange: Qt's errorString() quotes the whole URL.
QString reasonOf(QNetworkReply::NetworkError error)
{
    // Unlisted codes fall through to "network error N", where N is the number of Qt's enum value.
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // Qt's own idle limit aborts this way
        return QStringLiteral("timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("secure connection failed");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("connection lost");
    default:
        break;
    }
    return QStringLiteral("network error %1").arg(int(error));
}

QString contextOf(const HTTPRequest &request)
{
    // Gives the method followed by the address as HTTPTransportError::safeAddress renders it. This
    // context goes into every error this transport throws.
    return QString::fromLatin1(request.method) + u' ' + HTTPTransportError::safeAddress(request.url);
}

// The leaf a peer presented; during chain errors the reply's configuration may not carry it
// yet, the errors do.
QSslCertificate presentedLeaf(QNetworkReply *reply, const QList<QSslError> &errors = {})
{
    // Tries the peer certificate first, then the first certificate of the chain, then the first
    // SSL error that carries a certificate. It returns a null certificate when none of these has
    // one.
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

// Aborts the reply when the whole-transfer limit passes first.
QCoro::Task<> enforceDeadline(Clock &clock, std::chrono::milliseconds limit, QPointer<QNetworkReply> reply,
                              std::shared_ptr<PinnedHTTPSTransport::ReplyWatch> watch)
{
    // Keeps its own reference to the deadline, so the sleep can be stopped even after the
    // ReplyWatch's other holders are gone.
    const std::shared_ptr<const Cancellation> stop = watch->deadline;
    const bool passed = co_await clock.sleepUnlessCancelled(limit, stop);
    // The QPointer skips a reply that was already deleted, and the isFinished check keeps an
    // exchange that ended in time from being marked as timed out.
    if (passed && reply && !reply->isFinished()) {
        // The flag is set before the abort so that the finished reply is reported as "timed out"
        // rather than through Qt's cancel error.
        watch->deadlinePassed = true;
        reply->abort();
    }
}

// Cleans up send() on every way out, whether by return, throw or destruction of the coroutine. It
// stops the deadline timer and schedules the reply's deletion. The QPointer skips a reply that
// dropManagers has already deleted.
struct ReplyGuard
{
    QPointer<QNetworkReply> reply;
    std::shared_ptr<PinnedHTTPSTransport::ReplyWatch> watch;
    ~ReplyGuard()
    {
        watch->deadline->cancel();
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

namespace {

QMutex &sharedMutex()
{
    // Guards only the map of shared transports.
    static QMutex mutex;
    return mutex;
}

// Never emptied: a transport lives as long as the process.
QHash<QString, std::shared_ptr<PinnedHTTPSTransport>> &sharedTransports()
{
    // Allocated and never freed, so no destructor runs for the map when the process exits.
    static auto *transports = new QHash<QString, std::shared_ptr<PinnedHTTPSTransport>>;
    return *transports;
}

} // namespace

std::shared_ptr<PinnedHTTPSTransport> PinnedHTTPSTransport::shared(const QString &pin)
{
    // Normalizing before the lookup makes every spelling of one fingerprint share a single entry.
    const QString key = CertificateFingerprint::normalized(pin);
    const QMutexLocker lock(&sharedMutex());
    // operator[] inserts an empty slot that is filled under the same lock, so concurrent callers
    // with one fingerprint get the same instance.
    std::shared_ptr<PinnedHTTPSTransport> &slot = sharedTransports()[key];
    if (!slot)
        slot = std::make_shared<PinnedHTTPSTransport>(key, Clock::system());
    return slot;
}

void PinnedHTTPSTransport::dropSharedManagers()
{
    // The transports are copied out under the lock, and their managers are dropped after the lock
    // is released.
    QList<std::shared_ptr<PinnedHTTPSTransport>> transports;
    {
        const QMutexLocker lock(&sharedMutex());
        transports = sharedTransports().values();
    }
    for (const std::shared_ptr<PinnedHTTPSTransport> &transport : std::as_const(transports))
        transport->dropManagers();
}

void PinnedHTTPSTransport::dropManagers()
{
    QList<QPointer<QNetworkAccessManager>> managers;
    {
        const QMutexLocker lock(&m_managersMutex);
        // The pointers are taken and cleared under the lock, so the next start() creates fresh
        // managers.
        managers = { m_requests, m_streams };
        m_requests.clear();
        m_streams.clear();
    }
    for (const QPointer<QNetworkAccessManager> &manager : std::as_const(managers)) {
        if (!manager)
            continue;
        // Deleting a manager deletes its replies without a word, and whoever awaits one would
        // wait for ever: a request still in flight ends as abandoned instead.
        const QList<QNetworkReply *> replies = manager->findChildren<QNetworkReply *>();
        for (const QPointer<QNetworkReply> &reply :
             QList<QPointer<QNetworkReply>>(replies.begin(), replies.end()))
            if (reply && !reply->isFinished())
                reply->abort();
        // Deleting the manager also deletes its remaining child replies.
        delete manager.data();
    }
}

PinnedHTTPSTransport::PinnedHTTPSTransport(const QString &pin, Clock &clock)
    : m_state(std::make_shared<PinState>())
    , m_clock(clock)
{
    // Normalized here as well, so a transport of its own compares pins in the same form as
    // shared() does.
    m_state->pin = CertificateFingerprint::normalized(pin);
}

PinnedHTTPSTransport::~PinnedHTTPSTransport()
{
    // The managers belong to the application object, which may already be gone.
    delete m_requests.data();
    delete m_streams.data();
}

const QString &PinnedHTTPSTransport::pin() const
{
    return m_state->pin;
}

bool PinnedHTTPSTransport::sawMismatch() const
{
    const QMutexLocker lock(&m_state->mutex);
    return m_state->sawMismatch;
}

int PinnedHTTPSTransport::handshakes() const
{
    return m_state->handshakes.load();
}

bool PinnedHTTPSTransport::checkLeaf(const QSslCertificate &leaf, const QString &host, quint16 port)
{
    return m_state->check(leaf, host, port);
}

QNetworkReply *PinnedHTTPSTransport::start(Use use, const HTTPRequest &request,
                                           const std::shared_ptr<ReplyWatch> &watch)
{
    // Throws only when an application object exists and the caller is on another thread; without
    // an application the check is skipped.
    if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
        throw std::logic_error("PinnedHTTPSTransport used off the main thread");
    QNetworkAccessManager *manager = nullptr;
    {
        const QMutexLocker lock(&m_managersMutex);
        // Requests and streams each use their own manager, created on first use.
        QPointer<QNetworkAccessManager> &slot = use == Use::requests ? m_requests : m_streams;
        if (!slot) {
            // Parented to the application object, as dropManagers and the destructor rely on.
            slot = new QNetworkAccessManager(QCoreApplication::instance());
            slot->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            slot->setStrictTransportSecurityEnabled(false);
            slot->setCookieJar(new NoCookies(slot));
            // Replies stay alive after they finish until ReplyGuard or the caller's cleanup
            // deletes them, which is why the QPointer checks are needed.
            slot->setAutoDeleteReplies(false);
        }
        manager = slot;
    }

    // Example: requests get 10 s without data and 30 s in all; streams get 60 s and 7 days.
    const std::chrono::milliseconds idle = use == Use::requests ? kRequestIdleTimeout : kStreamIdleTimeout;
    const std::chrono::milliseconds whole = use == Use::requests ? kRequestTimeout : kStreamTimeout;

    QNetworkRequest outgoing(request.url);
    // This is Qt's own idle limit; when it runs out the reply ends with OperationCanceledError,
    // which reasonOf words as "timed out".
    outgoing.setTransferTimeout(int(idle.count()));
    // The per-request attributes repeat the manager's policy: no redirects, no HTTP/2, no cache,
    // and manual cookies and authentication.
    outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    outgoing.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    outgoing.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    outgoing.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    outgoing.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    outgoing.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    outgoing.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    for (const auto &[name, value] : std::as_const(request.headers))
        outgoing.setRawHeader(name, value);
    // No CA at all: Qt reports every chain as untrusted, so the pin decides on each connection.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({});
    // VerifyPeer with no CAs makes every handshake raise sslErrors, which is where the pin is
    // checked.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    outgoing.setSslConfiguration(tls);

    QNetworkReply *reply = manager->sendCustomRequest(outgoing, request.method, request.body);

    const QString host = request.url.host();
    // A URL with no port is taken as 443. The value is used only for the pin check and its log
    // key.
    const quint16 port = quint16(request.url.port(443));
    // The handlers capture this shared_ptr rather than `this`, so they stay valid after the
    // transport is gone.
    const std::shared_ptr<PinState> state = m_state;
    // When the pin matches, exactly the reported error list is ignored. On a mismatch the errors
    // are left in place, so Qt fails the handshake and the watch records the certificate as the
    // cause.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply, state, watch, host, port](const QList<QSslError> &errors) {
                         if (state->check(presentedLeaf(reply, errors), host, port))
                             reply->ignoreSslErrors(errors);
                         else
                             watch->mismatch = true;
                     });
    // Runs after every completed handshake. It counts the handshake and checks again, because an
    // earlier ignore can carry over to a later connection; a mismatch aborts the reply.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, state, watch, host, port] {
        state->handshakes.fetch_add(1);
        if (!state->check(presentedLeaf(reply), host, port)) {
            watch->mismatch = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, watch, use](qint64 received, qint64 total) {
                         // The cap applies only to requests. Either the bytes received or the
                         // announced total can trip it, so an announced 20 MiB body is refused at
                         // the first progress signal.
                         if (use == Use::requests && (received > kMaxBodySize || total > kMaxBodySize)) {
                             watch->tooLarge = true;
                             reply->abort();
                         }
                     });
    // A request that is already cancelled is aborted at once, since connecting to the signal alone
    // would miss a cancel that has already been emitted. Using the reply as the connection's
    // context drops the connection when the reply is deleted.
    if (const std::shared_ptr<const Cancellation> cancellation = request.cancellation) {
        const auto abandon = [reply, watch] {
            // A reply that has already finished is left alone, so its answer is not marked as
            // abandoned.
            if (reply->isFinished())
                return;
            watch->abandoned = true;
            reply->abort();
        };
        if (cancellation->isCancelled())
            abandon();
        else
            QObject::connect(cancellation.get(), &Cancellation::cancelled, reply, abandon);
    }
    // Not awaited: the coroutine runs on its own until the limit passes or the watch's deadline is
    // cancelled.
    enforceDeadline(m_clock, whole, reply, watch);
    return reply;
}

namespace {

// An exchange that ended before its head: the certificate, or our own words for the failure.
LumoraNVRError failureBeforeHead(QNetworkReply *reply, const PinnedHTTPSTransport::ReplyWatch &watch,
                                 bool sawMismatch, const HTTPRequest &request)
{
    // Checks in order: a certificate mismatch, seen either by this reply or by the transport's
    // latest check, then the whole-transfer deadline, then Qt's error code.
    const QString context = contextOf(request);
    if (watch.mismatch || sawMismatch)
        return LumoraNVRError::certificateChanged(context);
    if (watch.deadlinePassed)
        return LumoraNVRError::unreachable(QStringLiteral("timed out"), context);
    return LumoraNVRError::unreachable(reasonOf(reply->error()), context);
}

} // namespace

QCoro::Task<HTTPResponse> PinnedHTTPSTransport::send(HTTPRequest request)
{
    // Created before start() so that the handlers and this coroutine share the same flags.
    auto watch = std::make_shared<ReplyWatch>();
    QNetworkReply *reply = start(Use::requests, request, watch);
    // Built straight after start() so every later exit deletes the reply and stops the deadline.
    const ReplyGuard guard { reply, watch };
    co_await reply;
    // The reply was deleted while being awaited, as dropManagers does.
    if (!guard.reply)
        throw LumoraNVRError::unreachable(QStringLiteral("cancelled"), contextOf(request));
    watch->deadline->cancel();
    // A caller's own cancel throws Cancelled rather than an unreachable error.
    if (watch->abandoned)
        throw Cancelled();

    // Checked before the status, because a reply aborted for its size may already carry a status.
    if (watch->tooLarge)
        throw LumoraNVRError::malformedResponse(contextOf(request) + QStringLiteral(": answer over 16 MiB"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An answer needs a status, no certificate mismatch, no passed deadline, and a Qt error that
    // isHTTPAnswer accepts. Example: a 500 arrives as InternalServerError, so the caller gets
    // status 500 with the body.
    if (!watch->mismatch && !watch->deadlinePassed && status.isValid() && isHTTPAnswer(reply->error()))
        co_return HTTPResponse { reply->readAll(), status.toInt() };
    const LumoraNVRError failure = failureBeforeHead(reply, *watch, sawMismatch(), request);
    qCDebug(logLumora).noquote() << failure.logText();
    throw failure;
}

QCoro::Task<LumoraLines> PinnedHTTPSTransport::lines(HTTPRequest request,
                                                     std::shared_ptr<const Cancellation> cancellation)
{
    // A request cancelled before it starts is refused without touching the network.
    if (cancellation && cancellation->isCancelled())
        throw LumoraNVRError::unreachable(QStringLiteral("cancelled"), contextOf(request));
    auto watch = std::make_shared<ReplyWatch>();
    QNetworkReply *reply = start(Use::streams, request, watch);
    // The reply can be deleted while the stream is still open, for example by dropManagers, so it
    // is watched through a QPointer.
    const QPointer<QNetworkReply> guarded(reply);
    const QString context = contextOf(request);
    // After the head, an ending is a normal one unless the exchange broke.
    auto failureOf = [guarded, watch, context]() -> std::optional<LumoraNVRError> {
        watch->deadline->cancel();
        if (!guarded)
            return LumoraNVRError::unreachable(QStringLiteral("cancelled"), context);
        if (watch->deadlinePassed)
            return LumoraNVRError::unreachable(QStringLiteral("timed out"), context);
        if (isHTTPAnswer(guarded->error()))
            return std::nullopt;
        return LumoraNVRError::unreachable(reasonOf(guarded->error()), context);
    };
    // Handed to the stream so the deadline timer can be stopped when the stream lets go of the
    // request.
    auto release = [watch] { watch->deadline->cancel(); };
    auto stream = std::make_unique<LumoraReplyLineStream>(reply, std::move(failureOf), std::move(release));
    // Wired before the head: a stream given up while it opens lets its request go at once
    // instead of holding it until the head or the time-out.
    if (cancellation)
        QObject::connect(cancellation.get(), &Cancellation::cancelled, stream.get(),
                         &LumoraReplyLineStream::cancel);
    // Only the head is awaited here; the lines themselves are read later from the stream.
    co_await stream->waitForHead();
    // Unlike send(), a cancel here is thrown as unreachable("cancelled") rather than Cancelled.
    if (!guarded || (cancellation && cancellation->isCancelled()))
        throw LumoraNVRError::unreachable(QStringLiteral("cancelled"), context);

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A missing status means no head arrived. A mismatch fails the exchange even when a head did
    // arrive.
    if (!status.isValid() || watch->mismatch) {
        const LumoraNVRError failure = failureBeforeHead(reply, *watch, sawMismatch(), request);
        qCDebug(logLumora).noquote() << failure.logText();
        throw failure;
    }
    // Any status, including 4xx and 5xx, goes back to the caller together with the open stream.
    co_return LumoraLines { status.toInt(), std::move(stream) };
}

} // namespace daze
