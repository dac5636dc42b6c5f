#pragma once

#include "Storage/CredentialStore.h"
#include "Storage/KeypairPersistence.h"

#include <QMap>
#include <QString>

#include <mutex>
#include <optional>

namespace daze {

// Secrets held in memory for the life of the object, for model tests. It can be told to fail
// its reads or writes the way the keyring does, so callers' failure paths can be tested.
class MemoryCredentialStore final : public CredentialStore, public KeypairPersistence
{
public:
    MemoryCredentialStore() = default;
    explicit MemoryCredentialStore(QMap<QString, QString> entries);

    SecretRead secret(const QString &key) override;
    SecretWrite setSecret(const std::optional<QString> &text, const QString &key) override;

    SecretRead password(const QUuid &cameraId) override;
    SecretWrite setPassword(const QString &password, const QUuid &cameraId) override;
    SecretWrite removePassword(const QUuid &cameraId) override;
    SecretWrite setPasswords(const QList<std::pair<QUuid, QString>> &passwords) override;

    // While set, every read (and with it every change) fails with this error.
    void failReads(std::optional<SecretStoreError> error);
    // While set, every change fails with this error and leaves the entries as they are.
    void failWrites(std::optional<SecretStoreError> error);

    QMap<QString, QString> entries() const;

private:
    mutable std::mutex m_lock;
    QMap<QString, QString> m_entries;
    std::optional<SecretStoreError> m_readFailure;
    std::optional<SecretStoreError> m_writeFailure;
};

} // namespace daze
