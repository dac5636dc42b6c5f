/*
 * Computes SHA-256 fingerprints of certificates and checks them against pins. leaf() hashes the
 * DER bytes of a single certificate or of a chain's first one. normalized() reduces both sides to
 * upper-case hex digits. matches() combines the two, and a missing leaf or an empty pin gives no
 * match.
 */
#include "Net/CertificateFingerprint.h"

#include <QCryptographicHash>

namespace daze::CertificateFingerprint {

QString sha256(const QByteArray &bytes)
{
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    // toHex(':') gives lower-case pairs such as "ab:cd", and upper-casing turns them into the
    // stored and shown form "AB:CD".
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

std::optional<QString> leaf(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return std::nullopt;
    return sha256(certificate.toDer());
}

std::optional<QString> leaf(const QList<QSslCertificate> &chain)
{
    if (chain.isEmpty())
        return std::nullopt;
    return leaf(chain.first());
}

QString normalized(const QString &fingerprint)
{
    QString result;
    result.reserve(64);
    for (const QChar c : fingerprint.toUpper()) {
        const char16_t u = c.unicode();
        if ((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F'))
            result.append(c);
    }
    return result;
}

bool matches(const QString &fingerprint, const QString &pinned)
{
    const QString pin = normalized(pinned);
    // Testing the pin first keeps a pin with no hex digits from matching a fingerprint that also
    // normalises to empty.
    return !pin.isEmpty() && normalized(fingerprint) == pin;
}

bool matches(const QSslCertificate &certificate, const QString &pinned)
{
    const std::optional<QString> presented = leaf(certificate);
    return presented && matches(*presented, pinned);
}

bool matches(const QList<QSslCertificate> &chain, const QString &pinned)
{
    return !chain.isEmpty() && matches(chain.first(), pinned);
}

} // namespace daze::CertificateFingerprint
