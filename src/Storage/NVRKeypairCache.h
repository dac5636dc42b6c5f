#pragma once

#include "Base/NVRCrypto.h"
#include "Storage/KeypairPersistence.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

// The process-wide client RSA key pair of the Foscam protocols, made once and kept in the
// secret store under "nvr-rsa-keypair" as "<modulus hex>:<private exponent hex>" so it
// survives restarts. Every Foscam NVR connection uses it; the Foscam direct talk channel asks
// for a full-width (512-bit) modulus, and a pair made for it replaces the stored one for all.
//
// Lives on the main thread. Reading the store and generating a pair block, so they run as one
// worker task; callers that arrive while it runs wait for that same task and get the same pair.
//
// The stored pair is checked before use (NVRCrypto::isUsable): a readable but wrong entry is
// replaced by a new pair. A store that cannot be read is not an empty store: a pair is made in
// memory for this run and nothing is written, so a locked keyring keeps its entry.
class NVRKeypairCache : public QObject
{
    Q_OBJECT

public:
    static constexpr auto kStoreKey = "nvr-rsa-keypair";
    using Generator = std::function<NVRCrypto::KeyPair()>;

    // persistence: where the pair is kept between runs (none: memory only). generator: how a
    // new pair is made (tests count or fail generations); default NVRCrypto::generateRSAKeyPair.
    explicit NVRKeypairCache(std::shared_ptr<KeypairPersistence> persistence, Generator generator = {},
                             QObject *parent = nullptr);

    // The application's instance over its own KeychainCredentialStore (service
    // "com.lumora.daze.camera-passwords", account "all-camera-passwords", no legacy service).
    static NVRKeypairCache &shared();

    // The pair, loading or generating it on first use; with fullWidth a pair whose modulus has
    // bit 511 clear is replaced. Throws NVRCrypto::CryptoError (secureRandomFailed) when no
    // pair could be made; the cache is unchanged then.
    QCoro::Task<NVRCrypto::KeyPair> keypair(bool fullWidth);

    // "N:D" in hex (either case) → the pair; nothing unless exactly two readable pieces.
    static std::optional<NVRCrypto::KeyPair> decode(const QString &text);
    static QString encode(const NVRCrypto::KeyPair &pair);

    const std::optional<NVRCrypto::KeyPair> &cached() const { return m_cached; }

private:
    struct Outcome
    {
        NVRCrypto::KeyPair pair;
        bool storeConsulted = false;
        bool storeReadFailed = false;
    };
    struct Job
    {
        QFuture<Outcome> result;
        bool fullWidth = false;
        std::uint64_t id = 0;
    };

    Job start(bool fullWidth);

    std::shared_ptr<KeypairPersistence> m_persistence;
    Generator m_generator;
    std::optional<NVRCrypto::KeyPair> m_cached;
    std::optional<Job> m_running;
    std::uint64_t m_jobCount = 0;
    // Whether the store has been read in this run.
    bool m_storeConsulted = false;
    // A read failed in this run: nothing is written to the store until the next run.
    bool m_storeReadFailed = false;
};

} // namespace daze
