#pragma once

#include "Net/PeerSocket.h"
#include "Net/SocketDrain.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRFrameAccumulator.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

class QTcpSocket;

namespace daze {

class Cancellation;
class Clock;

// The framed TCP client under every Foscam NVR connection (control, CGI, media, playback):
// connects, sends bytes, reads the stream into an accumulator and hands out one whole frame at
// a time. It knows nothing of markers, keys or commands; its callers seal and open bodies.
//
// Lives on the main thread; operations are coroutines. Order: connect(), then sends and
// receives with at most ONE receiveFrame() outstanding (a second throws std::logic_error),
// then close(). One client per connection: it is never reconnected.
//
// Reading: reads of at most 256 KiB go into the accumulator while a consumer keeps up; at
// 2 MiB buffered reading stops (the socket's own buffer is held to 256 KiB too, so the kernel's
// window pushes back on the recorder) and starts again when a delivery leaves under 512 KiB,
// or at once when the front frame itself is bigger than that and still incomplete.
//
// A stream that can yield no further frame says so instead of leaving receives to wait:
// - a header that can never parse (bad magic, padding above 15, reserved byte set, a payload
//   over 16 MiB) fails the waiting receive and every later one with malformedFrame, and the
//   client closes its socket;
// - once the recorder has closed its side or the stream failed, the frames already buffered
//   are still handed out, then receives fail with connectionFailed.
//
// Time-outs (connect guard, receive time-outs) run on the injected Clock. A time-out armed for
// one receive never fails a later one: each receive takes a new token.
//
// A recorder that vanishes without closing is noticed: the connected socket carries the
// kernel's keep-alive and unacknowledged-data limits (PeerLiveness), and what waits to be
// written is bounded (WriteBacklog: 1 MiB, or 15 s without progress). A stalled peer ends the
// stream like a failed one: a waiting receive and every later send fail with connectionFailed
// ("the NVR stopped taking data …" or "the NVR took nothing for 15 s …") and the socket is
// aborted.
//
// Lifetime: close() ends a waiting receive with notConnected; then deleteLater(). Deleting a
// client while a coroutine waits on it leaves that coroutine suspended.
class NVRLoginClient : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kConnectGuard { 10 };

    explicit NVRLoginClient(Clock &clock, QObject *parent = nullptr);
    ~NVRLoginClient() override;

    // Returns once the TCP connection is up and reading has started. connectionFailed for a
    // host that is no plain name or address (before any traffic), a refused or failed
    // connection, or none within kConnectGuard.
    QCoro::Task<> connect(QString host, quint16 port);
    // Hands the bytes to the socket in one write. notConnected without a connection,
    // connectionFailed when the socket refuses them or the peer stalled (see above).
    QCoro::Task<> send(QByteArray bytes);
    // Returns once everything sent so far has left for the peer, or once the connection is
    // closed or ended (a close drops what was not written yet). Never throws.
    QCoro::Task<> waitUntilWritten();
    // For a stream that must stay current (talk): SocketDrain::drain on this connection's clock,
    // and a cap on the operating system's send buffer (SocketDrain::limitSendBuffer).
    QCoro::Task<SocketDrain::Outcome> drainWrites(std::chrono::milliseconds stallLimit);
    void limitSendBuffer(int bytes);
    // Holds what is read ahead of the consumer to about `bytes`: the accumulator stops there,
    // and Qt's and the system's receive buffers are held to it too (by default they hold up to
    // 256 KiB and megabytes). On a connected client.
    void limitReadAhead(qsizetype bytes);
    // Frames the reader does not want are passed over unread (NVRFrameAccumulator::Wanted): no
    // receive returns them. None set: every frame.
    void setWanted(NVRFrameAccumulator::Wanted wanted);
    // The next frame in stream order. timedOut when `timeout` passes first; connectionFailed
    // once the stream has ended and nothing buffered is left; malformedFrame (see above);
    // notConnected when closed.
    QCoro::Task<NVRFrame> receiveFrame(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Aborts the connection and fails a waiting receive with notConnected. Idempotent; fine on
    // a client that never connected. The accumulator is kept.
    void close();
    // Like close() for this client, but the connection ends after what was sent
    // (SocketDrain::endAfterPeer): for a last request that must reach the peer although its
    // stream is not read any more. Aborts as close() does when something sent is still in Qt's
    // buffer (see waitUntilWritten) or the connection is not up.
    void closeAfterPeer(std::chrono::milliseconds linger);

    // "host:port", for log lines and error contexts.
    QString peer() const;
    // The address the connection reached (a host name resolved); null before it connected.
    const QHostAddress &peerAddress() const { return m_peerAddress; }
    // For tests and diagnostics.
    qsizetype bufferedBytes() const { return m_accumulator.buffered(); }
    // Bytes handed to send() that the socket has not passed to the system yet.
    qint64 unsentBytes() const;
    bool isReadingSuspended() const { return m_suspended; }

private:
    enum class State { created, connecting, connected, ended, closed };

    // The one suspended operation (connect, or one receive) and what it is resumed with.
    struct Waiter
    {
        std::coroutine_handle<> handle;
        std::optional<NVRFrame> frame;
        std::exception_ptr error;
        bool resumePosted = false;
    };
    struct Suspend
    {
        NVRLoginClient *client;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { client->m_waiter.handle = handle; }
        void await_resume() const noexcept { }
    };

    static QCoro::Task<> connectGuard(QPointer<NVRLoginClient> self, Clock *clock, std::uint64_t generation,
                                      std::shared_ptr<Cancellation> stop);
    static QCoro::Task<> receiveTimeout(QPointer<NVRLoginClient> self, Clock *clock, std::uint64_t token,
                                        std::chrono::milliseconds timeout,
                                        std::shared_ptr<Cancellation> stop);

    void onStateChanged();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void readAvailable();
    void tryDeliver();
    void failWaiting(std::exception_ptr error);
    void resumeWaiterLater();
    void endStream(std::exception_ptr error);
    void peerStalled(const QString &why);
    NVRConnectionError error(NVRConnectionError::Kind kind, const QString &detail = {}) const;

    Clock *m_clock;
    QPointer<QTcpSocket> m_socket;
    QString m_host;
    quint16 m_port = 0;
    QHostAddress m_peerAddress;
    State m_state = State::created;
    std::exception_ptr m_connectFailure;
    // What every receive gets once no frame can come any more (stream ended, malformed).
    std::exception_ptr m_endError;

    NVRFrameAccumulator m_accumulator;
    WriteBacklog m_backlog;
    bool m_suspended = false;

    Waiter m_waiter;
    bool m_receiving = false;
    std::uint64_t m_token = 0;
    std::uint64_t m_connectGeneration = 0;
};

} // namespace daze
