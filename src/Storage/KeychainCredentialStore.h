#pragma once

#include "Storage/CredentialStore.h"
#include "Storage/KeypairPersistence.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace daze {

// Every secret of the application in ONE Secret Service item (libsecret, default collection):
// the attributes "service" and "account" name it, and its secret is a JSON object from key to
// text (camera UUID text -> password, "nvr-rsa-keypair" -> the NVR key pair).
//
// Each operation reads the whole map, changes it and writes it back under one process-wide
// lock shared by every instance, so two instances over the same item (the application's store
// and the key-pair cache's) never lose each other's change.
//
// Failures are never folded into "no item":
// - the Secret Service is absent, or the item's keyring is locked (found by a search that does
//   not unlock): reads return the error and a change writes nothing, so no password is erased;
// - the item's data does not decode: it counts as absent, as before, but before anything
//   replaces it its bytes are stored in a second item whose service ends in ".unreadable";
// - a write that did not reach the service is returned to the caller.
//
// The Secret Service is a daemon on the session bus, and one that stops answering would hold a
// blocking call for D-Bus's 25 s time-out. So every operation runs on one keyring thread of the
// process, in the order the operations were asked for, and a caller waits only until that
// thread has spent answerWait() on one call without an answer; it then gets Kind::NotAnswering.
// A read the caller gave up on is skipped if it has not started; a change is never dropped: it
// stays in line (later changes wait behind it) and is tried again while the service does not
// answer, so it lands once the service is back. readPassword() does the waiting on a worker, so
// a caller on the main thread does not wait at all.
class KeychainCredentialStore final : public CredentialStore, public KeypairPersistence
{
public:
    static constexpr auto kService = "com.lumora.daze.camera-passwords";
    static constexpr auto kLegacyService = "com.lumora.viewer.camera-passwords";
    static constexpr auto kAccount = "all-camera-passwords";
    static constexpr auto kUnreadableSuffix = ".unreadable";
    // Long enough for a healthy keyring on a loaded machine, short enough that a caller learns
    // of a stuck one well before D-Bus gives up.
    static constexpr std::chrono::milliseconds kAnswerWait { 5000 };

    // legacyService: an earlier identifier's item, copied into this one the first time an
    // operation finds no item of its own (the earlier item stays as it is).
    KeychainCredentialStore(QString service, QString account,
                            std::optional<QString> legacyService = std::nullopt,
                            std::chrono::milliseconds answerWait = kAnswerWait);

    // The application's store: kService, kAccount, legacy kLegacyService.
    static KeychainCredentialStore application();

    const QString &service() const { return m_service; }
    const QString &account() const { return m_account; }
    const std::optional<QString> &legacyService() const { return m_legacyService; }
    std::chrono::milliseconds answerWait() const { return m_answerWait; }

    // The lock around every operation of every instance.
    static std::mutex &itemLock();

    SecretRead secret(const QString &key) override;
    SecretWrite setSecret(const std::optional<QString> &text, const QString &key) override;

    SecretRead password(const QUuid &cameraId) override;
    QCoro::Task<SecretRead> readPassword(QUuid cameraId) override;
    SecretWrite setPassword(const QString &password, const QUuid &cameraId) override;
    SecretWrite removePassword(const QUuid &cameraId) override;
    SecretWrite setPasswords(const QList<std::pair<QUuid, QString>> &passwords) override;

    // The JSON form of the item's secret; nothing when the bytes are not an object whose
    // members are all texts.
    static std::optional<QMap<QString, QString>> decodeMap(const QByteArray &bytes);
    static QByteArray encodeMap(const QMap<QString, QString> &map);

private:
    SecretRead readNow(const QString &key) const;
    SecretWrite changeNow(const std::function<void(QMap<QString, QString> &)> &change) const;

    QString m_service;
    QString m_account;
    std::optional<QString> m_legacyService;
    std::chrono::milliseconds m_answerWait;
};

} // namespace daze
