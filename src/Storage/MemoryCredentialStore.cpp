/*
 * Keeps secrets in a QMap guarded by m_lock. Every operation first checks the injected read and
 * write failures and only then touches the map. Camera passwords are stored under the UUID text of
 * the camera, so they share one map with named secrets.
 */
#include "Storage/MemoryCredentialStore.h"

#include "Base/UuidText.h"

namespace daze {

MemoryCredentialStore::MemoryCredentialStore(QMap<QString, QString> entries)
    : m_entries(std::move(entries))
{ }

SecretRead MemoryCredentialStore::secret(const QString &key)
{
    std::lock_guard guard(m_lock);
    // A set read failure wins over the stored entries.
    if (m_readFailure)
        return *m_readFailure;
    const auto found = m_entries.constFind(key);
    if (found == m_entries.constEnd())
        return std::optional<QString>();
    return std::optional<QString>(*found);
}

SecretWrite MemoryCredentialStore::setSecret(const std::optional<QString> &text, const QString &key)
{
    std::lock_guard guard(m_lock);
    // A change fails on a read failure as well, and that error takes precedence over a write
    // failure.
    if (m_readFailure)
        return *m_readFailure;
    if (m_writeFailure)
        return *m_writeFailure;
    if (text)
        m_entries.insert(key, *text);
    else
        m_entries.remove(key);
    return SecretStored {};
}

SecretRead MemoryCredentialStore::password(const QUuid &cameraId)
{
    return secret(uuidText(cameraId));
}

SecretWrite MemoryCredentialStore::setPassword(const QString &password, const QUuid &cameraId)
{
    return setSecret(password, uuidText(cameraId));
}

SecretWrite MemoryCredentialStore::removePassword(const QUuid &cameraId)
{
    return setSecret(std::nullopt, uuidText(cameraId));
}

SecretWrite MemoryCredentialStore::setPasswords(const QList<std::pair<QUuid, QString>> &passwords)
{
    // The lock is taken once here instead of calling setSecret per entry, because std::mutex is
    // not recursive. The whole batch then succeeds or fails together.
    std::lock_guard guard(m_lock);
    if (m_readFailure)
        return *m_readFailure;
    if (m_writeFailure)
        return *m_writeFailure;
    for (const auto &[cameraId, password] : passwords)
        m_entries.insert(uuidText(cameraId), password);
    return SecretStored {};
}

void MemoryCredentialStore::failReads(std::optional<SecretStoreError> error)
{
    std::lock_guard guard(m_lock);
    m_readFailure = std::move(error);
}

void MemoryCredentialStore::failWrites(std::optional<SecretStoreError> error)
{
    std::lock_guard guard(m_lock);
    m_writeFailure = std::move(error);
}

QMap<QString, QString> MemoryCredentialStore::entries() const
{
    std::lock_guard guard(m_lock);
    // Returns a copy taken under the lock.
    return m_entries;
}

} // namespace daze
