#pragma once

#include "Model/CameraManaging.h"
#include "Model/CameraVendor.h"
#include "Net/TCPPortProbe.h"

#include <QList>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace daze {

class HTTPFetching;
class ReolinkCameraAPI;
class TrustStore;

// Which management API a device speaks, found by asking: the Foscam camera CGI and the Reolink
// HTTP JSON API are tried at the same address at the same time, each with a login, and the
// management client of the first candidate in a fixed preference order that answered is
// returned. No state between calls.
//
// Safe forms: a changed certificate (CertificateMismatchError) is never folded into
// "unreachable"; it is chosen like a management error at its candidate's position. Once the
// Reolink HTTPS port of a host holds a pin, the Reolink API of that host is never tried over
// plain HTTP (the Foscam CGI is plain HTTP by design and stays). Passwords go only to the
// device, never to a log line or an error text.
namespace CameraManagement {

// The ports tried, as a parameter so tests run the rules on ephemeral ports.
struct Ports
{
    QList<quint16> foscam { 88, 80 }; // after the hint port
    quint16 reolinkHTTP = 80;
    quint16 reolinkHTTPS = 443; // the only Reolink port spoken over TLS
    quint16 rtsp = 554; // never a Foscam candidate, even as the hint
};

struct Options
{
    Ports ports;
    // Where the pins of device certificates live (the one the fetcher checks against). Empty:
    // TrustStore::shared().
    TrustStore *trust = nullptr;
    // connectReolink() hands the client back still signed in (one operation begun): the
    // caller's first requests go under that sign-in and its endOperation() signs out, rather
    // than signing in a second time straight after the check.
    bool keepSignedIn = false;
};

struct Candidate
{
    CameraVendor vendor = CameraVendor::foscam;
    quint16 port = 0;
    bool https = false;

    friend bool operator==(const Candidate &, const Candidate &) = default;
};

// The candidates of connect() in preference order: the Foscam ports (the hint, then
// ports.foscam, every RTSP port removed) and the Reolink ports (HTTP, then HTTPS), Reolink
// first when preferred; a repeated vendor and port is dropped. With `reolinkPinned` the Reolink
// HTTP candidate is left out.
QList<Candidate> candidates(std::optional<quint16> hintPort, bool preferReolink, const Ports &ports = {},
                            bool reolinkPinned = false);

// Tries every candidate at once and waits for all of them. The lowest-position success wins
// (the others' clients are dropped); else the lowest-position failure that is a
// CameraManagementError other than unreachable, or a CertificateMismatchError; else
// CameraManagementError::unreachable(). A Reolink candidate is one session bracket of the
// Reolink client: one "Login" and, after a good one, one "Logout"; the client returned holds
// no token.
QCoro::Task<std::unique_ptr<CameraManaging>> connect(QString host, std::optional<quint16> hintPort,
                                                     QString username, QString password,
                                                     HTTPFetching &fetcher, PortProbe portProbe,
                                                     bool preferReolink, Options options = {});

// The Reolink API alone: HTTPS first, then plain HTTP, one after the other, each one session
// bracket. HTTP is not tried when HTTPS gave an answer (a management error other than
// unreachable, or a changed certificate; that failure is raised), nor when the HTTPS port holds
// a pin once its attempt is over: a completed TLS handshake pins a new device, so a device whose
// handshake went through and whose reply then failed (an HTTP error, a page, a stall) is never
// asked in the clear. Otherwise the last management failure other than unreachable, else
// unreachable.
QCoro::Task<std::unique_ptr<ReolinkCameraAPI>>
connectReolink(QString host, QString username, QString password, HTTPFetching &fetcher, Options options = {});

} // namespace CameraManagement

} // namespace daze
