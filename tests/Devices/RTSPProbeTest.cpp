/*
 * Runs RTSPProbe's error texts, pathExists, findStream and describe against ScriptedRTSPServer, a
 * test peer that answers each path as scripted and records the requests and connections it saw. A
 * path with no script reads to the probe as missing. Scripted answers cover statuses, SDP bodies,
 * garbage, silence and auth challenges. Expected scan orders come from CameraBrandPreset's own
 * candidate list, so these tests follow that list. The TLS case builds a self-signed certificate
 * with openssl and uses the shared TrustStore, forgetting its pins afterwards.
 */
#include "Devices/RTSPProbe.h"
#include "Model/CameraBrandPreset.h"
#include "ProbePrinters.h"
#include "support/ScriptedRTSPServer.h"
#include "support/TestSupport.h"

#include "Net/CertificateFingerprint.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TrustStore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace daze;
using namespace std::chrono_literals;
using ProbeError = RTSPProbe::ProbeError;
using Answer = test::ScriptedRTSPServer::Answer;

namespace {

const QString kLocal = QStringLiteral("127.0.0.1");

// An H264 video track and a PCMU audio track, each with its own control URL, so describe has two
// tracks to set up.
QString videoAndMuLaw()
{
    return test::ScriptedRTSPServer::sdp({ "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000",
                                           "a=control:trackID=0", "m=audio 0 RTP/AVP 0",
                                           "a=rtpmap:0 PCMU/8000", "a=control:trackID=1" });
}

// A port on which nothing listens.
std::uint16_t closedPort()
{
    // The server closes on return, leaving the port with no listener.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Only ProbeError is captured, under a 30-second bound; a normal finish gives nullopt.
template<typename T>
std::optional<ProbeError> probeErrorOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 30s);
    } catch (const ProbeError &error) {
        return error;
    }
    return std::nullopt;
}

// A self-signed certificate and key for a scripted RTSPS peer.
std::optional<QSslConfiguration> selfSignedTls(const QTemporaryDir &dir)
{
    // openssl writes an unencrypted RSA key (-nodes) and a two-day self-signed certificate for
    // CN=localhost into the temporary directory.
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", cert });
    // A missing openssl, a non-zero exit or no exit within 30 seconds gives nullopt, which the
    // caller asserts against.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return std::nullopt;
    QFile certFile(cert);
    QFile keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem));
    return tls;
}

// Each scan candidate's main path resolved with 1, in scan order: the exact DESCRIBE sequence a
// search that finds nothing must send.
QStringList scanMainPaths()
{
    QStringList paths;
    for (const auto &candidate : CameraBrandPreset::scanCandidates())
        paths << CameraBrandPreset::resolve(candidate.variant.mainPath, 1);
    return paths;
}

} // namespace

TEST(RTSPProbeError, DescriptionsAreTheFormsSentences)
{
    const struct
    {
        ProbeError error;
        const char *text;
    } cases[] = {
        { ProbeError::status(500, "Internal Server Error"),
          "The server answered 500 Internal Server Error." },
        { ProbeError::unreachable("cam:554"), "Couldn't connect to cam:554. Check the host and port." },
        { ProbeError::loginRequired(), "The stream asks for a username and password (or rejected them)." },
        { ProbeError::forbidden(),
          "The server refused to start the stream (403 Forbidden). It may need a login, or the stream may "
          "not be "
          "live or may have expired." },
        { ProbeError::notFound(), "The server answered, but there is no stream at that path." },
        { ProbeError::noVideo(), "The server answered, but the stream has no video track." },
    };
    // Each error's userText and what() must both equal its sentence exactly.
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.userText(), QString::fromUtf8(c.text));
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(RTSPProbePathExists, MapsEachAnswer)
{
    test::ScriptedRTSPServer server;
    server.script("ok", Answer { 200, "OK", videoAndMuLaw() });
    server.script("forbidden", Answer { 403, "Forbidden" });
    server.script("broken", Answer { 500, "Internal Server Error" });
    server.script("garbage", Answer { .garbage = true });
    server.script("login", Answer { 401, "Unauthorized" });
    server.script("wrong-login",
                  Answer { 401, "Unauthorized", {}, false, false, false, "Basic realm=\"cam\"" });

    auto exists = [&](const char *path, QString user = {}, QString password = {}) {
        return RTSPProbe::pathExists(kLocal, server.port(), user, password, path, false);
    };
    EXPECT_TRUE(test::runTask(exists("ok")));
    // An unscripted path is simply absent: false rather than an error, as are 403, 500 and a
    // garbled reply.
    EXPECT_FALSE(test::runTask(exists("missing")));
    EXPECT_FALSE(test::runTask(exists("forbidden")));
    EXPECT_FALSE(test::runTask(exists("broken")));
    EXPECT_FALSE(test::runTask(exists("garbage")));
    EXPECT_EQ(probeErrorOf(exists("login")), ProbeError::loginRequired());
    // Credentials answered and refused again: still a login problem, not a missing path.
    EXPECT_EQ(probeErrorOf(exists("wrong-login", "admin", "nope")), ProbeError::loginRequired());
    // The last request carried credentials, so the second 401 answered an actual login attempt.
    EXPECT_EQ(server.requests.last().hadAuthorization(), true);
}

TEST(RTSPProbePathExists, Unreachable_WhenNothingListens)
{
    const std::uint16_t port = closedPort();
    EXPECT_EQ(probeErrorOf(RTSPProbe::pathExists(kLocal, port, {}, {}, "x", false)),
              ProbeError::unreachable(kLocal + ':' + QString::number(port)));
}

TEST(RTSPProbePathExists, Unreachable_WhenCameraNeverAnswers)
{
    test::ScriptedRTSPServer server;
    server.script("mute", Answer { .silent = true });
    // A peer that accepts the connection but never replies counts as unreachable, with the same
    // host:port text as a closed port.
    EXPECT_EQ(probeErrorOf(RTSPProbe::pathExists(kLocal, server.port(), {}, {}, "mute", false)),
              ProbeError::unreachable(kLocal + ':' + QString::number(server.port())));
}

TEST(RTSPProbeFindStream, TriesEveryCandidateOnceInScanOrder_WhenNothingAnswers)
{
    test::ScriptedRTSPServer server;
    // Refusals of every kind move on to the next candidate.
    server.script("Streaming/Channels/101", Answer { 403, "Forbidden" });
    server.script("Preview_01_main", Answer { 500, "Internal Server Error" });
    server.script("videoMain", Answer { .garbage = true });
    const auto found = test::runTask(RTSPProbe::findStream(kLocal, server.port(), {}, {}, false));
    EXPECT_FALSE(found);
    // Every candidate described once and in order, with one connection each: 30 in all.
    EXPECT_EQ(server.describedPaths(), scanMainPaths());
    EXPECT_EQ(server.connections, 30);
}

TEST(RTSPProbeFindStream, KeepsSubPath_OnlyWhenCameraServesIt)
{
    {
        test::ScriptedRTSPServer server;
        server.script("media/video1", Answer { 200, "OK", videoAndMuLaw() });
        server.script("media/video2", Answer { 200, "OK", videoAndMuLaw() });
        const auto found = test::runTask(RTSPProbe::findStream(kLocal, server.port(), {}, {}, false));
        // The main path and its sub path both answer 200, so both are kept; this preset carries no
        // variant name.
        EXPECT_EQ(found,
                  (RTSPProbe::FoundStream { "Uniview", std::nullopt, server.port(), "media/video1",
                                            "media/video2" }));
    }
    {
        // Reolink's second variant; its sub path answers 404.
        test::ScriptedRTSPServer server;
        server.script("h264Preview_01_main", Answer { 200, "OK", videoAndMuLaw() });
        const auto found = test::runTask(RTSPProbe::findStream(kLocal, server.port(), {}, {}, false));
        EXPECT_EQ(found,
                  (RTSPProbe::FoundStream { "Reolink", "H.264 paths", server.port(), "h264Preview_01_main",
                                            "h264Preview_01_main" }));
        // The search stops at the first main path that answers, then asks for that variant's sub
        // path; its 404 makes the sub path fall back to the main one.
        EXPECT_EQ(server.describedPaths(),
                  (QStringList { "Streaming/Channels/101", "cam/realmonitor?channel=1&subtype=0",
                                 "Preview_01_main", "h264Preview_01_main", "h264Preview_01_sub" }));
    }
    {
        // A sub path that leaves the camera silent is dropped too, not the whole result.
        test::ScriptedRTSPServer server;
        server.script("Streaming/Channels/101", Answer { 200, "OK", videoAndMuLaw() });
        server.script("Streaming/Channels/102", Answer { .silent = true });
        const auto found = test::runTask(RTSPProbe::findStream(kLocal, server.port(), {}, {}, false));
        ASSERT_TRUE(found);
        // The silent sub path falls back to the main path and the found stream survives.
        EXPECT_EQ(found->subPath, "Streaming/Channels/101");
    }
}

TEST(RTSPProbeFindStream, EndsAtFirstCandidate_WhenLoginRequiredOrUnreachable)
{
    test::ScriptedRTSPServer server;
    // Every candidate asks for a login, but the search stops at the first: loginRequired ends it
    // rather than moving on.
    for (const QString &path : scanMainPaths())
        server.script(path, Answer { 401, "Unauthorized" });
    EXPECT_EQ(probeErrorOf(RTSPProbe::findStream(kLocal, server.port(), {}, {}, false)),
              ProbeError::loginRequired());
    EXPECT_EQ(server.describedPaths(), QStringList { "Streaming/Channels/101" });

    const std::uint16_t port = closedPort();
    QElapsedTimer timer;
    timer.start();
    // A closed port ends the search at once with unreachable; the printed time shows how soon.
    EXPECT_EQ(probeErrorOf(RTSPProbe::findStream("127.0.0.1", port, {}, {}, false)),
              ProbeError::unreachable("127.0.0.1:" + QString::number(port)));
    std::printf("[ figures  ] closed port ends the search after %lld ms\n",
                static_cast<long long>(timer.elapsed()));
}

TEST(RTSPProbeDescribe, ListsTracksOrFailsWithTheFormsError)
{
    test::ScriptedRTSPServer server;
    server.script("both", Answer { 200, "OK", videoAndMuLaw() });
    server.script(
        "audio-only",
        Answer { 200, "OK",
                 test::ScriptedRTSPServer::sdp({ "m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000" }) });
    // Payload 26 with no rtpmap, and an rtpmap with an empty encoding name, give the generic
    // labels "Video track" and "Audio track".
    server.script("unnamed",
                  Answer { 200, "OK",
                           test::ScriptedRTSPServer::sdp({ "m=video 0 RTP/AVP 26", "a=control:trackID=0",
                                                           "m=audio 0 RTP/AVP 97", "a=rtpmap:97 /",
                                                           "a=control:trackID=1" }) });
    server.script("forbidden", Answer { 403, "Forbidden" });
    server.script("login", Answer { 401, "Unauthorized" });
    server.script("teapot", Answer { 418, "I'm a teapot" });

    auto describe
        = [&](const char *path) { return RTSPProbe::describe(kLocal, server.port(), {}, {}, path, false); };
    EXPECT_EQ(test::runTask(describe("both")), (QStringList { "Video: H264", "Audio: PCMU" }));
    EXPECT_EQ(test::runTask(describe("unnamed")), (QStringList { "Video track", "Audio track" }));
    // An SDP without video is noVideo; the other statuses map to their own errors, and an unlisted
    // one keeps its code and reason.
    EXPECT_EQ(probeErrorOf(describe("audio-only")), ProbeError::noVideo());
    EXPECT_EQ(probeErrorOf(describe("missing")), ProbeError::notFound());
    EXPECT_EQ(probeErrorOf(describe("forbidden")), ProbeError::forbidden());
    EXPECT_EQ(probeErrorOf(describe("login")), ProbeError::loginRequired());
    EXPECT_EQ(probeErrorOf(describe("teapot")), ProbeError::status(418, "I'm a teapot"));
    // The whole exchange ran: both tracks set up, then PLAY.
    QStringList methods;
    // describe("both") ran first, so the first four requests recorded are its exchange.
    for (const auto &request : server.requests.mid(0, 4))
        methods << request.method;
    EXPECT_EQ(methods, (QStringList { "DESCRIBE", "SETUP", "SETUP", "PLAY" }));

    const std::uint16_t port = closedPort();
    EXPECT_EQ(probeErrorOf(RTSPProbe::describe(kLocal, port, {}, {}, "x", false)),
              ProbeError::unreachable(kLocal + ':' + QString::number(port)));
}

TEST(RTSPProbeFindStream, SendsNothingAndStops_WhenCertificateIsNotThePinnedOne)
{
    QTemporaryDir dir;
    const auto tls = selfSignedTls(dir);
    ASSERT_TRUE(tls);
    test::ScriptedRTSPServer server(*tls);
    server.script("Streaming/Channels/101", Answer { 200, "OK", videoAndMuLaw() });
    // The fingerprint the peer will present, and a different one pinned for this host and port.
    const QString presented = *CertificateFingerprint::leaf(tls->localCertificate());
    const QString other = CertificateFingerprint::sha256("another certificate");
    TrustStore::shared().record(kLocal, server.port(), other);

    try {
        test::runTask(RTSPProbe::findStream(kLocal, server.port(), "admin", "secret", true));
        ADD_FAILURE() << "the search went past a certificate mismatch";
    } catch (const CertificateMismatchError &error) {
        EXPECT_EQ(error.pinned(), other);
        EXPECT_EQ(error.presented(), presented);
        // The mismatch message does not echo the password.
        EXPECT_FALSE(QString::fromUtf8(error.what()).contains("secret"));
    }
    // One handshake, and not a byte of any request (credentials included) reached the peer.
    EXPECT_EQ(server.connections, 1);
    EXPECT_TRUE(server.requests.isEmpty());

    // Saving the camera again forgets the pin: the next search trusts this certificate.
    TrustStore::shared().forgetHost(kLocal);
    const auto found = test::runTask(RTSPProbe::findStream(kLocal, server.port(), "admin", "secret", true));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->brand, "Hikvision");
    // Pinned afresh on this use to the presented certificate.
    EXPECT_EQ(TrustStore::shared().pinned(kLocal, server.port()), presented);
    // Drops the pin from the shared store for the other tests.
    TrustStore::shared().forgetHost(kLocal);
}
