// The client against a real RTSP server: GStreamer's, on loopback (tests/peers/rtsp_server.py).
#include "Net/CertificateFingerprint.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TrustStore.h"
#include "Protocols/RTP/RTPPacket.h"
#include "Protocols/RTSP/RTSPClient.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <map>

using namespace daze;
using namespace std::chrono_literals;
using Scheme = RTSPAuth::Challenge::Scheme;
using Codec = SDPSession::VideoCodec::Kind;

namespace {

// Both the server and every client get these credentials. The blank and the quotes in the password
// put characters that need escaping into Digest and Basic answers.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("s3cret \"quoted\"");
// The server gets this value through --session-timeout, and the modes test checks that the client
// reads the same value back.
constexpr auto kSessionTimeout = 45s;
// Generous: the server builds its pipeline on DESCRIBE, and CI runs many tests and encoders at
// once on few cores.
constexpr auto kResponseTimeout = 30s;
// The bound given to each test::runTask call for a whole awaited step.
constexpr auto kWatchdog = 120s;

// One server process shared by every test in the binary. The function-local static starts it on
// first use and keeps it for the rest of the run. ready() holds once the script has printed its
// READY line, and port and field read values from that line. Both dereference the line, so they
// are used only after the fixture's SetUp has checked ready().
class GStreamerPeer
{
public:
    static GStreamerPeer &instance()
    {
        static GStreamerPeer peer;
        return peer;
    }

    bool ready() const { return m_line.has_value(); }
    // This is the script's error output, reported by SetUp when the peer did not start.
    QString failure() { return m_process.errorOutput(); }
    // The READY line carries one port per listener mode, keyed by the mode's name, such as
    // "digest" or "rtsps".
    quint16 port(const QString &mode) const { return test::PeerProcess::field(*m_line, mode).toUShort(); }
    QString field(const QString &key) const { return test::PeerProcess::field(*m_line, key); }

private:
    // Runs the peer script under the system Python with the credentials, session timeout, bitrate
    // and two extra mounts, waiting up to 60 s for READY. m_line stays empty if READY never comes.
    GStreamerPeer()
    {
        m_line
            = m_process.start(test::systemPython(),
                              { test::peerScript(QStringLiteral("rtsp_server.py")), QStringLiteral("--user"),
                                kUser, QStringLiteral("--password"), kPassword,
                                QStringLiteral("--session-timeout"), QString::number(kSessionTimeout.count()),
                                // Few packets: GStreamer's TLS sending falls behind on a busy machine,
                                // and answers then queue behind the stream.
                                QStringLiteral("--bitrate"), QStringLiteral("128"), QStringLiteral("--mount"),
                                QStringLiteral("tile7=ball,160x120,mjpeg"), QStringLiteral("--mount"),
                                QStringLiteral("located=ball,160x120"), QStringLiteral("--content-base"),
                                QStringLiteral("located=location") },
                              QStringLiteral("READY"), 60s);
    }

    test::PeerProcess m_process;
    std::optional<QString> m_line;
};

// Per interleaved channel: RTP packets that parsed, their payload type, whether a marker came.
struct ChannelStats
{
    int packets = 0;
    // Holds -1 until a packet on the channel parses, and after that the payload type of the latest
    // one.
    int payloadType = -1;
    // Stays true once any packet on the channel had its marker bit set.
    bool marker = false;
};

// The client's packet callback holds a reference to channels, so both live in one Session and the
// map outlives the callbacks.
struct Session
{
    std::unique_ptr<RTSPClient> client;
    std::map<int, ChannelStats> channels;
};

// mode selects the listener port, and only "rtsps" turns on TLS. pin is passed through unchanged
// and defaults to none.
std::unique_ptr<RTSPClient> makeClient(const QString &mode, const QString &path,
                                       const QString &password = kPassword,
                                       std::optional<QString> pin = std::nullopt)
{
    GStreamerPeer &peer = GStreamerPeer::instance();
    return std::make_unique<RTSPClient>(peer.field(QStringLiteral("host")), peer.port(mode), kUser, password,
                                        path, mode == u"rtsps", std::move(pin), kResponseTimeout);
}

// connect must finish before describeSetupAndPlay, which issues its requests over that connection.
QCoro::Task<RTSPClient::Setup> connectAndPlay(RTSPClient *client)
{
    co_await client->connect();
    co_return co_await client->describeSetupAndPlay();
}

// Counts per interleaved channel. channels[channel] creates an entry on a channel's first packet,
// and only bytes that parse as RTP version 2 raise the count.
void countPackets(Session &session)
{
    session.client->setOnPacket(
        [&channels = session.channels](std::uint8_t channel, const QByteArray &bytes) {
            ChannelStats &stats = channels[channel];
            if (auto packet = RTPPacket::parse(bytes); packet && packet->version == 2) {
                ++stats.packets;
                stats.payloadType = packet->payloadType;
                stats.marker = stats.marker || packet->marker;
            }
        });
}

class GStreamerRTSP : public testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test reads fields of a
    // missing READY line.
    void SetUp() override
    {
        if (!GStreamerPeer::instance().ready())
            FAIL() << "the GStreamer RTSP peer did not start: "
                   << GStreamerPeer::instance().failure().toStdString();
    }
};

} // namespace

struct ModeCase
{
    const char *mode;
    // The scheme the client must end up answering in that mode, or nullopt for the listener
    // without authentication.
    std::optional<Scheme> scheme;
};

class GStreamerRTSPModes : public GStreamerRTSP, public testing::WithParamInterface<ModeCase>
{
};

// The whole handshake in every listener's mode: RTP of both tracks arrives; where Basic and
// Digest are both offered the client answers Digest.
TEST_P(GStreamerRTSPModes, ReachesPlayAndDeliversRTP)
{
    const ModeCase &c = GetParam();
    Session session;
    session.client = makeClient(QString::fromLatin1(c.mode), QStringLiteral("h264aac"));
    // For rtsps, the client is rebuilt with the served fingerprint as its pin, lower-cased and
    // with colons turned into blanks. For example, "AB:CD" becomes "ab cd", and the client must
    // still accept the server.
    if (c.mode == std::string("rtsps")) {
        // The pin as the recorder flow passes it: lower case, blanks between pairs.
        QString pin = GStreamerPeer::instance().field(QStringLiteral("fingerprint")).toLower();
        session.client = makeClient(QStringLiteral("rtsps"), QStringLiteral("h264aac"), kPassword,
                                    pin.replace(u':', u' '));
        EXPECT_TRUE(session.client->baseURI().startsWith(QStringLiteral("rtsps://")));
    }
    countPackets(session);
    const auto setup = test::runTask(connectAndPlay(session.client.get()), kWatchdog);
    EXPECT_EQ(session.client->authScheme(), c.scheme);
    ASSERT_EQ(setup.tracks.size(), 2);
    EXPECT_EQ(setup.tracks[0].media.type, SDPSession::Media::MediaType::video);
    EXPECT_EQ(setup.tracks[1].media.type, SDPSession::Media::MediaType::audio);
    const int video = setup.tracks[0].interleavedChannel;
    const int audio = setup.tracks[1].interleavedChannel;
    EXPECT_EQ(session.client->sessionTimeout(), kSessionTimeout);

    auto &channels = session.channels;
    // Waits for at least 20 video packets including one with a marker, and at least 5 audio
    // packets. channels[...] inserts an empty entry for a channel not seen yet, so the check reads
    // zero rather than failing.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return channels[video].packets >= 20 && channels[video].marker && channels[audio].packets >= 5;
        },
        30s))
        << "video " << channels[video].packets << ", audio " << channels[audio].packets;
    // 96 and 97 are the dynamic payload types of this mount's video and audio tracks.
    EXPECT_EQ(channels[video].payloadType, 96);
    EXPECT_EQ(channels[audio].payloadType, 97);

    // Keep-alive must succeed both while playing and after PAUSE, and none of the three steps may
    // leave an end reason on the client.
    test::runTask(session.client->keepAlive(), kWatchdog);
    test::runTask(session.client->pause(), kWatchdog);
    test::runTask(session.client->keepAlive(), kWatchdog);
    EXPECT_FALSE(session.client->endReason());
    session.client->close();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GStreamerRTSPModes,
    testing::Values(ModeCase { "none", std::nullopt }, ModeCase { "basic", Scheme::basic },
                    ModeCase { "digest", Scheme::digest }, ModeCase { "both", Scheme::digest },
                    ModeCase { "rtsps", Scheme::digest }),
    [](const testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.mode); });

struct MountCase
{
    const char *path;
    Codec codec;
    int videoPayloadType;
    // nullopt for video-only mounts. In the table, 0 and 8 are the static RTP types of PCMU and
    // PCMA, and 26 is the static JPEG type.
    std::optional<int> audioPayloadType;
};

class GStreamerRTSPMounts : public GStreamerRTSP, public testing::WithParamInterface<MountCase>
{
};

// A path with a query: the server names the session's base without it (in Content-Base, or in
// Content-Location for "located") and takes SETUP and PLAY only under that base.
TEST_P(GStreamerRTSPMounts, DeliversEveryTrack)
{
    const MountCase &c = GetParam();
    Session session;
    session.client = makeClient(QStringLiteral("digest"), QString::fromLatin1(c.path));
    countPackets(session);
    const auto setup = test::runTask(connectAndPlay(session.client.get()), kWatchdog);
    // Mounts with an audio type must give two tracks and the rest one, and the first track is
    // always the video.
    ASSERT_EQ(setup.tracks.size(), c.audioPayloadType ? 2 : 1);
    ASSERT_TRUE(setup.tracks[0].media.videoCodec());
    EXPECT_EQ(setup.tracks[0].media.videoCodec()->kind, c.codec);

    auto &channels = session.channels;
    const int video = setup.tracks[0].interleavedChannel;
    const int audio = c.audioPayloadType ? setup.tracks[1].interleavedChannel : -1;
    ASSERT_TRUE(test::waitUntil(
        [&] { return channels[video].marker && (audio < 0 || channels[audio].packets >= 5); }, 30s))
        << "video " << channels[video].packets;
    EXPECT_EQ(channels[video].payloadType, c.videoPayloadType);
    if (c.audioPayloadType)
        EXPECT_EQ(channels[audio].payloadType, *c.audioPayloadType);
    session.client->close();
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, GStreamerRTSPMounts,
    testing::Values(MountCase { "h264aac", Codec::h264, 96, 97 }, MountCase { "h265", Codec::hevc, 96, {} },
                    MountCase { "mjpeg", Codec::mjpeg, 26, {} }, MountCase { "h264pcmu", Codec::h264, 96, 0 },
                    MountCase { "h264pcma", Codec::h264, 96, 8 }, MountCase { "tile7", Codec::mjpeg, 26, {} },
                    MountCase { "h264aac?channel=1&subtype=0", Codec::h264, 96, 97 },
                    MountCase { "located?channel=1&subtype=0", Codec::h264, 96, {} }),
    [](const testing::TestParamInfo<MountCase> &info) {
        // Every character that is not a letter or digit becomes '_', so
        // "h264aac?channel=1&subtype=0" is named "h264aac_channel_1_subtype_0".
        std::string name = info.param.path;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(uchar(c)); }, '_');
        return name;
    });

TEST_F(GStreamerRTSP, WrongPasswordEndsIn401)
{
    // Every mode that asks for credentials is covered; "none" is left out. connect succeeds in
    // each of them, and only DESCRIBE must fail, with status 401 and an error marked not
    // retryable.
    for (const char *mode : { "basic", "digest", "both", "rtsps" }) {
        auto client
            = makeClient(QString::fromLatin1(mode), QStringLiteral("h264aac"), QStringLiteral("wrong"));
        test::runTask(client->connect(), kWatchdog);
        try {
            test::runTask(client->describeOnly(), kWatchdog);
            ADD_FAILURE() << mode << ": DESCRIBE succeeded";
        } catch (const RTSPError &error) {
            EXPECT_EQ(error.kind(), RTSPError::Kind::unexpectedStatus) << mode;
            EXPECT_EQ(error.status(), 401) << mode;
            EXPECT_FALSE(error.isRetryable());
        }
        client->close();
    }
}

// Without a pin the first handshake records the leaf; a recorded or explicit pin that differs
// refuses the server with the net layer's mismatch error.
TEST_F(GStreamerRTSP, PinsTheRTSPSCertificate)
{
    // A fresh store file in a temporary directory, so pins recorded here start from an empty store
    // and go away with the directory.
    QTemporaryDir dir;
    TrustStore store(dir.filePath(QStringLiteral("trust.conf")));
    const QString host = GStreamerPeer::instance().field(QStringLiteral("host"));
    const quint16 port = GStreamerPeer::instance().port(QStringLiteral("rtsps"));
    const QString served = GStreamerPeer::instance().field(QStringLiteral("fingerprint"));

    // With no explicit pin and an empty store, connect and DESCRIBE succeed. Afterwards the store
    // must hold a pin for this host and port that matches the served fingerprint.
    auto first = makeClient(QStringLiteral("rtsps"), QStringLiteral("h264aac"));
    first->setTrustStore(store);
    test::runTask(first->connect(), kWatchdog);
    test::runTask(first->describeOnly(), kWatchdog);
    first->close();
    ASSERT_TRUE(store.pinned(host, port));
    EXPECT_TRUE(CertificateFingerprint::matches(*store.pinned(host, port), served));

    // A well-formed but wrong fingerprint: 32 zero bytes, written as 31 "00:" groups and a final
    // "00".
    const QString other = QStringLiteral("00:").repeated(31) + QStringLiteral("00");
    // Replaces the recorded pin with one that cannot match. The loop then tries a client without
    // an explicit pin, so the recorded pin applies, and a client with the explicit wrong pin. Both
    // must throw the mismatch error, carrying host, port and the fingerprint actually presented.
    store.record(host, port, QStringLiteral("AB:CD"));
    for (const std::optional<QString> &explicitPin :
         { std::optional<QString>(), std::optional<QString>(other) }) {
        auto client = makeClient(QStringLiteral("rtsps"), QStringLiteral("h264aac"), kPassword, explicitPin);
        client->setTrustStore(store);
        try {
            test::runTask(client->connect(), kWatchdog);
            ADD_FAILURE() << "a wrong pin was accepted";
        } catch (const CertificateMismatchError &error) {
            EXPECT_EQ(error.host(), host);
            EXPECT_EQ(error.port(), port);
            EXPECT_TRUE(CertificateFingerprint::matches(error.presented(), served));
        }
    }
}

// "Before any request": a TLS peer with the same certificate counts what the client sends after a
// refused handshake.
TEST_F(GStreamerRTSP, SendsNothingToARefusedServer)
{
    // The counting server loads the peer's certificate and key from certdir, so it presents the
    // same fingerprint as the GStreamer listener.
    const QString certdir = GStreamerPeer::instance().field(QStringLiteral("certdir"));
    QFile certFile(certdir + QStringLiteral("/cert.pem"));
    QFile keyFile(certdir + QStringLiteral("/key.pem"));
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll()));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // TLS 1.2: the server finishes its handshake before the client does, so it counts the
    // connection even when the client aborts right after its own handshake.
    config.setProtocol(QSsl::TlsV1_2);
    QSslServer server;
    server.setSslConfiguration(config);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    qint64 received = 0;
    int handshakes = 0; // QSslServer hands a connection over once its handshake is done
    // Each connection handed over counts as one handshake. Bytes already buffered are added at
    // once, and later bytes are added as they arrive.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
        while (auto *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection())) {
            ++handshakes;
            received += socket->readAll().size();
            QObject::connect(socket, &QIODevice::readyRead, &server,
                             [&received, socket] { received += socket->readAll().size(); });
        }
    });

    const QString served = GStreamerPeer::instance().field(QStringLiteral("fingerprint"));
    // The wrong-pin pass runs first, while received is still 0. The right-pin pass then shows the
    // server does count bytes, which gives the earlier zero its meaning.
    for (const bool rightPin : { false, true }) {
        QString pin = served;
        if (!rightPin)
            pin[0] = pin[0] == u'0' ? u'1' : u'0';
        // The 500 ms response timeout makes DESCRIBE fail quickly against this server.
        RTSPClient client(QStringLiteral("127.0.0.1"), server.serverPort(), kUser, kPassword,
                          QStringLiteral("x"), true, pin, 500ms);
        if (rightPin) {
            test::runTask(client.connect(), kWatchdog);
            EXPECT_THROW(test::runTask(client.describeOnly()), RTSPError); // no answer comes
            ASSERT_TRUE(test::waitUntil([&] { return received > 0; }, 30s))
                << "the counting server saw nothing";
        } else {
            EXPECT_THROW(test::runTask(client.connect(), kWatchdog), CertificateMismatchError);
            // Waits until the server has finished the refused handshake, then gives any bytes the
            // client might send 200 ms to arrive before checking that none came.
            ASSERT_TRUE(test::waitUntil([&] { return handshakes == 1; }, 30s));
            test::spinFor(200ms);
            EXPECT_EQ(received, 0);
        }
    }
}
