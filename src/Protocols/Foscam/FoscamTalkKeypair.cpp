#include "Protocols/Foscam/FoscamTalkKeypair.h"

#include "Base/SignalWake.h"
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
    static FoscamTalkKeypair *instance = new FoscamTalkKeypair(&sharedFullWidthPair);
    return *instance;
}

QCoro::Task<NVRCrypto::KeyPair> FoscamTalkKeypair::keypair()
{
    // QCoro moves what co_return names: hand out copies, never the kept pair itself.
    if (m_pair) {
        NVRCrypto::KeyPair copy = *m_pair;
        co_return copy;
    }
    // The making this caller waits for is the one that settles next (read before starting it:
    // a making that ends at once has settled before the loop below looks).
    const int joined = m_settledMakings;
    if (!m_making) {
        m_making = true;
        ++m_makings;
        make();
    }
    while (m_settledMakings == joined)
        co_await SignalWake(this, &FoscamTalkKeypair::settled);
    if (m_pair) {
        NVRCrypto::KeyPair copy = *m_pair;
        co_return copy;
    }
    if (m_lastFailure)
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
    m_making = false;
    m_lastFailure = failure;
    ++m_settledMakings;
    Q_EMIT settled();
}

} // namespace daze
