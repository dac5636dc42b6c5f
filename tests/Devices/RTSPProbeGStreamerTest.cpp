// The probe against a real RTSP server: GStreamer's, on loopback (tests/peers/rtsp_server.py),
// which answers 404 for every path it has no mount for.
#include "Devices/RTSPProbe.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TrustStore.h"
#include "ProbePrinters.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace daze;
using namespace std::chrono_literals;
using ProbeError = RTSPProbe::ProbeError;

namespace {

// Both peers start with this login; the password contains a colon, yet the right login succeeds in
// the basic, digest and both modes.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("pr0be:secret");

// Each factory keeps its peer in a function-local static, so its rtsp_server.py process starts on
// first use and serves every later test in this binary; a peer that failed to start stays failed.
class GStreamerPeer
{
public:
    // The standard mounts only: none of them is a brand preset's path.
    static GStreamerPeer &standard()
    {
        static GStreamerPeer peer({});
        return peer;
    }
    // Also serves TRENDnet's older path, late in the scan order.
    static GStreamerPeer &branded()
    {
        static GStreamerPeer peer({ QStringLiteral("--mount"), QStringLiteral("h264=smpte,160x120") });
        return peer;
    }

    // Ready once the READY line arrived; host, port and fingerprint read fields of that line and
    // may only be called then, which REQUIRE_PEER asserts first.
    bool ready() const { return m_line.has_value(); }
    QString failure() { return m_process.errorOutput(); }
    QString host() const { return test::PeerProcess::field(*m_line, QStringLiteral("host")); }
    // One listening port per auth mode, keyed by mode name (none, basic, digest, both, rtsps);
    // toUShort gives 0 for a missing field.
    std::uint16_t port(const char *mode) const
    {
        return test::PeerProcess::field(*m_line, QString::fromLatin1(mode)).toUShort();
    }
    QString fingerprint() const { return test::PeerProcess::field(*m_line, QStringLiteral("fingerprint")); }

private:
    explicit GStreamerPeer(const QStringList &extra)
    {
        // Waits up to 30 seconds for READY; extra mounts are appended after the fixed login and
        // frame-size arguments.
        m_line
            = m_process.start(test::systemPython(),
                              QStringList { test::peerScript(QStringLiteral("rtsp_server.py")),
                                            QStringLiteral("--user"), kUser, QStringLiteral("--password"),
                                            kPassword, QStringLiteral("--size"), QStringLiteral("160x120") }
                                  + extra,
                              QStringLiteral("READY"), 30s);
    }

    test::PeerProcess m_process;
    std::optional<QString> m_line;
};

// Only ProbeError is captured; any other exception escapes and fails the test, and a normal finish
// gives nullopt.
template<typename T>
std::optional<ProbeError> probeErrorOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 60s);
    } catch (const ProbeError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

// Stops the test and prints the peer's stderr when it never became ready.
#define REQUIRE_PEER(peer) ASSERT_TRUE((peer).ready()) << (peer).failure().toStdString()

TEST(RTSPProbeGStreamer, FindStream_FindsTheMountedBrandPath)
{
    GStreamerPeer &peer = GStreamerPeer::branded();
    REQUIRE_PEER(peer);
    // Main and sub both resolve to the mounted h264 path, found with no login on the open port.
    const RTSPProbe::FoundStream expected { "TRENDnet", "Older (h264)", peer.port("none"), "h264", "h264" };

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(test::runTask(RTSPProbe::findStream(peer.host(), peer.port("none"), {}, {}, false), 60s),
              expected);
    std::printf("[ figures  ] found the 27th candidate after 26 404s in %lld ms\n",
                static_cast<long long>(timer.elapsed()));

    // Behind Digest the same search answers every challenge with the stored credentials.
    auto withLogin = expected;
    // Only the port differs from the open search.
    withLogin.port = peer.port("digest");
    EXPECT_EQ(
        test::runTask(RTSPProbe::findStream(peer.host(), peer.port("digest"), kUser, kPassword, false), 60s),
        withLogin);
}

TEST(RTSPProbeGStreamer, FindStream_TriesAllCandidatesQuickly_WhenEveryPathIs404)
{
    GStreamerPeer &peer = GStreamerPeer::standard();
    REQUIRE_PEER(peer);
    QElapsedTimer timer;
    timer.start();
    // None of the standard mounts is a candidate path, so the scan ends with nothing found.
    EXPECT_FALSE(test::runTask(RTSPProbe::findStream(peer.host(), peer.port("none"), {}, {}, false), 60s));
    std::printf("[ figures  ] 30-candidate scan against 404s took %lld ms\n",
                static_cast<long long>(timer.elapsed()));
}

TEST(RTSPProbeGStreamer, LoginRequired_EndsTheSearch)
{
    // This server looks a path up before it asks for a login, so the search meets 404s up to
    // the mounted path and 401 there.
    GStreamerPeer &peer = GStreamerPeer::branded();
    REQUIRE_PEER(peer);
    for (const char *mode : { "basic", "digest", "both" }) {
        SCOPED_TRACE(mode);
        // No credentials and wrong credentials both end in loginRequired, in every auth mode.
        EXPECT_EQ(probeErrorOf(RTSPProbe::findStream(peer.host(), peer.port(mode), {}, {}, false)),
                  ProbeError::loginRequired());
        EXPECT_EQ(probeErrorOf(RTSPProbe::findStream(peer.host(), peer.port(mode), kUser, "wrong", false)),
                  ProbeError::loginRequired());
        EXPECT_EQ(
            probeErrorOf(RTSPProbe::pathExists(peer.host(), peer.port(mode), kUser, "wrong", "h264", false)),
            ProbeError::loginRequired());
        // The stored login opens the mounted path in every mode.
        EXPECT_TRUE(test::runTask(
            RTSPProbe::pathExists(peer.host(), peer.port(mode), kUser, kPassword, "h264", false)));
    }
}

TEST(RTSPProbeGStreamer, Describe_ListsTracksOfRealStreams)
{
    GStreamerPeer &peer = GStreamerPeer::standard();
    REQUIRE_PEER(peer);
    const auto describe = [&](const char *mode, const char *path) {
        return RTSPProbe::describe(peer.host(), peer.port(mode), kUser, kPassword, path, false);
    };
    // Track labels name each SDP encoding; below, a path with no mount is notFound and digest
    // without a login is loginRequired.
    EXPECT_EQ(test::runTask(describe("none", "h264pcmu")), (QStringList { "Video: H264", "Audio: PCMU" }));
    EXPECT_EQ(test::runTask(describe("none", "h264aac")),
              (QStringList { "Video: H264", "Audio: MPEG4-GENERIC" }));
    EXPECT_EQ(test::runTask(describe("digest", "h265")), QStringList { "Video: H265" });
    EXPECT_EQ(test::runTask(describe("none", "mjpeg")), QStringList { "Video: JPEG" });
    EXPECT_EQ(probeErrorOf(describe("none", "Streaming/Channels/101")), ProbeError::notFound());
    EXPECT_EQ(probeErrorOf(RTSPProbe::describe(peer.host(), peer.port("digest"), {}, {}, "h264aac", false)),
              ProbeError::loginRequired());
}

TEST(RTSPProbeGStreamer, Rtsps_PinsOnFirstUseAndStopsAtAnotherCertificate)
{
    GStreamerPeer &peer = GStreamerPeer::standard();
    REQUIRE_PEER(peer);
    const std::uint16_t port = peer.port("rtsps");
    // Forgetting the host first makes this the first use, so the probe pins what the server
    // presents.
    TrustStore::shared().forgetHost(peer.host());

    EXPECT_TRUE(test::runTask(RTSPProbe::pathExists(peer.host(), port, kUser, kPassword, "h264aac", true)));
    // The pin equals the fingerprint the server announced in its READY line.
    EXPECT_EQ(TrustStore::shared().pinned(peer.host(), port), peer.fingerprint());
    EXPECT_EQ(test::runTask(RTSPProbe::describe(peer.host(), port, kUser, kPassword, "h264pcma", true)),
              (QStringList { "Video: H264", "Audio: PCMA" }));

    // Another certificate than the pinned one: the search ends with the certificate error.
    const QString other = QStringLiteral("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                                         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
    // Recording a different fingerprint for this host and port turns the next TLS connection into
    // a mismatch.
    TrustStore::shared().record(peer.host(), port, other);
    try {
        test::runTask(RTSPProbe::findStream(peer.host(), port, kUser, kPassword, true), 60s);
        ADD_FAILURE() << "the search went past a certificate mismatch";
    } catch (const CertificateMismatchError &error) {
        // The error carries both the pin and the certificate the server presented.
        EXPECT_EQ(error.pinned(), other);
        EXPECT_EQ(error.presented(), peer.fingerprint());
    }
    EXPECT_THROW(test::runTask(RTSPProbe::describe(peer.host(), port, kUser, kPassword, "h264aac", true)),
                 CertificateMismatchError);
    // The shared store outlives this test, so the pin is dropped for the others.
    TrustStore::shared().forgetHost(peer.host());
}
