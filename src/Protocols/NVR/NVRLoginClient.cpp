/*
 * Drives one TCP connection through the states created, connecting, connected, ended and closed,
 * and turns socket signals into the resumption of a single suspended coroutine. connect() and
 * receiveFrame() park their coroutine in m_waiter through Suspend; socket slots, the connect
 * guard, receive time-outs and close() fill in the waiter's result and call resumeWaiterLater(),
 * which resumes it from a queued call. Bytes flow from readAvailable() into the accumulator, and
 * tryDeliver() takes frames out only while a receive is pending, pausing and restarting reading by
 * the accumulator's thresholds. m_endError records why no further frame can come, and it reaches
 * receives only once the buffered frames run out.
 */
#include "Protocols/NVR/NVRLoginClient.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/SignalWake.h"
#include "Net/HostName.h"
#include "Protocols/NVR/NVRLog.h"

#include <QMetaObject>
#include <QTcpSocket>

#include <QCoroSignal>

#include <memory>
#include <stdexcept>

namespace daze {

using Kind = NVRConnectionError::Kind;

// The backlog reports a stalled peer through peerStalled(), which acts only while the client is
// connected.
NVRLoginClient::NVRLoginClient(Clock &clock, QObject *parent)
    : QObject(parent)
    , m_clock(&clock)
    , m_backlog(clock, [this](const QString &why) { peerStalled(why); })
{ }

NVRLoginClient::~NVRLoginClient()
{
    if (m_socket) {
        // Disconnecting first means the signals that abort() may emit reach no slot of this
        // half-destroyed client.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

qint64 NVRLoginClient::unsentBytes() const
{
    // Zero when there is no socket: before connect(), or after closeAfterPeer() has let it go.
    return m_socket ? m_socket->bytesToWrite() : 0;
}

QString NVRLoginClient::peer() const
{
    // For example, host "recorder" and port 88 give "recorder:88".
    return m_host + u':' + QString::number(m_port);
}

NVRConnectionError NVRLoginClient::error(Kind kind, const QString &detail) const
{
    // Every error carries the peer as its context, such as "NVR recorder:88".
    return NVRConnectionError(kind, detail, QStringLiteral("NVR ") + peer());
}

// ---- connecting ----

QCoro::Task<> NVRLoginClient::connect(QString host, quint16 port)
{
    // Checked first, so a second connect throws without touching the host, port or state.
    if (m_state != State::created)
        throw std::logic_error("NVRLoginClient connects once");
    m_host = host;
    m_port = port;
    // A rejected host ends the client before any socket exists, so it can never connect later.
    if (!HostName::isAcceptable(host)) {
        m_state = State::ended;
        throw error(Kind::connectionFailed, QStringLiteral("not a host name or address"));
    }
    m_state = State::connecting;
    auto *socket = new QTcpSocket(this);
    // Qt would otherwise buffer without limit and the kernel's window would never close.
    socket->setReadBufferSize(NVRFrameAccumulator::kReadChunk);
    // These four slots are the only path from socket events to the client; each disconnect(this)
    // below cuts all of them at once.
    QObject::connect(socket, &QAbstractSocket::stateChanged, this, &NVRLoginClient::onStateChanged);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &NVRLoginClient::onSocketError);
    QObject::connect(socket, &QIODevice::readyRead, this, &NVRLoginClient::onReadyRead);
    QObject::connect(socket, &QAbstractSocket::disconnected, this, &NVRLoginClient::onDisconnected);
    m_socket = socket;
    // connectToHost() returns at once; the outcome arrives through onStateChanged() or
    // onSocketError().
    socket->connectToHost(host, port);

    // The QPointer lets the detached guard see that the client was deleted during its sleep.
    QPointer self(this);
    auto stopGuard = std::make_shared<Cancellation>();
    // The generation ties the guard to this connect; the guard acts only if it matches and the
    // state still reads connecting.
    connectGuard(self, m_clock, ++m_connectGeneration, stopGuard);
    // Every path that ends the connect (onStateChanged, onSocketError, the guard, close()) moves
    // the state on before it posts a resume; any other resume finds the state still connecting and
    // suspends again.
    while (m_state == State::connecting)
        co_await Suspend { this };
    stopGuard->cancel(); // no timer outlives the connect
    if (m_state == State::connected) {
        qCDebug(logNVR).noquote() << "connected to" << peer();
        // Attached only after the connection is up, so they are never set on a socket that failed
        // to connect.
        PeerLiveness::watch(*m_socket);
        m_backlog.attach(m_socket);
        // readyRead during the connect phase was ignored (readAvailable needs connected), so bytes
        // that arrived meanwhile are read here.
        readAvailable();
        co_return;
    }
    // Whichever path ended the connect recorded why: refused, timed out by the guard, or cancelled
    // by close().
    if (m_connectFailure)
        std::rethrow_exception(m_connectFailure);
    throw error(Kind::connectionFailed, QStringLiteral("cancelled"));
}

QCoro::Task<> NVRLoginClient::connectGuard(QPointer<NVRLoginClient> self, Clock *clock,
                                           std::uint64_t generation, std::shared_ptr<Cancellation> stop)
{
    // True when the whole kConnectGuard passed, false when stopGuard was cancelled first.
    const bool ranOut = co_await clock->sleepUnlessCancelled(kConnectGuard, stop);
    // Any of these means the connect already finished or the client is gone, so the guard does
    // nothing.
    if (!ranOut || !self || self->m_state != State::connecting || self->m_connectGeneration != generation)
        co_return;
    // No separate error for a slow connect: it is cancelled, and fails as cancelled.
    self->m_connectFailure = std::make_exception_ptr(
        self->error(Kind::connectionFailed, QStringLiteral("cancelled: no connection within 10 s")));
    self->m_state = State::ended;
    if (self->m_socket) {
        // Cut from the client before abort(), so the state change it causes cannot record a second
        // failure.
        self->m_socket->disconnect(self);
        self->m_socket->abort();
    }
    // Wakes connect(), which sees ended and rethrows the failure set above.
    self->resumeWaiterLater();
}

void NVRLoginClient::onStateChanged()
{
    // Only the connect phase is driven by state changes; a later end comes through
    // onDisconnected() or onSocketError().
    if (!m_socket || m_state != State::connecting)
        return;
    const auto state = m_socket->state();
    if (state == QAbstractSocket::ConnectedState) {
        m_state = State::connected;
        // Kept so that peerAddress() still answers after the socket is gone.
        m_peerAddress = m_socket->peerAddress();
        resumeWaiterLater();
    } else if (state == QAbstractSocket::UnconnectedState) {
        // A failure recorded first, such as by errorOccurred, is kept.
        if (!m_connectFailure)
            m_connectFailure
                = std::make_exception_ptr(error(Kind::connectionFailed, m_socket->errorString()));
        m_state = State::ended;
        resumeWaiterLater();
    }
}

void NVRLoginClient::onSocketError()
{
    if (!m_socket)
        return;
    // During the connect, an error ends it at once instead of waiting for the unconnected state.
    if (m_state == State::connecting) {
        if (!m_connectFailure)
            m_connectFailure
                = std::make_exception_ptr(error(Kind::connectionFailed, m_socket->errorString()));
        m_state = State::ended;
        resumeWaiterLater();
        return;
    }
    if (m_state != State::connected)
        return;
    // An orderly close by the peer also arrives as an error; it goes to onDisconnected() so it
    // gets the same message.
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    // Any other error ends the stream, and the frames already buffered are still delivered.
    endStream(std::make_exception_ptr(error(Kind::connectionFailed, m_socket->errorString())));
}

void NVRLoginClient::onDisconnected()
{
    // Only a live stream ends here; during the connect, or once ended or closed, a disconnect is
    // ignored.
    if (m_state != State::connected)
        return;
    endStream(std::make_exception_ptr(
        error(Kind::connectionFailed, QStringLiteral("the NVR closed the connection"))));
}

void NVRLoginClient::endStream(std::exception_ptr failure)
{
    // Ended rather than closed: receiveFrame() still accepts receives so that the buffer can be
    // drained.
    m_state = State::ended;
    // The first cause wins, e.g. a stall reported before the disconnect.
    if (!m_endError)
        m_endError = std::move(failure);
    // What the recorder sent before it closed is still read and handed out first.
    readAvailable();
    // Hands over a buffered frame, or fails a waiting receive with m_endError once nothing is
    // left.
    tryDeliver();
}

void NVRLoginClient::peerStalled(const QString &why)
{
    if (m_state != State::connected)
        return;
    qCWarning(logNVR).noquote() << "the NVR" << peer() << why << "; closing";
    // The state is set before abort(), and the socket is already disconnected, so no slot can
    // replace m_endError.
    m_state = State::ended;
    if (!m_endError)
        m_endError = std::make_exception_ptr(error(Kind::connectionFailed, QStringLiteral("the NVR ") + why));
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Frames already buffered are still handed out, then receives fail.
    tryDeliver();
}

// ---- reading ----

void NVRLoginClient::onReadyRead()
{
    readAvailable();
}

void NVRLoginClient::readAvailable()
{
    // Ended is allowed so that endStream() can still read what the peer sent before it closed.
    if (!m_socket || (m_state != State::connected && m_state != State::ended))
        return;
    // Each pass appends at most kReadChunk; the loop stops when Qt holds nothing, reading is
    // paused, or a read yields nothing.
    while (!m_suspended && m_socket->bytesAvailable() > 0) {
        // For example, 2 MiB buffered with a complete front frame makes mayKeepReading() false,
        // and reading pauses until a delivery makes shouldResume() true.
        if (!m_accumulator.mayKeepReading()) {
            m_suspended = true;
            break;
        }
        QTcpSocket *socket = m_socket;
        const qsizetype got
            = m_accumulator.appendFrom(NVRFrameAccumulator::kReadChunk, [socket](char *into, qsizetype most) {
                  return socket->read(into, most);
              });
        if (got <= 0)
            break;
    }
    // Checked again because the last read may have crossed the stop threshold without another pass
    // of the loop.
    if (!m_suspended && !m_accumulator.mayKeepReading())
        m_suspended = true;
    tryDeliver();
}

void NVRLoginClient::tryDeliver()
{
    // A frame is taken only for a pending receive that has no result yet; otherwise frames stay in
    // the accumulator.
    if (!m_receiving || m_waiter.frame || m_waiter.error)
        return;
    auto next = m_accumulator.take();
    if (auto *frame = std::get_if<NVRFrame>(&next)) {
        m_waiter.frame = std::move(*frame);
        // Taking a frame can leave less than the resume threshold (512 KiB by default); reading
        // restarts from a queued call rather than inside this delivery.
        if (m_suspended && m_accumulator.shouldResume()) {
            m_suspended = false;
            QMetaObject::invokeMethod(this, &NVRLoginClient::readAvailable, Qt::QueuedConnection);
        }
        resumeWaiterLater();
        return;
    }
    if (auto *parseError = std::get_if<NVRFrame::ParseError>(&next)) {
        // Nothing after a broken header can be found again: no length to skip by, no marker
        // to resynchronise on. Say so, and stop reading for good.
        if (!m_endError) {
            qCWarning(logNVR).noquote() << "unreadable frame header from" << peer() << "("
                                        << NVRFrame::name(*parseError) << "); closing";
            m_endError = std::make_exception_ptr(
                error(Kind::malformedFrame, QString::fromLatin1(NVRFrame::name(*parseError))));
        }
        // A closed client stays closed, so a parse error seen after close() still leaves receives
        // refused with notConnected.
        m_state = m_state == State::closed ? State::closed : State::ended;
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
        // Only a pending receive is filled here; each later receive meets the same error in take()
        // and gets the same m_endError.
        failWaiting(m_endError);
        return;
    }
    // The front frame is incomplete. Frames passed over may have emptied a full buffer.
    if (m_suspended && m_accumulator.shouldResume() && m_state != State::closed) {
        m_suspended = false;
        QMetaObject::invokeMethod(this, &NVRLoginClient::readAvailable, Qt::QueuedConnection);
    }
    // Qt still holds bytes that may complete the front frame, so the receive keeps waiting instead
    // of failing, and a paused reader restarts.
    if (m_socket && m_socket->bytesAvailable() > 0 && m_state != State::closed) {
        if (m_suspended) {
            m_suspended = false;
            QMetaObject::invokeMethod(this, &NVRLoginClient::readAvailable, Qt::QueuedConnection);
        }
        return;
    }
    // Nothing more can arrive, so the stream's end cause fails the receive; while the stream is
    // live m_endError is unset and the receive keeps waiting.
    if (m_endError)
        failWaiting(m_endError);
}

// ---- receiving ----

QCoro::Task<NVRFrame> NVRLoginClient::receiveFrame(std::optional<std::chrono::milliseconds> timeout)
{
    if (m_receiving)
        throw std::logic_error("NVRLoginClient carries one receive at a time");
    // Ended is accepted so that frames buffered before the peer closed can still be received.
    if (m_state == State::created || m_state == State::connecting || m_state == State::closed)
        throw error(Kind::notConnected);
    // Names this receive to its time-out; the token moves on again when the receive returns.
    const std::uint64_t token = ++m_token;
    m_receiving = true;
    m_waiter.frame.reset();
    m_waiter.error = nullptr;
    QPointer self(this);
    // A frame already buffered is delivered here, and the loop below never suspends.
    tryDeliver();
    std::shared_ptr<Cancellation> stopTimeout;
    // No timer is armed when the result is already set or no timeout was given; such a receive
    // waits until a frame or an end arrives.
    if (!m_waiter.frame && !m_waiter.error && timeout) {
        stopTimeout = std::make_shared<Cancellation>();
        receiveTimeout(self, m_clock, token, *timeout, stopTimeout);
    }
    // Resumed only through this client's own queued call, so `this` is alive here; a resume
    // posted for an earlier operation finds nothing set and waits again.
    while (!m_waiter.frame && !m_waiter.error)
        co_await Suspend { this };
    if (stopTimeout)
        stopTimeout->cancel(); // no timer outlives its receive
    m_receiving = false;
    ++m_token; // a time-out still armed for this receive now sees a stale token
    if (m_waiter.error)
        std::rethrow_exception(std::exchange(m_waiter.error, nullptr));
    NVRFrame frame = std::move(*m_waiter.frame);
    m_waiter.frame.reset();
    co_return frame;
}

QCoro::Task<> NVRLoginClient::receiveTimeout(QPointer<NVRLoginClient> self, Clock *clock, std::uint64_t token,
                                             std::chrono::milliseconds timeout,
                                             std::shared_ptr<Cancellation> stop)
{
    const bool ranOut = co_await clock->sleepUnlessCancelled(timeout, stop);
    // Ignored when cancelled, when the client is gone, or when the receive it was armed for has
    // returned and the token has moved on.
    if (!ranOut || !self || self->m_token != token || !self->m_receiving)
        co_return;
    self->failWaiting(std::make_exception_ptr(self->error(Kind::timedOut)));
}

void NVRLoginClient::failWaiting(std::exception_ptr failure)
{
    // Never overwrites a result already set, so the first of frame, end or time-out wins.
    if (!m_receiving || m_waiter.frame || m_waiter.error)
        return;
    m_waiter.error = std::move(failure);
    resumeWaiterLater();
}

void NVRLoginClient::resumeWaiterLater()
{
    // Nothing suspended: the operation is still running and finds its result without a
    // resume (a receive whose frame was already buffered costs no turn of the event loop).
    if (m_waiter.resumePosted || !m_waiter.handle)
        return;
    // Stops a second queued resume from being posted before the first has run.
    m_waiter.resumePosted = true;
    // Never resume inside a socket signal: the resumed code may close or delete this client.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_waiter.resumePosted = false;
            // The handle is cleared before resuming, so the resumed coroutine can suspend again
            // and store a new one.
            if (auto handle = std::exchange(m_waiter.handle, nullptr))
                handle.resume();
        },
        Qt::QueuedConnection);
}

// ---- sending and closing ----

QCoro::Task<> NVRLoginClient::send(QByteArray bytes)
{
    if (m_state == State::created || m_state == State::connecting || m_state == State::closed || !m_socket)
        throw error(Kind::notConnected);
    if (m_state == State::ended || m_socket->state() != QAbstractSocket::ConnectedState) {
        // After a stall, the stall's own message is rethrown so the caller learns why the stream
        // ended.
        if (m_backlog.isStalled() && m_endError)
            std::rethrow_exception(m_endError);
        throw error(Kind::connectionFailed, QStringLiteral("the connection has ended"));
    }
    // When the backlog does not take the bytes, a recorded end cause is preferred over the
    // socket's error string.
    if (!m_backlog.write(bytes)) {
        if (m_endError)
            std::rethrow_exception(m_endError);
        throw error(Kind::connectionFailed, m_socket->errorString());
    }
    co_return;
}

QCoro::Task<> NVRLoginClient::waitUntilWritten()
{
    const QPointer<NVRLoginClient> self(this);
    // Each look waits for the next write or a short slice, so a close (which writes nothing
    // more) is noticed soon.
    while (self && self->m_state == State::connected && self->m_socket
           && self->m_socket->bytesToWrite() > 0) {
        // The client may be deleted during the wait, so self is checked again on each pass.
        co_await SignalWake(self->m_socket.data(), &QIODevice::bytesWritten, std::chrono::milliseconds(100));
    }
}

QCoro::Task<SocketDrain::Outcome> NVRLoginClient::drainWrites(std::chrono::milliseconds stallLimit)
{
    // A client that is not connected reports closed without touching the socket.
    if (m_state != State::connected)
        co_return SocketDrain::Outcome::closed;
    QCoro::Task<SocketDrain::Outcome> draining = SocketDrain::drain(m_socket, *m_clock, stallLimit);
    co_return co_await std::move(draining);
}

void NVRLoginClient::limitSendBuffer(int bytes)
{
    SocketDrain::limitSendBuffer(m_socket, bytes);
}

void NVRLoginClient::setWanted(NVRFrameAccumulator::Wanted wanted)
{
    m_accumulator.setWanted(std::move(wanted));
}

void NVRLoginClient::limitReadAhead(qsizetype bytes)
{
    // Applied even without a socket, so the threshold still governs a later buffer.
    m_accumulator.setStopThreshold(bytes);
    if (!m_socket)
        return;
    // For example, 64 KiB gives Qt a 64 KiB read buffer and a resume point of 16 KiB; 4 MiB still
    // caps Qt's buffer at kReadChunk.
    m_socket->setReadBufferSize(std::min<qsizetype>(bytes, NVRFrameAccumulator::kReadChunk));
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(bytes));
}

void NVRLoginClient::closeAfterPeer(std::chrono::milliseconds linger)
{
    // Without a live connection there is nothing to hand off, so this is a plain close().
    if (m_state != State::connected || !m_socket) {
        close();
        return;
    }
    QTcpSocket *socket = m_socket;
    // Detached before the handoff, so the socket's later signals no longer reach this client.
    socket->disconnect(this);
    if (!SocketDrain::endAfterPeer(socket, linger)) {
        qCDebug(logNVR).noquote() << "closing" << peer() << "at once (" << socket->bytesToWrite()
                                  << "bytes not written)";
        close();
        return;
    }
    // Cleared so that neither close() nor the destructor aborts the connection that is still
    // ending.
    m_socket = nullptr;
    m_state = State::closed;
    failWaiting(std::make_exception_ptr(error(Kind::notConnected)));
}

void NVRLoginClient::close()
{
    // Idempotent: a second close() neither aborts again nor fails a later receive.
    if (m_state == State::closed)
        return;
    // Read before the state changes: a pending connect is woken with a cancelled failure, a
    // receive with notConnected.
    const bool wasConnecting = m_state == State::connecting;
    m_state = State::closed;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    if (wasConnecting) {
        if (!m_connectFailure)
            m_connectFailure
                = std::make_exception_ptr(error(Kind::connectionFailed, QStringLiteral("cancelled")));
        resumeWaiterLater();
        return;
    }
    failWaiting(std::make_exception_ptr(error(Kind::notConnected)));
}

} // namespace daze
