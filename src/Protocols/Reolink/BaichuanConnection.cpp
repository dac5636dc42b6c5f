/*
 * Drives one TCP connection to an NVR: it connects, logs in, then sends encrypted requests and
 * routes incoming frames. Socket bytes pass through drainSocket into the parser. Each parsed frame
 * goes either to a stream queue subscribed by message number (for media ids) or to the waiter that
 * roundTrip registered under its id and number. Waiters, the connect wait and the stream queues
 * are shared state that fail() empties all at once before resuming anyone, and coroutines are
 * resumed through the event loop. Login must succeed before request, replay or download, since
 * they need the session key it sets.
 */
#include "Protocols/Reolink/BaichuanConnection.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTcpSocket>
#include <QTimer>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logBaichuan, "com.lumora.daze.baichuan")

void resumeLater(std::coroutine_handle<> handle)
{
    // Through the event loop: the resumed code may call back into the connection, which is in
    // the middle of a socket callback or of fail() right now.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

bool isMediaMessage(std::uint32_t id)
{
    return id == 5 || id == 143;
}

} // namespace

// Suspends a request until its waiter is resolved (reply, time-out or failure).
// Awaiters hold plain pointers: g++ 12 may destroy a co_await operand's temporaries twice, so
// nothing with a destructor goes into one. The coroutine keeps the pointee alive.
struct BaichuanConnection::Await
{
    // Ready at once when the reply or error arrived before the coroutine suspended; otherwise
    // resolve() later resumes the stored handle.
    Waiter *waiter;
    bool await_ready() const noexcept { return waiter->frame.has_value() || waiter->error; }
    void await_suspend(std::coroutine_handle<> handle) { waiter->handle = handle; }
    void await_resume() const noexcept { }
};

// The connect wait, resumed exactly once: by the socket's verdict or by the watchdog.
struct BaichuanConnection::ConnectWait
{
    // fired guards the single resumption: fireConnect ignores a wait that has already fired.
    bool fired = false;
    std::exception_ptr outcome;
    std::coroutine_handle<> handle;
};

struct BaichuanConnection::AwaitConnect
{
    ConnectWait *wait;
    bool await_ready() const noexcept { return wait->fired; }
    void await_suspend(std::coroutine_handle<> handle) { wait->handle = handle; }
    void await_resume() const noexcept { }
};

BaichuanConnection::BaichuanConnection(QString host, quint16 port, QString username, Clock &clock,
                                       QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_port(port)
    , m_username(std::move(username))
    , m_clock(clock)
    , m_backlog(clock, [this](const QString &why) {
        // The backlog's callback fails the whole connection as closed, naming the endpoint and the
        // reason it gives.
        fail(BaichuanError::closed(QStringLiteral("%1:%2 %3").arg(m_host).arg(m_port).arg(why)));
    })
{ }

BaichuanConnection::~BaichuanConnection()
{
    // Signals are cut before abort(), so the state change it causes does not call back into an
    // object being destroyed.
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

QString BaichuanConnection::describe(std::uint32_t id, std::uint32_t number) const
{
    return QStringLiteral("%1:%2 message %3 number %4").arg(m_host).arg(m_port).arg(id).arg(number);
}

// MARK: connect

void BaichuanConnection::fireConnect(std::exception_ptr outcome)
{
    // Taking the wait out of m_connectWait makes every later call a no-op, so the socket's verdict
    // and the watchdog cannot both resume the connect.
    const std::shared_ptr<ConnectWait> wait = std::exchange(m_connectWait, nullptr);
    if (!wait || wait->fired)
        return;
    wait->fired = true;
    wait->outcome = std::move(outcome);
    // With no handle yet, connectTCP has not suspended; AwaitConnect then sees fired and does not
    // suspend at all.
    if (wait->handle)
        resumeLater(wait->handle);
}

QCoro::Task<> BaichuanConnection::connectWatchdog(QPointer<BaichuanConnection> self, Clock *clock,
                                                  std::shared_ptr<ConnectWait> wait,
                                                  std::shared_ptr<Cancellation> stop)
{
    const bool elapsed = co_await clock->sleepUnlessCancelled(kConnectLimit, stop);
    // Gives up when the finished connect cancelled the sleep, when the connection is gone, or when
    // a newer connect replaced this wait.
    if (!elapsed || !self || wait->fired || self->m_connectWait != wait)
        co_return;
    // A connect that hangs (a silent host, a full backlog) is given up like a cancelled one:
    // the caller sees "closed", not a time-out.
    qCInfo(logBaichuan).noquote() << "connect to" << self->m_host << self->m_port << "gave no answer in"
                                  << kConnectLimit.count() << "s";
    self->fireConnect(std::make_exception_ptr(BaichuanError::closed(
        QStringLiteral("%1:%2 connect gave no answer").arg(self->m_host).arg(self->m_port))));
    // The resume is queued, so the caller sees the error only after the socket has been dropped
    // here.
    self->dropSocket();
}

QCoro::Task<> BaichuanConnection::connectTCP()
{
    const QString endpoint = QStringLiteral("%1:%2").arg(m_host).arg(m_port);
    // Refused before anything starts: port 0, a blank host, or a socket that is already present.
    if (m_port == 0 || m_host.trimmed().isEmpty() || m_socket)
        throw BaichuanError::closed(endpoint + QStringLiteral(" is not a usable endpoint"));
    auto wait = std::make_shared<ConnectWait>();
    m_connectWait = wait;
    m_peerEnded = false;
    m_socket = new QTcpSocket(this);
    // Bounded, so that not reading makes TCP push back on the NVR (Qt's default is unbounded).
    m_socket->setReadBufferSize(kSocketBuffer);
    QObject::connect(m_socket, &QAbstractSocket::stateChanged, this, &BaichuanConnection::onStateChanged);
    QObject::connect(m_socket, &QAbstractSocket::errorOccurred, this, &BaichuanConnection::onSocketError);
    QObject::connect(m_socket, &QIODevice::readyRead, this, &BaichuanConnection::onReadyRead);
    const auto stop = std::make_shared<Cancellation>();
    m_socket->connectToHost(m_host, m_port);
    // The watchdog is started without being awaited; stop cancels its sleep once the connect has
    // settled either way.
    connectWatchdog(QPointer(this), &m_clock, wait, stop);
    co_await AwaitConnect { wait.get() };
    stop->cancel();
    // fireConnect sets the outcome: null on success, an exception on refusal, end, time-out or
    // fail().
    if (wait->outcome)
        std::rethrow_exception(wait->outcome);
}

void BaichuanConnection::onStateChanged()
{
    if (!m_socket)
        return;
    const auto state = m_socket->state();
    // While a connect is pending, state changes settle it; afterwards only the move to unconnected
    // matters.
    if (m_connectWait) {
        if (state == QAbstractSocket::ConnectedState) {
            // Liveness watching and the write backlog are set up only once connected, just before
            // the wait is resolved.
            PeerLiveness::watch(*m_socket);
            m_backlog.attach(m_socket);
            fireConnect(nullptr);
        } else if (state == QAbstractSocket::UnconnectedState) {
            // Qt announces the state before the error: a refusal already has its error set.
            if (m_socket->error() != QAbstractSocket::UnknownSocketError)
                onSocketError();
            else
                fireConnect(std::make_exception_ptr(
                    BaichuanError::closed(QStringLiteral("%1:%2 connect ended").arg(m_host).arg(m_port))));
        }
        return;
    }
    if (state == QAbstractSocket::UnconnectedState) {
        // After the connect, an unconnected state means the peer ended; drainSocket reads what is
        // left and then fails the connection.
        m_peerEnded = true;
        drainSocket();
    }
}

void BaichuanConnection::onSocketError()
{
    if (!m_socket)
        return;
    if (m_connectWait) {
        const QString endpoint = QStringLiteral("%1:%2").arg(m_host).arg(m_port);
        qCInfo(logBaichuan).noquote() << "connect to" << endpoint << "failed:" << m_socket->errorString();
        fireConnect(std::make_exception_ptr(BaichuanError::connectFailed(endpoint, m_socket->errorString())));
        // The failed socket is dropped, so a later connectTCP finds m_socket null and can try
        // again.
        dropSocket();
        return;
    }
    // The platform's error is not passed on: the bytes that came before it are dispatched,
    // then every user sees "closed".
    qCInfo(logBaichuan).noquote() << m_host << m_port << "socket ended:" << m_socket->errorString();
    m_peerEnded = true;
    drainSocket();
}

// MARK: receiving

void BaichuanConnection::onReadyRead()
{
    drainSocket();
}

void BaichuanConnection::drainSocket()
{
    // m_draining keeps a nested call, made while frames are being handled, from reading out of
    // order.
    if (m_draining || !m_socket)
        return;
    m_draining = true;
    // Reading stops when a stream queue reports it is full; the rest stays in the socket's bounded
    // buffer until resumeReceiving, so TCP pushes back on the sender.
    while (m_socket && !m_receivePaused && m_socket->bytesAvailable() > 0) {
        const QByteArray data = m_socket->read(kReadChunk);
        if (data.isEmpty())
            break;
        handleIncoming(data);
    }
    m_draining = false;
    // During a download each pass puts the receive low-water mark back to kBulkLowWater after the
    // bulk timer lowered it to 1.
    if (m_socket && m_bulkLook)
        setReceiveLowWater(*m_socket, kBulkLowWater);
    // The peer's end is reported only after every byte it sent has been read and dispatched, and
    // not while reading is paused, so paused streams keep their tail.
    if (m_socket && m_peerEnded && !m_receivePaused && m_socket->bytesAvailable() <= 0) {
        qCInfo(logBaichuan).noquote() << m_host << m_port << "closed by the peer";
        fail(BaichuanError::closed(QStringLiteral("%1:%2 closed by the peer").arg(m_host).arg(m_port)));
    }
}

void BaichuanConnection::handleIncoming(const QByteArray &data)
{
    m_parser.append(data);
    // Anything that fails the connection drops m_socket, which ends this loop.
    while (m_socket) {
        std::optional<BaichuanFrame> frame;
        try {
            frame = m_parser.nextFrame();
        } catch (const BaichuanError &error) {
            QString context = QStringLiteral("%1:%2").arg(m_host).arg(m_port);
            qCWarning(logBaichuan).noquote() << context << error.context();
            // The parser's error is copied so the endpoint can be added as context before every
            // waiter receives it.
            BaichuanError failure = error;
            failure.addContext(context);
            fail(failure);
            return;
        }
        if (!frame)
            return;
        dispatch(std::move(*frame));
    }
}

void BaichuanConnection::dispatch(BaichuanFrame frame)
{
    // Media ids go to a subscribed stream by message number alone; a media frame with no
    // subscriber falls through to the waiter look-up.
    if (isMediaMessage(frame.messageID)) {
        const auto stream = m_streams.find(frame.messageNumber);
        if (stream != m_streams.end()) {
            // A true result from push pauses reading; the callback given to the queue in subscribe
            // resumes it.
            if (stream->second->push(std::move(frame)))
                m_receivePaused = true;
            return;
        }
    }
    const auto found = m_waiters.find(WaiterKey { frame.messageID, frame.messageNumber });
    if (found == m_waiters.end()) {
        qCDebug(logBaichuan).noquote()
            << "dropped" << describe(frame.messageID, frame.messageNumber) << "status" << frame.status;
        return;
    }
    // The waiter is removed before resolve, so its timer finds nothing if it fires later and the
    // key is free for the next request.
    const std::shared_ptr<Waiter> waiter = found->second;
    m_waiters.erase(found);
    resolve(waiter, std::move(frame), nullptr);
}

void BaichuanConnection::resumeReceiving()
{
    if (!m_receivePaused)
        return;
    m_receivePaused = false;
    // Qt announces no readyRead for bytes it already holds: read them on the next turn.
    if (m_drainPosted)
        return;
    // m_drainPosted folds several resumes in one turn into a single posted drain.
    m_drainPosted = true;
    QTimer::singleShot(0, this, [this] {
        m_drainPosted = false;
        drainSocket();
    });
}

// MARK: requests

void BaichuanConnection::resolve(const std::shared_ptr<Waiter> &waiter, std::optional<BaichuanFrame> frame,
                                 std::exception_ptr error)
{
    // Both fields are set before resuming, and cancelling the time-out makes the sleep in
    // timeoutTask return false, so timeOut is not called.
    waiter->frame = std::move(frame);
    waiter->error = std::move(error);
    if (waiter->timeout)
        waiter->timeout->cancel();
    if (waiter->handle)
        resumeLater(waiter->handle);
}

QCoro::Task<> BaichuanConnection::timeoutTask(QPointer<BaichuanConnection> self, Clock *clock, WaiterKey key,
                                              int token, std::chrono::milliseconds timeout,
                                              std::shared_ptr<Cancellation> stop)
{
    const bool elapsed = co_await clock->sleepUnlessCancelled(timeout, stop);
    // self guards against the connection having been destroyed during the sleep.
    if (elapsed && self)
        self->timeOut(key, token);
}

void BaichuanConnection::timeOut(WaiterKey key, int token)
{
    const auto found = m_waiters.find(key);
    // Only this request's own waiter: a later request with the same key keeps its own timer.
    if (found == m_waiters.end() || found->second->token != token)
        return;
    const std::shared_ptr<Waiter> waiter = found->second;
    m_waiters.erase(found);
    qCInfo(logBaichuan).noquote() << describe(key.id, key.number) << "timed out";
    resolve(waiter, std::nullopt,
            std::make_exception_ptr(BaichuanError::timedOut(describe(key.id, key.number))));
}

QCoro::Task<BaichuanFrame> BaichuanConnection::roundTrip(QByteArray frame, std::uint32_t id,
                                                         std::uint32_t number,
                                                         std::chrono::milliseconds timeout)
{
    // The token tells this request's timer apart from a later request under the same id and
    // number, such as the two login steps, which both use id 1 and number 0.
    const int token = ++m_tokenCounter;
    if (!m_socket)
        throw BaichuanError::closed(describe(id, number) + QStringLiteral(": no connection"));
    auto waiter = std::make_shared<Waiter>();
    waiter->token = token;
    waiter->timeout = std::make_shared<Cancellation>();
    const WaiterKey key { id, number };
    if (const auto previous = m_waiters.find(key); previous != m_waiters.end()) {
        // Never two requests under one key; should a caller break that, the older one ends
        // rather than waiting for ever.
        resolve(previous->second, std::nullopt,
                std::make_exception_ptr(
                    BaichuanError::closed(describe(id, number) + QStringLiteral(": replaced"))));
    }
    // Registered before writing, so a reply or a write failure during the write finds the waiter.
    m_waiters[key] = waiter;
    // A refusal fails the connection, and with it this waiter.
    m_backlog.write(frame);
    // The timer starts after the write and ends through waiter->timeout once the waiter is
    // resolved.
    timeoutTask(QPointer(this), &m_clock, key, token, timeout, waiter->timeout);
    co_await Await { waiter.get() };
    if (waiter->error)
        std::rethrow_exception(waiter->error);
    // Reached only with a frame: every resolution without a frame carries an error.
    co_return std::move(*waiter->frame);
}

QCoro::Task<BaichuanFrame> BaichuanConnection::request(std::uint32_t id, std::optional<QString> extensionXML,
                                                       std::optional<QString> payloadXML,
                                                       std::chrono::milliseconds timeout)
{
    // The number is taken before the checks, so a call that throws still uses one up.
    const std::uint32_t number = nextNumber();
    if (!m_crypto)
        throw BaichuanError::closed(describe(id, number) + QStringLiteral(": not logged in"));
    std::optional<QByteArray> frame
        = BaichuanRequest::message(id, number, m_crypto->key, extensionXML, payloadXML);
    if (!frame)
        throw BaichuanError::closed(describe(id, number) + QStringLiteral(": the cipher failed"));
    co_return co_await roundTrip(std::move(*frame), id, number, timeout);
}

void BaichuanConnection::send(const QByteArray &frame)
{
    // Fire-and-forget: with no socket the frame is dropped, and no reply is ever awaited.
    if (m_socket)
        m_backlog.write(frame);
}

QCoro::Task<SocketDrain::Outcome> BaichuanConnection::drainWrites(std::chrono::milliseconds stallLimit)
{
    QCoro::Task<SocketDrain::Outcome> draining = SocketDrain::drain(m_socket, m_clock, stallLimit);
    co_return co_await std::move(draining);
}

void BaichuanConnection::limitSendBuffer(int bytes)
{
    SocketDrain::limitSendBuffer(m_socket, bytes);
}

std::uint32_t BaichuanConnection::nextNumber()
{
    return ++m_numberCounter;
}

std::shared_ptr<BaichuanFrameQueue> BaichuanConnection::subscribe(std::uint32_t number)
{
    // self is checked twice: before posting, and again when the posted call runs.
    auto queue = std::make_shared<BaichuanFrameQueue>([self = QPointer(this)] {
        // May run on the consumer's thread: enter the connection on its own, later.
        if (self)
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self)
                        self->resumeReceiving();
                },
                Qt::QueuedConnection);
    });
    // Subscribing again under the same number replaces the entry without finishing the old queue.
    m_streams[number] = queue;
    return queue;
}

void BaichuanConnection::unsubscribe(std::uint32_t number)
{
    const auto found = m_streams.find(number);
    if (found != m_streams.end()) {
        const std::shared_ptr<BaichuanFrameQueue> queue = found->second;
        m_streams.erase(found);
        // The queue is finished only after removal, and reading resumes because the removed queue
        // may have been the one that paused it.
        queue->finish();
    }
    resumeReceiving();
}

void BaichuanConnection::startBulkReading()
{
    if (m_bulkLook || !m_socket)
        return;
    // The timer is a child of this object; on every kBulkLook tick it lowers the low-water mark to
    // 1, and drainSocket raises it again after reading.
    m_bulkLook = new QTimer(this);
    m_bulkLook->setInterval(kBulkLook);
    // Whatever waits below the mark (the end of a download, a reply) is read on the next look.
    QObject::connect(m_bulkLook, &QTimer::timeout, this, [this] {
        if (m_socket)
            setReceiveLowWater(*m_socket, 1);
    });
    m_bulkLook->start();
    // The mark is raised at once and stays there until the timer's next tick.
    setReceiveLowWater(*m_socket, kBulkLowWater);
}

void BaichuanConnection::stopBulkReading()
{
    if (!m_bulkLook)
        return;
    delete std::exchange(m_bulkLook, nullptr);
    if (m_socket)
        setReceiveLowWater(*m_socket, 1);
}

void BaichuanConnection::dropSocket()
{
    // State is reset even without a socket, so a later connectTCP starts unpaused and with no
    // pending peer end.
    stopBulkReading();
    m_receivePaused = false;
    m_peerEnded = false;
    if (!m_socket)
        return;
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // deleteLater rather than delete, because this may run inside one of the socket's own signal
    // handlers.
    socket->deleteLater();
}

void BaichuanConnection::fail(const BaichuanError &error)
{
    m_isOpen = false;
    // Everything is taken out before anything is resumed: resumed code may call back in.
    auto waiters = std::exchange(m_waiters, {});
    auto streams = std::exchange(m_streams, {});
    const std::exception_ptr failure = std::make_exception_ptr(error);
    // The connect wait is settled with the same error, so a connect in progress ends too.
    fireConnect(failure);
    dropSocket();
    // Each waiter is resumed later through the event loop, after fail has returned.
    for (auto &[key, waiter] : waiters)
        resolve(waiter, std::nullopt, failure);
    // What arrived before the end stays readable: a download that ends with the peer's close
    // keeps its last frames.
    for (auto &[number, queue] : streams)
        queue->finishAfterBuffered();
}

// MARK: login

QCoro::Task<> BaichuanConnection::connectAndLogin(QString password)
{
    QPointer self(this);
    co_await connectTCP();
    // self is checked again after every await, because the connection may be destroyed while the
    // coroutine waits and its members must not be touched then.
    if (!self)
        throw BaichuanError::closed();
    // Reads any bytes the socket already holds before the first request goes out.
    drainSocket();

    // Login is two round trips under the same id and number: the version-detect reply supplies the
    // nonce that both the login message and the session key use.
    const BaichuanFrame detect = co_await roundTrip(BaichuanRequest::versionDetect(), 1, 0, kLoginTimeout);
    if (!self)
        throw BaichuanError::closed();
    const std::optional<QString> nonce = BaichuanCrypto::nonce(detect);
    if (!nonce)
        throw BaichuanError::unexpectedReply(QStringLiteral("no nonce in the version-detect reply"),
                                             describe(1, 0));

    const BaichuanFrame login
        = co_await roundTrip(BaichuanRequest::login(m_username, password, *nonce), 1, 0, kLoginTimeout);
    if (!self)
        throw BaichuanError::closed();
    if (login.status != 200)
        throw BaichuanError::loginRejected(login.status, QStringLiteral("%1:%2").arg(m_host).arg(m_port));

    // The session key is set only after a 200 login, so request, replay and download fail as not
    // logged in before then.
    m_crypto = BaichuanSessionCrypto { BaichuanCrypto::sessionKey(*nonce, password) };
    m_isOpen = true;
    const std::uint32_t first = nextNumber();
    const auto hello = BaichuanRequest::message(
        151, first, m_crypto->key, BaichuanMessages::afterLoginExtension(m_username), std::nullopt);
    const std::uint32_t second = nextNumber();
    const auto abilities = BaichuanRequest::message(
        58, second, m_crypto->key, BaichuanMessages::afterLoginSecondExtension(m_username), std::nullopt);
    if (!hello || !abilities)
        throw BaichuanError::closed(describe(151, first) + QStringLiteral(": the cipher failed"));
    // Both follow-up messages are sent without waiting; their replies find no waiter and are
    // dropped by dispatch.
    send(*hello);
    send(*abilities);
    qCInfo(logBaichuan).noquote() << "logged in to" << m_host << m_port;
}

// MARK: replay and download

QCoro::Task<BaichuanReplay> BaichuanConnection::startReplay(int channel, QString uid, QString fileName,
                                                            BaichuanCalendarFields fileStart,
                                                            BaichuanCalendarFields seekTime, int speed,
                                                            ReplayStream stream)
{
    QPointer self(this);
    if (!m_crypto)
        throw BaichuanError::closed(QStringLiteral("%1:%2 replay: not logged in").arg(m_host).arg(m_port));
    // The wall clock in seconds serves as the seek's sequence value.
    const qint64 sequence = m_clock.wallNow().toSecsSinceEpoch();

    const BaichuanFrame seek = co_await request(
        123, std::nullopt, BaichuanMessages::replaySeek(channel, sequence, seekTime), kReplayTimeout);
    if (!self)
        throw BaichuanError::closed();
    if (seek.status != 200)
        throw BaichuanError::refused(QStringLiteral("position the replay"), seek.status,
                                     describe(123, seek.messageNumber));

    const std::uint32_t number = nextNumber();
    // Subscribed before the open request, so media arriving right after the open reply reaches the
    // queue; every failure path below unsubscribes again.
    std::shared_ptr<BaichuanFrameQueue> queue = subscribe(number);
    const QString document = BaichuanMessages::replayOpen(channel, fileName, uid, speed, stream);
    std::optional<QByteArray> open;
    if (m_crypto)
        open = BaichuanRequest::message(13, number, m_crypto->key, std::nullopt, document);
    if (!open) {
        unsubscribe(number);
        throw BaichuanError::closed(describe(13, number) + QStringLiteral(": no key"));
    }

    std::exception_ptr failure;
    BaichuanFrame reply;
    // The exception is held rather than propagated so that the subscription can be removed first,
    // but only while self still exists.
    try {
        reply = co_await roundTrip(std::move(*open), 13, number, kReplayTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw BaichuanError::closed();
    if (failure) {
        unsubscribe(number);
        std::rethrow_exception(failure);
    }
    if (reply.status != 200) {
        unsubscribe(number);
        throw BaichuanError::refused(QStringLiteral("play this recording"), reply.status,
                                     describe(13, number));
    }

    // The start message goes out fire-and-forget on the subscribed number; if it cannot be built,
    // the replay is returned anyway.
    if (m_crypto) {
        if (auto start
            = BaichuanRequest::message(5, number, m_crypto->key, std::nullopt,
                                       BaichuanMessages::replayStart(uid, channel, stream, fileStart, speed)))
            send(*start);
    }
    qCInfo(logBaichuan).noquote() << "replay of" << fileName << "on channel" << channel << "as number"
                                  << number;
    co_return BaichuanReplay { number, channel, fileName, stream, std::move(queue), *m_crypto, false };
}

BaichuanReplay BaichuanConnection::startDownload(int channel, const QString &uid,
                                                 const BaichuanCalendarFields &start,
                                                 const BaichuanCalendarFields &end)
{
    if (!m_crypto)
        throw BaichuanError::closed(QStringLiteral("%1:%2 download: not logged in").arg(m_host).arg(m_port));
    const std::uint32_t number = nextNumber();
    std::shared_ptr<BaichuanFrameQueue> queue = subscribe(number);
    if (auto frame = BaichuanRequest::message(143, number, m_crypto->key, std::nullopt,
                                              BaichuanMessages::download(uid, channel, start, end)))
        send(*frame);
    else {
        unsubscribe(number);
        throw BaichuanError::closed(describe(143, number) + QStringLiteral(": the cipher failed"));
    }
    // Only downloads switch on bulk reading, and in this class only dropSocket switches it off.
    startBulkReading();
    qCInfo(logBaichuan).noquote() << "download on channel" << channel << "as number" << number;
    return BaichuanReplay {
        number, channel, QString(), ReplayStream::sub, std::move(queue), *m_crypto, true
    };
}

void BaichuanConnection::stopReplay(const BaichuanReplay &replay)
{
    unsubscribe(replay.number);
    // The queue was already removed and finished outright, so the fail below does not leave it to
    // finish after its buffered frames.
    if (replay.isDownload) {
        // The NVR offers no way to stop a download but closing its connection.
        fail(BaichuanError::closed(describe(143, replay.number) + QStringLiteral(": download stopped")));
        return;
    }
    // The stop request gets a fresh number and is not awaited; with no session key nothing is
    // sent.
    const std::uint32_t number = nextNumber();
    if (!m_crypto)
        return;
    if (auto frame = BaichuanRequest::message(
            7, number, m_crypto->key, std::nullopt,
            BaichuanMessages::replayStop(replay.channel, replay.fileName, replay.stream)))
        send(*frame);
}

} // namespace daze
