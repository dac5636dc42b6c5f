/*
 * Hands out one RSA pair per instance: keypair() starts make() when no making is running, then
 * waits on settled, which make() emits after it has stored either the pair or the failure.
 */
#include "Protocols/Foscam/FoscamTalkKeypair.h"

#include "Storage/NVRKeypairCache.h"

#include <QCoroSignal>

namespace daze {

namespace {
QCoro::Task<NVRCrypto::KeyPair> sharedFullWidthPair()
{
    co_return co_await NVRKeypairCache::shared().keypair(true);
}
} // namespace

FoscamTalkKeypair::FoscamTalkKeypair(Source source, QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
{ }

FoscamTalkKeypair &FoscamTalkKeypair::shared()
{
    // Allocated once and never deleted, so the shared pair lasts until the process ends.
    static FoscamTalkKeypair *instance = new FoscamTalkKeypair(&sharedFullWidthPair);
    return *instance;
}

QCoro::Task<NVRCrypto::KeyPair> FoscamTalkKeypair::keypair()
{
    if (m_pair)
        co_return *m_pair;
    // A making that fails at once has settled before the loop below looks.
    const int failuresBefore = m_failureGeneration;
    if (!m_making) {
        m_making = true;
        ++m_makings;
        make();
    }
    while (!m_pair && m_making)
        co_await qCoro(this, &FoscamTalkKeypair::settled);
    if (m_pair)
        co_return *m_pair;
    // Only a failure counted after this call began is rethrown; an older m_lastFailure belongs to
    // an earlier making this caller never waited on.
    if (m_failureGeneration != failuresBefore && m_lastFailure)
        std::rethrow_exception(m_lastFailure);
    throw NVRCrypto::CryptoError(NVRCrypto::CryptoError::Kind::primeGenerationFailed);
}

QCoro::Task<> FoscamTalkKeypair::make()
{
    std::exception_ptr failure;
    try {
        NVRCrypto::KeyPair pair = co_await m_source();
        m_pair = std::move(pair);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before settled is emitted, so each waiting loop sees the making as over and stops
    // waiting.
    m_making = false;
    if (failure) {
        m_lastFailure = failure;
        ++m_failureGeneration;
    }
    Q_EMIT settled();
}

} // namespace daze
