#pragma once

#include "Base/Error.h"
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRControlQuerying.h"
#include "Protocols/NVR/NVRFrame.h"
#include "Protocols/NVR/NVRRecordingDescriptor.h"
#include "Protocols/NVR/NVRWire.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace daze {

class Cancellation;
class NVRLoginClient;

// One logged-in control connection to one Foscam NVR for one user name, shared through
// NVRControlConnectionPool by everything that needs the recorder's control channel: live
// sources take their camera tokens from its login answer and their close acknowledgements
// through it; playback takes its token from it and runs its recording searches on it.
//
// - Opens with the control marker, the key exchange and the login (the whole open repeated on
//   a short session key), and keeps the opened login answer for the tokens.
// - A heartbeat every 300 ms; the fifth failed send in a row kills the connection.
// - One drain loop, the only reader of the socket, routes each frame by its channel byte to the
//   one subscriber of that byte; close acknowledgements (0x501) go into a set, never to
//   subscribers.
// - Requests (allowlisted queries, recording searches) draw a correlation number 36…255, then
//   36 again, carried in the channel byte; a request subscribes before it sends and
//   unsubscribes on every way out.
// - A request fails with responseTimedOut when kAnswerTimeout passes (on the Clock) without a
//   frame of its answer, and so does the connection: a recorder that stopped answering is
//   taken for gone, so the next caller logs in afresh instead of waiting on it too. (The
//   recorder answers no heartbeat, and its kernel may keep acknowledging what is sent.)
// - Reference counted by its holders (retain/release); the last release, or its death, tears
//   it down once: isUsable() turns false first, waiting requests end, the socket closes and the
//   pool forgets it if its entry still yields this connection.
//
// Main thread. Held by std::shared_ptr (open() makes it so); the object itself goes once nothing
// holds it, while `refCount` counts the holders that keep it usable. Keep a shared_ptr while
// awaiting one of its operations; each operation also keeps it alive until it returns.
class NVRControlConnection : public QObject, public std::enable_shared_from_this<NVRControlConnection>
{
    Q_OBJECT

public:
    // No sentence of its own: a screen shows the case name.
    class ConnectionError : public Error
    {
    public:
        enum class Kind { loginFailed, invalidSearchRange };
        static ConnectionError loginFailed(std::int32_t code, QString context = {});
        static ConnectionError invalidSearchRange(QString context = {});
        Kind kind() const { return m_kind; }
        // The recorder's result code (loginFailed only).
        std::int32_t code() const { return m_code; }

    private:
        ConnectionError(Kind kind, std::int32_t code, QString text, QString context);
        Kind m_kind;
        std::int32_t m_code = 0;
    };

    struct SearchResult
    {
        NVRControlQuerying::SeriesSummary summary;
        QList<NVRFeatureCodec::RecordingDescriptor> records;
    };

    static constexpr std::chrono::milliseconds kHeartbeatInterval { 300 };
    static constexpr int kHeartbeatFailureLimit = 5;
    static constexpr std::uint32_t kLongestSearch = 86'400;
    static constexpr std::chrono::milliseconds kCloseAckPoll { 50 };
    static constexpr std::chrono::seconds kAnswerTimeout { 15 };
    // The record type every caller of searchRecordings() passes.
    static constexpr std::uint32_t kAllRecordings = 15;

    // A logged-in connection with its heartbeat and drain running; refCount 0. Throws the
    // client's, the key exchange's and the login codec's errors, NVRCrypto::CryptoError, and
    // ConnectionError::loginFailed. `pool`, when given, is told when the connection tears down.
    static QCoro::Task<std::shared_ptr<NVRControlConnection>>
    open(QString host, quint16 port, QString username, QString password,
         NVRWire::OpenContext context = NVRWire::OpenContext::shared(),
         QPointer<NVRControlConnectionPool> pool = nullptr);

    ~NVRControlConnection() override;

    const QString &host() const { return m_host; }
    quint16 port() const { return m_port; }
    const QString &username() const { return m_username; }
    // SHA-256 of the password this connection logged in with; the password itself is not kept.
    const QByteArray &passwordDigest() const { return m_passwordDigest; }
    static QByteArray digestOf(const QString &password);

    bool isUsable() const { return m_usable; }
    int refCount() const { return m_refCount; }
    std::uint8_t nextCorrelation() const { return m_nextCorrelation; }

    void retain() { ++m_refCount; }
    bool retainIfUsable();
    // Tears down when the count drops to 0 or below while usable.
    void release();

    // From the login answer; NVRLoginCodec::CodecError as that codec throws them.
    std::uint32_t cameraToken(int cameraIndex) const;
    std::uint32_t playbackToken() const;

    // An allowlisted read-only query and its parsed answer. QueryingError (queryNotInAllowlist
    // before anything is drawn or sent; responseTimedOut after 64 frames that are not the answer,
    // after kAnswerTimeout without an answer or when the connection tears down meanwhile),
    // CodecError (queryTooLong, invalidXML), the client's send errors (notConnected once torn
    // down), CryptoError.
    QCoro::Task<NVRControlCodec::Response> query(QString command);
    QCoro::Task<NVRControlCodec::Response> systemTime();

    // Recordings of `channels` (0-31, not empty) between start and end (end later, at most a
    // day apart), checked before anything is sent (ConnectionError::invalidSearchRange). Then
    // the 0x508 start, 0x509 nodes, 0x50A end; a malformed start or kAnswerTimeout without a
    // frame of the series fails with responseTimedOut, more than 4,096 frames or a teardown with
    // seriesExceededFrameLimit.
    QCoro::Task<SearchResult> searchRecordings(std::uint32_t start, std::uint32_t end, QSet<int> channels,
                                               std::uint32_t recordType = kAllRecordings);

    // Returns once the recorder acknowledged closing that camera's media channel, or the time
    // passed (on the monotonic clock); takes the acknowledgement out of the set either way.
    QCoro::Task<> waitForCloseAcknowledgment(int cameraIndex, std::chrono::milliseconds timeout);
    bool hasCloseAcknowledgment(int cameraIndex) const { return m_pendingCloseAcks.contains(cameraIndex); }

    // How the heartbeat sends its header; tests put a failing sender here.
    using Sender = std::function<QCoro::Task<>(QByteArray)>;
    void setHeartbeatSenderForTesting(Sender sender) { m_heartbeatSender = std::move(sender); }
    int heartbeatsSent() const { return m_heartbeatsSent; }

Q_SIGNALS:
    // Once, when the connection is torn down.
    void tornDown();

private:
    // One subscriber's unbounded queue of frames.
    struct Subscription
    {
        std::deque<NVRFrame> frames;
        bool ended = false;
        bool timedOut = false; // no frame within kAnswerTimeout
        std::coroutine_handle<> waiter;
        bool resumePosted = false;
    };
    struct Wait
    {
        Subscription *subscription;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { subscription->waiter = handle; }
        void await_resume() const noexcept { }
    };

    NVRControlConnection(QString host, quint16 port, QString username, QByteArray passwordDigest,
                         std::shared_ptr<NVRLoginClient> control, QByteArray controlKey, QByteArray loginBody,
                         Clock *clock, QPointer<NVRControlConnectionPool> pool);

    static QCoro::Task<std::shared_ptr<NVRControlConnection>> openOnce(const void *arguments);
    static QCoro::Task<> heartbeatLoop(std::weak_ptr<NVRControlConnection> self,
                                       std::shared_ptr<Cancellation> stop, Clock *clock);
    static QCoro::Task<> drainLoop(std::weak_ptr<NVRControlConnection> self,
                                   std::shared_ptr<NVRLoginClient> client);
    // The next frame of a request's answer; none once the subscription ended or timed out.
    static QCoro::Task<std::optional<NVRFrame>> next(std::shared_ptr<Subscription> subscription,
                                                     Clock *clock);
    static QCoro::Task<> answerTimeLimit(std::shared_ptr<Subscription> subscription, Clock *clock,
                                         std::shared_ptr<Cancellation> stop);
    static void wake(const std::shared_ptr<Subscription> &subscription);
    static QCoro::Task<> sendThrough(std::shared_ptr<NVRLoginClient> client, QByteArray bytes);

    void startControlLoop();
    void handleControlFrame(NVRFrame frame);
    void connectionDied();
    // The request on `correlation` got no answer in time: it fails, and so does the connection.
    NVRControlQuerying::QueryingError answerTimedOut(std::uint8_t correlation);
    void tearDown();
    std::uint8_t drawCorrelation();
    std::shared_ptr<Subscription> subscribeFrames(std::uint8_t selector);
    void unsubscribeFrames(std::uint8_t selector, const std::shared_ptr<Subscription> &subscription);
    QString context(std::uint8_t correlation) const;

    const QString m_host;
    const quint16 m_port;
    const QString m_username;
    const QByteArray m_passwordDigest;
    const std::shared_ptr<NVRLoginClient> m_control;
    const QByteArray m_controlKey;
    const QByteArray m_loginBody;
    Clock *const m_clock;
    const QPointer<NVRControlConnectionPool> m_pool;

    std::shared_ptr<Cancellation> m_heartbeatStop;
    Sender m_heartbeatSender;
    int m_heartbeatsSent = 0;
    QSet<int> m_pendingCloseAcks;
    int m_refCount = 0;
    std::uint8_t m_nextCorrelation = NVRControlQuerying::kFirstCorrelation;
    bool m_usable = true;
    QHash<std::uint8_t, std::shared_ptr<Subscription>> m_subscribers;
};

} // namespace daze
