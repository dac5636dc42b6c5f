#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;

// One request to a device API: everything the caller sets.
struct HTTPRequest
{
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url; // http or https; anything else fails without a connection
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The longest wait for more data, when the caller wants other than the fetcher's 4 s.
    std::optional<std::chrono::milliseconds> timeout;
    // When set, cancelling it abandons the exchange: a transport that honours it aborts the
    // request and fails with Cancelled. Main thread.
    std::shared_ptr<const Cancellation> cancellation;

    HTTPRequest() = default;
    HTTPRequest(QUrl address) // implicit: send(url) reads naturally
        : url(std::move(address))
    { }
};

// The body of an answer and its HTTP status (0 when the answer was not HTTP).
struct HTTPResponse
{
    QByteArray body;
    int status = 0;

    friend bool operator==(const HTTPResponse &, const HTTPResponse &) = default;
};

// How device clients (Foscam, Reolink, ONVIF, the probes) send HTTP and HTTPS requests; they
// hold one as `fetcher`, normally URLSessionFetcher::shared().
//
// Failures both forms share: a device whose certificate differs from the one trusted for its
// host and port fails with CertificateMismatchError, unchanged by either form, so the user
// learns it; callers that turn failures into "unreachable" let it through as well.
class HTTPFetching
{
public:
    virtual ~HTTPFetching() = default;

    // The body of a 2xx answer. Any other status, or an answer that is not HTTP, fails with
    // CameraManagementError::unreachable() (the body is dropped); a transport failure
    // (refused, no route, time-out, TLS failure) fails with HTTPTransportError.
    virtual QCoro::Task<QByteArray> send(HTTPRequest request) = 0;

    // The body and status of any answer; the caller judges the status. Every transport
    // failure becomes CameraManagementError::unreachable().
    virtual QCoro::Task<HTTPResponse> sendReturningStatus(HTTPRequest request) = 0;
};

} // namespace daze
