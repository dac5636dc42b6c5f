/*
 * Tests the Baichuan connection against a simulated peer: login and its failures, time-outs,
 * connect failures, use after fail(), write and receive back-pressure, replay and download
 * streams, refusals, bad media, late replies and talk messages. The peer logs what it receives as
 * lines such as "RECV id=… number=…". The tests match these lines to check message IDs and the
 * numbers the connection hands out. login wraps construction and connectAndLogin in a Connected
 * holder, which fails the connection on destruction. Tests driven by a VirtualClock fail the
 * connection and drain the clock at the end.
 */
#include "Protocols/Reolink/BaichuanConnection.h"
#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Protocols/Reolink/BaichuanRequest.h"
#include "Protocols/Reolink/ReolinkTalkAudio.h"
#include "Streaming/CameraSourceTestSupport.h"

#include "Protocols/Reolink/BaichuanPeer.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace daze;
using namespace daze::test;

namespace {

const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("s3cret&<pw>");
const QString kNonce = QStringLiteral("9f3a61d2c0b4e875");
const QString kUid = QStringLiteral("95270000ABCDEFGH");

// Peer command line: the shared credentials, nonce and UID first, then any options the test adds.
QStringList peerArgs(QStringList more = {})
{
    return QStringList { QStringLiteral("--user"),  kUser,  QStringLiteral("--password"), kPassword,
                         QStringLiteral("--nonce"), kNonce, QStringLiteral("--uid"),      kUid }
    + more;
}

// Arguments in the order year, month, day, hour, minute, second.
BaichuanCalendarFields fields(int y, int mo, int d, int h, int mi, int s)
{
    return BaichuanCalendarFields { y, mo, d, h, mi, s };
}

// A connection the test owns; closed with fail() before it goes, as every user does.
struct Connected
{
    std::unique_ptr<BaichuanConnection> connection;
    std::exception_ptr loginError;

    // Fails the connection only if one was built. This also runs after a failed login, so the
    // connection is closed either way.
    ~Connected()
    {
        if (connection)
            connection->fail(BaichuanError::closed());
        spinFor(10ms); // posted resumptions run before the objects go
    }
};

std::unique_ptr<Connected> login(quint16 port, Clock &clock, const QString &password = kPassword)
{
    auto out = std::make_unique<Connected>();
    out->connection = std::make_unique<BaichuanConnection>(QStringLiteral("127.0.0.1"), port, kUser, clock);
    try {
        runTask(out->connection->connectAndLogin(password), 20s);
    } catch (...) {
        out->loginError = std::current_exception();
    }
    return out;
}

} // namespace

// Number 0 goes to version detect and to login; 151 and 58 then get numbers 1 and 2, which leaves
// 3 as the next number.
TEST(BaichuanConnection, LogsInAndSends151And58AsNumbers1And2)
{
    BaichuanPeer peer(peerArgs());
    const quint16 port = peer.start();
    ASSERT_NE(port, 0) << peer.all().toStdString();
    const auto c = login(port, Clock::system());
    ASSERT_FALSE(c->loginError) << errorText(c->loginError).toStdString();
    EXPECT_TRUE(c->connection->isOpen());
    ASSERT_TRUE(c->connection->crypto());
    // The key must equal the one derived from the peer's nonce and the password.
    EXPECT_EQ(c->connection->crypto()->key, BaichuanCrypto::sessionKey(kNonce, kPassword));
    // 58 is the last message sent, so waiting for it makes the whole RECV list complete before
    // comparing.
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("RECV id=58"))) << peer.all().toStdString();
    EXPECT_EQ(
        peer.lines(QStringLiteral("RECV")),
        (QStringList { QStringLiteral("RECV id=1 number=0 version-detect"),
                       QStringLiteral("RECV id=1 number=0 login ok"), QStringLiteral("RECV id=151 number=1"),
                       QStringLiteral("RECV id=58 number=2") }));
    EXPECT_EQ(c->connection->nextNumber(), 3u);
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
}

// Each row starts its own peer with different options or password, and maps the result to one
// error kind.
TEST(BaichuanConnection, LoginFailures)
{
    struct Row
    {
        const char *name;
        QStringList args;
        QString password;
        BaichuanError::Kind kind;
    };
    const Row rows[] = {
        { "wrong password", {}, QStringLiteral("wrong"), BaichuanError::Kind::loginRejected },
        { "login status 401",
          { QStringLiteral("--login-status"), QStringLiteral("401") },
          kPassword,
          BaichuanError::Kind::loginRejected },
        { "drop during login",
          { QStringLiteral("--misbehave"), QStringLiteral("drop-at-login") },
          kPassword,
          BaichuanError::Kind::closed },
        { "nonce under a wrong XOR key",
          { QStringLiteral("--misbehave"), QStringLiteral("wrong-xor") },
          kPassword,
          BaichuanError::Kind::unexpectedReply },
    };
    for (const Row &row : rows) {
        BaichuanPeer peer(peerArgs(row.args));
        const quint16 port = peer.start();
        ASSERT_NE(port, 0) << row.name;
        const auto c = login(port, Clock::system(), row.password);
        ASSERT_TRUE(c->loginError) << row.name;
        EXPECT_EQ(errorKind(c->loginError), row.kind)
            << row.name << ": " << errorText(c->loginError).toStdString();
        // A failed login leaves the connection closed.
        EXPECT_FALSE(c->connection->isOpen()) << row.name;
        EXPECT_TRUE(peer.errors().isEmpty()) << row.name << peer.all().toStdString();
    }
}

TEST(BaichuanConnection, UnexpectedReplyText)
{
    BaichuanPeer peer(peerArgs({ QStringLiteral("--misbehave"), QStringLiteral("wrong-xor") }));
    const quint16 port = peer.start();
    const auto c = login(port, Clock::system());
    EXPECT_EQ(errorText(c->loginError),
              QStringLiteral("Unexpected reply from the NVR (no nonce in the version-detect reply)."));
}

// A peer that never answers: version detect times out after 10 s on the connection's clock.
TEST(BaichuanConnection, SilentPeerTimesOut)
{
    // With a silent peer and a virtual clock, only clock.advance can end the wait.
    BaichuanPeer peer(peerArgs({ QStringLiteral("--misbehave"), QStringLiteral("silent") }));
    const quint16 port = peer.start();
    VirtualClock clock;
    BaichuanConnection connection(QStringLiteral("127.0.0.1"), port, kUser, clock);
    const auto outcome = background(connection.connectAndLogin(kPassword));
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("RECV id=1 number=0 (silent)")));
    // 9.9 s is short of the 10 s limit. The next 0.2 s, for a total of 10.1 s, passes it.
    clock.advance(9.9);
    EXPECT_FALSE(outcome->done);
    clock.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorKind(outcome->error), BaichuanError::Kind::timedOut);
    // The timed-out wait has been removed from the connection.
    EXPECT_EQ(connection.waiterCount(), 0);
    // Closes the connection and runs the virtual clock's pending timers before the objects go.
    connection.fail(BaichuanError::closed());
    clock.drain();
}

TEST(BaichuanConnection, RefusedConnectNamesTheEndpoint)
{
    // Listening and then closing yields a port nobody listens on, so the connect is refused.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    const auto c = login(port, Clock::system());
    ASSERT_TRUE(c->loginError);
    EXPECT_EQ(errorKind(c->loginError), BaichuanError::Kind::connectFailed);
    EXPECT_TRUE(errorText(c->loginError).contains(QStringLiteral("127.0.0.1:%1").arg(port)))
        << errorText(c->loginError).toStdString();
}

// A listener whose backlog is full drops the SYN: the connect hangs and ends after 10 s with
// "closed", not with a time-out.
TEST(BaichuanConnection, HangingConnectEndsClosedAfter10Seconds)
{
    // A raw listening socket with backlog 0, created directly so that nobody ever accepts on it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const quint16 port = ntohs(address.sin_port);
    // Fill the backlog with connections nobody accepts.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // Lets the four filler connects go out and fill the queue before the real connect.
    spinFor(300ms);

    VirtualClock clock;
    BaichuanConnection connection(QStringLiteral("127.0.0.1"), port, kUser, clock);
    const auto outcome = background(connection.connectAndLogin(kPassword));
    spinFor(300ms);
    // If the connect already ended, it got through, and the test cannot show a hang.
    ASSERT_FALSE(outcome->done) << "the backlog did not fill: " << errorText(outcome->error).toStdString();
    // 10.1 s of virtual time passes the 10 s connect limit. The result must be closed with the
    // socket gone.
    clock.advance(10.1);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorKind(outcome->error), BaichuanError::Kind::closed);
    EXPECT_FALSE(connection.hasSocket());
    connection.fail(BaichuanError::closed());
    clock.drain();
    fillers.clear();
    ::close(listener);
}

TEST(BaichuanConnection, RequestsWithoutConnectionFailAtOnce)
{
    // Nothing connects to port 9 here. request and roundTrip are done as soon as background starts
    // them, and startDownload throws.
    BaichuanConnection connection(QStringLiteral("127.0.0.1"), 9, kUser, Clock::system());
    const auto request = background(connection.request(123, std::nullopt, QStringLiteral("x"), 10s));
    ASSERT_TRUE(request->done); // nothing to wait for
    EXPECT_EQ(errorKind(request->error), BaichuanError::Kind::closed);
    const auto trip = background(connection.roundTrip(QByteArray("x"), 1, 0, 10s));
    ASSERT_TRUE(trip->done);
    EXPECT_EQ(errorKind(trip->error), BaichuanError::Kind::closed);
    EXPECT_THROW(connection.startDownload(0, kUid, {}, {}), BaichuanError);
    // A connection to port 0 fails at once with closed, without trying to connect.
    BaichuanConnection noPort(QStringLiteral("127.0.0.1"), 0, kUser, Clock::system());
    const auto port0 = background(noPort.connectAndLogin(kPassword));
    ASSERT_TRUE(port0->done);
    EXPECT_EQ(errorKind(port0->error), BaichuanError::Kind::closed);
}

// After fail() every request fails at once with closed; the key and the counters stay.
TEST(BaichuanConnection, RequestAfterFailIsClosed)
{
    BaichuanPeer peer(peerArgs());
    const auto c = login(peer.start(), Clock::system());
    ASSERT_FALSE(c->loginError);
    c->connection->fail(BaichuanError::closed());
    EXPECT_FALSE(c->connection->isOpen());
    // The session key survives fail().
    EXPECT_TRUE(c->connection->crypto());
    const auto request = background(c->connection->request(123, std::nullopt, QStringLiteral("x"), 10s));
    ASSERT_TRUE(request->done);
    EXPECT_EQ(errorKind(request->error), BaichuanError::Kind::closed);
    // nextNumber returns 4, so the refused request still used number 3.
    EXPECT_EQ(c->connection->nextNumber(), 4u);
}

// An NVR that stops reading takes what fits in the system's buffers and then nothing: the
// connection does not buffer the rest without end but fails as closed, and every waiting
// request with it.
TEST(BaichuanConnection, AnNVRThatStopsReadingFailsTheConnectionAtTheWriteBound)
{
    // The deaf peer stops reading after login, so every further byte piles up in the system
    // buffers.
    BaichuanPeer peer(peerArgs({ QStringLiteral("--misbehave"), QStringLiteral("deaf") }));
    const auto c = login(peer.start(), Clock::system());
    ASSERT_FALSE(c->loginError);
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("DEAF")));
    // A long time-out, so that only the connection's failure can end this wait.
    const auto waiting = background(c->connection->request(123, std::nullopt, QStringLiteral("x"), 3600s));
    const QByteArray chunk(64 * 1024, '\0');
    // Sends 64 KiB chunks, at most 1024 of them (64 MiB), and stops as soon as the connection
    // closes.
    for (int i = 0; i < 1024 && c->connection->isOpen(); ++i) { // 64 MiB at most
        c->connection->send(chunk);
        QCoreApplication::processEvents(); // the socket passes what the system takes
    }
    EXPECT_FALSE(c->connection->isOpen()) << "64 MiB taken";
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_EQ(errorKind(waiting->error), BaichuanError::Kind::closed);
    // The error context must say why the connection failed, not just that it closed.
    try {
        std::rethrow_exception(waiting->error);
    } catch (const BaichuanError &e) {
        EXPECT_TRUE(e.context().contains(QStringLiteral("stopped taking data"))) << e.context().toStdString();
    }
}

// clip is a file under video/; frameSizes and encryptLen are passed to the peer as given; download
// picks startDownload over startReplay.
struct ReplayCase
{
    const char *name;
    const char *clip;
    const char *codec;
    const char *frameSizes;
    const char *encryptLen;
    bool download;
};

// Makes googletest print a row as its name in failure messages.
void PrintTo(const ReplayCase &row, std::ostream *os)
{
    *os << row.name;
}

class BaichuanReplayTest : public ::testing::TestWithParam<ReplayCase>
{
};

// The clip's access units come back whole: BcMedia packets split over frames of several sizes,
// enciphered in part or not at all, joined again from mediaBytes.
TEST_P(BaichuanReplayTest, PayloadsEqualTheClip)
{
    const ReplayCase &row = GetParam();
    const QString clip = testDataPath(QStringLiteral("video/") + QString::fromLatin1(row.clip));
    BaichuanPeer peer(
        peerArgs({ QStringLiteral("--clip"), clip, QStringLiteral("--codec"), QString::fromLatin1(row.codec),
                   QStringLiteral("--frame-sizes"), QString::fromLatin1(row.frameSizes),
                   QStringLiteral("--encrypt-len"), QString::fromLatin1(row.encryptLen) }));
    const quint16 port = peer.start();
    ASSERT_NE(port, 0);
    // The peer reports how many access units the clip holds in the "aus" field of its CLIP line.
    const int accessUnits
        = PeerProcess::field(peer.line(QStringLiteral("CLIP")), QStringLiteral("aus")).toInt();
    ASSERT_GT(accessUnits, 0);
    // The seek request logged below carries seq=1709625000, which is this wall time in seconds.
    ManualClock wall(QDateTime::fromSecsSinceEpoch(1'709'625'000, Qt::UTC));
    // The connection's time-outs run on the system clock; only the wall time is read here.
    struct WallOnly final : Clock
    {
        Clock &wall;
        explicit WallOnly(Clock &w)
            : wall(w)
        { }
        MonotonicTime now() const override { return Clock::system().now(); }
        QDateTime wallNow() const override { return wall.wallNow(); }
        QCoro::Task<> sleep(std::chrono::milliseconds d) override { return Clock::system().sleep(d); }
        QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds d,
                                               std::shared_ptr<const Cancellation> c) override
        {
            return Clock::system().sleepUnlessCancelled(d, std::move(c));
        }
    } clock(wall);
    const auto c = login(port, clock);
    ASSERT_FALSE(c->loginError) << errorText(c->loginError).toStdString();

    BaichuanReplay replay;
    if (row.download) {
        // Login used 0, 1 and 2, so the download gets number 3, on the sub stream.
        replay = c->connection->startDownload(1, kUid, fields(2024, 3, 5, 8, 7, 6),
                                              fields(2024, 3, 5, 8, 17, 6));
        EXPECT_TRUE(replay.isDownload);
        EXPECT_EQ(replay.number, 3u);
        EXPECT_EQ(replay.stream, ReplayStream::sub);
    } else {
        replay = runTask(c->connection->startReplay(1, kUid, QStringLiteral("0220240305080706"),
                                                    fields(2024, 3, 5, 8, 7, 6), fields(2024, 3, 5, 8, 9, 0),
                                                    1, ReplayStream::main));
        // The seek (123) took 3, so the replay start (13) and its stream have number 4.
        EXPECT_EQ(replay.number, 4u); // 123 took 3
        EXPECT_FALSE(replay.isDownload);
    }
    // Reads until the clip's access units have all come, within 60 s. The stream must not end
    // first.
    const StreamRead read = runTask(readStream(replay, accessUnits), 60s);
    EXPECT_FALSE(read.ended);
    ASSERT_FALSE(read.statuses.empty());
    EXPECT_EQ(read.statuses.front(), 200);
    EXPECT_EQ(read.framesWithoutMedia, 1); // the status frame that starts the stream
    EXPECT_EQ(read.infoPackets, 1);
    ASSERT_EQ(int(read.videos.size()), accessUnits);
    EXPECT_EQ(read.joinedPayloads, fileBytes(clip)) << row.name;
    const bool hevc = QByteArray(row.codec) == "hevc";
    for (const auto &video : read.videos)
        EXPECT_EQ(video.isHEVC, hevc);
    EXPECT_TRUE(read.videos.front().isKeyframe);
    EXPECT_EQ(read.videos.front().unixTime, std::optional<std::uint32_t>(1'709'625'426));
    EXPECT_EQ(read.videos[1].microseconds, 40'000u);

    // The download request, 143, carries number 3, channel 1 and the end minute 17 from its end
    // fields.
    if (row.download) {
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("RECV id=143")));
        EXPECT_TRUE(peer.line(QStringLiteral("RECV id=143")).contains(QStringLiteral("number=3 channel=1")));
        EXPECT_TRUE(peer.line(QStringLiteral("RECV id=143")).contains(QStringLiteral("end_minute=17")));
        // A download stops only by closing its connection; a request still waiting fails too.
        // The request is well formed: it may reach the simulator before the close, which checks it.
        const auto waiting = background(
            c->connection->request(123, std::nullopt, BaichuanMessages::replaySeek(1, 1, {}), 10s));
        // Stopping a download closes the whole connection and drops its socket.
        c->connection->stopReplay(replay);
        EXPECT_FALSE(c->connection->isOpen());
        EXPECT_FALSE(c->connection->hasSocket());
        ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
        EXPECT_EQ(errorKind(waiting->error), BaichuanError::Kind::closed);
        EXPECT_TRUE(replay.frames->isFinished());
    } else {
        // The trailing space keeps "RECV id=5" from matching the "RECV id=58" line logged at
        // login.
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("RECV id=5 ")));
        // The seek fields come from the replay's end fields (08:09:00 on 2024-03-05), and seq is
        // the wall time.
        EXPECT_TRUE(peer.line(QStringLiteral("RECV id=123"))
                        .startsWith(QStringLiteral("RECV id=123 number=3 channel=1 seek_day=5 seek_hour=8 "
                                                   "seek_minute=9 seek_month=3 seek_second=0 seek_year=2024 "
                                                   "seq=1709625000")))
            << peer.line(QStringLiteral("RECV id=123")).toStdString();
        EXPECT_EQ(
            peer.line(QStringLiteral("RECV id=13")),
            QStringLiteral("RECV id=13 number=4 channel=1 name=0220240305080706 speed=1 stream=mainStream "
                           "uid=95270000ABCDEFGH"));
        EXPECT_TRUE(peer.line(QStringLiteral("RECV id=5 "))
                        .startsWith(QStringLiteral("RECV id=5 number=4 channel=1")));
        // Each stop sends 7 under a new number.
        c->connection->stopReplay(replay);
        EXPECT_TRUE(replay.frames->isFinished());
        EXPECT_EQ(c->connection->streamCount(), 0);
        c->connection->stopReplay(replay);
        ASSERT_TRUE(waitUntil([&] { return peer.lines(QStringLiteral("RECV id=7")).size() == 2; }));
        EXPECT_EQ(
            peer.lines(QStringLiteral("RECV id=7")),
            (QStringList {
                QStringLiteral("RECV id=7 number=5 channel=1 name=0220240305080706 stream=mainStream"),
                QStringLiteral("RECV id=7 number=6 channel=1 name=0220240305080706 stream=mainStream") }));
        EXPECT_TRUE(c->connection->isOpen());
    }
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
}

// The cases cover both codecs and several frame sizes, down to 7 bytes; encryptLen 0 sends media
// in the clear.
INSTANTIATE_TEST_SUITE_P(
    Clips, BaichuanReplayTest,
    ::testing::Values(
        ReplayCase { "h264_replay", "h264-longgop.es", "h264", "4000", "1024", false },
        ReplayCase { "hevc_replay_odd_splits", "hevc.es", "hevc", "1000,37,65536,7", "16", false },
        ReplayCase { "h264_bframes_replay_clear", "h264-bframes.es", "h264", "333", "0", false },
        ReplayCase { "h264_download", "h264-bframes.es", "h264", "2048", "100000", true },
        ReplayCase { "hevc_download", "hevc.es", "hevc", "512,4096", "1024", true }),
    [](const ::testing::TestParamInfo<ReplayCase> &info) { return std::string(info.param.name); });

// Status 404 or 403 at 13, or 400 at 123, makes startReplay fail as refused with the given text.
// No 5 is sent, no stream is kept, and the connection stays open.
TEST(BaichuanConnection, ReplayRefusals)
{
    struct Row
    {
        const char *name;
        QStringList args;
        QString text;
    };
    const Row rows[] = {
        { "404 at 13",
          { QStringLiteral("--status-13"), QStringLiteral("404") },
          QStringLiteral("The NVR has no such recording.") },
        { "403 at 13",
          { QStringLiteral("--status-13"), QStringLiteral("403") },
          QStringLiteral("The NVR doesn't allow this account to play this recording.") },
        { "400 at 123",
          { QStringLiteral("--status-123"), QStringLiteral("400") },
          QStringLiteral("The NVR refused to position the replay (bad request — the recording may be gone or "
                         "still being written).") },
    };
    for (const Row &row : rows) {
        BaichuanPeer peer(peerArgs(row.args));
        const auto c = login(peer.start(), Clock::system());
        ASSERT_FALSE(c->loginError) << row.name;
        const auto outcome = background(c->connection->startReplay(
            0, kUid, QStringLiteral("0120240305080706"), {}, {}, 1, ReplayStream::sub));
        ASSERT_TRUE(waitUntil([&] { return outcome->done; })) << row.name;
        ASSERT_TRUE(outcome->error) << row.name;
        EXPECT_EQ(errorKind(outcome->error), BaichuanError::Kind::refused) << row.name;
        EXPECT_EQ(errorText(outcome->error), row.text) << row.name;
        EXPECT_EQ(c->connection->streamCount(), 0) << row.name;
        EXPECT_TRUE(c->connection->isOpen()) << row.name;
        EXPECT_TRUE(peer.lines(QStringLiteral("RECV id=5 ")).isEmpty()) << row.name;
        EXPECT_TRUE(peer.errors().isEmpty()) << row.name << peer.all().toStdString();
    }
}

// A refused start shows only in the status of the stream's first frame.
TEST(BaichuanConnection, RefusedStartShowsInTheFirstFrame)
{
    // The peer answers the first 5 with status 400. startReplay still returns, and the refusal
    // shows only as the first frame's status and message ID.
    BaichuanPeer peer(peerArgs({ QStringLiteral("--status-first-5"), QStringLiteral("400"),
                                 QStringLiteral("--clip"), testDataPath(QStringLiteral("video/hevc.es")) }));
    const auto c = login(peer.start(), Clock::system());
    ASSERT_FALSE(c->loginError);
    const BaichuanReplay replay = runTask(c->connection->startReplay(
        0, kUid, QStringLiteral("0120240305080706"), {}, {}, 1, ReplayStream::sub));
    const auto frame = runTask(replay.frames->next());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 400);
    EXPECT_EQ(frame->messageID, 5u);
    c->connection->stopReplay(replay);
}

// Hostile peers end the stream with the connection's failure; what came before still arrives.
TEST(BaichuanConnection, MisbehavingMediaEndsTheStream)
{
    struct Row
    {
        // framesBeforeTheEnd −1 means the whole clip must arrive before the end. endsWithoutHelp
        // false means the test must cancel the read itself.
        const char *mode;
        int framesBeforeTheEnd; // media frames that arrive whole
        bool endsWithoutHelp;
    };
    const Row rows[] = {
        { "bad-magic", 1, true },         { "huge-length", 1, true },        { "truncate-close", 1, true },
        { "truncate-silence", 1, false }, { "close-after-media", -1, true }, { "wrong-aes", -1, false },
    };
    for (const Row &row : rows) {
        const QString clip = testDataPath(QStringLiteral("video/h264-bframes.es"));
        BaichuanPeer peer(
            peerArgs({ QStringLiteral("--misbehave"), QString::fromLatin1(row.mode), QStringLiteral("--clip"),
                       clip, QStringLiteral("--frame-sizes"), QStringLiteral("3000") }));
        const auto c = login(peer.start(), Clock::system());
        ASSERT_FALSE(c->loginError) << row.mode;
        const BaichuanReplay replay = runTask(c->connection->startReplay(
            0, kUid, QStringLiteral("0120240305080706"), {}, {}, 1, ReplayStream::sub));
        auto cancellation = std::make_shared<Cancellation>();
        const auto reading = background(readStream(replay, 1000, cancellation));
        // Modes that end the stream on their own close the connection and drop its socket.
        if (row.endsWithoutHelp) {
            ASSERT_TRUE(waitUntil([&] { return reading->done; }, 20s)) << row.mode;
            EXPECT_FALSE(c->connection->isOpen()) << row.mode;
            EXPECT_FALSE(c->connection->hasSocket()) << row.mode;
        } else {
            // Waits for the peer's SENT or TRUNCATED line, then 200 ms more, to show that the read
            // does not end by itself and the connection stays open.
            ASSERT_TRUE(peer.waitForLine(row.mode == QByteArray("wrong-aes") ? QStringLiteral("SENT")
                                                                             : QStringLiteral("TRUNCATED")))
                << row.mode;
            spinFor(200ms);
            EXPECT_FALSE(reading->done) << row.mode;
            EXPECT_TRUE(c->connection->isOpen()) << row.mode;
            cancellation->cancel();
            ASSERT_TRUE(waitUntil([&] { return reading->done; })) << row.mode;
        }
        ASSERT_TRUE(reading->value) << row.mode;
        const StreamRead &read = *reading->value;
        EXPECT_TRUE(read.ended) << row.mode;
        // Under the wrong AES key, every frame arrives with no media, and more than one frame
        // comes.
        if (row.mode == QByteArray("wrong-aes")) {
            EXPECT_EQ(read.framesWithoutMedia, read.frames) << row.mode;
            EXPECT_GT(read.frames, 1) << row.mode;
        } else if (row.framesBeforeTheEnd >= 0) {
            EXPECT_EQ(read.frames - read.framesWithoutMedia, row.framesBeforeTheEnd) << row.mode;
        } else {
            EXPECT_EQ(read.joinedPayloads, fileBytes(clip)) << row.mode; // all bytes before the close
        }
        EXPECT_TRUE(peer.errors().isEmpty()) << row.mode << peer.all().toStdString();
    }
}

// Real back-pressure: nobody reads a large download, the queue stops at about 8 MiB, the socket
// is not read, and the peer's sends block. Reading again resumes the flow.
TEST(BaichuanConnection, UnreadDownloadBlocksThePeer)
{
    // The peer offers 200 MiB in 65536-byte frames, far more than the queue holds.
    BaichuanPeer peer(peerArgs({ QStringLiteral("--clip"), testDataPath(QStringLiteral("video/hevc.es")),
                                 QStringLiteral("--codec"), QStringLiteral("hevc"),
                                 QStringLiteral("--frame-sizes"), QStringLiteral("65536"),
                                 QStringLiteral("--download-bytes"), QString::number(200 * 1024 * 1024) }));
    const auto c = login(peer.start(), Clock::system());
    ASSERT_FALSE(c->loginError);
    BaichuanReplay download = c->connection->startDownload(0, kUid, {}, {});
    // The peer logs BLOCKED once its sends stop going through.
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("BLOCKED"), 60s)) << peer.all().toStdString();
    spinFor(200ms);
    EXPECT_TRUE(c->connection->isReceivePaused());
    const qsizetype held = download.frames->bufferedBytes();
    EXPECT_GT(held, BaichuanFrameQueue::kFullAbove);
    // At most what one read brings past the threshold.
    EXPECT_LT(held, BaichuanFrameQueue::kFullAbove + BaichuanConnection::kReadChunk + 2 * 65536);
    const qint64 sentWhenBlocked
        = PeerProcess::field(peer.line(QStringLiteral("BLOCKED")), QStringLiteral("sent")).toLongLong();
    // The peer blocked well before 64 MiB had gone out.
    EXPECT_LT(sentWhenBlocked, 64 * 1024 * 1024);

    // Reading below 2 MiB resumes the socket: more frames come than were held.
    qint64 taken = 0;
    // Takes frames until the queue drops below kDrainedBelow, counting their body bytes.
    while (download.frames->bufferedBytes() >= BaichuanFrameQueue::kDrainedBelow) {
        const auto frame = runTask(download.frames->next());
        ASSERT_TRUE(frame);
        taken += frame->body.size();
    }
    // Waits for the connection to resume reading, or for the queue to have refilled past half of
    // what it held.
    ASSERT_TRUE(waitUntil(
        [&] { return !c->connection->isReceivePaused() || download.frames->bufferedBytes() > held / 2; }));
    // Reading 4 MiB more than was held can only succeed once the flow has resumed.
    while (taken < held + 4 * 1024 * 1024) {
        const auto frame = runTask(download.frames->next());
        ASSERT_TRUE(frame);
        taken += frame->body.size();
    }
    c->connection->stopReplay(download);
    EXPECT_FALSE(c->connection->isOpen());
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
}

// A request that times out leaves the connection usable: its late reply finds no waiter and is
// dropped, and the next request gets its own answer.
TEST(BaichuanConnection, LateReplyAfterTimeOutIsDropped)
{
    // The late reply must come after the virtual time-out: 3 s of real time, which a loaded
    // machine does not take between the request's arrival and the clock's advance (0.3 s it did).
    BaichuanPeer peer(peerArgs({ QStringLiteral("--delay-first-123"), QStringLiteral("3") }));
    VirtualClock clock; // login and replies run on real I/O; only the time-outs wait for the clock
    const auto c = login(peer.start(), clock);
    ASSERT_FALSE(c->loginError) << errorText(c->loginError).toStdString();
    const auto first
        = background(c->connection->request(123, std::nullopt, BaichuanMessages::replaySeek(0, 1, {}), 10s));
    // The clock may only advance after the peer has the request; otherwise the time-out could pass
    // before the request is sent.
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("RECV id=123")));
    clock.advance(10.1);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(errorKind(first->error), BaichuanError::Kind::timedOut);
    // The peer sends its late reply under number 3, the number of the timed-out request.
    ASSERT_TRUE(peer.waitForLine(QStringLiteral("LATE id=123 number=3")));
    spinFor(100ms);
    // The late reply found no waiter, and the connection stays open.
    EXPECT_EQ(c->connection->waiterCount(), 0);
    EXPECT_TRUE(c->connection->isOpen());
    const auto second
        = background(c->connection->request(123, std::nullopt, BaichuanMessages::replaySeek(0, 2, {}), 10s));
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    ASSERT_TRUE(second->value) << errorText(second->error).toStdString();
    // The second request gets number 4 and its own 200 answer.
    EXPECT_EQ(second->value->messageNumber, 4u);
    EXPECT_EQ(second->value->status, 200);
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
    c->connection->fail(BaichuanError::closed());
    clock.drain();
}

// What the talk channel sends: 201 and 11 with the channel extension, 202 with the marked
// extension and the audio in clear, all under the talk's numbers.
TEST(BaichuanConnection, TalkMessagesAsThePeerReadsThem)
{
    BaichuanPeer peer(peerArgs());
    const auto c = login(peer.start(), Clock::system());
    ASSERT_FALSE(c->loginError);
    // The talk configuration, 201, takes number 3.
    const BaichuanFrame config = runTask(c->connection->request(
        201, BaichuanRequest::channelExtension(2, false), BaichuanRequest::talkConfig(2), 10s));
    EXPECT_EQ(config.status, 200);
    // The number returned here, 4, is used for all three audio messages.
    const std::uint32_t talk = c->connection->nextNumber();
    for (int i = 0; i < 3; ++i) {
        // Each message holds one ADPCM block of 1025 equal samples with the value 100·i. The peer
        // counts 528 bytes in each.
        const auto audio = BaichuanRequest::binaryMessage(
            202, talk, c->connection->crypto()->key, BaichuanRequest::channelExtension(2, true),
            BcMediaADPCM::packet(
                IMAADPCM::encodeBlock(std::vector<std::int16_t>(1025, std::int16_t(100 * i)))));
        ASSERT_TRUE(audio);
        c->connection->send(*audio);
    }
    const BaichuanFrame stop
        = runTask(c->connection->request(11, BaichuanRequest::channelExtension(2, false), std::nullopt, 3s));
    EXPECT_EQ(stop.status, 200);
    // The prefix "RECV id=20" matches only the 201 and 202 lines.
    EXPECT_EQ(peer.lines(QStringLiteral("RECV id=20")),
              (QStringList { QStringLiteral("RECV id=201 number=3 channel=2"),
                             QStringLiteral("RECV id=202 number=4 channel=2 bytes=528"),
                             QStringLiteral("RECV id=202 number=4 channel=2 bytes=528"),
                             QStringLiteral("RECV id=202 number=4 channel=2 bytes=528") }));
    // The stop request gets number 5. The trailing space keeps the prefix from matching longer IDs
    // that start with 11.
    EXPECT_EQ(peer.line(QStringLiteral("RECV id=11 ")), QStringLiteral("RECV id=11 number=5 channel=2"));
    EXPECT_TRUE(peer.errors().isEmpty()) << peer.all().toStdString();
}
