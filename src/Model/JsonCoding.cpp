#include "Model/JsonCoding.h"

#include "Base/UuidText.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace daze {

namespace {

// Deeper documents are no form of ours; the cap keeps recursive copies and dumps of a hostile
// file off the end of the stack.
constexpr int kMaxNestingDepth = 64;

struct TooDeep
{
};

std::string foundText(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "a dictionary";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::boolean:
        return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "a number";
    default:
        return "an unknown value";
    }
}

[[noreturn]] void mismatch(const Json &value, const CodingPath &path, std::string_view type)
{
    if (value.is_null())
        throw JSONDecodingError(JSONDecodingError::Kind::valueNotFound, path,
                                "Expected " + std::string(type) + " value but found null instead.");
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, path,
                            "Expected to decode " + std::string(type) + " but found " + foundText(value)
                                + " instead.");
}

// An integer member may be written as an integral number with a fraction part of zero ("554.0");
// anything that does not fit the target type fails rather than wrapping.
template<typename T>
T readInteger(const Json &value, const CodingPath &path, std::string_view type)
{
    constexpr auto lowest = std::numeric_limits<T>::min();
    constexpr auto highest = std::numeric_limits<T>::max();
    auto outOfRange = [&](const std::string &number) {
        return JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, path,
                                 "Parsed JSON number <" + number + "> does not fit in " + std::string(type)
                                     + ".");
    };
    switch (value.type()) {
    case Json::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        if (number < std::int64_t(lowest) || number > std::int64_t(highest))
            throw outOfRange(std::to_string(number));
        return T(number);
    }
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(highest))
            throw outOfRange(std::to_string(number));
        return T(number);
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        // 2^63 is exactly representable; the comparison stays within double.
        if (!std::isfinite(number) || std::trunc(number) != number || number < double(lowest)
            || number >= double(highest) + 1.0)
            throw outOfRange(value.dump());
        return T(number);
    }
    default:
        mismatch(value, path, type);
    }
}

} // namespace

template<>
bool fromJson<bool>(const Json &json, const CodingPath &path)
{
    if (!json.is_boolean())
        mismatch(json, path, "Bool");
    return json.get<bool>();
}

template<>
int fromJson<int>(const Json &json, const CodingPath &path)
{
    return readInteger<int>(json, path, "Int");
}

template<>
qint64 fromJson<qint64>(const Json &json, const CodingPath &path)
{
    return readInteger<qint64>(json, path, "Int64");
}

template<>
quint16 fromJson<quint16>(const Json &json, const CodingPath &path)
{
    return readInteger<quint16>(json, path, "UInt16");
}

template<>
QString fromJson<QString>(const Json &json, const CodingPath &path)
{
    if (!json.is_string())
        mismatch(json, path, "String");
    return QString::fromStdString(json.get_ref<const std::string &>());
}

template<>
QUuid fromJson<QUuid>(const Json &json, const CodingPath &path)
{
    if (!json.is_string())
        mismatch(json, path, "UUID");
    const QString text = QString::fromStdString(json.get_ref<const std::string &>());
    // uuidFromText also takes braces and blanks around the text; the stored form has neither.
    const auto id = text.size() == 36 ? uuidFromText(text) : std::nullopt;
    if (!id)
        throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, path,
                                "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

Json toJson(const QString &text)
{
    return text.toStdString();
}

Json toJson(const QUuid &id)
{
    return uuidText(id).toStdString();
}

Json parseJson(const QByteArray &bytes)
{
    const auto limitDepth = [](int depth, Json::parse_event_t, Json &) {
        if (depth > kMaxNestingDepth)
            throw TooDeep {};
        return true;
    };
    try {
        return Json::parse(bytes.begin(), bytes.end(), limitDepth);
    } catch (const Json::exception &) {
        // Syntax errors, and numbers too large for a double ("1e999"), which nlohmann reports
        // as out_of_range rather than as a parse error.
    } catch (const TooDeep &) { }
    throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
}

QByteArray serializeJson(const Json &json)
{
    // Texts come from QString and are valid UTF-8; replacing keeps a stray byte from throwing.
    return QByteArray::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

namespace json {

void expectObject(const Json &value, const CodingPath &path)
{
    if (!value.is_object())
        mismatch(value, path, "Dictionary<String, Any>");
}

std::size_t expectArray(const Json &value, const CodingPath &path)
{
    if (!value.is_array())
        mismatch(value, path, "Array<Any>");
    return value.size();
}

const Json &element(const Json &array, std::size_t position)
{
    return array[position];
}

const Json &member(const Json &object, std::string_view key, const CodingPath &path)
{
    const auto found = object.find(key);
    if (found == object.end())
        throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, path,
                                "No value associated with key \"" + std::string(key) + "\".");
    return *found;
}

const Json *presentMember(const Json &object, std::string_view key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

} // namespace json
} // namespace daze
