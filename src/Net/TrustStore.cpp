#include "Net/TrustStore.h"

#include "Net/CertificateFingerprint.h"
#include "Net/NetLog.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

namespace daze {

namespace {

const QString kSettingsKey = QStringLiteral("trustedCertificates");
// The application identifier names the user settings file: $XDG_CONFIG_HOME/com.lumora.daze.conf.
const QString kApplicationIdentifier = QStringLiteral("com.lumora.daze");

QString canonicalHost(const QString &host)
{
    QString h = host.trimmed();
    if (h.size() >= 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    if (h.contains(QLatin1Char(':'))) {
        QHostAddress address;
        if (address.setAddress(h) && address.protocol() == QAbstractSocket::IPv6Protocol)
            return address.toString().toLower();
    }
    return h.toLower();
}

} // namespace

TrustStore &TrustStore::shared()
{
    // Never destroyed: TLS clients may still consult it while the process winds down.
    static TrustStore *store = new TrustStore();
    return *store;
}

TrustStore::TrustStore(QString settingsFile)
    : m_settingsFile(std::move(settingsFile))
{ }

QString TrustStore::key(const QString &host, quint16 port)
{
    const QString h = canonicalHost(host);
    if (h.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(h).arg(port);
    return QStringLiteral("%1:%2").arg(h).arg(port);
}

static std::unique_ptr<QSettings> openSettings(const QString &file)
{
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    // Named explicitly: QSettings' own INI user path would end in ".ini".
    const QString userFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1Char('/') + kApplicationIdentifier + QStringLiteral(".conf");
    return std::make_unique<QSettings>(userFile, QSettings::IniFormat);
}

void TrustStore::loadLocked() const
{
    if (m_loaded)
        return;
    m_loaded = true;
    auto settings = openSettings(m_settingsFile);
    const QVariant stored = settings->value(kSettingsKey);
    if (!stored.isValid())
        return;
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(stored.toString().toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Keep what could not be read for a look later; the next record starts a fresh map.
        qCWarning(logNet) << "trusted certificates unreadable, kept aside:" << parseError.errorString();
        settings->setValue(kSettingsKey + QStringLiteral(".unreadable"), stored);
        return;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString fingerprint = it.value().toString();
        if (!CertificateFingerprint::normalized(fingerprint).isEmpty())
            m_pins.insert(it.key(), fingerprint);
    }
}

void TrustStore::saveLocked()
{
    QJsonObject object;
    for (auto it = m_pins.cbegin(); it != m_pins.cend(); ++it)
        object.insert(it.key(), it.value());
    auto settings = openSettings(m_settingsFile);
    settings->setValue(kSettingsKey, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qCWarning(logNet) << "could not write the trusted certificates to" << settings->fileName();
}

std::optional<QString> TrustStore::pinned(const QString &host, quint16 port) const
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    const auto it = m_pins.constFind(key(host, port));
    if (it == m_pins.cend())
        return std::nullopt;
    return *it;
}

void TrustStore::record(const QString &host, quint16 port, const QString &fingerprint)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    m_pins.insert(key(host, port), fingerprint);
    saveLocked();
}

std::optional<QString> TrustStore::recordIfAbsent(const QString &host, quint16 port,
                                                  const QString &fingerprint)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    const QString k = key(host, port);
    const auto it = m_pins.constFind(k);
    if (it != m_pins.cend())
        return *it;
    m_pins.insert(k, fingerprint);
    saveLocked();
    return std::nullopt;
}

void TrustStore::forgetHost(const QString &host)
{
    // A key's host part is everything before the last ':' (IPv6 hosts are bracketed).
    const QString prefix = key(host, 0).chopped(1);
    QMutexLocker lock(&m_mutex);
    loadLocked();
    bool changed = false;
    for (auto it = m_pins.begin(); it != m_pins.end();) {
        if (it.key().startsWith(prefix) && !it.key().mid(prefix.size()).contains(QLatin1Char(':'))) {
            it = m_pins.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        saveLocked();
}

QMap<QString, QString> TrustStore::entries() const
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
    return m_pins;
}

PinDecision checkPeerCertificate(const QSslCertificate &leaf, const QString &host, quint16 port,
                                 const std::optional<QString> &explicitPin, PinRecording recording,
                                 TrustStore &store)
{
    PinDecision decision;
    decision.host = host;
    decision.port = port;
    decision.presented = CertificateFingerprint::leaf(leaf).value_or(QString());

    if (explicitPin) {
        decision.pinned = *explicitPin;
        decision.outcome = CertificateFingerprint::matches(decision.presented, *explicitPin)
            ? PinDecision::Outcome::matched
            : PinDecision::Outcome::mismatch;
        return decision;
    }

    std::optional<QString> stored;
    if (decision.presented.isEmpty() || recording == PinRecording::lookOnly)
        stored = store.pinned(host, port);
    else
        stored = store.recordIfAbsent(host, port, decision.presented);

    if (!stored) {
        // Nothing pinned yet; a peer without a certificate is never trusted.
        decision.pinned = decision.presented;
        decision.outcome
            = decision.presented.isEmpty() ? PinDecision::Outcome::mismatch : PinDecision::Outcome::firstUse;
        if (decision.outcome == PinDecision::Outcome::firstUse && recording == PinRecording::recordFirstUse)
            qCInfo(logNet).noquote() << "trusting the certificate of" << TrustStore::key(host, port)
                                     << "on first use:" << decision.presented;
        return decision;
    }
    decision.pinned = *stored;
    decision.outcome = CertificateFingerprint::matches(decision.presented, *stored)
        ? PinDecision::Outcome::matched
        : PinDecision::Outcome::mismatch;
    return decision;
}

} // namespace daze
