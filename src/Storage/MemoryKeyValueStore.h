/*
 * Keeps the entries in a QMap with no locking. set() with no bytes removes the key.
 */
#pragma once

#include "Storage/KeyValueStore.h"

#include <QMap>

namespace daze {

// A KeyValueStore held in memory, for tests and tools.
class MemoryKeyValueStore final : public KeyValueStore
{
public:
    MemoryKeyValueStore() = default;
    explicit MemoryKeyValueStore(QMap<QString, QByteArray> entries)
        : m_entries(std::move(entries))
    { }

    std::optional<QByteArray> data(const QString &key) const override
    {
        const auto found = m_entries.constFind(key);
        if (found == m_entries.constEnd())
            return std::nullopt;
        return *found;
    }
    void set(const std::optional<QByteArray> &bytes, const QString &key) override
    {
        // Counts every call, including the removal of a key that is absent, so writes() shows
        // attempts rather than changes.
        ++m_writes;
        if (bytes)
            m_entries.insert(key, *bytes);
        else
            m_entries.remove(key);
    }

    const QMap<QString, QByteArray> &entries() const { return m_entries; }
    // How many times set() was called.
    int writes() const { return m_writes; }

private:
    QMap<QString, QByteArray> m_entries;
    int m_writes = 0;
};

} // namespace daze
