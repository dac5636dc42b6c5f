#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// The RTSP client's failures. They carry no sentence of their own: what users see (userText())
// is the text form, the case name followed by its values in brackets ("unexpectedStatus(401,
// "Unauthorized")", "connectionFailed(Connection refused)"). Retrying cannot help after 401,
// 403, 404 or 461 (a server that offers only transports this client does not speak: UDP,
// multicast) or with a user name, path or header that cannot be put on the wire. To an
// unexpected status the client adds the method and URI it answered as context.
class RTSPError : public Error
{
public:
    enum class Kind {
        connectionFailed, // detail: the socket's own description
        unexpectedStatus, // status and status text of the answer
        malformedResponse, // the connection's bytes could not be read as RTSP any more
        noSessionHeader, // SETUP answered 200 without "Session"
        timedOut, // no answer within the response time-out
        invalidCharacters, // detail: which text ("user name", "path", ...) holds control characters
    };

    static RTSPError connectionFailed(const QString &description);
    static RTSPError unexpectedStatus(int status, const QString &statusText);
    static RTSPError malformedResponse(const QString &reason = {});
    static RTSPError noSessionHeader();
    static RTSPError timedOut();
    static RTSPError invalidCharacters(const QString &what);

    Kind kind() const { return m_kind; }
    // For unexpectedStatus; 0 otherwise.
    int status() const { return m_status; }
    // The status text, the socket's description, or what held the bad characters.
    const QString &detail() const { return m_detail; }

private:
    RTSPError(Kind kind, int status, QString detail);
    static QString textOf(Kind kind, int status, const QString &detail);
    static Retry retryOf(Kind kind, int status);

    Kind m_kind;
    int m_status = 0;
    QString m_detail;
};

} // namespace daze
