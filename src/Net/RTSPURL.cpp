#include "Net/RTSPURL.h"

#include "Net/HostName.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>

namespace daze {

namespace {

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Percent-decoding of a credential; a malformed escape or bytes that are no UTF-8 leave the
// part exactly as written, since a password may well contain a bare "%".
QString percentDecodedOrAsWritten(const QString &text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        if (i + 2 >= utf8.size())
            return text;
        const int high = hexValue(QLatin1Char(utf8[i + 1]));
        const int low = hexValue(QLatin1Char(utf8[i + 2]));
        if (high < 0 || low < 0)
            return text;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    return decoder.hasError() ? text : decoded;
}

std::optional<std::uint16_t> portNumber(const QString &text)
{
    // Digits with an optional leading "+", as the integer reading the address format grew up with.
    QStringView digits(text);
    if (digits.startsWith(QLatin1Char('+')))
        digits = digits.mid(1);
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    int value = 0;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return std::uint16_t(value);
}

bool hasControlCharacter(const QString &text, bool orSpace = false)
{
    for (QChar c : text)
        if (c.category() == QChar::Other_Control || (orSpace && c.isSpace()))
            return true;
    return false;
}

struct HostAndPort
{
    QString host;
    std::optional<std::uint16_t> port;
};

// The host part after the credentials. A bracketed IPv6 literal ("[fe80::1]" or
// "[fe80::1]:8554") keeps its colons and loses its brackets; otherwise the last ":" splits
// off the port. Nothing when the port text is not a port.
std::optional<HostAndPort> splitHostAndPort(const QString &hostPart)
{
    if (hostPart.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPart.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        const QString literal = hostPart.mid(1, close - 1);
        if (QHostAddress(literal).protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        const QString rest = hostPart.mid(close + 1);
        if (rest.isEmpty())
            return HostAndPort { literal, std::nullopt };
        if (!rest.startsWith(QLatin1Char(':')))
            return std::nullopt;
        const QString portText = rest.mid(1);
        if (portText.isEmpty())
            return HostAndPort { literal, std::nullopt };
        const auto port = portNumber(portText);
        if (!port)
            return std::nullopt;
        return HostAndPort { literal, port };
    }
    const qsizetype colon = hostPart.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return HostAndPort { hostPart, std::nullopt };
    const QString portText = hostPart.mid(colon + 1);
    if (portText.isEmpty())
        return HostAndPort { hostPart.left(colon), std::nullopt };
    const auto port = portNumber(portText);
    if (!port)
        return std::nullopt;
    return HostAndPort { hostPart.left(colon), port };
}

bool hasOtherScheme(const QString &text)
{
    // "http://cam/x" is an address of another kind, not the host "http" with path "/cam/x".
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text).hasMatch();
}

} // namespace

std::optional<RTSPURL> RTSPURL::parse(const QString &text)
{
    QString rest = text.trimmed();
    RTSPURL url;
    qsizetype schemeLength = 0;
    if (rest.startsWith(QLatin1String("rtsps:"), Qt::CaseInsensitive)) {
        url.secure = true;
        schemeLength = 6;
    } else if (rest.startsWith(QLatin1String("rtsp:"), Qt::CaseInsensitive)) {
        schemeLength = 5;
    }
    if (schemeLength > 0) {
        // Pasted addresses come with any number of "/" and ":" after the scheme ("rtsp:cam",
        // "rtsp:///cam"); none of them belongs to the host.
        qsizetype start = schemeLength;
        while (start < rest.size() && (rest[start] == QLatin1Char('/') || rest[start] == QLatin1Char(':')))
            ++start;
        rest = rest.mid(start);
    } else if (!rest.contains(QLatin1Char('/')) || hasOtherScheme(rest)) {
        return std::nullopt;
    }

    QString authority = rest;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        authority = rest.left(slash);
        url.path = rest.mid(slash + 1);
    }

    QString hostPart = authority;
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        hostPart = authority.mid(at + 1);
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        url.username = percentDecodedOrAsWritten(colon < 0 ? userInfo : userInfo.left(colon));
        url.password = colon < 0 ? QString() : percentDecodedOrAsWritten(userInfo.mid(colon + 1));
    }

    // The path and the user name end up in request lines and headers: a line end or a blank
    // in them would forge a header or break the request line (RFC 2326 section 6.1).
    if (hasControlCharacter(url.path, true) || hasControlCharacter(url.username))
        return std::nullopt;

    const auto hostAndPort = splitHostAndPort(hostPart);
    if (!hostAndPort || !HostName::isAcceptable(hostAndPort->host))
        return std::nullopt;
    url.host = hostAndPort->host;
    url.port = hostAndPort->port;
    return url;
}

} // namespace daze
