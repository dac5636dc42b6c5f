// The client against a scripted loopback peer: the quirks a GStreamer server never shows.
#include "Protocols/RTSP/RTSPClient.h"
#include "support/ScriptedRTSPServer.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QTcpServer>

#include <atomic>
#include <mutex>
#include <thread>

using namespace daze;
using namespace std::chrono_literals;
using test::ScriptedRequest;
using test::ScriptedRTSPServer;
using Kind = RTSPError::Kind;

namespace {

// Session description with a single video stream and the control value "stream=0"; tests that only
// need some valid answer to DESCRIBE use it, and SETUP appends that control to the session base.
const QByteArray kVideoSDP
    = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";

// Every client built here has the password "pw", which the Digest test's expected Authorization
// header depends on; the other constructor arguments are fixed, and the clock defaults to the real
// one so only tests that pass a virtual clock control time.
std::unique_ptr<RTSPClient> makeClient(quint16 port, std::chrono::milliseconds timeout = 5s,
                                       const QString &username = {},
                                       const QString &path = QStringLiteral("cam"),
                                       const QString &host = QStringLiteral("127.0.0.1"),
                                       Clock &clock = Clock::system())
{
    return std::make_unique<RTSPClient>(host, port, username, QStringLiteral("pw"), path, false, std::nullopt,
                                        timeout, nullptr, clock);
}

// Runs the task to its end under a 30-second watchdog and returns the RTSPError it threw, or
// nullopt if it finished; its result is discarded, and any other exception type passes through to
// the test.
template<typename T>
std::optional<RTSPError> failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 30s);
    } catch (const RTSPError &error) {
        return error;
    }
    return std::nullopt;
}

using Packets = QList<std::pair<int, QByteArray>>;

// The handler appends by reference, so the list must outlive every call the client makes to it;
// its order is the order the client delivered the frames.
void collectPackets(RTSPClient &client, Packets &packets)
{
    client.setOnPacket([&packets](std::uint8_t channel, const QByteArray &payload) {
        packets.append({ channel, payload });
    });
}

} // namespace

// An answer cut into two reads, with lower-case header names and a "$" in its body, between two
// frames: the answer arrives whole and the frames in order.
TEST(RTSPClient, ReadsSplitAnswersBetweenFrames)
{
    // The body holds "$" bytes, which begin an interleaved frame outside a body, so only
    // Content-Length may decide where this answer ends.
    const QByteArray body = "v=0\r\ns=$tream $1\r\nm=audio 0 RTP/AVP 0\r\na=control:track$2\r\n";
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        s.send(ScriptedRTSPServer::frame(0, "before"));
        // The header name "content-length" is split across two writes and the head has no blank
        // line yet, so the client must wait for the end of the head before parsing any header.
        s.send("RTSP/1.0 200 OK\r\ncseq: " + QByteArray::number(r.cSeq) + "\r\ncontent-len");
        // The rest of the head and the first 10 body bytes arrive 30 ms later; the remaining body
        // and the channel-1 frame follow at 60 ms, so the frame is glued straight after the body's
        // last byte.
        s.sendLater("gth: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(10), 30ms);
        s.sendLater(body.mid(10) + ScriptedRTSPServer::frame(1, "after"), 60ms);
    });
    auto client = makeClient(server.port());
    Packets packets;
    collectPackets(*client, packets);
    test::runTask(client->connect());
    const SDPSession sdp = test::runTask(client->describeOnly());
    ASSERT_EQ(sdp.media.size(), 1);
    EXPECT_EQ(sdp.media[0].control, QStringLiteral("track$2"));
    // Frames are handed out as they are read, not as part of describeOnly()'s result, so the test
    // polls for both.
    ASSERT_TRUE(test::waitUntil([&] { return packets.size() == 2; }, 30s));
    EXPECT_EQ(packets, (Packets { { 0, "before" }, { 1, "after" } }));
}

// Under the one-buffer rule a late answer would answer the next request; matched by CSeq it is
// dropped, and an answer without CSeq still reaches the request that waits.
TEST(RTSPClient, DropsLateAnswersByCSeq)
{
    const QByteArray stale = "v=0\r\nm=video 0 RTP/AVP 26\r\n";
    const QByteArray fresh = "v=0\r\nm=audio 0 RTP/AVP 8\r\n";
    // The handler never answers CSeq 1, so the first DESCRIBE can only time out; CSeq 2 first gets
    // that late answer, then its own; CSeq 3 gets an answer with no CSeq at all.
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        if (r.cSeq == 2) {
            s.send(ScriptedRTSPServer::answer(1, 200, {}, stale)); // the late answer to CSeq 1
            s.sendLater(ScriptedRTSPServer::answer(2, 200, {}, fresh), 20ms);
        } else if (r.cSeq == 3) {
            s.send(ScriptedRTSPServer::answer(-1, 200, {}, fresh)); // some cameras send no CSeq
        }
    });
    // The time-out passes on the test's clock when nothing else is left to happen, and only then.
    test::VirtualClock clock;
    // A 300 ms time-out on a virtual clock makes the first request fail at a known point without a
    // real wait.
    auto client
        = makeClient(server.port(), 300ms, {}, QStringLiteral("cam"), QStringLiteral("127.0.0.1"), clock);
    test::runTask(client->connect());
    std::optional<RTSPError> failure;
    bool timedOut = false;
    // The coroutine takes pointers as parameters instead of lambda captures because the temporary
    // lambda object dies once this statement ends, while parameters are copied into the coroutine
    // frame; the task is kept in "describe" so it stays alive until it finishes.
    auto describe = [](RTSPClient *client, std::optional<RTSPError> *failure, bool *done) -> QCoro::Task<> {
        try {
            co_await client->describeOnly();
        } catch (const RTSPError &error) {
            *failure = error;
        }
        *done = true;
    }(client.get(), &failure, &timedOut);
    // The virtual clock moves forward only when no other work is pending, so the 300 ms time-out
    // fires only after every reply to CSeq 1 has had its chance.
    ASSERT_TRUE(clock.runUntil([&] { return timedOut; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::timedOut);
    // userText() renders the failure kind's name, here with no detail added.
    EXPECT_EQ(failure->userText(), QStringLiteral("timedOut"));

    // These two requests are CSeq 2 and CSeq 3: the first must skip the stale video answer meant
    // for CSeq 1, and the second must accept an answer without CSeq; both must yield the audio
    // description.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const SDPSession sdp = test::runTask(client->describeOnly());
        ASSERT_EQ(sdp.media.size(), 1);
        EXPECT_EQ(sdp.media[0].type, SDPSession::Media::MediaType::audio) << "attempt " << attempt;
    }
}

// A Digest challenge is answered once; the cached challenge is used for the track's SETUP (with
// the track URI), and when its nonce goes stale the request is sent plain, then with the new one.
TEST(RTSPClient, AnswersDigestAndRenewsAStaleNonce)
{
    ScriptedRTSPServer server([](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        // DESCRIBE is challenged with nonce "n1" and every other method with "n2", so the cached
        // "n1" challenge is refused at SETUP, which plays the part of a nonce gone stale.
        const QByteArray nonce = r.method == u"DESCRIBE" ? "n1" : "n2";
        const auto auth = r.header(u"Authorization");
        if (!auth || !auth->contains(QStringLiteral("nonce=\"%1\"").arg(QString::fromLatin1(nonce)))) {
            // Each 401 offers Basic first and Digest second, the second under a lower-case header
            // name, so the client must find Digest among several challenges regardless of header
            // case.
            s.send(ScriptedRTSPServer::answer(r.cSeq, 401,
                                              "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                              "www-authenticate: Digest realm=\"cam\", nonce=\""
                                                  + nonce + "\"\r\n",
                                              {}, "Unauthorized"));
        } else if (r.method == u"DESCRIBE") {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
        } else {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, "Session: S1\r\n"));
        }
    });
    auto client = makeClient(server.port(), 5s, QStringLiteral("admin"));
    QList<int> seen;
    // The response observer sees every answer, including each 401 that the client handles on its
    // own.
    client->setOnResponse([&seen](const RTSPClient::Response &response) { seen.append(response.status); });
    test::runTask(client->connect());
    const auto setup = test::runTask(client->describeSetupAndPlay());
    ASSERT_EQ(setup.tracks.size(), 1);
    EXPECT_EQ(client->authScheme(), RTSPAuth::Challenge::Scheme::digest);

    QStringList log;
    for (int i = 0; i < server.requests.size(); ++i) {
        const ScriptedRequest &r = server.requests[i];
        // Each request takes the next CSeq, retries included, so CSeq i+1 is the i-th request
        // recorded.
        EXPECT_EQ(r.cSeq, i + 1);
        const QString auth = r.header(u"Authorization").value_or(QStringLiteral("-"));
        // Each log entry is the method, the first word of Authorization (its scheme, or "-" when
        // absent) and which nonce it carries.
        log.append(r.method + u' ' + auth.section(u' ', 0, 0) + u' '
                   + QString::fromLatin1(auth.contains(u"n1")       ? "n1"
                                             : auth.contains(u"n2") ? "n2"
                                                                    : "-"));
    }
    // Six requests: DESCRIBE plain (401), with n1 (200); SETUP with the cached n1 (401), plain
    // (401 bringing n2), with n2 (200); PLAY reuses n2 (200), which matches the six statuses
    // checked below.
    EXPECT_EQ(log,
              QStringList({ "DESCRIBE - -", "DESCRIBE Digest n1", "SETUP Digest n1", "SETUP - -",
                            "SETUP Digest n2", "PLAY Digest n2" }));
    const QString trackURI = client->baseURI() + QStringLiteral("/stream=0");
    EXPECT_EQ(server.requests[4].uri, trackURI);
    // The header must equal what authorizationHeader() builds for the n2 challenge with user
    // "admin", password "pw", method SETUP and the track URI, so the digest covers the track's
    // address and not the base.
    EXPECT_EQ(server.requests[4].header(u"Authorization"),
              RTSPAuth::authorizationHeader(
                  RTSPAuth::Challenge { RTSPAuth::Challenge::Scheme::digest, "cam", "n2", {} }, "admin", "pw",
                  "SETUP", trackURI));
    EXPECT_EQ(seen, (QList<int> { 401, 200, 401, 401, 200, 200 }));
}

TEST(RTSPClient, ReportsA401ThatSurvivesTheRetry)
{
    // Every request gets the same challenge with nonce "x", so a fresh nonce never arrives and the
    // retry cannot succeed.
    ScriptedRTSPServer server([](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        s.send(ScriptedRTSPServer::answer(
            r.cSeq, 401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"x\"\r\n", {}, "Unauthorized"));
    });
    auto client = makeClient(server.port(), 5s, QStringLiteral("admin"));
    test::runTask(client->connect());
    const auto failure = failureOf(client->describeOnly());
    ASSERT_TRUE(failure);
    // The failure carries the final status and reason phrase, and being refused, it is not marked
    // retryable; the two requests show exactly one retry.
    EXPECT_EQ(failure->userText(), QStringLiteral("unexpectedStatus(401, \"Unauthorized\")"));
    EXPECT_FALSE(failure->isRetryable());
    EXPECT_EQ(server.requests.size(), 2);
}

// SETUP proposes channels 2i, takes the server's channel, resolves control values, carries the
// session; PLAY keeps the caller's headers; a refused GET_PARAMETER turns keep-alives to OPTIONS.
TEST(RTSPClient, SetsUpTracksPlaysAndKeepsAlive)
{
    // The handler reads port by reference; it is set right after the server is built, before any
    // request can reach the handler, because the answers embed absolute URIs.
    quint16 port = 0;
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        if (r.method == u"DESCRIBE") {
            // The first track has an absolute control used as it stands; the second has the
            // relative "trackID=2", resolved against the Content-Base sent with this answer.
            const QByteArray sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:rtsp://127.0.0.1:"
                + QByteArray::number(port) + "/abs/video\r\nm=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n";
            s.send(ScriptedRTSPServer::answer(
                r.cSeq, 200, "Content-Base: rtsp://127.0.0.1:" + QByteArray::number(port) + "/base/\r\n",
                sdp));
        } else if (r.method == u"SETUP" && r.cSeq == 2) {
            // The first SETUP is CSeq 2; its answer overrides the proposed channels 0-1 with 4-5
            // and gives the session a 30-second timeout, so the client must use the server's
            // channel.
            s.send(ScriptedRTSPServer::answer(
                r.cSeq, 200,
                "Session: ABC;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
        } else if (r.method == u"SETUP") {
            // The second SETUP's answer uses lower-case names and a Transport without interleaved,
            // so the proposed channel 2 (2i for track i = 1) stays.
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200,
                                              "session: ABC\r\ntransport: RTP/AVP/TCP;unicast\r\n"));
        } else if (r.method == u"GET_PARAMETER") {
            // A 405 here does not fail the keep-alive; the method list below shows it followed by
            // OPTIONS.
            s.send(ScriptedRTSPServer::answer(r.cSeq, 405, {}, {}, "Method Not Allowed"));
        } else {
            // A custom header on every other answer lets the test read it back from play()'s
            // result through a lower-case name.
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, "Lumora-Continued: 1\r\n"));
        }
    });
    port = server.port();
    auto client = makeClient(port);
    test::runTask(client->connect());
    const auto setup = test::runTask(client->describeAndSetup());
    // Channels follow from the answers: 4 from the first SETUP's override, 2 from the second's
    // proposal.
    ASSERT_EQ(setup.tracks.size(), 2);
    EXPECT_EQ(setup.tracks[0].interleavedChannel, 4);
    EXPECT_EQ(setup.tracks[1].interleavedChannel, 2);
    EXPECT_EQ(client->sessionID(), QStringLiteral("ABC"));
    // The session timeout is taken from the ";timeout=30" parameter of the Session header, which
    // is dropped from the ID.
    EXPECT_EQ(client->sessionTimeout(), 30s);

    const auto answer
        = test::runTask(client->play({ { "Range", "clock=20240101T000000Z-" }, { "session", "mine" } }));
    EXPECT_EQ(answer.header(u"lumora-continued"), QStringLiteral("1"));
    // Two keep-alive calls produce three requests: the refused GET_PARAMETER, then OPTIONS, then
    // OPTIONS directly for the second call.
    test::runTask(client->keepAlive());
    test::runTask(client->keepAlive());

    QStringList methods;
    for (const auto &r : server.requests)
        methods.append(r.method);
    EXPECT_EQ(methods,
              QStringList({ "DESCRIBE", "SETUP", "SETUP", "PLAY", "GET_PARAMETER", "OPTIONS", "OPTIONS" }));
    const auto &r = server.requests;
    EXPECT_EQ(r[0].uri, QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(port));
    EXPECT_EQ(r[0].header(u"Accept"), QStringLiteral("application/sdp"));
    EXPECT_EQ(r[1].uri, QStringLiteral("rtsp://127.0.0.1:%1/abs/video").arg(port));
    EXPECT_EQ(r[1].header(u"Transport"), QStringLiteral("RTP/AVP/TCP;unicast;interleaved=0-1"));
    // The first SETUP goes out before any session exists, so it carries no Session header; every
    // request after it carries "ABC".
    EXPECT_FALSE(r[1].header(u"Session"));
    EXPECT_EQ(r[2].uri, QStringLiteral("rtsp://127.0.0.1:%1/base/trackID=2").arg(port));
    EXPECT_EQ(r[2].header(u"Transport"), QStringLiteral("RTP/AVP/TCP;unicast;interleaved=2-3"));
    EXPECT_EQ(r[2].header(u"Session"), QStringLiteral("ABC"));
    // PLAY follows the session's base; the keep-alives stay on the request's address.
    EXPECT_EQ(r[3].uri, QStringLiteral("rtsp://127.0.0.1:%1/base/").arg(port));
    // Keep-alives use the DESCRIBE request's address, not the session base that PLAY used.
    for (int i = 4; i < r.size(); ++i)
        EXPECT_EQ(r[i].uri, r[0].uri) << i;
    EXPECT_EQ(r[3].header(u"Range"), QStringLiteral("clock=20240101T000000Z-"));
    EXPECT_EQ(r[3].header(u"Session"), QStringLiteral("ABC"));
    for (int i = 3; i < r.size(); ++i)
        EXPECT_EQ(r[i].header(u"Session"), QStringLiteral("ABC")) << i;
}

// SETUP's address: the track's control under the session's base, which the DESCRIBE answer
// names in Content-Base or Content-Location (else the request's own address); no RFC 3986
// merge, so a base ending in a query and "/" (Dahua) keeps its query.
TEST(RTSPClient, TrackURIsFollowTheSessionBase)
{
    // Each row feeds sessionBase() with a request address and optional base headers, then feeds
    // trackURI() with the resulting base and an optional control, and names the SETUP address
    // expected.
    struct Row
    {
        const char *name;
        const char *request;
        const char *contentBase; // nullptr: no such header
        const char *contentLocation;
        const char *control; // nullptr: no a=control
        const char *setup;
    } rows[] = {
        { "GStreamer drops the request's query from its base", "rtsp://h:554/h264-stap?channel=1&subtype=0",
          "rtsp://h:554/h264-stap/", nullptr, "stream=0", "rtsp://h:554/h264-stap/stream=0" },
        { "Dahua keeps the query in its base", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0",
          "rtsp://h:554/cam/realmonitor?channel=1&subtype=0/", nullptr, "trackID=0",
          "rtsp://h:554/cam/realmonitor?channel=1&subtype=0/trackID=0" },
        { "Dahua without a base header", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0", nullptr, nullptr,
          "trackID=0", "rtsp://h:554/cam/realmonitor?channel=1&subtype=0/trackID=0" },
        { "no base header: the request's address", "rtsp://h:554/videoMain", nullptr, nullptr, "track1",
          "rtsp://h:554/videoMain/track1" },
        { "Content-Location without Content-Base", "rtsp://h:554/a?x=1", nullptr, "rtsp://h:554/a/",
          "stream=1", "rtsp://h:554/a/stream=1" },
        { "Content-Base before Content-Location", "rtsp://h:554/a", "rtsp://h:554/b/", "rtsp://h:554/c/",
          "stream=1", "rtsp://h:554/b/stream=1" },
        { "a base without a closing slash gets one", "rtsp://h:554/a", "rtsp://h:554/live", nullptr, "track1",
          "rtsp://h:554/live/track1" },
        { "a scheme in capitals", "rtsps://h:322/a", "RTSPS://h:322/b/", nullptr, "t", "RTSPS://h:322/b/t" },
        { "an absolute control as it stands", "rtsp://h:554/a", "rtsp://h:554/b/", nullptr,
          "rtsp://h:554/abs/video", "rtsp://h:554/abs/video" },
        { "control * is the base", "rtsp://h:554/a", "rtsp://h:554/b/", nullptr, "*", "rtsp://h:554/b/" },
        { "no control is the base", "rtsp://h:554/a", "rtsp://h:554/b/", nullptr, nullptr,
          "rtsp://h:554/b/" },
        { "a relative base is passed over", "rtsp://h:554/a?x=1", "/a/", "rtsp://h:554/c/", "t",
          "rtsp://h:554/c/t" },
        { "a base with a blank is passed over", "rtsp://h:554/a", "rtsp://h:554/b c/", nullptr, "t",
          "rtsp://h:554/a/t" },
    };
    // The answer is built by hand with only a status and headers, so sessionBase() and trackURI()
    // are tested without any connection; "content-base" is lower case to show names match
    // regardless of case.
    for (const Row &row : rows) {
        RTSPClient::Response answer;
        answer.status = 200;
        if (row.contentBase)
            answer.headers.append({ QStringLiteral("content-base"), QString::fromLatin1(row.contentBase) });
        if (row.contentLocation)
            answer.headers.append(
                { QStringLiteral("Content-Location"), QString::fromLatin1(row.contentLocation) });
        const QString base = RTSPClient::sessionBase(QString::fromLatin1(row.request), answer);
        const std::optional<QString> control
            = row.control ? std::optional(QString::fromLatin1(row.control)) : std::nullopt;
        EXPECT_EQ(RTSPClient::trackURI(base, control), QString::fromLatin1(row.setup)) << row.name;
    }
}

TEST(RTSPClient, SetupWithoutSessionFails)
{
    // Every answer is 200, but the SETUP answer has no Session header and no body, so the client
    // has no session to carry on.
    ScriptedRTSPServer server([](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        s.send(
            ScriptedRTSPServer::answer(r.cSeq, 200, {}, r.method == u"DESCRIBE" ? kVideoSDP : QByteArray()));
    });
    auto client = makeClient(server.port());
    test::runTask(client->connect());
    const auto failure = failureOf(client->describeSetupAndPlay());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::noSessionHeader);
}

struct UnframeableCase
{
    const char *name;
    QByteArray answer;
};

class RTSPClientUnframeable : public testing::TestWithParam<UnframeableCase>
{
};

// Bytes that cannot be read as RTSP end the connection at once: the waiting request fails and
// every later one finds no connection.
TEST_P(RTSPClientUnframeable, FailsTheConnection)
{
    // The server answers every request with these raw bytes, so the first DESCRIBE reads them.
    const QByteArray answer = GetParam().answer;
    ScriptedRTSPServer server([answer](ScriptedRTSPServer &s, const ScriptedRequest &) { s.send(answer); });
    auto client = makeClient(server.port(), 10s);
    test::runTask(client->connect());
    const auto failure = failureOf(client->describeOnly());
    ASSERT_TRUE(failure);
    // The failure is malformedResponse, not timedOut, so each case is rejected from what arrived
    // and before the 10-second time-out.
    EXPECT_EQ(failure->kind(), Kind::malformedResponse);
    ASSERT_TRUE(client->endReason());
    EXPECT_TRUE(client->endReason()->startsWith(QStringLiteral("connection failed: ")))
        << client->endReason()->toStdString();
    // After the connection has ended, a new request fails with connectionFailed instead of being
    // sent.
    const auto next = failureOf(client->keepAlive());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), Kind::connectionFailed);
}

// Limits by case: a status line that is not RTSP; a Content-Length of 17,000,000, above 16 MiB
// (16,777,216), refused with no body sent; and a head still unfinished after 70,000 bytes, above
// 64 KiB (65,536). Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTSPClientUnframeable,
    testing::Values(
        UnframeableCase { "UnreadableHead", "HTTP/1.1 OK\r\n\r\n" },
        UnframeableCase { "BodyOver16MiB", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 17000000\r\n\r\n" },
        UnframeableCase { "HeadOver64KiB", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: " + QByteArray(70000, 'x') }),
    [](const testing::TestParamInfo<UnframeableCase> &info) { return std::string(info.param.name); });

struct BadTextCase
{
    const char *name;
    QString username;
    QString path;
    QString host;
    QString what;
};

class RTSPClientBadText : public testing::TestWithParam<BadTextCase>
{
};

// Outside text is data: a user name or path that would break a request line fails before any
// traffic, as a failure retrying cannot mend.
TEST_P(RTSPClientBadText, IsRefusedBeforeAnyTraffic)
{
    const BadTextCase &c = GetParam();
    // A server with no handler, whose connection count is the check below.
    ScriptedRTSPServer server(nullptr);
    // The client is built directly so an empty host in the case falls back to the loopback
    // address.
    RTSPClient client(c.host.isEmpty() ? QStringLiteral("127.0.0.1") : c.host, server.port(), c.username,
                      QStringLiteral("pw"), c.path, false, std::nullopt, 2s);
    const auto failure = failureOf(client.connect());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::invalidCharacters);
    EXPECT_EQ(failure->detail(), c.what);
    EXPECT_FALSE(failure->isRetryable());
    // This brief spin lets any connection the client might have opened reach the server before it
    // is counted.
    test::spinFor(50ms);
    EXPECT_EQ(server.connections, 0);
}

// The NUL case passes an explicit length of 6 so the embedded U+0000 is kept and does not end the
// string; U+0085 is a C1 control character, and detail() names which of user name, path or host
// was refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTSPClientBadText,
    testing::Values(BadTextCase { "NewlineInUserName", "admin\r\nX-Evil: 1", "live", {}, "user name" },
                    BadTextCase {
                        "NulInUserName", QString::fromUtf16(u"ad\u0000min", 6), "live", {}, "user name" },
                    BadTextCase { "BlankInPath", "admin", "live stream", {}, "path" },
                    BadTextCase { "TabInPath", "admin", "live\tstream", {}, "path" },
                    BadTextCase { "C1ControlInPath", "admin", QString::fromUtf16(u"live\u0085"), {}, "path" },
                    BadTextCase { "NewlineInHost", "admin", "live", "cam\r\n.local", "host" },
                    BadTextCase { "SlashInHost", "admin", "live", "cam/x", "host" }),
    [](const testing::TestParamInfo<BadTextCase> &info) { return std::string(info.param.name); });

TEST(RTSPClient, BracketsIPv6Literals)
{
    // The server listens on the IPv6 loopback; where that fails the test is skipped instead of
    // failed.
    ScriptedRTSPServer server(
        [](ScriptedRTSPServer &s, const ScriptedRequest &r) {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
        },
        QHostAddress::LocalHostIPv6);
    if (!server.isListening())
        GTEST_SKIP() << "no IPv6 loopback here";
    auto client = makeClient(server.port(), 5s, {}, QStringLiteral("cam"), QStringLiteral("::1"));
    test::runTask(client->connect());
    test::runTask(client->describeOnly());
    ASSERT_EQ(server.requests.size(), 1);
    // The literal must appear in brackets in the request URI, or its colons would be read as the
    // port separator.
    EXPECT_EQ(server.requests[0].uri, QStringLiteral("rtsp://[::1]:%1/cam").arg(server.port()));
}

// close() ends a request that waits for an answer that never comes, at once and with a failure.
TEST(RTSPClient, CloseEndsAWaitingRequest)
{
    ScriptedRTSPServer server(nullptr);
    auto client = makeClient(server.port(), 20s);
    test::runTask(client->connect());
    // close() runs 100 ms later from the event loop that runTask() pumps while the DESCRIBE waits.
    QTimer::singleShot(100ms, client.get(), [c = client.get()] { c->close(); });
    const auto started = std::chrono::steady_clock::now();
    const auto failure = failureOf(client->describeOnly());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::connectionFailed);
    // Finishing well under the 20-second time-out shows that close(), not the time-out, ended the
    // request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A second close() on an already closed client must do nothing and throw nothing.
    client->close(); // again: nothing
}

// A camera that hangs up records why, and the waiting request fails at once with the close as
// its reason (the response time-out here is far longer than the test's watchdog); an answer
// that was whole before the close still counts. Later requests fail at once.
TEST(RTSPClient, PeerHangingUpEndsTheWaitingRequestAtOnce)
{
    struct Row
    {
        const char *name;
        QByteArray sentBeforeClosing;
        bool answered;
    };
    // Rows: a hang-up with no bytes sent, after a head whose Content-Length of 100 promises more
    // than the 5 body bytes sent, midway through a head, and after a whole answer.
    const Row rows[] = {
        { "nothing", {}, false },
        { "half an answer", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 100\r\n\r\nv=0\r\n", false },
        { "half a head", "RTSP/1.0 200 OK\r\nCSe", false },
        { "a whole answer", ScriptedRTSPServer::answer(1, 200, {}, kVideoSDP), true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRTSPServer server([&row](ScriptedRTSPServer &s, const ScriptedRequest &) {
            if (!row.sentBeforeClosing.isEmpty())
                s.send(row.sentBeforeClosing);
            s.closeConnection();
        });
        // A 10-minute time-out is far longer than runTask()'s 30-second watchdog, so a pass can
        // only come from noticing the hang-up.
        auto client = makeClient(server.port(), 10min);
        test::runTask(client->connect());
        if (row.answered) {
            // The answer was complete before the close, so it is returned despite the hang-up.
            EXPECT_NO_THROW(test::runTask(client->describeOnly(), 60s));
        } else {
            const auto failure = failureOf(client->describeOnly());
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), Kind::connectionFailed) << failure->userText().toStdString();
            // The failure text carries the socket's own error message for the close.
            EXPECT_EQ(failure->userText(),
                      QStringLiteral("connectionFailed(The remote host closed the connection)"));
        }
        // endReason() is recorded for every row, including the one whose request succeeded.
        EXPECT_EQ(client->endReason(), QStringLiteral("the camera closed the connection"));
        const auto next = failureOf(client->describeOnly());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind(), Kind::connectionFailed);
    }
}

TEST(RTSPClient, ConnectFailsWhenNothingListens)
{
    // The probe listens on a port the system picks, and at the end of this block it is closed,
    // leaving a port that nothing listens on.
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    auto client = makeClient(port);
    const auto failure = failureOf(client->connect());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::connectionFailed);
    EXPECT_TRUE(failure->userText().startsWith(QStringLiteral("connectionFailed(")))
        << failure->userText().toStdString();
}

TEST(RTSPClient, CarriesOneRequestAtATime)
{
    ScriptedRTSPServer server(nullptr);
    auto client = makeClient(server.port(), 20s);
    test::runTask(client->connect());
    // The task begins at once and is already waiting for its answer when keepAlive() is called.
    auto waiting = client->describeOnly();
    // A second request while one is pending is a misuse reported as std::logic_error, not an
    // RTSPError, so failureOf() would not catch it.
    EXPECT_THROW(test::runTask(client->keepAlive()), std::logic_error);
    // close() is what ends the pending DESCRIBE, since the handlerless server never answers it.
    client->close();
    const auto failure = failureOf(std::move(waiting));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::connectionFailed);
}

// A playing session read on the client's own thread: frames keep their order, with the bytes
// that were already read before the switch, and reach the handler off the client's thread;
// requests are still answered there, a frame cut by the switch arrives whole, and a hang-up
// still ends the connection with its reason. Once setOnPacket() returns, the handler it
// replaced is never called again.
TEST(RTSPClient, ReadsAPlayingStreamOnItsOwnThread)
{
    int keepAlives = 0;
    const QByteArray second = ScriptedRTSPServer::frame(0, "1");
    // Frame "1" is cut after its first three bytes in the PLAY answer; the first keep-alive's
    // reply completes it, then sends frame "2", its answer and frame "3"; the second keep-alive
    // gets frame "4" and then a hang-up.
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        if (r.method == u"DESCRIBE") {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
        } else if (r.method == u"SETUP") {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, "Session: S1\r\n"));
        } else if (r.method == u"PLAY") {
            // The second frame is cut: its rest comes after the switch.
            s.send(ScriptedRTSPServer::answer(r.cSeq) + ScriptedRTSPServer::frame(0, "0") + second.left(3));
        } else if (++keepAlives == 1) {
            s.send(second.mid(3) + ScriptedRTSPServer::frame(0, "2") + ScriptedRTSPServer::answer(r.cSeq)
                   + ScriptedRTSPServer::frame(0, "3"));
        } else {
            s.send(ScriptedRTSPServer::frame(0, "4"));
            s.closeConnection();
        }
    });
    auto client = makeClient(server.port(), 10min);

    std::mutex lock;
    QByteArray payloads;
    // Starts true and only the second handler ANDs it, so frame "0", which can arrive on this
    // thread before the switch, does not count against it.
    bool offThread = true;
    // replaced is set only after setOnPacket({}) returns; both handlers flag any call they see
    // after that point.
    std::atomic<bool> replaced { false };
    std::atomic<bool> calledAfterReplacing { false };
    const auto mainThread = std::this_thread::get_id();
    // The first handler takes frames delivered on this thread during describeSetupAndPlay(), such
    // as frame "0".
    client->setOnPacket([&](std::uint8_t channel, const QByteArray &payload) {
        if (replaced)
            calledAfterReplacing = true;
        std::lock_guard guard(lock);
        if (channel == 0)
            payloads += payload;
    });
    test::runTask(client->connect());
    test::runTask(client->describeSetupAndPlay());
    client->receiveOnOwnThread();
    // Set after the switch, it replaces the first handler and records whether it ever runs on the
    // test's thread.
    client->setOnPacket([&](std::uint8_t channel, const QByteArray &payload) {
        if (replaced)
            calledAfterReplacing = true;
        std::lock_guard guard(lock);
        offThread = offThread && std::this_thread::get_id() != mainThread;
        if (channel == 0)
            payloads += payload;
    });
    test::runTask(client->keepAlive(), 60s);
    // At least four bytes means frames "0" through "3" have all arrived, including the one cut at
    // the switch.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::lock_guard guard(lock);
            return payloads.size() >= 4;
        },
        30s));

    // This keep-alive brings frame "4" and the hang-up, so it fails, and the end reason is the one
    // recorded for a camera that hangs up.
    const auto failure = failureOf(client->keepAlive());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::connectionFailed);
    EXPECT_EQ(client->endReason(), QStringLiteral("the camera closed the connection"));
    client->setOnPacket({});
    replaced = true;
    EXPECT_FALSE(calledAfterReplacing);
    std::lock_guard guard(lock);
    // The payload string shows every frame arrived once, whole and in order, across the switch.
    EXPECT_EQ(payloads, QByteArray("01234"));
    EXPECT_TRUE(offThread);
}

// Where an answer switches a stream to a new decoder (a PLAY that seeks), the frames after it
// must find the new one: the in-stream observer sees the answer between the frames around it,
// where the frames are handed out, and never an answer no request waits for.
TEST(RTSPClient, SeesAnswersInStreamOrderWithTheFrames)
{
    for (const bool ownThread : { false, true }) {
        SCOPED_TRACE(ownThread ? "read on its own thread" : "read on the client's thread");
        // Each keep-alive gets frame "a", an answer with a CSeq 100 past the request's (which no
        // request waits for), the request's own answer, then frame "b".
        ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
            if (r.method == u"DESCRIBE")
                s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
            else if (r.method == u"SETUP")
                s.send(ScriptedRTSPServer::answer(r.cSeq, 200, "Session: S1\r\n"));
            else if (r.method == u"PLAY")
                s.send(ScriptedRTSPServer::answer(r.cSeq));
            else
                s.send(ScriptedRTSPServer::frame(0, "a") + ScriptedRTSPServer::answer(r.cSeq + 100)
                       + ScriptedRTSPServer::answer(r.cSeq) + ScriptedRTSPServer::frame(0, "b"));
        });
        auto client = makeClient(server.port(), 10min);
        test::runTask(client->connect());
        test::runTask(client->describeSetupAndPlay());
        if (ownThread)
            client->receiveOnOwnThread();
        std::mutex lock;
        QByteArray seen;
        client->setOnPacket([&](std::uint8_t, const QByteArray &payload) {
            std::lock_guard guard(lock);
            seen += payload;
        });
        // The in-stream observer shares the lock and byte string with the frame handler, so the
        // two record into one sequence in the order they are called.
        client->setOnResponseInStream([&](const RTSPClient::Response &response) {
            std::lock_guard guard(lock);
            seen += QByteArray::number(response.status);
        });
        test::runTask(client->keepAlive(), 60s);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                std::lock_guard guard(lock);
                // Five bytes is the full expected "a200b": one byte per frame plus the three
                // digits of the status.
                return seen.size() >= 5;
            },
            30s));
        std::lock_guard guard(lock);
        // The stray answer is missing, and the real one sits between the frames it arrived
        // between.
        EXPECT_EQ(seen, QByteArray("a200b"));
    }
}

// A camera starts sending with its PLAY answer, before the client can have set the handler that
// takes its frames: they are kept for the first handler, in order, ahead of later ones. A
// handler removed later means frames are dropped again, not kept.
TEST(RTSPClient, KeepsTheFramesBeforeTheFirstHandlerForIt)
{
    int keepAlives = 0;
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        if (r.method == u"DESCRIBE") {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
        } else if (r.method == u"SETUP") {
            // Frame "0" follows the SETUP answer and frames "1" and "r" (channel 1) follow the
            // PLAY answer, all before any handler is set.
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, "Session: S1\r\n")
                   + ScriptedRTSPServer::frame(0, "0"));
        } else if (r.method == u"PLAY") {
            s.send(ScriptedRTSPServer::answer(r.cSeq) + ScriptedRTSPServer::frame(0, "1")
                   + ScriptedRTSPServer::frame(1, "r"));
        } else {
            ++keepAlives;
            // The n-th keep-alive gets frame "n+1" before its answer.
            s.send(ScriptedRTSPServer::frame(0, QByteArray::number(keepAlives + 1))
                   + ScriptedRTSPServer::answer(r.cSeq));
        }
    });
    auto client = makeClient(server.port(), 10min);
    test::runTask(client->connect());
    test::runTask(client->describeSetupAndPlay());
    // The switch happens before any handler exists, so the early frames are kept across it.
    client->receiveOnOwnThread();

    std::mutex lock;
    QByteArray payloads;
    // Each frame is recorded as its channel, its payload and a space.
    const auto collect = [&](std::uint8_t channel, const QByteArray &payload) {
        std::lock_guard guard(lock);
        payloads += QByteArray::number(channel) + payload + ' ';
    };
    client->setOnPacket(collect);
    test::runTask(client->keepAlive(), 60s); // frame "2" comes before its answer
    client->setOnPacket({});
    test::runTask(client->keepAlive(), 60s); // "3": nobody takes it
    client->setOnPacket(collect);
    test::runTask(client->keepAlive(), 60s);
    std::lock_guard guard(lock);
    // The three early frames come first and in order, then "2"; "3" is dropped while no handler is
    // set, and the early-frame keeping does not return for "4".
    EXPECT_EQ(payloads, QByteArray("00 01 1r 02 04 "));
}

// What is kept before the first handler is bounded: the first frames up to the bound.
TEST(RTSPClient, KeepsEarlyFramesUpToTheBound)
{
    const QByteArray big(65000, 'x');
    // Ten more frames are sent than the number whose payloads fit within the bound, so the bound
    // must cut some off.
    const int sent = int(RTSPClient::kEarlyFrameBytes / big.size()) + 10;
    ScriptedRTSPServer server([&](ScriptedRTSPServer &s, const ScriptedRequest &r) {
        if (r.method == u"DESCRIBE") {
            s.send(ScriptedRTSPServer::answer(r.cSeq, 200, {}, kVideoSDP));
        } else if (r.method == u"SETUP") {
            // All the frames follow the SETUP answer and arrive before any handler is set.
            QByteArray bytes = ScriptedRTSPServer::answer(r.cSeq, 200, "Session: S1\r\n");
            for (int i = 0; i < sent; ++i)
                bytes += ScriptedRTSPServer::frame(0, big);
            s.send(bytes);
        } else {
            s.send(ScriptedRTSPServer::answer(r.cSeq));
        }
    });
    auto client = makeClient(server.port(), 10min);
    test::runTask(client->connect());
    test::runTask(client->describeSetupAndPlay()); // every frame came before the PLAY answer
    int received = 0;
    // The count is checked right after setOnPacket() with no wait, so the kept frames must be
    // delivered within that call on this thread; only payloads equal to the 65,000-byte block are
    // counted.
    client->setOnPacket([&](std::uint8_t, const QByteArray &payload) { received += payload == big; });
    // Exactly as many frames as fit in the bound are delivered, as whole frames, and the ten extra
    // are dropped.
    EXPECT_EQ(received, RTSPClient::kEarlyFrameBytes / big.size());
}
