/*
 * Checks that a batch write through KeychainCredentialStore::setPasswords merges into the one
 * keychain item without dropping entries already there, and that a locked keyring makes the whole
 * batch fail while the stored bytes stay as they were. Each fixture builds a service name around a
 * fresh UUID, so parallel runs never share an item, and TearDown clears whatever items carry that
 * name.
 */
#include "Base/UuidText.h"
#include "KeyringHelper.h"
#include "Storage/KeychainCredentialStore.h"
#include "support/TestSupport.h"

#include <QUuid>

using namespace daze;
using namespace daze::test;

namespace {

class KeychainBatchTest : public ::testing::Test
{
protected:
    void TearDown() override { clearRaw(service); }

    const QString service = QStringLiteral("com.lumora.daze.test-%1.camera-passwords")
                                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString account = QString::fromLatin1(KeychainCredentialStore::kAccount);
    KeychainCredentialStore store { service, account };
};

} // namespace

TEST_F(KeychainBatchTest, ManyPasswordsInOneChange_KeepTheOthers)
{
    const QUuid kept = QUuid::createUuid();
    ASSERT_TRUE(store.setPassword(QStringLiteral("kept"), kept));
    QList<std::pair<QUuid, QString>> batch;
    QMap<QString, QString> expected { { uuidText(kept), QStringLiteral("kept") } };
    for (int i = 0; i < 50; ++i) {
        const QUuid id = QUuid::createUuid();
        // Entry 7 gets an empty password, which must come through the batch as a present but empty
        // value, checked through password() at the end.
        const QString password = i == 7 ? QString() : QStringLiteral("pw %1").arg(i);
        batch.append({ id, password });
        expected.insert(uuidText(id), password);
    }
    ASSERT_TRUE(store.setPasswords(batch));
    // A missing item turns into an empty array, which decodeMap rejects, so the result no longer
    // equals the expected map and the test fails here as well.
    EXPECT_EQ(KeychainCredentialStore::decodeMap(rawSecret(service, account).value_or(QByteArray())),
              expected);
    EXPECT_EQ(store.password(batch[7].first).value(), QString());
}

TEST_F(KeychainBatchTest, LockedKeyring_WritesNone)
{
    TestKeyring keyring;
    const QByteArray saved
        = KeychainCredentialStore::encodeMap({ { QStringLiteral("x"), QStringLiteral("y") } });
    // The seed goes into the test keyring's own collection, which is what puts it under the lock
    // below.
    storeRaw(service, account, saved, keyring.path());
    keyring.lock();
    const auto write = store.setPasswords({ { QUuid::createUuid(), QStringLiteral("a") } });
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, SecretStoreError::Kind::Locked);
    keyring.unlock();
    // After unlocking, the bytes must equal the seed exactly, so the failed batch neither replaced
    // the item nor added one.
    EXPECT_EQ(rawSecret(service, account), saved);
}
