#pragma once

#include "Storage/SecretStoreError.h"

#include <QString>

#include <optional>

namespace daze {

// Named secrets next to the camera passwords (the Foscam NVR key pair lives here).
// Callable from any thread.
class KeypairPersistence
{
public:
    virtual ~KeypairPersistence() = default;

    virtual SecretRead secret(const QString &key) = 0;
    // Nothing removes the entry.
    virtual SecretWrite setSecret(const std::optional<QString> &text, const QString &key) = 0;
};

} // namespace daze
