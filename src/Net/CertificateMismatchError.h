#pragma once

#include "Base/Error.h"

#include <QString>

namespace daze {

// A TLS peer presented a leaf certificate other than the one pinned for its host and port.
// Its own failure, never folded into "unreachable", so the user learns that the device's
// identity changed (a replaced camera, a reset certificate, or someone in between).
// Not worth retrying: the same certificate comes back until the user accepts it or the device
// is put right.
class CertificateMismatchError : public Error
{
public:
    CertificateMismatchError(QString host, quint16 port, QString pinned, QString presented);

    const QString &host() const { return m_host; }
    quint16 port() const { return m_port; }
    // The fingerprint trusted so far and the one the peer showed, both in text form
    // (presented is empty when the peer showed no certificate at all).
    const QString &pinned() const { return m_pinned; }
    const QString &presented() const { return m_presented; }

private:
    QString m_host;
    quint16 m_port;
    QString m_pinned;
    QString m_presented;
};

} // namespace daze
