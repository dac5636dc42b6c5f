#include "Protocols/RTSP/RTSPError.h"

namespace daze {

RTSPError::RTSPError(Kind kind, int status, QString detail)
    : m_kind(kind)
    , m_status(status)
    , m_detail(std::move(detail))
{
    m_what = text().toStdString();
}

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

QString RTSPError::text() const
{
    switch (m_kind) {
    case Kind::connectionFailed:
        return QStringLiteral("connectionFailed(%1)").arg(m_detail);
    case Kind::unexpectedStatus:
        return QStringLiteral("unexpectedStatus(%1, \"%2\")").arg(QString::number(m_status), m_detail);
    case Kind::malformedResponse:
        return QStringLiteral("malformedResponse");
    case Kind::noSessionHeader:
        return QStringLiteral("noSessionHeader");
    case Kind::timedOut:
        return QStringLiteral("timedOut");
    case Kind::invalidCharacters:
        return QStringLiteral("invalidCharacters(\"%1\")").arg(m_detail);
    }
    return {};
}

bool RTSPError::isUnrecoverable() const
{
    switch (m_kind) {
    case Kind::unexpectedStatus:
        return m_status == 401 || m_status == 403 || m_status == 404;
    case Kind::invalidCharacters:
        return true;
    default:
        return false;
    }
}

} // namespace daze
