#pragma once

#include "Base/Clock.h"
#include "Protocols/RTSP/RTSPAuth.h"
#include "Protocols/RTSP/RTSPError.h"
#include "Protocols/RTSP/RTSPInterleavedDemux.h"
#include "Protocols/RTSP/RTSPResponse.h"
#include "Protocols/RTSP/SDPSession.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <atomic>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QTcpSocket;
class QThread;

namespace daze {

class Cancellation;
class TrustStore;

// RTSP 1.0 (RFC 2326) to one stream path of one camera or recorder over one TCP connection,
// plain ("rtsp") or TLS ("rtsps"), with RTP and RTCP interleaved on that same connection. No
// UDP, no multicast, no TEARDOWN: a session that is not played any more lapses on the server.
//
// An actor on the thread it lives on (the main thread): every operation is a coroutine, and
// the client carries one request at a time; starting a second operation while one waits
// throws std::logic_error. Users make a new client for every connection attempt.
//
// Answers are matched to requests by CSeq: an answer with another CSeq is stale (the late
// answer to a request that timed out) and dropped; an answer without a readable CSeq goes to
// the waiting request, since some cameras send none. Interleaved frames go to the packet
// handler in arrival order, on this thread (or, after receiveOnOwnThread(), on the client's
// receiving thread), while the handler is set. Frames that come before the first handler is
// set are kept for it: a camera starts sending with its PLAY answer, and its first frames
// carry the key frame that every later picture needs.
//
// Lifetime: QCoro cannot cancel a coroutine, so an owner that gives up calls close(), which
// ends a waiting operation with connectionFailed, and then deleteLater(). Deleting a client
// while an operation waits leaves that operation suspended for good.
class RTSPClient : public QObject
{
    Q_OBJECT

public:
    using Response = RTSPResponse;
    using Headers = QList<std::pair<QString, QString>>;

    // One set-up media section and the interleaved channel its RTP arrives on; its RTCP
    // arrives on the next channel.
    struct TrackHandle
    {
        SDPSession::Media media;
        std::uint8_t interleavedChannel = 0;

        bool operator==(const TrackHandle &) const = default;
    };

    struct Setup
    {
        SDPSession sdp;
        QList<TrackHandle> tracks; // one per media section, in section order
    };

    using PacketHandler = std::function<void(std::uint8_t channel, const QByteArray &payload)>;
    using ResponseHandler = std::function<void(const Response &)>;

    // The longest a connect (TCP, and TLS with its certificate check) may take.
    static constexpr std::chrono::seconds kConnectLimit { 10 };
    // What the session time-out is until a SETUP answer names one (RFC 2326 section 12.37).
    static constexpr std::chrono::seconds kDefaultSessionTimeout { 60 };
    // What is kept of the frames that come before the first packet handler: a few key frames
    // of a 4K stream.
    static constexpr qsizetype kEarlyFrameBytes = 8 * 1024 * 1024;

    // Nothing is sent until connect(). `path` has no leading "/". `pinnedFingerprint`, for
    // secure clients: the SHA-256 fingerprint the server's leaf must have (any separators, any
    // case); without one the leaf is checked against the trust-on-first-use store. Users pick
    // the response time-out: 10 s live and for recorded playback, 3 s and 8 s for the probe.
    // `clock` times the connect limit and the response time-out; it outlives the client.
    RTSPClient(QString host, quint16 port, QString username, QString password, QString path, bool secure,
               std::optional<QString> pinnedFingerprint, std::chrono::milliseconds responseTimeout,
               QObject *parent = nullptr, Clock &clock = Clock::system());
    ~RTSPClient() override;

    // Opens the connection within kConnectLimit. Fails with RTSPError (connectionFailed, or
    // invalidCharacters before any traffic when the user name, path or host holds control
    // characters or blanks) or with CertificateMismatchError, raised before any request byte
    // is sent.
    QCoro::Task<> connect();
    // DESCRIBE; status 200 gives the parsed session description.
    QCoro::Task<SDPSession> describeOnly();
    // DESCRIBE, then SETUP of every media section in order (section i proposes channels 2i
    // and 2i+1).
    QCoro::Task<Setup> describeAndSetup();
    // describeAndSetup(), then play() without extra headers.
    QCoro::Task<Setup> describeSetupAndPlay();
    // PLAY with the caller's extra headers (for example "Range" and "Scale"); "Session" is the
    // client's own.
    QCoro::Task<Response> play(Headers headers = {});
    QCoro::Task<> pause();
    // GET_PARAMETER; a server that answers it with anything but 200 gets OPTIONS at once and
    // from then on (the status of OPTIONS is not checked).
    QCoro::Task<> keepAlive();
    // Aborts the connection; a waiting operation fails with connectionFailed. Never fails;
    // again does nothing.
    void close();

    // Sees every answer that reaches a waiting request, just before the request gets it (also
    // a 401 that leads to an authentication retry). Empty removes it.
    void setOnResponse(ResponseHandler handler);
    // Sees every answer to the waiting request in stream order with the interleaved frames:
    // where the packet handler runs (the receiving thread after receiveOnOwnThread()), after
    // the frames that came before it and before those after it, and before the request gets
    // it. Answers that no request waits for are not seen. Empty removes it; never call it
    // from inside a handler.
    void setOnResponseInStream(ResponseHandler handler);
    // Receives every interleaved frame while set. The first handler set gets the frames that
    // came before it first (up to kEarlyFrameBytes; later ones are dropped); once a handler
    // has been set, frames arriving without one are dropped. Once it returns, a handler it
    // replaced is not running and is not called again, also after receiveOnOwnThread(). Never
    // call it from inside a handler.
    void setOnPacket(PacketHandler handler);
    // From now on the connection is read on a thread of the client's own and the packet
    // handler runs there, so a busy thread of the client's (painting, for a live view) cannot
    // hold pictures back. Everything else stays as it was: answers, the end of the connection
    // and every operation are still handled on the client's thread, in arrival order. For a
    // playing session; does nothing unless connected and idle, or when already done.
    void receiveOnOwnThread();

    // Why the connection ended (peer closed, read error, unreadable bytes); once recorded it
    // is not overwritten.
    const std::optional<QString> &endReason() const { return m_endReason; }
    // The time-out the server announced in its Session header.
    std::chrono::milliseconds sessionTimeout() const { return m_sessionTimeout; }
    const std::optional<QString> &sessionID() const { return m_sessionID; }
    // The scheme the client answers challenges with, once it has understood one.
    std::optional<RTSPAuth::Challenge::Scheme> authScheme() const
    {
        return m_cachedChallenge ? std::optional(m_cachedChallenge->scheme) : std::nullopt;
    }
    // "rtsp://host:port/path" ("rtsps" when secure, IPv6 literals in brackets): the URI of
    // DESCRIBE and the keep-alives.
    QString baseURI() const;
    // The session's base, which SETUP's track URIs and PLAY and PAUSE follow: what the
    // DESCRIBE answer named (sessionBase()), the base URI before that.
    QString sessionBaseURI() const { return m_sessionBase.value_or(baseURI()); }
    // The URI SETUP uses for a media section (trackURI() over sessionBaseURI()).
    QString trackURI(const SDPSession::Media &media) const;

    // Tests and tools: the pins for trust on first use (default TrustStore::shared()).
    void setTrustStore(TrustStore &store) { m_trustStore = &store; }

    // Pure helpers, public for tests.
    // The base URL of a session (RFC 2326 appendix C.1.1): the DESCRIBE answer's
    // "Content-Base", else its "Content-Location", else the request URI. A header counts only
    // as an absolute rtsp or rtsps URL that can stand in a request line.
    static QString sessionBase(const QString &requestURI, const Response &describeAnswer);
    // A media section's URI under a session base: the base for no control or "*"; an absolute
    // control as it stands; else the base, "/" (unless the base ends in one) and the control.
    // Deliberately no RFC 3986 merge: Dahua's bases end in a query and "/", and "trackID=0" must
    // follow that query, where a merge would put it in place of the query's last segment.
    static QString trackURI(const QString &sessionBase, const std::optional<QString> &control);
    // The identifier and time-out of a Session header ("abc;timeout=30").
    static std::optional<std::chrono::seconds> sessionTimeoutFromHeader(const QString &sessionHeader);
    // The first channel of "interleaved=a-b" in a Transport header.
    static std::optional<std::uint8_t> negotiatedChannel(const QString &transportHeader);

private:
    enum class State { created, connecting, connected, ended, closed };

    // Suspends the running operation until wake() or the time-out, whichever comes first;
    // resumption always goes through the event loop, never from inside a socket callback.
    struct Wait
    {
        RTSPClient *client;
        std::chrono::milliseconds timeout;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept { }
    };
    Wait waitFor(std::chrono::milliseconds timeout) { return Wait { this, timeout }; }
    void wake();
    void resumeSleeper();
    static QCoro::Task<> timeOutAfter(Clock &clock, std::chrono::milliseconds timeout,
                                      std::shared_ptr<Cancellation> sleep, QPointer<RTSPClient> client);

    QCoro::Task<Response> request(QString method, QString uri, Headers extraHeaders);
    QCoro::Task<Response> sendOnce(QString method, QString uri, Headers extraHeaders);
    QCoro::Task<SDPSession> describe();
    QCoro::Task<TrackHandle> setup(SDPSession::Media media, std::uint8_t proposedChannel);
    QCoro::Task<Setup> describeAndSetupSteps();
    QCoro::Task<Response> playStep(Headers headers);
    Headers withSession(Headers headers) const;

    void validateTexts() const;
    QString hostForConnecting() const;
    void onStateChanged();
    void onEncrypted();
    void onSocketError();
    void onReadyRead();
    void onDisconnected();
    void dispatch(RTSPInterleavedDemux::Chunk &chunk);
    // One interleaved frame, from the client's or the receiver's thread.
    void handOver(std::uint8_t channel, const QByteArray &payload);
    // The in-stream answer observer, where the packet handler runs.
    void handOverInStream(const Response &response);
    void dispatchResponse(const Response &response);
    void endConnection(const QString &reason, std::exception_ptr failWaiting);
    void stopReceiver();

    class Receiver;

    // Marks the one operation in flight; released when the operation ends however it ends.
    class Busy;

    QString m_host;
    quint16 m_port;
    QString m_username;
    QString m_password;
    QString m_path;
    bool m_secure;
    std::optional<QString> m_pinnedFingerprint;
    std::chrono::milliseconds m_responseTimeout;
    TrustStore *m_trustStore = nullptr;

    State m_state = State::created;
    QPointer<QTcpSocket> m_socket;
    std::exception_ptr m_connectFailure;
    bool m_busy = false;

    int m_cSeq = 0;
    std::optional<QString> m_sessionBase; // from the DESCRIBE answer
    std::optional<QString> m_sessionID;
    std::optional<RTSPAuth::Challenge> m_cachedChallenge;
    bool m_digestOffered = false;
    bool m_keepAliveWithOptions = false;
    std::chrono::milliseconds m_sessionTimeout = kDefaultSessionTimeout;
    std::optional<QString> m_endReason;

    RTSPInterleavedDemux m_demux;
    // 0: no request waits. Also read by the receiving thread, for the in-stream answers.
    std::atomic<int> m_waitingCSeq = 0;
    std::optional<Response> m_answer;
    std::exception_ptr m_waitFailure; // ends the waiting request (read error, close)

    // Held while the handler runs, and to replace it.
    std::mutex m_packetLock;
    std::shared_ptr<const PacketHandler> m_onPacket;
    std::shared_ptr<const ResponseHandler> m_onResponseInStream;
    bool m_packetHandlerSet = false; // a handler has been set at some time
    // Frames that came before any handler was set, in arrival order.
    QList<std::pair<std::uint8_t, QByteArray>> m_earlyFrames;
    qsizetype m_earlyFrameBytes = 0;
    // After receiveOnOwnThread(): the socket lives on m_receiveThread, read by m_receiver.
    QThread *m_receiveThread = nullptr;
    Receiver *m_receiver = nullptr;
    std::shared_ptr<const ResponseHandler> m_onResponse;

    Clock &m_clock;
    std::coroutine_handle<> m_sleeper;
    // The time-out of the sleeper's wait; cancelled when anything else ends the wait.
    std::shared_ptr<Cancellation> m_sleep;
    bool m_wakePosted = false;
};

} // namespace daze
