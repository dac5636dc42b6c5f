/*
 * Tests CameraList::importCameras on an AppModel built over in-memory settings and credential
 * stores. Each test first adds cameras with addCamera and records the store's write count or
 * password entries. It then imports a list of entries and checks the returned ImportResult against
 * the camera list, stored passwords, persisted state, emitted signals and pending capability
 * probes. The fixture's store and credentials are fields shared by the model and the assertions,
 * so each check reads exactly what the model wrote.
 */
#include "App/AppModel.h"
#include "Base/UuidText.h"
#include "Storage/CameraListFile.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Each call draws a new UUID, so two cameras built from the same host and path differ only in id;
// the duplicate checks below rely on that. The path serves as both stream paths of the DirectRTSP
// transport.
CameraConfig direct(const QString &host, const QString &path, quint16 port = 554)
{
    CameraConfig c;
    c.id = QUuid::createUuid();
    c.name = host + QLatin1Char('/') + path;
    c.host = host;
    c.port = port;
    c.transport = DirectRTSP { path, path };
    return c;
}

// Channels of one recorder share host, name and port 88 and differ only in the NVRChannelIndex.
CameraConfig foscamChannel(const QString &host, int index)
{
    CameraConfig c;
    c.id = QUuid::createUuid();
    c.name = host;
    c.host = host;
    c.port = 88;
    c.transport = NVRChannelIndex { index };
    return c;
}

class ImportCamerasTest : public ::testing::Test
{
protected:
    // Detection defaults get a separate memory store, so `store` only backs the SettingsStore and
    // its write count tracks settings writes.
    std::unique_ptr<AppModel> start(bool probes = true)
    {
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        return std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(store), probes,
                                          std::move(services));
    }

    std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
};

} // namespace

TEST_F(ImportCamerasTest, AddsNewIdentitiesOnce_CountsTheRest_StoresPasswords_AndProbesTheAdded)
{
    auto model = start();
    const CameraConfig configured = direct("cam", "live");
    model->cameraList().addCamera(configured, QString());
    // Taken after addCamera, so the later count compares only the import's writes.
    const int writes = store->writes();

    // The configured camera again (other case, leading slash), one new camera twice, a second
    // channel of a recorder, and an entry whose password is empty.
    const CameraConfig fresh = direct("other", "s1");
    const CameraConfig channel1 = foscamChannel("nvr", 0);
    const CameraConfig channel2 = foscamChannel("NVR", 1);
    const QList<CameraListFile::Entry> entries {
        { direct("CAM", "/live"), QStringLiteral("ignored") },
        { fresh, QStringLiteral("pw") },
        { direct("other", "s1"), QStringLiteral("second") },
        { channel1, std::nullopt },
        { channel2, QString() },
    };
    int camerasSignals = 0;
    QObject::connect(&model->cameraList(), &CameraList::camerasChanged, [&] { ++camerasSignals; });

    // Expected outcome: "CAM" with "/live" matches configured despite case and slash. The second
    // "other/s1" matches fresh from the same import, giving 2 duplicates. "NVR" index 1 differs
    // from channel1 by index and is added.
    const CameraList::ImportResult result = model->cameraList().importCameras(entries);

    EXPECT_EQ(result.added, (QList<CameraConfig> { fresh, channel1, channel2 }));
    EXPECT_EQ(result.duplicates, 2);
    EXPECT_TRUE(result.passwordsNotStored.isEmpty());
    EXPECT_EQ(model->cameraList().cameras(), (QList<CameraConfig> { configured, fresh, channel1, channel2 }));
    // Only added cameras with a password get an entry. channel2's empty string is stored,
    // channel1's nullopt stores nothing, and the duplicates' passwords are dropped.
    EXPECT_EQ(credentials->entries(),
              (QMap<QString, QString> { { uuidText(fresh.id), QStringLiteral("pw") },
                                        { uuidText(channel2.id), QString() } }));
    // The whole import emits one change signal and makes one settings write, not one per camera.
    EXPECT_EQ(camerasSignals, 1);
    EXPECT_EQ(store->writes(), writes + 1);
    EXPECT_EQ(decodePersistedState(*store->data(SettingsStore::stateKey())).cameras,
              model->cameraList().cameras());
    // configured is still pending because probes are on and it was added without being probed.
    EXPECT_EQ(model->capabilities().pending(),
              (QSet<QUuid> { configured.id, fresh.id, channel1.id, channel2.id }));
    EXPECT_EQ(model->capabilities().scheduledDelay(), 2000ms);
}

TEST_F(ImportCamerasTest, OnlyDuplicates_ChangeNothing_SaveNothing_ProbeNothing)
{
    // Probes are off here, so capability scheduling plays no part.
    auto model = start(false);
    const CameraConfig configured = foscamChannel("nvr", 3);
    model->cameraList().addCamera(configured, QStringLiteral("kept"));
    const int writes = store->writes();
    const auto passwords = credentials->entries();

    // "Nvr" channel 3 matches "nvr" channel 3 regardless of host case.
    const auto result
        = model->cameraList().importCameras({ { foscamChannel("Nvr", 3), QStringLiteral("other") } });

    EXPECT_TRUE(result.added.isEmpty());
    EXPECT_EQ(result.duplicates, 1);
    EXPECT_EQ(model->cameraList().cameras(), QList<CameraConfig> { configured });
    EXPECT_EQ(credentials->entries(), passwords);
    // Nothing added means no settings write at all.
    EXPECT_EQ(store->writes(), writes);
}

TEST_F(ImportCamerasTest, ExportedListImportsAsAllDuplicates)
{
    auto model = start(false);
    model->cameraList().addCamera(direct("a", "x"), QStringLiteral("pa"));
    model->cameraList().addCamera(foscamChannel("nvr", 0), QString());
    // Exports the model's own cameras with their stored passwords, then feeds the parsed text back
    // in.
    const QString text = CameraListFile::exportText(
        model->cameraList().cameras(), [&](const QUuid &id) { return credentials->password(id).value(); });
    const auto result = model->cameraList().importCameras(CameraListFile::parse(text).entries);
    EXPECT_TRUE(result.added.isEmpty());
    EXPECT_EQ(result.duplicates, 2);
}

TEST_F(ImportCamerasTest, PasswordsThatCannotBeStored_AreReported_AndTheCamerasStay)
{
    auto model = start(false);
    const SecretStoreError locked { SecretStoreError::Kind::Locked,
                                    QStringLiteral("The keyring is locked.") };
    // Every credential write now fails with the locked error.
    credentials->failWrites(locked);
    int perCameraSignals = 0;
    QObject::connect(&model->cameraList(), &CameraList::passwordWriteFailed, [&] { ++perCameraSignals; });

    const CameraConfig a = direct("a", "x");
    const CameraConfig b = direct("b", "x");
    const CameraConfig c = direct("c", "x");
    const auto result = model->cameraList().importCameras(
        { { a, QStringLiteral("pa") }, { b, std::nullopt }, { c, "pc" } });

    EXPECT_EQ(result.added, (QList<CameraConfig> { a, b, c }));
    EXPECT_EQ(result.passwordsNotStored, (QList<QUuid> { a.id, c.id }));
    EXPECT_EQ(result.passwordFailure, locked);
    EXPECT_EQ(perCameraSignals, 0); // the import's report says it once
    // The cameras are persisted even though their passwords were not.
    EXPECT_EQ(decodePersistedState(*store->data(SettingsStore::stateKey())).cameras.size(), 3);
}
