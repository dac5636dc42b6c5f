#pragma once

#include "Net/HTTPFetching.h"

#include <QMutex>
#include <QSslConfiguration>
#include <QThread>

#include <chrono>
#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
QT_END_NAMESPACE

namespace daze {

class TrustStore;

// The one HTTP client of the device APIs, over QNetworkAccessManager:
// - 4 s without data or 8 s for the whole exchange end a request (HTTPTransportError timedOut);
// - no redirect is followed (Qt 6 follows them by default): a device that answers 3xx gets
//   its status reported, and a request never wanders to a host the caller did not name;
// - HTTPS devices are trusted on first use (TrustStore): the leaf's fingerprint is checked on
//   every connection before the request is sent, both when Qt reports chain errors (which are
//   ignored for that one certificate only if it is trusted) and once the handshake is done,
//   since Qt carries an ignore decision over to later connections to the same host;
// - an answer body over 16 MiB (kMaxBodyBytes) ends the exchange as a transport failure
//   (bodyTooLarge), both when its Content-Length says so and while it arrives: a device API
//   answers in kilobytes, and a peer must not make the client buffer without end;
// - no HTTP/2 (devices do not speak it, and a refused certificate must stop the exchange before
//   any request goes out), no credentials of its own, an in-memory cookie jar, no cache;
// - error texts and log lines name scheme, host and port only, never the URL.
//
// Thread-affine: its network manager is made at the first request and lives on that thread
// (the main thread, where every connection lives); requests run concurrently on it.
class URLSessionFetcher : public HTTPFetching
{
public:
    static constexpr std::chrono::milliseconds kRequestTimeout { 4000 };
    static constexpr std::chrono::milliseconds kResourceTimeout { 8000 };
    static constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;

    // The process-wide fetcher, made on first use and never released.
    static URLSessionFetcher &shared();

    // A fetcher over a trust store of its own and a TLS configuration of its own (its CA list
    // decides which chains Qt reports as valid; the pin check applies either way).
    explicit URLSessionFetcher(TrustStore &trust,
                               QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    ~URLSessionFetcher() override;
    URLSessionFetcher(const URLSessionFetcher &) = delete;
    URLSessionFetcher &operator=(const URLSessionFetcher &) = delete;

    QCoro::Task<QByteArray> send(HTTPRequest request) override;
    QCoro::Task<HTTPResponse> sendReturningStatus(HTTPRequest request) override;

private:
    struct Exchange;
    QCoro::Task<Exchange> perform(HTTPRequest request);
    QNetworkAccessManager &manager();

    TrustStore &m_trust;
    QSslConfiguration m_tls;
    QMutex m_mutex;
    QNetworkAccessManager *m_manager = nullptr;
};

} // namespace daze
