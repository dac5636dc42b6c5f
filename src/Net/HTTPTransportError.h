#pragma once

#include "Base/Error.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace daze {

// A device request that got no HTTP answer: refused, unresolvable, timed out, TLS failure,
// connection lost. The text names the scheme, host and port only: a device URL may carry
// credentials or a token in its user info or query, and Qt's own error strings quote the
// whole URL, so they are never used. A cancelled request or an address that is not HTTP is
// not worth retrying; every other failure may pass.
class HTTPTransportError : public Error
{
public:
    enum class Kind {
        timedOut,
        refused,
        hostNotFound,
        tlsFailed,
        connectionLost,
        cancelled,
        unsupportedURL,
        bodyTooLarge, // the answer outgrew URLSessionFetcher::kMaxBodyBytes
        other,
    };

    HTTPTransportError(Kind kind, QNetworkReply::NetworkError code, const QUrl &url);

    Kind kind() const { return m_kind; }
    QNetworkReply::NetworkError code() const { return m_code; }

    // "https://192.168.1.20:443": what error texts and log lines may say of a device URL.
    static QString safeAddress(const QUrl &url);

private:
    Kind m_kind;
    QNetworkReply::NetworkError m_code;
};

} // namespace daze
