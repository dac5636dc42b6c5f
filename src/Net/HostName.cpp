#include "Net/HostName.h"

#include <QHostAddress>

namespace daze::HostName {

bool isAcceptable(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    // QHostAddress reads past control characters inside an IPv6 literal: refuse them first.
    for (QChar c : host)
        if (c.category() == QChar::Other_Control || c.isSpace())
            return false;
    if (!QHostAddress(host).isNull())
        return true;
    for (QChar c : host) {
        if (c.isLetterOrNumber())
            continue;
        if (c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_'))
            continue;
        return false;
    }
    return true;
}

} // namespace daze::HostName
