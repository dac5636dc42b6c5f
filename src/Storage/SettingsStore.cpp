/*
 * Loads and saves the persisted state through a main key-value store, falling back to legacy
 * stores, and sets an undecodable main document aside before any write over it. Both load and save
 * go through m_mainDocumentSafe: until it is true, the first write calls keepUnreadableDocument to
 * copy undecodable bytes aside.
 */
#include "Storage/SettingsStore.h"

#include "Storage/SettingsFileStore.h"
#include "Storage/StorageLog.h"

namespace daze {

namespace {

// Gives nothing both for a missing value and for one that fails to decode, logging only the
// latter; callers tell the two cases apart by checking the bytes themselves.
std::optional<PersistedState> decode(const std::optional<QByteArray> &bytes, const char *source)
{
    if (!bytes)
        return std::nullopt;
    try {
        return decodePersistedState(*bytes);
    } catch (const JSONDecodingError &error) {
        qCWarning(logStorage).noquote()
            << "saved state in the" << source << "store is unreadable:" << error.userText();
    } catch (const std::exception &error) {
        qCWarning(logStorage).noquote()
            << "saved state in the" << source << "store is unreadable:" << error.what();
    }
    return std::nullopt;
}

} // namespace

SettingsStore::SettingsStore(std::shared_ptr<KeyValueStore> store,
                             QList<std::shared_ptr<KeyValueStore>> legacyStores)
    : m_store(std::move(store))
    , m_legacyStores(std::move(legacyStores))
{ }

SettingsStore SettingsStore::standard()
{
    return SettingsStore(
        std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kIdentifier)),
        { std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kEarlierIdentifier)),
          std::make_shared<SettingsFileStore>(QLatin1String(SettingsFileStore::kEarliestIdentifier)) });
}

PersistedState SettingsStore::load()
{
    const auto bytes = m_store->data(stateKey());
    if (auto state = decode(bytes, "main")) {
        m_mainDocumentSafe = true;
        return *state;
    }
    // Nothing stored means nothing to lose, whereas undecodable bytes leave the flag false.
    if (!bytes)
        m_mainDocumentSafe = true;

    for (const auto &legacy : m_legacyStores) {
        if (auto state = decode(legacy->data(stateKey()), "legacy")) {
            // Must come before the copy below, which would overwrite the unreadable main document.
            keepUnreadableDocument();
            m_store->set(encodePersistedState(*state), stateKey());
            m_mainDocumentSafe = true;
            return *state;
        }
    }
    // No readable state anywhere: nothing is written, so an unreadable main document stays until
    // the next save.
    return PersistedState();
}

void SettingsStore::save(const PersistedState &state)
{
    keepUnreadableDocument();
    m_store->set(encodePersistedState(state), stateKey());
    m_mainDocumentSafe = true;
}

void SettingsStore::keepUnreadableDocument()
{
    if (m_mainDocumentSafe)
        return;
    const auto bytes = m_store->data(stateKey());
    // Reads the store again, since save may come without load; the bytes are kept only if they
    // still fail to decode.
    if (bytes && !decode(bytes, "main")) {
        m_store->set(bytes, unreadableKey());
        qCWarning(logStorage).noquote() << "the unreadable saved state was kept under" << unreadableKey();
    }
    // Set even when nothing was copied, so this check runs at most once per store object.
    m_mainDocumentSafe = true;
}

} // namespace daze
