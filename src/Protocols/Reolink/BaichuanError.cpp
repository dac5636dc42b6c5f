/*
 * Builds each kind of Baichuan failure through a named factory. The factory fixes the sentence
 * shown to the user, whether retrying is worthwhile, and a context string for logs. The private
 * constructor passes those three to Error and keeps kind, status and detail for callers that
 * branch on them. loginRejected and refused append their status to any given context after a "; "
 * separator, so an empty context becomes just the status text.
 */
#include "Protocols/Reolink/BaichuanError.h"

namespace daze {

BaichuanError::BaichuanError(Kind kind, QString userText, Retry retry, QString context, int status,
                             QString detail)
    : Error(std::move(userText), retry, std::move(context))
    , m_kind(kind)
    , m_status(status)
    , m_detail(std::move(detail))
{ }

BaichuanError BaichuanError::loginRejected(int status, QString context)
{
    // Marked pointless to retry. With context "handshake" and status 1 the context becomes
    // "handshake; login status 1"; with an empty context it is just "login status 1".
    return BaichuanError(Kind::loginRejected, QStringLiteral("The NVR rejected the username or password."),
                         Retry::pointless,
                         (context.isEmpty() ? QString() : context + QStringLiteral("; "))
                             + QStringLiteral("login status %1").arg(status),
                         status);
}

BaichuanError BaichuanError::unexpectedReply(const QString &text, QString context)
{
    // The device's text appears inside the user sentence and again as detail, so callers can
    // inspect it without parsing the user text; status stays 0.
    return BaichuanError(Kind::unexpectedReply,
                         QStringLiteral("Unexpected reply from the NVR (") + text + QStringLiteral(")."),
                         Retry::worthRetrying, std::move(context), 0, text);
}

BaichuanError BaichuanError::refused(const QString &request, int status, QString context)
{
    QString text;
    // Retry starts as pointless; only status 400 and statuses other than 400/401/403/404 switch it
    // to worth retrying.
    Retry retry = Retry::pointless;
    if (status == 400) {
        text = QStringLiteral("The NVR refused to ") + request
            + QStringLiteral(" (bad request — the recording may be gone or still being written).");
        retry = Retry::worthRetrying; // a file still being written may be readable later
    } else if (status == 401 || status == 403) {
        text = QStringLiteral("The NVR doesn't allow this account to ") + request + u'.';
    } else if (status == 404) {
        // 404 stays pointless to retry, and its sentence does not name the request.
        text = QStringLiteral("The NVR has no such recording.");
    } else {
        // Any other status, e.g. 500 with "play this recording", gives "The NVR refused to play
        // this recording (status 500)." and is worth retrying.
        text = QStringLiteral("The NVR refused to ") + request + QStringLiteral(" (status ")
            + QString::number(status) + QStringLiteral(").");
        retry = Retry::worthRetrying;
    }
    // The context gets "request: status N" appended, e.g. "position the replay: status 400";
    // detail keeps the request phrase itself.
    return BaichuanError(Kind::refused, text, retry,
                         (context.isEmpty() ? QString() : context + QStringLiteral("; "))
                             + QStringLiteral("%1: status %2").arg(request).arg(status),
                         status, request);
}

BaichuanError BaichuanError::badMagic(QString context)
{
    // badMagic, timedOut and closed carry fixed sentences and are all worth retrying, with status
    // 0 and empty detail.
    return BaichuanError(Kind::badMagic, QStringLiteral("Unexpected data from the NVR."),
                         Retry::worthRetrying, std::move(context));
}

BaichuanError BaichuanError::timedOut(QString context)
{
    return BaichuanError(Kind::timedOut, QStringLiteral("The NVR did not answer in time."),
                         Retry::worthRetrying, std::move(context));
}

BaichuanError BaichuanError::closed(QString context)
{
    return BaichuanError(Kind::closed, QStringLiteral("The connection to the NVR was closed."),
                         Retry::worthRetrying, std::move(context));
}

BaichuanError BaichuanError::connectFailed(const QString &endpoint, const QString &socketError)
{
    // The endpoint text, in host:port form, doubles as the context and precedes the socket's own
    // error text in the sentence.
    return BaichuanError(Kind::connectFailed,
                         QStringLiteral("Could not connect to ") + endpoint + QStringLiteral(": ")
                             + socketError,
                         Retry::worthRetrying, endpoint);
}

} // namespace daze
