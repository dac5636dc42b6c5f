/*
 * Implements the Lumora NVR client's requests and its pure answer readers. Each public operation
 * copies the client into a free coroutine, so that coroutine frame owns the host, the token and
 * the shared transport pointer until it ends. The operations call checked(), which calls send(),
 * which builds the URL with address() and hands the request to the transport. checked() turns each
 * non-2xx status into a LumoraNVRError, and the static readers then take the body apart with the
 * file-local helpers. liveEvents skips send() and asks the transport for a line stream instead.
 */
#include "Protocols/Lumora/LumoraNVRAPI.h"

#include "Base/WorkerTask.h"

#include "Base/Clock.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Lumora/LumoraJsonReading.h"
#include "Protocols/Lumora/LumoraLog.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTimestamp.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include <QFile>
#include <QSysInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace daze {

namespace {

using lumora::member;
using lumora::text;
using lumora::texts;

// ---- reading members ----

std::optional<bool> boolean(const Json &object, const char *key)
{
    // A missing member and a non-boolean member both give nullopt, so a callers' value_or default
    // covers a string "true" as well as an absent key.
    const Json *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

// An integer is an exactly integral number in the 64-bit range: 8443.0 is one, "8443" is not.
std::optional<qint64> integer(const Json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    // An unsigned value above the qint64 maximum is refused here instead of being converted to a
    // different number.
    if (value.is_number_unsigned()) {
        const std::uint64_t n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(n);
    }
    // For example, 8443.5 truncates to 8443, which differs, so it is refused; 1e19 fails the upper
    // bound; NaN and infinities fail isfinite.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0
            || d >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(d);
    }
    return std::nullopt;
}

// Any JSON number taken as a 64-bit identifier, a fraction cut off; one outside the 64-bit
// range is no number (converting it would be undefined).
std::optional<qint64> identifier(const Json &value)
{
    // Unlike integer(), a fraction is cut, not refused: 42.9 gives 42 and -3.7 gives -3. The range
    // test applies to the truncated value. Non-numbers reach integer() and give nullopt.
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(d);
    }
    return integer(value);
}

std::optional<QDateTime> timestamp(const Json &object, const char *key)
{
    // Only a text member is read, so an epoch given as a number counts as missing; the parsing and
    // any rejection belong to LumoraTimestamp::read.
    const std::optional<QString> value = text(object, key);
    if (!value)
        return std::nullopt;
    return LumoraTimestamp::read(*value);
}

Json parse(const QByteArray &body)
{
    // Only the JSON decoding failure becomes malformedResponse("not JSON"); any other exception
    // from parseJson passes through unchanged.
    try {
        return parseJson(body);
    } catch (const JSONDecodingError &) {
        throw LumoraNVRError::malformedResponse(QStringLiteral("not JSON"));
    }
}

const Json &listOfObjects(const Json &object, const char *key)
{
    // All or nothing: one non-object element fails the whole answer instead of being skipped, so
    // callers need not check the entries' types. The returned reference points into `object`,
    // which must outlive its use.
    const Json *list = member(object, key);
    if (!list || !list->is_array())
        throw LumoraNVRError::malformedResponse(QStringLiteral("no \"%1\" list").arg(QLatin1String(key)));
    for (const Json &element : *list) {
        if (!element.is_object())
            throw LumoraNVRError::malformedResponse(
                QStringLiteral("\"%1\" holds a non-object").arg(QLatin1String(key)));
    }
    return *list;
}

// ---- building requests ----

// Blanks and control characters have no place in an address.
bool holdsBlankOrControl(const QString &value)
{
    for (const QChar c : value) {
        // isSpace also matches non-ASCII blanks, and Other_Format matches invisible characters
        // such as zero-width ones.
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

bool isUsableSegment(const QString &segment)
{
    // "." and ".." would let the path resolve to another place under the host, and an empty
    // segment would produce "//".
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..")
        && !holdsBlankOrControl(segment);
}

LumoraNVRError badAddress()
{
    // An unusable address is reported as an unreachable server, not as a malformed answer;
    // liveEventsOf rewraps it as malformedResponse.
    return LumoraNVRError::unreachable(QStringLiteral("bad address"));
}

QByteArray writeBody(const Json &body)
{
    // Runs before anything is sent. dump() can throw a Json::exception, for instance on text that
    // is not valid UTF-8, and that becomes a non-retryable daze::Error.
    if (!body.is_object())
        throw Error(QStringLiteral("The request to the NVR could not be written."), Error::Retry::pointless,
                    QStringLiteral("body is not a JSON object"));
    try {
        return QByteArray::fromStdString(body.dump());
    } catch (const Json::exception &failure) {
        throw Error(QStringLiteral("The request to the NVR could not be written."), Error::Retry::pointless,
                    QString::fromUtf8(failure.what()));
    }
}

// ---- the operations, each on its own copy of the client ----

QCoro::Task<HTTPResponse> sendOf(LumoraNVRAPI api, QByteArray method, QStringList segments,
                                 std::optional<Json> body, bool authorized, QUrlQuery query,
                                 std::shared_ptr<const Cancellation> cancellation)
{
    // address() runs first, so a bad host or segment throws before any header is built or the
    // transport is touched.
    HTTPRequest request(api.address(segments, query));
    request.method = method;
    request.cancellation = std::move(cancellation);
    request.headers.append(qMakePair(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")));
    if (body) {
        request.body = writeBody(*body);
        request.headers.append(
            qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")));
    }
    // loginOf passes false, so a token the client already holds does not go along with a password.
    // When `authorized` is true but there is no token, the request is sent without the header.
    if (authorized && api.token)
        request.headers.append(
            qMakePair(QByteArrayLiteral("Authorization"), "Bearer " + api.token->toUtf8()));
    // `api` is a by-value parameter, so the transport pointer stays alive in this frame until the
    // exchange completes.
    co_return co_await api.transport->send(std::move(request));
}

QCoro::Task<HTTPResponse> checkedOf(LumoraNVRAPI api, QByteArray method, QStringList segments,
                                    std::optional<Json> body, bool authorized, QUrlQuery query,
                                    std::shared_ptr<const Cancellation> cancellation)
{
    // The context names the method, safeAddress's form of the address and only the first path
    // segment, e.g. "POST … /api/v1/login". It leaves out the camera ids, the later segments and
    // the query. Calling address() here also means a bad address throws unreachable before send()
    // starts.
    const QString context = QString::fromLatin1(method) + u' '
        + HTTPTransportError::safeAddress(api.address(segments)) + QStringLiteral("/api/v1/")
        + segments.value(0);
    HTTPResponse response
        = co_await api.send(method, segments, std::move(body), authorized, query, std::move(cancellation));
    if (response.status >= 200 && response.status <= 299)
        co_return response;
    const QString message = LumoraNVRAPI::errorMessage(response.body);
    // The 403 test depends on the server's wording. A 403 whose error text lacks "password" in any
    // case falls through to refused.
    if (response.status == 403 && message.contains(QLatin1String("password"), Qt::CaseInsensitive))
        throw LumoraNVRError::mustChangePassword(context);
    if (response.status == 401)
        throw LumoraNVRError::unauthorized(context);
    // Every other status becomes refused with the server's cut error text. That includes a 3xx,
    // since the response is judged as it arrives.
    throw LumoraNVRError::refused(response.status, message,
                                  context + QStringLiteral(" answered %1").arg(response.status));
}

// g++ 12 cannot keep a braced list alive across a suspension: every segment list is a local.

QCoro::Task<LumoraNVRAPI::Info> infoOf(LumoraNVRAPI api)
{
    const QStringList segments { QStringLiteral("info") };
    // Sent as authorized even before sign-in: with no token, sendOf simply adds no header.
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true);
    co_return LumoraNVRAPI::readInfo(response.body);
}

QCoro::Task<QList<LumoraNVRAPI::Camera>> camerasOf(LumoraNVRAPI api)
{
    const QStringList segments { QStringLiteral("cameras") };
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true);
    co_return LumoraNVRAPI::readCameras(response.body);
}

QCoro::Task<LumoraNVRAPI::Login> loginOf(LumoraNVRAPI api, QString username, QString password)
{
    // Member order as the server documents it.
    Json body = Json::object();
    // toStdString yields UTF-8; writeBody checks the result when it dumps.
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    const QStringList segments { QStringLiteral("login") };
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("POST"), segments, std::move(body), false);
    // The typed username is passed so that readLogin can fall back to it when the answer's user
    // has no "username".
    co_return LumoraNVRAPI::readLogin(response.body, username);
}

QCoro::Task<> logoutOf(LumoraNVRAPI api)
{
    const QStringList segments { QStringLiteral("logout") };
    try {
        // Uses send(), not checked(): the status is ignored, so a 401 for an already expired
        // session does not fail. Only the exception's text is logged.
        co_await api.send(QByteArrayLiteral("POST"), segments, std::nullopt, true);
    } catch (const std::exception &failure) {
        // Signing out is a courtesy; the session ends on the server's own time otherwise.
        qCDebug(logLumora) << "sign-out failed:" << failure.what();
    }
}

QCoro::Task<QString> createTokenOf(LumoraNVRAPI api, QString name)
{
    Json body = Json::object();
    body["name"] = name.toStdString();
    const QStringList segments { QStringLiteral("tokens") };
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("POST"), segments, std::move(body), true);
    co_return LumoraNVRAPI::readToken(response.body);
}

QUrlQuery rangeQuery(const QList<std::pair<QString, QString>> &leading, const QDateTime &from,
                     const QDateTime &to)
{
    // The leading items come first, in the order given, then "from" and "to".
    QUrlQuery query;
    // Values go in encoded, so "&", "=" or "#" in one stay inside it.
    for (const auto &[key, value] : leading)
        query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    // For example, from = 1000.750 s and to = 1005.250 s since the epoch give from=1000 and
    // to=1006, so the asked range is covered whole.
    query.addQueryItem(QStringLiteral("from"), QString::number(LumoraNVRAPI::rangeStart(from)));
    query.addQueryItem(QStringLiteral("to"), QString::number(LumoraNVRAPI::rangeEnd(to)));
    return query;
}

QCoro::Task<QList<LumoraNVRAPI::Span>> recordingsOf(LumoraNVRAPI api, QString cameraID, QString stream,
                                                    QDateTime from, QDateTime to)
{
    // The stream goes into the query, not the path, so address() would never check it; it is
    // tested here by the same rule as a segment.
    if (!isUsableSegment(stream))
        throw badAddress();
    // The camera id is checked by address() when checked() builds the request.
    const QStringList segments { QStringLiteral("cameras"), cameraID, QStringLiteral("recordings") };
    const QList<std::pair<QString, QString>> leading { { QStringLiteral("stream"), stream } };
    const QUrlQuery query = rangeQuery(leading, from, to);
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true, query);
    co_return LumoraNVRAPI::readSpans(response.body);
}

QCoro::Task<QList<LumoraNVRAPI::Event>> eventsOf(LumoraNVRAPI api, QString cameraID, QDateTime from,
                                                 QDateTime to)
{
    const QStringList segments { QStringLiteral("cameras"), cameraID, QStringLiteral("events") };
    const QUrlQuery query = rangeQuery({}, from, to);
    const HTTPResponse response
        = co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true, query);
    // A busy camera lists ten thousand events a day and more: read them off the main thread,
    // which would otherwise stop for a quarter of a second per camera. (The work is named: a
    // temporary carried across a co_await is destroyed twice by this compiler.)
    auto read = [body = response.body] { return LumoraNVRAPI::readEvents(body); };
    // The body is captured by value in the lambda, so the worker thread reads its own copy of the
    // bytes.
    QCoro::Task<QList<LumoraNVRAPI::Event>> reading = onWorkerThread(std::move(read));
    co_return co_await reading;
}

QCoro::Task<QByteArray> snapshotOf(LumoraNVRAPI api, QString cameraID, qint64 eventID,
                                   std::shared_ptr<const Cancellation> cancellation)
{
    // QString::number turns a negative id into a segment like "-5", which isUsableSegment accepts.
    const QStringList segments { QStringLiteral("cameras"), cameraID, QStringLiteral("events"),
                                 QString::number(eventID), QStringLiteral("snapshot") };
    const HTTPResponse response = co_await api.checked(QByteArrayLiteral("GET"), segments, std::nullopt, true,
                                                       {}, std::move(cancellation));
    // Returned without looking at the content type or the size; any 2xx body counts as the image.
    co_return response.body;
}

QCoro::Task<std::unique_ptr<LumoraLiveEvents>> liveEventsOf(LumoraNVRAPI api,
                                                            std::shared_ptr<const Cancellation> cancellation)
{
    const QStringList segments { QStringLiteral("events"), QStringLiteral("stream") };
    // Built by hand instead of through send(): it needs the event-stream Accept header, its own
    // 60-second timeout, and the transport's lines() rather than a whole body.
    HTTPRequest request;
    try {
        // Rewrapped so that this operation fails on a bad address with malformedResponse rather
        // than unreachable.
        request.url = api.address(segments);
    } catch (const LumoraNVRError &) {
        throw LumoraNVRError::malformedResponse(QStringLiteral("no address for the event stream"));
    }
    request.timeout = std::chrono::milliseconds(60'000);
    request.headers.append(qMakePair(QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")));
    // The stream always counts as authorized: the token is sent whenever one is held.
    if (api.token)
        request.headers.append(
            qMakePair(QByteArrayLiteral("Authorization"), "Bearer " + api.token->toUtf8()));
    const QString context = QStringLiteral("GET ") + HTTPTransportError::safeAddress(request.url)
        + QStringLiteral("/api/v1/events");
    LumoraLines answer = co_await api.transport->lines(std::move(request), std::move(cancellation));
    // A 200 is not enough on its own; a 200 without a stream falls through to refused(200).
    if (answer.status == 200 && answer.stream)
        co_return std::make_unique<LumoraLiveEvents>(std::move(answer.stream));
    // Dropping the line stream (on the way out) ends the download unread.
    if (answer.status == 401)
        throw LumoraNVRError::unauthorized(context);
    throw LumoraNVRError::refused(answer.status, QString(),
                                  context + QStringLiteral(" answered %1").arg(answer.status));
}

} // namespace

LumoraNVRAPI::LumoraNVRAPI(QString host_, quint16 port_, std::optional<QString> token_, const QString &pin)
    : LumoraNVRAPI(std::move(host_), port_, std::move(token_), PinnedHTTPSTransport::shared(pin))
{ }

LumoraNVRAPI::LumoraNVRAPI(QString host_, quint16 port_, std::optional<QString> token_,
                           std::shared_ptr<LumoraNVRTransport> transport_)
    : host(std::move(host_))
    , port(port_)
    , token(std::move(token_))
    , transport(std::move(transport_))
{ }

QString LumoraNVRAPI::hostPart(const QString &host)
{
    // A colon marks an IPv6 literal: "::1" becomes "[::1]", while "[::1]" and "nvr.local" stay as
    // they are. A typed "nvr.local:8443" becomes "[nvr.local:8443]", which address()'s strict
    // parse then refuses.
    if (!host.contains(u':') || host.startsWith(u'['))
        return host;
    return u'[' + host + u']';
}

QUrl LumoraNVRAPI::address(const QStringList &segments, const QUrlQuery &query) const
{
    // Characters that would end or move the authority part: refused outright, so the address
    // can only name this host and port.
    static const QString authorityBreakers = QStringLiteral("/?#@\\");
    // "@" could put a user part in front of the host, and "/", "?", "#" or "\" could end the
    // authority early.
    if (host.isEmpty() || holdsBlankOrControl(host)
        || std::any_of(host.begin(), host.end(), [](QChar c) { return authorityBreakers.contains(c); }))
        throw badAddress();
    QString path;
    for (const QString &segment : segments) {
        if (!isUsableSegment(segment))
            throw badAddress();
        if (!path.isEmpty())
            path.append(u'/');
        // toPercentEncoding leaves only unreserved characters, so a camera id "a/b?c" becomes
        // "a%2Fb%3Fc", still one segment.
        path.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    }
    QUrl url(QStringLiteral("https://") + hostPart(host) + u':' + QString::number(port)
                 + QStringLiteral("/api/v1/") + path,
             QUrl::StrictMode);
    // Re-checks the parsed result. An invalid URL, an empty host or a port that comes out
    // different from `port` is refused.
    if (!url.isValid() || url.host().isEmpty() || url.port() != port)
        throw badAddress();
    // The query is added after validation. Its values were already encoded by rangeQuery.
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QCoro::Task<HTTPResponse> LumoraNVRAPI::send(QByteArray method, QStringList segments,
                                             std::optional<Json> body, bool authorized, QUrlQuery query,
                                             std::shared_ptr<const Cancellation> cancellation) const
{
    // Passes a copy of *this into the coroutine; the same pattern holds for every operation below.
    return sendOf(*this, std::move(method), std::move(segments), std::move(body), authorized,
                  std::move(query), std::move(cancellation));
}

QCoro::Task<HTTPResponse> LumoraNVRAPI::checked(QByteArray method, QStringList segments,
                                                std::optional<Json> body, bool authorized, QUrlQuery query,
                                                std::shared_ptr<const Cancellation> cancellation) const
{
    return checkedOf(*this, std::move(method), std::move(segments), std::move(body), authorized,
                     std::move(query), std::move(cancellation));
}

QCoro::Task<LumoraNVRAPI::Info> LumoraNVRAPI::info() const
{
    return infoOf(*this);
}

QCoro::Task<QList<LumoraNVRAPI::Camera>> LumoraNVRAPI::cameras() const
{
    return camerasOf(*this);
}

QCoro::Task<LumoraNVRAPI::Login> LumoraNVRAPI::login(QString username, QString password) const
{
    return loginOf(*this, std::move(username), std::move(password));
}

QCoro::Task<> LumoraNVRAPI::logout() const
{
    return logoutOf(*this);
}

QCoro::Task<QString> LumoraNVRAPI::createToken(QString name) const
{
    return createTokenOf(*this, std::move(name));
}

QCoro::Task<QList<LumoraNVRAPI::Span>> LumoraNVRAPI::recordings(QString cameraID, QString stream,
                                                                QDateTime from, QDateTime to) const
{
    return recordingsOf(*this, std::move(cameraID), std::move(stream), std::move(from), std::move(to));
}

QCoro::Task<QList<LumoraNVRAPI::Event>> LumoraNVRAPI::events(QString cameraID, QDateTime from,
                                                             QDateTime to) const
{
    return eventsOf(*this, std::move(cameraID), std::move(from), std::move(to));
}

QCoro::Task<QByteArray> LumoraNVRAPI::snapshot(QString cameraID, qint64 eventID,
                                               std::shared_ptr<const Cancellation> cancellation) const
{
    return snapshotOf(*this, std::move(cameraID), eventID, std::move(cancellation));
}

QCoro::Task<std::unique_ptr<LumoraLiveEvents>>
LumoraNVRAPI::liveEvents(std::shared_ptr<const Cancellation> cancellation) const
{
    return liveEventsOf(*this, std::move(cancellation));
}

// ---- readers ----

std::optional<LumoraNVRAPI::Camera> LumoraNVRAPI::camera(const Json &object)
{
    const std::optional<QString> id = text(object, "id");
    // An object without a usable id gives nothing, and readCameras then skips it rather than
    // failing.
    if (!id || id->isEmpty())
        return std::nullopt;
    Camera camera;
    camera.id = *id;
    // An empty name would leave a nameless row in every list; the identifier names it instead.
    camera.name = text(object, "name").value_or(QString());
    if (camera.name.isEmpty())
        camera.name = *id;
    // A missing or non-boolean "enabled" counts as enabled.
    camera.enabled = boolean(object, "enabled").value_or(true);
    // The "streams" list decides when there is one; "sub_url" is the older way to say it.
    if (const std::optional<QStringList> streams = texts(object, "streams"))
        camera.hasSubStream = streams->contains(QStringLiteral("sub"));
    else
        camera.hasSubStream = !text(object, "sub_url").value_or(QString()).isEmpty();

    const Json *status = member(object, "status");
    const Json *entries = status ? member(*status, "streams") : nullptr;
    // A single non-object entry leaves state and codecs empty for the whole camera, not just for
    // that entry.
    if (entries && entries->is_array() && !entries->empty()
        && std::all_of(entries->begin(), entries->end(),
                       [](const Json &entry) { return entry.is_object(); })) {
        // The first entry is kept unless one names stream "main". With
        // [{stream:"sub"},{stream:"main",state:"ok"}], state becomes "ok".
        const Json *chosen = &entries->front();
        for (const Json &entry : *entries) {
            if (text(entry, "stream") == QStringLiteral("main")) {
                chosen = &entry;
                break;
            }
        }
        camera.state = text(*chosen, "state");
        camera.codecs = texts(*chosen, "codecs").value_or(QStringList());
    }
    camera.vendor = text(object, "vendor").value_or(QString());
    camera.model = text(object, "model").value_or(QString());
    return camera;
}

LumoraNVRAPI::Info LumoraNVRAPI::readInfo(const QByteArray &body)
{
    const Json answer = parse(body);
    const Json *port = member(answer, "rtsps_port");
    // integer() takes 8443 and 8443.0 but not "8443". The range test below then refuses -1 and
    // 70000; 0 is accepted.
    const std::optional<qint64> rtspsPort = port ? integer(*port) : std::nullopt;
    if (!rtspsPort || *rtspsPort < 0 || *rtspsPort > 65535)
        throw LumoraNVRError::malformedResponse(QStringLiteral("info without a usable \"rtsps_port\""));
    // Version and fingerprint stay nullopt when they are missing or not text.
    return Info { text(answer, "version"), quint16(*rtspsPort), text(answer, "tls_fingerprint") };
}

QList<LumoraNVRAPI::Camera> LumoraNVRAPI::readCameras(const QByteArray &body)
{
    const Json answer = parse(body);
    // The top level must be a list. A non-object element fails the whole answer, while an object
    // without an id is only skipped.
    if (!answer.is_array())
        throw LumoraNVRError::malformedResponse(QStringLiteral("cameras: not a list"));
    QList<Camera> result;
    for (const Json &element : answer) {
        if (!element.is_object())
            throw LumoraNVRError::malformedResponse(QStringLiteral("cameras: a non-object"));
        if (std::optional<Camera> found = camera(element))
            result.append(std::move(*found));
    }
    return result;
}

LumoraNVRAPI::Login LumoraNVRAPI::readLogin(const QByteArray &body, const QString &sentUsername)
{
    const Json answer = parse(body);
    const std::optional<QString> token = text(answer, "token");
    const Json *user = member(answer, "user");
    // The token may be empty text here, unlike in readToken. The user's other members fall back to
    // the typed name, an empty role and false.
    if (!token || !user || !user->is_object())
        throw LumoraNVRError::malformedResponse(QStringLiteral("login without \"token\" or \"user\""));
    return Login { *token, text(*user, "username").value_or(sentUsername),
                   text(*user, "role").value_or(QString()),
                   boolean(*user, "must_change_password").value_or(false) };
}

QString LumoraNVRAPI::readToken(const QByteArray &body)
{
    const std::optional<QString> token = text(parse(body), "token");
    // An empty token counts as missing.
    if (!token || token->isEmpty())
        throw LumoraNVRError::malformedResponse(QStringLiteral("tokens without a \"token\""));
    return *token;
}

QList<LumoraNVRAPI::Span> LumoraNVRAPI::readSpans(const QByteArray &body)
{
    const Json answer = parse(body);
    QList<Span> result;
    for (const Json &entry : listOfObjects(answer, "spans")) {
        const std::optional<QDateTime> start = timestamp(entry, "start");
        const std::optional<QDateTime> end = timestamp(entry, "end");
        // Spans with a missing or unreadable time, or with end before start, are dropped one by
        // one. A span whose start equals its end is kept.
        if (!start || !end || *end < *start)
            continue;
        result.append(Span { *start, *end });
    }
    return result;
}

QList<LumoraNVRAPI::Event> LumoraNVRAPI::readEvents(const QByteArray &body)
{
    const Json answer = parse(body);
    QList<Event> result;
    for (const Json &entry : listOfObjects(answer, "events")) {
        const std::optional<QString> kind = text(entry, "kind");
        const std::optional<QDateTime> start = timestamp(entry, "start");
        // Entries without a kind or a start are dropped. A missing or unreadable "id" becomes 0,
        // which marks an event with no id. This runs on a worker thread through eventsOf and
        // touches only its argument.
        if (!kind || !start)
            continue;
        const Json *id = member(entry, "id");
        result.append(Event { *kind, *start, timestamp(entry, "end"), id ? identifier(*id).value_or(0) : 0,
                              boolean(entry, "snapshot").value_or(false) });
    }
    return result;
}

std::optional<LumoraNVRAPI::LiveEvent> LumoraNVRAPI::liveEvent(const QString &payload)
{
    Json object;
    try {
        object = parseJson(payload.toUtf8());
    } catch (const JSONDecodingError &) {
        return std::nullopt;
    }
    if (!object.is_object())
        return std::nullopt;
    const Json *id = member(object, "id");
    // The id must be a JSON number, so a string "42" makes the payload unreadable. identifier()
    // then cuts a fraction and gives nothing for a number outside 64 bits.
    if (!id || !id->is_number())
        return std::nullopt;
    const std::optional<qint64> number = identifier(*id);
    const std::optional<QString> camera = text(object, "camera");
    const std::optional<QString> kind = text(object, "kind");
    const std::optional<QDateTime> start = timestamp(object, "start");
    if (!number || !camera || !kind || !start)
        return std::nullopt;
    return LiveEvent { *number, *camera, *kind, *start, timestamp(object, "end") };
}

QString LumoraNVRAPI::errorMessage(const QByteArray &body)
{
    try {
        // A body that is not an object or has no text "error" gives an empty string, as does a
        // body that is not JSON.
        return text(parseJson(body), "error").value_or(QString()).left(LumoraNVRError::kMaxMessageLength);
    } catch (const JSONDecodingError &) {
        return {};
    }
}

qint64 LumoraNVRAPI::rangeStart(const QDateTime &time)
{
    // For times before the epoch, cutting toward zero moves the start later: -1500 ms gives -1,
    // not -2.
    return time.toMSecsSinceEpoch() / 1000; // toward zero
}

qint64 LumoraNVRAPI::rangeEnd(const QDateTime &time)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    // A true ceiling for both signs: 1005250 ms gives 1006 and 1005000 ms gives 1005. For -1500 ms
    // the remainder is -500, so the result stays -1.
    return ms / 1000 + (ms % 1000 > 0 ? 1 : 0);
}

// ---- the device token's name ----

QString LumoraNVRAPI::deviceTokenName(const QByteArray &machineInfo, const QString &hostName)
{
    // machine-info(5): shell-style KEY=VALUE lines; the value may be quoted.
    QString pretty;
    // Every PRETTY_HOSTNAME line overwrites `pretty`, so the last one wins, even when its value is
    // empty.
    for (const QByteArray &rawLine : machineInfo.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME="))
            continue;
        QByteArray value = line.mid(int(qstrlen("PRETTY_HOSTNAME=")));
        // Quotes are stripped only when the value starts and ends with the same quote character.
        // Only double-quoted values are unescaped.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front()) {
            const char quote = value.front();
            value = value.mid(1, value.size() - 2);
            if (quote == '"') {
                QByteArray unescaped;
                for (qsizetype i = 0; i < value.size(); ++i) {
                    // Each backslash keeps the character after it, so "Kitchen \"PC\"" reads as
                    // Kitchen "PC". A lone backslash at the end is kept.
                    if (value[i] == '\\' && i + 1 < value.size())
                        ++i;
                    unescaped.append(value[i]);
                }
                value = unescaped;
            }
        }
        pretty = QString::fromUtf8(value).trimmed();
    }
    // A pretty name that trims to nothing falls back to the host name, and an empty host name
    // falls back to "computer".
    QString name = !pretty.isEmpty() ? pretty : hostName.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("computer");
    return QStringLiteral("Lumora-DAZE on ") + name;
}

QString LumoraNVRAPI::deviceTokenName()
{
    QFile file(QStringLiteral("/etc/machine-info"));
    QByteArray machineInfo;
    // A file that cannot be opened leaves machineInfo empty, so the host name is used. At most 64
    // KiB is read.
    if (file.open(QIODevice::ReadOnly))
        machineInfo = file.read(64 * 1024);
    return deviceTokenName(machineInfo, QSysInfo::machineHostName());
}

} // namespace daze
