#pragma once

#include "Base/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace daze {

// Asks a camera over RTSP which stream paths it serves, for the camera form's auto-detection
// and stream check; never used while video plays. Every exchange goes through a short-lived
// RTSP client of its own, closed when its try ends; nothing is remembered between calls and
// nothing is retried: the user repeats the action.
//
// Over RTSPS the client applies the trust-on-first-use store: credentials never go to a
// certificate other than the one pinned for host:port, and such a mismatch ends every
// operation with the certificate error itself (every further candidate would meet the same
// certificate, and the user has to learn that the device's identity changed).
//
// All operations run on the calling (main) thread's event loop and connect to exactly the
// given port. User name and password may be empty; they are never logged nor put in an error.
class RTSPProbe
{
public:
    // The result of a successful search.
    struct FoundStream
    {
        QString brand;
        std::optional<QString> variant;
        std::uint16_t port = 0; // the port that was probed
        QString mainPath; // channel placeholders filled in for channel 1
        QString subPath; // the preset's sub path when the camera serves it, else mainPath

        friend bool operator==(const FoundStream &, const FoundStream &) = default;
    };

    // A probe failure with the sentence the camera form shows (userText()). Only an unreachable
    // address may answer on a retry; the other answers come back the same.
    class ProbeError : public Error
    {
    public:
        enum class Kind { status, unreachable, loginRequired, forbidden, notFound, noVideo };

        static ProbeError status(int code, const QString &statusText);
        // address: the host as passed, ":" and the port in decimal.
        static ProbeError unreachable(const QString &address);
        static ProbeError loginRequired();
        static ProbeError forbidden();
        static ProbeError notFound();
        static ProbeError noVideo();

        Kind kind() const { return m_kind; }
        int statusCode() const { return m_statusCode; }
        const QString &statusText() const { return m_text; } // `status` only
        const QString &address() const { return m_text; } // `unreachable` only

        friend bool operator==(const ProbeError &a, const ProbeError &b)
        {
            return a.m_kind == b.m_kind && a.m_statusCode == b.m_statusCode && a.m_text == b.m_text;
        }

    private:
        ProbeError(Kind kind, int statusCode, QString text);
        static QString textOf(Kind kind, int statusCode, const QString &text);

        Kind m_kind;
        int m_statusCode = 0;
        QString m_text;
    };

    // How long each request waits for its answer: short per candidate so that a 30-path
    // search stays quick, longer for the track listing, whose SETUPs and PLAY may start an
    // encoder on the camera.
    static constexpr std::chrono::milliseconds kPathResponseTimeout { 3000 };
    static constexpr std::chrono::milliseconds kDescribeResponseTimeout { 8000 };

    // Whether the camera answers DESCRIBE for the path with 200. False for any other status
    // and for an answer that says nothing about reachability; fails with loginRequired (401),
    // unreachable (no connection, no answer in time), the certificate error, or whatever
    // other failure ended the exchange.
    static QCoro::Task<bool> pathExists(QString host, std::uint16_t port, QString username, QString password,
                                        QString path, bool secure);

    // Tries the brand presets' scan candidates one after another on the given port and returns
    // the first one the camera answers, with its sub path checked; nothing when none answers.
    // 401, an unreachable camera, a certificate mismatch or a foreign failure end the search.
    static QCoro::Task<std::optional<FoundStream>>
    findStream(QString host, std::uint16_t port, QString username, QString password, bool secure);

    // One line per media section of the path's session description, in order ("Video: H264",
    // "Audio: PCMU", "Audio track"); needs DESCRIBE, every SETUP and PLAY to succeed. Fails
    // with a ProbeError (noVideo when no section is video), the certificate error, or a
    // passed-on failure.
    static QCoro::Task<QStringList> describe(QString host, std::uint16_t port, QString username,
                                             QString password, QString path, bool secure);
};

} // namespace daze
