#pragma once

#include "Storage/KeyValueStore.h"
#include "Storage/PersistedState.h"

#include <QList>

#include <memory>

namespace daze {

// Loads the saved state once at start-up and saves it whole after every change. When the main
// store holds no readable state, the first legacy store (earlier application identifiers) that
// does is copied into it once. Main thread only.
//
// A saved document that does not decode is never silently replaced: before the first write
// over it (a migration or a save) its bytes are copied to "<state key>.unreadable", so a user
// whose camera list a newer version wrote, or a damaged file, can still get it back.
class SettingsStore
{
public:
    // The same key in the main store and in both legacy stores.
    static constexpr auto kStateKey = "com.lumora.norbeltide.state";
    static constexpr auto kUnreadableSuffix = ".unreadable";

    SettingsStore(std::shared_ptr<KeyValueStore> store,
                  QList<std::shared_ptr<KeyValueStore>> legacyStores = {});

    // The user's settings files: the application's own, then the earlier identifier's, then the
    // earliest identifier's.
    static SettingsStore standard();

    static QString stateKey() { return QLatin1String(kStateKey); }
    static QString unreadableKey() { return stateKey() + QLatin1String(kUnreadableSuffix); }

    // Never fails: the main store's state, else the first readable legacy state (copied into the
    // main store), else the default state with the main store left as it is.
    PersistedState load();
    void save(const PersistedState &state);

    KeyValueStore &store() const { return *m_store; }
    const QList<std::shared_ptr<KeyValueStore>> &legacyStores() const { return m_legacyStores; }

private:
    void keepUnreadableDocument();

    std::shared_ptr<KeyValueStore> m_store;
    QList<std::shared_ptr<KeyValueStore>> m_legacyStores;
    // Whether the main store is known to hold no unreadable document that a write would lose.
    bool m_mainDocumentSafe = false;
};

} // namespace daze
