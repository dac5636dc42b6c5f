#pragma once

// Reading the members of the server's JSON answers, shared by the client's readers: a member of
// another JSON type than the one asked for counts as missing, so one odd field never fails a
// whole answer.

#include "Model/JsonCoding.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>

namespace daze::lumora {

inline const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

inline std::optional<QString> text(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string &>());
}

// A list whose every element is text; nothing when it is not a list or any element is not text.
inline std::optional<QStringList> texts(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_array())
        return std::nullopt;
    QStringList result;
    for (const Json &element : *value) {
        if (!element.is_string())
            return std::nullopt;
        result.append(QString::fromStdString(element.get_ref<const std::string &>()));
    }
    return result;
}

} // namespace daze::lumora
