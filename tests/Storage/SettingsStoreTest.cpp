/*
 * Checks the settings store that loads and saves PersistedState through a main key-value store and
 * consults legacy stores in order when loading. The first legacy store that holds a state has its
 * document copied into the main store, and the stores after it are not read. An unreadable main
 * document is copied under unreadableKey before anything overwrites it, whether a migration or the
 * first save does so. The file store behind it writes an INI file per identifier under
 * XDG_CONFIG_HOME at once. A fixture empties all three identifiers' files before every test.
 */
#include "Storage/SettingsStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/NoSettings.h"
#include "Storage/SettingsFileStore.h"
#include "support/TestSupport.h"

#include "Base/UuidText.h"

#include <QFile>
#include <QStandardPaths>

using namespace daze;

namespace {

// Counts reads, to show which legacy stores a load looked at.
class CountingStore final : public KeyValueStore
{
public:
    // Passes every call through to the wrapped store and counts reads.
    explicit CountingStore(std::shared_ptr<KeyValueStore> inner)
        : m_inner(std::move(inner))
    { }
    std::optional<QByteArray> data(const QString &key) const override
    {
        // The count is mutable because data() is const.
        ++reads;
        return m_inner->data(key);
    }
    void set(const std::optional<QByteArray> &bytes, const QString &key) override
    {
        m_inner->set(bytes, key);
    }
    mutable int reads = 0;

private:
    std::shared_ptr<KeyValueStore> m_inner;
};

PersistedState stateNamed(const QString &name)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = name;
    camera.host = QStringLiteral("cam.local");
    camera.port = 554;
    camera.transport = DirectRTSP { QStringLiteral("main"), QStringLiteral("sub") };
    PersistedState state;
    state.cameras = { camera };
    state.layout = LayoutSelection::standard(GridLayout::nine);
    return state;
}

// A document that parses as JSON but does not decode to a state, because the camera id is not a
// UUID.
const QByteArray kUnreadable = R"({"cameras":[{"id":"not a uuid"}]})";

// Real settings files in the test program's own XDG_CONFIG_HOME, emptied for every test.
class SettingsFilesTest : public ::testing::Test
{
protected:
    // Both the QSettings values and the file are cleared for each identifier, so no state carries
    // over from an earlier test.
    void SetUp() override
    {
        for (const char *id : { SettingsFileStore::kIdentifier, SettingsFileStore::kEarlierIdentifier,
                                SettingsFileStore::kEarliestIdentifier }) {
            SettingsFileStore(QLatin1String(id)).settings().clear();
            QFile::remove(SettingsFileStore::filePath(QLatin1String(id)));
        }
    }

    static std::shared_ptr<SettingsFileStore> file(const char *identifier)
    {
        return std::make_shared<SettingsFileStore>(QLatin1String(identifier));
    }

    // The key under which every store keeps the state document.
    const QString key = SettingsStore::stateKey();
};

} // namespace

TEST_F(SettingsFilesTest, FileStoreWritesItsIdentifiersIniFile)
{
    const QString path = SettingsFileStore::filePath(QStringLiteral("com.lumora.daze"));
    // The path is the identifier with ".conf" appended, inside XDG_CONFIG_HOME.
    EXPECT_EQ(path, qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/com.lumora.daze.conf"));

    auto store = file(SettingsFileStore::kIdentifier);
    EXPECT_FALSE(store->data(key));
    store->set(QByteArray("{\"a\": [1, 2]}\n"), key);

    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << "written at once, not at quit";
    // QSettings writes the bytes as an @ByteArray(...) INI value.
    EXPECT_TRUE(written.readAll().contains("com.lumora.norbeltide.state=\"@ByteArray("));

    QSettings fresh(path, QSettings::IniFormat);
    EXPECT_EQ(fresh.value(key).toByteArray(), QByteArray("{\"a\": [1, 2]}\n"));

    // Setting nullopt removes the entry, and a new store over the same file sees no entry either.
    store->set(std::nullopt, key);
    EXPECT_FALSE(store->data(key));
    EXPECT_FALSE(file(SettingsFileStore::kIdentifier)->data(key));
}

TEST_F(SettingsFilesTest, NoStateAnywhereGivesTheDefaultAndWritesNothing)
{
    auto store = SettingsStore::standard();
    // When no store holds a state, load gives the default and creates no main file.
    EXPECT_EQ(store.load(), PersistedState());
    EXPECT_FALSE(QFile::exists(SettingsFileStore::filePath(QLatin1String(SettingsFileStore::kIdentifier))));
}

TEST_F(SettingsFilesTest, SavedStateLoadsBackFromTheFile)
{
    const auto state = stateNamed(QStringLiteral("Porch"));
    SettingsStore::standard().save(state);
    EXPECT_EQ(SettingsStore::standard().load(), state);
}

TEST_F(SettingsFilesTest, EarlierIdentifierIsCopiedOnceAndTheEarliestNeverRead)
{
    const auto earlier = stateNamed(QStringLiteral("earlier"));
    const auto earliest = stateNamed(QStringLiteral("earliest"));
    file(SettingsFileStore::kEarlierIdentifier)->set(encodePersistedState(earlier), key);
    file(SettingsFileStore::kEarliestIdentifier)->set(encodePersistedState(earliest), key);

    auto earliestStore = std::make_shared<CountingStore>(file(SettingsFileStore::kEarliestIdentifier));
    SettingsStore store(file(SettingsFileStore::kIdentifier),
                        { file(SettingsFileStore::kEarlierIdentifier), earliestStore });
    // The earlier store answers first, so the earliest is read zero times. The main store receives
    // the same encoded bytes, and the earlier store keeps its copy.
    EXPECT_EQ(store.load(), earlier);
    EXPECT_EQ(earliestStore->reads, 0);
    EXPECT_EQ(file(SettingsFileStore::kIdentifier)->data(key), encodePersistedState(earlier));
    EXPECT_EQ(file(SettingsFileStore::kEarlierIdentifier)->data(key), encodePersistedState(earlier))
        << "the legacy store keeps its copy";

    // From now on the main file answers; a later change of the earlier file is not taken over.
    file(SettingsFileStore::kEarlierIdentifier)->set(encodePersistedState(earliest), key);
    EXPECT_EQ(SettingsStore::standard().load(), earlier);
}

TEST_F(SettingsFilesTest, UnreadableMainIsKeptAsideBeforeTheMigrationReplacesIt)
{
    const auto earliest = stateNamed(QStringLiteral("earliest"));
    // The main store holds an unreadable document, the earlier store is empty and the earliest
    // holds a state. Loading skips the empty store, takes the earliest state, and keeps the
    // unreadable document under unreadableKey before overwriting it.
    file(SettingsFileStore::kIdentifier)->set(kUnreadable, key);
    file(SettingsFileStore::kEarliestIdentifier)->set(encodePersistedState(earliest), key);

    EXPECT_EQ(SettingsStore::standard().load(), earliest) << "an empty earlier file is skipped";
    auto main = file(SettingsFileStore::kIdentifier);
    EXPECT_EQ(main->data(key), encodePersistedState(earliest));
    EXPECT_EQ(main->data(SettingsStore::unreadableKey()), kUnreadable);
}

TEST_F(SettingsFilesTest, UnreadableMainStaysUntilTheFirstSaveKeepsItAside)
{
    file(SettingsFileStore::kIdentifier)->set(kUnreadable, key);
    auto store = SettingsStore::standard();
    // With no legacy state to migrate, load gives the default and moves nothing.
    EXPECT_EQ(store.load(), PersistedState());
    auto main = file(SettingsFileStore::kIdentifier);
    EXPECT_EQ(main->data(key), kUnreadable) << "loading leaves the unreadable document where it is";
    EXPECT_FALSE(main->data(SettingsStore::unreadableKey()));

    const auto first = stateNamed(QStringLiteral("first"));
    // The first save copies the unreadable document aside, then writes the new state.
    store.save(first);
    EXPECT_EQ(main->data(key), encodePersistedState(first));
    EXPECT_EQ(main->data(SettingsStore::unreadableKey()), kUnreadable);

    // Later saves replace only the state.
    store.save(stateNamed(QStringLiteral("second")));
    EXPECT_EQ(main->data(SettingsStore::unreadableKey()), kUnreadable);
}

TEST(SettingsStoreMemory, SaveWithoutLoadStillKeepsAnUnreadableDocument)
{
    // A memory store seeded with bytes that do not decode. Calling save with no load before it
    // still copies them aside.
    auto main = std::make_shared<MemoryKeyValueStore>(
        QMap<QString, QByteArray> { { SettingsStore::stateKey(), "garbage" } });
    SettingsStore store(main);
    store.save(PersistedState());
    EXPECT_EQ(main->data(SettingsStore::unreadableKey()), QByteArray("garbage"));
    EXPECT_EQ(main->data(SettingsStore::stateKey()), encodePersistedState(PersistedState()));
}

TEST(SettingsStoreMemory, ReadableMainIsNeverCopiedAside)
{
    auto main = std::make_shared<MemoryKeyValueStore>();
    // The main store is empty and the legacy store is readable. After a load and a save, the main
    // store holds only the state key, with no entry under unreadableKey.
    auto legacy = std::make_shared<MemoryKeyValueStore>(QMap<QString, QByteArray> {
        { SettingsStore::stateKey(), encodePersistedState(stateNamed(QStringLiteral("old"))) } });
    SettingsStore store(main, { legacy });
    store.load();
    store.save(PersistedState());
    EXPECT_EQ(main->entries().keys(), QStringList { SettingsStore::stateKey() });
}

TEST(SettingsStoreMemory, TestModeStoreHoldsNothing)
{
    // NoSettings drops every write, so load gives the default state after the save.
    SettingsStore store(std::make_shared<NoSettings>());
    store.save(stateNamed(QStringLiteral("dropped")));
    EXPECT_EQ(store.load(), PersistedState());
}
