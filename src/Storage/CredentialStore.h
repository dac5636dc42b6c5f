#pragma once

#include "Storage/SecretStoreError.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <utility>

namespace daze {

// The camera passwords, keyed by camera. For a Lumora NVR camera the stored secret is the
// recorder's device token. Callable from any thread.
class CredentialStore
{
public:
    virtual ~CredentialStore() = default;

    // The password stored for the camera, nothing when none is stored, or why the store
    // could not be read (retry later; do not treat it as "no password").
    virtual SecretRead password(const QUuid &cameraId) = 0;
    // The same read for a caller on the main thread, which must keep drawing while a slow
    // store answers: a store that can take its time reads on a worker and resumes the caller
    // on its own thread. The default answers at once, for stores held in memory.
    virtual QCoro::Task<SecretRead> readPassword(QUuid cameraId) { co_return password(cameraId); }
    virtual SecretWrite setPassword(const QString &password, const QUuid &cameraId) = 0;
    virtual SecretWrite removePassword(const QUuid &cameraId) = 0;

    // Several passwords in one change, for imports: a store that keeps every secret in one item
    // reads and writes it once instead of once per camera, which for hundreds of cameras is the
    // difference between milliseconds and minutes. A store that overrides this writes all or
    // nothing; this fallback stops at the first failure.
    virtual SecretWrite setPasswords(const QList<std::pair<QUuid, QString>> &passwords)
    {
        for (const auto &[cameraId, password] : passwords) {
            SecretWrite written = setPassword(password, cameraId);
            if (!written)
                return written;
        }
        return SecretStored {};
    }
};

} // namespace daze
