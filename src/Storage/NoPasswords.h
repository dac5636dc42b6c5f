#pragma once

#include "Storage/CredentialStore.h"

namespace daze {

// The credential store of the application's test mode: no password is ever found, and every
// store and removal is dropped (reported done, so nothing in the interface complains).
class NoPasswords final : public CredentialStore
{
public:
    SecretRead password(const QUuid &) override { return std::optional<QString>(); }
    SecretWrite setPassword(const QString &, const QUuid &) override { return SecretStored {}; }
    SecretWrite removePassword(const QUuid &) override { return SecretStored {}; }
};

} // namespace daze
