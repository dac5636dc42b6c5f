#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace daze {

// The backing store of the saved state: bytes by key.
class KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;

    // The bytes stored under the key, or nothing when the key holds none.
    virtual std::optional<QByteArray> data(const QString &key) const = 0;
    // Stores the bytes under the key; nothing removes the key.
    virtual void set(const std::optional<QByteArray> &bytes, const QString &key) = 0;
};

} // namespace daze
