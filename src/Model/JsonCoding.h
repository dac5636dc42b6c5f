#pragma once

#include "Model/JSONDecodingError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace daze {

// Every stored JSON form keeps its members in writing order, so documents stay diff-able and
// match what earlier versions wrote.
using Json = nlohmann::ordered_json;

// Reads one value of type T from its JSON form, throwing JSONDecodingError (never anything else)
// when the form does not match. Each model type declares its specialisation next to itself.
template<typename T>
T fromJson(const Json &json, const CodingPath &path = {});

template<>
bool fromJson<bool>(const Json &json, const CodingPath &path);
template<>
int fromJson<int>(const Json &json, const CodingPath &path);
template<>
qint64 fromJson<qint64>(const Json &json, const CodingPath &path);
template<>
quint16 fromJson<quint16>(const Json &json, const CodingPath &path);
template<>
QString fromJson<QString>(const Json &json, const CodingPath &path);
// A UUID is its 36-character text in either case; anything else (braces included) fails.
template<>
QUuid fromJson<QUuid>(const Json &json, const CodingPath &path);

Json toJson(const QString &text);
// The 36-character upper-case text.
Json toJson(const QUuid &id);

// Parses bytes as one JSON document. Malformed text, and nesting deeper than any form of ours
// needs, fail with JSONDecodingError::Kind::dataCorrupted.
Json parseJson(const QByteArray &bytes);
// Compact UTF-8 text of a document.
QByteArray serializeJson(const Json &json);

namespace json {

// Fails with typeMismatch unless `value` is an object (or an array).
void expectObject(const Json &value, const CodingPath &path);
std::size_t expectArray(const Json &value, const CodingPath &path);
const Json &element(const Json &array, std::size_t position);

// The member `key` of an object; keyNotFound when it is missing (null is the value's reader's
// business: it reports valueNotFound).
const Json &member(const Json &object, std::string_view key, const CodingPath &path);
// The member `key` when present and not null, else nullptr.
const Json *presentMember(const Json &object, std::string_view key);

template<typename T>
T required(const Json &object, std::string_view key, const CodingPath &path)
{
    return fromJson<T>(member(object, key, path), path.key(key));
}

// Missing and null both read as absent.
template<typename T>
std::optional<T> optional(const Json &object, std::string_view key, const CodingPath &path)
{
    if (const Json *value = presentMember(object, key))
        return fromJson<T>(*value, path.key(key));
    return std::nullopt;
}

template<typename T>
QList<T> array(const Json &value, const CodingPath &path)
{
    const std::size_t count = expectArray(value, path);
    QList<T> result;
    result.reserve(qsizetype(count));
    for (std::size_t i = 0; i < count; ++i)
        result.append(fromJson<T>(element(value, i), path.index(i)));
    return result;
}

} // namespace json
} // namespace daze
