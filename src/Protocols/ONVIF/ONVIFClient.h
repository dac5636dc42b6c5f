#pragma once

#include "Net/HTTPFetching.h"
#include "Protocols/ONVIF/ONVIFXML.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace daze {

class Clock;

namespace ONVIFNamespace {
inline constexpr char16_t device[] = u"http://www.onvif.org/ver10/device/wsdl";
inline constexpr char16_t media[] = u"http://www.onvif.org/ver10/media/wsdl";
inline constexpr char16_t ptz[] = u"http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr char16_t imaging[] = u"http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr char16_t schema[] = u"http://www.onvif.org/ver10/schema";
inline constexpr char16_t soapEnvelope[] = u"http://www.w3.org/2003/05/soap-envelope";
inline constexpr char16_t secext[]
    = u"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char16_t utility[]
    = u"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr char16_t passwordDigest[]
    = u"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr char16_t base64Binary[]
    = u"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
} // namespace ONVIFNamespace

// The SOAP 1.2 client of one ONVIF device (host and port as configured). Authenticated requests
// carry a WS-Security UsernameToken with a password digest whose creation time is corrected by
// the device's clock offset; the password itself never leaves the process.
//
// Main thread, like the fetcher. Several requests may be in flight at once; each reads the clock
// offset and the service address when it starts. The state a request updates is shared with it,
// so a client destroyed while one is in flight is safe (the answer then changes nothing anyone
// sees).
class ONVIFClient
{
public:
    enum class Service { device, media, ptz, imaging };

    // The ports tried when none is known, in this order.
    static constexpr std::array<quint16, 5> commonPorts { 80, 8000, 888, 8080, 2020 };
    // The time-out of one request (the fetcher's own limits for the whole exchange still apply).
    static constexpr std::chrono::seconds kRequestTimeout { 60 };

    // `fetcher` and `clock` outlive the client (normally the process-wide ones).
    ONVIFClient(QString host, quint16 port, QString username, QString password, HTTPFetching &fetcher,
                Clock &clock);

    const QString &host() const { return m_state->host; }
    quint16 port() const { return m_state->port; }
    double clockOffset() const { return m_state->clockOffset; }
    bool has(Service service) const { return m_state->serviceURLs.contains(service); }
    std::optional<QUrl> serviceURL(Service service) const;

    // One SOAP request; `body` is the operation element. Returns the first element inside the
    // answer's Body. Fails with ONVIFError, or with the fetcher's own error when nothing answered.
    // A host that is not a plain name or address fails with notFound before anything is sent.
    QCoro::Task<ONVIFXML> send(Service service, QString body, bool authenticated);
    // Asks the device clock (no login) and sets clockOffset when the answer holds a whole, valid
    // UTC date; any other answer leaves the offset as it was.
    QCoro::Task<> readClock();
    // Asks the service addresses (with login); each is kept with its path and query but pointed at
    // the configured host and port. Adds or overwrites, never removes.
    QCoro::Task<> readServices();

    // The first port in `ports` whose clock answers; all are asked at once, and all answers are
    // awaited, so a faster later port never wins.
    static QCoro::Task<std::optional<quint16>> findPort(QString host, QList<quint16> ports,
                                                        HTTPFetching &fetcher, Clock &clock);

    static QString namespaceOf(Service service);
    // Exactly one of the four namespaces, or nothing.
    static std::optional<Service> service(const QString &namespaceText);

    // 16 bytes from the system's secure random source.
    static QByteArray randomNonce();
    // "2025-03-30T12:00:00Z": UTC, whole seconds.
    static QString createdText(const QDateTime &created);
    // The s:Header element with the UsernameToken, in one line.
    static QString securityHeader(const QString &username, const QString &password, const QByteArray &nonce,
                                  const QDateTime &created);
    // The whole request text.
    static QByteArray envelope(const QString &body, const QString &header);
    // An answer as the caller sees it: the first element inside Body, or the ONVIFError the
    // status and content make of it.
    static ONVIFXML answer(const QByteArray &body, int status, const QString &context = {});
    // The date in a GetSystemDateAndTime answer when all six fields are whole numbers forming a
    // valid UTC date and time.
    static std::optional<QDateTime> deviceTime(const ONVIFXML &answer);
    // Service addresses out of a GetServices answer, pointed at host and port.
    static QHash<Service, QUrl> serviceURLs(const ONVIFXML &answer, const QString &host, quint16 port);

private:
    struct State
    {
        QString host;
        quint16 port = 0;
        QString username;
        QString password;
        double clockOffset = 0;
        QHash<Service, QUrl> serviceURLs;
    };

    static QCoro::Task<bool> probe(QString host, quint16 port, HTTPFetching *fetcher, Clock *clock);
    static QCoro::Task<ONVIFXML> send(std::shared_ptr<State> state, HTTPFetching *fetcher, Clock *clock,
                                      Service service, QString body, bool authenticated);

    std::shared_ptr<State> m_state;
    HTTPFetching &m_fetcher;
    Clock &m_clock;
};

} // namespace daze
