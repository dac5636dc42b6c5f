/*
 * Builds and reads the envelopes of the Reolink "/api.cgi" JSON API. commandURL and requestBody
 * form one command's request, and replyResult turns the reply body into that command's result or a
 * CameraManagementError. The lenient readers then pull typed members from the result objects. Each
 * reader gives nothing, or its fallback, for a missing or mistyped member instead of throwing.
 */
#include "Protocols/Reolink/ReolinkEnvelope.h"

#include "Model/CameraManagementError.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace daze::reolink {

namespace {

QByteArray queryText(const QString &text)
{
    // Everything but the unreserved characters is escaped: "+" must not reach the device as a
    // blank, nor "&", "#", "=" or "%" split or end the query.
    return QUrl::toPercentEncoding(text);
}

} // namespace

// Returns an empty QUrl when the strict host check or the query leaves the URL invalid or
// hostless, so callers must test the result. The token is appended only when given, so a "Login"
// request goes out with just "cmd=Login".
QUrl commandURL(const QString &host, quint16 port, bool https, const QString &command,
                const std::optional<QString> &token)
{
    QUrl url;
    url.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host, QUrl::StrictMode);
    url.setPort(port);
    url.setPath(QStringLiteral("/api.cgi"));
    QByteArray query = "cmd=" + queryText(command);
    if (token)
        query += "&token=" + queryText(*token);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}

QByteArray requestBody(const QString &command, const Json &param, int action)
{
    Json request = Json::object();
    request["cmd"] = command.toStdString();
    request["action"] = action;
    // A param that is not an object, such as null or an array, is sent as {} so the device always
    // sees an object.
    request["param"] = param.is_object() ? param : Json::object();
    Json envelope = Json::array();
    envelope.push_back(std::move(request));
    // The envelope is a one-element array, [{"cmd":…,"action":…,"param":…}], matching the single
    // reply that replyResult reads back.
    return serializeJson(envelope);
}

Json replyResult(const QString &command, const QByteArray &body)
{
    Json document;
    try {
        document = parseJson(body);
    } catch (const JSONDecodingError &) {
        // A body that does not parse, or has the wrong shape, counts as unreachable rather than
        // rejected.
        throw CameraManagementError::unreachable();
    }
    if (!document.is_array() || document.empty() || !document.front().is_object())
        throw CameraManagementError::unreachable();
    const Json &reply = document.front();
    const std::optional<qint64> code = integer(reply, "code");
    if (!reply.contains("cmd") || !code)
        throw CameraManagementError::unreachable();

    if (*code == 0) {
        // On code 0 the "value" object is the result. The reply's "range", when present, is copied
        // into it under "range", which lens() reads.
        Json result = objectOrEmpty(reply, "value");
        if (const auto range = reply.find("range"); range != reply.end())
            result["range"] = *range;
        return result;
    }

    const Json error = objectOrEmpty(reply, "error");
    const std::optional<qint64> responseCode = integer(error, "rspCode");
    // Without a "detail" string the text falls back to the code, e.g. code 1 gives "code 1".
    const QString detail = string(error, "detail").value_or(QStringLiteral("code ") + QString::number(*code));
    // A failure of "Login" itself, an rspCode from -8 to -6, or a detail mentioning "login" in any
    // case means authenticationFailed, which the renewing path retries once. Every other failure
    // is rejected with "command: detail".
    if (command == QLatin1String("Login") || (responseCode && *responseCode >= -8 && *responseCode <= -6)
        || detail.toLower().contains(QLatin1String("login")))
        throw CameraManagementError::authenticationFailed(CameraVendor::reolink);
    throw CameraManagementError::rejected(CameraVendor::reolink, command + QStringLiteral(": ") + detail);
}

std::optional<qint64> integerValue(const Json &value)
{
    // Signed integers pass unchanged. Unsigned ones pass only up to the qint64 maximum, so 2^63
    // yields nothing.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(unsignedValue);
    }
    if (value.is_number_float()) {
        // The platform reader the devices were made for reads 1.0 as an integer; a fraction or
        // a number beyond 64 bits is not one.
        const double number = value.get<double>();
        // For example, 3.0 gives 3, while 3.5, NaN or 2^63 give nothing. -2^63 is exactly
        // representable as a double and is accepted.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
            || number >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(number);
    }
    return std::nullopt;
}

std::optional<qint64> integer(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    return integerValue(*found);
}

std::optional<QString> string(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get_ref<const std::string &>());
}

const Json *object(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object())
        return nullptr;
    return &*found;
}

Json objectOrEmpty(const Json &from, std::string_view key)
{
    const Json *found = object(from, key);
    return found ? *found : Json::object();
}

QList<const Json *> objects(const Json &object, std::string_view key)
{
    QList<const Json *> result;
    if (!object.is_object())
        return result;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return result;
    for (const Json &element : *found) {
        // One non-object element makes the whole list empty, so callers never see a partial array.
        if (!element.is_object())
            return {};
        result.append(&element);
    }
    return result;
}

quint16 port(const Json &object, std::string_view key, quint16 fallback)
{
    const std::optional<qint64> value = integer(object, key);
    // A missing, non-integer or out-of-range value such as 0 or 70000 gives the fallback.
    return value && *value >= 1 && *value <= 65535 ? quint16(*value) : fallback;
}

} // namespace daze::reolink
