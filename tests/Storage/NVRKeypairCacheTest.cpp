/*
 * Checks the cache that hands out one RSA keypair, kept as text under a single credential-store
 * key, and makes a new pair through an injected generator only when the store has none it can use.
 * The text form is two hexadecimal numbers joined by one colon, read in either case and written in
 * upper case. Callers that ask together share one worker task. A request for a full-width modulus
 * replaces a narrow stored pair for every later caller. A failed store read or a failed generation
 * each has its own checked outcome. One test runs against a real keyring.
 */
#include "Storage/NVRKeypairCache.h"
#include "KeyringHelper.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/MemoryCredentialStore.h"
#include "support/TestSupport.h"

#include <QUuid>

#include <atomic>

using namespace daze;
using namespace daze::test;
using NVRCrypto::KeyPair;

namespace {

// A usable pair whose modulus has 511 bits (bit 511 clear): what an older generator could
// leave in the store.
const QString kNarrowPair
    = QStringLiteral("7E1840A9F6410FF3F3310534519E6081EA5066FE376462C7C45A13A7A49E8D1205376FBC75677CBE0CD713C"
                     "499A448FEB5A7012C0"
                     "9BD34A76BF093913FDC4625:"
                     "159BD4610C0964517B08988AB9BDF96DEA18B33DB78265873477F74C5062B76BF47FFA52E1605810A01"
                     "BE30B858DC54701A52C30891DA3DF8750B29B3F03A481");
// The one store entry the cache reads and writes; the tests seed it and inspect it through this
// name.
const QString kKey = QString::fromLatin1(NVRKeypairCache::kStoreKey);

// Wraps real RSA generation with a counter, so a test can tell how many pairs the cache made after
// the generator function has been moved into the cache.
struct CountingGenerator
{
    // The counter is shared so that every copy of the returned function, and this struct, sees the
    // same count.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    NVRKeypairCache::Generator function() const
    {
        // The lambda captures the shared pointer by value, so the counter stays alive for as long
        // as the cache keeps the function.
        return [calls = calls] {
            ++*calls;
            return NVRCrypto::generateRSAKeyPair();
        };
    }
};

} // namespace

TEST(NVRKeypairCache, DecodesTheStoredText)
{
    // Case does not matter on input: "ab:cd" decodes to the same pair as "AB:CD".
    EXPECT_EQ(NVRKeypairCache::decode(QStringLiteral("AB:CD")), (KeyPair { 0xAB, 0xCD }));
    EXPECT_EQ(NVRKeypairCache::decode(QStringLiteral("ab:cd")), (KeyPair { 0xAB, 0xCD }));
    // Each of these must give an empty optional: one part, three parts, an empty half, a sign, or
    // a space before the colon.
    for (const char *bad : { "AB", "AB:CD:EF", ":CD", "AB:", "", "-AB:CD", "AB :CD" })
        EXPECT_FALSE(NVRKeypairCache::decode(QString::fromLatin1(bad))) << bad;
    // A stored narrow pair still decodes and counts as usable, but not as full width. Encoding it
    // again must reproduce the stored text exactly, so encode adds no padding.
    const auto narrow = NVRKeypairCache::decode(kNarrowPair);
    ASSERT_TRUE(narrow);
    EXPECT_TRUE(NVRCrypto::isUsable(*narrow));
    EXPECT_FALSE(NVRCrypto::isFullWidth(narrow->modulus));
    EXPECT_EQ(NVRKeypairCache::encode(*narrow), kNarrowPair);
}

TEST(NVRKeypairCache, MakesStoresAndKeepsOnePair)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    CountingGenerator generator;
    NVRKeypairCache cache(store, generator.function());
    // Callers that arrive together share one worker task.
    auto first = cache.keypair(false);
    auto second = cache.keypair(false);
    auto third = cache.keypair(true);
    const KeyPair a = runTask(std::move(first));
    const KeyPair b = runTask(std::move(second));
    const KeyPair c = runTask(std::move(third));
    EXPECT_EQ(*generator.calls, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // The made pair is written back to the store in its encoded text form.
    EXPECT_EQ(store->entries().value(kKey), NVRKeypairCache::encode(a));

    // A later run reads it back and makes nothing.
    CountingGenerator later;
    // A second cache over the same store stands for a later run of the program: it reads the
    // stored pair back, and its own generator is never called.
    NVRKeypairCache next(store, later.function());
    EXPECT_EQ(runTask(next.keypair(false)), a);
    EXPECT_EQ(*later.calls, 0);
}

TEST(NVRKeypairCache, ReplacesAStoredPairThatCannotServe)
{
    // None of these can serve. "1:1" decodes but is not usable, and the other two do not decode at
    // all. In each case the cache generates once and overwrites the entry.
    for (const QString &stored :
         { QStringLiteral("1:1"), QStringLiteral("garbage"), QStringLiteral("AB:") }) {
        SCOPED_TRACE(stored.toStdString());
        auto store = std::make_shared<MemoryCredentialStore>(QMap<QString, QString> { { kKey, stored } });
        CountingGenerator generator;
        NVRKeypairCache cache(store, generator.function());
        const KeyPair pair = runTask(cache.keypair(false));
        EXPECT_TRUE(NVRCrypto::isUsable(pair));
        EXPECT_EQ(*generator.calls, 1);
        EXPECT_EQ(store->entries().value(kKey), NVRKeypairCache::encode(pair));
    }
}

TEST(NVRKeypairCache, FullWidthReplacesANarrowPairForEverybody)
{
    auto store = std::make_shared<MemoryCredentialStore>(QMap<QString, QString> { { kKey, kNarrowPair } });
    CountingGenerator generator;
    NVRKeypairCache cache(store, generator.function());
    // A narrow stored pair is enough for a caller that does not ask for full width, so nothing is
    // generated here.
    EXPECT_EQ(NVRKeypairCache::encode(runTask(cache.keypair(false))), kNarrowPair);
    EXPECT_EQ(*generator.calls, 0);
    // The full-width request generates and stores a wide pair. From then on, ordinary callers get
    // that wide pair too, with one generation in total.
    const KeyPair wide = runTask(cache.keypair(true));
    EXPECT_TRUE(NVRCrypto::isFullWidth(wide.modulus));
    EXPECT_EQ(store->entries().value(kKey), NVRKeypairCache::encode(wide));
    EXPECT_EQ(runTask(cache.keypair(false)), wide);
    EXPECT_EQ(*generator.calls, 1);
}

TEST(NVRKeypairCache, AFailedReadIsNoMissingEntry)
{
    auto store = std::make_shared<MemoryCredentialStore>(QMap<QString, QString> { { kKey, kNarrowPair } });
    // The store now fails every read with a Locked error. This is not treated like a missing
    // entry: the cache generates a pair for this run, but it leaves the stored entry alone.
    store->failReads(SecretStoreError { SecretStoreError::Kind::Locked, QStringLiteral("locked") });
    CountingGenerator generator;
    NVRKeypairCache cache(store, generator.function());
    const KeyPair pair = runTask(cache.keypair(false));
    EXPECT_TRUE(NVRCrypto::isUsable(pair));
    EXPECT_EQ(*generator.calls, 1);
    // The pair made above is held by the cache and is already full width, so this request is
    // answered without generating again.
    EXPECT_EQ(runTask(cache.keypair(true)), pair); // made full-width already: nothing more to do
    store->failReads(std::nullopt);
    // Once reads work again, the entry still holds the narrow pair, so nothing was written while
    // reads were failing.
    EXPECT_EQ(store->entries().value(kKey), kNarrowPair);
}

TEST(NVRKeypairCache, AFailedGenerationLeavesTheCacheEmpty)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    // The generator throws, and the error reaches the caller through the task that runTask waits
    // on.
    NVRKeypairCache cache(store, []() -> KeyPair {
        throw NVRCrypto::CryptoError(NVRCrypto::CryptoError::Kind::secureRandomFailed);
    });
    try {
        runTask(cache.keypair(false));
        ADD_FAILURE() << "no error";
    } catch (const NVRCrypto::CryptoError &e) {
        EXPECT_EQ(e.kind(), NVRCrypto::CryptoError::Kind::secureRandomFailed);
    }
    // After the failure nothing is cached and nothing is written to the store.
    EXPECT_FALSE(cache.cached());
    EXPECT_TRUE(store->entries().isEmpty());
}

// The real Secret Service of scripts/with-services.sh.
TEST(NVRKeypairCacheKeyring, StoresReadsAndReplacesThePair)
{
    // A fresh UUID in the service name keeps this test's keyring entries apart from any other run.
    // They are removed at the end.
    const QString service = QStringLiteral("com.lumora.daze.test-%1.camera-passwords")
                                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString account = QString::fromLatin1(KeychainCredentialStore::kAccount);
    // Each call builds a new store over the same service and account, as a new run of the program
    // would.
    auto keychain = [&] { return std::make_shared<KeychainCredentialStore>(service, account, std::nullopt); };

    // The secret is seeded with an encoded map whose pair "1:1" cannot serve, so the cache below
    // must replace it using its default generator.
    storeRaw(service, account, KeychainCredentialStore::encodeMap({ { kKey, QStringLiteral("1:1") } }));
    NVRKeypairCache cache(keychain());
    const KeyPair made = runTask(cache.keypair(false));
    EXPECT_TRUE(NVRCrypto::isUsable(made));
    // The raw secret is read back and its map decoded, to check the exact entry the cache wrote. A
    // missing secret becomes empty bytes.
    auto stored = KeychainCredentialStore::decodeMap(rawSecret(service, account).value_or(QByteArray()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(kKey), NVRKeypairCache::encode(made));

    CountingGenerator generator;
    NVRKeypairCache nextRun(keychain(), generator.function());
    // The pair written above serves a full-width request from a new cache without any generation.
    EXPECT_EQ(runTask(nextRun.keypair(true)), made);
    EXPECT_EQ(*generator.calls, 0);
    clearRaw(service);
}
