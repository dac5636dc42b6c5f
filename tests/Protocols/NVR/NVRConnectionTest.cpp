// The connection client, the key exchange and the opening rule against the recorder
// simulator (tests/peers/foscam_nvr.py).
#include "FoscamNVRPeer.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRLoginClient.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Storage/NVRKeypairCache.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QPointer>

#include <QCoroTimer>

#include <memory>

using namespace daze;
using namespace daze::test;
using Kind = NVRConnectionError::Kind;
using WireKind = NVRWire::WireError::Kind;

namespace {

// Every connection in these tests goes to the simulator on the local host, by address rather than
// by name.
const QString kLoopback = QStringLiteral("127.0.0.1");

// One pair for the whole program, as in the application: the simulator checks that every
// connection of a run sends the same modulus.
NVRKeypairCache &keypairs()
{
    // Allocated on the first call and never deleted. Every test and every connection draws its
    // pair from this one cache, and no destructor runs at exit.
    static auto *cache = new NVRKeypairCache(nullptr);
    return *cache;
}

// What one successful open yields. `client` owns the live connection, `key` is the session key
// from the exchange, and `loginPayload` stays empty when the open skipped the login.
struct Opened
{
    std::unique_ptr<NVRLoginClient> client;
    QByteArray key;
    QByteArray loginPayload;
};

// What a control connection does after its exchange: the sealed login, then the answer.
QCoro::Task<QByteArray> login(QPointer<NVRLoginClient> client, QByteArray key)
{
    // The login request body is sealed with the session key this connection's exchange produced. A
    // key from any other connection would leave the simulator unable to open it.
    co_await client->send(NVRFrame::seal(
        NVRCommand::login, 0,
        NVRLoginCodec::loginRequestBody(QStringLiteral("admin"), QStringLiteral("secret")), key));
    // Up to eight frames are read, and frames with other commands are skipped. Because of this the
    // "unrelated:3" fault, which sends three stray frames before the answer, still logs in. A
    // ninth stray frame would end the login with loginResponseAbsent.
    for (int i = 0; i < 8; ++i) {
        // Each read waits at most 15 s, counted on the clock the client was built with.
        const NVRFrame frame = co_await client->receiveFrame(15s);
        // Only the login answer is opened with the key. The skipped frames are never opened.
        if (frame.command == NVRCommand::loginAnswer)
            co_return frame.openedPayload(key);
    }
    throw NVRWire::WireError::loginResponseAbsent();
}

// The marker travels as a pointer to static text. A QByteArray parameter here, copied from the
// attempt's capture, was released twice under g++ 12 once the retry loop ended (ASan: use after
// free in this frame's teardown); plain values keep clear of it.
QCoro::Task<Opened> openOnce(quint16 port, const char *marker, NVRWire::OpenContext context, bool withLogin,
                             Clock *clientClock)
{
    // The client is created on the clock the caller chose. The pause clock is separate, so a test
    // can move time-outs and retry pauses independently.
    auto client = std::make_unique<NVRLoginClient>(*clientClock);
    // The coroutines below get a QPointer rather than the owning pointer, so they see null if the
    // client is destroyed while they are suspended.
    QPointer<NVRLoginClient> guard(client.get());
    // The static marker text becomes a QByteArray only here, inside this frame, and is gone once
    // the call returns.
    const NVRWire::Exchanged exchanged
        = co_await NVRWire::connectAndExchange(guard, kLoopback, port, QByteArray(marker), context);
    QByteArray payload;
    // Tests that read raw frames afterwards pass withLogin false and get an empty payload.
    if (withLogin)
        payload = co_await login(guard, exchanged.sessionKey);
    // Ownership of the client moves to the caller. The guard keeps tracking the same object.
    co_return Opened { std::move(client), exchanged.sessionKey, payload };
}

// The whole open with the retry rule; pauses on `pauses`, the client's own time-outs on
// `clientClock`.
QCoro::Task<Opened> open(quint16 port, Clock *pauses, bool withLogin = true,
                         NVRExchangeCoordinator *coordinator = &NVRExchangeCoordinator::shared(),
                         const char *marker = NVRWire::kControlMarker, Clock *clientClock = &Clock::system())
{
    // The context bundles the pause clock, the program-wide keypair cache and the exchange
    // coordinator. The shared coordinator is what makes simultaneous opens exchange one at a time
    // in the sixteen-opens test.
    const NVRWire::OpenContext context { pauses, &keypairs(), coordinator };
    // openWithRetry calls the factory once per attempt and pauses on `pauses` between attempts.
    // For example, five short keys then a good one cost exactly 5 × kShortKeyPause, as the
    // short-key test checks.
    co_return co_await NVRWire::openWithRetry<Opened>(
        pauses, [port, context, withLogin, marker, clientClock] {
            return openOnce(port, marker, context, withLogin, clientClock);
        });
}

// Hands `chunk` to the client until `enough` holds or it refuses; what it refused with.
std::optional<NVRConnectionError> sendUntil(NVRLoginClient &client, const std::function<bool()> &enough)
{
    // One 64 KiB block of zeros is reused for every send. With at most 1024 sends, the total is
    // capped at 64 MiB.
    const QByteArray chunk(64 * 1024, '\0');
    // `enough` is checked before each send, so a predicate that already holds sends nothing.
    for (int i = 0; i < 1024 && !enough(); ++i) { // 64 MiB at most
        try {
            // runTask waits until the send completes. A refusal comes out of it as
            // NVRConnectionError.
            runTask(client.send(chunk));
        } catch (const NVRConnectionError &e) {
            return e;
        }
        QCoreApplication::processEvents(); // the socket passes what the system takes
    }
    // nullopt means either `enough` held or the 64 MiB cap was reached with every send taken.
    return std::nullopt;
}

// Records either "a frame" or the failing error's user text. `outcome` must stay valid until it is
// written. The caller keeps it on its stack and waits for it.
QCoro::Task<> receiveInto(NVRLoginClient *client, std::optional<QString> *outcome)
{
    try {
        co_await client->receiveFrame();
        *outcome = QStringLiteral("a frame");
    } catch (const Error &e) {
        *outcome = e.userText();
    }
}

// A time-out or guard ends on the loop turn after its operation finished; give it that turn
// after every test here, or the last test of a run leaves it suspended for LeakSanitizer.
class SettleAfterNVRTests : public ::testing::EmptyTestEventListener
{
    // Runs after every test in the binary, whether it passed or failed.
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        // Matching on the suite name covers NVRConnection and NVRExchangeFaults. Any other suite
        // pays no 20 ms spin.
        if (QByteArray(info.test_suite_name()).contains("NVR"))
            spinFor(20ms);
    }
};
// Evaluated during static initialisation, before any test runs. gtest takes ownership of the
// appended listener. The bool exists only so the lambda runs.
const bool kSettleInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SettleAfterNVRTests);
    return true;
}();

// Returns the caught E. Any other std::exception becomes a runtime_error starting "another error:
// ", and a call that throws nothing becomes "no error". Either way gtest reports an uncaught
// exception, which fails the test. E is caught first, so an E that derives from std::exception is
// still returned.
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
    throw std::runtime_error("no error");
}

} // namespace

TEST(NVRConnection, OpensExchangesAndLogsIn)
{
    FoscamNVRPeer peer;
    ManualClock pauses;
    // The manual pause clock moves only when a retry pauses, so an unchanged reading proves the
    // first attempt succeeded.
    const auto start = pauses.now();
    const Opened opened = runTask(open(peer.port(), &pauses));
    EXPECT_EQ(pauses.now(), start); // no pause
    // The exchange yields a 16-byte session key.
    EXPECT_EQ(opened.key.size(), 16);
    // ASSERT rather than EXPECT, because the field readers below assume a 152-byte answer.
    ASSERT_EQ(opened.loginPayload.size(), 152);
    // These are the simulator's default login answer, read back through the codec's field readers.
    // Camera 3's token stands as one sample of the per-camera tokens.
    EXPECT_EQ(NVRLoginCodec::loginResponseFields(opened.loginPayload).resultCode, 0);
    EXPECT_EQ(NVRLoginCodec::loginResponseFields(opened.loginPayload).cgiBindValue, 0xB1D0u);
    EXPECT_EQ(NVRLoginCodec::playbackToken(opened.loginPayload), 0x5151u);
    EXPECT_EQ(NVRLoginCodec::cameraToken(opened.loginPayload, 3), 0x1003u);
    // A heartbeat: header only, encryption flag set, nothing padded.
    runTask(opened.client->send(NVRFrame::buildHeader(NVRCommand::heartbeat, 0, 0, true, false)));
    // The simulator logs each frame it receives. Seeing command 0x114 on the first control
    // connection shows the header-only heartbeat was accepted as a frame.
    EXPECT_TRUE(peer.waitForLog(
        QStringLiteral("{\"event\": \"frame\", \"conn\": \"CTRL#1\", \"command\": \"0x114\"")));
    // Almost every test ends by asking the simulator whether any wire rule was broken during the
    // run.
    peer.expectNoViolations();
}

// One fault scenario. At most one of `wire` and `connection` is set. When both are empty, the open
// must succeed despite the fault.
struct ExchangeRow
{
    const char *fault;
    // Nothing: the open succeeds.
    std::optional<WireKind> wire;
    std::optional<Kind> connection;
    // Compared only for wire errors. Connection-error rows leave it empty.
    QString text;
};

class NVRExchangeFaults : public ::testing::TestWithParam<ExchangeRow>
{
};

TEST_P(NVRExchangeFaults, EndAsTheRecorderDeserves)
{
    const ExchangeRow &row = GetParam();
    // A fresh simulator per row, started with just this fault.
    FoscamNVRPeer peer({ QString::fromLatin1(row.fault) });
    ManualClock pauses;
    // Exchange only, without login, so each row tests the exchange alone.
    auto run = [&] { runTask(open(peer.port(), &pauses, false)); };
    if (row.wire) {
        const auto error = failureOf<NVRWire::WireError>(run);
        EXPECT_EQ(error.kind(), *row.wire);
        EXPECT_EQ(error.userText(), row.text);
    } else if (row.connection) {
        const auto error = failureOf<NVRConnectionError>(run);
        EXPECT_EQ(error.kind(), *row.connection) << error.userText().toStdString();
    } else {
        // Rows such as version:4, long-key and dribble must be absorbed without an error.
        EXPECT_NO_THROW(run());
    }
    peer.expectNoViolations();
}

// The user text shows the unexpected message code in lower-case hex: fault 52A reports "52a". Both
// empty-answer and nonhex-answer report 515. short-key:6 fails because the retry rule allows six
// attempts and every one gets a short key. With short-key:5 the sixth attempt succeeds.
INSTANTIATE_TEST_SUITE_P(
    Rows, NVRExchangeFaults,
    ::testing::Values(
        ExchangeRow { "answer-cmd:52A",
                      WireKind::unexpectedKeyExchangeResponse,
                      {},
                      QStringLiteral("The NVR answered the secure handshake unexpectedly (message 52a).") },
        ExchangeRow { "version:5",
                      WireKind::unsupportedProtocolVersion,
                      {},
                      QStringLiteral("The NVR uses an unsupported protocol version (5).") },
        ExchangeRow { "version:4", {}, {}, {} },
        ExchangeRow { "empty-answer",
                      WireKind::unexpectedKeyExchangeResponse,
                      {},
                      QStringLiteral("The NVR answered the secure handshake unexpectedly (message 515).") },
        ExchangeRow { "nonhex-answer",
                      WireKind::unexpectedKeyExchangeResponse,
                      {},
                      QStringLiteral("The NVR answered the secure handshake unexpectedly (message 515).") },
        ExchangeRow { "unrelated-first",
                      WireKind::unexpectedKeyExchangeResponse,
                      {},
                      QStringLiteral("The NVR answered the secure handshake unexpectedly (message 507).") },
        ExchangeRow { "short-key:6",
                      WireKind::shortSessionKey,
                      {},
                      QStringLiteral("The NVR's secure handshake kept failing. Try again in a moment.") },
        ExchangeRow { "long-key", {}, {}, {} }, ExchangeRow { "dribble", {}, {}, {} },
        ExchangeRow { "garbage", {}, Kind::malformedFrame, {} },
        ExchangeRow { "oversized", {}, Kind::malformedFrame, {} },
        ExchangeRow { "drop", {}, Kind::connectionFailed, {} }),
    [](const ::testing::TestParamInfo<ExchangeRow> &info) {
        // gtest names allow only letters, digits and underscores, so each other character becomes
        // '_'. For example, "answer-cmd:52A" becomes "answer_cmd_52A".
        std::string name;
        for (const char *c = info.param.fault; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(NVRConnection, ShortKeysAreRetriedAfterPausesUpToSixAttempts)
{
    // The "@CTRL" suffix limits the fault to control connections. Five short keys force five
    // retries before the sixth attempt succeeds.
    FoscamNVRPeer peer({ QStringLiteral("short-key:5@CTRL") });
    ManualClock pauses;
    const auto start = pauses.now();
    const Opened opened = runTask(open(peer.port(), &pauses));
    EXPECT_EQ(NVRLoginCodec::loginResponseFields(opened.loginPayload).resultCode, 0);
    // Exactly one kShortKeyPause per failed attempt, measured on the manual clock.
    EXPECT_EQ(pauses.now() - start, 5 * NVRWire::kShortKeyPause);
    // Six connections, one per attempt, because each retry opens a new connection.
    EXPECT_EQ(peer.check(QStringLiteral("connections")), QStringLiteral("6"));
    peer.expectNoViolations();
}

TEST(NVRConnection, LoginAnswersAreOpenedWithTheConnectionsKey)
{
    // "long-key@CTRL#1" hits only the first control connection. refuse-login:-7 makes the answer
    // carry result -7. wrong-key seals the answer with another key. unrelated:3 sends three stray
    // frames first, within login()'s eight-frame limit.
    for (const char *fault :
         { "long-key", "long-key@CTRL#1", "refuse-login:-7", "wrong-key", "unrelated:3" }) {
        SCOPED_TRACE(fault);
        // A new simulator per fault keeps the violation and connection counts separate.
        FoscamNVRPeer peer({ QString::fromLatin1(fault) });
        ManualClock pauses;
        const Opened opened = runTask(open(peer.port(), &pauses));
        const auto code = NVRLoginCodec::loginResponseFields(opened.loginPayload).resultCode;
        // A refusal still returns an answer, so the open succeeds and only the result code
        // differs.
        if (QByteArray(fault).startsWith("refuse"))
            EXPECT_EQ(code, -7);
        else if (QByteArray(fault) == "wrong-key")
            EXPECT_NE(NVRLoginCodec::playbackToken(opened.loginPayload), 0x5151u); // garbled, not trusted
        else
            EXPECT_EQ(code, 0);
        peer.expectNoViolations();
    }
}

TEST(NVRConnection, SixteenOpensAtOnceExchangeOneAtATimeWithOneModulus)
{
    // The simulator answers each exchange late and logs a violation if a marker arrives
    // while another connection's answer is pending.
    FoscamNVRPeer peer({ QStringLiteral("slow-answer:20") });
    ManualClock pauses;
    std::vector<std::shared_ptr<std::optional<Opened>>> results;
    std::vector<QCoro::Task<>> tasks;
    int failures = 0;
    for (int i = 0; i < 16; ++i) {
        auto slot = std::make_shared<std::optional<Opened>>();
        results.push_back(slot);
        // The lambda captures nothing, and its arguments are copied into the coroutine frame.
        // Nothing depends on the temporary lambda once the call returns, and each task writes only
        // through its own slot and the shared failure counter.
        tasks.push_back([](quint16 port, Clock *clock, std::shared_ptr<std::optional<Opened>> out,
                           int *failed) -> QCoro::Task<> {
            try {
                out->emplace(co_await open(port, clock));
            } catch (...) {
                ++*failed;
            }
        }(peer.port(), &pauses, slot, &failures));
    }
    // The wait ends once every task has either stored its result or counted a failure, within 30
    // s.
    ASSERT_TRUE(waitUntil(
        [&] {
            return failures
                + std::count_if(results.begin(), results.end(), [](auto &r) { return r->has_value(); })
                == 16;
        },
        30s));
    EXPECT_EQ(failures, 0);
    // One exchange per open, none repeated.
    EXPECT_EQ(peer.check(QStringLiteral("exchanges")), QStringLiteral("16"));
    // One modulus across all sixteen, because every open draws its pair from the single keypairs()
    // cache.
    EXPECT_EQ(peer.check(QStringLiteral("moduli")), QStringLiteral("1"));
    peer.expectNoViolations();
}

TEST(NVRConnection, EndOfStreamHandsOutWhatCameThenFails)
{
    // The simulator sends two frames and then ends the stream.
    FoscamNVRPeer peer({ QStringLiteral("fin-after:2") });
    ManualClock pauses;
    const Opened opened = runTask(open(peer.port(), &pauses, false));
    auto *client = opened.client.get();
    // Frames already received are handed out before the end of the stream is reported.
    EXPECT_EQ(runTask(client->receiveFrame()).command, 0x514);
    EXPECT_EQ(runTask(client->receiveFrame()).command, 0x514);
    // The failure repeats: every receive after the end fails the same way.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(failureOf<NVRConnectionError>([&] { runTask(client->receiveFrame()); }).kind(),
                  Kind::connectionFailed);
    peer.expectNoViolations();
}

TEST(NVRConnection, AnUnreadableHeaderFailsEveryReceiveAndCloses)
{
    FoscamNVRPeer peer;
    ManualClock pauses;
    const Opened opened = runTask(open(peer.port(), &pauses, false));
    auto *client = opened.client.get();
    // A normal frame first shows the connection works before the bad bytes arrive.
    peer.command(QStringLiteral("send CTRL#1 514 01020304"));
    EXPECT_EQ(runTask(client->receiveFrame()).body, QByteArray::fromHex("01020304"));
    // Sixteen bytes that are no header: nothing after them can be found again.
    peer.command(QStringLiteral("raw CTRL#1 ") + QString::fromLatin1(QByteArray(16, 'g').toHex()));
    // Both receives fail with the same kind and text, so the unreadable header stays the answer
    // for every later receive.
    for (int i = 0; i < 2; ++i) {
        const auto error = failureOf<NVRConnectionError>([&] { runTask(client->receiveFrame()); });
        EXPECT_EQ(error.kind(), Kind::malformedFrame);
        EXPECT_EQ(error.userText(), QStringLiteral("malformedFrame(invalidMagic)"));
    }
    // The client closes the socket after the bad header, and the simulator logs the close.
    EXPECT_TRUE(peer.waitForLog(QStringLiteral("{\"event\": \"closed\", \"conn\": \"CTRL#1\"")));
    peer.expectNoViolations();
}

TEST(NVRConnection, CloseEndsAWaitingReceiveAndLaterSends)
{
    FoscamNVRPeer peer;
    ManualClock pauses;
    Opened opened = runTask(open(peer.port(), &pauses, false));
    NVRLoginClient *client = opened.client.get();
    // Written by the waiting coroutine and polled by waitUntil below.
    std::optional<Kind> ended;
    auto waiting = [](NVRLoginClient *c, std::optional<Kind> *out) -> QCoro::Task<> {
        try {
            co_await c->receiveFrame();
        } catch (const NVRConnectionError &e) {
            *out = e.kind();
        }
    }(client, &ended);
    // The receive has nothing to read, so after 50 ms it must still be pending.
    spinFor(50ms);
    EXPECT_FALSE(ended);
    client->close();
    // A second close is allowed and changes nothing.
    client->close();
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    // Closing ends the pending receive with notConnected rather than leaving it suspended.
    EXPECT_EQ(*ended, Kind::notConnected);
    // After close, sends and receives fail at once with the same kind.
    EXPECT_EQ(failureOf<NVRConnectionError>([&] { runTask(client->send("x")); }).kind(), Kind::notConnected);
    EXPECT_EQ(failureOf<NVRConnectionError>([&] { runTask(client->receiveFrame()); }).kind(),
              Kind::notConnected);
    peer.expectNoViolations();
}

TEST(NVRConnection, ConnectFailsForRefusedPortsAndBadHosts)
{
    NVRLoginClient refused(Clock::system());
    // Taken from a simulator whose object goes out of scope at the end of the block, before the
    // connect is tried.
    quint16 closedPort = 0;
    {
        FoscamNVRPeer peer;
        closedPort = peer.port();
    }
    EXPECT_EQ(failureOf<NVRConnectionError>([&] { runTask(refused.connect(kLoopback, closedPort)); }).kind(),
              Kind::connectionFailed);
    NVRLoginClient badHost(Clock::system());
    // A host name with a space and CR LF is refused as connectionFailed.
    EXPECT_EQ(failureOf<NVRConnectionError>([&] {
                  runTask(badHost.connect(QStringLiteral("evil host\r\n"), 80));
              }).kind(),
              Kind::connectionFailed);
    NVRLoginClient never(Clock::system());
    never.close(); // closing a client that never connected is fine
    // Sending on a client that never connected fails with notConnected, not connectionFailed.
    EXPECT_EQ(failureOf<NVRConnectionError>([&] { runTask(never.send("x")); }).kind(), Kind::notConnected);
}

// Time-outs on the virtual clock: a receive waits for its time-out and no longer, and a
// time-out armed for one receive never fails the next.
TEST(NVRConnection, ReceiveTimesOutOnTheClockAndALaterFrameStillArrives)
{
    // "silence" makes the simulator never answer the exchange, so only the time-out can end it.
    FoscamNVRPeer peer({ QStringLiteral("silence") });
    VirtualClock clock;
    NVRLoginClient client(clock);
    // Connected by hand, without openWithRetry, so a time-out is not retried and reaches `outcome`
    // directly.
    runTask(client.connect(kLoopback, peer.port()));
    const auto pair = runTask(keypairs().keypair(false));
    std::optional<QString> outcome;
    auto exchange
        = [](NVRLoginClient *c, NVRCrypto::KeyPair p, std::optional<QString> *out) -> QCoro::Task<> {
        try {
            co_await NVRWire::performKeyExchange(c, NVRWire::kControlMarker, p);
            *out = QStringLiteral("exchanged");
        } catch (const Error &e) {
            *out = e.userText();
        }
    }(&client, pair, &outcome);
    // Time is moved only after the simulator has seen the marker, so the time-out is already
    // armed.
    ASSERT_TRUE(peer.waitForLog(
        QStringLiteral("{\"event\": \"fault\", \"conn\": \"CTRL#1\", \"kind\": \"silence\"")));
    // 14.9 s is under the 15 s limit. The 20 ms spin lets any wrongly fired time-out deliver its
    // result.
    clock.advance(14.9);
    spinFor(20ms);
    EXPECT_FALSE(outcome);
    // 14.9 + 0.2 = 15.1 s passes the limit, so the exchange ends with timedOut.
    clock.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, QStringLiteral("timedOut"));

    // The frame that comes late goes to the next receive; the old time-out is gone.
    std::optional<NVRFrame> late;
    auto next = [](NVRLoginClient *c, std::optional<NVRFrame> *out) -> QCoro::Task<> {
        out->emplace(co_await c->receiveFrame(std::chrono::milliseconds(15s)));
    }(&client, &late);
    // One second on the new receive's own 15 s limit. The frame sent next must arrive without any
    // time-out firing.
    clock.advance(1);
    peer.command(QStringLiteral("send CTRL#1 514 0a0b"));
    ASSERT_TRUE(waitUntil([&] { return late.has_value(); }));
    EXPECT_EQ(late->body, QByteArray::fromHex("0a0b"));
    // Closed before the check so the simulator sees an orderly end.
    client.close();
    peer.expectNoViolations();
}

TEST(NVRConnection, AFloodStopsTheReaderAndEveryFrameStillArrivesInOrder)
{
    // "flood" makes the simulator write frames until the client stops reading and the socket
    // blocks.
    FoscamNVRPeer peer({ QStringLiteral("flood") });
    ManualClock pauses;
    Opened opened = runTask(open(peer.port(), &pauses, false));
    NVRLoginClient *client = opened.client.get();
    const auto blocked = peer.waitForLog(QStringLiteral("{\"event\": \"flood-blocked\""), 60s);
    ASSERT_TRUE(blocked);
    // The reader has paused, which is what made the simulator block.
    EXPECT_TRUE(client->isReadingSuspended());
    // Reading stops after the read that crossed kStopThreshold, so the buffer holds at least the
    // threshold and at most one extra kReadChunk.
    EXPECT_GE(client->bufferedBytes(), NVRFrameAccumulator::kStopThreshold);
    EXPECT_LE(client->bufferedBytes(), NVRFrameAccumulator::kStopThreshold + NVRFrameAccumulator::kReadChunk);
    // The frame count is taken from the simulator's JSON log, from after "frames": up to the next
    // comma.
    const int sent = blocked->section(QStringLiteral("\"frames\": "), 1).section(u',', 0, 0).toInt();
    ASSERT_GT(sent, 0);
    for (int i = 0; i < sent; ++i) {
        const NVRFrame frame = runTask(client->receiveFrame(std::chrono::milliseconds(15s)));
        // The first four bytes are compared with i's bytes as they lie in memory, so frame i must
        // carry its index in this machine's byte order. Any loss or reordering fails at the first
        // gap.
        ASSERT_EQ(frame.body.left(4), QByteArray::fromRawData(reinterpret_cast<const char *>(&i), 4)) << i;
        // While draining, the buffer never grows past the same bound, so reading resumes only as
        // space frees up.
        EXPECT_LE(client->bufferedBytes(),
                  NVRFrameAccumulator::kStopThreshold + NVRFrameAccumulator::kReadChunk);
    }
    peer.expectNoViolations();
}

// A recorder that hangs while its kernel lives on takes what fits in the system's buffers and
// then nothing. The client does not buffer the rest without end: past its bound the connection
// fails, and so does reading.
TEST(NVRConnection, APeerThatStopsReadingFailsTheConnectionAtTheWriteBound)
{
    FoscamNVRPeer peer;
    ManualClock pauses;
    Opened opened = runTask(open(peer.port(), &pauses));
    // "hang" makes the simulator stop reading while the connection stays open. HUNG reports one
    // connection, the one just opened.
    ASSERT_EQ(peer.ask(QStringLiteral("hang"), QStringLiteral("HUNG"), QStringLiteral("connections")),
              QStringLiteral("1"));
    // The predicate never holds, so sending goes on until the client refuses or 64 MiB has gone
    // out.
    const std::optional<NVRConnectionError> refused = sendUntil(*opened.client, [] { return false; });
    ASSERT_TRUE(refused) << "64 MiB taken";
    EXPECT_EQ(refused->kind(), Kind::connectionFailed);
    // The refusal names the stall in its detail, beyond the bare kind.
    EXPECT_TRUE(refused->detail().startsWith(QStringLiteral("the NVR stopped taking data")))
        << refused->detail().toStdString();
    // The client's own backlog stays within WriteBacklog::kLimit even when the peer takes nothing.
    EXPECT_LE(opened.client->unsentBytes(), WriteBacklog::kLimit);
    const auto reading = failureOf<NVRConnectionError>([&] { runTask(opened.client->receiveFrame()); });
    // Reading fails with the same text, so the write failure ends the whole connection.
    EXPECT_EQ(reading.userText(), refused->userText());
}

// Bytes that wait and are not taken for the stall limit fail the connection, on the client's
// own clock, though they are well under the size bound.
TEST(NVRConnection, ABacklogThatDoesNotDrainFailsTheConnection)
{
    FoscamNVRPeer peer;
    ManualClock pauses;
    // The client runs on this virtual clock. Its stall limit can pass without real waiting, while
    // pauses stay on the manual clock.
    VirtualClock clock;
    Opened opened = runTask(
        open(peer.port(), &pauses, true, &NVRExchangeCoordinator::shared(), NVRWire::kControlMarker, &clock));
    ASSERT_EQ(peer.ask(QStringLiteral("hang"), QStringLiteral("HUNG"), QStringLiteral("connections")),
              QStringLiteral("1"));
    // Until the system's buffers are full and the client holds the rest.
    ASSERT_FALSE(sendUntil(*opened.client, [&] { return opened.client->unsentBytes() > 0; }));
    ASSERT_GT(opened.client->unsentBytes(), 0);
    std::optional<QString> outcome;
    // A pending receive gives the failure a place to surface as text.
    receiveInto(opened.client.get(), &outcome);
    // Advances the virtual clock until the receive ends, giving up at 300 on that clock.
    ASSERT_TRUE(clock.runUntil([&] { return outcome.has_value(); }, 300));
    // The backlog has not moved for 15 s on the client's clock, so the connection fails with
    // connectionFailed.
    EXPECT_TRUE(outcome->startsWith(QStringLiteral("connectionFailed(the NVR took nothing for 15 s")))
        << outcome->toStdString();
}
