#include "Protocols/RTSP/RTSPClient.h"

#include "Base/Cancellation.h"
#include "Base/LogRedaction.h"
#include "Net/NetLog.h"
#include "Net/PeerSocket.h"
#include "Net/TrustStore.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace daze {

using namespace std::chrono_literals;

namespace {

// One read hands at most this much to the parser; the socket buffers at most kReadBufferBytes,
// so a client that falls behind stops reading and the camera feels TCP back-pressure.
constexpr qint64 kReadChunkBytes = 64 * 1024;
constexpr qint64 kReadBufferBytes = 1024 * 1024;
// RFC 2326 section 10.12: interleaved channels are one byte; section i proposes 2i and 2i+1.
constexpr int kMaxSections = 128;

// Sends a request at once and acknowledges what comes back at once. A camera that holds small
// segments until the last one is acknowledged (Nagle) otherwise sends the start of its stream
// only when the delayed acknowledgement of its PLAY answer fires, up to 40 ms later, and the
// first picture's lateness stays in the player's lead.
void sendNow(QTcpSocket &socket, const QByteArray &bytes)
{
    socket.write(bytes);
    socket.flush();
    if (const auto fd = socket.socketDescriptor(); fd >= 0) {
        const int on = 1;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
}

bool isAbsoluteRTSPURL(QStringView text)
{
    return text.startsWith(u"rtsp://", Qt::CaseInsensitive)
        || text.startsWith(u"rtsps://", Qt::CaseInsensitive);
}

bool hasControlCharacter(QStringView text)
{
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// A request URI cannot carry blanks either (RFC 2326 section 6.1 separates the request line's
// parts with single blanks).
bool isUnsafeInURI(QStringView text)
{
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control || c.isSpace())
            return true;
    }
    return false;
}

QStringView withoutBrackets(QStringView host)
{
    if (host.size() >= 2 && host.startsWith(u'[') && host.endsWith(u']'))
        return host.mid(1, host.size() - 2);
    return host;
}

bool isHostName(QStringView host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '.' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::chrono::milliseconds remainingUntil(const Clock &clock, MonotonicTime deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
}

// A status other than 200, with the request it answered for the log.
RTSPError refusal(const QString &method, const QString &uri, const RTSPResponse &answer)
{
    RTSPError error = RTSPError::unexpectedStatus(answer.status, answer.statusText);
    error.addContext(method + u' ' + redactSecrets(uri));
    return error;
}

} // namespace

class RTSPClient::Busy
{
public:
    explicit Busy(RTSPClient *client)
        : m_client(client)
    {
        if (client->m_busy)
            throw std::logic_error("RTSPClient carries one request at a time");
        client->m_busy = true;
    }
    ~Busy()
    {
        if (m_client)
            m_client->m_busy = false;
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    QPointer<RTSPClient> m_client;
};

// Reads the connection on the client's receiving thread, where the socket lives after
// receiveOnOwnThread(): interleaved frames go to the packet handler at once, everything else
// (answers, the end of the connection) is posted to the client's thread in arrival order. The
// client stops it, waiting, before it lets go of anything the receiver uses.
class RTSPClient::Receiver : public QObject
{
public:
    Receiver(RTSPClient *client, QTcpSocket *socket, RTSPInterleavedDemux demux, QString peer)
        : m_client(client)
        , m_socket(socket)
        , m_demux(std::move(demux))
        , m_peer(std::move(peer))
    { }

    // Receiving thread, once the socket has moved there.
    void start()
    {
        QObject::connect(m_socket, &QIODevice::readyRead, this, &Receiver::read);
        QObject::connect(m_socket, &QAbstractSocket::disconnected, this, &Receiver::closed);
        QObject::connect(m_socket, &QAbstractSocket::errorOccurred, this, &Receiver::failed);
        read(); // what came before the move
        if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState)
            closed();
    }

    void write(const QByteArray &bytes)
    {
        if (m_socket && !m_done)
            sendNow(*m_socket, bytes);
    }

    void shutdown()
    {
        m_done = true;
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            delete m_socket;
            m_socket = nullptr;
        }
    }

private:
    void read()
    {
        while (m_socket && !m_done) {
            const QByteArray data = m_socket->read(kReadChunkBytes);
            if (data.isEmpty())
                return;
            m_demux.append(data);
            while (auto chunk = m_demux.next()) {
                if (auto *frame = std::get_if<RTSPInterleavedDemux::Interleaved>(&*chunk)) {
                    m_client->handOver(frame->channel, frame->payload);
                } else {
                    m_client->handOverInStream(std::get<Response>(*chunk));
                    post([response = std::get<Response>(std::move(*chunk))](RTSPClient &client) {
                        client.dispatchResponse(response);
                    });
                }
            }
            if (const auto &failure = m_demux.failure()) {
                qCWarning(logNet).noquote() << "rtsp" << m_peer << ":" << *failure;
                m_done = true;
                post([failure = *failure](RTSPClient &client) {
                    client.endConnection(QStringLiteral("connection failed: ") + failure,
                                         std::make_exception_ptr(RTSPError::malformedResponse(failure)));
                });
                return;
            }
        }
    }

    void closed()
    {
        if (m_done || !m_socket)
            return;
        read(); // an answer the peer sent just before it closed is still read
        if (m_done || !m_socket)
            return;
        m_done = true;
        const QString description = m_socket->error() == QAbstractSocket::RemoteHostClosedError
            ? m_socket->errorString()
            : QStringLiteral("The remote host closed the connection");
        post([description](RTSPClient &client) {
            client.endConnection(QStringLiteral("the camera closed the connection"),
                                 std::make_exception_ptr(RTSPError::connectionFailed(description)));
        });
    }

    void failed()
    {
        if (m_done || !m_socket)
            return;
        if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
            closed();
            return;
        }
        m_done = true;
        const QString description = m_socket->errorString();
        post([description](RTSPClient &client) {
            client.endConnection(QStringLiteral("connection failed: ") + description,
                                 std::make_exception_ptr(RTSPError::connectionFailed(description)));
        });
    }

    // Runs `work` on the client's thread, unless the client is gone or no longer connected by
    // then.
    template<typename Work>
    void post(Work work)
    {
        RTSPClient *client = m_client;
        QMetaObject::invokeMethod(
            client,
            [client, work = std::move(work)] {
                if (client->m_state == State::connected)
                    work(*client);
            },
            Qt::QueuedConnection);
    }

    RTSPClient *m_client;
    QTcpSocket *m_socket;
    RTSPInterleavedDemux m_demux;
    QString m_peer;
    bool m_done = false;
};

RTSPClient::RTSPClient(QString host, quint16 port, QString username, QString password, QString path,
                       bool secure, std::optional<QString> pinnedFingerprint,
                       std::chrono::milliseconds responseTimeout, QObject *parent, Clock &clock)
    : QObject(parent)
    , m_host(std::move(host))
    , m_port(port)
    , m_username(std::move(username))
    , m_password(std::move(password))
    , m_path(std::move(path))
    , m_secure(secure)
    , m_pinnedFingerprint(std::move(pinnedFingerprint))
    , m_responseTimeout(responseTimeout)
    , m_clock(clock)
{ }

RTSPClient::~RTSPClient()
{
    if (m_sleep)
        m_sleep->cancel(); // ends its time-out task on the next turn of the loop
    stopReceiver();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// ---- waiting ----

void RTSPClient::Wait::await_suspend(std::coroutine_handle<> handle)
{
    client->m_sleeper = handle;
    client->m_sleep = std::make_shared<Cancellation>();
    timeOutAfter(client->m_clock, std::max(timeout, std::chrono::milliseconds(0)), client->m_sleep,
                 QPointer<RTSPClient>(client));
}

QCoro::Task<> RTSPClient::timeOutAfter(Clock &clock, std::chrono::milliseconds timeout,
                                       std::shared_ptr<Cancellation> sleep, QPointer<RTSPClient> client)
{
    if (!co_await clock.sleepUnlessCancelled(timeout, sleep) || !client)
        co_return;
    // Queued, so the operation resumes from an event of this client's own: never inside the
    // clock's wake-up, and not at all once the client is gone.
    QMetaObject::invokeMethod(
        client.data(),
        [client = client.data(), sleep] {
            if (client->m_sleep == sleep)
                client->resumeSleeper();
        },
        Qt::QueuedConnection);
}

void RTSPClient::wake()
{
    if (!m_sleeper || m_wakePosted)
        return;
    m_wakePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_wakePosted = false;
            resumeSleeper();
        },
        Qt::QueuedConnection);
}

void RTSPClient::resumeSleeper()
{
    if (auto sleep = std::exchange(m_sleep, nullptr))
        sleep->cancel();
    if (auto handle = std::exchange(m_sleeper, nullptr))
        handle.resume(); // may end with this client deleted: touch nothing after it
}

// ---- addresses ----

QString RTSPClient::hostForConnecting() const
{
    return withoutBrackets(m_host).toString();
}

QString RTSPClient::baseURI() const
{
    QString host = hostForConnecting();
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        // RFC 3986 section 3.2.2, and RFC 6874 for a zone ("%" written as "%25").
        host = u'[' + host.replace(u'%', QStringLiteral("%25")) + u']';
    }
    return QStringLiteral("%1://%2:%3/%4")
        .arg(m_secure ? QStringLiteral("rtsps") : QStringLiteral("rtsp"), host, QString::number(m_port),
             m_path);
}

QString RTSPClient::trackURI(const SDPSession::Media &media) const
{
    return trackURI(sessionBaseURI(), media.control);
}

QString RTSPClient::trackURI(const QString &sessionBase, const std::optional<QString> &control)
{
    if (!control || *control == u"*")
        return sessionBase;
    if (isAbsoluteRTSPURL(*control))
        return *control;
    return sessionBase.endsWith(u'/') ? sessionBase + *control : sessionBase + u'/' + *control;
}

QString RTSPClient::sessionBase(const QString &requestURI, const Response &describeAnswer)
{
    for (QStringView name : { u"Content-Base", u"Content-Location" }) {
        const std::optional<QString> value = describeAnswer.header(name);
        // A relative or unreadable value is passed over rather than guessed at.
        if (value && isAbsoluteRTSPURL(*value) && !isUnsafeInURI(*value))
            return *value;
    }
    return requestURI;
}

void RTSPClient::validateTexts() const
{
    // Outside text is data: a control character in a user name, or a blank in a path, would
    // end a request line or header early and let the rest pass as protocol.
    if (hasControlCharacter(m_username))
        throw RTSPError::invalidCharacters(QStringLiteral("user name"));
    if (isUnsafeInURI(m_path))
        throw RTSPError::invalidCharacters(QStringLiteral("path"));
    const QString host = hostForConnecting();
    QHostAddress address;
    if (!address.setAddress(host) && !isHostName(host))
        throw RTSPError::invalidCharacters(QStringLiteral("host"));
}

// ---- connecting ----

QCoro::Task<> RTSPClient::connect()
{
    Busy busy(this);
    if (m_state != State::created)
        throw std::logic_error("RTSPClient connects once");
    validateTexts();
    m_state = State::connecting;

    QTcpSocket *socket = nullptr;
    if (m_secure) {
        auto *ssl = new QSslSocket(this);
        // Device certificates are self-signed: the chain cannot vouch for them. The pin
        // check on encrypted() is the whole trust decision, made before any request is sent.
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(ssl, &QSslSocket::encrypted, this, &RTSPClient::onEncrypted);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
    }
    socket->setReadBufferSize(kReadBufferBytes);
    QObject::connect(socket, &QAbstractSocket::stateChanged, this, &RTSPClient::onStateChanged);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &RTSPClient::onSocketError);
    QObject::connect(socket, &QIODevice::readyRead, this, &RTSPClient::onReadyRead);
    QObject::connect(socket, &QAbstractSocket::disconnected, this, &RTSPClient::onDisconnected);
    m_socket = socket;
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        ssl->connectToHostEncrypted(hostForConnecting(), m_port);
    else
        socket->connectToHost(hostForConnecting(), m_port);

    const auto deadline = m_clock.now() + kConnectLimit;
    while (m_state == State::connecting) {
        const auto remaining = remainingUntil(m_clock, deadline);
        if (remaining <= 0ms) {
            m_connectFailure = std::make_exception_ptr(
                RTSPError::connectionFailed(QStringLiteral("connection timed out")));
            m_state = State::ended;
            if (m_socket) {
                m_socket->disconnect(this);
                m_socket->abort();
            }
            break;
        }
        co_await waitFor(remaining);
    }
    if (m_state == State::connected) {
        // A camera or recorder that vanishes without closing fails the socket within seconds,
        // not after the kernel's quarter of an hour of retransmissions.
        if (m_socket)
            PeerLiveness::watch(*m_socket);
        co_return;
    }
    if (m_connectFailure)
        std::rethrow_exception(m_connectFailure);
    throw RTSPError::connectionFailed(QStringLiteral("the connection was closed"));
}

void RTSPClient::onStateChanged()
{
    if (!m_socket || m_state != State::connecting)
        return;
    const auto state = m_socket->state();
    if (state == QAbstractSocket::ConnectedState && !m_secure) {
        m_state = State::connected;
        wake();
        if (m_socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &RTSPClient::onReadyRead, Qt::QueuedConnection);
    } else if (state == QAbstractSocket::UnconnectedState) {
        if (!m_connectFailure)
            m_connectFailure = std::make_exception_ptr(RTSPError::connectionFailed(m_socket->errorString()));
        m_state = State::ended;
        wake();
    }
}

void RTSPClient::onEncrypted()
{
    auto *ssl = qobject_cast<QSslSocket *>(m_socket.data());
    if (!ssl || m_state != State::connecting)
        return;
    TrustStore &store = m_trustStore ? *m_trustStore : TrustStore::shared();
    const PinDecision decision
        = checkPeerCertificate(ssl->peerCertificate(), hostForConnecting(), m_port, m_pinnedFingerprint,
                               PinRecording::recordFirstUse, store);
    if (!decision.trusted()) {
        qCWarning(logNet).noquote() << "refusing" << TrustStore::key(hostForConnecting(), m_port)
                                    << ": its certificate is not the trusted one";
        m_connectFailure = std::make_exception_ptr(decision.error());
        m_state = State::ended;
        ssl->disconnect(this);
        ssl->abort();
        wake();
        return;
    }
    m_state = State::connected;
    wake();
    if (ssl->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &RTSPClient::onReadyRead, Qt::QueuedConnection);
}

void RTSPClient::onSocketError()
{
    if (!m_socket)
        return;
    const QString description = m_socket->errorString();
    if (m_state == State::connecting) {
        if (!m_connectFailure)
            m_connectFailure = std::make_exception_ptr(RTSPError::connectionFailed(description));
        m_state = State::ended;
        wake();
        return;
    }
    if (m_state != State::connected)
        return;
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    endConnection(QStringLiteral("connection failed: ") + description,
                  std::make_exception_ptr(RTSPError::connectionFailed(description)));
}

void RTSPClient::onDisconnected()
{
    if (m_state != State::connected)
        return;
    QPointer self(this);
    onReadyRead(); // an answer the peer sent just before it closed is still read
    if (!self || m_state != State::connected)
        return;
    // An answer that was whole before the close has been delivered above; a request still
    // waiting can get none now, so it fails at once with the close as its reason instead of
    // sitting out its time-out.
    const QString description = m_socket && m_socket->error() == QAbstractSocket::RemoteHostClosedError
        ? m_socket->errorString()
        : QStringLiteral("The remote host closed the connection");
    endConnection(QStringLiteral("the camera closed the connection"),
                  std::make_exception_ptr(RTSPError::connectionFailed(description)));
}

void RTSPClient::endConnection(const QString &reason, std::exception_ptr failWaiting)
{
    if (!m_endReason)
        m_endReason = reason;
    m_state = State::ended;
    if (failWaiting && m_waitingCSeq != 0)
        m_waitFailure = failWaiting;
    stopReceiver();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    wake();
}

void RTSPClient::close()
{
    if (m_state == State::closed)
        return;
    const bool wasConnecting = m_state == State::connecting;
    m_state = State::closed;
    stopReceiver();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (!m_endReason)
        m_endReason = QStringLiteral("the connection was closed");
    const auto closed
        = std::make_exception_ptr(RTSPError::connectionFailed(QStringLiteral("the connection was closed")));
    if (wasConnecting && !m_connectFailure)
        m_connectFailure = closed;
    if (m_waitingCSeq != 0)
        m_waitFailure = closed;
    wake();
}

// ---- receiving ----

void RTSPClient::onReadyRead()
{
    QPointer self(this);
    while (m_socket && m_state == State::connected) {
        const QByteArray data = m_socket->read(kReadChunkBytes);
        if (data.isEmpty())
            return;
        m_demux.append(data);
        while (auto chunk = m_demux.next()) {
            dispatch(*chunk);
            if (!self || m_state != State::connected)
                return; // a handler closed or deleted the client
        }
        if (const auto &failure = m_demux.failure()) {
            // The bytes can no longer be framed: nothing after this point can be trusted, and
            // waiting would block every later frame.
            qCWarning(logNet).noquote() << "rtsp" << hostForConnecting() << ":" << *failure;
            endConnection(QStringLiteral("connection failed: ") + *failure,
                          std::make_exception_ptr(RTSPError::malformedResponse(*failure)));
            return;
        }
    }
}

void RTSPClient::dispatch(RTSPInterleavedDemux::Chunk &chunk)
{
    if (auto *frame = std::get_if<RTSPInterleavedDemux::Interleaved>(&chunk)) {
        handOver(frame->channel, frame->payload);
        return;
    }
    handOverInStream(std::get<Response>(chunk));
    dispatchResponse(std::get<Response>(chunk));
}

void RTSPClient::dispatchResponse(const Response &response)
{
    if (m_waitingCSeq == 0 || m_answer) {
        // A request that timed out is answered late: nothing sent after it can be answered
        // before it was sent, so this answer belongs to no one.
        qCDebug(logNet) << "rtsp: dropping an answer no request waits for, status" << response.status;
        return;
    }
    if (const auto cSeq = response.cSeq(); cSeq && *cSeq != m_waitingCSeq) {
        qCDebug(logNet) << "rtsp: dropping the answer to CSeq" << *cSeq << "while" << m_waitingCSeq.load()
                        << "waits";
        return;
    }
    m_answer = response;
    wake();
    // The request resumes from the event loop, after the handler has seen the answer.
    if (const auto handler = m_onResponse)
        (*handler)(response);
}

void RTSPClient::setOnResponse(ResponseHandler handler)
{
    m_onResponse = handler ? std::make_shared<const ResponseHandler>(std::move(handler)) : nullptr;
}

void RTSPClient::handOver(std::uint8_t channel, const QByteArray &payload)
{
    std::lock_guard guard(m_packetLock);
    if (m_onPacket) {
        (*m_onPacket)(channel, payload);
    } else if (!m_packetHandlerSet && m_earlyFrameBytes + payload.size() <= kEarlyFrameBytes) {
        m_earlyFrames.append({ channel, payload });
        m_earlyFrameBytes += payload.size();
    }
}

void RTSPClient::handOverInStream(const Response &response)
{
    std::lock_guard guard(m_packetLock);
    const int waiting = m_waitingCSeq;
    if (!m_onResponseInStream || waiting == 0)
        return;
    if (const auto cSeq = response.cSeq(); cSeq && *cSeq != waiting)
        return;
    (*m_onResponseInStream)(response);
}

void RTSPClient::setOnResponseInStream(ResponseHandler handler)
{
    auto installed = handler ? std::make_shared<const ResponseHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(m_packetLock);
    m_onResponseInStream.swap(installed);
}

void RTSPClient::setOnPacket(PacketHandler handler)
{
    auto installed = handler ? std::make_shared<const PacketHandler>(std::move(handler)) : nullptr;
    QList<std::pair<std::uint8_t, QByteArray>> early;
    std::lock_guard guard(m_packetLock);
    m_onPacket.swap(installed);
    if (m_onPacket && !m_packetHandlerSet) {
        m_packetHandlerSet = true;
        // Under the lock, so that no frame read meanwhile can overtake them.
        early.swap(m_earlyFrames);
        m_earlyFrameBytes = 0;
        for (const auto &[channel, payload] : early)
            (*m_onPacket)(channel, payload);
    }
    // The replaced handler and the early frames are released here, after the receiver is done
    // with them.
}

void RTSPClient::receiveOnOwnThread()
{
    if (m_receiver || m_state != State::connected || !m_socket || m_busy)
        return;
    QTcpSocket *socket = m_socket.data();
    socket->disconnect(this);
    m_socket = nullptr;
    socket->setParent(nullptr); // only an object without a parent can change threads
    m_receiveThread = new QThread;
    m_receiveThread->setObjectName(QStringLiteral("daze.rtsp-read"));
    m_receiver
        = new Receiver(this, socket, std::exchange(m_demux, RTSPInterleavedDemux()), hostForConnecting());
    m_receiver->moveToThread(m_receiveThread);
    socket->moveToThread(m_receiveThread);
    m_receiveThread->start();
    QMetaObject::invokeMethod(
        m_receiver, [receiver = m_receiver] { receiver->start(); }, Qt::QueuedConnection);
}

void RTSPClient::stopReceiver()
{
    if (!m_receiver)
        return;
    Receiver *receiver = std::exchange(m_receiver, nullptr);
    QThread *thread = std::exchange(m_receiveThread, nullptr);
    // The socket goes on its own thread; the receiver never waits for this thread, so this
    // wait is short (at most one packet handler).
    QMetaObject::invokeMethod(
        receiver, [receiver] { receiver->shutdown(); }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete receiver;
    delete thread;
}

// ---- requests ----

RTSPClient::Headers RTSPClient::withSession(Headers headers) const
{
    if (m_sessionID) {
        headers.removeIf([](const auto &h) { return h.first.compare(u"Session", Qt::CaseInsensitive) == 0; });
        headers.append({ QStringLiteral("Session"), *m_sessionID });
    }
    return headers;
}

QCoro::Task<RTSPClient::Response> RTSPClient::sendOnce(QString method, QString uri, Headers extraHeaders)
{
    if (m_state != State::connected || (!m_socket && !m_receiver))
        throw RTSPError::connectionFailed(QStringLiteral("not connected"));
    const int cSeq = ++m_cSeq;
    QString text = method + u' ' + uri + QStringLiteral(" RTSP/1.0\r\nCSeq: ") + QString::number(cSeq)
        + QStringLiteral("\r\n");
    for (const auto &[name, value] : extraHeaders)
        text += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n");
    // Set before the request leaves: the receiving thread may read its answer at once.
    m_waitingCSeq = cSeq;
    m_answer.reset();
    m_waitFailure = nullptr;
    if (m_receiver) {
        QMetaObject::invokeMethod(
            m_receiver, [receiver = m_receiver, bytes = text.toUtf8()] { receiver->write(bytes); },
            Qt::QueuedConnection);
    } else {
        sendNow(*m_socket, text.toUtf8());
    }

    const auto deadline = m_clock.now() + m_responseTimeout;
    for (;;) {
        if (m_answer) {
            Response response = std::move(*m_answer);
            m_answer.reset();
            m_waitingCSeq = 0;
            co_return response;
        }
        if (m_waitFailure) {
            m_waitingCSeq = 0;
            std::rethrow_exception(std::exchange(m_waitFailure, nullptr));
        }
        const auto remaining = remainingUntil(m_clock, deadline);
        if (remaining <= 0ms) {
            m_waitingCSeq = 0; // a late answer is dropped on arrival
            throw RTSPError::timedOut();
        }
        // Only an event of this client resumes the wait, so `this` is alive afterwards.
        co_await waitFor(remaining);
    }
}

// RFC 2326 section 14.2 and RFC 2617: a cached challenge is answered at once; a 401 to it
// (a stale nonce) gets one plain send to learn the new challenge, and then one answer to it.
QCoro::Task<RTSPClient::Response> RTSPClient::request(QString method, QString uri, Headers extraHeaders)
{
    const auto withAuthorization = [&](const RTSPAuth::Challenge &challenge) {
        Headers headers = extraHeaders;
        headers.append({ QStringLiteral("Authorization"),
                         RTSPAuth::authorizationHeader(challenge, m_username, m_password, method, uri) });
        return headers;
    };
    if (m_cachedChallenge) {
        Response answer = co_await sendOnce(method, uri, withAuthorization(*m_cachedChallenge));
        if (answer.status != 401)
            co_return answer;
    }
    Response plain = co_await sendOnce(method, uri, extraHeaders);
    if (plain.status != 401)
        co_return plain;
    const QStringList offered = plain.headerValues(u"WWW-Authenticate");
    m_digestOffered = m_digestOffered || RTSPAuth::offersDigest(offered);
    const auto challenge = RTSPAuth::chooseChallenge(offered, m_secure, m_digestOffered);
    if (!challenge)
        co_return plain;
    m_cachedChallenge = challenge;
    co_return co_await sendOnce(method, uri, withAuthorization(*challenge));
}

QCoro::Task<SDPSession> RTSPClient::describe()
{
    // Headers built before the co_await: g++ 12 miscompiles brace-initialised lists inside
    // co_await expressions.
    Headers headers;
    headers.append({ QStringLiteral("Accept"), QStringLiteral("application/sdp") });
    const QString uri = baseURI();
    const Response answer = co_await request(QStringLiteral("DESCRIBE"), uri, std::move(headers));
    if (answer.status != 200)
        throw refusal(QStringLiteral("DESCRIBE"), uri, answer);
    m_sessionBase = sessionBase(uri, answer);
    co_return SDPSession::parse(answer.body);
}

QCoro::Task<RTSPClient::TrackHandle> RTSPClient::setup(SDPSession::Media media, std::uint8_t proposedChannel)
{
    const QString uri = trackURI(media);
    if (isUnsafeInURI(uri))
        throw RTSPError::invalidCharacters(QStringLiteral("control"));
    const QString transport
        = QStringLiteral("RTP/AVP/TCP;unicast;interleaved=%1-%2")
              .arg(QString::number(proposedChannel), QString::number(proposedChannel + 1));
    Headers headers;
    headers.append({ QStringLiteral("Transport"), transport });
    const Response answer = co_await request(QStringLiteral("SETUP"), uri, withSession(std::move(headers)));
    if (answer.status != 200)
        throw refusal(QStringLiteral("SETUP"), uri, answer);
    const auto session = answer.header(u"Session");
    if (!session)
        throw RTSPError::noSessionHeader();
    const QStringList pieces = session->split(u';', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        throw RTSPError::noSessionHeader();
    m_sessionID = pieces.first();
    if (const auto timeout = sessionTimeoutFromHeader(*session))
        m_sessionTimeout = *timeout;
    const auto channel = negotiatedChannel(answer.header(u"Transport").value_or(QString()));
    co_return TrackHandle { std::move(media), channel.value_or(proposedChannel) };
}

QCoro::Task<RTSPClient::Setup> RTSPClient::describeAndSetupSteps()
{
    Setup result;
    result.sdp = co_await describe();
    const int count = std::min<int>(result.sdp.media.size(), kMaxSections);
    for (int i = 0; i < count; ++i)
        result.tracks.append(co_await setup(result.sdp.media[i], std::uint8_t(2 * i)));
    co_return result;
}

QCoro::Task<RTSPClient::Response> RTSPClient::playStep(Headers headers)
{
    for (const auto &[name, value] : headers) {
        if (name.isEmpty() || name.contains(u':') || isUnsafeInURI(name) || hasControlCharacter(value))
            throw RTSPError::invalidCharacters(QStringLiteral("header"));
    }
    const QString uri = sessionBaseURI();
    const Response answer = co_await request(QStringLiteral("PLAY"), uri, withSession(std::move(headers)));
    if (answer.status != 200)
        throw refusal(QStringLiteral("PLAY"), uri, answer);
    co_return answer;
}

QCoro::Task<SDPSession> RTSPClient::describeOnly()
{
    Busy busy(this);
    co_return co_await describe();
}

QCoro::Task<RTSPClient::Setup> RTSPClient::describeAndSetup()
{
    Busy busy(this);
    co_return co_await describeAndSetupSteps();
}

QCoro::Task<RTSPClient::Setup> RTSPClient::describeSetupAndPlay()
{
    Busy busy(this);
    Setup result = co_await describeAndSetupSteps();
    co_await playStep(Headers());
    co_return result;
}

QCoro::Task<RTSPClient::Response> RTSPClient::play(Headers headers)
{
    Busy busy(this);
    co_return co_await playStep(std::move(headers));
}

QCoro::Task<> RTSPClient::pause()
{
    Busy busy(this);
    const QString uri = sessionBaseURI();
    const Response answer = co_await request(QStringLiteral("PAUSE"), uri, withSession(Headers()));
    if (answer.status != 200)
        throw refusal(QStringLiteral("PAUSE"), uri, answer);
}

QCoro::Task<> RTSPClient::keepAlive()
{
    Busy busy(this);
    if (!m_keepAliveWithOptions) {
        const Response answer
            = co_await request(QStringLiteral("GET_PARAMETER"), baseURI(), withSession(Headers()));
        if (answer.status == 200)
            co_return;
        // Some cameras refuse GET_PARAMETER (405, 501); OPTIONS keeps their sessions alive.
        m_keepAliveWithOptions = true;
    }
    co_await request(QStringLiteral("OPTIONS"), baseURI(), withSession(Headers()));
}

// ---- pure helpers ----

std::optional<std::chrono::seconds> RTSPClient::sessionTimeoutFromHeader(const QString &sessionHeader)
{
    // RFC 2326 section 12.37: session-id [ ";" "timeout" "=" delta-seconds ].
    for (const QString &piece : sessionHeader.split(u';')) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.startsWith(u"timeout=", Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const int seconds = QStringView(trimmed).mid(8).toInt(&ok);
        if (ok && seconds > 0)
            return std::chrono::seconds(seconds);
    }
    return std::nullopt;
}

std::optional<std::uint8_t> RTSPClient::negotiatedChannel(const QString &transportHeader)
{
    for (const QString &piece : transportHeader.split(u';')) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.startsWith(u"interleaved=", Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const int channel = QStringView(trimmed).mid(12).split(u'-').first().toInt(&ok);
        if (ok && channel >= 0 && channel <= 255)
            return std::uint8_t(channel);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace daze
