/*
 * Drives a camera's CGI interface over plain HTTP. command builds one query from the command name,
 * its parameters and the credentials, sends it through the fetcher, parses the XML answer and
 * turns a missing or nonzero result into a CameraManagementError. detect, rename, overlay,
 * setOverlay and syncClock are sequences of commands on the same host and port. Steps wrapped in
 * optionally leave a gap instead of failing the operation. Writes are followed by a read-back that
 * must show the new value.
 */
#include "Protocols/Foscam/FoscamCameraAPI.h"

#include "Base/Clock.h"
#include "Model/CameraManagementError.h"
#include "Net/CertificateMismatchError.h"
#include "Net/HTTPFetching.h"
#include "Net/HTTPTransportError.h"
#include "Net/HostName.h"
#include "Protocols/Foscam/FoscamClockSync.h"

#include <QLoggingCategory>
#include <QUrl>

#include <cstdlib>

namespace daze {

Q_LOGGING_CATEGORY(logFoscamCGI, "com.lumora.daze.foscam.cgi")

namespace {

// Example: name "pwd" and value "a b+c" give "pwd=a%20b%2Bc".
QByteArray queryItem(const QString &name, const QString &value)
{
    // Only unreserved characters stay as they are: a "+" becomes "%2B" (a CGI reads a bare "+"
    // as a blank), and "&", "=", "#", "%" or blanks cannot split or end the query.
    return QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
}

// An absent field gives nullopt; a present one is whatever foscamInteger makes of its text.
std::optional<int> integerOf(const FoscamFields &fields, const QString &name)
{
    const auto it = fields.constFind(name);
    return it == fields.constEnd() ? std::nullopt : foscamInteger(*it);
}

QString textOf(const FoscamFields &fields, const QString &name)
{
    return fields.value(name);
}

// Non-numeric or out-of-range values give nullopt rather than a wrapped port, so 70000 is refused
// instead of becoming 4464.
std::optional<quint16> portOf(const FoscamFields &fields, const QString &name)
{
    const std::optional<int> value = integerOf(fields, name);
    if (!value || *value < 0 || *value > 65535)
        return std::nullopt;
    return quint16(*value);
}

// What an operation does when an optional step fails: it carries on without that answer.
template<typename T>
QCoro::Task<std::optional<T>> optionally(QCoro::Task<T> task)
{
    // Every exception becomes an empty answer, a refused certificate included, so the caller
    // cannot tell why a step was skipped.
    try {
        co_return co_await std::move(task);
    } catch (...) {
        co_return std::nullopt;
    }
}

// The "setOSDSetting" parameters: the two switches, and what the camera had for the rest.
FoscamParameters osdParameters(const OverlaySettings &settings, const FoscamFields &current)
{
    // A field the camera did not report is sent as "0".
    const auto kept = [&current](const QString &name) {
        const auto it = current.constFind(name);
        return it == current.constEnd() ? QStringLiteral("0") : *it;
    };
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    return {
        { QStringLiteral("isEnableTimeStamp"), flag(settings.showTime) },
        { QStringLiteral("isEnableDevName"), flag(settings.showName) },
        { QStringLiteral("dispPos"), kept(QStringLiteral("dispPos")) },
        { QStringLiteral("isEnableOSDMask"), kept(QStringLiteral("isEnableOSDMask")) },
        { QStringLiteral("isEnableTempAndHumid"), kept(QStringLiteral("isEnableTempAndHumid")) },
    };
}

FoscamParameters nameParameters(const QString &name)
{
    return { { QStringLiteral("devName"), name } };
}

} // namespace

// Maps the camera's resolution code to a label. Codes with no entry, such as 5, leave the
// resolution out of the stream line.
const std::map<int, QString> &FoscamCameraAPI::resolutionNames()
{
    static const std::map<int, QString> names {
        { 0, QStringLiteral("720P") },    { 1, QStringLiteral("640*480") }, { 2, QStringLiteral("320*240") },
        { 3, QStringLiteral("640*360") }, { 4, QStringLiteral("320*180") }, { 6, QStringLiteral("960P") },
        { 7, QStringLiteral("1080P") },   { 8, QStringLiteral("3M") },      { 9, QStringLiteral("2K") },
    };
    return names;
}

FoscamCameraAPI::FoscamCameraAPI(QString host, quint16 apiPort, QString username, QString password,
                                 HTTPFetching &fetcher, PortProbe portProbe, Clock *clock)
    : m_host(std::move(host))
    , m_apiPort(apiPort)
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_fetcher(&fetcher)
    , m_portProbe(std::move(portProbe))
    , m_clock(clock ? clock : &Clock::system())
{ }

// The host is checked before any query is built, so an unusable host fails without a request.
QCoro::Task<FoscamFields> FoscamCameraAPI::command(QString name, FoscamParameters parameters)
{
    if (!HostName::isAcceptable(m_host)) {
        qCDebug(logFoscamCGI).noquote() << name << "- host not usable, nothing sent";
        throw CameraManagementError::unreachable();
    }
    // The order is cmd first, then the parameters in the order given, then usr and pwd last.
    QByteArray query = queryItem(QStringLiteral("cmd"), name);
    for (const auto &[key, value] : parameters)
        query += '&' + queryItem(key, value);
    query += '&' + queryItem(QStringLiteral("usr"), m_username);
    query += '&' + queryItem(QStringLiteral("pwd"), m_password);

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_host, QUrl::StrictMode); // brackets an IPv6 address
    url.setPort(m_apiPort);
    url.setPath(QStringLiteral("/cgi-bin/CGIProxy.fcgi"));
    // Percent-encoding leaves only ASCII, so fromLatin1 is lossless and StrictMode accepts the
    // query as already encoded.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        qCDebug(logFoscamCGI).noquote() << name << "- no address could be formed";
        throw CameraManagementError::unreachable();
    }
    // Names scheme, host and port only: the query holds the password.
    const QString where = HTTPTransportError::safeAddress(url);

    HTTPRequest request(url);
    request.timeout = kCommandTimeout;
    QByteArray answer;
    // A certificate mismatch is caught first and rethrown, so it reaches the caller as itself.
    // Other failures thrown as Error or std::exception are logged and become unreachable.
    try {
        answer = co_await m_fetcher->send(std::move(request));
    } catch (const CertificateMismatchError &) {
        throw;
    } catch (const Error &error) {
        qCDebug(logFoscamCGI).noquote() << where << name << "-" << error.logText();
        throw CameraManagementError::unreachable();
    } catch (const std::exception &error) {
        qCDebug(logFoscamCGI).noquote() << where << name << "-" << error.what();
        throw CameraManagementError::unreachable();
    }
    const std::optional<FoscamFields> fields = FoscamXML::parse(answer);
    if (!fields) {
        qCDebug(logFoscamCGI).noquote() << where << name << "- not a CGI answer";
        throw CameraManagementError::unreachable();
    }
    // An answer that parses but has no numeric result is treated like no answer at all.
    const std::optional<int> result = integerOf(*fields, QStringLiteral("result"));
    if (!result) {
        qCDebug(logFoscamCGI).noquote() << where << name << "- no result in the answer";
        throw CameraManagementError::unreachable();
    }
    if (*result == 0) {
        qCDebug(logFoscamCGI).noquote() << where << name << "- ok";
        co_return *fields;
    }
    qCDebug(logFoscamCGI).noquote() << where << name << "- result" << *result;
    // A result of -2 is reported as an authentication failure. Any other nonzero value is a
    // rejection naming the command, for example "setDevName: result -1".
    if (*result == -2)
        throw CameraManagementError::authenticationFailed(CameraVendor::foscam);
    throw CameraManagementError::rejected(CameraVendor::foscam,
                                          name + QStringLiteral(": result ") + QString::number(*result));
}

// type picks the key suffix. Example with type 0, resolution0=7, frameRate0="25" and
// bitRate0=2097152: the result is "Main: 1080P · 25 fps · 2.0 Mbps". With no usable key at all it
// gives nullopt.
std::optional<QString> FoscamCameraAPI::streamLine(const QString &label, const FoscamFields &parameters,
                                                   int type)
{
    const QString t = QString::number(type);
    QStringList parts;
    if (const auto code = integerOf(parameters, QStringLiteral("resolution") + t)) {
        const auto &names = resolutionNames();
        if (const auto it = names.find(*code); it != names.end())
            parts << it->second;
    }
    if (const auto it = parameters.constFind(QStringLiteral("frameRate") + t); it != parameters.constEnd())
        parts << *it + QStringLiteral(" fps");
    if (const auto bitRate = integerOf(parameters, QStringLiteral("bitRate") + t)) {
        const int v = *bitRate;
        // Up to 1048575 the rate is shown in whole kbps, for example 524288 gives "512 kbps". From
        // 1048576 it is shown in Mbps with one decimal, "1.0 Mbps".
        if (v > 1'048'575)
            parts << QString::number(double(v) / 1'048'576.0, 'f', 1) + QStringLiteral(" Mbps");
        else
            parts << QString::number(v / 1024) + QStringLiteral(" kbps");
    }
    if (parts.isEmpty())
        return std::nullopt;
    return label + QStringLiteral(": ") + parts.join(QStringLiteral(" \u00B7 "));
}

QCoro::Task<DetectedCamera> FoscamCameraAPI::detect()
{
    // Only getDevInfo is required; any failure there fails detect. The five queries after it are
    // optional.
    const FoscamFields device = co_await command(QStringLiteral("getDevInfo"));
    const auto ports = co_await optionally(command(QStringLiteral("getPortInfo")));
    const auto mainParameters = co_await optionally(command(QStringLiteral("getVideoStreamParam")));
    const auto mainType = co_await optionally(command(QStringLiteral("getMainVideoStreamType")));
    const auto subParameters = co_await optionally(command(QStringLiteral("getSubVideoStreamParam")));
    const auto subType = co_await optionally(command(QStringLiteral("getSubVideoStreamType")));
    // A missing answer or a missing streamType both give type 0, so the unsuffixed-by-default keys
    // ending in "0" are read.
    const auto typeOf = [](const std::optional<FoscamFields> &answer) {
        return answer ? integerOf(*answer, QStringLiteral("streamType")).value_or(0) : 0;
    };

    // One candidate at a time, in order; the API port last, and the answer when none opens.
    QList<quint16> candidates;
    if (ports) {
        for (const QString &name : { QStringLiteral("rtspPort"), QStringLiteral("mediaPort") }) {
            if (const auto port = portOf(*ports, name))
                candidates << *port;
        }
    }
    candidates << m_apiPort;
    // If no candidate opens, the API port is reported as the RTSP port.
    quint16 rtspPort = m_apiPort;
    for (const quint16 candidate : candidates) {
        if (co_await m_portProbe(m_host, candidate)) {
            rtspPort = candidate;
            break;
        }
    }

    DetectedCamera detected;
    detected.vendor = CameraVendor::foscam;
    detected.name = textOf(device, QStringLiteral("devName"));
    detected.model = textOf(device, QStringLiteral("productName"));
    detected.firmware = textOf(device, QStringLiteral("firmwareVer"));
    detected.apiPort = m_apiPort;
    detected.rtspPort = rtspPort;
    detected.mainPath = QStringLiteral("videoMain");
    detected.subPath = QStringLiteral("videoSub");
    if (mainParameters) {
        if (auto line = streamLine(QStringLiteral("Main"), *mainParameters, typeOf(mainType)))
            detected.streamSummary << *line;
    }
    if (subParameters) {
        if (auto line = streamLine(QStringLiteral("Sub"), *subParameters, typeOf(subType)))
            detected.streamSummary << *line;
    }
    co_return detected;
}

QCoro::Task<ClockSyncReport> FoscamCameraAPI::syncClock(QDateTime date, QTimeZone timeZone)
{
    // The lambda captures this, so this object must stay alive while the clock-sync run awaited
    // here is still sending commands.
    FoscamClockSync::Command send = [this](QString name, FoscamParameters parameters) {
        return command(std::move(name), std::move(parameters));
    };
    co_return co_await FoscamClockSync::run(std::move(date), std::move(timeZone), std::move(send), m_clock);
}

QCoro::Task<> FoscamCameraAPI::rename(QString name)
{
    // The new name is read back from getDevInfo and must match exactly. Otherwise the failure
    // names what the camera still shows.
    co_await command(QStringLiteral("setDevName"), nameParameters(name));
    const FoscamFields device = co_await command(QStringLiteral("getDevInfo"));
    const QString shown = textOf(device, QStringLiteral("devName"));
    if (shown != name)
        throw CameraManagementError::verificationFailed(QStringLiteral("name is still \"") + shown
                                                        + QStringLiteral("\""));
}

QCoro::Task<std::optional<OverlaySettings>> FoscamCameraAPI::overlay()
{
    // A failed read returns nullopt rather than an error. Only the text "1" counts as on; absent
    // or other values count as off.
    const auto answer = co_await optionally(command(QStringLiteral("getOSDSetting")));
    if (!answer)
        co_return std::nullopt;
    OverlaySettings settings;
    settings.showName = answer->value(QStringLiteral("isEnableDevName")) == QLatin1String("1");
    settings.showTime = answer->value(QStringLiteral("isEnableTimeStamp")) == QLatin1String("1");
    co_return settings;
}

QCoro::Task<> FoscamCameraAPI::setOverlay(OverlaySettings settings)
{
    // The current settings are read first, and that read is required, so the switches this call
    // does not set are sent back as the camera had them.
    const FoscamFields current = co_await command(QStringLiteral("getOSDSetting"));
    co_await command(QStringLiteral("setOSDSetting"), osdParameters(settings, current));
    // A read-back that fails also counts as unchanged, since nullopt never equals the requested
    // settings.
    const std::optional<OverlaySettings> shown = co_await overlay();
    if (!shown || *shown != settings)
        throw CameraManagementError::verificationFailed(QStringLiteral("the on-screen display is unchanged"));
}

// Missing fields read as 0, so an empty answer prints "0000-00-00 00:00:00 (UTC+0:00)".
QString FoscamCameraAPI::describe(const FoscamFields &clock)
{
    const auto number
        = [&clock](const char *name) { return integerOf(clock, QString::fromLatin1(name)).value_or(0); };
    // timeZone is taken as seconds with the opposite sign to the UTC offset. Example: -3600 gives
    // "UTC+1:00", and 19800 gives east -19800, which prints "UTC-5:30".
    const qint64 east = -qint64(number("timeZone"));
    // The sign is printed separately, so hours and minutes are computed from the magnitude. This
    // keeps the minutes from coming out negative for western offsets.
    const qint64 magnitude = std::llabs(east);
    const QString offset = QStringLiteral("UTC") + (east >= 0 ? u'+' : u'-')
        + QString::number(magnitude / 3600) + u':'
        + QStringLiteral("%1").arg(magnitude % 3600 / 60, 2, 10, QLatin1Char('0'));
    const QString daylight
        = clock.value(QStringLiteral("isDst")) == QLatin1String("1") ? QStringLiteral(" +DST") : QString();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", number("year"), number("mon"), number("day"),
                             number("hour"), number("minute"), number("sec"))
        + QStringLiteral(" (") + offset + daylight + u')';
}

} // namespace daze
