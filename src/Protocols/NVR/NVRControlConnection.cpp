/*
 * Opens a logged-in control session to a recorder, keeps it alive with a heartbeat loop, and reads
 * every incoming frame in a drain loop that hands frames to per-request subscriptions keyed by a
 * correlation byte. A request draws a correlation, subscribes, sends one sealed frame, then pulls
 * frames through next(), which suspends until a frame arrives, the subscription ends, or the
 * answer time limit fires. The loops, requests and teardown share the subscriber map, the set of
 * pending close acknowledgements and the usable flag. Callers hold references through
 * retainIfUsable() and release(); tearDown() runs at most once, ending every subscription, closing
 * the client, emitting tornDown and leaving the pool.
 */
#include "Protocols/NVR/NVRControlConnection.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRControlLogin.h"
#include "Protocols/NVR/NVRLog.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMetaObject>

namespace daze {

using NVRControlQuerying::QueryingError;

namespace {

// Copies of open()'s parameters, kept in open()'s coroutine frame so that every retry attempt
// reads the same values.
struct OpenArguments
{
    QString host;
    quint16 port = 0;
    QString username;
    QString password;
    NVRWire::OpenContext context;
    QPointer<NVRControlConnectionPool> pool;
};

// Frees a client on a later turn of the event loop: its last holder may be a coroutine that the
// client itself is resuming.
std::shared_ptr<NVRLoginClient> makeClient(Clock &clock)
{
    // The deleter closes the socket at once but defers the delete to the event loop.
    return std::shared_ptr<NVRLoginClient>(new NVRLoginClient(clock), [](NVRLoginClient *client) {
        client->close();
        client->deleteLater();
    });
}

// Little-endian: putU32(b, 0x01020304) appends the bytes 04 03 02 01.
void putU32(QByteArray &bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

// Same byte order as putU32, over eight bytes.
void putU64(QByteArray &bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

} // namespace

// ---- errors ----

NVRControlConnection::ConnectionError::ConnectionError(Kind kind, std::int32_t code, QString text,
                                                       QString context)
    : Error(std::move(text), Retry::pointless, std::move(context))
    , m_kind(kind)
    , m_code(code)
{ }

// The code goes into the text as well as the field: code 3 reads "loginFailed(3)". The constructor
// marks every ConnectionError as not worth retrying.
NVRControlConnection::ConnectionError NVRControlConnection::ConnectionError::loginFailed(std::int32_t code,
                                                                                         QString context)
{
    return ConnectionError(Kind::loginFailed, code, QStringLiteral("loginFailed(%1)").arg(code),
                           std::move(context));
}

// Carries code 0, since no recorder answer is involved.
NVRControlConnection::ConnectionError
NVRControlConnection::ConnectionError::invalidSearchRange(QString context)
{
    return ConnectionError(Kind::invalidSearchRange, 0, QStringLiteral("invalidSearchRange"),
                           std::move(context));
}

// ---- opening ----

QByteArray NVRControlConnection::digestOf(const QString &password)
{
    // SHA-256 of the UTF-8 password; the connection keeps this digest, not the password itself.
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

// Each attempt is one openOnce() call; openWithRetry decides on further attempts using the
// context's clock.
QCoro::Task<std::shared_ptr<NVRControlConnection>>
NVRControlConnection::open(QString host, quint16 port, QString username, QString password,
                           NVRWire::OpenContext context, QPointer<NVRControlConnectionPool> pool)
{
    // The attempts get a pointer to what lives in this frame for the whole open.
    const OpenArguments arguments { host, port, username, password, context, pool };
    // The pointer stays valid because this frame stays suspended in the co_await below until every
    // attempt has finished.
    const OpenArguments *args = &arguments;
    co_return co_await NVRWire::openWithRetry<std::shared_ptr<NVRControlConnection>>(
        context.clock, [args] { return openOnce(args); });
}

// One attempt: a fresh client, the connect and key exchange, the login, the result-code check,
// then the connection object and its loops.
QCoro::Task<std::shared_ptr<NVRControlConnection>> NVRControlConnection::openOnce(const void *arguments)
{
    // A copy, so the attempt keeps its own values across its suspensions.
    const OpenArguments args = *static_cast<const OpenArguments *>(arguments);
    std::shared_ptr<NVRLoginClient> client = makeClient(*args.context.clock);
    const NVRWire::Exchanged exchanged
        = co_await NVRWire::connectAndExchange(QPointer<NVRLoginClient>(client.get()), args.host, args.port,
                                               QByteArray(NVRWire::kControlMarker), args.context);
    // The failure is captured and rethrown only after the client is closed, so a failed login does
    // not leave its socket open.
    QByteArray loginBody;
    std::exception_ptr failure;
    try {
        loginBody
            = co_await NVRControlLogin::logIn(client, exchanged.sessionKey, args.username, args.password);
        const auto fields = NVRLoginCodec::loginResponseFields(loginBody);
        // A nonzero code from the recorder rejects the login, even though the exchange itself
        // succeeded.
        if (fields.resultCode != 0)
            throw ConnectionError::loginFailed(fields.resultCode,
                                               QStringLiteral("login on %1").arg(client->peer()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        client->close();
        std::rethrow_exception(failure);
    }
    // The account stays out: a user name is half a credential, and logs get pasted into reports.
    qCInfo(logNVR).noquote() << "control connection to" << client->peer() << "logged in";
    // Deleted on a later event-loop turn, like the client, since the last owner may be a coroutine
    // running inside it.
    std::shared_ptr<NVRControlConnection> connection(
        new NVRControlConnection(args.host, args.port, args.username, digestOf(args.password), client,
                                 exchanged.sessionKey, loginBody, args.context.clock, args.pool),
        [](NVRControlConnection *c) { c->deleteLater(); });
    // Must follow the shared_ptr construction: the loops take weak_from_this(), which is empty
    // before an owner exists.
    connection->startControlLoop();
    co_return connection;
}

NVRControlConnection::NVRControlConnection(QString host, quint16 port, QString username,
                                           QByteArray passwordDigest, std::shared_ptr<NVRLoginClient> control,
                                           QByteArray controlKey, QByteArray loginBody, Clock *clock,
                                           QPointer<NVRControlConnectionPool> pool)
    : m_host(std::move(host))
    , m_port(port)
    , m_username(std::move(username))
    , m_passwordDigest(std::move(passwordDigest))
    , m_control(std::move(control))
    , m_controlKey(std::move(controlKey))
    , m_loginBody(std::move(loginBody))
    , m_clock(clock)
    , m_pool(std::move(pool))
    , m_heartbeatStop(std::make_shared<Cancellation>())
{
    // The sender holds only a weak reference; if the client is gone, sendThrough throws
    // notConnected and the heartbeat counts a failure.
    std::weak_ptr<NVRLoginClient> client = m_control;
    m_heartbeatSender = [client](QByteArray bytes) -> QCoro::Task<> {
        // The client outlives every send: the loops hold it.
        return sendThrough(client.lock(), std::move(bytes));
    };
}

// Subscriptions are shared objects, so waiting requests can still be resumed, through a queued
// call, after the connection is gone.
NVRControlConnection::~NVRControlConnection()
{
    // Nothing holds the connection any more; its loops end with it.
    m_heartbeatStop->cancel();
    for (const auto &subscription : std::as_const(m_subscribers)) {
        subscription->ended = true;
        wake(subscription);
    }
    m_control->close();
}

// A null client becomes a notConnected error instead of a dereference.
QCoro::Task<> NVRControlConnection::sendThrough(std::shared_ptr<NVRLoginClient> client, QByteArray bytes)
{
    if (!client)
        throw NVRConnectionError(NVRConnectionError::Kind::notConnected);
    co_await client->send(std::move(bytes));
}

// ---- references ----

bool NVRControlConnection::retainIfUsable()
{
    // Once the connection is torn down it hands out no new references.
    if (!m_usable)
        return false;
    ++m_refCount;
    return true;
}

void NVRControlConnection::release()
{
    // The last release of a usable connection tears it down; one already torn down is left alone.
    --m_refCount;
    if (m_refCount <= 0 && m_usable)
        tearDown();
}

// Both tokens are read from the login answer kept since login.
std::uint32_t NVRControlConnection::cameraToken(int cameraIndex) const
{
    return NVRLoginCodec::cameraToken(m_loginBody, cameraIndex);
}

std::uint32_t NVRControlConnection::playbackToken() const
{
    return NVRLoginCodec::playbackToken(m_loginBody);
}

// ---- loops ----

void NVRControlConnection::startControlLoop()
{
    // Both loops get weak pointers, so they never keep the connection alive; the drain loop keeps
    // the client alive instead.
    heartbeatLoop(weak_from_this(), m_heartbeatStop, m_clock);
    drainLoop(weak_from_this(), m_control);
}

// Sends a heartbeat header built once, counts consecutive failures, and sleeps between rounds
// until the stop token is cancelled or the connection is gone.
QCoro::Task<> NVRControlConnection::heartbeatLoop(std::weak_ptr<NVRControlConnection> self,
                                                  std::shared_ptr<Cancellation> stop, Clock *clock)
{
    const QByteArray header = NVRFrame::buildHeader(NVRCommand::heartbeat, 0, 0, true, false);
    int failures = 0;
    while (!stop->isCancelled()) {
        // The strong pointer lives only in this block, so the connection can be destroyed while a
        // send is suspended.
        Sender sender;
        {
            const auto connection = self.lock();
            if (!connection)
                co_return;
            sender = connection->m_heartbeatSender;
        }
        bool sent = true;
        try {
            co_await sender(header);
        } catch (...) {
            sent = false;
        }
        // Cancelled during the send by teardown or destruction: leave without touching the
        // connection.
        if (stop->isCancelled())
            co_return;
        const auto connection = self.lock();
        if (!connection)
            co_return;
        // One success resets the count, so only an unbroken run of failures reaching
        // kHeartbeatFailureLimit ends the connection.
        if (sent) {
            failures = 0;
            ++connection->m_heartbeatsSent;
        } else if (++failures >= kHeartbeatFailureLimit) {
            qCWarning(logNVR).noquote() << "control connection to" << connection->m_control->peer()
                                        << "lost: five heartbeats failed in a row";
            connection->connectionDied();
            co_return;
        }
        // The sleep ends early on cancellation, and the loop condition then exits.
        co_await clock->sleepUnlessCancelled(kHeartbeatInterval, stop);
    }
}

// Receives frames one at a time until the connection is gone, torn down, or the receive fails,
// then hands each frame to handleControlFrame().
QCoro::Task<> NVRControlConnection::drainLoop(std::weak_ptr<NVRControlConnection> self,
                                              std::shared_ptr<NVRLoginClient> client)
{
    while (true) {
        std::optional<NVRFrame> frame;
        // Error and std::exception failures are turned into log text; a frame left empty means the
        // link is lost.
        QString failure;
        try {
            frame = co_await client->receiveFrame();
        } catch (const Error &e) {
            failure = e.logText();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        const auto connection = self.lock();
        // After teardown, a receive failure caused by closing the client is not reported a second
        // time.
        if (!connection || !connection->m_usable)
            co_return;
        if (!frame) {
            qCWarning(logNVR).noquote() << "control connection to" << client->peer() << "lost:" << failure;
            connection->connectionDied();
            co_return;
        }
        connection->handleControlFrame(std::move(*frame));
    }
}

// Close acknowledgements go into m_pendingCloseAcks; any other frame goes to the subscription
// registered under its channel byte, and frames nobody waits for are dropped.
void NVRControlConnection::handleControlFrame(NVRFrame frame)
{
    if (frame.command == NVRCommand::closeAcknowledgement) {
        QByteArray payload;
        try {
            payload = frame.openedPayload(m_controlKey);
        } catch (const std::exception &) {
            payload.clear(); // an unreadable body counts as empty
        }
        // Needs two little-endian 32-bit values: status, then camera index.
        if (payload.size() < 8)
            return;
        const std::uint32_t status = NVRControlQuerying::littleEndianUInt32(payload, 0);
        // Read as signed, so 0xFFFFFFFF becomes -1 and fails the range check below.
        const auto camera = std::int32_t(NVRControlQuerying::littleEndianUInt32(payload, 4));
        // Only a camera a media session can have opened: any other index would stay in the
        // set for ever, and a recorder sending them without end would grow it without bound.
        if (status == 0 && camera >= 0 && camera <= NVRLoginCodec::kMaxCameraIndex)
            m_pendingCloseAcks.insert(camera);
        return;
    }
    const auto it = m_subscribers.constFind(frame.channel);
    if (it == m_subscribers.cend())
        return;
    const std::shared_ptr<Subscription> subscription = *it;
    // Frames queue in arrival order; next() takes them from the front.
    subscription->frames.push_back(std::move(frame));
    wake(subscription);
}

// ---- subscriptions ----

void NVRControlConnection::wake(const std::shared_ptr<Subscription> &subscription)
{
    // With no waiter, next() sees the state on its own checks; an already posted resume covers any
    // further wakes.
    if (!subscription->waiter || subscription->resumePosted)
        return;
    subscription->resumePosted = true;
    // Never resumed inside the drain loop: the request may unsubscribe or tear down.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [subscription] {
            // Cleared before resuming so later wakes can post again; the exchange ensures each
            // handle is resumed once.
            subscription->resumePosted = false;
            if (auto handle = std::exchange(subscription->waiter, nullptr))
                handle.resume();
        },
        Qt::QueuedConnection);
}

// Returns queued frames first, even after the subscription has ended; returns nothing only when
// the queue is empty and the subscription has ended or timed out.
QCoro::Task<std::optional<NVRFrame>> NVRControlConnection::next(std::shared_ptr<Subscription> subscription,
                                                                Clock *clock)
{
    if (subscription->frames.empty() && !subscription->ended) {
        // The limit counts from this wait: a long series is fine while its frames keep coming.
        subscription->timedOut = false;
        auto stop = std::make_shared<Cancellation>();
        answerTimeLimit(subscription, clock, stop);
        // Rechecked after each resume, because one resume may follow any of the three events.
        while (subscription->frames.empty() && !subscription->ended && !subscription->timedOut)
            co_await Wait { subscription.get() };
        stop->cancel(); // no timer outlives the wait
    }
    if (subscription->frames.empty())
        co_return std::nullopt;
    NVRFrame frame = std::move(subscription->frames.front());
    subscription->frames.pop_front();
    co_return frame;
}

QCoro::Task<> NVRControlConnection::answerTimeLimit(std::shared_ptr<Subscription> subscription, Clock *clock,
                                                    std::shared_ptr<Cancellation> stop)
{
    // The sleep yields false when cancelled, so a wait that finished in time never marks the
    // subscription as timed out.
    QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(kAnswerTimeout, stop);
    if (!co_await std::move(sleeping))
        co_return;
    subscription->timedOut = true;
    wake(subscription);
}

// Registers one subscription per selector; an older one under the same selector is ended and woken
// so its request fails instead of hanging.
std::shared_ptr<NVRControlConnection::Subscription>
NVRControlConnection::subscribeFrames(std::uint8_t selector)
{
    auto subscription = std::make_shared<Subscription>();
    // A missing key yields a null pointer, so this runs only when the selector is actually in use.
    if (auto displaced = m_subscribers.value(selector)) {
        // Over 220 requests at once: the older one would wait for ever. End it instead, so it
        // fails like a request whose answer never came.
        qCWarning(logNVR).noquote() << "request" << selector << "on" << m_control->peer()
                                    << "displaced by a newer one";
        displaced->ended = true;
        wake(displaced);
    }
    m_subscribers.insert(selector, subscription);
    return subscription;
}

void NVRControlConnection::unsubscribeFrames(std::uint8_t selector,
                                             const std::shared_ptr<Subscription> &subscription)
{
    // Removes the entry only if it is still this subscription, so a displaced request's cleanup
    // cannot unregister the newer request.
    if (m_subscribers.value(selector) == subscription)
        m_subscribers.remove(selector);
    subscription->ended = true;
}

std::uint8_t NVRControlConnection::drawCorrelation()
{
    // Returns the current value and advances with nextCorrelation() for the next request.
    const std::uint8_t c = m_nextCorrelation;
    m_nextCorrelation = NVRControlQuerying::nextCorrelation(c);
    return c;
}

QString NVRControlConnection::context(std::uint8_t correlation) const
{
    // For example "NVR <peer>, request 7".
    return QStringLiteral("NVR %1, request %2").arg(m_control->peer()).arg(correlation);
}

// ---- requests ----

namespace {

// Unsubscribes on every way out of a request.
template<typename Unsubscribe>
struct ScopeExit
{
    // Runs on co_return, on a throw, and when a suspended coroutine frame is destroyed.
    Unsubscribe action;
    ~ScopeExit() { action(); }
};
template<typename F>
ScopeExit(F) -> ScopeExit<F>;

} // namespace

// Sends one allow-listed query and returns the first answer frame parsed; keep holds the
// connection alive across every suspension.
QCoro::Task<NVRControlCodec::Response> NVRControlConnection::query(QString command)
{
    const auto keep = shared_from_this();
    if (!NVRControlCodec::isReadOnlyQuery(command))
        throw QueryingError::queryNotInAllowlist(command, QStringLiteral("NVR %1").arg(m_control->peer()));
    const QByteArray body = NVRControlCodec::queryBody(command);
    const std::uint8_t c = drawCorrelation();
    // Subscribed before sending, so an answer that arrives before next() is called is already
    // queued.
    const auto subscription = subscribeFrames(c);
    ScopeExit done { [this, c, subscription] { unsubscribeFrames(c, subscription); } };
    co_await m_control->send(NVRFrame::seal(NVRCommand::cgiQuery, c, body, m_controlKey));
    int skipped = 0;
    while (true) {
        const std::optional<NVRFrame> frame = co_await next(subscription, m_clock);
        // timedOut tells the time limit apart from an ended subscription; answerTimedOut also
        // tears the connection down.
        if (!frame && subscription->timedOut)
            throw answerTimedOut(c);
        if (!frame)
            throw QueryingError::responseTimedOut(context(c) + QStringLiteral(": connection ended"));
        // Other frames with this correlation are skipped and counted.
        if (frame->command == NVRCommand::cgiQueryAnswer) {
            try {
                co_return NVRControlCodec::parseResponse(frame->openedPayload(m_controlKey));
            } catch (Error &e) {
                e.addContext(context(c));
                throw;
            }
        }
        // The kSkippedFrameLimit-th unrelated frame gives up the request.
        if (++skipped >= NVRControlQuerying::kSkippedFrameLimit)
            throw QueryingError::responseTimedOut(context(c) + QStringLiteral(": 64 other frames"));
    }
}

QCoro::Task<NVRControlCodec::Response> NVRControlConnection::systemTime()
{
    const auto keep = shared_from_this();
    co_return co_await query(QStringLiteral("getSystemTime"));
}

// Channels become a bitmask: {0, 3} gives 1 + 8 = 9. The 24-byte body holds start and end as u64,
// then mask and record type as u32, little-endian.
QCoro::Task<NVRControlConnection::SearchResult>
NVRControlConnection::searchRecordings(std::uint32_t start, std::uint32_t end, QSet<int> channels,
                                       std::uint32_t recordType)
{
    const auto keep = shared_from_this();
    std::uint32_t mask = 0;
    for (int channel : std::as_const(channels)) {
        if (channel < 0 || channel > NVRControlCodec::kMaxChannel)
            throw ConnectionError::invalidSearchRange(QStringLiteral("channel %1").arg(channel));
        mask |= 1u << channel;
    }
    // Also rejects an empty channel set, an empty or reversed range, and a span over
    // kLongestSearch.
    if (channels.isEmpty() || end <= start || end - start > kLongestSearch)
        throw ConnectionError::invalidSearchRange(QStringLiteral("%1 to %2").arg(start).arg(end));
    QByteArray body;
    putU64(body, start);
    putU64(body, end);
    putU32(body, mask);
    putU32(body, recordType);

    const std::uint8_t c = drawCorrelation();
    const auto subscription = subscribeFrames(c);
    ScopeExit done { [this, c, subscription] { unsubscribeFrames(c, subscription); } };
    co_await m_control->send(NVRFrame::seal(NVRCommand::recordingSearch, c, body, m_controlKey));

    // A series is one start frame (status and count), any number of node frames, then one end
    // frame.
    constexpr std::uint16_t seriesStart = 0x508, seriesNode = 0x509, seriesEnd = 0x50A;
    SearchResult result;
    std::optional<std::uint32_t> announced;
    qsizetype nodeBytes = 0;
    for (int frames = 1;; ++frames) {
        const std::optional<NVRFrame> frame = co_await next(subscription, m_clock);
        if (!frame && subscription->timedOut)
            throw answerTimedOut(c);
        if (!frame)
            throw QueryingError::seriesExceededFrameLimit(context(c) + QStringLiteral(": connection ended"));
        if (frame->command == seriesStart) {
            const QByteArray payload = frame->openedPayload(m_controlKey);
            if (payload.size() != 8)
                throw QueryingError::responseTimedOut(
                    context(c) + QStringLiteral(": a %1-byte series start").arg(payload.size()));
            const std::uint32_t status = NVRControlQuerying::littleEndianUInt32(payload, 0);
            const std::uint32_t count = NVRControlQuerying::littleEndianUInt32(payload, 4);
            // A nonzero status ends the search at once: not completed, no nodes, no records.
            if (status != 0) {
                result.summary = { status, count, {}, false };
                co_return result;
            }
            announced = count;
        } else if (frame->command == seriesNode) {
            result.summary.nodes.append(frame->openedPayload(m_controlKey));
            nodeBytes += result.summary.nodes.last().size();
            // The limit applies to the running total of every node, not to one node.
            if (nodeBytes > NVRControlQuerying::kSeriesByteLimit)
                throw QueryingError::seriesExceededFrameLimit(context(c) + QStringLiteral(": over 64 MiB"));
        } else if (frame->command == seriesEnd) {
            result.summary.status = 0;
            // Without a start frame the count falls back to the nodes received: three nodes give
            // 3.
            result.summary.count = announced ? *announced : std::uint32_t(result.summary.nodes.size());
            result.summary.completed = true;
            for (const QByteArray &node : std::as_const(result.summary.nodes)) {
                // Nodes that recordingDescriptor cannot read are left out of records but stay in
                // summary.nodes.
                if (const auto record = NVRFeatureCodec::recordingDescriptor(node))
                    result.records.append(*record);
            }
            co_return result;
        }
        // Counts every frame of this correlation, including start, nodes and unrelated ones.
        if (frames >= NVRControlQuerying::kSeriesFrameLimit)
            throw QueryingError::seriesExceededFrameLimit(context(c) + QStringLiteral(": 4096 frames"));
    }
}

// Polls every kCloseAckPoll until the camera's acknowledgement appears or the deadline passes; a
// timeout ends silently, without an error.
QCoro::Task<> NVRControlConnection::waitForCloseAcknowledgment(int cameraIndex,
                                                               std::chrono::milliseconds timeout)
{
    const auto keep = shared_from_this();
    // Measured on the monotonic clock: a wall-clock step must not cut the wait or stretch it.
    const MonotonicTime deadline = m_clock->now() + timeout;
    while (!m_pendingCloseAcks.contains(cameraIndex) && m_clock->now() < deadline)
        co_await m_clock->sleep(kCloseAckPoll);
    // Removed either way, so a later wait cannot see an old acknowledgement.
    m_pendingCloseAcks.remove(cameraIndex);
}

// ---- teardown ----

void NVRControlConnection::connectionDied()
{
    // A dead connection is torn down only once, whichever loop or request notices first.
    if (m_usable)
        tearDown();
}

// A missing answer counts as a lost connection: this logs it while still usable, tears down, and
// returns the error for the caller to throw.
QueryingError NVRControlConnection::answerTimedOut(std::uint8_t correlation)
{
    const QString what = context(correlation)
        + QStringLiteral(": no answer in %1 s").arg(std::chrono::seconds(kAnswerTimeout).count());
    if (m_usable)
        qCWarning(logNVR).noquote() << "control connection to" << m_control->peer() << "lost:" << what;
    connectionDied();
    return QueryingError::responseTimedOut(what);
}

void NVRControlConnection::tearDown()
{
    if (!m_usable)
        return;
    // First, so that nobody retains it from here on.
    m_usable = false;
    // Ending subscriptions, the signal and pool removal may drop the last outside owner; this
    // keeps the object alive until the function returns.
    const auto keep = shared_from_this();
    qCInfo(logNVR).noquote() << "control connection to" << m_control->peer() << "torn down";
    m_heartbeatStop->cancel();
    // Swapped out first, so waking and unsubscribing cannot change the map while it is being
    // walked.
    const auto subscribers = std::exchange(m_subscribers, {});
    for (const auto &subscription : subscribers) {
        subscription->ended = true;
        wake(subscription);
    }
    m_control->close();
    Q_EMIT tornDown();
    // The pool is a QPointer and is null once the pool is gone.
    if (m_pool)
        m_pool->remove(m_host, m_port, m_username, this);
}

} // namespace daze
