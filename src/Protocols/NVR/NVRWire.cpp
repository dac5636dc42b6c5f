/*
 * Implements the opening of a recorder connection. exchangeRequest() builds the one opening write,
 * performKeyExchange() sends it and reads the answer, and sessionKeyFromAnswer() turns that answer
 * into the session key. connectAndExchange() wraps these with the key pair, the connect and the
 * per-recorder exchange lock. Each WireError case carries a retry hint, and isShortSessionKey()
 * lets the header's retry loop pick out the one case that starts an attempt again.
 */
#include "Protocols/NVR/NVRWire.h"

#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRLog.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Storage/NVRKeypairCache.h"

namespace daze::NVRWire {

WireError::WireError(Kind kind, std::uint32_t value, QString text, Retry retry, QString context)
    : Error(std::move(text), retry, std::move(context))
    , m_kind(kind)
    , m_value(value)
{ }

WireError WireError::unexpectedKeyExchangeResponse(std::uint16_t command, QString context)
{
    // Marked worth retrying; the command is shown in hex without a prefix, so 0x515 reads as 515.
    return WireError(Kind::unexpectedKeyExchangeResponse, command,
                     QStringLiteral("The NVR answered the secure handshake unexpectedly (message %1).")
                         .arg(QString::number(command, 16)),
                     Retry::worthRetrying, std::move(context));
}

WireError WireError::unsupportedProtocolVersion(std::uint8_t version, QString context)
{
    // Marked pointless to retry; the version is shown in decimal.
    return WireError(Kind::unsupportedProtocolVersion, version,
                     QStringLiteral("The NVR uses an unsupported protocol version (%1).").arg(version),
                     Retry::pointless, std::move(context));
}

WireError WireError::shortSessionKey(QString context)
{
    return WireError(Kind::shortSessionKey, 0,
                     QStringLiteral("The NVR's secure handshake kept failing. Try again in a moment."),
                     Retry::worthRetrying, std::move(context));
}

WireError WireError::loginResponseAbsent(QString context)
{
    return WireError(Kind::loginResponseAbsent, 0, QStringLiteral("The NVR didn't answer the login."),
                     Retry::worthRetrying, std::move(context));
}

QByteArray exchangeRequest(const QByteArray &marker, const BigUInt &modulus)
{
    QByteArray request = marker;
    // The body length of 64 matches the 64 modulus bytes appended next.
    request += NVRFrame::buildHeader(NVRCommand::keyExchangeRequest, 64, 0, true, false);
    request += modulus.littleEndianBytes(64);
    return request;
}

Exchanged sessionKeyFromAnswer(const NVRFrame &answer, const NVRCrypto::KeyPair &pair)
{
    if (answer.command != NVRCommand::keyExchangeAnswer)
        throw WireError::unexpectedKeyExchangeResponse(answer.command);
    if (answer.version > kHighestVersion)
        throw WireError::unsupportedProtocolVersion(answer.version);
    // Never decrypted, whatever the flag says; the text ends at the first zero byte.
    QByteArray text = answer.body;
    // Reads the body up to its first zero byte; with no zero byte, the whole body is read.
    const qsizetype zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    const QString digits = QString::fromUtf8(text);
    // Leading zeros carry no value: only significant digits count against the limit.
    qsizetype first = 0;
    // Counts the leading zeros: 130 digits of which three are leading zeros leave 127 significant
    // ones, under the limit of 128, so they pass.
    while (first < digits.size() && digits[first] == u'0')
        ++first;
    if (digits.size() - first > kMaxAnswerDigits)
        throw WireError::unexpectedKeyExchangeResponse(answer.command, QStringLiteral("answer too long"));
    const auto cipher = BigUInt::fromHexString(digits);
    if (!cipher)
        throw WireError::unexpectedKeyExchangeResponse(answer.command,
                                                       QStringLiteral("answer not hexadecimal"));
    // Raises the ciphertext to the private exponent modulo the pair's modulus and writes the
    // result in hex.
    const QString plain = BigUInt::modPow(*cipher, pair.privateExponent, pair.modulus).hexString();
    // A key whose first digit was zero comes out one digit short: the recorder's own flaw,
    // answered by a new exchange.
    if (plain.size() < kSessionKeySize)
        throw WireError::shortSessionKey();
    // A longer result keeps only its first 16 digits; the answer's version travels with the key.
    return Exchanged { plain.left(kSessionKeySize).toLatin1(), answer.version };
}

QCoro::Task<Exchanged> performKeyExchange(QPointer<NVRLoginClient> client, QByteArray marker,
                                          NVRCrypto::KeyPair pair)
{
    // The client is a QPointer and may be deleted while this coroutine waits, so it is checked
    // after each suspension; these checks throw std::logic_error, not Error.
    if (!client)
        throw std::logic_error("key exchange without a client");
    co_await client->send(exchangeRequest(marker, pair.modulus));
    if (!client)
        throw std::logic_error("client gone during the key exchange");
    const NVRFrame answer = co_await client->receiveFrame(kExchangeAnswerTimeout);
    // Only failures in reading the answer get the marker and peer added as context; errors from
    // send and receive pass unchanged.
    try {
        co_return sessionKeyFromAnswer(answer, pair);
    } catch (Error &e) {
        e.addContext(
            QStringLiteral("key exchange %1 with %2").arg(QString::fromLatin1(marker), client->peer()));
        throw;
    }
}

OpenContext OpenContext::shared()
{
    return OpenContext { &Clock::system(), &NVRKeypairCache::shared(), &NVRExchangeCoordinator::shared() };
}

QCoro::Task<Exchanged> connectAndExchange(QPointer<NVRLoginClient> client, QString host, quint16 port,
                                          QByteArray marker, OpenContext context)
{
    // Any failure, from the key pair through the exchange, is caught here so the client can be
    // closed before the error is rethrown; success returns above and leaves the client open for
    // the caller.
    std::exception_ptr failure;
    try {
        const NVRCrypto::KeyPair pair = co_await context.keypairs->keypair(false);
        if (!client)
            throw std::logic_error("client gone before connecting");
        co_await client->connect(host, port);
        if (!client)
            throw std::logic_error("client gone after connecting");
        // Connect outside the lock: only the exchange itself is serialised, per recorder. The
        // recorder is where the connection went, so two names of one recorder share one lock;
        // the port connected to is the connected socket's peer port.
        NVRExchangeCoordinator::Guard guard = co_await context.coordinator->acquire(
            NVRExchangeCoordinator::recorderAt(client->peerAddress(), port));
        if (!client)
            throw std::logic_error("client gone before the key exchange");
        try {
            co_return co_await performKeyExchange(client, marker, pair);
        } catch (const NVRConnectionError &e) {
            // A recorder that let this exchange time out would let the queued ones time out too.
            if (e.kind() == NVRConnectionError::Kind::timedOut)
                guard.failQueued(e);
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (client)
        client->close();
    std::rethrow_exception(failure);
}

bool isShortSessionKey(const std::exception_ptr &error)
{
    // Rethrows the error to inspect its type: only a WireError of kind shortSessionKey gives true.
    try {
        std::rethrow_exception(error);
    } catch (const WireError &e) {
        return e.kind() == WireError::Kind::shortSessionKey;
    } catch (...) {
        return false;
    }
}

} // namespace daze::NVRWire
