/*
 * Runs the direct talk connection on one QTcpSocket owned by the channel. open creates the
 * channel, then connect, the opening request, handshake and the open reply run in that order.
 * Every wait loops on the poke signal, which socket events and watchdog timers emit. A time-out is
 * a shared bool that a watchdog sets after its limit unless its Cancellation is cancelled first;
 * each wait copies the flag of its own watch. After open, readyRead just drops incoming bytes,
 * while send and end write encrypted frames and wait for SocketDrain; a stall latches m_stalled.
 */
#include "Protocols/Foscam/FoscamDirectTalk.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/SignalWake.h"
#include "Base/TalkLog.h"
#include "Model/TalkError.h"
#include "Net/HTTPTransportError.h"
#include "Net/SocketDrain.h"
#include "Protocols/Foscam/FoscamTalkCodec.h"
#include "Protocols/Foscam/FoscamTalkError.h"
#include "Protocols/Foscam/FoscamTalkKeypair.h"

#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <QCoroSignal>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace daze {

namespace Codec = FoscamTalkCodec;

namespace {
// Whatever the camera sends after the handshake is read and dropped in pieces of this size,
// so nothing it sends can make memory grow.
constexpr qint64 kReadBufferBytes = 64 * 1024;

QUrl addressOf(const QString &host, quint16 port)
{
    // Only scheme, host and port: this URL names the camera in errors and carries no credentials.
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    return url;
}

HTTPTransportError timedOut(const QString &host, quint16 port)
{
    return HTTPTransportError(HTTPTransportError::Kind::timedOut, QNetworkReply::TimeoutError,
                              addressOf(host, port));
}

// The failure of a socket that went unconnected while connecting.
[[noreturn]] void throwConnectFailure(QAbstractSocket::SocketError error, const QString &host, quint16 port)
{
    using Kind = HTTPTransportError::Kind;
    // Maps Qt's socket errors onto the HTTP error kinds callers already handle; the camera closing
    // during the connect becomes a FoscamTalkError, and any other error connectionLost.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        throw HTTPTransportError(Kind::refused, QNetworkReply::ConnectionRefusedError, addressOf(host, port));
    case QAbstractSocket::HostNotFoundError:
        throw HTTPTransportError(Kind::hostNotFound, QNetworkReply::HostNotFoundError, addressOf(host, port));
    case QAbstractSocket::SocketTimeoutError:
        throw timedOut(host, port);
    case QAbstractSocket::RemoteHostClosedError:
        throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
    default:
        throw HTTPTransportError(Kind::connectionLost, QNetworkReply::UnknownNetworkError,
                                 addressOf(host, port));
    }
}

QString describe(const std::exception_ptr &failure)
{
    // Turns a failure into log text without letting it escape: Error gives its userText, another
    // std::exception its what(), anything else a fixed phrase.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
} // namespace

FoscamDirectTalk::FoscamDirectTalk(QString host, QString username, QString password, Clock &clock)
    : m_host(std::move(host))
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_clock(clock)
{ }

FoscamDirectTalk::~FoscamDirectTalk()
{
    // The socket is aborted, then the key's bytes are overwritten before the array is released.
    abort();
    m_key.fill('\0');
}

void FoscamDirectTalk::prepare()
{
    // The outcome is kept by the key pair itself; a failure is tried again by the next open.
    [](FoscamTalkKeypair *keypair) -> QCoro::Task<> {
        try {
            co_await keypair->keypair();
        } catch (...) { }
    }(&FoscamTalkKeypair::shared());
}

QCoro::Task<std::shared_ptr<FoscamDirectTalk>>
FoscamDirectTalk::open(QString host, quint16 port, QString username, QString password, Options options)
{
    // Null options fall back to the system clock and the process-wide key pair.
    Clock &clock = options.clock ? *options.clock : Clock::system();
    FoscamTalkKeypair &keypair = options.keypair ? *options.keypair : FoscamTalkKeypair::shared();
    const MonotonicTime started = clock.now();
    std::shared_ptr<FoscamDirectTalk> talk(
        new FoscamDirectTalk(host, std::move(username), std::move(password), clock),
        [](FoscamDirectTalk *channel) {
            if (channel->thread() == QThread::currentThread())
                delete channel;
            else
                channel->deleteLater();
        });
    std::exception_ptr failure;
    std::int32_t result = 0;
    // Every step's failure lands in failure, so the one cleanup path below runs for each of them.
    try {
        co_await talk->connect(host, port);
        co_await talk->write(Codec::openingRequest());
        co_await talk->handshake(keypair);
        const QByteArray head = co_await talk->receiveExactly(Codec::kHeaderBytes);
        const Codec::FrameHeader header = Codec::readHeader(head);
        // Checked before the body read, so a header length above kMaxOpenReplyBytes never sizes a
        // read.
        Codec::checkOpenReplyHeader(header);
        const QByteArray body = co_await talk->receiveExactly(int(header.length));
        // The camera's result code is only logged; open goes on whatever its value.
        result = Codec::openReplyResult(header, body, talk->m_key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        talk->abort();
        talk->m_key.fill('\0');
        TalkLog::info(QStringLiteral("Foscam direct ") + host + QStringLiteral(": talk open failed: ")
                      + describe(failure));
        std::rethrow_exception(failure);
    }
    TalkLog::info(QStringLiteral("Foscam direct ") + host + QStringLiteral(": talk-open answered, result ")
                  + QString::number(result));
    // Seconds on the same clock as started, printed with three decimals, e.g. 1.25 s as "1.250".
    const double seconds = std::chrono::duration<double>(clock.now() - started).count();
    TalkLog::info(QStringLiteral("Foscam direct ") + host
                  + QStringLiteral(": FOSC key exchange complete; talk-open sent after ")
                  + QString::number(seconds, 'f', 3) + QStringLiteral(" seconds"));
    // m_open is what lets send through. Bytes already held in m_buffer or pending in the socket
    // are discarded here, since readyRead fires only for data that arrives later.
    talk->m_open = true;
    // From here on the camera has nothing to say that is read: drop it as it comes.
    QObject::connect(talk->m_socket, &QTcpSocket::readyRead, talk.get(), &FoscamDirectTalk::drain);
    talk->m_buffer.clear();
    talk->drain();
    co_return talk;
}

QCoro::Task<> FoscamDirectTalk::connect(QString host, quint16 port)
{
    // A child of this object, so it dies with it; m_socket is a QPointer and turns null if the
    // socket goes first.
    auto *socket = new QTcpSocket(this);
    m_socket = socket;
    // Caps what Qt buffers from the camera at kReadBufferBytes.
    socket->setReadBufferSize(kReadBufferBytes);
    // All four socket signals re-emit poke, the one signal every wait loop resumes on.
    QObject::connect(socket, &QTcpSocket::readyRead, this, &FoscamDirectTalk::poke);
    QObject::connect(socket, &QTcpSocket::bytesWritten, this, &FoscamDirectTalk::poke);
    QObject::connect(socket, &QTcpSocket::stateChanged, this, &FoscamDirectTalk::poke);
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, &FoscamDirectTalk::poke);
    auto done = std::make_shared<Cancellation>();
    watch(kConnectTimeout, done);
    // Copied right after watch, so this loop reads the flag of its own watchdog and no later one.
    const std::shared_ptr<bool> timeout = m_timedOut;
    socket->connectToHost(host, port);
    // Each wake rechecks: Unconnected means the attempt failed and its error picks the exception;
    // a set flag aborts the attempt as a time-out.
    while (socket->state() != QAbstractSocket::ConnectedState) {
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            done->cancel();
            throwConnectFailure(socket->error(), host, port);
        }
        if (*timeout) {
            socket->abort();
            throw timedOut(host, port);
        }
        co_await SignalWake(this, &FoscamDirectTalk::poke);
    }
    done->cancel();
    // Recorded only once connected; later time-outs name this port.
    m_port = port;
    // sendBufferBytes gets the frame rate, 8000 / 480 ≈ 16.7 frames a second, and the size of one
    // audio frame.
    SocketDrain::limitSendBuffer(socket,
                                 sendBufferBytes(kSampleRate / kChunkSamples, Codec::kAudioFrameBytes));
}

QCoro::Task<> FoscamDirectTalk::handshake(FoscamTalkKeypair &keypair)
{
    // The key pair may still be generating; prepare exists so this await is short. The modulus
    // goes out in a clear frame, the camera answers with an RSA block holding the session key, and
    // the talk-open is the first frame encrypted under it.
    const NVRCrypto::KeyPair pair = co_await keypair.keypair();
    co_await write(Codec::keyExchangeFrame(pair.modulus));
    const QByteArray head = co_await receiveExactly(Codec::kHeaderBytes);
    Codec::checkKeyReplyHeader(Codec::readHeader(head));
    const QByteArray block = co_await receiveExactly(Codec::kSessionBlockBytes);
    m_key = Codec::sessionKey(block, pair);
    co_await sendEncrypted(Codec::kTalkOpen, Codec::talkControlBody(m_username, m_password, 0, true));
}

QCoro::Task<QByteArray> FoscamDirectTalk::receiveExactly(int count)
{
    const QPointer<QTcpSocket> socket = m_socket;
    std::shared_ptr<Cancellation> done;
    std::shared_ptr<bool> timeout;
    // Asks the socket only for the bytes still missing, so nothing past count enters m_buffer;
    // bytes left in the socket after a close are still read before the closed state is reported.
    while (m_buffer.size() < count) {
        if (!socket)
            throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
        const QByteArray piece = socket->read(count - m_buffer.size());
        if (!piece.isEmpty()) {
            m_buffer.append(piece);
            // Each read has its own limit: progress starts the next one afresh.
            if (done)
                done->cancel();
            done.reset();
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState)
            throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
        if (!done) {
            done = std::make_shared<Cancellation>();
            watch(kReadTimeout, done);
            timeout = m_timedOut;
        } else if (*timeout) {
            throw timedOut(m_host, m_port);
        }
        co_await SignalWake(this, &FoscamDirectTalk::poke);
    }
    if (done)
        done->cancel();
    // Only the requested bytes leave; anything already buffered beyond them stays for the next
    // call.
    const QByteArray bytes = m_buffer.left(count);
    m_buffer.remove(0, count);
    co_return bytes;
}

QCoro::Task<> FoscamDirectTalk::write(QByteArray frame, std::chrono::milliseconds stallLimit)
{
    const QPointer<QTcpSocket> socket = m_socket;
    // Once stalled, every later write fails at once with the same time-out, before touching the
    // socket.
    if (m_stalled)
        throw timedOut(m_host, m_port);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
    // A short or failed write result is treated as a closed connection.
    if (socket->write(frame) != frame.size())
        throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
    switch (co_await SocketDrain::drain(socket, m_clock, stallLimit)) {
    case SocketDrain::Outcome::drained:
        co_return;
    case SocketDrain::Outcome::stalled:
        // What is stuck in the socket would go out before anything sent later: the connection
        // carries nothing current any more.
        m_stalled = true;
        throw timedOut(m_host, m_port);
    case SocketDrain::Outcome::closed:
        // A socket that closed while draining ends in the connectionClosed throw below.
        break;
    }
    throw FoscamTalkError(FoscamTalkError::Kind::connectionClosed);
}

QCoro::Task<> FoscamDirectTalk::sendEncrypted(std::uint32_t command, QByteArray body,
                                              std::chrono::milliseconds stallLimit)
{
    co_await write(Codec::encryptedFrame(command, body, m_key), stallLimit);
}

void FoscamDirectTalk::watch(std::chrono::milliseconds limit, std::shared_ptr<Cancellation> done)
{
    // Each watch installs a fresh flag; an older watchdog can set only its own, so it never times
    // out a later wait.
    auto fired = std::make_shared<bool>(false);
    m_timedOut = fired;
    watchdog(limit, std::move(done), std::move(fired));
}

QCoro::Task<> FoscamDirectTalk::watchdog(std::chrono::milliseconds limit, std::shared_ptr<Cancellation> done,
                                         std::shared_ptr<bool> fired)
{
    const QPointer<FoscamDirectTalk> self(this);
    // Held in a local so resuming after the sleep does not read a member of a channel that may
    // have been destroyed meanwhile.
    Clock &clock = m_clock;
    const bool elapsed = co_await clock.sleepUnlessCancelled(limit, done);
    // A sleep cut short, or a cancel that arrived while it ended, both mean the wait finished in
    // time.
    if (!elapsed || done->isCancelled())
        co_return;
    *fired = true;
    // self is null if the channel was destroyed during the sleep, and then no signal is emitted.
    if (self)
        Q_EMIT self->poke();
}

QCoro::Task<> FoscamDirectTalk::send(std::vector<std::int16_t> samples)
{
    if (m_ended || !m_open)
        throw TalkError::notConnected();
    for (const std::int16_t sample : samples)
        m_loudest = std::max(m_loudest, std::abs(int(sample)));
    co_await write(Codec::audioFrame(samples, m_key), kStallLimit);
    // Counted only after the frame drained.
    ++m_sentChunks;
}

QCoro::Task<> FoscamDirectTalk::end()
{
    if (m_ended)
        co_return;
    // Set before any await, so a second call during the talk-close returns at once and send
    // refuses from here on.
    m_ended = true;
    std::exception_ptr failure;
    try {
        co_await sendEncrypted(Codec::kTalkClose, Codec::talkControlBody(m_username, m_password, 0, false),
                               kStallLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        TalkLog::info(QStringLiteral("Foscam direct: talk-close failed: ") + describe(failure));
    else
        TalkLog::info(QStringLiteral("Foscam direct: talk-close sent after ") + QString::number(m_sentChunks)
                      + QStringLiteral(" audio chunks, loudest sample ") + QString::number(m_loudest));
    // Lingers only after a talk-close that went out; after a failure the connection is aborted
    // straight away.
    if (!failure)
        co_await lingerUntilClosed();
    abort();
    m_key.fill('\0');
    // The zeroed buffer is then released; an empty key fails the 16-byte check of any later
    // encryption.
    m_key.clear();
}

QCoro::Task<> FoscamDirectTalk::lingerUntilClosed()
{
    // Closing with the camera's chatter unread resets the connection, and a reset can cost the
    // camera the audio it has not read yet: say that nothing more is sent, keep dropping what it
    // says until it hangs up or kCloseLinger passes, and only then close.
    const QPointer<QTcpSocket> socket = m_socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        co_return;
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    const auto done = std::make_shared<Cancellation>();
    watch(kCloseLinger, done);
    const std::shared_ptr<bool> timeout = m_timedOut;
    // Ends when the camera hangs up, the socket disappears, or kCloseLinger passes.
    while (socket && socket->state() == QAbstractSocket::ConnectedState && !*timeout) {
        drain();
        co_await SignalWake(this, &FoscamDirectTalk::poke);
    }
    done->cancel();
}

void FoscamDirectTalk::drain()
{
    // skip discards what Qt has buffered without copying it out.
    if (m_socket)
        m_socket->skip(m_socket->bytesAvailable());
}

void FoscamDirectTalk::abort()
{
    // Null when connect never ran; abort closes at once and drops any unsent bytes.
    if (m_socket)
        m_socket->abort();
}

} // namespace daze
