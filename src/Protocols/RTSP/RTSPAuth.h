#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace daze {

// Answers to RTSP authentication challenges: Basic (RFC 7617) and Digest with MD5 in the form
// of RFC 2617 without quality-of-protection (no client nonce, no nonce count), which is what
// cameras accept. Pure functions; the RTSP client caches the challenge and decides when to
// send credentials.
namespace RTSPAuth {

struct Challenge
{
    enum class Scheme { basic, digest };
    Scheme scheme = Scheme::basic;
    QString realm; // a challenge without a realm is not accepted
    std::optional<QString> nonce;
    // Only used to choose among several Digest challenges; the answer is always MD5.
    std::optional<QString> algorithm;

    bool operator==(const Challenge &) const = default;
};

// The first challenge of one WWW-Authenticate value; nothing when it is neither Basic nor
// Digest or has no realm.
std::optional<Challenge> parseChallenge(const QString &header);

// Every Basic or Digest challenge with a realm in one WWW-Authenticate value, which may hold
// several joined by commas (RFC 7235 section 4.1), in order.
QList<Challenge> parseChallenges(const QString &header);

// The challenge to answer among those of every WWW-Authenticate value of a 401 answer.
// Digest is preferred (an MD5 one first); Basic, which sends the password readable to anyone
// on the path, is taken over plain TCP only when no Digest challenge was ever offered on this
// connection (`digestOffered` carries that from earlier answers).
std::optional<Challenge> chooseChallenge(const QStringList &headerValues, bool secure,
                                         bool digestOffered = false);

// Whether any of the values offers Digest (usable or not).
bool offersDigest(const QStringList &headerValues);

// The whole value of the Authorization header for one request. Digest fields are written as
// quoted strings with "\" and """ escaped (RFC 7230 section 3.2.6).
QString authorizationHeader(const Challenge &challenge, const QString &username, const QString &password,
                            const QString &method, const QString &uri);

// "name=value, name="quoted, value"" → map; names as written, lower-cased look-ups are the
// caller's. Quoted values honour backslash escapes.
QMap<QString, QString> parseQuotedParams(QStringView text);

// Lower-case hexadecimal MD5 of the text's UTF-8 bytes.
QString md5Hex(const QString &text);

} // namespace RTSPAuth

} // namespace daze
