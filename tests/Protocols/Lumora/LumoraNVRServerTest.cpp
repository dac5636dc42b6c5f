// The Lumora NVR client against the simulator (tests/peers/lumora_nvr.py) over real TLS sockets:
// the pin, the certificate capture, the API's answers and the line stream.
#include "Base/Clock.h"
#include "Net/CertificateFingerprint.h"
#include "Net/TestCertificates.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>

using namespace daze;
using namespace std::chrono_literals;
using Kind = LumoraNVRError::Kind;

namespace {

// One simulator: its port, fingerprints and certificate files, and its control line.
struct Simulator
{
    // The running simulator; its ready, OK, REPORT and CLOSED lines are all read through it.
    test::PeerProcess peer;
    // Stays 0 until start reads a usable port, and start reports failure while it is 0.
    quint16 port = 0;
    QString host;
    // Fingerprints of the two certificates the simulator can present: A by default and B after a
    // "serve_b" control, as the cert field of the CLOSED lines confirms.
    QString fingerprintA;
    QString fingerprintB;

    // Launches the script with the system Python, passing the listen host and any extra flags, and
    // waits for its ready line. The port and both fingerprints are read from that line, so a
    // missing line or an unparsable port, which toUInt turns into 0, makes start return false.
    bool start(QStringList extra = {}, const QString &listenHost = QStringLiteral("127.0.0.1"))
    {
        const auto ready = peer.start(test::systemPython(),
                                      QStringList { test::peerScript(QStringLiteral("lumora_nvr.py")),
                                                    QStringLiteral("--host"), listenHost }
                                          + extra);
        if (!ready)
            return false;
        host = listenHost;
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprintA = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        fingerprintB = test::PeerProcess::field(*ready, QStringLiteral("fingerprint_b"));
        return port != 0;
    }

    // Sends one control line and waits for its "OK".
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        // An ASSERT inside this void helper returns only from the helper; the failure is recorded,
        // but the calling test keeps running.
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }

    // Asks for a report and returns one field of it. With no REPORT line the result is empty,
    // which errors() and nextConnection() turn into 0 and 1.
    QString report(const QString &key)
    {
        peer.process().write("{\"report\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("REPORT"));
        return line ? test::PeerProcess::field(*line, key) : QString();
    }
    // How many requests broke the API so far.
    int errors() { return report(QStringLiteral("errors")).toInt(); }
    // The number the simulator gives the next connection it accepts.
    int nextConnection() { return report(QStringLiteral("connections")).toInt() + 1; }
    // The line a connection left when it closed (connections of earlier tests close late too).
    std::optional<QString> closed(int connection, std::chrono::milliseconds timeout = 10s)
    {
        // The trailing blank keeps the prefix "conn=1 " from matching the line of connection 12.
        return peer.waitForLine(QStringLiteral("CLOSED conn=%1 ").arg(connection), timeout);
    }
};

// Runs a task that is expected to throw and hands back its LumoraNVRError. Success or an exception
// of another type is recorded as a test failure, and both of those paths then return
// malformedResponse. The 40 second limit must outlast any idle timeout a test waits for.
template<typename T>
LumoraNVRError failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 40s);
    } catch (const LumoraNVRError &error) {
        return error;
    } catch (const std::exception &other) {
        ADD_FAILURE() << "unexpected failure: " << other.what();
        return LumoraNVRError::malformedResponse();
    }
    ADD_FAILURE() << "no failure";
    return LumoraNVRError::malformedResponse();
}

class LumoraNVRServerTest : public ::testing::Test
{
protected:
    // One simulator serves every test of this fixture; it is kept on the heap between the two
    // suite hooks so it outlives each test's fixture object.
    static void SetUpTestSuite()
    {
        s_simulator = new Simulator;
        ASSERT_TRUE(s_simulator->start()) << s_simulator->peer.errorOutput().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete s_simulator;
        s_simulator = nullptr;
    }
    // Clearing resets anything an earlier test scripted. The error count taken here is the
    // baseline TearDown compares against, so only this test's broken requests count.
    void SetUp() override
    {
        ASSERT_TRUE(s_simulator);
        sim().control(R"({"clear": true})");
        m_errorsBefore = sim().errors();
    }
    void TearDown() override
    {
        EXPECT_EQ(sim().errors(), m_errorsBefore) << "the simulator saw broken requests";
        // Drops the fixture's reference to this test's transport before the event loop turn below.
        m_transport.reset();
        // Cancelled transfer timers end on the next turn of the event loop.
        test::spinFor(20ms);
    }

    static Simulator &sim() { return *s_simulator; }

    // A client over a transport of its own (a fresh mismatch flag), pinned to A.
    LumoraNVRAPI client(std::optional<QString> token = QStringLiteral("device-token"))
    {
        // Every client of one test shares m_transport, so handshakes() and sawMismatch() cover all
        // of them together.
        return LumoraNVRAPI(sim().host, sim().port, std::move(token), m_transport);
    }

    // gtest constructs each fixture after SetUpTestSuite, so fingerprint A is already known here;
    // without a simulator the pin is empty.
    std::shared_ptr<PinnedHTTPSTransport> m_transport = std::make_shared<PinnedHTTPSTransport>(
        s_simulator ? s_simulator->fingerprintA : QString(), Clock::system());
    int m_errorsBefore = 0;
    static inline Simulator *s_simulator = nullptr;
};

// A fixed UTC day used as the query window for recordings and events.
const QDateTime kDay = QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);

TEST_F(LumoraNVRServerTest, ThePinnedServerAnswersEveryReadOverOneConnection)
{
    const LumoraNVRAPI api = client();
    const LumoraNVRAPI::Info info = test::runTask(api.info());
    EXPECT_EQ(info.version, QStringLiteral("1.4.2"));
    EXPECT_EQ(info.rtspsPort, 8322);
    EXPECT_TRUE(CertificateFingerprint::matches(info.tlsFingerprint.value_or(QString()), sim().fingerprintA));

    const QList<LumoraNVRAPI::Camera> cameras = test::runTask(api.cameras());
    QStringList ids;
    for (const auto &camera : cameras)
        ids << camera.id;
    // The camera list keeps the simulator's order, including the id with a slash.
    EXPECT_EQ(ids, (QStringList { "cam1", "yard/2", "cam3", "odd" }));
    EXPECT_EQ(cameras[0].state, QStringLiteral("recording"));
    EXPECT_EQ(cameras[0].codecs, (QStringList { "h265", "aac" }));
    EXPECT_TRUE(cameras[1].hasSubStream);
    EXPECT_FALSE(cameras[2].hasSubStream); // its "streams" list decides over "sub_url"

    const auto spans = test::runTask(
        api.recordings(QStringLiteral("cam1"), QStringLiteral("main"), kDay, kDay.addDays(1)));
    // The main stream on that day yields 24 spans, the first running from 00:00 to 00:50.
    ASSERT_EQ(spans.size(), 24);
    EXPECT_EQ(spans[0], (LumoraNVRAPI::Span { kDay, kDay.addSecs(50 * 60) }));
    const auto subSpans = test::runTask(
        api.recordings(QStringLiteral("cam1"), QStringLiteral("sub"), kDay, kDay.addSecs(3600)));
    // The sub stream, asked for the first hour only, yields one span that ends at 00:40.
    ASSERT_EQ(subSpans.size(), 1);
    EXPECT_EQ(subSpans[0].end, kDay.addSecs(40 * 60));

    // An identifier holding "/" reaches its own camera.
    const auto events = test::runTask(
        api.events(QStringLiteral("yard/2"), kDay.addSecs(12 * 3600), kDay.addSecs(13 * 3600)));
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0].start, kDay.addSecs(12 * 3600).addMSecs(500));
    EXPECT_EQ(events[0].end, kDay.addSecs(12 * 3600 + 30));
    // Event ids are the whole seconds since the epoch of the event's start: the start 12:00:00.500
    // gives the id of 12:00:00, with the half second dropped.
    EXPECT_EQ(events[0].id, kDay.addSecs(12 * 3600).toSecsSinceEpoch());

    const auto odd = test::runTask(api.events(QStringLiteral("odd"), kDay, kDay.addDays(1)));
    EXPECT_EQ(odd.size(), 5);
    EXPECT_EQ(
        test::runTask(api.recordings(QStringLiteral("odd"), QStringLiteral("main"), kDay, kDay.addDays(1)))
            .size(),
        3);

    // The snapshot is fetched by that id. FF D8 and FF D9 are the JPEG start and end markers, and
    // the size is printed on failure.
    const QByteArray jpeg = test::runTask(api.snapshot(QStringLiteral("cam1"), events[0].id));
    EXPECT_TRUE(jpeg.startsWith("\xff\xd8") && jpeg.endsWith("\xff\xd9")) << jpeg.size();
    // An id with no snapshot fails, and the simulator's refusal becomes this user text.
    EXPECT_EQ(failureOf(api.snapshot(QStringLiteral("cam1"), 1)).userText(),
              QStringLiteral("No snapshot for this event."));
    // An unknown camera is a refusal that carries the status and the server's error text.
    EXPECT_EQ(failureOf(api.events(QStringLiteral("nobody"), kDay, kDay)),
              LumoraNVRError::refused(404, QStringLiteral("no such camera")));

    // Keep-alive: every request of this test went over the one handshake.
    EXPECT_EQ(m_transport->handshakes(), 1);
    EXPECT_FALSE(m_transport->sawMismatch());
}

TEST_F(LumoraNVRServerTest, SharedTransportsAreOnePerFingerprint)
{
    // Pins are normalised before lookup, with colons dropped and letters upper-cased. So
    // "aa:bb:cc" and "AABBCC" share one transport, while a pin that differs by one digit gets
    // another.
    const auto a = PinnedHTTPSTransport::shared(QStringLiteral("aa:bb:cc"));
    EXPECT_EQ(a, PinnedHTTPSTransport::shared(QStringLiteral("AABBCC")));
    EXPECT_EQ(a->pin(), QStringLiteral("AABBCC"));
    EXPECT_NE(a, PinnedHTTPSTransport::shared(QStringLiteral("AABBCD")));
    // Given a fingerprint instead of a transport, the API takes the shared transport for that pin,
    // even from a lower-cased spelling.
    const LumoraNVRAPI api(sim().host, sim().port, QStringLiteral("device-token"),
                           sim().fingerprintA.toLower());
    EXPECT_EQ(api.transport, PinnedHTTPSTransport::shared(sim().fingerprintA));
    EXPECT_EQ(test::runTask(api.info()).rtspsPort, 8322);
}

TEST_F(LumoraNVRServerTest, AnotherCertificateIsRefusedBeforeAByteAndTheNextMatchClearsIt)
{
    sim().control(R"({"serve_b": true})");
    // Read before the request, so this number names the connection the client is about to open.
    const int connection = sim().nextConnection();
    const LumoraNVRAPI api = client();
    const LumoraNVRError error
        = failureOf(api.recordings(QStringLiteral("cam1"), QStringLiteral("main"), kDay, kDay));
    EXPECT_EQ(error.kind(), Kind::certificateChanged);
    EXPECT_TRUE(m_transport->sawMismatch());
    // The connection that showed B got nothing: no request line, no bearer token.
    const auto closed = sim().closed(connection);
    ASSERT_TRUE(closed);
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("cert")), QStringLiteral("B"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("requests")), QStringLiteral("0"));

    sim().control(R"({"serve_b": false})");
    // Once A is served again, the next request on the same transport succeeds and clears the
    // mismatch flag.
    EXPECT_EQ(test::runTask(api.info()).rtspsPort, 8322);
    EXPECT_FALSE(m_transport->sawMismatch());
}

// A server whose certificate a CA issued (the chain's errors name the intermediate, not the
// leaf): requests go through on the leaf's pin; another leaf under the same CA gets nothing.
TEST(LumoraNVRServerCASigned, RequestsHoldToTheLeafWhoeverSignedIt)
{
    // A simulator of its own, started with --ca-signed, outside the shared fixture.
    Simulator sim;
    ASSERT_TRUE(sim.start({ QStringLiteral("--ca-signed") })) << sim.peer.errorOutput().toStdString();
    const auto transport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprintA, Clock::system());
    const LumoraNVRAPI api(sim.host, sim.port, QStringLiteral("device-token"), transport);
    EXPECT_EQ(test::runTask(api.info(), 40s).rtspsPort, 8322);

    sim.control(R"({"serve_b": true})");
    const int connection = sim.nextConnection();
    // A transport of its own: a connection of its own, not the one A opened.
    const LumoraNVRAPI again(sim.host, sim.port, QStringLiteral("device-token"),
                             std::make_shared<PinnedHTTPSTransport>(sim.fingerprintA, Clock::system()));
    EXPECT_EQ(failureOf(again.info()).kind(), Kind::certificateChanged);
    const auto closed = sim.closed(connection);
    ASSERT_TRUE(closed);
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("cert")), QStringLiteral("B"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    // B is refused before anything is sent, so the simulator has no broken request to count.
    EXPECT_EQ(sim.errors(), 0);
    // Gives cancelled transfer timers their turn of the event loop, as TearDown does for the
    // fixture.
    test::spinFor(20ms);
}

// An empty pin matches no certificate, so even the genuine A is refused as a changed certificate.
TEST_F(LumoraNVRServerTest, AnEmptyPinTrustsNothing)
{
    const LumoraNVRAPI api(sim().host, sim().port, std::nullopt,
                           std::make_shared<PinnedHTTPSTransport>(QString(), Clock::system()));
    EXPECT_EQ(failureOf(api.info()).kind(), Kind::certificateChanged);
}

TEST_F(LumoraNVRServerTest, AManInTheMiddleOnOneConnectionGetsNothingWhileTheOthersGoOn)
{
    // nextConnection() numbers the first of the three connections opened below, so adding 1 picks
    // the second. With 5 connections already reported, for example, connection 7 is told to show
    // B.
    const int next = sim().nextConnection() + 1;
    sim().control(QStringLiteral(R"({"b_on_connection": %1})").arg(next).toUtf8());

    // Three requests at once open three connections; the second shows B.
    const LumoraNVRAPI api = client();
    // Each slot starts as monostate and becomes an Info or an error once its request ends; the
    // shared_ptr keeps the vector alive in every coroutine frame.
    auto state
        = std::make_shared<std::vector<std::variant<std::monostate, LumoraNVRAPI::Info, LumoraNVRError>>>(3);
    // The lambda captures nothing and takes the client, the results and the index by value. Each
    // coroutine frame therefore holds its own copies, and none of them points into the lambda
    // object or the loop.
    auto run =
        [](LumoraNVRAPI client,
           std::shared_ptr<std::vector<std::variant<std::monostate, LumoraNVRAPI::Info, LumoraNVRError>>> out,
           int index) -> QCoro::Task<> {
        try {
            (*out)[index] = co_await client.info();
        } catch (const LumoraNVRError &error) {
            (*out)[index] = error;
        }
    };
    // All three calls are started before any waiting, so the three requests are in flight at once;
    // the returned tasks are not kept.
    for (int i = 0; i < 3; ++i)
        run(api, state, i);
    // Spins until every slot has left monostate, for at most 30 seconds.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return std::none_of(state->begin(), state->end(),
                                [](const auto &r) { return std::holds_alternative<std::monostate>(r); });
        },
        30s));
    int refused = 0;
    for (const auto &result : *state) {
        if (const auto *error = std::get_if<LumoraNVRError>(&result)) {
            EXPECT_EQ(error->kind(), Kind::certificateChanged);
            ++refused;
        }
    }
    // Which requests Qt queues behind the refused handshake (and fails with it) depends on how
    // the connections were scheduled, so only the refusal itself is certain here; that the others
    // go on is shown by the request after it.
    EXPECT_GE(refused, 1);
    const auto closed = sim().closed(next);
    ASSERT_TRUE(closed);
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("cert")), QStringLiteral("B"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    // Later requests go on over the connections that showed A.
    EXPECT_EQ(test::runTask(api.info()).rtspsPort, 8322);
}

// Each scripted answer applies once ("times": 1). A JSON error text is capitalised and gets a full
// stop, and a body without one gives "The NVR answered <status>.". A 401 is unauthorized even when
// the body is HTML, and a 200 that is no JSON is malformed.
TEST_F(LumoraNVRServerTest, StatusesAreAnswersWithThePartsTexts)
{
    const LumoraNVRAPI api = client();
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/info", "status": 500, "format": "json", "error": "disk full", "times": 1}})");
    EXPECT_EQ(failureOf(api.info()).userText(), QStringLiteral("Disk full."));
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/info", "status": 500, "format": "html", "times": 1}})");
    EXPECT_EQ(failureOf(api.info()).userText(), QStringLiteral("The NVR answered 500."));
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/info", "status": 403, "format": "json", "error": "forbidden", "times": 1}})");
    EXPECT_EQ(failureOf(api.info()).userText(), QStringLiteral("Forbidden."));
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/cameras", "status": 401, "format": "html", "times": 1}})");
    EXPECT_EQ(failureOf(api.cameras()).kind(), Kind::unauthorized);
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/cameras", "status": 200, "format": "html", "times": 1}})");
    EXPECT_EQ(failureOf(api.cameras()).kind(), Kind::malformedResponse);
    // A redirect is reported, never followed.
    sim().control(
        R"({"answer": {"method": "GET", "path": "/api/v1/info", "status": 302, "format": "text", "times": 1}})");
    EXPECT_EQ(failureOf(api.info()).userText(), QStringLiteral("The NVR answered 302."));
    // All these refusals, the redirect included, came over the test's single connection.
    EXPECT_EQ(m_transport->handshakes(), 1);
}

TEST_F(LumoraNVRServerTest, BrokenBodiesFailAndTheClientGoesOn)
{
    const LumoraNVRAPI api = client();
    // One broken-body mode of the simulator, with the kind of error it must produce.
    struct Row
    {
        const char *mode;
        Kind kind;
    };
    // A body that is no JSON or is too large is malformed; a body cut short or a dropped
    // connection is unreachable.
    for (const Row &row :
         { Row { "nonjson", Kind::malformedResponse }, Row { "huge", Kind::malformedResponse },
           Row { "truncate", Kind::unreachable }, Row { "drop", Kind::unreachable } }) {
        SCOPED_TRACE(row.mode);
        sim().control(
            QStringLiteral(R"({"body": {"method": "GET", "path": "/api/v1/cameras", "mode": "%1"}})")
                .arg(QLatin1String(row.mode))
                .toUtf8());
        const LumoraNVRError error = failureOf(api.cameras());
        EXPECT_EQ(error.kind(), row.kind) << error.what();
        // Qt resends a request whose reused connection closed without a byte of answer, so a
        // dropped one is dropped every time until here.
        sim().control(R"({"clear": true})");
        // After clearing, the same API reads all four cameras, so a broken body leaves the client
        // usable.
        EXPECT_EQ(test::runTask(api.cameras()).size(), 4);
    }
}

// The stalled answer must fail with exactly unreachable("timed out"), and this passes only while
// failureOf's 40 seconds outlast the idle limit.
TEST_F(LumoraNVRServerTest, AStalledAnswerEndsAtTheIdleLimit)
{
    sim().control(R"({"body": {"method": "GET", "path": "/api/v1/cameras", "mode": "stall", "times": 1}})");
    const LumoraNVRError error = failureOf(client().cameras());
    EXPECT_EQ(error, LumoraNVRError::unreachable(QStringLiteral("timed out")));
}

// A wrong password is unauthorized, and the right one gives a session token with its role. The
// simulator announces by name the device token made with that session. The token keeps working
// after logout ends the session and stops only when the simulator revokes it.
TEST_F(LumoraNVRServerTest, AddingARecorderMakesADeviceTokenThatOutlivesTheSession)
{
    const LumoraNVRAPI anonymous = client(std::nullopt);
    EXPECT_EQ(failureOf(anonymous.login(QStringLiteral("admin"), QStringLiteral("wrong"))).kind(),
              Kind::unauthorized);
    const LumoraNVRAPI::Login login
        = test::runTask(anonymous.login(QStringLiteral("admin"), QStringLiteral("secret")));
    EXPECT_EQ(login.role, QStringLiteral("admin"));
    EXPECT_FALSE(login.mustChangePassword);

    LumoraNVRAPI session = client(login.token);
    EXPECT_EQ(test::runTask(session.cameras()).size(), 4);
    const QString device = test::runTask(session.createToken(LumoraNVRAPI::deviceTokenName()));
    EXPECT_FALSE(device.isEmpty());
    ASSERT_TRUE(sim().peer.waitForLine(QStringLiteral("TOKEN name=Lumora-DAZE on ")));
    test::runTask(session.logout());
    EXPECT_EQ(failureOf(session.cameras()).kind(), Kind::unauthorized);
    test::runTask(session.logout()); // never fails

    const LumoraNVRAPI devices = client(device);
    EXPECT_EQ(test::runTask(devices.events(QStringLiteral("cam1"), kDay, kDay.addSecs(3600))).size(), 4);
    sim().control(QStringLiteral(R"({"revoke": "%1"})").arg(device).toUtf8());
    // After the revoke control the device token is unauthorized, even for an empty window.
    EXPECT_EQ(failureOf(devices.events(QStringLiteral("cam1"), kDay, kDay)).kind(), Kind::unauthorized);
}

TEST_F(LumoraNVRServerTest, AUserWhoMustChangeThePasswordCannotMakeAToken)
{
    const LumoraNVRAPI::Login login
        = test::runTask(client(std::nullopt).login(QStringLiteral("fresh"), QStringLiteral("changeme")));
    EXPECT_TRUE(login.mustChangePassword);
    // A user who must change the password is refused token creation, with its own error kind.
    EXPECT_EQ(failureOf(client(login.token).createToken(QStringLiteral("x"))).kind(),
              Kind::mustChangePassword);
}

TEST_F(LumoraNVRServerTest, NothingListeningIsUnreachable)
{
    // Listening on a free loopback port and then closing it leaves a port with nothing listening,
    // so the connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const LumoraNVRAPI api(QStringLiteral("127.0.0.1"), port, QStringLiteral("secret-token"), m_transport);
    const LumoraNVRError error = failureOf(api.info());
    EXPECT_EQ(error.userText(), QStringLiteral("Could not reach the NVR (connection refused)."));
    // The error's context must not carry the bearer token.
    EXPECT_FALSE(error.context().contains(QStringLiteral("secret-token")));
    // The certificate capture reports the same refusal text.
    EXPECT_EQ(failureOf(LumoraNVRAPI::presentedCertificate(QStringLiteral("127.0.0.1"), port)).userText(),
              QStringLiteral("Could not reach the NVR (connection refused)."));
}

TEST_F(LumoraNVRServerTest, TheCaptureReadsTheCertificateAndSendsNoRequest)
{
    const int connection = sim().nextConnection();
    const LumoraNVRAPI::PresentedCertificate presented
        = test::runTask(LumoraNVRAPI::presentedCertificate(sim().host, sim().port));
    // With no authorities given, the capture reports fingerprint A and that no trusted authority
    // issued it.
    EXPECT_EQ(presented, (LumoraNVRAPI::PresentedCertificate { sim().fingerprintA, false }));
    const auto closed = sim().closed(connection);
    ASSERT_TRUE(closed);
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("requests")), QStringLiteral("0"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    // A host with a blank fails as a bad address, just like an id with a blank.
    EXPECT_EQ(failureOf(LumoraNVRAPI::presentedCertificate(QStringLiteral("a b"), sim().port)),
              LumoraNVRError::unreachable(QStringLiteral("bad address")));
}

TEST_F(LumoraNVRServerTest, TheCaptureTellsACertificateATrustedAuthorityIssued)
{
    test::TestCertificates files;
    const auto authority = files.makeAuthority(QStringLiteral("daze-lumora-ca"));
    const auto issued = files.make(QStringLiteral("daze-lumora-nvr"), &authority);
    // A second simulator, presenting the issued certificate and its key.
    Simulator other;
    ASSERT_TRUE(other.start(
        { QStringLiteral("--cert"), issued.certificateFile, QStringLiteral("--key"), issued.keyFile }));
    // Passing the authority as trusted makes the capture report the leaf's fingerprint together
    // with true.
    const auto presented = test::runTask(
        LumoraNVRAPI::presentedCertificate(QStringLiteral("127.0.0.1"), other.port, Clock::system(),
                                           QList<QSslCertificate> { authority.certificate }));
    EXPECT_EQ(
        presented,
        (LumoraNVRAPI::PresentedCertificate { *CertificateFingerprint::leaf(issued.certificate), true }));
    // A fresh simulator numbers its first connection 1.
    const auto closed = other.closed(1);
    ASSERT_TRUE(closed);
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("requests")), QStringLiteral("0"));
    EXPECT_EQ(test::PeerProcess::field(*closed, QStringLiteral("bytes")), QStringLiteral("0"));
    // The transport ignores the authority: only the pin counts.
    const LumoraNVRAPI pinnedElsewhere(
        QStringLiteral("127.0.0.1"), other.port, QStringLiteral("device-token"),
        std::make_shared<PinnedHTTPSTransport>(other.fingerprintB, Clock::system()));
    // Pinned to B, the transport refuses the issued leaf even though its authority was trusted for
    // the capture.
    EXPECT_EQ(failureOf(pinnedElsewhere.info()).kind(), Kind::certificateChanged);
}

TEST_F(LumoraNVRServerTest, TheSameWorksOverIPv6)
{
    // Binding the IPv6 loopback once tells whether this machine has it; the probe is closed before
    // the simulator starts.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6))
        GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    Simulator six;
    ASSERT_TRUE(six.start({}, QStringLiteral("::1"))) << six.peer.errorOutput().toStdString();
    // The bare and the bracketed spellings of ::1 both reach the simulator, for requests and for
    // the capture.
    for (const QString &host : { QStringLiteral("::1"), QStringLiteral("[::1]") }) {
        SCOPED_TRACE(host.toStdString());
        const LumoraNVRAPI api(host, six.port, QStringLiteral("device-token"),
                               std::make_shared<PinnedHTTPSTransport>(six.fingerprintA, Clock::system()));
        EXPECT_EQ(test::runTask(api.info()).rtspsPort, 8322);
        EXPECT_EQ(test::runTask(LumoraNVRAPI::presentedCertificate(host, six.port)).fingerprint,
                  six.fingerprintA);
    }
    // Showing B over IPv6 is refused just as it is over IPv4.
    six.control(R"({"serve_b": true})");
    const LumoraNVRAPI api(QStringLiteral("::1"), six.port, std::nullopt,
                           std::make_shared<PinnedHTTPSTransport>(six.fingerprintA, Clock::system()));
    EXPECT_EQ(failureOf(api.info()).kind(), Kind::certificateChanged);
}

// ---------------------------------------------------------------- the line stream

QCoro::Task<QStringList> readAll(std::shared_ptr<LumoraLineStream> stream)
{
    QStringList lines;
    while (const std::optional<QString> line = co_await stream->next())
        lines.append(*line);
    co_return lines;
}

HTTPRequest streamRequest(const Simulator &simulator, const QByteArray &token = "device-token")
{
    HTTPRequest request(
        QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1/events/stream").arg(simulator.port)));
    request.headers = { { "Accept", "text/event-stream" }, { "Authorization", "Bearer " + token } };
    return request;
}

TEST_F(LumoraNVRServerTest, StreamedLinesArriveUntilANormalEnd)
{
    // The simulator first sends ": stream open" and a blank line. "a\r\nb" gives "a" and holds "b"
    // until the next chunk's "\n". In "cü\r\r\n" only the CR-LF pair ends the line, leaving
    // "cü\r". "tail" has no line end before the close and is dropped.
    sim().control(R"({"stream": {"chunks": ["a\r\nb", "\n\nc\u00fc\r", "\r\n", "tail"], "end": "close"}})");
    LumoraLines lines = test::runTask(m_transport->lines(streamRequest(sim())));
    EXPECT_EQ(lines.status, 200);
    const QStringList read = test::runTask(readAll(std::move(lines.stream)));
    EXPECT_EQ(read, (QStringList { ": stream open", "", "a", "b", "", QStringLiteral("cü\r") }));
}

TEST_F(LumoraNVRServerTest, AStreamedLineOverTheLimitFailsTheStream)
{
    // One line of 1,100,000 "x" bytes, over the stream's line limit. "hold" keeps the server side
    // open, so the end the simulator reports comes from the client.
    sim().control(
        R"({"stream": {"chunks": ["data: x\n"], "line": {"byte": "x", "count": 1100000}, "end": "hold"}})");
    const int connection = sim().nextConnection();
    LumoraLines lines = test::runTask(m_transport->lines(streamRequest(sim())));
    std::shared_ptr<LumoraLineStream> stream = std::move(lines.stream);
    EXPECT_EQ(test::runTask(stream->next()), QStringLiteral(": stream open"));
    EXPECT_EQ(test::runTask(stream->next()), QString());
    EXPECT_EQ(test::runTask(stream->next()), QStringLiteral("data: x"));
    // The lines before the long one are delivered, and the long one then fails the stream as
    // malformed.
    EXPECT_EQ(failureOf(stream->next()).kind(), Kind::malformedResponse);
    ASSERT_TRUE(sim().peer.waitForLine(QStringLiteral("STREAM ENDED conn=%1").arg(connection)));
}

TEST_F(LumoraNVRServerTest, DroppingAStreamHangsUpAndARefusalIsAStatus)
{
    sim().control(R"({"stream": {"chunks": [], "end": "hold"}})");
    const int connection = sim().nextConnection();
    LumoraLines lines = test::runTask(m_transport->lines(streamRequest(sim())));
    EXPECT_EQ(test::runTask(lines.stream->next()), QStringLiteral(": stream open"));
    // Resetting the test's reference to the stream closes the connection; the simulator reports
    // the end within 15 seconds even though it was told to hold.
    lines.stream.reset();
    ASSERT_TRUE(sim().peer.waitForLine(QStringLiteral("STREAM ENDED conn=%1").arg(connection), 15s));

    // A refused stream comes back as a status, not as an error.
    LumoraLines refused = test::runTask(m_transport->lines(streamRequest(sim(), "revoked-or-unknown")));
    EXPECT_EQ(refused.status, 401);

    sim().control(R"({"serve_b": true})");
    // A fresh transport of its own, so the request does not travel over the fixture's connection
    // to A. With B shown, opening lines fails as a changed certificate.
    const auto other = std::make_shared<PinnedHTTPSTransport>(sim().fingerprintA, Clock::system());
    EXPECT_EQ(failureOf(other->lines(streamRequest(sim()))).kind(), Kind::certificateChanged);
}

} // namespace
