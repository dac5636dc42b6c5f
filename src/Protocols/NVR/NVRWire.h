#pragma once

#include "Base/Clock.h"
#include "Base/Error.h"
#include "Base/NVRCrypto.h"
#include "Protocols/NVR/NVRFrame.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace daze {

class NVRExchangeCoordinator;
class NVRKeypairCache;
class NVRLoginClient;

// How every Foscam NVR connection opens: a 13-byte role marker and an RSA key exchange that
// gives the connection its AES-128 session key, and the retry rule every opener follows.
//
// The exchange authenticates neither side: the client's modulus goes out in clear and the
// recorder proves nothing, so anyone on the path can pose as the recorder and read the login
// that follows. RSA-512 and AES-ECB are the recorder's choices, spoken as they are.
namespace NVRWire {

// Written once, as the first bytes of a connection, in the same write as the exchange request.
inline constexpr char kControlMarker[] = "SVRPUSH__CTRL";
inline constexpr char kCGIMarker[] = "SVRPUSH___CGI";
inline constexpr char kMediaMarker[] = "SVRPUSH_MEIDA"; // sic: the recorder's spelling
inline constexpr char kPlaybackMarker[] = "SVRPUSH_PBACK";
inline constexpr int kMarkerSize = 13;

inline constexpr std::chrono::seconds kExchangeAnswerTimeout { 15 };
inline constexpr std::chrono::milliseconds kShortKeyPause { 250 };
inline constexpr int kOpenAttempts = 6;
inline constexpr std::uint8_t kHighestVersion = 4;
// A 512-bit ciphertext has at most 128 hex digits; more is refused before any arithmetic.
inline constexpr int kMaxAnswerDigits = 128;
inline constexpr int kSessionKeySize = 16;

class WireError : public Error
{
public:
    enum class Kind {
        unexpectedKeyExchangeResponse,
        unsupportedProtocolVersion,
        shortSessionKey,
        loginResponseAbsent
    };

    static WireError unexpectedKeyExchangeResponse(std::uint16_t command, QString context = {});
    static WireError unsupportedProtocolVersion(std::uint8_t version, QString context = {});
    static WireError shortSessionKey(QString context = {});
    static WireError loginResponseAbsent(QString context = {});

    Kind kind() const { return m_kind; }
    // The command or version the case carries.
    std::uint32_t value() const { return m_value; }

private:
    WireError(Kind kind, std::uint32_t value, QString text, Retry retry, QString context);
    Kind m_kind;
    std::uint32_t m_value;
};

struct Exchanged
{
    QByteArray sessionKey; // 16 ASCII upper-case hex digits; never logged, never stored
    std::uint8_t version = 0;
};

// Marker, the 0x110 header (encryption flag set, body not encrypted, no padding) and the
// modulus as 64 little-endian bytes: the one write that opens a connection.
QByteArray exchangeRequest(const QByteArray &marker, const BigUInt &modulus);

// The session key from the recorder's answer: command 0x515, version 4 or lower, body up to
// its first zero byte read as hex (never decrypted), raised to the private exponent; the
// first 16 digits of the result. Throws WireError; pure.
Exchanged sessionKeyFromAnswer(const NVRFrame &answer, const NVRCrypto::KeyPair &pair);

// On a freshly connected client: sends exchangeRequest() and reads one answer within 15 s.
// The caller holds the exchange lock. Throws WireError and the client's errors unchanged.
QCoro::Task<Exchanged> performKeyExchange(QPointer<NVRLoginClient> client, QByteArray marker,
                                          NVRCrypto::KeyPair pair);

// What an opener works with: its clock (the pauses), the key pair cache and the exchange locks.
struct OpenContext
{
    Clock *clock = nullptr;
    NVRKeypairCache *keypairs = nullptr;
    NVRExchangeCoordinator *coordinator = nullptr;

    // The system clock and the process-wide cache and locks.
    static OpenContext shared();
};

// Steps 1-3 of every open: the key pair, then connect the client (outside the lock), then
// the exchange under the lock of the recorder the connection reached, released on every path.
// An exchange that times out fails the exchanges queued behind it for that recorder with the
// same time-out. On failure the client is closed and the error rethrown.
QCoro::Task<Exchanged> connectAndExchange(QPointer<NVRLoginClient> client, QString host, quint16 port,
                                          QByteArray marker, OpenContext context);

bool isShortSessionKey(const std::exception_ptr &error);

// The retry rule of every opener, written once: runs the opener's whole attempt (a new
// connection and exchange each time; an opener may exchange more than once per attempt) and,
// when it ends in shortSessionKey, pauses 250 ms on the clock and runs it again, 6 attempts in
// all. Any other error ends the open at once. The attempt is kept alive here while it runs.
// Let the attempt hand only plain values (numbers, pointers to long-lived objects and static
// text) to the coroutines it starts: under g++ 12 a QByteArray parameter copied from one of its
// captures was released twice when the loop ended.
template<typename T>
QCoro::Task<T> openWithRetry(Clock *clock, std::function<QCoro::Task<T>()> attempt)
{
    for (int n = 1;; ++n) {
        std::exception_ptr failure;
        std::optional<T> opened;
        try {
            // A named task ends with this block; a temporary in a co_return would be destroyed
            // after the attempt (g++ 12), taking what the attempt's captures lent it along.
            QCoro::Task<T> running = attempt();
            opened.emplace(co_await std::move(running));
        } catch (...) {
            failure = std::current_exception();
        }
        if (opened)
            co_return std::move(*opened);
        if (n >= kOpenAttempts || !isShortSessionKey(failure))
            std::rethrow_exception(failure);
        co_await clock->sleep(kShortKeyPause);
    }
}

} // namespace NVRWire
} // namespace daze
