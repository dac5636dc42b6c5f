#pragma once

#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkReply;
QT_END_NAMESPACE

namespace daze {

class Clock;

// HTTPS to one Lumora NVR server, trusted by the SHA-256 fingerprint of its leaf certificate
// (usually self-signed) that the user accepted when adding the server; the system's CAs play no
// part. One transport per fingerprint for the whole process (shared()), so every camera and
// feature of a server reuses the same TLS connections.
//
// The pin is checked on every new TLS connection, before a byte of a request is sent: the CA
// list is empty, so Qt always reports chain errors, and those are ignored (that exact list)
// only when the leaf matches the pin; the check runs again once the handshake is done and
// aborts on a mismatch, because Qt carries an ignore over to later connections to the host.
// Each check sets or clears sawMismatch(), so a request that fails before its answer is
// reported as certificateChanged when the last check failed, else as unreachable.
//
// Two managers: requests (10 s without data, 30 s in all) and streams (60 s without data,
// 7 days in all). No redirects are followed, no HTTP/2, no cache, no cookies, no credentials;
// a 401, 403 or 500 is an answer with its status and body. Bodies over kMaxBodySize fail with
// malformedResponse. Error texts and log lines name host and port only, never the URL's query
// or a header.
//
// Main thread only: the managers are made there on first use and are children of the
// QCoreApplication, so none outlives it.
class PinnedHTTPSTransport : public LumoraNVRTransport
{
public:
    static constexpr std::chrono::milliseconds kRequestIdleTimeout { 10'000 };
    static constexpr std::chrono::milliseconds kRequestTimeout { 30'000 };
    static constexpr std::chrono::milliseconds kStreamIdleTimeout { 60'000 };
    static constexpr std::chrono::milliseconds kStreamTimeout { 7LL * 24 * 3600 * 1000 };
    static constexpr qint64 kMaxBodySize = 16 * 1024 * 1024;

    // The transport of a fingerprint (any spelling CertificateFingerprint::normalized takes),
    // made on first use and never released. An empty pin matches no certificate.
    static std::shared_ptr<PinnedHTTPSTransport> shared(const QString &pin);

    // Ends the requests of every shared transport and deletes their network managers, which are
    // children of the application object. Deleted with it, after it is gone, their connections'
    // TLS sockets close in a thread that has no application left, and Qt warns on the way out.
    // The application calls this once its quit is over; a later request makes new managers.
    static void dropSharedManagers();

    // A transport of its own (tests, benchmarks): `clock` times the whole-transfer limits.
    PinnedHTTPSTransport(const QString &pin, Clock &clock);
    ~PinnedHTTPSTransport() override;
    PinnedHTTPSTransport(const PinnedHTTPSTransport &) = delete;
    PinnedHTTPSTransport &operator=(const PinnedHTTPSTransport &) = delete;

    // Normalised: upper-case hex digits only.
    const QString &pin() const;
    // Whether the latest certificate check of this transport failed.
    bool sawMismatch() const;
    // TLS handshakes completed so far (new connections), for measurements.
    int handshakes() const;

    // The check of one new TLS connection's leaf: true when it has the pin. Sets or clears
    // sawMismatch(). For sockets of the server made elsewhere (the talk socket) as well.
    bool checkLeaf(const QSslCertificate &leaf, const QString &host, quint16 port);

    QCoro::Task<HTTPResponse> send(HTTPRequest request) override;
    QCoro::Task<LumoraLines> lines(HTTPRequest request,
                                   std::shared_ptr<const Cancellation> cancellation = nullptr) override;

    // Shared with the signal handlers of replies, which may outlive a transport of its own.
    struct PinState;
    // What the handlers of one reply learnt.
    struct ReplyWatch;

private:
    enum class Use { requests, streams };
    void dropManagers();
    QNetworkReply *start(Use use, const HTTPRequest &request, const std::shared_ptr<ReplyWatch> &watch);

    std::shared_ptr<PinState> m_state;
    Clock &m_clock;
    QMutex m_managersMutex;
    QPointer<QNetworkAccessManager> m_requests;
    QPointer<QNetworkAccessManager> m_streams;
};

} // namespace daze
