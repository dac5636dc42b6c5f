/*
 * Builds the user-facing sentence for a pinned-certificate mismatch, marks the error not worth
 * retrying, and keeps host, port and both fingerprints for callers to read.
 */
#include "Net/CertificateMismatchError.h"

namespace daze {

namespace {
QString mismatchText(const QString &host, const QString &pinned, const QString &presented)
{
    // A peer that showed no certificate arrives with an empty presented text, which is shown as
    // "none" rather than left blank.
    const QString shown = presented.isEmpty() ? QStringLiteral("none") : presented;
    return QStringLiteral("The certificate of %1 has changed. Trusted: %2. Presented now: %3. "
                          "If you expected this, save the camera again to trust the new certificate.")
        .arg(host, pinned, shown);
}
} // namespace

CertificateMismatchError::CertificateMismatchError(QString host, quint16 port, QString pinned,
                                                   QString presented)
    : Error(mismatchText(host, pinned, presented), Retry::pointless,
            QStringLiteral("TLS peer %1:%2").arg(host).arg(port))
    , m_host(std::move(host))
    , m_port(port)
    , m_pinned(std::move(pinned))
    , m_presented(std::move(presented))
{ }

} // namespace daze
