/*
 * Supplies the NVR RSA key pair. keypair() returns the cached pair when it fits and otherwise runs
 * at most one pool job through start(). That job reads the stored pair once, generates a new one
 * when needed, and stores it unless a read has failed. The worker gets copies of the members, and
 * only keypair() folds its Outcome back into m_cached, m_storeConsulted and m_storeReadFailed.
 */
#include "Storage/NVRKeypairCache.h"

#include "Storage/KeychainCredentialStore.h"
#include "Storage/StorageLog.h"

#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <QCoroFuture>

namespace daze {

using NVRCrypto::KeyPair;

NVRKeypairCache::NVRKeypairCache(std::shared_ptr<KeypairPersistence> persistence, Generator generator,
                                 QObject *parent)
    : QObject(parent)
    , m_persistence(std::move(persistence))
    , m_generator(generator ? std::move(generator)
                            : Generator([] { return NVRCrypto::generateRSAKeyPair(); }))
{ }

NVRKeypairCache &NVRKeypairCache::shared()
{
    // Never destroyed: connections may still ask for the pair while the process winds down.
    static auto *cache = new NVRKeypairCache(std::make_shared<KeychainCredentialStore>(
        QString::fromLatin1(KeychainCredentialStore::kService),
        QString::fromLatin1(KeychainCredentialStore::kAccount), std::nullopt));
    return *cache;
}

std::optional<KeyPair> NVRKeypairCache::decode(const QString &text)
{
    // KeepEmptyParts keeps the piece count exact: "a:b:c" gives three pieces and is refused, and
    // "a:" gives two.
    const QStringList pieces = text.split(u':', Qt::KeepEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    auto modulus = BigUInt::fromHexString(pieces[0]);
    auto exponent = BigUInt::fromHexString(pieces[1]);
    if (!modulus || !exponent)
        return std::nullopt;
    return KeyPair { *modulus, *exponent };
}

QString NVRKeypairCache::encode(const KeyPair &pair)
{
    return pair.modulus.hexString() + u':' + pair.privateExponent.hexString();
}

NVRKeypairCache::Job NVRKeypairCache::start(bool fullWidth)
{
    auto promise = std::make_shared<QPromise<Outcome>>();
    // The increasing id lets keypair() tell whether m_running is still the job it waited on.
    Job job { promise->future(), fullWidth, ++m_jobCount };
    promise->start();
    // The store is read only while nothing is cached and no earlier job has consulted it.
    const bool readStore = !m_cached && !m_storeConsulted && m_persistence;
    // Everything is captured by value, so the worker never touches this object, which may be gone
    // when the job ends.
    QThreadPool::globalInstance()->start([promise, fullWidth, readStore, cached = m_cached,
                                          mayWrite = !m_storeReadFailed, persistence = m_persistence,
                                          generator = m_generator]() mutable {
        try {
            Outcome outcome;
            std::optional<KeyPair> pair = cached;
            if (readStore) {
                outcome.storeConsulted = true;
                const SecretRead read = persistence->secret(QString::fromLatin1(kStoreKey));
                if (!read.ok()) {
                    // Not "nothing stored": writing now could replace a pair the keyring
                    // still holds. Use one made in memory for this run.
                    outcome.storeReadFailed = true;
                    // Once any read has failed, mayWrite starts out false for every later job, so
                    // no write ever follows.
                    mayWrite = false;
                    qCWarning(logStorage).noquote()
                        << "the NVR key pair could not be read (" << read.error().message
                        << "); using one made for this run only";
                } else if (read.value()) {
                    auto decoded = decode(*read.value());
                    if (decoded && NVRCrypto::isUsable(*decoded))
                        pair = decoded;
                    else
                        qCWarning(logStorage) << "the stored NVR key pair is unusable; making a new one";
                }
            }
            // A full-width request with a narrower pair falls through and generates a new pair.
            if (pair && (!fullWidth || NVRCrypto::isFullWidth(pair->modulus))) {
                outcome.pair = *pair;
            } else {
                KeyPair made = generator();
                // Regenerates until the modulus is full width whenever one is required.
                while (fullWidth && !NVRCrypto::isFullWidth(made.modulus))
                    made = generator();
                if (persistence && mayWrite) {
                    const SecretWrite write
                        = persistence->setSecret(encode(made), QString::fromLatin1(kStoreKey));
                    if (!write.ok())
                        qCWarning(logStorage).noquote()
                            << "the new NVR key pair could not be stored (" << write.error().message
                            << "); it serves this run only";
                }
                outcome.pair = std::move(made);
            }
            promise->addResult(std::move(outcome));
        } catch (...) {
            // The exception reaches keypair() through the future and is rethrown there.
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return job;
}

QCoro::Task<KeyPair> NVRKeypairCache::keypair(bool fullWidth)
{
    QPointer self(this);
    // The loop checks the cache again after each job, so a full-width caller that waited on a
    // narrower job starts another.
    for (;;) {
        // A copy: QCoro 0.8's co_return of an lvalue moves from it, which would empty the cache.
        if (m_cached && (!fullWidth || NVRCrypto::isFullWidth(m_cached->modulus)))
            co_return KeyPair(*m_cached);
        // One worker task at a time; a caller that needs more than the running one gives
        // waits for it and then looks again.
        if (!m_running)
            m_running = start(fullWidth);
        // Copied before awaiting, because another waiter may reset or replace m_running meanwhile.
        QFuture<Outcome> running = m_running->result;
        const std::uint64_t runningId = m_running->id;
        std::exception_ptr failure;
        std::optional<Outcome> outcome;
        try {
            outcome = co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        // If the cache was destroyed during the wait, its members are off limits, so the outcome
        // is returned straight from the job.
        if (!self) {
            if (failure)
                std::rethrow_exception(failure);
            co_return KeyPair(outcome->pair);
        }
        // Only the first waiter to resume for this job folds it in; the others find m_running
        // cleared or replaced and loop to read m_cached.
        if (m_running && m_running->id == runningId) {
            m_running.reset();
            if (outcome) {
                m_cached = outcome->pair;
                m_storeConsulted = m_storeConsulted || outcome->storeConsulted;
                m_storeReadFailed = m_storeReadFailed || outcome->storeReadFailed;
            }
        }
        // m_running was cleared first, so a later call starts a fresh job instead of reusing the
        // failed one.
        if (failure)
            std::rethrow_exception(failure);
    }
}

} // namespace daze
