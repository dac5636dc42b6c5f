#pragma once

#include "Net/PeerSocket.h"
#include "Net/SocketDrain.h"
#include "Protocols/Reolink/BaichuanCrypto.h"
#include "Protocols/Reolink/BaichuanError.h"
#include "Protocols/Reolink/BaichuanFrame.h"
#include "Protocols/Reolink/BaichuanFrameQueue.h"
#include "Protocols/Reolink/BaichuanRequest.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>

class QTcpSocket;
class QTimer;

namespace daze {

class Cancellation;
class Clock;

// One open replay or download stream of one recording.
struct BaichuanReplay
{
    std::uint32_t number = 0; // the message number its frames arrive under
    int channel = 0; // 0-based NVR channel
    QString fileName; // empty for a download
    ReplayStream stream = ReplayStream::sub;
    std::shared_ptr<BaichuanFrameQueue> frames;
    BaichuanSessionCrypto crypto; // the login key, for mediaBytes
    bool isDownload = false;
};

// One logged-in TCP connection to the Baichuan port (9000 unless a channel names another) of a
// Reolink NVR or camera: version detect and login, numbered requests paired with their replies
// under a time-out, and the media frames of subscribed message numbers handed to per-stream
// frame queues whose fill level throttles the socket. Replays and downloads of recordings are
// operations of the connection too. No keep-alive, no reconnect: a closed connection stays
// closed and its users make a new one.
//
// An actor on the main thread: every operation runs there, coroutines up to their next
// co_await. A waiting request is resumed on a later turn of the event loop, never from inside
// a socket callback, so resumed code may call back into the connection.
//
// Back-pressure is real: the socket's own buffer is bounded (kSocketBuffer) and nothing is read
// while a queue is full, so TCP pushes back on the NVR instead of memory growing. The other way
// too: what waits to be written is bounded (WriteBacklog), and an NVR that takes nothing more
// fails the connection with closed ("… stopped taking data …"). The connected socket carries
// the kernel's keep-alive and unacknowledged-data limits (PeerLiveness), so an NVR that
// vanished without closing fails it within seconds.
//
// Lifetime: users close a connection with fail(BaichuanError::closed()) before letting it go.
// Destroying it aborts the socket and resumes nothing.
class BaichuanConnection : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kConnectLimit { 10 };
    static constexpr std::chrono::seconds kLoginTimeout { 10 };
    static constexpr std::chrono::seconds kReplayTimeout { 10 };
    // At most this many bytes per read; also the bound of the socket's own buffer.
    static constexpr qint64 kReadChunk = 262'144;
    static constexpr qint64 kSocketBuffer = 262'144;
    // While a download runs, the socket wakes its reader only once this many bytes wait, or on
    // the next look every kBulkLook: a download brings some 16 MB a second in small pieces, and
    // a wake-up per piece (thousands a second) costs the main thread more than the bytes do.
    static constexpr int kBulkLowWater = 131'072;
    static constexpr std::chrono::milliseconds kBulkLook { 25 };

    BaichuanConnection(QString host, quint16 port, QString username, Clock &clock, QObject *parent = nullptr);
    ~BaichuanConnection() override;

    // Connects (kConnectLimit; a connect that hangs ends with closed, a refusal with the
    // socket's error naming host:port), detects the version, logs in and sends messages 151
    // and 58 (numbers 1 and 2 on a fresh connection). Does not close the connection when it
    // fails: the caller calls fail(closed) and passes the error on. Never logs the password,
    // the digests, the nonce or the key.
    QCoro::Task<> connectAndLogin(QString password);
    // Sends `frame` and waits for the reply with this message id and number, whatever its
    // status. timedOut after `timeout` (the connection stays usable; a late reply is dropped);
    // closed at once without a socket or when the connection fails meanwhile.
    QCoro::Task<BaichuanFrame> roundTrip(QByteArray frame, std::uint32_t id, std::uint32_t number,
                                         std::chrono::milliseconds timeout);
    // nextNumber(), then roundTrip of the enciphered message; closed without a key.
    QCoro::Task<BaichuanFrame> request(std::uint32_t id, std::optional<QString> extensionXML,
                                       std::optional<QString> payloadXML, std::chrono::milliseconds timeout);
    // Hands a complete frame to the socket; dropped without one.
    void send(const QByteArray &frame);
    // For a stream that must stay current (talk): SocketDrain::drain on this connection's clock,
    // and a cap on the operating system's send buffer (SocketDrain::limitSendBuffer).
    QCoro::Task<SocketDrain::Outcome> drainWrites(std::chrono::milliseconds stallLimit);
    void limitSendBuffer(int bytes);
    // The connection's next message number; the first is 1.
    std::uint32_t nextNumber();
    // The queue that receives the media frames (messages 5 and 143) of `number`. Subscribe
    // before sending the message whose media comes back.
    std::shared_ptr<BaichuanFrameQueue> subscribe(std::uint32_t number);
    // Removes and finishes the queue of `number` and ends a back-pressure pause.
    void unsubscribe(std::uint32_t number);
    // Ends a back-pressure pause; reading resumes on a later turn of the event loop.
    void resumeReceiving();
    // Closes the connection: every waiting request fails with `error`, every stream ends, the
    // socket is aborted. The key and the counters stay. Again does nothing.
    void fail(const BaichuanError &error);

    bool isOpen() const { return m_isOpen; }
    const std::optional<BaichuanSessionCrypto> &crypto() const { return m_crypto; }
    bool isReceivePaused() const { return m_receivePaused; }
    bool hasSocket() const { return m_socket != nullptr; }
    qsizetype waiterCount() const { return qsizetype(m_waiters.size()); }
    qsizetype streamCount() const { return qsizetype(m_streams.size()); }
    const QString &host() const { return m_host; }
    quint16 port() const { return m_port; }

    // Replays and downloads of recordings.
    // Seeks (message 123, sequence = the clock's Unix seconds), opens (13) and starts (5) the
    // replay of one recording file; its frames arrive as message 5 under the returned number.
    // Refusals: refused("position the replay") with no stream opened, refused("play this
    // recording") with the stream removed again.
    QCoro::Task<BaichuanReplay> startReplay(int channel, QString uid, QString fileName,
                                            BaichuanCalendarFields fileStart, BaichuanCalendarFields seekTime,
                                            int speed, ReplayStream stream);
    // Asks for a time range of the sub stream (message 143, not awaited); its frames arrive as
    // message 143 under the returned number.
    BaichuanReplay startDownload(int channel, const QString &uid, const BaichuanCalendarFields &start,
                                 const BaichuanCalendarFields &end);
    // Ends the stream. A replay sends message 7 under a new number; a download cannot be
    // stopped on its own, so the whole connection closes.
    void stopReplay(const BaichuanReplay &replay);

private:
    struct WaiterKey
    {
        std::uint32_t id;
        std::uint32_t number;
        auto operator<=>(const WaiterKey &) const = default;
    };
    struct Waiter
    {
        int token = 0;
        std::coroutine_handle<> handle;
        std::optional<BaichuanFrame> frame;
        std::exception_ptr error;
        std::shared_ptr<Cancellation> timeout;
    };
    struct Await;
    struct ConnectWait;
    struct AwaitConnect;

    QCoro::Task<> connectTCP();
    static QCoro::Task<> connectWatchdog(QPointer<BaichuanConnection> self, Clock *clock,
                                         std::shared_ptr<ConnectWait> wait,
                                         std::shared_ptr<Cancellation> stop);
    static QCoro::Task<> timeoutTask(QPointer<BaichuanConnection> self, Clock *clock, WaiterKey key,
                                     int token, std::chrono::milliseconds timeout,
                                     std::shared_ptr<Cancellation> stop);
    void fireConnect(std::exception_ptr outcome);
    void timeOut(WaiterKey key, int token);
    static void resolve(const std::shared_ptr<Waiter> &waiter, std::optional<BaichuanFrame> frame,
                        std::exception_ptr error);

    void onStateChanged();
    void onSocketError();
    void onReadyRead();
    void drainSocket();
    void handleIncoming(const QByteArray &data);
    void dispatch(BaichuanFrame frame);
    void dropSocket();
    void startBulkReading();
    void stopBulkReading();
    QString describe(std::uint32_t id, std::uint32_t number) const;

    QString m_host;
    quint16 m_port;
    QString m_username;
    Clock &m_clock;

    std::optional<BaichuanSessionCrypto> m_crypto;
    bool m_isOpen = false;
    QTcpSocket *m_socket = nullptr;
    WriteBacklog m_backlog;
    BaichuanFrameParser m_parser;
    std::map<WaiterKey, std::shared_ptr<Waiter>> m_waiters;
    std::map<std::uint32_t, std::shared_ptr<BaichuanFrameQueue>> m_streams;
    bool m_receivePaused = false;
    bool m_peerEnded = false; // the socket reported its end; fail once its bytes are dispatched
    bool m_draining = false;
    bool m_drainPosted = false;
    int m_tokenCounter = 0;
    std::uint32_t m_numberCounter = 0;
    std::shared_ptr<ConnectWait> m_connectWait;
    QTimer *m_bulkLook = nullptr; // running while a download is subscribed
};

} // namespace daze
