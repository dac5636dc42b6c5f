/*
 * Speaks ONVIF SOAP over HTTP to one device. It builds envelopes, optionally with a WS-Security
 * UsernameToken digest, posts them through the fetcher, and turns each answer into the SOAP Body's
 * first element or an ONVIFError. The host, credentials, clock offset and learned service URLs sit
 * in a shared State that each request coroutine holds its own reference to. readClock() sets the
 * offset that later authenticated requests add to their Created time. readServices() fills the
 * URLs that later requests use instead of the default device path.
 */
#include "Protocols/ONVIF/ONVIFClient.h"

#include "Base/Clock.h"
#include "Net/HostName.h"
#include "Protocols/ONVIF/ONVIFError.h"

#include <QCryptographicHash>
#include <QDate>
#include <QLoggingCategory>
#include <QTime>
#include <QTimeZone>

#include <openssl/rand.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace daze {

Q_LOGGING_CATEGORY(logONVIF, "com.lumora.daze.onvif")

namespace {

// The operation's name for diagnostics: the body's first element name.
QString operationOf(const QString &body)
{
    // Examples: "<GetServices xmlns=...>" gives "GetServices" and "<GetSystemDateAndTime
    // xmlns=.../>" gives "GetSystemDateAndTime"; the name ends at a space, slash or '>', and a
    // body not starting with '<' gives "?".
    if (!body.startsWith(u'<'))
        return QStringLiteral("?");
    qsizetype end = 1;
    while (end < body.size() && body[end] != u' ' && body[end] != u'/' && body[end] != u'>')
        ++end;
    return body.mid(1, end - 1);
}

} // namespace

// The state starts with a clock offset of zero and no learned URLs, so the first requests go to
// the default device path with the unadjusted local time.
ONVIFClient::ONVIFClient(QString host, quint16 port, QString username, QString password,
                         HTTPFetching &fetcher, Clock &clock)
    : m_state(std::make_shared<State>(
        State { std::move(host), port, std::move(username), std::move(password), 0, {} }))
    , m_fetcher(fetcher)
    , m_clock(clock)
{ }

std::optional<QUrl> ONVIFClient::serviceURL(Service service) const
{
    const auto it = m_state->serviceURLs.constFind(service);
    if (it == m_state->serviceURLs.constEnd())
        return std::nullopt;
    return *it;
}

QString ONVIFClient::namespaceOf(Service service)
{
    switch (service) {
    case Service::device:
        return QString::fromUtf16(ONVIFNamespace::device);
    case Service::media:
        return QString::fromUtf16(ONVIFNamespace::media);
    case Service::ptz:
        return QString::fromUtf16(ONVIFNamespace::ptz);
    case Service::imaging:
        return QString::fromUtf16(ONVIFNamespace::imaging);
    }
    return {};
}

std::optional<ONVIFClient::Service> ONVIFClient::service(const QString &namespaceText)
{
    // Compares exactly and case-sensitively with each known namespace; any whitespace or other
    // variant gives nothing.
    for (Service candidate : { Service::device, Service::media, Service::ptz, Service::imaging }) {
        if (namespaceText == namespaceOf(candidate))
            return candidate;
    }
    return std::nullopt;
}

QByteArray ONVIFClient::randomNonce()
{
    QByteArray nonce(16, '\0');
    // RAND_bytes returns 1 on success; any other result throws instead of sending the zero-filled
    // buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), int(nonce.size())) != 1)
        throw std::runtime_error("the system's secure random source failed");
    return nonce;
}

QString ONVIFClient::createdText(const QDateTime &created)
{
    return created.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString ONVIFClient::securityHeader(const QString &username, const QString &password, const QByteArray &nonce,
                                    const QDateTime &created)
{
    const QString createdAt = createdText(created);
    // This is the UsernameToken password digest: Base64 of SHA-1 over the raw nonce bytes, the
    // Created text and the password, in that order; the same Created text goes into the header so
    // the device can recompute the digest.
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(nonce);
    sha1.addData(createdAt.toUtf8());
    sha1.addData(password.toUtf8());
    const QString digest = QString::fromLatin1(sha1.result().toBase64());
    // The password itself never appears here; only the escaped user name, the digest, the Base64
    // nonce and the Created time do.
    return QStringLiteral("<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"")
        + QString::fromUtf16(ONVIFNamespace::secext) + QStringLiteral("\"><UsernameToken><Username>")
        + ONVIFXML::escaped(username) + QStringLiteral("</Username><Password Type=\"")
        + QString::fromUtf16(ONVIFNamespace::passwordDigest) + QStringLiteral("\">") + digest
        + QStringLiteral("</Password><Nonce EncodingType=\"")
        + QString::fromUtf16(ONVIFNamespace::base64Binary) + QStringLiteral("\">")
        + QString::fromLatin1(nonce.toBase64()) + QStringLiteral("</Nonce><Created xmlns=\"")
        + QString::fromUtf16(ONVIFNamespace::utility) + QStringLiteral("\">") + createdAt
        + QStringLiteral("</Created></UsernameToken></Security></s:Header>");
}

QByteArray ONVIFClient::envelope(const QString &body, const QString &header)
{
    // The header is inserted unescaped before the Body; an empty header, as unauthenticated
    // requests pass, gives an envelope without one.
    const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"")
        + QString::fromUtf16(ONVIFNamespace::soapEnvelope) + QStringLiteral("\" xmlns:tt=\"")
        + QString::fromUtf16(ONVIFNamespace::schema) + QStringLiteral("\">") + header
        + QStringLiteral("<s:Body>") + body + QStringLiteral("</s:Body></s:Envelope>");
    return text.toUtf8();
}

ONVIFXML ONVIFClient::answer(const QByteArray &body, int status, const QString &context)
{
    const QString where = context + QStringLiteral(" HTTP ") + QString::number(status);
    const std::optional<ONVIFXML> root = ONVIFXML::parse(body);
    const ONVIFXML *soapBody = root ? root->child(u"Body") : nullptr;
    // When there is no parsable envelope or no Body, a 401 means the credentials were refused, and
    // anything else means no SOAP service answered.
    if (!soapBody) {
        if (status == 401)
            throw ONVIFError::authenticationFailed(where);
        throw ONVIFError::notFound(where + QStringLiteral(" no SOAP answer"));
    }
    if (const ONVIFXML *fault = soapBody->child(u"Fault")) {
        QString reason;
        // The fault's reason is the first Text descendant with text, else the first Value
        // descendant with text, else a fixed phrase.
        if (const ONVIFXML *text = fault->descendant(u"Text"); text && !text->text.isEmpty())
            reason = text->text;
        else if (const ONVIFXML *value = fault->descendant(u"Value"); value && !value->text.isEmpty())
            reason = value->text;
        else
            reason = QStringLiteral("SOAP fault");
        // Example: HTTP 500 with the reason "Sender not Authorized" counts as refused credentials,
        // since the match ignores case; other faults keep their reason.
        if (status == 401 || reason.contains(QLatin1String("not authorized"), Qt::CaseInsensitive)
            || reason.contains(QLatin1String("sender not"), Qt::CaseInsensitive))
            throw ONVIFError::authenticationFailed(where + QStringLiteral(" fault: ") + reason);
        throw ONVIFError::fault(reason, where);
    }
    if (status == 401)
        throw ONVIFError::authenticationFailed(where);
    // A non-2xx status, or an empty Body without a fault, still fails: HTTP 200 with an empty Body
    // gives the fault "HTTP 200".
    if (status < 200 || status > 299 || soapBody->children.isEmpty())
        throw ONVIFError::fault(QStringLiteral("HTTP ") + QString::number(status), where);
    return soapBody->children.first();
}

std::optional<QDateTime> ONVIFClient::deviceTime(const ONVIFXML &answer)
{
    const ONVIFXML *utc = answer.descendant(u"UTCDateTime");
    if (!utc)
        return std::nullopt;
    const auto value = [utc](QStringView name) -> std::optional<int> {
        const ONVIFXML *element = utc->descendant(name);
        return element ? onvifDecimal(element->text) : std::nullopt;
    };
    const auto year = value(u"Year"), month = value(u"Month"), day = value(u"Day");
    const auto hour = value(u"Hour"), minute = value(u"Minute"), second = value(u"Second");
    // A partial date would put every later login years or hours off; only a whole one counts.
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    // Out-of-range fields such as month 13 or hour 24 make the QDate or QTime invalid, and then
    // nothing is returned.
    const QDate date(*year, *month, *day);
    const QTime time(*hour, *minute, *second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QHash<ONVIFClient::Service, QUrl> ONVIFClient::serviceURLs(const ONVIFXML &answer, const QString &host,
                                                           quint16 port)
{
    QHash<Service, QUrl> urls;
    // Skips any entry that lacks a Namespace or XAddr, has an unknown namespace, or whose address
    // is not an absolute http or https URL; a later entry for the same service replaces an earlier
    // one.
    for (const ONVIFXML *entry : answer.childrenNamed(u"Service")) {
        const ONVIFXML *namespaceElement = entry->child(u"Namespace");
        const ONVIFXML *address = entry->child(u"XAddr");
        if (!namespaceElement || !address)
            continue;
        const std::optional<Service> which = service(namespaceElement->text);
        if (!which)
            continue;
        QUrl url(address->text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.isRelative()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            continue;
        // Devices advertise internal addresses; requests only ever go to the configured host
        // and port, with the advertised path and query.
        url.setUserInfo(QString());
        // Only the scheme, path and query of the advertised address are kept: the user info and
        // fragment are cleared and the host and port replaced, so an advertised port 8080 becomes
        // the configured port.
        url.setHost(host);
        url.setPort(port);
        url.setFragment(QString());
        if (!url.isValid() || url.host().isEmpty())
            continue;
        urls.insert(*which, url);
    }
    return urls;
}

QCoro::Task<ONVIFXML> ONVIFClient::send(Service service, QString body, bool authenticated)
{
    return send(m_state, &m_fetcher, &m_clock, service, std::move(body), authenticated);
}

QCoro::Task<ONVIFXML> ONVIFClient::send(std::shared_ptr<State> state, HTTPFetching *fetcher, Clock *clock,
                                        Service service, QString body, bool authenticated)
{
    // The context is built before any check, so every error and debug line names the host, port
    // and operation.
    const QString context = QStringLiteral("ONVIF ") + state->host + u':' + QString::number(state->port)
        + u' ' + operationOf(body);
    if (!HostName::isAcceptable(state->host))
        throw ONVIFError::notFound(context + QStringLiteral(" not a host name or address"));

    QString header;
    if (authenticated) {
        // The Created time is the local wall clock moved by the learned offset in rounded
        // milliseconds: an offset of 2.5 s adds 2500 ms.
        const QDateTime created
            = clock->wallNow().addMSecs(qint64(std::llround(state->clockOffset * 1000.0)));
        header = securityHeader(state->username, state->password, randomNonce(), created);
    }
    HTTPRequest request;
    // A learned address for the service wins; otherwise the request goes over plain http to the
    // standard device path on the configured host and port, even for the other services.
    const auto learned = state->serviceURLs.constFind(service);
    if (learned != state->serviceURLs.constEnd()) {
        request.url = *learned;
    } else {
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(state->host);
        url.setPort(state->port);
        url.setPath(QStringLiteral("/onvif/device_service"));
        request.url = url;
    }
    if (!request.url.isValid())
        throw ONVIFError::notFound(context + QStringLiteral(" no valid address"));
    request.method = QByteArrayLiteral("POST");
    request.headers.append(
        { QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/soap+xml; charset=utf-8") });
    request.body = envelope(body, header);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);

    // Failures of the fetch itself pass unchanged; only errors from reading the answer are logged
    // here, at debug level, before being rethrown.
    const HTTPResponse response = co_await fetcher->sendReturningStatus(std::move(request));
    try {
        co_return answer(response.body, response.status, context);
    } catch (const ONVIFError &error) {
        qCDebug(logONVIF).noquote() << error.logText();
        throw;
    }
}

QCoro::Task<> ONVIFClient::readClock()
{
    // Nothing of `this` is touched after the first suspension.
    std::shared_ptr<State> state = m_state;
    Clock *clock = &m_clock;
    // Unauthenticated, so it can run before the offset is known; the offset is device time minus
    // local time, so a device 5 s ahead gives 5.0, which later Created times add.
    const ONVIFXML reply
        = co_await send(state, &m_fetcher, clock, Service::device,
                        QStringLiteral("<GetSystemDateAndTime xmlns=\"")
                            + QString::fromUtf16(ONVIFNamespace::device) + QStringLiteral("\"/>"),
                        false);
    if (const std::optional<QDateTime> deviceNow = deviceTime(reply))
        state->clockOffset = double(clock->wallNow().msecsTo(*deviceNow)) / 1000.0;
}

QCoro::Task<> ONVIFClient::readServices()
{
    std::shared_ptr<State> state = m_state;
    // Authenticated, so its Created time already uses any offset an earlier readClock() learned.
    const ONVIFXML reply
        = co_await send(state, &m_fetcher, &m_clock, Service::device,
                        QStringLiteral("<GetServices xmlns=\"") + QString::fromUtf16(ONVIFNamespace::device)
                            + QStringLiteral("\"><IncludeCapability>false</IncludeCapability></GetServices>"),
                        true);
    const QHash<Service, QUrl> urls = serviceURLs(reply, state->host, state->port);
    // Merges the results: services in this answer replace their earlier address, and the others
    // keep theirs.
    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it)
        state->serviceURLs.insert(it.key(), it.value());
}

QCoro::Task<bool> ONVIFClient::probe(QString host, quint16 port, HTTPFetching *fetcher, Clock *clock)
{
    // Empty credentials suffice because readClock() sends no security header; any failure,
    // including a refusal, counts as no answer.
    ONVIFClient client(std::move(host), port, QString(), QString(), *fetcher, *clock);
    try {
        co_await client.readClock();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<std::optional<quint16>> ONVIFClient::findPort(QString host, QList<quint16> ports,
                                                          HTTPFetching &fetcher, Clock &clock)
{
    // Every probe task is created before the first is awaited, so the probes overlap; awaiting
    // them in list order picks the first listed port that answered, not the fastest one, and still
    // waits for every probe.
    std::vector<QCoro::Task<bool>> probes;
    probes.reserve(size_t(ports.size()));
    for (quint16 port : std::as_const(ports))
        probes.push_back(probe(host, port, &fetcher, &clock));
    std::optional<quint16> found;
    for (size_t i = 0; i < probes.size(); ++i) {
        const bool answered = co_await std::move(probes[i]);
        if (answered && !found)
            found = ports[qsizetype(i)];
    }
    co_return found;
}

} // namespace daze
