#include "Devices/RTSPProbe.h"

#include "Model/CameraBrandPreset.h"
#include "Protocols/RTSP/RTSPClient.h"

#include <QHostAddress>

#include <memory>

namespace daze {

namespace {

// The probe's clients are closed and let go as soon as their try ends; closing aborts the
// socket at once, so the answer never waits for the connection to go down.
struct ClientCloser
{
    void operator()(RTSPClient *client) const
    {
        client->close();
        client->deleteLater();
    }
};
using ProbeClient = std::unique_ptr<RTSPClient, ClientCloser>;

ProbeClient makeClient(const QString &host, std::uint16_t port, const QString &username,
                       const QString &password, const QString &path, bool secure,
                       std::chrono::milliseconds responseTimeout)
{
    // No explicit pin: over RTSPS the client holds the certificate to the trust-on-first-use pin.
    return ProbeClient(
        new RTSPClient(host, port, username, password, path, secure, std::nullopt, responseTimeout));
}

QString addressText(const QString &host, std::uint16_t port)
{
    // An IPv6 literal in brackets, so its last group cannot be read as the port.
    const QHostAddress address(host);
    const bool ipv6 = !address.isNull() && address.protocol() == QAbstractSocket::IPv6Protocol;
    return (ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':')
        + QString::number(port);
}

// One line of the track listing: "Video: H264", or "Audio track" without an encoding name.
QString trackLine(const SDPSession::Media &media)
{
    QString line = media.type == SDPSession::Media::MediaType::video ? QStringLiteral("Video")
                                                                     : QStringLiteral("Audio");
    QString encoding;
    if (media.rtpMapName) {
        const QStringList pieces = media.rtpMapName->split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!pieces.isEmpty())
            encoding = pieces.first();
    }
    if (encoding.isEmpty())
        return line + QStringLiteral(" track");
    return line + QStringLiteral(": ") + encoding;
}

} // namespace

RTSPProbe::ProbeError::ProbeError(Kind kind, int statusCode, QString text)
    : Error(textOf(kind, statusCode, text),
            kind == Kind::unreachable ? Retry::worthRetrying : Retry::pointless)
    , m_kind(kind)
    , m_statusCode(statusCode)
    , m_text(std::move(text))
{ }

RTSPProbe::ProbeError RTSPProbe::ProbeError::status(int code, const QString &statusText)
{
    return ProbeError(Kind::status, code, statusText);
}

RTSPProbe::ProbeError RTSPProbe::ProbeError::unreachable(const QString &address)
{
    return ProbeError(Kind::unreachable, 0, address);
}

RTSPProbe::ProbeError RTSPProbe::ProbeError::loginRequired()
{
    return ProbeError(Kind::loginRequired, 0, {});
}

RTSPProbe::ProbeError RTSPProbe::ProbeError::forbidden()
{
    return ProbeError(Kind::forbidden, 0, {});
}

RTSPProbe::ProbeError RTSPProbe::ProbeError::notFound()
{
    return ProbeError(Kind::notFound, 0, {});
}

RTSPProbe::ProbeError RTSPProbe::ProbeError::noVideo()
{
    return ProbeError(Kind::noVideo, 0, {});
}

QString RTSPProbe::ProbeError::textOf(Kind kind, int statusCode, const QString &text)
{
    switch (kind) {
    case Kind::status:
        return QStringLiteral("The server answered %1 %2.").arg(statusCode).arg(text);
    case Kind::unreachable:
        return QStringLiteral("Couldn't connect to %1. Check the host and port.").arg(text);
    case Kind::loginRequired:
        return QStringLiteral("The stream asks for a username and password (or rejected them).");
    case Kind::forbidden:
        return QStringLiteral(
            "The server refused to start the stream (403 Forbidden). It may need a login, or "
            "the stream may not be live or may have expired.");
    case Kind::notFound:
        return QStringLiteral("The server answered, but there is no stream at that path.");
    case Kind::noVideo:
        return QStringLiteral("The server answered, but the stream has no video track.");
    }
    return {};
}

QCoro::Task<bool> RTSPProbe::pathExists(QString host, std::uint16_t port, QString username, QString password,
                                        QString path, bool secure)
{
    ProbeClient client = makeClient(host, port, username, password, path, secure, kPathResponseTimeout);
    try {
        co_await client->connect();
        co_await client->describeOnly();
        co_return true;
    } catch (const RTSPError &error) {
        // A CertificateMismatchError is no RTSPError and passes on: every other path would
        // meet the same certificate, and the user must learn that the device's identity changed.
        switch (error.kind()) {
        case RTSPError::Kind::unexpectedStatus:
            if (error.status() == 401)
                throw ProbeError::loginRequired();
            co_return false;
        case RTSPError::Kind::connectionFailed:
        case RTSPError::Kind::timedOut:
            throw ProbeError::unreachable(addressText(host, port));
        case RTSPError::Kind::malformedResponse:
        case RTSPError::Kind::noSessionHeader:
            co_return false;
        case RTSPError::Kind::invalidCharacters:
            // The user's own input cannot go on the wire: every path would fail alike.
            throw;
        }
        throw;
    }
}

QCoro::Task<std::optional<RTSPProbe::FoundStream>>
RTSPProbe::findStream(QString host, std::uint16_t port, QString username, QString password, bool secure)
{
    // Strictly one candidate after another: a camera serves few connections at once, and
    // 401 or an unreachable camera ends the search at the first candidate.
    for (const CameraBrandPreset::ScanCandidate &candidate : CameraBrandPreset::scanCandidates()) {
        const QString mainPath = CameraBrandPreset::resolve(candidate.variant.mainPath, 1);
        const QString subPath = candidate.variant.subPath.isEmpty()
            ? mainPath
            : CameraBrandPreset::resolve(candidate.variant.subPath, 1);
        if (!co_await pathExists(host, port, username, password, mainPath, secure))
            continue;
        FoundStream found { candidate.preset.name, candidate.variant.name, port, mainPath, mainPath };
        if (subPath != mainPath) {
            // The sub-stream is a nicety: any doubt about it falls back to the main path.
            bool subExists = false;
            try {
                subExists = co_await pathExists(host, port, username, password, subPath, secure);
            } catch (...) { }
            if (subExists)
                found.subPath = subPath;
        }
        co_return found;
    }
    co_return std::nullopt;
}

QCoro::Task<QStringList> RTSPProbe::describe(QString host, std::uint16_t port, QString username,
                                             QString password, QString path, bool secure)
{
    SDPSession session;
    {
        ProbeClient client
            = makeClient(host, port, username, password, path, secure, kDescribeResponseTimeout);
        try {
            co_await client->connect();
            session = (co_await client->describeAndSetup()).sdp;
            co_await client->play();
        } catch (const RTSPError &error) {
            switch (error.kind()) {
            case RTSPError::Kind::unexpectedStatus:
                switch (error.status()) {
                case 404:
                    throw ProbeError::notFound();
                case 403:
                    throw ProbeError::forbidden();
                case 401:
                    throw ProbeError::loginRequired();
                default:
                    throw ProbeError::status(error.status(), error.detail());
                }
            case RTSPError::Kind::connectionFailed:
            case RTSPError::Kind::timedOut:
                throw ProbeError::unreachable(addressText(host, port));
            default:
                throw;
            }
        }
    }
    QStringList lines;
    bool hasVideo = false;
    for (const SDPSession::Media &media : session.media) {
        hasVideo = hasVideo || media.type == SDPSession::Media::MediaType::video;
        lines << trackLine(media);
    }
    if (!hasVideo)
        throw ProbeError::noVideo();
    co_return lines;
}

} // namespace daze
