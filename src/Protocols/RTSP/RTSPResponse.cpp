/*
 * Looks up an answer's headers by case-insensitive name: header() takes the last match,
 * headerValues() every match in order, and cSeq() reads header()'s value as a number.
 */
#include "Protocols/RTSP/RTSPResponse.h"

namespace daze {

std::optional<QString> RTSPResponse::header(QStringView name) const
{
    for (auto it = headers.crbegin(); it != headers.crend(); ++it) {
        if (name.compare(it->first, Qt::CaseInsensitive) == 0)
            return it->second;
    }
    return std::nullopt;
}

QStringList RTSPResponse::headerValues(QStringView name) const
{
    QStringList values;
    for (const auto &[key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

std::optional<int> RTSPResponse::cSeq() const
{
    const auto value = header(u"CSeq");
    if (!value)
        return std::nullopt;
    bool ok = false;
    const int number = value->trimmed().toInt(&ok);
    // A CSeq such as "-1" or "abc" gives nothing.
    if (!ok || number < 0)
        return std::nullopt;
    return number;
}

} // namespace daze
