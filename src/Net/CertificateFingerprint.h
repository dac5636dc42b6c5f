#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <optional>

namespace daze {

// The SHA-256 fingerprint of a TLS server's leaf certificate: how a device or recorder is
// trusted by its certificate alone. The text form is the digest of the DER bytes as 32
// upper-case hex pairs joined by ":" (95 characters); fingerprints are stored and shown in
// that form and always compared in normalised form (hex digits only, upper case), so a pin
// typed as "aa bb ..." matches "AA:BB:...".
//
// Pure functions, safe on any thread (including inside TLS verification callbacks).
namespace CertificateFingerprint {

// Text form of the SHA-256 of arbitrary bytes (the DER encoding of a certificate).
QString sha256(const QByteArray &bytes);

// Text form of the certificate's fingerprint; nothing for a null certificate.
std::optional<QString> leaf(const QSslCertificate &certificate);
// The fingerprint of the first certificate of a peer's chain (its leaf); nothing when the chain
// is empty.
std::optional<QString> leaf(const QList<QSslCertificate> &chain);

// Upper-cased, keeping only hexadecimal digits: "aa:bb" and "AA BB" both give "AABB".
QString normalized(const QString &fingerprint);

// True exactly when there is a leaf and its normalised fingerprint equals the normalised pin.
// An empty pin (or one without any hex digit) never matches.
bool matches(const QSslCertificate &certificate, const QString &pinned);
bool matches(const QList<QSslCertificate> &chain, const QString &pinned);
// Two fingerprint texts compared in normalised form; false when either is empty.
bool matches(const QString &fingerprint, const QString &pinned);

} // namespace CertificateFingerprint
} // namespace daze
