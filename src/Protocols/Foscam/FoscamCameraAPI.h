#pragma once

#include "Model/CameraManaging.h"
#include "Net/TCPPortProbe.h"
#include "Protocols/Foscam/FoscamXML.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <optional>

namespace daze {

class Clock;
class HTTPFetching;

// The client of one Foscam camera's CGI ("GET /cgi-bin/CGIProxy.fcgi?cmd=…&usr=…&pwd=…", answered
// by "<CGI_Result><result>n</result>…</CGI_Result>"), and its management operations.
//
// Secrets: the camera wants the account in every query, over plain HTTP; that is its protocol.
// Every name and value is percent-encoded whole, so no character of a password ("+", "&", "=",
// "#", "%", a blank) can reshape the query, and neither the URL nor the password reaches a log
// line or an error text.
//
// Failures are CameraManagementError: unreachable (no usable host, no answer, not 2xx, no
// readable answer), authenticationFailed (result -2), rejected ("getDevInfo: result -3"),
// verificationFailed (a change the camera did not keep), notSupported never.
//
// Holds no state between calls; a value the caller keeps alive until every awaited operation
// has ended. Operations run on the thread of the fetcher (the main thread).
class FoscamCameraAPI : public CameraManaging
{
public:
    // Longest wait for more of an answer; the fetcher's own limit for the whole exchange ends a
    // request first.
    static constexpr std::chrono::milliseconds kCommandTimeout { 60'000 };

    // Resolution codes of the stream parameters; 5 and anything else have no name.
    static const std::map<int, QString> &resolutionNames();

    FoscamCameraAPI(QString host, quint16 apiPort, QString username, QString password, HTTPFetching &fetcher,
                    PortProbe portProbe = defaultPortProbe(), Clock *clock = nullptr);

    CameraVendor vendor() const override { return CameraVendor::foscam; }
    quint16 apiPort() const override { return m_apiPort; }
    const QString &host() const { return m_host; }
    const QString &username() const { return m_username; }

    // One command: every leaf of a result-0 answer, "result" included.
    QCoro::Task<FoscamFields> command(QString name, FoscamParameters parameters = {});

    QCoro::Task<DetectedCamera> detect() override;
    QCoro::Task<ClockSyncReport> syncClock(QDateTime date, QTimeZone timeZone) override;
    // "setDevName", then "getDevInfo" must show exactly the new name.
    QCoro::Task<> rename(QString name) override;
    // Nothing on any failure: a camera that cannot say has no known overlay.
    QCoro::Task<std::optional<OverlaySettings>> overlay() override;
    QCoro::Task<> setOverlay(OverlaySettings settings) override;

    // A "getSystemTime" answer as one line: "2025-03-30 14:05:09 (UTC+2:00 +DST)". Numbers that
    // are missing or not plain decimals read as 0.
    static QString describe(const FoscamFields &clock);
    // The "Main: 1080P · 25 fps · 2.0 Mbps" line of one stream, or nothing when no part is
    // known. `type` picks the members ("resolution1", …).
    static std::optional<QString> streamLine(const QString &label, const FoscamFields &parameters, int type);

private:
    const QString m_host;
    const quint16 m_apiPort;
    const QString m_username;
    const QString m_password;
    HTTPFetching *const m_fetcher;
    const PortProbe m_portProbe;
    Clock *const m_clock;
};

} // namespace daze
