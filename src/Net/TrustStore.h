#pragma once

#include "Net/CertificateMismatchError.h"

#include <QMap>
#include <QMutex>
#include <QSslCertificate>
#include <QString>

#include <optional>

namespace daze {

// Trust on first use for device certificates. Cameras and recorders mostly carry self-signed
// certificates, so the chain cannot vouch for them; instead the first successful handshake with
// a host and port records the leaf's fingerprint, and every later handshake must present the
// same leaf. Saving or removing a camera forgets the pins of its host, which is how the user
// accepts a new certificate.
//
// Pins live in the user settings (com.lumora.daze.conf) under "trustedCertificates" as JSON text
// of a map "host:port" -> fingerprint (text form); a fingerprint is not a secret. JSON text
// because QSettings cannot store an empty map and mangles nested values in INI files.
//
// Thread-safe: any thread may look up, record or forget.
class TrustStore
{
public:
    // The store over the user settings. Opened on first use, so the settings location is read
    // after main() set up the environment, never during static initialisation.
    static TrustStore &shared();

    // A store over one INI file of its own (tools and tests).
    explicit TrustStore(QString settingsFile);
    TrustStore(const TrustStore &) = delete;
    TrustStore &operator=(const TrustStore &) = delete;

    // The key of a host and port: host names lower-cased, IPv6 literals in canonical form and
    // in brackets ("[fe80::1]:443"), so one device has one key however its address was typed.
    static QString key(const QString &host, quint16 port);

    std::optional<QString> pinned(const QString &host, quint16 port) const;
    // Records (or replaces) the pin of host:port.
    void record(const QString &host, quint16 port, const QString &fingerprint);
    // Records the pin only when host:port has none yet; returns the pin that was already there.
    // One step under the lock, so two first connections racing cannot both record.
    std::optional<QString> recordIfAbsent(const QString &host, quint16 port, const QString &fingerprint);
    // Forgets the pins of every port of the host.
    void forgetHost(const QString &host);
    // Every pin, by key.
    QMap<QString, QString> entries() const;

private:
    TrustStore() = default;
    void loadLocked() const;
    void saveLocked();

    mutable QMutex m_mutex;
    QString m_settingsFile; // empty: the user settings
    mutable bool m_loaded = false;
    mutable QMap<QString, QString> m_pins;
};

// The answer to a TLS peer's leaf certificate.
struct PinDecision
{
    enum class Outcome {
        matched, // equals the explicit or the stored pin
        firstUse, // no pin existed; with recordFirstUse this leaf is now the pin of host:port
        mismatch, // differs from the pin (or the peer showed none): refuse, send nothing
    };

    Outcome outcome = Outcome::mismatch;
    QString host;
    quint16 port = 0;
    QString presented; // text form; empty when the peer showed no certificate
    QString pinned; // the pin in force (for `firstUse`, the presented leaf)

    bool trusted() const { return outcome != Outcome::mismatch; }
    CertificateMismatchError error() const { return { host, port, pinned, presented }; }
    void throwIfRefused() const
    {
        if (!trusted())
            throw error();
    }
};

enum class PinRecording {
    recordFirstUse, // the handshake has completed: an unpinned peer's leaf is recorded
    lookOnly, // mid-handshake (e.g. deciding on chain errors): compare, record nothing
};

// What every TLS client to a device calls once the handshake is done (QSslSocket::encrypted(),
// QNetworkReply::encrypted()) and before it sends a single byte: with an explicit pin (a
// recorder's accepted fingerprint, a fingerprint from the camera record) the leaf is only
// compared with it; otherwise it is compared with the stored pin of host:port, or recorded as
// that pin when there is none. On a mismatch the caller aborts the connection and fails with
// decision.error(). Socket-agnostic and never throws.
//
// A QSslSocket client may switch chain verification off (QSslSocket::VerifyNone): the pin is
// the whole trust decision, and encrypted() comes before any write of the client's own.
PinDecision checkPeerCertificate(const QSslCertificate &leaf, const QString &host, quint16 port,
                                 const std::optional<QString> &explicitPin,
                                 PinRecording recording = PinRecording::recordFirstUse,
                                 TrustStore &store = TrustStore::shared());

} // namespace daze
