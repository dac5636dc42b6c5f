/*
 * Tests KeychainCredentialStore against a live Secret Service. Passwords and other secrets share
 * one item per service and account, holding a JSON object keyed by UUID text. A legacy service's
 * item is copied on first use, and two instances writing at once merge rather than overwrite.
 * Undecodable data is set aside on the next write, and a locked or absent service fails reads and
 * writes without touching stored data. The KeyringHelper functions seed and inspect items
 * directly, bypassing the store, so each assertion checks what actually sits in the keyring. The
 * absent-service case relaunches this same binary with a dead bus address and runs only
 * KeychainWithoutService there.
 */
#include "Storage/KeychainCredentialStore.h"
#include "KeyringHelper.h"
#include "support/TestSupport.h"

#include "Base/UuidText.h"

#include <QCoreApplication>
#include <QProcess>
#include <QUuid>

#include <thread>

using namespace daze;
using namespace daze::test;

namespace {

// Encodes through the store itself, so seeded items have exactly the format the store writes.
QByteArray json(const QMap<QString, QString> &map)
{
    return KeychainCredentialStore::encodeMap(map);
}

// Fails the current test but still returns an empty map when there is no item or its bytes do not
// decode, so later comparisons report a mismatch instead of dereferencing an empty optional.
QMap<QString, QString> mapOf(const std::optional<QByteArray> &bytes)
{
    EXPECT_TRUE(bytes) << "no item";
    if (!bytes)
        return {};
    auto map = KeychainCredentialStore::decodeMap(*bytes);
    EXPECT_TRUE(map) << "item does not decode: " << bytes->toStdString();
    return map.value_or(QMap<QString, QString>());
}

// Every test works on items of its own (tests run in parallel against one keyring).
class KeychainStoreTest : public ::testing::Test
{
protected:
    // Also clears the ".unreadable" item that a write creates when the main item does not decode,
    // and the legacy service that the migration tests seed.
    void TearDown() override
    {
        for (const QString &s : { service, service + QStringLiteral(".unreadable"), legacy })
            clearRaw(s);
    }

    // The store gets the legacy service name to copy from only when withLegacy is set; otherwise
    // it sees just its own item.
    KeychainCredentialStore store(bool withLegacy = false) const
    {
        return KeychainCredentialStore(service, account,
                                       withLegacy ? std::optional<QString>(legacy) : std::nullopt);
    }

    // One UUID shared by the own and the legacy service names ties both to this test and keeps
    // them apart from parallel tests.
    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString service = QStringLiteral("com.lumora.daze.test-%1.camera-passwords").arg(tag);
    const QString legacy = QStringLiteral("com.lumora.viewer.test-%1.camera-passwords").arg(tag);
    const QString account = QString::fromLatin1(KeychainCredentialStore::kAccount);
    const QUuid cameraA = QUuid::createUuid();
    const QUuid cameraB = QUuid::createUuid();
};

} // namespace

TEST_F(KeychainStoreTest, PasswordsLiveInOneItemAsAJsonMapByUuidText)
{
    auto credentials = store();
    // A missing item is a successful read of an empty optional: the outer result holds and the
    // inner value is empty.
    ASSERT_TRUE(credentials.password(cameraA));
    EXPECT_FALSE(credentials.password(cameraA).value());
    EXPECT_TRUE(rawItems(service, account).isEmpty()) << "a read must not create the item";

    // Non-ASCII text, a colon and a double quote check that characters needing care in JSON
    // survive the round trip.
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("pä:ss\"1"), cameraA));
    ASSERT_TRUE(credentials.setPassword(QString(), cameraB));
    // setSecret stores under an arbitrary key, here not a UUID, in the same map as the camera
    // passwords.
    ASSERT_TRUE(credentials.setSecret(QStringLiteral("AB:CD"), QStringLiteral("nvr-rsa-keypair")));
    EXPECT_EQ(credentials.password(cameraA).value(), QStringLiteral("pä:ss\"1"));
    EXPECT_EQ(credentials.password(cameraB).value(), QString()) << "an empty password is still a password";

    // Three writes must still leave a single item.
    ASSERT_EQ(rawItems(service, account).size(), 1);
    EXPECT_EQ(mapOf(rawSecret(service, account)),
              (QMap<QString, QString> { { uuidText(cameraA), QStringLiteral("pä:ss\"1") },
                                        { uuidText(cameraB), QString() },
                                        { QStringLiteral("nvr-rsa-keypair"), QStringLiteral("AB:CD") } }));

    // Other tools find it by the two attributes alone.
    QProcess lookup;
    // secret-tool prints the stored secret on stdout, so decoding its output must give the same
    // map; the wait is bounded at 10 s.
    lookup.start(
        QStringLiteral("secret-tool"),
        { QStringLiteral("lookup"), QStringLiteral("service"), service, QStringLiteral("account"), account });
    ASSERT_TRUE(lookup.waitForFinished(10000));
    EXPECT_EQ(mapOf(lookup.readAllStandardOutput()), mapOf(rawSecret(service, account)));

    ASSERT_TRUE(credentials.removePassword(cameraB));
    ASSERT_TRUE(credentials.removePassword(cameraB))
        << "removing what is not there rewrites the item unchanged";
    EXPECT_FALSE(credentials.password(cameraB).value());
    EXPECT_EQ(credentials.password(cameraA).value(), QStringLiteral("pä:ss\"1"));
    EXPECT_EQ(rawItems(service, account).size(), 1);
}

TEST_F(KeychainStoreTest, FindsAnItemStoredWithOnlyServiceAndAccount)
{
    // What `secret-tool store service ... account ...` leaves: no schema attribute.
    storeRaw(service, account, json({ { uuidText(cameraA), QStringLiteral("secret-tool") } }));
    auto credentials = store();
    EXPECT_EQ(credentials.password(cameraA).value(), QStringLiteral("secret-tool"));
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("b"), cameraB));
    EXPECT_EQ(rawItems(service, account).size(), 1) << "the existing item is updated, not duplicated";
    // The entry written by the other tool is kept when the store adds its own.
    EXPECT_EQ(mapOf(rawSecret(service, account)).value(uuidText(cameraA)), QStringLiteral("secret-tool"));
}

TEST_F(KeychainStoreTest, LegacyItemIsCopiedOnceAndLeftInPlace)
{
    const QByteArray legacyData = json({ { uuidText(cameraA), QStringLiteral("old") } });
    storeRaw(legacy, account, legacyData);

    // The first read through a store with a legacy name and no own item creates the own item from
    // the legacy map, and leaves the legacy bytes as they were.
    auto credentials = store(true);
    EXPECT_EQ(credentials.password(cameraA).value(), QStringLiteral("old"));
    EXPECT_EQ(mapOf(rawSecret(service, account)), mapOf(legacyData));
    EXPECT_EQ(rawSecret(legacy, account), legacyData);

    // Once the own item exists the legacy one is not looked at again.
    storeRaw(legacy, account, json({ { uuidText(cameraB), QStringLiteral("later") } }));
    // cameraB reads as absent even though the legacy item now holds it.
    EXPECT_FALSE(credentials.password(cameraB).value());
    // The write merges into the own item only, so "later" from the legacy item must not appear.
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("new"), cameraB));
    EXPECT_EQ(mapOf(rawSecret(service, account)),
              (QMap<QString, QString> { { uuidText(cameraA), QStringLiteral("old") },
                                        { uuidText(cameraB), QStringLiteral("new") } }));
}

TEST_F(KeychainStoreTest, FirstWriteCarriesTheLegacyMapAlong)
{
    storeRaw(legacy, account, json({ { uuidText(cameraA), QStringLiteral("old") } }));
    // No read comes first here: the write itself must pick up the legacy map before adding
    // cameraB.
    ASSERT_TRUE(store(true).setPassword(QStringLiteral("new"), cameraB));
    EXPECT_EQ(mapOf(rawSecret(service, account)),
              (QMap<QString, QString> { { uuidText(cameraA), QStringLiteral("old") },
                                        { uuidText(cameraB), QStringLiteral("new") } }));
}

// Each instance writes 12 keys from its own thread into the same item. A write that put back an
// instance's stale map would drop the other thread's entries and leave fewer than 24.
TEST_F(KeychainStoreTest, TwoThreadsThroughTwoInstancesLoseNoEntry)
{
    // The application's store and the key-pair cache's store over the same item.
    auto app = store(true);
    auto keypairs = store();
    constexpr int kPerThread = 12;
    std::vector<QUuid> cameras(kPerThread);
    for (auto &id : cameras)
        id = QUuid::createUuid();

    // Atomic because both threads increment it.
    std::atomic<int> failures = 0;
    std::thread passwords([&] {
        for (int i = 0; i < kPerThread; ++i)
            if (!app.setPassword(QStringLiteral("pw%1").arg(i), cameras[size_t(i)]))
                ++failures;
    });
    std::thread secrets([&] {
        for (int i = 0; i < kPerThread; ++i)
            if (!keypairs.setSecret(QStringLiteral("key%1").arg(i), QStringLiteral("nvr-%1").arg(i)))
                ++failures;
    });
    passwords.join();
    secrets.join();
    EXPECT_EQ(failures.load(), 0);

    const auto map = mapOf(rawSecret(service, account));
    // 12 passwords plus 12 secrets; any lost update shows up as a smaller size.
    EXPECT_EQ(map.size(), 2 * kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(map.value(uuidText(cameras[size_t(i)])), QStringLiteral("pw%1").arg(i));
        EXPECT_EQ(map.value(QStringLiteral("nvr-%1").arg(i)), QStringLiteral("key%1").arg(i));
    }
}

TEST_F(KeychainStoreTest, UndecodableDataIsSetAsideBeforeTheNextWriteReplacesIt)
{
    // Valid JSON, but with a number where a text is expected, which decodeMap rejects.
    const QByteArray damaged = "{\"" + uuidText(cameraA).toUtf8() + "\": 42}";
    storeRaw(service, account, damaged);

    auto credentials = store();
    const auto read = credentials.password(cameraA);
    ASSERT_TRUE(read) << "undecodable data reads as no item, not as a failure";
    EXPECT_FALSE(read.value());
    EXPECT_EQ(rawSecret(service, account), damaged) << "a read changes nothing";
    // The read does not yet move the damaged data aside.
    EXPECT_TRUE(rawItems(service + QStringLiteral(".unreadable"), account).isEmpty());

    // This write copies the damaged bytes to the ".unreadable" service and replaces the main item
    // with a map holding only the new entry.
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("fresh"), cameraB));
    EXPECT_EQ(mapOf(rawSecret(service, account)),
              (QMap<QString, QString> { { uuidText(cameraB), QStringLiteral("fresh") } }));
    EXPECT_EQ(rawSecret(service + QStringLiteral(".unreadable"), account), damaged);
}

TEST_F(KeychainStoreTest, LockedKeyringIsAFailureAndNothingIsWritten)
{
    TestKeyring keyring;
    const QByteArray saved = json({ { uuidText(cameraA), QStringLiteral("keep me") } });
    // Only the own item sits in the lockable test keyring; the legacy item is in the default one
    // and stays readable.
    storeRaw(service, account, saved, keyring.path());
    storeRaw(legacy, account, json({ { uuidText(cameraB), QStringLiteral("legacy") } }));
    keyring.lock();

    // With legacy enabled, a locked own item must not be taken for a missing one, because that
    // would copy the legacy map into a new item.
    auto credentials = store(true);
    const auto read = credentials.password(cameraA);
    ASSERT_FALSE(read) << "a locked item must not read as 'no password'";
    EXPECT_EQ(read.error().kind, SecretStoreError::Kind::Locked);
    EXPECT_FALSE(read.error().message.isEmpty());

    const auto write = credentials.setPassword(QStringLiteral("other"), cameraB);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, SecretStoreError::Kind::Locked);
    EXPECT_FALSE(credentials.removePassword(cameraA));

    // No new item beside the locked one (the legacy copy did not happen either)...
    const auto items = rawItems(service, account);
    // rawItems includes locked items, so a count of one means no unlocked duplicate was created in
    // the default keyring.
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items.front().locked);
    // ...and the locked one still holds what it held.
    keyring.unlock();
    EXPECT_EQ(rawSecret(service, account), saved);
    // The same store instance reads again once the keyring is unlocked.
    EXPECT_EQ(credentials.password(cameraA).value(), QStringLiteral("keep me"));
}

// Without a Secret Service: run in a child process whose session bus address leads nowhere.
TEST_F(KeychainStoreTest, AbsentServiceIsAFailureForReadsAndWrites)
{
    const QByteArray saved = json({ { uuidText(cameraA), QStringLiteral("keep me") } });
    storeRaw(service, account, saved);

    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    // A bus path that cannot exist makes every Secret Service call in the child fail to connect.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=/nonexistent/daze-bus"));
    // With DISPLAY gone, no session bus can be autolaunched through X11.
    environment.remove(QStringLiteral("DISPLAY"));
    // The child runs exactly the one test, whatever shard this process is.
    for (const char *name : { "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE" })
        environment.remove(QLatin1String(name));
    // The child runs one named test, not its parent's shard of the program.
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    // The child gets the service and camera through the environment. An empty service name makes
    // it skip, so in a normal run the child test does nothing.
    environment.insert(QStringLiteral("DAZE_STORAGE_CHILD_SERVICE"), service);
    environment.insert(QStringLiteral("DAZE_STORAGE_CHILD_CAMERA"), uuidText(cameraA));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Reruns this same binary with a filter that selects only the child test.
    child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--gtest_filter=KeychainWithoutService.ChildSeesUnavailable") });
    // The wait on the child is bounded at 60 s.
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped child also exits with 0, so the output must show the one test actually passing.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();

    // The parent still reaches the real service, where the item the child failed to change still
    // holds the seeded bytes.
    EXPECT_EQ(rawSecret(service, account), saved);
}

// Passes only when read, write and remove all fail, with Unavailable for read and write; the
// parent learns the result from the child's exit code and output.
TEST(KeychainWithoutService, ChildSeesUnavailable)
{
    const QString service = qEnvironmentVariable("DAZE_STORAGE_CHILD_SERVICE");
    if (service.isEmpty())
        GTEST_SKIP() << "runs only as the child of AbsentServiceIsAFailureForReadsAndWrites";
    // Dereferenced unchecked, because the parent always sets a valid UUID text.
    const QUuid camera = *uuidFromText(qEnvironmentVariable("DAZE_STORAGE_CHILD_CAMERA"));
    KeychainCredentialStore credentials(service, QString::fromLatin1(KeychainCredentialStore::kAccount));

    const auto read = credentials.password(camera);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, SecretStoreError::Kind::Unavailable);
    const auto write = credentials.setPassword(QStringLiteral("x"), camera);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, SecretStoreError::Kind::Unavailable);
    EXPECT_FALSE(credentials.removePassword(camera));
}

// decodeMap accepts only a JSON object whose every value is a string, the empty object included.
// It rejects empty input, arrays, bare strings, numbers, null, trailing text and invalid UTF-8.
TEST(KeychainItemData, DecodesOnlyAnObjectOfTexts)
{
    EXPECT_EQ(KeychainCredentialStore::decodeMap(R"({"a":"1","b":""})"),
              (QMap<QString, QString> { { QStringLiteral("a"), QStringLiteral("1") },
                                        { QStringLiteral("b"), QString() } }));
    EXPECT_EQ(KeychainCredentialStore::decodeMap("{}"), (QMap<QString, QString>()));
    for (const char *bad :
         { "", "[]", "\"a\"", R"({"a":1})", R"({"a":null})", R"({"a":"1"} x)", "{\"a\":\"\xff\"}" })
        EXPECT_FALSE(KeychainCredentialStore::decodeMap(bad)) << bad;
    // Slash, quote, backslash and newline check that whatever encodeMap escapes, decodeMap
    // restores.
    const QMap<QString, QString> map { { QStringLiteral("K"), QStringLiteral("v/\"\\\n") } };
    EXPECT_EQ(KeychainCredentialStore::decodeMap(KeychainCredentialStore::encodeMap(map)), map);
}
