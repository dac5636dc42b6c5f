#pragma once

#include "Base/NVRCrypto.h"

#include <QObject>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

// The RSA pair of Foscam's direct talk protocol: the application's shared Foscam pair with a
// full-width (512-bit) modulus. Making it can take a while, so the capability probe warms it
// early (FoscamDirectTalk::prepare()) and a talk that opens later finds it ready.
//
// Every caller that arrives while the pair is being made waits for that one making and gets
// the same pair. A failed making is forgotten: the next caller tries again. A pair once made is
// kept for the rest of the run.
//
// Main thread only.
class FoscamTalkKeypair : public QObject
{
    Q_OBJECT

public:
    using Source = std::function<QCoro::Task<NVRCrypto::KeyPair>()>;

    // source: where a pair comes from (tests count or fail makings).
    explicit FoscamTalkKeypair(Source source, QObject *parent = nullptr);

    // The application's instance, over NVRKeypairCache::shared() with a full-width modulus.
    static FoscamTalkKeypair &shared();

    // The pair; throws the maker's failure.
    QCoro::Task<NVRCrypto::KeyPair> keypair();

    // How many makings have been started; for tests.
    int makings() const { return m_makings; }

Q_SIGNALS:
    void settled();

private:
    QCoro::Task<> make();

    Source m_source;
    std::optional<NVRCrypto::KeyPair> m_pair;
    bool m_making = false;
    // The failure of the making that just ended, for the callers that waited on it.
    std::exception_ptr m_lastFailure;
    int m_failureGeneration = 0;
    int m_makings = 0;
};

} // namespace daze
