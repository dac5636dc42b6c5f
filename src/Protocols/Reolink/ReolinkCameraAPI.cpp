/*
 * A client of the Reolink HTTP JSON API that logs in, sends commands and reads their answers. It
 * covers detection, NVR channel discovery, names, overlays, clock setting, camera settings, PTZ
 * and recording searches. Each operation that talks to the device hands its *InSession body to
 * inSession, which counts running operations in m_activeOperations. inSession also makes sure a
 * token exists before the body runs and logs out when the last running operation ends, so
 * overlapping operations share the token in m_token. Every request goes through send, which builds
 * the command URL, posts the JSON body through the fetcher and maps transport failures to
 * unreachable.
 */
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include "Model/CameraClockFields.h"
#include "Model/CameraManagementError.h"
#include "Net/CertificateMismatchError.h"
#include "Net/HTTPFetching.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Reolink/ReolinkEnvelope.h"
#include "Protocols/Reolink/ReolinkPTZTables.h"

#include <QLoggingCategory>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <type_traits>

namespace daze {

Q_LOGGING_CATEGORY(logReolinkHTTP, "com.lumora.daze.reolink.http")

namespace {

using namespace reolink;

// The client was destroyed while one of its operations waited for the device; the operation
// ends as if the device had not answered.
void requireAlive(const QPointer<ReolinkCameraAPI> &self)
{
    // Thrown after an await once the QPointer has gone null, so no member is touched past that
    // point.
    if (!self)
        throw CameraManagementError::unreachable();
}

// How far a read-back device clock may be from the one written, either way.
constexpr qint64 kClockTolerance = 120; // seconds

// Builds the {"channel": n} parameter shared by the settings, preset, PTZ and lens commands.
Json channelParam(qint64 channel)
{
    Json param = Json::object();
    param["channel"] = channel;
    return param;
}

} // namespace

// The fetcher is kept by address, not copied; it has to outlive the client, because every request
// goes through it.
ReolinkCameraAPI::ReolinkCameraAPI(QString host, quint16 apiPort, bool useHTTPS, QString username,
                                   QString password, HTTPFetching &fetcher, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_apiPort(apiPort)
    , m_useHTTPS(useHTTPS)
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_fetcher(&fetcher)
{ }

ReolinkCameraAPI::~ReolinkCameraAPI() = default;

// ---- transport ----

QCoro::Task<Json> ReolinkCameraAPI::send(QString command, QByteArray body, std::optional<QString> token,
                                         QString host, quint16 port, bool https, HTTPFetching *fetcher)
{
    // send reads no member of the client, so nothing it does after suspending depends on the
    // client still existing. An empty URL counts as unreachable before anything is sent.
    const QUrl url = commandURL(host, port, https, command, token);
    if (url.isEmpty())
        throw CameraManagementError::unreachable();
    // Names scheme, host and port only: the query holds the token.
    const QString where = HTTPTransportError::safeAddress(url);

    // Every command goes out as a JSON POST.
    HTTPRequest request(url);
    request.method = QByteArrayLiteral("POST");
    request.headers = { { QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json") } };
    request.body = std::move(body);
    // No time-out of our own: the device's nominal 60 s would never bind under the fetcher's
    // 4 s idle and 8 s overall limits.

    QByteArray answer;
    // The certificate mismatch is caught first, so it keeps its own type; exceptions of types not
    // caught here pass through unchanged.
    try {
        answer = co_await fetcher->send(std::move(request));
    } catch (const CertificateMismatchError &) {
        // The device's identity changed: the user must learn it, not "unreachable".
        throw;
    } catch (const HTTPTransportError &error) {
        qCDebug(logReolinkHTTP).noquote() << where << command << "-" << error.logText();
        throw CameraManagementError::unreachable();
    } catch (const CameraManagementError &) {
        qCDebug(logReolinkHTTP).noquote() << where << command << "- no 2xx answer";
        throw CameraManagementError::unreachable();
    }
    try {
        // replyResult extracts the command's result or throws a CameraManagementError, such as the
        // authenticationFailed kind that callRenewingLogin retries; that error is logged and
        // rethrown as is.
        Json result = replyResult(command, answer);
        qCDebug(logReolinkHTTP).noquote() << where << command << "- ok";
        co_return result;
    } catch (const CameraManagementError &error) {
        qCDebug(logReolinkHTTP).noquote() << where << command << "-" << error.logText();
        throw;
    }
}

QCoro::Task<QString> ReolinkCameraAPI::ensureToken()
{
    // A copy: QCoro 0.8's return_value(U &&) moves from whatever lvalue is co_returned, which
    // would empty the held token.
    if (m_token)
        co_return QString(*m_token);
    // Guards the write to m_token below, which happens after the login request has suspended.
    QPointer<ReolinkCameraAPI> self(this);
    Json user = Json::object();
    user["Version"] = "0";
    user["userName"] = m_username.toStdString();
    user["password"] = m_password.toStdString();
    Json param = Json::object();
    param["User"] = std::move(user);
    const QString login = QStringLiteral("Login");
    // Login goes out without a token and with action 0.
    const Json result = co_await send(login, requestBody(login, param, 0), std::nullopt, m_host, m_apiPort,
                                      m_useHTTPS, m_fetcher);
    requireAlive(self);
    const Json *token = object(result, "Token");
    const std::optional<QString> name = token ? string(*token, "name") : std::nullopt;
    // An answer without a string Token.name cannot be used.
    if (!name)
        throw CameraManagementError::unexpectedResponse(CameraVendor::reolink);
    // Logins are not coalesced: the answer that arrives last is the token kept.
    m_token = *name;
    co_return *name;
}

QCoro::Task<> ReolinkCameraAPI::endSession()
{
    if (!m_token)
        co_return;
    // Cleared before "Logout" goes out, so that an operation beginning meanwhile logs in afresh
    // instead of using the token being logged out.
    std::optional<QString> token = std::move(m_token);
    // Moving out of an optional leaves it engaged with a moved-from value, so it needs this
    // explicit reset.
    m_token.reset();
    const QString logout = QStringLiteral("Logout");
    try {
        // Sent with the saved token, because m_token is already empty.
        co_await send(logout, requestBody(logout, Json::object(), 0), token, m_host, m_apiPort, m_useHTTPS,
                      m_fetcher);
    } catch (...) {
        // A failed logout only leaves a session for the device to expire.
    }
}

// A refused token surfaces here as a failure; only callRenewingLogin logs in again.
QCoro::Task<Json> ReolinkCameraAPI::call(QString command, Json param, int action)
{
    QPointer<ReolinkCameraAPI> self(this);
    const QString token = co_await ensureToken();
    requireAlive(self);
    co_return co_await send(command, requestBody(command, param, action), token, m_host, m_apiPort,
                            m_useHTTPS, m_fetcher);
}

QCoro::Task<Json> ReolinkCameraAPI::callRenewingLogin(QString command, Json param, int action)
{
    QPointer<ReolinkCameraAPI> self(this);
    // A failure of this first login propagates without a retry.
    QString token = co_await ensureToken();
    requireAlive(self);
    try {
        co_return co_await send(command, requestBody(command, param, action), token, m_host, m_apiPort,
                                m_useHTTPS, m_fetcher);
    } catch (const CameraManagementError &error) {
        // Only a refused token earns a retry; every other failure, including unreachable,
        // propagates at once.
        if (error.kind() != CameraManagementError::Kind::authenticationFailed)
            throw;
    }
    requireAlive(self);
    // The device has forgotten the token (it restarted, or its session expired): one fresh
    // login and one more try.
    qCDebug(logReolinkHTTP).noquote() << m_host << command << "- token refused, logging in again";
    // Dropping the token makes ensureToken log in instead of returning the refused one.
    m_token.reset();
    token = co_await ensureToken();
    requireAlive(self);
    // A failure of this second try, of any kind, propagates.
    co_return co_await send(command, requestBody(command, param, action), token, m_host, m_apiPort,
                            m_useHTTPS, m_fetcher);
}

// ---- session bracket ----

QCoro::Task<> ReolinkCameraAPI::beginOperation()
{
    QPointer<ReolinkCameraAPI> self(this);
    // Counted before the login, so an operation ending meanwhile sees a count above zero and does
    // not log out the session this one will use.
    ++m_activeOperations;
    std::exception_ptr failure;
    try {
        co_await ensureToken();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed login undoes this operation's count, logging out if it was the last, and then
    // rethrows the original failure; a destroyed client is not touched.
    if (failure) {
        if (self)
            co_await endOperation();
        std::rethrow_exception(failure);
    }
    // Reached only after a successful login; the body must not run for a destroyed client.
    requireAlive(self);
}

QCoro::Task<> ReolinkCameraAPI::endOperation()
{
    if (m_activeOperations > 0)
        --m_activeOperations;
    if (m_activeOperations == 0)
        co_await endSession();
}

template<typename T, typename... Params, typename... Args>
QCoro::Task<T> ReolinkCameraAPI::inSession(QCoro::Task<T> (ReolinkCameraAPI::*body)(Params...), Args... args)
{
    QPointer<ReolinkCameraAPI> self(this);
    co_await beginOperation();
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    // std::optional<void> cannot exist, so a void body records its completion as a bool.
    std::optional<Slot> result;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            // The arguments are moved into the body, which owns them for its whole run.
            co_await (this->*body)(std::move(args)...);
            result.emplace(true);
        } else {
            result.emplace(co_await (this->*body)(std::move(args)...));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // co_await cannot stand in a catch block: the failure waits until the bracket is closed.
    if (self)
        co_await endOperation();
    // The body's failure reaches the caller only after the count has been lowered and any logout
    // has finished.
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

// ---- detection ----

QCoro::Task<DetectedCamera> ReolinkCameraAPI::detect()
{
    // Public operations only wrap their body in the session bracket; the body does the requests.
    return inSession(&ReolinkCameraAPI::detectInSession);
}

QCoro::Task<DetectedCamera> ReolinkCameraAPI::detectInSession()
{
    QPointer<ReolinkCameraAPI> self(this);
    // Device information is required, and its failure ends detection.
    const Json devResult = co_await call(QStringLiteral("GetDevInfo"));
    requireAlive(self);
    // A missing DevInfo reads as an empty object: not an NVR, and one lens.
    const Json devInfo = objectOrEmpty(devResult, "DevInfo");

    std::optional<Json> netPort;
    // The port list is optional; only CameraManagementError is absorbed here, so other exceptions
    // still propagate.
    try {
        const Json portResult = co_await call(QStringLiteral("GetNetPort"));
        if (const Json *found = object(portResult, "NetPort"))
            netPort = *found;
    } catch (const CameraManagementError &) {
        // Without the port list the defaults stand.
    }
    requireAlive(self);
    // An NVR needs no GetEnc, because its detection carries only a channel count.
    if (isNVR(devInfo))
        co_return detectedNVR(devInfo, netPort ? &*netPort : nullptr, m_apiPort);

    QList<LensDescription> lenses;
    const int count = lensCount(devInfo);
    for (int lens = 0; lens < count; ++lens) {
        std::optional<Json> enc;
        try {
            Json param = Json::object();
            // The lens number is sent as the channel: 0 for the first lens, 1 for the second.
            param["channel"] = lens;
            const Json encResult = co_await call(QStringLiteral("GetEnc"), std::move(param));
            if (const Json *found = object(encResult, "Enc"))
                enc = *found;
        } catch (const CameraManagementError &) {
            // The lens keeps the default paths and gets no lines.
        }
        requireAlive(self);
        // A failed or Enc-less lens still adds an entry, so positions in lenses match lens
        // numbers.
        lenses << lensDescription(enc ? &*enc : nullptr, lens);
    }
    co_return detectedCamera(devInfo, netPort ? &*netPort : nullptr, m_apiPort, lenses);
}

// ---- NVR channels ----

QCoro::Task<ReolinkCameraAPI::NVRDiscovery> ReolinkCameraAPI::discoverNVR()
{
    return inSession(&ReolinkCameraAPI::discoverNVRInSession);
}

QCoro::Task<ReolinkCameraAPI::NVRDiscovery> ReolinkCameraAPI::discoverNVRInSession()
{
    QPointer<ReolinkCameraAPI> self(this);
    const Json devResult = co_await call(QStringLiteral("GetDevInfo"));
    requireAlive(self);
    const Json devInfo = objectOrEmpty(devResult, "DevInfo");
    // Checked before the other requests, so a camera costs only this request beyond the login.
    if (!isNVR(devInfo))
        throw CameraManagementError::notAnNVR();

    NVRDiscovery discovery;
    discovery.name = string(devInfo, "name").value_or(QString());
    discovery.model = string(devInfo, "model").value_or(QString());
    discovery.firmware = string(devInfo, "firmVer").value_or(QString());
    discovery.apiPort = m_apiPort;

    // Channel status is required; unlike the ports and encoders, its failure ends discovery.
    const Json statusResult = co_await call(QStringLiteral("GetChannelstatus"));
    requireAlive(self);

    try {
        const Json portResult = co_await call(QStringLiteral("GetNetPort"));
        const Json netPort = objectOrEmpty(portResult, "NetPort");
        discovery.rtspPort = port(netPort, "rtspPort", kDefaultRTSPPort);
        discovery.mediaPort = port(netPort, "mediaPort", kDefaultMediaPort);
    } catch (const CameraManagementError &) {
        // Both ports keep their defaults.
    }
    requireAlive(self);

    // Entries without an integer channel are dropped; the rest keep the NVR's order.
    for (const Json *entry : objects(statusResult, "status")) {
        std::optional<NVRDiscovery::Channel> channel = discoveredChannel(*entry);
        if (!channel)
            continue;
        if (channel->online) {
            // One at a time; an offline channel costs no request.
            try {
                Json param = Json::object();
                param["channel"] = channel->index;
                const Json encResult = co_await call(QStringLiteral("GetEnc"), std::move(param));
                if (const Json *enc = object(encResult, "Enc"))
                    describeStreams(*channel, *enc);
            } catch (const CameraManagementError &) {
                // The channel keeps its defaults.
            }
            requireAlive(self);
        }
        // Offline channels are kept too, with default codecs and no summary lines.
        discovery.channels << std::move(*channel);
    }
    co_return discovery;
}

// ---- names and on-screen display ----

QCoro::Task<> ReolinkCameraAPI::renameChannel(qint64 channel, QString name)
{
    return inSession(&ReolinkCameraAPI::renameChannelInSession, channel, std::move(name));
}

QCoro::Task<> ReolinkCameraAPI::renameChannelInSession(qint64 channel, QString name)
{
    QPointer<ReolinkCameraAPI> self(this);
    Json get = Json::object();
    get["channel"] = channel;
    // The current OSD is read first, so SetOsd sends it back with only the name and channel
    // changed.
    const Json osdResult = co_await call(QStringLiteral("GetOsd"), std::move(get));
    requireAlive(self);
    Json set = Json::object();
    set["Osd"] = osdWithName(osdResult, channel, name);
    co_await call(QStringLiteral("SetOsd"), std::move(set));
    requireAlive(self);
    // The new name is confirmed through the channel status list; checkChannelName throws if the
    // device reports another name.
    const Json statusResult = co_await call(QStringLiteral("GetChannelstatus"));
    checkChannelName(statusResult, channel, name);
}

QCoro::Task<std::optional<OverlaySettings>> ReolinkCameraAPI::overlay()
{
    // The forms without a channel address channel 0.
    return overlay(0);
}

QCoro::Task<std::optional<OverlaySettings>> ReolinkCameraAPI::overlay(qint64 channel)
{
    return inSession(&ReolinkCameraAPI::overlayInSession, channel);
}

QCoro::Task<std::optional<OverlaySettings>> ReolinkCameraAPI::overlayInSession(qint64 channel)
{
    Json get = Json::object();
    get["channel"] = channel;
    Json osdResult;
    try {
        // Any CameraManagementError from GetOsd, whatever its kind, yields nothing here instead of
        // failing the operation.
        osdResult = co_await call(QStringLiteral("GetOsd"), std::move(get));
    } catch (const CameraManagementError &) {
        // A device without an OSD refuses the command: no overlay, not a failure.
        co_return std::nullopt;
    }
    co_return overlaySettings(osdResult);
}

QCoro::Task<> ReolinkCameraAPI::setOverlay(OverlaySettings settings)
{
    return setOverlay(settings, 0);
}

QCoro::Task<> ReolinkCameraAPI::setOverlay(OverlaySettings settings, qint64 channel)
{
    return inSession(&ReolinkCameraAPI::setOverlayInSession, settings, channel);
}

QCoro::Task<> ReolinkCameraAPI::setOverlayInSession(OverlaySettings settings, qint64 channel)
{
    QPointer<ReolinkCameraAPI> self(this);
    Json get = Json::object();
    get["channel"] = channel;
    // Read first, so the switches are written over the device's other OSD members.
    const Json osdResult = co_await call(QStringLiteral("GetOsd"), std::move(get));
    requireAlive(self);
    Json set = Json::object();
    set["Osd"] = osdWithSwitches(osdResult, channel, settings);
    co_await call(QStringLiteral("SetOsd"), std::move(set));
    requireAlive(self);
    // Called directly, because the session is already open. An empty read-back never equals the
    // settings, so it fails the check.
    const std::optional<OverlaySettings> readBack = co_await overlayInSession(channel);
    if (readBack != settings)
        throw CameraManagementError::verificationFailed(QStringLiteral("the on-screen display is unchanged"));
}

QCoro::Task<> ReolinkCameraAPI::rename(QString name)
{
    return inSession(&ReolinkCameraAPI::renameInSession, std::move(name));
}

QCoro::Task<> ReolinkCameraAPI::renameInSession(QString name)
{
    QPointer<ReolinkCameraAPI> self(this);
    Json devName = Json::object();
    devName["name"] = name.toStdString();
    Json set = Json::object();
    set["DevName"] = std::move(devName);
    // The device name is sent as DevName.name, then confirmed by reading DevInfo back.
    co_await call(QStringLiteral("SetDevName"), std::move(set));
    requireAlive(self);
    const Json devResult = co_await call(QStringLiteral("GetDevInfo"));
    checkDeviceName(devResult, name);
}

// ---- clock ----

QString ReolinkCameraAPI::describe(const Json &getTimeResult)
{
    // Missing members read as 0, so an empty result describes as zero-padded zeros at UTC+0:00.
    const Json time = objectOrEmpty(getTimeResult, "Time");
    const auto field
        = [&time](std::string_view key) { return static_cast<long long>(integer(time, key).value_or(0)); };
    // "timeZone" counts seconds west of UTC; the text shows the offset east.
    const long long west = field("timeZone");
    const bool eastOrZero = west <= 0;
    // Negating in unsigned arithmetic keeps the most negative offset from overflowing.
    const unsigned long long magnitude
        = west < 0 ? 0ULL - static_cast<unsigned long long>(west) : static_cast<unsigned long long>(west);
    // Example: timeZone -3600 gives UTC+1:00, 18000 gives UTC-5:00, and -19800 gives 19800 / 3600
    // = 5 hours and 1800 / 60 = 30 minutes, so UTC+5:30.
    const QString zone = QStringLiteral("UTC") + (eastOrZero ? u'+' : u'-')
        + QString::number(magnitude / 3600) + u':'
        + QStringLiteral("%1").arg(magnitude % 3600 / 60, 2, 10, QLatin1Char('0'));
    const bool dst = integer(objectOrEmpty(getTimeResult, "Dst"), "enable") == 1;
    return QString::asprintf("%04lld-%02lld-%02lld %02lld:%02lld:%02lld", field("year"), field("mon"),
                             field("day"), field("hour"), field("min"), field("sec"))
        + QStringLiteral(" (") + zone + (dst ? QStringLiteral(" +DST") : QString()) + u')';
}

QCoro::Task<ClockSyncReport> ReolinkCameraAPI::syncClock(QDateTime date, QTimeZone timeZone)
{
    return inSession(&ReolinkCameraAPI::syncClockInSession, std::move(date), std::move(timeZone));
}

QCoro::Task<ClockSyncReport> ReolinkCameraAPI::syncClockInSession(QDateTime date, QTimeZone timeZone)
{
    QPointer<ReolinkCameraAPI> self(this);
    // This first reading supplies the members that SetTime sends back unchanged, and the report's
    // text for the clock before the change.
    const Json first = co_await call(QStringLiteral("GetTime"));
    requireAlive(self);
    // The instant is used as given: the requests' own time is within the tolerance.
    const CameraClockFields fields(date, timeZone);

    // Starting from the device's own Time and Dst objects keeps any members not set below.
    Json time = objectOrEmpty(first, "Time");
    time["timeZone"] = fields.standardOffset;
    time["year"] = fields.local.year;
    time["mon"] = fields.local.month;
    time["day"] = fields.local.day;
    time["hour"] = fields.local.hour;
    time["min"] = fields.local.minute;
    time["sec"] = fields.local.second;
    Json dst = objectOrEmpty(first, "Dst");
    dst["enable"] = fields.observesDST ? 1 : 0;
    // A zone without daylight saving leaves the device's own shift as it was.
    if (fields.observesDST)
        dst["offset"] = fields.dstBias / 60;
    Json set = Json::object();
    set["Time"] = std::move(time);
    set["Dst"] = std::move(dst);
    // Time and Dst go to the device together in one request.
    co_await call(QStringLiteral("SetTime"), std::move(set));
    requireAlive(self);
    const Json readBack = co_await call(QStringLiteral("GetTime"));

    // Both wall clocks read as UTC, so their difference is that of the two clocks, whatever the
    // zone; a field missing from the read-back (-1) makes no date and fails.
    const Json backTime = objectOrEmpty(readBack, "Time");
    const auto field = [&backTime](std::string_view key) { return integer(backTime, key).value_or(-1); };
    const auto wallAsUTC = [](qint64 y, qint64 mo, qint64 d, qint64 h, qint64 mi, qint64 s) {
        // Values beyond int are rejected before the narrowing casts, which could otherwise turn an
        // out-of-range reading into a valid date.
        const auto fits = [](qint64 v) {
            return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
        };
        if (!fits(y) || !fits(mo) || !fits(d) || !fits(h) || !fits(mi) || !fits(s))
            return QDateTime();
        const QDate day { int(y), int(mo), int(d) };
        const QTime clock { int(h), int(mi), int(s) };
        return day.isValid() && clock.isValid() ? QDateTime(day, clock, Qt::UTC) : QDateTime();
    };
    const QDateTime shown
        = wallAsUTC(field("year"), field("mon"), field("day"), field("hour"), field("min"), field("sec"));
    const CameraClockFields::Wall &w = fields.local;
    const QDateTime expected = wallAsUTC(w.year, w.month, w.day, w.hour, w.minute, w.second);
    // The zone must match exactly as an integer; a missing timeZone fails the check.
    const bool zoneTaken = integer(backTime, "timeZone") == fields.standardOffset;
    // Example: a read-back 119 seconds ahead or behind passes and 121 fails; an invalid date on
    // either side also fails.
    const bool clockTaken
        = shown.isValid() && expected.isValid() && std::llabs(shown.secsTo(expected)) <= kClockTolerance;
    if (!zoneTaken || !clockTaken)
        throw CameraManagementError::verificationFailed(QStringLiteral("camera shows ") + describe(readBack)
                                                        + QStringLiteral(", expected ")
                                                        + fields.localDescription());
    // The report pairs the device clock before and after the change, as describe renders them.
    co_return ClockSyncReport { describe(first), describe(readBack) };
}

// ---- camera control ----

QCoro::Task<QList<CameraSettingID>> ReolinkCameraAPI::settingIDs(QString username, qint64 channel)
{
    return inSession(&ReolinkCameraAPI::settingIDsInSession, std::move(username), channel);
}

QCoro::Task<QList<CameraSettingID>> ReolinkCameraAPI::settingIDsInSession(QString username, qint64 channel)
{
    Json user = Json::object();
    user["userName"] = username.toStdString();
    Json param = Json::object();
    param["User"] = std::move(user);
    // The ability query names the user passed in, which need not be the logged-in user; a refused
    // token is renewed once.
    const Json result = co_await callRenewingLogin(QStringLiteral("GetAbility"), std::move(param));
    const QList<const Json *> abilities = channelAbilities(result);
    // A channel outside the ability list gives no settings instead of an error.
    if (channel < 0 || channel >= abilities.size())
        co_return QList<CameraSettingID>();
    co_return ReolinkPTZTables::settingIDs(*abilities.at(channel));
}

QCoro::Task<QMap<qint64, PTZFeatures>> ReolinkCameraAPI::ptzFeatures(QString username)
{
    return inSession(&ReolinkCameraAPI::ptzFeaturesInSession, std::move(username));
}

QCoro::Task<QMap<qint64, PTZFeatures>> ReolinkCameraAPI::ptzFeaturesInSession(QString username)
{
    Json user = Json::object();
    user["userName"] = username.toStdString();
    Json param = Json::object();
    param["User"] = std::move(user);
    const Json result = co_await callRenewingLogin(QStringLiteral("GetAbility"), std::move(param));
    QMap<qint64, PTZFeatures> features;
    const QList<const Json *> abilities = channelAbilities(result);
    // The keys are positions in abilityChn, counting from 0.
    for (qsizetype index = 0; index < abilities.size(); ++index)
        features.insert(index, ReolinkPTZTables::features(*abilities.at(index)));
    co_return features;
}

QCoro::Task<QList<CameraSetting>> ReolinkCameraAPI::cameraSettings(qint64 channel, QList<CameraSettingID> ids)
{
    return inSession(&ReolinkCameraAPI::cameraSettingsInSession, channel, std::move(ids));
}

QCoro::Task<QList<CameraSetting>> ReolinkCameraAPI::cameraSettingsInSession(qint64 channel,
                                                                            QList<CameraSettingID> ids)
{
    QPointer<ReolinkCameraAPI> self(this);
    ReolinkPTZTables::Replies replies;
    // One after another: a read already answered usably is not sent again, one whose answer was
    // unusable is asked again for a later id.
    for (const CameraSettingID id : ids) {
        const std::optional<ReolinkPTZTables::Read> read = ReolinkPTZTables::settingRead(id);
        // A command already in replies was answered usably; ids without a read, and repeats of an
        // answered command, send nothing.
        if (!read || replies.count(read->command))
            continue;
        try {
            const Json result = co_await callRenewingLogin(read->command, channelParam(channel));
            // Only a present answer object is stored, so an unusable answer leaves the command
            // free to be asked again.
            if (const Json *answer = object(result, read->key))
                replies[read->command] = *answer;
        } catch (const CertificateMismatchError &) {
            // A device showing another certificate is never hidden behind a missing setting.
            throw;
        } catch (const std::exception &) {
            // Settings are optional information: a refused or failed read, even an expired login
            // the renewal could not mend, only leaves its settings out.
            qCDebug(logReolinkHTTP).noquote() << m_host << read->command << "- read skipped";
        }
        // Checked after each read, whether it succeeded or was skipped.
        requireAlive(self);
    }
    QList<CameraSetting> settings;
    for (const CameraSettingID id : ids) {
        // Settings follow the order of ids, and any id for which setting() gives nothing is left
        // out.
        if (std::optional<CameraSetting> setting = ReolinkPTZTables::setting(id, replies))
            settings << std::move(*setting);
    }
    co_return settings;
}

QCoro::Task<> ReolinkCameraAPI::changeSetting(qint64 channel, CameraSettingID id, CameraSetting::Value value)
{
    // Asked before the session opens: what cannot be written costs no login.
    std::optional<ReolinkPTZTables::Write> write = ReolinkPTZTables::settingChange(channel, id, value);
    if (!write)
        throw CameraManagementError::notSupported();
    // The command and parameter come from the write computed above and are moved into the session.
    co_await inSession(&ReolinkCameraAPI::sendInSession, std::move(write->command), std::move(write->param));
}

QCoro::Task<> ReolinkCameraAPI::sendInSession(QString command, Json param)
{
    // The answer's content is not used; only success or failure reaches the caller.
    co_await callRenewingLogin(std::move(command), std::move(param));
}

QCoro::Task<QList<PTZPreset>> ReolinkCameraAPI::ptzPresets(qint64 channel)
{
    return inSession(&ReolinkCameraAPI::ptzPresetsInSession, channel);
}

QCoro::Task<QList<PTZPreset>> ReolinkCameraAPI::ptzPresetsInSession(qint64 channel)
{
    const Json result = co_await callRenewingLogin(QStringLiteral("GetPtzPreset"), channelParam(channel));
    co_return presetsInUse(result);
}

QCoro::Task<std::optional<qint64>> ReolinkCameraAPI::ptzFreePresetID(qint64 channel)
{
    return inSession(&ReolinkCameraAPI::ptzFreePresetIDInSession, channel);
}

QCoro::Task<std::optional<qint64>> ReolinkCameraAPI::ptzFreePresetIDInSession(qint64 channel)
{
    const Json result = co_await callRenewingLogin(QStringLiteral("GetPtzPreset"), channelParam(channel));
    co_return freePresetID(result);
}

QCoro::Task<> ReolinkCameraAPI::ptzSetPreset(qint64 channel, qint64 id, QString name, bool enabled)
{
    // The whole preset is built before the session opens, with enabled sent as 1 or 0.
    Json preset = Json::object();
    preset["channel"] = channel;
    preset["enable"] = enabled ? 1 : 0;
    preset["id"] = id;
    preset["name"] = name.toStdString();
    Json param = Json::object();
    param["PtzPreset"] = std::move(preset);
    return inSession(&ReolinkCameraAPI::sendInSession, QStringLiteral("SetPtzPreset"), std::move(param));
}

QCoro::Task<> ReolinkCameraAPI::ptzControl(qint64 channel, QString op, std::optional<qint64> presetID,
                                           std::optional<qint64> speed)
{
    Json param = channelParam(channel);
    param["op"] = op.toStdString();
    // id and speed are added only when given.
    if (presetID)
        param["id"] = *presetID;
    if (speed)
        param["speed"] = *speed;
    return inSession(&ReolinkCameraAPI::sendInSession, QStringLiteral("PtzCtrl"), std::move(param));
}

QCoro::Task<PTZLens> ReolinkCameraAPI::ptzLens(qint64 channel)
{
    return inSession(&ReolinkCameraAPI::ptzLensInSession, channel);
}

QCoro::Task<PTZLens> ReolinkCameraAPI::ptzLensInSession(qint64 channel)
{
    // Action 1 asks the device to add the ranges of the positions.
    const Json result = co_await callRenewingLogin(QStringLiteral("GetZoomFocus"), channelParam(channel), 1);
    co_return lens(result);
}

QCoro::Task<> ReolinkCameraAPI::ptzSetLens(qint64 channel, PTZLensAxis axis, qint64 position)
{
    Json zoomFocus = channelParam(channel);
    // The axis picks the op: ZoomPos for zoom, FocusPos for the other axis.
    zoomFocus["op"] = axis == PTZLensAxis::zoom ? "ZoomPos" : "FocusPos";
    zoomFocus["pos"] = position;
    Json param = Json::object();
    param["ZoomFocus"] = std::move(zoomFocus);
    return inSession(&ReolinkCameraAPI::sendInSession, QStringLiteral("StartZoomFocus"), std::move(param));
}

PTZLens ReolinkCameraAPI::lens(const Json &zoomFocusResult)
{
    // The current positions and the ranges sit in separate objects of the answer: ZoomFocus and
    // range.ZoomFocus.
    const Json *current = object(zoomFocusResult, "ZoomFocus");
    const Json *range = object(zoomFocusResult, "range");
    const Json *bounds = range ? object(*range, "ZoomFocus") : nullptr;
    // Positions go into int: a device integer beyond it is read as mistyped.
    const auto smallInteger = [](const Json *holder, std::string_view key) -> std::optional<int> {
        const std::optional<qint64> value = holder ? integer(*holder, key) : std::nullopt;
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(*value);
    };
    const auto position = [&](std::string_view axis) -> std::optional<PTZLensPosition> {
        const Json *now = current ? object(*current, axis) : nullptr;
        const Json *axisBounds = bounds ? object(*bounds, axis) : nullptr;
        const Json *pos = axisBounds ? object(*axisBounds, "pos") : nullptr;
        const std::optional<int> value = smallInteger(now, "pos");
        const std::optional<int> min = smallInteger(pos, "min");
        const std::optional<int> max = smallInteger(pos, "max");
        // An axis needs its position and a range with min below max; for example, min 0 and max 0
        // give nothing for that axis, and the other axis is read on its own.
        if (!value || !min || !max || *min >= *max)
            return std::nullopt;
        // A position outside its range is clamped, so 40 with a range of 0 to 32 reads as 32.
        return PTZLensPosition { std::clamp(*value, *min, *max), { *min, *max } };
    };
    return PTZLens { position("zoom"), position("focus") };
}

// ---- recordings ----

QCoro::Task<QTimeZone> ReolinkCameraAPI::deviceTimeZone()
{
    return inSession(&ReolinkCameraAPI::deviceTimeZoneInSession);
}

QCoro::Task<QTimeZone> ReolinkCameraAPI::deviceTimeZoneInSession()
{
    const Json result = co_await call(QStringLiteral("GetTime"));
    co_return reolink::recorderZone(result);
}

QCoro::Task<Json> ReolinkCameraAPI::searchInSession(Json param)
{
    // Search uses the plain call, so a refused token is not renewed here, unlike the settings and
    // PTZ commands.
    co_return co_await call(QStringLiteral("Search"), std::move(param));
}

QCoro::Task<QSet<int>> ReolinkCameraAPI::recordingDays(qint64 channel, int year, int month)
{
    const Json result
        = co_await inSession(&ReolinkCameraAPI::searchInSession, reolink::daysSearch(channel, year, month));
    // The result is parsed after the session has closed, because parsing sends no request.
    co_return reolink::recordingDays(result);
}

QCoro::Task<QList<ReolinkCameraAPI::RecordingFile>>
ReolinkCameraAPI::recordingFiles(qint64 channel, int year, int month, int day, ReplayStream stream)
{
    const Json result = co_await inSession(&ReolinkCameraAPI::searchInSession,
                                           reolink::filesSearch(channel, year, month, day, stream));
    co_return reolink::recordingFiles(result);
}

} // namespace daze
