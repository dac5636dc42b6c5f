// The vendor probe: which candidates it tries, which answer wins, and what each Reolink
// candidate costs the device, against the Foscam and Reolink simulators over real sockets.
#include "Devices/CameraManagement.h"
#include "Model/CameraManagementError.h"
#include "Net/CertificateFingerprint.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "support/RunTask.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace daze;
using namespace daze::test;
using Candidate = CameraManagement::Candidate;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

constexpr auto F = CameraVendor::foscam;
constexpr auto R = CameraVendor::reolink;

quint16 closedPort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

std::string describe(const QList<Candidate> &list)
{
    std::string text;
    for (const Candidate &c : list)
        text += (c.vendor == F ? "F" : "R") + std::to_string(c.port) + (c.https ? "s " : " ");
    return text;
}

template<typename Error, typename T>
std::optional<Error> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 30s);
    } catch (const Error &error) {
        return error;
    } catch (const std::exception &other) {
        ADD_FAILURE() << "unexpected failure: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "the operation succeeded";
    return std::nullopt;
}

} // namespace

TEST(VendorProbeCandidates, OrderAndRemovals)
{
    struct Row
    {
        std::optional<quint16> hint;
        bool preferReolink;
        bool pinned;
        QList<Candidate> expected;
    };
    const QList<Row> rows = {
        { std::nullopt, false, false, { { F, 88 }, { F, 80 }, { R, 80 }, { R, 443, true } } },
        { 88, false, false, { { F, 88 }, { F, 80 }, { R, 80 }, { R, 443, true } } },
        { 8080, true, false, { { R, 80 }, { R, 443, true }, { F, 8080 }, { F, 88 }, { F, 80 } } },
        { 554, false, false, { { F, 88 }, { F, 80 }, { R, 80 }, { R, 443, true } } },
        { 80, false, false, { { F, 80 }, { F, 88 }, { R, 80 }, { R, 443, true } } },
        // A pinned HTTPS port: the Reolink API is never asked in the clear; the Foscam CGI stays.
        { std::nullopt, false, true, { { F, 88 }, { F, 80 }, { R, 443, true } } },
        { 554, true, true, { { R, 443, true }, { F, 88 }, { F, 80 } } },
    };
    for (const Row &row : rows) {
        const auto got = CameraManagement::candidates(row.hint, row.preferReolink, {}, row.pinned);
        EXPECT_EQ(got, row.expected) << "hint " << (row.hint ? int(*row.hint) : -1) << " prefer "
                                     << row.preferReolink << " pinned " << row.pinned << ": "
                                     << describe(got);
    }
}

// A Foscam camera on its own port and a Reolink device on both its HTTP and HTTPS ports (two
// simulators standing in for one device's two ports); the Foscam default ports are closed.
class VendorProbeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_certificates = new TestCertificates;
        s_device = new TestCertificates::Pair(s_certificates->make(QStringLiteral("daze-probe-device")));
    }
    static void TearDownTestSuite()
    {
        delete s_device;
        delete s_certificates;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_foscam.start()) << m_foscam.process().errorOutput().toStdString();
        ASSERT_TRUE(m_reolinkPlain.start()) << m_reolinkPlain.process().errorOutput().toStdString();
        ASSERT_TRUE(m_reolinkSecure.start(s_device)) << m_reolinkSecure.process().errorOutput().toStdString();
        m_options.ports.foscam = { closedPort() };
        m_options.ports.reolinkHTTP = m_reolinkPlain.port();
        m_options.ports.reolinkHTTPS = m_reolinkSecure.port();
        m_options.trust = &m_trust;
    }

    void TearDown() override
    {
        for (ReolinkPeer *peer : { &m_reolinkPlain, &m_reolinkSecure }) {
            const Json state = peer->state(m_controlFetcher);
            EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
        }
    }

    QCoro::Task<std::unique_ptr<CameraManaging>> probe(std::optional<quint16> hint, bool preferReolink,
                                                       const QString &password = QStringLiteral("secret"))
    {
        return CameraManagement::connect(kHost, hint, QStringLiteral("admin"), password, m_fetcher,
                                         defaultPortProbe(), preferReolink, m_options);
    }
    QCoro::Task<std::unique_ptr<ReolinkCameraAPI>> connectReolink(const QString &password
                                                                  = QStringLiteral("secret"))
    {
        return CameraManagement::connectReolink(kHost, QStringLiteral("admin"), password, m_fetcher,
                                                m_options);
    }

    void clearLogs()
    {
        for (ReolinkPeer *peer : { &m_reolinkPlain, &m_reolinkSecure })
            peer->control(m_controlFetcher, Json::parse(R"({"clearLog": true})"));
        m_foscam.control(m_controlFetcher, R"({"clearLog": true})");
    }

    static inline TestCertificates *s_certificates = nullptr;
    static inline TestCertificates::Pair *s_device = nullptr;

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    // The simulators' control addresses go through a fetcher of their own, so a wrong pin the
    // test plants for the client does not stop the test reading the simulator.
    TrustStore m_controlTrust { m_dir.filePath(QStringLiteral("control-trust.conf")) };
    URLSessionFetcher m_controlFetcher { m_controlTrust };
    FoscamCameraPeer m_foscam;
    ReolinkPeer m_reolinkPlain;
    ReolinkPeer m_reolinkSecure;
    CameraManagement::Options m_options;
};

TEST_F(VendorProbeTest, LowestPositionSuccessWinsAndEveryReolinkCandidateIsOneLoginAndLogout)
{
    struct Row
    {
        bool foscamOnHint;
        bool preferReolink;
        bool reolinkPlainOpen;
        CameraVendor vendor;
        const char *port; // "foscam", "plain" or "secure"
    };
    const QList<Row> rows = {
        { true, false, true, F, "foscam" },   { true, true, true, R, "plain" },
        { true, true, false, R, "secure" },   { false, false, true, R, "plain" },
        { false, false, false, R, "secure" },
    };
    const quint16 plainPort = m_options.ports.reolinkHTTP;
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "hint " << row.foscamOnHint << " prefer " << row.preferReolink
                                        << " plain " << row.reolinkPlainOpen);
        clearLogs();
        m_options.ports.reolinkHTTP = row.reolinkPlainOpen ? plainPort : closedPort();
        // A device met for the first time each row: no pin yet for its HTTPS port.
        TrustStore trust(m_dir.filePath(QStringLiteral("row-%1.conf").arg(&row - rows.data())));
        URLSessionFetcher fetcher(trust);
        m_options.trust = &trust;
        const auto client
            = runTask(CameraManagement::connect(
                          kHost, row.foscamOnHint ? std::optional<quint16>(m_foscam.port()) : std::nullopt,
                          QStringLiteral("admin"), QStringLiteral("secret"), fetcher, defaultPortProbe(),
                          row.preferReolink, m_options),
                      30s);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->vendor(), row.vendor);
        const quint16 expectedPort = QByteArray(row.port) == "foscam" ? m_foscam.port()
            : QByteArray(row.port) == "plain"                         ? plainPort
                                                                      : m_reolinkSecure.port();
        EXPECT_EQ(client->apiPort(), expectedPort);
        // Every candidate ran to its end, the winner's and the others': one bracket each.
        const QStringList bracket = { QStringLiteral("Login"), QStringLiteral("Logout") };
        EXPECT_EQ(m_reolinkSecure.commands(m_controlFetcher), bracket);
        EXPECT_EQ(m_reolinkPlain.commands(m_controlFetcher), row.reolinkPlainOpen ? bracket : QStringList());
        EXPECT_EQ(m_foscam.commands(m_controlFetcher),
                  row.foscamOnHint ? QStringList { QStringLiteral("getDevInfo") } : QStringList());
        if (const auto *reolink = dynamic_cast<ReolinkCameraAPI *>(client.get()))
            EXPECT_FALSE(reolink->hasToken());
    }
    m_options.ports.reolinkHTTP = plainPort;
    m_options.trust = &m_trust;

    // Once the HTTPS port holds a pin, the plain HTTP candidate is gone: only HTTPS logs in.
    clearLogs();
    m_trust.record(kHost, m_reolinkSecure.port(), *CertificateFingerprint::leaf(s_device->certificate));
    const auto pinned = runTask(probe(std::nullopt, true), 30s);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->apiPort(), m_reolinkSecure.port());
    EXPECT_TRUE(m_reolinkPlain.commands(m_controlFetcher).isEmpty());
}

TEST_F(VendorProbeTest, FailuresChooseTheFirstAnswerOverUnreachable)
{
    // A refused Reolink login, whatever the Foscam candidates met; no Logout after it.
    clearLogs();
    const auto refused
        = failureOf<CameraManagementError>(probe(closedPort(), false, QStringLiteral("wrong")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, CameraManagementError::authenticationFailed(R));
    EXPECT_EQ(m_reolinkPlain.commands(m_controlFetcher), QStringList { QStringLiteral("Login") });
    EXPECT_EQ(m_reolinkSecure.commands(m_controlFetcher), QStringList { QStringLiteral("Login") });

    // Nobody at all: unreachable, with its sentence.
    m_options.ports.reolinkHTTP = closedPort();
    m_options.ports.reolinkHTTPS = closedPort();
    const auto nobody = failureOf<CameraManagementError>(probe(std::nullopt, true));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->kind(), CameraManagementError::Kind::unreachable);
    EXPECT_EQ(nobody->userText(),
              QStringLiteral("No Foscam or Reolink camera API answered at this address. "
                             "Check the host, or the camera's HTTP/HTTPS API may be disabled."));
}

TEST_F(VendorProbeTest, AChangedCertificateOnTheReolinkHTTPSPortIsNeverFoldedOrBypassed)
{
    m_trust.record(kHost, m_reolinkSecure.port(), QStringLiteral("AA:BB:CC"));
    clearLogs();
    const auto viaProbe = failureOf<CertificateMismatchError>(probe(std::nullopt, true));
    ASSERT_TRUE(viaProbe);
    EXPECT_EQ(viaProbe->port(), m_reolinkSecure.port());
    const auto direct = failureOf<CertificateMismatchError>(connectReolink());
    ASSERT_TRUE(direct);
    // Nothing went to the plain HTTP port: no downgrade past a pinned certificate.
    EXPECT_TRUE(m_reolinkPlain.commands(m_controlFetcher).isEmpty());
    EXPECT_TRUE(m_reolinkSecure.commands(m_controlFetcher).isEmpty());
}

TEST_F(VendorProbeTest, ConnectReolinkTriesHTTPSThenHTTPAndStopsAtAnAnswer)
{
    // HTTPS answers: that client, HTTP untouched.
    clearLogs();
    auto secure = runTask(connectReolink());
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->useHTTPS());
    EXPECT_EQ(secure->apiPort(), m_reolinkSecure.port());
    EXPECT_TRUE(m_reolinkPlain.commands(m_controlFetcher).isEmpty());

    // HTTPS refuses the login: that failure, and HTTP is not asked in the clear.
    clearLogs();
    const auto refused = failureOf<CameraManagementError>(connectReolink(QStringLiteral("wrong")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), CameraManagementError::Kind::authenticationFailed);
    EXPECT_TRUE(m_reolinkPlain.commands(m_controlFetcher).isEmpty());

    // A fresh host whose HTTPS port is closed (and so holds no pin): plain HTTP.
    TrustStore fresh(m_dir.filePath(QStringLiteral("fresh.conf")));
    m_options.trust = &fresh;
    m_options.ports.reolinkHTTPS = closedPort();
    clearLogs();
    auto plain = runTask(connectReolink());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->useHTTPS());
    EXPECT_EQ(m_reolinkPlain.commands(m_controlFetcher),
              (QStringList { QStringLiteral("Login"), QStringLiteral("Logout") }));

    // Both closed: unreachable.
    m_options.ports.reolinkHTTP = closedPort();
    const auto nobody = failureOf<CameraManagementError>(connectReolink());
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->kind(), CameraManagementError::Kind::unreachable);
}

TEST_F(VendorProbeTest, ConnectReolinkNeverAsksInTheClearAfterACompletedHandshake)
{
    // A device met for the first time (no pin before the attempt) whose TLS handshake goes
    // through and whose Login then fails in a way that reads as "unreachable".
    for (const char *fault : { "status500", "stall" }) {
        SCOPED_TRACE(fault);
        TrustStore fresh(m_dir.filePath(QStringLiteral("fresh-%1.conf").arg(QLatin1String(fault))));
        URLSessionFetcher fetcher(fresh);
        m_options.trust = &fresh;
        Json faults = Json::object();
        faults["faults"]["Login"] = fault;
        m_reolinkSecure.control(m_controlFetcher, faults);
        const auto failure = failureOf<CameraManagementError>(CameraManagement::connectReolink(
            kHost, QStringLiteral("admin"), QStringLiteral("secret"), fetcher, m_options));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), CameraManagementError::Kind::unreachable);
        EXPECT_TRUE(fresh.pinned(kHost, m_reolinkSecure.port()).has_value());
        // Not a byte at the plain port, where the Login would have carried the password.
        EXPECT_EQ(m_reolinkPlain.state(m_controlFetcher)["clientConnections"], 0);
    }
    m_reolinkSecure.control(m_controlFetcher, Json::parse(R"({"faults": {}})"));
}

// The real ports 80, 88 and 443, on a loopback address of this process's own so nothing else on
// the machine is in the way. Binding them needs root (CI runs as root).
TEST(VendorProbeFixedPorts, DefaultPortsOnASecondLoopbackAddress)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding ports 88 and 443 needs root";
    const QString host = ownLoopbackAddress(2);
    QTcpServer check;
    if (!check.listen(QHostAddress(host), 88))
        GTEST_SKIP() << host.toStdString()
                     << ":88 cannot be bound here: " << check.errorString().toStdString();
    check.close();

    TestCertificates certificates;
    const TestCertificates::Pair device = certificates.make(QStringLiteral("daze-probe-fixed"));
    auto start = [&](PeerProcess &peer, const QString &script, const QString &port, QStringList extra = {}) {
        return peer
            .start(systemPython(),
                   QStringList { peerScript(script), QStringLiteral("--host"), host, QStringLiteral("--port"),
                                 port }
                       + extra)
            .has_value();
    };
    PeerProcess foscam;
    PeerProcess reolinkPlain;
    PeerProcess reolinkSecure;
    ASSERT_TRUE(start(foscam, QStringLiteral("foscam_camera.py"), QStringLiteral("88")))
        << foscam.errorOutput().toStdString();
    ASSERT_TRUE(start(reolinkPlain, QStringLiteral("reolink_http_peer.py"), QStringLiteral("80")))
        << reolinkPlain.errorOutput().toStdString();
    ASSERT_TRUE(
        start(reolinkSecure, QStringLiteral("reolink_http_peer.py"), QStringLiteral("443"),
              { QStringLiteral("--cert"), device.certificateFile, QStringLiteral("--key"), device.keyFile }))
        << reolinkSecure.errorOutput().toStdString();

    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    CameraManagement::Options options;
    options.trust = &trust;
    struct Run
    {
        bool preferReolink;
        CameraVendor vendor;
        quint16 port;
    };
    // The first run pins 443 (its Reolink candidate logged in there), so the second, Reolink
    // first, skips plain HTTP on 80 and gets the HTTPS client.
    for (const Run &run : { Run { false, F, 88 }, Run { true, R, 443 } }) {
        // The record's RTSP port as the hint, as the model passes it: dropped.
        const auto client = runTask(CameraManagement::connect(host, quint16(554), QStringLiteral("admin"),
                                                              QStringLiteral("secret"), fetcher,
                                                              defaultPortProbe(), run.preferReolink, options),
                                    30s);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->vendor(), run.vendor);
        EXPECT_EQ(client->apiPort(), run.port);
    }
    EXPECT_TRUE(trust.pinned(host, 443).has_value());
}
