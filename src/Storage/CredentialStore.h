#pragma once

#include "Storage/SecretStoreError.h"

#include <QString>
#include <QUuid>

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
    virtual SecretWrite setPassword(const QString &password, const QUuid &cameraId) = 0;
    virtual SecretWrite removePassword(const QUuid &cameraId) = 0;
};

} // namespace daze
