// The saved-state reader against arbitrary bytes as the stored document: it may reject them, but
// never crashes, and whatever it accepts survives a save and a load unchanged.
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

using namespace daze;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The store warns about every unreadable document; that is the normal case here.
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.storage.warning=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    std::optional<PersistedState> decoded;
    try {
        decoded = decodePersistedState(bytes);
    } catch (const JSONDecodingError &) { }
    if (decoded) {
        const QByteArray saved = encodePersistedState(*decoded);
        if (!(decodePersistedState(saved) == *decoded))
            std::abort();
    }

    // The whole load, with the bytes in the main store and again in a legacy store.
    auto main = std::make_shared<MemoryKeyValueStore>(
        QMap<QString, QByteArray> { { SettingsStore::stateKey(), bytes } });
    auto legacy = std::make_shared<MemoryKeyValueStore>(
        QMap<QString, QByteArray> { { SettingsStore::stateKey(), bytes } });
    SettingsStore store(main, { legacy });
    const PersistedState loaded = store.load();
    if (decoded && !(loaded == *decoded))
        std::abort();
    store.save(loaded);
    if (!decoded && main->data(SettingsStore::unreadableKey()) != bytes)
        std::abort();
    return 0;
}
