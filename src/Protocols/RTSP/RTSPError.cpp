/*
 * Builds RTSPError values through one factory per Kind, each handing a kind, a status (non-zero
 * only for unexpectedStatus) and a detail to the private constructor. The constructor derives the
 * base Error's text and retry verdict from the same three values, so textOf and retryOf must agree
 * with what kind(), status() and detail() report.
 */
#include "Protocols/RTSP/RTSPError.h"

namespace daze {

// The base is initialised first, so textOf and retryOf read the parameter detail, never m_detail,
// which is filled only afterwards by the move.
RTSPError::RTSPError(Kind kind, int status, QString detail)
    : Error(textOf(kind, status, detail), retryOf(kind, status))
    , m_kind(kind)
    , m_status(status)
    , m_detail(std::move(detail))
{ }

RTSPError RTSPError::connectionFailed(const QString &description)
{
    return RTSPError(Kind::connectionFailed, 0, description);
}

RTSPError RTSPError::unexpectedStatus(int status, const QString &statusText)
{
    return RTSPError(Kind::unexpectedStatus, status, statusText);
}

RTSPError RTSPError::malformedResponse(const QString &reason)
{
    return RTSPError(Kind::malformedResponse, 0, reason);
}

RTSPError RTSPError::noSessionHeader()
{
    return RTSPError(Kind::noSessionHeader, 0, {});
}

RTSPError RTSPError::timedOut()
{
    return RTSPError(Kind::timedOut, 0, {});
}

RTSPError RTSPError::invalidCharacters(const QString &what)
{
    return RTSPError(Kind::invalidCharacters, 0, what);
}

QString RTSPError::textOf(Kind kind, int status, const QString &detail)
{
    switch (kind) {
    case Kind::connectionFailed:
        return QStringLiteral("connectionFailed(%1)").arg(detail);
    case Kind::unexpectedStatus:
        return QStringLiteral("unexpectedStatus(%1, \"%2\")").arg(QString::number(status), detail);
    // The reason passed to malformedResponse stays in detail() but is left out of the text.
    case Kind::malformedResponse:
        return QStringLiteral("malformedResponse");
    case Kind::noSessionHeader:
        return QStringLiteral("noSessionHeader");
    case Kind::timedOut:
        return QStringLiteral("timedOut");
    case Kind::invalidCharacters:
        return QStringLiteral("invalidCharacters(\"%1\")").arg(detail);
    }
    // Reached only for a value outside the enumerators; the text is then empty.
    return {};
}

Error::Retry RTSPError::retryOf(Kind kind, int status)
{
    switch (kind) {
    case Kind::unexpectedStatus:
        // Example: status 461 gives pointless, while 500 or 503 fall through to worthRetrying.
        return status == 401 || status == 403 || status == 404 || status == 461 ? Retry::pointless
                                                                                : Retry::worthRetrying;
    case Kind::invalidCharacters:
        return Retry::pointless;
    default:
        return Retry::worthRetrying;
    }
}

} // namespace daze
