/*
 * Turns a transport failure kind and Qt error code into a sentence that ends with only the
 * request's scheme, host and port. Cancelled and unsupported-address failures are marked not worth
 * retrying.
 */
#include "Net/HTTPTransportError.h"

namespace daze {

namespace {
QString reason(HTTPTransportError::Kind kind, QNetworkReply::NetworkError code)
{
    using Kind = HTTPTransportError::Kind;
    switch (kind) {
    case Kind::timedOut:
        return QStringLiteral("The request timed out");
    case Kind::refused:
        return QStringLiteral("The connection was refused");
    case Kind::hostNotFound:
        return QStringLiteral("The host could not be found");
    case Kind::tlsFailed:
        return QStringLiteral("The secure connection failed");
    case Kind::connectionLost:
        return QStringLiteral("The connection was lost");
    case Kind::cancelled:
        return QStringLiteral("The request was cancelled");
    case Kind::unsupportedURL:
        return QStringLiteral("The address is not an HTTP or HTTPS address");
    case Kind::bodyTooLarge:
        return QStringLiteral("The answer was too large");
    case Kind::other:
        break;
    }
    // Kind::other breaks out of the switch to here. No fixed sentence fits it, so the numeric Qt
    // code is carried instead.
    return QStringLiteral("The request failed (network error %1)").arg(int(code));
}
} // namespace

QString HTTPTransportError::safeAddress(const QUrl &url)
{
    // With no host there is only the scheme to show, for example "rtsp:", or a placeholder when
    // the scheme is empty too.
    if (url.host().isEmpty())
        return url.scheme().isEmpty() ? QStringLiteral("(no address)") : url.scheme() + QStringLiteral(":");
    // A fresh URL copies only scheme, host and port, so user info, path and query never reach the
    // text. An unset port stays -1 and is left out.
    QUrl safe;
    safe.setScheme(url.scheme());
    safe.setHost(url.host());
    safe.setPort(url.port());
    return safe.toString();
}

HTTPTransportError::HTTPTransportError(Kind kind, QNetworkReply::NetworkError code, const QUrl &url)
    : Error(reason(kind, code) + QStringLiteral(" (") + safeAddress(url) + QStringLiteral(")."),
            kind == Kind::cancelled || kind == Kind::unsupportedURL ? Retry::pointless : Retry::worthRetrying)
    , m_kind(kind)
    , m_code(code)
{ }

} // namespace daze
