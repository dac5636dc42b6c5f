// The pooled control connection, the pool and the control session against the recorder
// simulator (tests/peers/foscam_nvr.py).
#include "FoscamNVRPeer.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Storage/NVRKeypairCache.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <memory>

using namespace daze;
using namespace daze::test;
using QueryingKind = NVRControlQuerying::QueryingError::Kind;
using ControlKind = NVRControlSession::ControlError::Kind;
using Connection = std::shared_ptr<NVRControlConnection>;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("admin");
// The simulator accepts this user and password by default. Tests pass "wrong" to be refused.
const QString kPassword = QStringLiteral("secret");

NVRKeypairCache &keypairs()
{
    // The cache is built once and never freed, so it outlives every pooled connection that still
    // holds its address.
    static auto *cache = new NVRKeypairCache(nullptr);
    return *cache;
}

NVRWire::OpenContext context()
{
    // The shared context runs on the real clock. Tests that need to control time build their own
    // context around a VirtualClock.
    return NVRWire::OpenContext { &Clock::system(), &keypairs(), &NVRExchangeCoordinator::shared() };
}

Connection openConnection(const FoscamNVRPeer &peer)
{
    return runTask(NVRControlConnection::open(kLoopback, peer.port(), kUser, kPassword, context()));
}

// Takes a password argument so a refused login can be tried, though the tests shown here always
// pass the default.
std::unique_ptr<NVRControlSession> openSession(const FoscamNVRPeer &peer, QString password = kPassword)
{
    return runTask(NVRControlSession::open(kLoopback, peer.port(), kUser, password, context()));
}

// The error a call throws, or a test failure naming what came instead.
template<typename E>
E failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const E &e) {
        return e;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("another error: ") + e.what());
    }
    // Reaching this line means the call returned normally.
    throw std::runtime_error("no error");
}

QueryingKind queryingFailure(const std::function<void()> &call)
{
    return failureOf<NVRControlQuerying::QueryingError>(call).kind();
}

QString logLine(const char *event, const char *conn)
{
    // The line is left without its closing brace. Callers can then append further fields, such as
    // ", \"command\": …", before waiting for it in the simulator's log.
    return QStringLiteral("{\"event\": \"%1\", \"conn\": \"%2\"")
        .arg(QLatin1String(event), QLatin1String(conn));
}

// A heartbeat sender that fails or succeeds as the script says, then succeeds.
struct SendScript
{
    std::vector<bool> outcomes;
    // The index of the next scripted outcome. Every send advances it until the script runs out.
    std::size_t next = 0;
    // Every send is counted, whether or not it fails, so a test can wait for a given number of
    // heartbeats.
    int calls = 0;
};
QCoro::Task<> scriptedSend(std::shared_ptr<SendScript> script, QByteArray)
{
    ++script->calls;
    // Once the script is used up, every further send succeeds.
    const bool ok = script->next < script->outcomes.size() ? script->outcomes[script->next++] : true;
    if (!ok)
        throw NVRConnectionError(NVRConnectionError::Kind::connectionFailed, QStringLiteral("scripted"));
    co_return;
}

// QCoro tasks start as soon as they are created. The second obtain therefore begins while the
// first login is still under way, and it joins that login instead of starting one of its own.
QCoro::Task<std::pair<Connection, Connection>> obtainTwice(NVRControlConnectionPool *pool, quint16 port)
{
    auto first = pool->obtain(kLoopback, port, kUser, kPassword);
    auto second = pool->obtain(kLoopback, port, kUser, kPassword);
    Connection a = co_await std::move(first);
    Connection b = co_await std::move(second);
    co_return std::pair { a, b };
}

QCoro::Task<> obtainInto(NVRControlConnectionPool *pool, quint16 port,
                         std::shared_ptr<std::optional<QString>> outcome)
{
    try {
        // Starting the task in its own statement keeps the pool call outside the co_await
        // expression. The try block still catches the task's failure when it is awaited.
        QCoro::Task<Connection> obtaining = pool->obtain(kLoopback, port, kUser, kPassword);
        const Connection connection = co_await std::move(obtaining);
        // The connection is released at once, so the caller holds no reference after its outcome
        // is recorded.
        connection->release();
        *outcome = QStringLiteral("obtained");
    } catch (const Error &e) {
        *outcome = e.logText();
    }
}

} // namespace

// ---- the pooled control connection ----

TEST(NVRControlConnection, QueriesCorrelateAndWrapAfter255)
{
    FoscamNVRPeer peer;
    const Connection connection = openConnection(peer);
    EXPECT_EQ(connection->refCount(), 0);
    EXPECT_TRUE(connection->isUsable());
    // A freshly opened connection starts its correlation numbers at 36.
    EXPECT_EQ(connection->nextCorrelation(), 36);
    EXPECT_EQ(connection->cameraToken(3), 0x1003u);
    EXPECT_EQ(connection->playbackToken(), 0x5151u);

    // Refused before a number is drawn or anything is sent.
    EXPECT_EQ(queryingFailure([&] { runTask(connection->query(QStringLiteral("getDevInfo&x=1"))); }),
              QueryingKind::queryNotInAllowlist);
    // The refusal drew no number, because the counter still reads 36.
    EXPECT_EQ(connection->nextCorrelation(), 36);

    const auto info = runTask(connection->query(QStringLiteral("getDevInfo")));
    EXPECT_EQ(info.command, QStringLiteral("getDevInfo"));
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.fields.value(QStringLiteral("devName")), QStringLiteral("Front NVR"));
    for (int i = 1; i < 220; ++i)
        runTask(connection->query(QStringLiteral("getIPCList&chnnl=%1").arg(i % 32)));
    // One query plus 219 in the loop makes 220 queries, numbered 36 to 255. The number after 255
    // wraps back to 36, not to 0.
    EXPECT_EQ(connection->nextCorrelation(), 36); // 220 queries: 36 … 255
    const auto again = runTask(connection->systemTime());
    EXPECT_EQ(again.fields.value(QStringLiteral("timeZone")), QStringLiteral("-3600"));
    // systemTime used 36, so the next number is 37.
    EXPECT_EQ(connection->nextCorrelation(), 37);
    peer.expectNoViolations();
}

TEST(NVRControlConnection, AQueryGivesUpAfter64OtherFrames)
{
    // Up to 63 unrelated frames before the answer are tolerated, and the 64th makes the query time
    // out. In both cases the connection stays usable.
    for (const auto &[fault, fails] :
         { std::pair { "unrelated-query:63", false }, { "unrelated-query:64", true } }) {
        FoscamNVRPeer peer({ QString::fromLatin1(fault) });
        const Connection connection = openConnection(peer);
        if (fails)
            EXPECT_EQ(queryingFailure([&] { runTask(connection->query(QStringLiteral("getDevInfo"))); }),
                      QueryingKind::responseTimedOut);
        else
            EXPECT_EQ(runTask(connection->query(QStringLiteral("getDevInfo"))).result, 0);
        EXPECT_TRUE(connection->isUsable()) << fault;
        peer.expectNoViolations();
    }
}

TEST(NVRControlConnection, SearchesRecordings)
{
    FoscamNVRPeer peer;
    const Connection connection = openConnection(peer);
    const auto found = runTask(connection->searchRecordings(1'700'000'000, 1'700'003'600, { 0, 3 }));
    // Channels {0, 3} become a mask of 9, one bit for each channel: 1 + 8.
    EXPECT_TRUE(peer.waitForLog(logLine("search", "CTRL#1")
                                + QStringLiteral(", \"channel\": 36, \"start\": "
                                                 "1700000000, \"end\": 1700003600, "
                                                 "\"mask\": 9, \"type\": 15")));
    EXPECT_TRUE(found.summary.completed);
    EXPECT_EQ(found.summary.status, 0u);
    EXPECT_EQ(found.summary.count, 3u);
    ASSERT_EQ(found.records.size(), 3);
    EXPECT_EQ(found.records[1],
              (NVRFeatureCodec::RecordingDescriptor { 3, 10001, 1'700'000'060, 1'700'000'090, 43, 5 }));

    // Refused before anything is sent or drawn.
    const std::tuple<std::uint32_t, std::uint32_t, QSet<int>> refused[] = {
        { 100, 100, { 0 } }, { 100, 100 + 86'401, { 0 } }, { 100, 200, { 32 } }, { 100, 200, { -1 } },
        { 100, 200, {} },
    };
    for (const auto &[start, end, channels] : refused) {
        const auto error = failureOf<NVRControlConnection::ConnectionError>(
            [&] { runTask(connection->searchRecordings(start, end, channels)); });
        EXPECT_EQ(error.kind(), NVRControlConnection::ConnectionError::Kind::invalidSearchRange);
    }
    // Only the one successful search drew a number, moving the counter from 36 to 37.
    EXPECT_EQ(connection->nextCorrelation(), 37);
    peer.expectNoViolations();
}

TEST(NVRControlConnection, SearchSeriesRules)
{
    struct Row
    {
        const char *fault;
        std::uint32_t status;
        std::uint32_t count;
        int nodes;
        int records;
        bool completed;
    };
    const Row rows[] = {
        { "search-status:5", 5, 0, 0, 0, false },
        { "search-no-start", 0, 3, 3, 3, true }, // the count is the nodes received
        { "search-node20", 0, 4, 4, 3, true }, // a 20-byte node stays a node, makes no record
    };
    for (const Row &row : rows) {
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        const Connection connection = openConnection(peer);
        const auto found = runTask(connection->searchRecordings(1000, 2000, { 1 }));
        EXPECT_EQ(found.summary.status, row.status) << row.fault;
        EXPECT_EQ(found.summary.count, row.count) << row.fault;
        EXPECT_EQ(found.summary.nodes.size(), row.nodes) << row.fault;
        EXPECT_EQ(found.records.size(), row.records) << row.fault;
        EXPECT_EQ(found.summary.completed, row.completed) << row.fault;
        peer.expectNoViolations();
    }
    // Too many frames, an oversized answer and a 12-byte start frame each fail the search with the
    // kind listed.
    for (const auto &[fault, kind] : { std::pair { "search-flood", QueryingKind::seriesExceededFrameLimit },
                                       { "huge-answer:65", QueryingKind::seriesExceededFrameLimit },
                                       { "search-start12", QueryingKind::responseTimedOut } }) {
        FoscamNVRPeer peer({ QString::fromLatin1(fault) });
        const Connection connection = openConnection(peer);
        EXPECT_EQ(queryingFailure([&] { runTask(connection->searchRecordings(1000, 2000, { 1 })); }), kind)
            << fault;
        // The connection goes on serving.
        EXPECT_EQ(runTask(connection->query(QStringLiteral("getDevInfo"))).result, 0) << fault;
    }
}

TEST(NVRControlConnection, CloseAcknowledgementsGoIntoTheSet)
{
    FoscamNVRPeer peer;
    const Connection connection = openConnection(peer);
    // One that arrives before anyone waits stays until a wait takes it.
    peer.command(QStringLiteral("ack CTRL#1 4 0"));
    ASSERT_TRUE(waitUntil([&] { return connection->hasCloseAcknowledgment(4); }));
    // The acknowledgement is already in the set, so the wait ends at once and consumes it.
    runTask(connection->waitForCloseAcknowledgment(4, std::chrono::hours(1)));
    EXPECT_FALSE(connection->hasCloseAcknowledgment(4));

    // One that arrives during a wait ends it.
    auto waiting = connection->waitForCloseAcknowledgment(2, std::chrono::hours(1));
    peer.command(QStringLiteral("ack CTRL#1 2 0"));
    runTask(std::move(waiting));
    EXPECT_FALSE(connection->hasCloseAcknowledgment(2));

    // A non-zero status is no acknowledgement: the wait runs out.
    peer.command(QStringLiteral("ack CTRL#1 5 3"));
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"ack-sent\"")));
    runTask(connection->query(QStringLiteral("getDevInfo"))); // the ack has been read by now
    // When its time runs out, the wait ends without throwing. The test just checks that no
    // acknowledgement was kept.
    runTask(connection->waitForCloseAcknowledgment(5, 100ms));
    EXPECT_FALSE(connection->hasCloseAcknowledgment(5));

    // Only cameras a media session can have: the set cannot grow past 32 entries.
    for (const char *camera : { "32", "-1", "2147483647", "31" })
        peer.command(QStringLiteral("ack CTRL#1 %1 0").arg(QLatin1String(camera)));
    ASSERT_TRUE(waitUntil([&] { return connection->hasCloseAcknowledgment(31); })); // the last one
    for (const int camera : { 32, -1, 2147483647 })
        EXPECT_FALSE(connection->hasCloseAcknowledgment(camera)) << camera;
    peer.expectNoViolations();
}

// A recorder that hangs while its kernel still acknowledges: the request fails once its time
// limit passes on the connection's clock, and the connection with it, so the pool logs in
// afresh for the next caller instead of handing out one that waits for ever.
TEST(NVRControlConnection, ARequestTheRecorderNeverAnswersFailsAndTakesTheConnectionDown)
{
    using Request = QCoro::Task<> (*)(Connection);
    const std::pair<const char *, Request> rows[] = {
        { "query",
          [](Connection c) -> QCoro::Task<> {
              QCoro::Task<NVRControlCodec::Response> asking = c->query(QStringLiteral("getDevInfo"));
              co_await std::move(asking);
          } },
        { "search",
          [](Connection c) -> QCoro::Task<> {
              QCoro::Task<NVRControlConnection::SearchResult> searching
                  = c->searchRecordings(1000, 2000, QSet<int> { 1 });
              co_await std::move(searching);
          } },
    };
    for (const auto &[name, request] : rows) {
        SCOPED_TRACE(name);
        FoscamNVRPeer peer;
        VirtualClock clock;
        const Connection connection = runTask(NVRControlConnection::open(
            kLoopback, peer.port(), kUser, kPassword,
            NVRWire::OpenContext { &clock, &keypairs(), &NVRExchangeCoordinator::shared() }));
        // The simulator confirms that exactly one connection is hung before the request goes out.
        ASSERT_EQ(peer.ask(QStringLiteral("hang"), QStringLiteral("HUNG"), QStringLiteral("connections")),
                  QStringLiteral("1"));
        std::optional<QueryingKind> failure;
        // The coroutine is started and not awaited. It records the kind of the querying error only
        // when the request fails.
        [](Request run, Connection c, std::optional<QueryingKind> *out) -> QCoro::Task<> {
            try {
                QCoro::Task<> running = run(c);
                co_await std::move(running);
            } catch (const NVRControlQuerying::QueryingError &e) {
                out->emplace(e.kind());
            }
        }(request, connection, &failure);
        // The virtual clock is advanced, up to 60 s, until the request has failed.
        ASSERT_TRUE(clock.runUntil([&] { return failure.has_value(); }, 60));
        EXPECT_EQ(*failure, QueryingKind::responseTimedOut);
        // At least 15 s of virtual time passed, so the failure came from the request's time limit
        // and not from an early error.
        EXPECT_GE(clock.seconds(), 15.0);
        EXPECT_FALSE(connection->isUsable());
    }
}

TEST(NVRControlConnection, TeardownFailsWaitingRequests)
{
    FoscamNVRPeer peer({ QStringLiteral("silent-query") });
    const Connection connection = openConnection(peer);
    // The connection is retained once, so the single release below drops the last reference.
    ASSERT_TRUE(connection->retainIfUsable());
    bool tornDown = false;
    QObject::connect(connection.get(), &NVRControlConnection::tornDown, [&] { tornDown = true; });
    auto waiting = connection->query(QStringLiteral("getDevInfo"));
    ASSERT_TRUE(peer.waitForLog(logLine("query", "CTRL#1")));
    // Dropping the count to zero tears the connection down while the query is still waiting.
    connection->release();
    EXPECT_FALSE(connection->isUsable());
    EXPECT_TRUE(tornDown);
    // Teardown fails the waiting query as a time-out.
    EXPECT_EQ(queryingFailure([&] { runTask(std::move(waiting)); }), QueryingKind::responseTimedOut);
    // Later requests fail at once with the client's notConnected.
    const auto late
        = failureOf<NVRConnectionError>([&] { runTask(connection->query(QStringLiteral("getDevInfo"))); });
    EXPECT_EQ(late.kind(), NVRConnectionError::Kind::notConnected);
    EXPECT_FALSE(connection->retainIfUsable());
    // After teardown, release still lowers the count, from 0 to -1, without doing anything else.
    connection->release(); // changes only the count
    EXPECT_EQ(connection->refCount(), -1);
}

TEST(NVRControlConnection, ASocketKilledMidQueryKillsTheConnection)
{
    FoscamNVRPeer peer({ QStringLiteral("kill-query") });
    const Connection connection = openConnection(peer);
    EXPECT_EQ(queryingFailure([&] { runTask(connection->query(QStringLiteral("getDevInfo"))); }),
              QueryingKind::responseTimedOut);
    EXPECT_FALSE(connection->isUsable());
}

TEST(NVRControlConnection, TheFifthHeartbeatFailureInARowKills)
{
    FoscamNVRPeer peer;
    const Connection connection = openConnection(peer);
    auto script = std::make_shared<SendScript>();
    // Four failures, then a success that ends the run, then five failures in a row. The connection
    // dies at the fifth, which is also the tenth send, when the script is used up.
    script->outcomes = { false, false, false, false, true, false, false, false, false, false };
    connection->setHeartbeatSenderForTesting(
        [script](QByteArray bytes) { return scriptedSend(script, bytes); });
    // Heartbeats run on the real clock, so each wait allows up to 20 s.
    ASSERT_TRUE(waitUntil([&] { return script->calls >= 5; }, 20s));
    EXPECT_TRUE(connection->isUsable()); // four, then a success
    ASSERT_TRUE(waitUntil([&] { return !connection->isUsable(); }, 20s));
    EXPECT_EQ(script->calls, 10);
}

// ---- the pool ----

TEST(NVRControlConnectionPool, ConcurrentCallersShareOneLogin)
{
    FoscamNVRPeer peer;
    NVRControlConnectionPool pool(context());
    const auto [a, b] = runTask(obtainTwice(&pool, peer.port()));
    // Both callers get the same connection with a count of 2. The simulator saw one exchange and
    // the pool started one login.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(pool.loginsStarted(), 1);
    EXPECT_EQ(peer.check(QStringLiteral("exchanges")), QStringLiteral("1"));

    a->release();
    EXPECT_TRUE(a->isUsable());
    // Releasing the last holder tears the connection down. The pool forgets its entry later, which
    // is why the test waits for it.
    b->release(); // the last holder: torn down and forgotten
    EXPECT_FALSE(a->isUsable());
    ASSERT_TRUE(waitUntil([&] { return !pool.hasEntry(kLoopback, peer.port(), kUser); }));
    const Connection c = runTask(pool.obtain(kLoopback, peer.port(), kUser, kPassword));
    EXPECT_NE(c, a);
    // The new caller needs a second login, because the old connection is gone.
    EXPECT_EQ(pool.loginsStarted(), 2);
    c->release();
    peer.expectNoViolations();
}

TEST(NVRControlConnectionPool, FailedLoginsAreNotCachedAndPasswordsAreChecked)
{
    FoscamNVRPeer peer;
    NVRControlConnectionPool pool(context());
    const auto refused = [&] {
        return failureOf<NVRControlConnection::ConnectionError>(
            [&] { runTask(pool.obtain(kLoopback, peer.port(), kUser, QStringLiteral("wrong"))); });
    };
    // The simulator's refusal reaches the caller as code -1.
    EXPECT_EQ(refused().code(), -1);
    EXPECT_FALSE(pool.hasEntry(kLoopback, peer.port(), kUser));
    EXPECT_EQ(refused().kind(), NVRControlConnection::ConnectionError::Kind::loginFailed);
    // The refused login left no entry, so the second attempt logged in again: 2 logins.
    EXPECT_EQ(pool.loginsStarted(), 2);

    // A caller with another password does not ride on the good login: it logs in itself.
    const Connection good = runTask(pool.obtain(kLoopback, peer.port(), kUser, kPassword));
    EXPECT_EQ(refused().code(), -1);
    // The good login was the third. The refused one beside it made a fourth rather than sharing
    // the good connection.
    EXPECT_EQ(pool.loginsStarted(), 4);
    EXPECT_TRUE(pool.hasEntry(kLoopback, peer.port(), kUser)); // the good entry stays
    const Connection again = runTask(pool.obtain(kLoopback, peer.port(), kUser, kPassword));
    // The same password finds the good entry and gets the same connection.
    EXPECT_EQ(again, good);
    good->release();
    again->release();
}

TEST(NVRControlConnectionPool, ADeadConnectionIsReplaced)
{
    // The kill applies only to the first control connection, so the replacement login can serve
    // queries.
    FoscamNVRPeer peer({ QStringLiteral("kill-query@CTRL#1") });
    NVRControlConnectionPool pool(context());
    const Connection first = runTask(pool.obtain(kLoopback, peer.port(), kUser, kPassword));
    EXPECT_ANY_THROW(runTask(first->query(QStringLiteral("getDevInfo"))));
    EXPECT_FALSE(first->isUsable());
    ASSERT_TRUE(waitUntil([&] { return !pool.hasEntry(kLoopback, peer.port(), kUser); }));
    const Connection second = runTask(pool.obtain(kLoopback, peer.port(), kUser, kPassword));
    EXPECT_NE(second, first);
    EXPECT_EQ(runTask(second->query(QStringLiteral("getDevInfo"))).result, 0);
    first->release();
    second->release();
}

// Callers that joined a login the recorder let time out take that time-out: a login of their
// own would send its handshake into the same silence and wait as long again.
TEST(NVRControlConnectionPool, ALoginTheRecorderLetTimeOutFailsEveryCallerWaitingForIt)
{
    FoscamNVRPeer peer({ QStringLiteral("silence") });
    VirtualClock clock;
    NVRControlConnectionPool pool(
        NVRWire::OpenContext { &clock, &keypairs(), &NVRExchangeCoordinator::shared() });
    std::vector<std::shared_ptr<std::optional<QString>>> outcomes;
    for (int i = 0; i < 3; ++i) {
        outcomes.push_back(std::make_shared<std::optional<QString>>());
        // The three obtains start together, and every one joins the single login the pool started.
        obtainInto(&pool, peer.port(), outcomes.back());
    }
    ASSERT_TRUE(peer.waitForLog(logLine("fault", "CTRL#1")));
    // The clock is moved exactly 15 s, the login exchange's time limit.
    clock.advance(15); // the login's exchange times out, and not a moment more
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &o) { return o->has_value(); });
    })) << "a caller that joined the login still waits";
    EXPECT_TRUE(outcomes[0]->value().startsWith(QStringLiteral("timedOut")))
        << outcomes[0]->value().toStdString();
    for (const auto &outcome : outcomes)
        EXPECT_EQ(outcome->value(), outcomes[0]->value());
    EXPECT_EQ(pool.loginsStarted(), 1);
    // Still exactly 15 s, so no second login started and waited out its own limit.
    EXPECT_EQ(clock.seconds(), 15.0);
    EXPECT_FALSE(pool.hasEntry(kLoopback, peer.port(), kUser));
}

// ---- the control session ----

TEST(NVRControlSession, QueriesPTZAndForwards)
{
    FoscamNVRPeer peer;
    auto session = openSession(peer);
    // The session is ready once the simulator has logged the CGI connection's bind and the control
    // connection's frame.
    ASSERT_TRUE(peer.waitForLog(logLine("bind", "CGI#1")));
    ASSERT_TRUE(peer.waitForLog(logLine("frame", "CTRL#1") + QStringLiteral(", \"command\": \"0x114\"")));

    EXPECT_EQ(runTask(session->cameraInfo(2)).fields.value(QStringLiteral("ipcName")),
              QStringLiteral("Cam 2"));
    EXPECT_EQ(runTask(session->ptz(QStringLiteral("ptzCMD&chnnl=2&value=10007"))).result, 0);
    EXPECT_EQ(runTask(session->ptz(*NVRControlCodec::infraredCommand(QStringLiteral("off"), 3))).result, 0);
    // Three requests numbered from 36 leave the next number at 39.
    EXPECT_EQ(session->nextCorrelation(), 39);

    // A refused query or PTZ command uses a number up; a refused forward does not.
    const auto refused = failureOf<NVRControlSession::ControlError>(
        [&] { runTask(session->query(QStringLiteral("getDevInfo&x=1"))); });
    EXPECT_EQ(refused.userText(), QStringLiteral("Query not allowed: getDevInfo&x=1"));
    EXPECT_EQ(failureOf<NVRControlSession::ControlError>([&] {
                  runTask(session->ptz(QStringLiteral("ptzCMD&chnnl=02&value=10007")));
              }).kind(),
              ControlKind::queryNotInAllowlist);
    // Two refused requests used up 39 and 40.
    EXPECT_EQ(session->nextCorrelation(), 41);
    for (int channel : { 32, -1 })
        EXPECT_EQ(failureOf<NVRControlSession::ControlError>([&] {
                      runTask(session->forward(QStringLiteral("getSystemTime"), channel));
                  }).kind(),
                  ControlKind::queryNotInAllowlist);
    // The refused forwards for channels 32 and -1 drew no numbers, so the counter is still 41.
    EXPECT_EQ(session->nextCorrelation(), 41);

    const auto clock = runTask(session->forward(QStringLiteral("setSystemTime&year=2024&mon=5&day=1"), 2));
    EXPECT_EQ(clock.result, 0);
    EXPECT_EQ(clock.fields.value(QStringLiteral("camera")), QStringLiteral("2"));
    // 2,047 bytes fit the 2,056-byte body; 2,048 do not (and use a number up).
    const QString prefix = QStringLiteral("setSystemTime&ntpServer=");
    EXPECT_EQ(runTask(session->forward(prefix + QString(2047 - prefix.size(), u'a'), 0)).result, 0);
    const auto tooLong = failureOf<NVRControlCodec::CodecError>(
        [&] { runTask(session->forward(prefix + QString(2048 - prefix.size(), u'a'), 0)); });
    EXPECT_EQ(tooLong.kind(), NVRControlCodec::CodecError::Kind::queryTooLong);
    // The forward used 41, the 2,047-byte forward used 42, and the refused one used 43, leaving
    // 44.
    EXPECT_EQ(session->nextCorrelation(), 44);

    session->close();
    // A second close is accepted. After it, requests fail at once with notConnected.
    session->close();
    const auto closed
        = failureOf<NVRConnectionError>([&] { runTask(session->query(QStringLiteral("getDevInfo"))); });
    EXPECT_EQ(closed.kind(), NVRConnectionError::Kind::notConnected);
    peer.expectNoViolations();
}

TEST(NVRControlSession, RequestFaults)
{
    struct Row
    {
        const char *fault;
        bool forward;
        // When codec is set it takes precedence, and the row expects a codec error instead.
        std::optional<QString> text; // none: the request succeeds
        std::optional<NVRControlCodec::CodecError::Kind> codec = std::nullopt;
    };
    const QString late = QStringLiteral("The NVR didn't answer in time.");
    const Row rows[] = {
        { "unrelated-query:63", false, std::nullopt },
        { "unrelated-query:64", false, late },
        { "other-query:2", false, std::nullopt }, // answers on another number are dropped
        { "forward-status:FFFFFFFF", true,
          QStringLiteral("The NVR couldn't pass the command on to the camera (-1).") },
        { "forward-short", true, std::nullopt, NVRControlCodec::CodecError::Kind::invalidXML },
        { "forward-on-cgi", true, std::nullopt }, // an answer on the CGI connection is never seen
        { "unrelated-forward:64", true, late },
    };
    for (const Row &row : rows) {
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        auto session = openSession(peer);
        // Each row sends either a forward to camera 1 or a plain query, as its flag says.
        const auto request = [&] {
            return runTask(row.forward ? session->forward(QStringLiteral("getLedEnableState"), 1)
                                       : session->query(QStringLiteral("getDevInfo")));
        };
        if (row.codec)
            EXPECT_EQ(failureOf<NVRControlCodec::CodecError>(request).kind(), *row.codec) << row.fault;
        else if (row.text)
            EXPECT_EQ(failureOf<NVRControlSession::ControlError>(request).userText(), *row.text) << row.fault;
        else
            EXPECT_EQ(request().result, 0) << row.fault;
        // Each row's session is closed before its simulator goes out of scope.
        session->close();
        peer.expectNoViolations();
    }
}

// Every message the process logs while it lives.
class LogLines
{
public:
    LogLines()
    {
        // The handler is a plain function pointer and cannot capture, so it reaches the list
        // through this static.
        s_lines = &lines;
        // Messages are only collected and are not passed on to the previous handler while this
        // object lives.
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            if (s_lines)
                s_lines->append(text);
        });
    }
    ~LogLines()
    {
        // The previous handler is restored first, and then the pointer is cleared, so no message
        // lands in a list that is about to be destroyed.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QStringList lines;

private:
    static inline QStringList *s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// A user name is half a credential, and logs get pasted into bug reports: the log lines and the
// errors of logins, good and refused, name the recorder, never the account.
TEST(NVRControlLogins, NameTheRecorderNotTheAccount)
{
    // The user name is distinctive, so any trace of it in a log line or error text is found by a
    // plain substring search.
    const QString user = QStringLiteral("night-operator-7f3k");
    FoscamNVRPeer peer({}, { QStringLiteral("--user"), user + u':' + kPassword });
    const QString recorder = QStringLiteral("127.0.0.1:%1").arg(peer.port());
    LogLines log;
    QStringList errors;
    const Connection connection
        = runTask(NVRControlConnection::open(kLoopback, peer.port(), user, kPassword, context()));
    // The session is opened and closed at once, just for the lines it logs.
    runTask(NVRControlSession::open(kLoopback, peer.port(), user, kPassword, context()))->close();
    // Each error must name the recorder by address and port. Its user and log texts are collected
    // for the account check below.
    const auto keep = [&](const Error &error) {
        EXPECT_TRUE(error.context().contains(recorder)) << error.context().toStdString();
        errors << error.userText() << error.logText();
    };
    keep(failureOf<NVRControlConnection::ConnectionError>([&] {
        runTask(NVRControlConnection::open(kLoopback, peer.port(), user, QStringLiteral("wrong"), context()));
    }));
    keep(failureOf<NVRControlSession::ControlError>([&] {
        runTask(NVRControlSession::open(kLoopback, peer.port(), user, QStringLiteral("wrong"), context()));
    }));

    // The plain connection and the session each logged in successfully once, and the session
    // logged one "open" line.
    EXPECT_EQ(log.lines.filter(recorder + QStringLiteral(" logged in")).size(), 1)
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.lines.filter(recorder + QStringLiteral(" open")).size(), 1)
        << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(log.lines.filter(user).isEmpty()) << log.lines.filter(user).join(u'\n').toStdString();
    EXPECT_TRUE(errors.filter(user).isEmpty()) << errors.filter(user).join(u'\n').toStdString();
    peer.expectNoViolations();
}

TEST(NVRControlSession, OpenFaults)
{
    struct Row
    {
        const char *fault;
        QString text;
    };
    const Row rows[] = {
        { "refuse-login:-1", QStringLiteral("The NVR rejected the login (-1).") },
        { "short-login", QStringLiteral("responseTooShort") },
        { "unrelated:32", QStringLiteral("The NVR didn't answer the login.") },
        { "bind-other@CGI", QStringLiteral("The NVR rejected the control connection.") },
    };
    for (const Row &row : rows) {
        FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
        // Any Error is caught, because different faults fail the open with different error types.
        const auto error = failureOf<Error>([&] { openSession(peer); });
        EXPECT_EQ(error.userText(), row.text) << row.fault;
        // Nothing of the attempt stays open.
        EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"closed\", \"conn\": \"CTRL#1\"}")))
            << row.fault;
    }
    // Short keys are retried with a whole new attempt.
    FoscamNVRPeer peer({ QStringLiteral("short-key:2@CTRL") });
    auto session = openSession(peer);
    EXPECT_EQ(runTask(session->query(QStringLiteral("getDevInfo"))).result, 0);
    // The simulator counts four exchanges in all by the time the session serves its query.
    EXPECT_EQ(peer.check(QStringLiteral("exchanges")), QStringLiteral("4"));
}
