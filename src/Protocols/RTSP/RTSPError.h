#pragma once

#include <QString>

#include <exception>
#include <string>

namespace daze {

// The RTSP client's failures. They carry no sentence of their own: what users see is the text
// form, the case name followed by its values in brackets ("unexpectedStatus(401,
// "Unauthorized")", "connectionFailed(Connection refused)").
class RTSPError : public std::exception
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

    // The text form shown in a status line.
    QString text() const;
    const char *what() const noexcept override { return m_what.c_str(); }

    // Retrying cannot help: credentials refused (401), forbidden (403), no such path (404),
    // or a user name, path or header that cannot be put on the wire.
    bool isUnrecoverable() const;

private:
    RTSPError(Kind kind, int status, QString detail);

    Kind m_kind;
    int m_status = 0;
    QString m_detail;
    std::string m_what;
};

} // namespace daze
