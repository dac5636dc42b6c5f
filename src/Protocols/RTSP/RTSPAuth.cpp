/*
 * Parses WWW-Authenticate values into Basic and Digest challenges and writes the Authorization
 * value that answers one. Text goes through splitElements, then parseRaw, which groups parameters
 * under the scheme word before them, then toChallenge, which keeps only Basic or Digest with a
 * realm. chooseChallenge ranks everything one answer offered, and authorizationHeader answers the
 * pick. No function keeps state between calls.
 */
#include "Protocols/RTSP/RTSPAuth.h"

#include <QCryptographicHash>

#include <utility>

namespace daze::RTSPAuth {

namespace {

using Params = QList<std::pair<QString, QString>>;

// A scheme and its parameters as written, before any scheme or realm check. offersDigest reads
// these, so a Digest without a realm still counts as offered.
struct RawChallenge
{
    QString scheme;
    Params params;
};

bool isSpace(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Splits at commas outside quoted strings; inside quotes a backslash escapes the next
// character (RFC 7230 section 3.2.6), so an escaped quote does not end the string.
QList<QStringView> splitElements(QStringView text)
{
    QList<QStringView> elements;
    bool quoted = false;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Skipping the escaped character keeps \" from toggling the quote state. For realm="a,b",
        // nonce="c" only the second comma splits.
        if (quoted && c == u'\\') {
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (c == u',' && !quoted) {
            elements.append(text.mid(begin, i - begin));
            begin = i + 1;
        }
    }
    // The tail is appended even when a trailing comma leaves it empty; callers drop or reject
    // empty elements.
    elements.append(text.mid(begin));
    return elements;
}

// One "name=value" or "name="quoted value"" element; nothing without "=" or a name.
std::optional<std::pair<QString, QString>> parseParam(QStringView element)
{
    const qsizetype equals = element.indexOf(u'=');
    if (equals < 0)
        return std::nullopt;
    const QString name = element.left(equals).trimmed().toString();
    if (name.isEmpty())
        return std::nullopt;
    const QStringView raw = element.mid(equals + 1).trimmed();
    if (!raw.startsWith(u'"'))
        return std::pair { name, raw.toString() };
    QString value;
    // Without a closing quote the value runs to the end. A lone trailing backslash is kept as a
    // character.
    for (qsizetype i = 1; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c == u'\\' && i + 1 < raw.size()) {
            value.append(raw[++i]);
        } else if (c == u'"') {
            break;
        } else {
            value.append(c);
        }
    }
    return std::pair { name, value };
}

// RFC 7235 section 4.1: a list of challenges, each a scheme followed by its parameters, all
// joined by commas. An element that begins with a word followed by a blank (or that is a word
// alone) starts a new challenge; an element "name=value" belongs to the current one.
QList<RawChallenge> parseRaw(QStringView header)
{
    QList<RawChallenge> challenges;
    for (QStringView element : splitElements(header)) {
        element = element.trimmed();
        if (element.isEmpty())
            continue;
        // For Digest realm="cam" the word ends at 6 and the next non-blank is 'r', so a challenge
        // starts and realm="cam" becomes its first parameter. nonce=x stops at '=', and realm = x
        // finds '=' after its blanks, so both stay parameters. A bare Basic is a challenge with
        // none.
        qsizetype wordEnd = 0;
        while (wordEnd < element.size() && !isSpace(element[wordEnd]) && element[wordEnd] != u'=')
            ++wordEnd;
        qsizetype afterBlanks = wordEnd;
        while (afterBlanks < element.size() && isSpace(element[afterBlanks]))
            ++afterBlanks;
        const bool startsChallenge = wordEnd == element.size()
            || (wordEnd < afterBlanks && afterBlanks < element.size() && element[afterBlanks] != u'=');
        if (startsChallenge) {
            challenges.append({ element.left(wordEnd).toString(), {} });
            element = element.mid(afterBlanks);
            if (element.isEmpty())
                continue;
        }
        if (challenges.isEmpty())
            continue; // parameters before any scheme
        if (auto param = parseParam(element))
            challenges.last().params.append(std::move(*param));
    }
    return challenges;
}

std::optional<QString> paramValue(const Params &params, QStringView name)
{
    std::optional<QString> value;
    for (const auto &[key, v] : params) {
        if (name.compare(key, Qt::CaseInsensitive) == 0)
            value = v; // a later one replaces an earlier one
    }
    return value;
}

std::optional<Challenge> toChallenge(const RawChallenge &raw)
{
    Challenge challenge;
    // Scheme names compare case-insensitively; any other scheme drops the whole challenge.
    if (raw.scheme.compare(u"digest", Qt::CaseInsensitive) == 0)
        challenge.scheme = Challenge::Scheme::digest;
    else if (raw.scheme.compare(u"basic", Qt::CaseInsensitive) == 0)
        challenge.scheme = Challenge::Scheme::basic;
    else
        return std::nullopt;
    const auto realm = paramValue(raw.params, u"realm");
    if (!realm)
        return std::nullopt;
    challenge.realm = *realm;
    challenge.nonce = paramValue(raw.params, u"nonce");
    challenge.algorithm = paramValue(raw.params, u"algorithm");
    return challenge;
}

// Only plain MD5 is answered: MD5-sess and SHA-256 (RFC 7616) need parameters this client
// does not send.
bool isMD5(const Challenge &challenge)
{
    // A challenge that names no algorithm counts as MD5.
    return !challenge.algorithm || challenge.algorithm->compare(u"MD5", Qt::CaseInsensitive) == 0;
}

QString quoted(const QString &value)
{
    // A backslash goes before each backslash and double quote, so parseParam reads the value back
    // unchanged.
    QString out;
    out.reserve(value.size() + 2);
    out.append(u'"');
    for (QChar c : value) {
        if (c == u'\\' || c == u'"')
            out.append(u'\\');
        out.append(c);
    }
    out.append(u'"');
    return out;
}

} // namespace

QList<Challenge> parseChallenges(const QString &header)
{
    QList<Challenge> challenges;
    // Unknown schemes and challenges without a realm are dropped, and the order of the rest is
    // kept.
    for (const RawChallenge &raw : parseRaw(header)) {
        if (auto challenge = toChallenge(raw))
            challenges.append(std::move(*challenge));
    }
    return challenges;
}

std::optional<Challenge> parseChallenge(const QString &header)
{
    const QList<Challenge> challenges = parseChallenges(header);
    if (challenges.isEmpty())
        return std::nullopt;
    return challenges.first();
}

bool offersDigest(const QStringList &headerValues)
{
    for (const QString &value : headerValues) {
        for (const RawChallenge &raw : parseRaw(value)) {
            if (raw.scheme.compare(u"digest", Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

std::optional<Challenge> chooseChallenge(const QStringList &headerValues, bool secure, bool digestOffered)
{
    QList<Challenge> all;
    for (const QString &value : headerValues)
        all.append(parseChallenges(value));
    // The first MD5 Digest across all values, in header order, wins even when a Basic comes before
    // it.
    for (const Challenge &challenge : all) {
        if (challenge.scheme == Challenge::Scheme::digest && isMD5(challenge))
            return challenge;
    }
    // No plaintext downgrade: with Digest on offer, Basic goes only through TLS.
    if (!secure && (digestOffered || offersDigest(headerValues)))
        return std::nullopt;
    // Reached over TLS, even when a non-MD5 Digest was offered, or over plain TCP when no Digest
    // ever was. The first Basic wins, and without one the result is nothing.
    for (const Challenge &challenge : all) {
        if (challenge.scheme == Challenge::Scheme::basic)
            return challenge;
    }
    return std::nullopt;
}

QString authorizationHeader(const Challenge &challenge, const QString &username, const QString &password,
                            const QString &method, const QString &uri)
{
    if (challenge.scheme == Challenge::Scheme::basic) {
        // Basic credentials are the Base64 of the UTF-8 bytes of "user:password".
        const QByteArray credentials = (username + u':' + password).toUtf8();
        return QStringLiteral("Basic ") + QString::fromLatin1(credentials.toBase64());
    }
    // RFC 2617 section 3.2.2.1 without qop: response = MD5(HA1 ":" nonce ":" HA2).
    const QString nonce = challenge.nonce.value_or(QString());
    // A missing nonce is hashed and sent as an empty string. The header carries no qop, cnonce, nc
    // or algorithm fields.
    const QString ha1 = md5Hex(username + u':' + challenge.realm + u':' + password);
    const QString ha2 = md5Hex(method + u':' + uri);
    const QString response = md5Hex(ha1 + u':' + nonce + u':' + ha2);
    return QStringLiteral("Digest username=%1, realm=%2, nonce=%3, uri=%4, response=%5")
        .arg(quoted(username), quoted(challenge.realm), quoted(nonce), quoted(uri), quoted(response));
}

QMap<QString, QString> parseQuotedParams(QStringView text)
{
    QMap<QString, QString> params;
    // Elements without '=' or a name are dropped. QMap::insert replaces, so a repeated name keeps
    // its last value.
    for (QStringView element : splitElements(text)) {
        if (auto param = parseParam(element))
            params.insert(param->first, param->second);
    }
    return params;
}

QString md5Hex(const QString &text)
{
    // QByteArray::toHex gives lower-case digits, 32 characters for MD5's 16 bytes.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace daze::RTSPAuth
