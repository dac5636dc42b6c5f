#include "Net/URLSessionFetcher.h"
#include "Model/CameraManagementError.h"
#include "Net/CertificateFingerprint.h"
#include "Net/HTTPTransportError.h"
#include "Net/TestCertificates.h"
#include "Net/TrustStore.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QTcpServer>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// Certificates shared by the suite: two self-signed (A, B) and two issued by a test authority
// (validA, validB), whose chains Qt accepts when the fetcher's CA list holds that authority.
struct Certificates
{
    test::TestCertificates files;
    test::TestCertificates::Pair a = files.make(QStringLiteral("daze-device-a"));
    test::TestCertificates::Pair b = files.make(QStringLiteral("daze-device-b"));
    test::TestCertificates::Pair authority = files.makeAuthority(QStringLiteral("daze-test-ca"));
    test::TestCertificates::Pair validA = files.make(QStringLiteral("daze-valid-a"), &authority);
    test::TestCertificates::Pair validB = files.make(QStringLiteral("daze-valid-b"), &authority);
};

class URLSessionFetcherTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_certificates = new Certificates; }
    static void TearDownTestSuite() { delete s_certificates; }

    // Starts the device peer; plain HTTP without a certificate. Returns its port.
    quint16 startPeer(test::PeerProcess &peer, const test::TestCertificates::Pair *certificate = nullptr,
                      quint16 port = 0, bool silent = false)
    {
        QStringList args = { test::peerScript(QStringLiteral("https_peer.py")), QStringLiteral("--port"),
                             QString::number(port) };
        if (certificate)
            args << QStringLiteral("--cert") << certificate->certificateFile << QStringLiteral("--key")
                 << certificate->keyFile;
        if (silent)
            args << QStringLiteral("--silent");
        const auto ready = peer.start(test::systemPython(), args);
        EXPECT_TRUE(ready) << peer.errorOutput().toStdString();
        return ready ? quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt()) : 0;
    }

    static QUrl url(const char *scheme, quint16 port, const char *path)
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(QLatin1String(scheme))
                        .arg(port)
                        .arg(QLatin1String(path)));
    }

    static QString fingerprint(const test::TestCertificates::Pair &pair)
    {
        return *CertificateFingerprint::leaf(pair.certificate);
    }

    template<typename Error, typename T>
    static Error failureOf(QCoro::Task<T> task)
    {
        try {
            test::runTask(std::move(task), 20s);
        } catch (const Error &error) {
            return error;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "unexpected failure: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the request succeeded";
        throw std::logic_error("no failure");
    }

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    static inline Certificates *s_certificates = nullptr;
};

} // namespace

TEST_F(URLSessionFetcherTest, SendSucceedsOnlyFor2xxWhileSendReturningStatusReturnsEveryStatus)
{
    test::PeerProcess peer;
    const quint16 port = startPeer(peer);
    for (const int status : { 200, 204, 299, 300, 401, 404, 500 }) {
        SCOPED_TRACE(status);
        const QUrl address
            = url("http", port, QStringLiteral("/status/%1").arg(status).toLatin1().constData());
        const QByteArray body
            = status == 204 ? QByteArray() : QByteArray("status ") + QByteArray::number(status);
        const HTTPResponse response = test::runTask(m_fetcher.sendReturningStatus(address));
        EXPECT_EQ(response, (HTTPResponse { body, status }));
        if (status >= 200 && status <= 299)
            EXPECT_EQ(test::runTask(m_fetcher.send(address)), body);
        else
            EXPECT_EQ(failureOf<CameraManagementError>(m_fetcher.send(address)),
                      CameraManagementError::unreachable());
    }
}

TEST_F(URLSessionFetcherTest, SendsTheRequestAsGivenAndFollowsNoRedirect)
{
    test::PeerProcess peer;
    const quint16 port = startPeer(peer);
    HTTPRequest request(url("http", port, "/echo?x=1"));
    request.method = "PUT";
    request.headers = { { "X-Test", "header value" } };
    request.body = "the body";
    EXPECT_EQ(test::runTask(m_fetcher.send(request)), QByteArray("PUT /echo?x=1\nheader value\nthe body"));
    EXPECT_EQ(peer.waitForLine(QStringLiteral("REQUEST")), QStringLiteral("REQUEST PUT /echo?x=1"));

    EXPECT_EQ(test::runTask(m_fetcher.sendReturningStatus(url("http", port, "/redirect"))).status, 302);
    EXPECT_EQ(failureOf<CameraManagementError>(m_fetcher.send(url("http", port, "/redirect"))),
              CameraManagementError::unreachable());
    test::runTask(m_fetcher.send(url("http", port, "/echo")));
    // The redirect target was never asked for.
    EXPECT_EQ(peer.waitForLine(QStringLiteral("REQUEST")), QStringLiteral("REQUEST GET /redirect"));
    EXPECT_EQ(peer.waitForLine(QStringLiteral("REQUEST")), QStringLiteral("REQUEST GET /redirect"));
    EXPECT_EQ(peer.waitForLine(QStringLiteral("REQUEST")), QStringLiteral("REQUEST GET /echo"));
}

TEST_F(URLSessionFetcherTest, TransportFailuresPassThroughSendAndBecomeUnreachableWithStatus)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    QStringList logged;
    static QStringList *s_logged = nullptr;
    s_logged = &logged;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { s_logged->append(text); });
    const QLoggingCategory::CategoryFilter previousFilter = QLoggingCategory::installFilter(
        [](QLoggingCategory *category) { category->setEnabled(QtDebugMsg, true); });

    const QUrl withSecrets(
        QStringLiteral("http://admin:hunter2@127.0.0.1:%1/cgi?usr=admin&pwd=hunter2&token=T0K3N").arg(port));
    const auto refused = failureOf<HTTPTransportError>(m_fetcher.send(withSecrets));
    EXPECT_EQ(refused.kind(), HTTPTransportError::Kind::refused);
    EXPECT_EQ(refused.userText(),
              QStringLiteral("The connection was refused (http://127.0.0.1:%1).").arg(port));
    EXPECT_EQ(failureOf<CameraManagementError>(m_fetcher.sendReturningStatus(withSecrets)),
              CameraManagementError::unreachable());

    const auto local
        = failureOf<HTTPTransportError>(m_fetcher.send(QUrl(QStringLiteral("file:///etc/passwd"))));
    EXPECT_EQ(local.kind(), HTTPTransportError::Kind::unsupportedURL);

    QLoggingCategory::installFilter(previousFilter);
    qInstallMessageHandler(previous);
    EXPECT_FALSE(logged.isEmpty());
    for (const QString &line : logged)
        EXPECT_FALSE(line.contains(QLatin1String("hunter2")) || line.contains(QLatin1String("T0K3N")))
            << line.toStdString();
}

TEST_F(URLSessionFetcherTest, TrustsTheFirstCertificateAndRefusesAnotherBeforeSendingAByte)
{
    quint16 port = 0;
    {
        test::PeerProcess deviceA;
        port = startPeer(deviceA, &s_certificates->a);
        // A self-signed certificate is reachable on first use, and becomes the pin.
        EXPECT_EQ(test::runTask(m_fetcher.send(url("https", port, "/status/200"))), QByteArray("status 200"));
        EXPECT_EQ(m_trust.pinned(QStringLiteral("127.0.0.1"), port), fingerprint(s_certificates->a));
        EXPECT_EQ(*m_trust.pinned(QStringLiteral("127.0.0.1"), port),
                  s_certificates->files.opensslFingerprint(s_certificates->a.certificateFile));
        EXPECT_EQ(test::runTask(m_fetcher.sendReturningStatus(url("https", port, "/status/401"))).status,
                  401);
    }

    // The device is replaced by one with another certificate on the same address, while the
    // fetcher still holds its connection state (and its ignored chain errors) for that host.
    test::PeerProcess deviceB;
    ASSERT_EQ(startPeer(deviceB, &s_certificates->b, port), port);
    const auto viaSend
        = failureOf<CertificateMismatchError>(m_fetcher.send(url("https", port, "/status/200")));
    EXPECT_EQ(viaSend.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(viaSend.port(), port);
    EXPECT_EQ(viaSend.pinned(), fingerprint(s_certificates->a));
    EXPECT_EQ(viaSend.presented(), fingerprint(s_certificates->b));
    const auto closedFirst = deviceB.waitForLine(QStringLiteral("CLOSED"));
    EXPECT_EQ(closedFirst, QStringLiteral("CLOSED requests=0 bytes=0 handshake=failed"));

    // Not folded into "unreachable" by the status form either.
    const auto viaStatus = failureOf<CertificateMismatchError>(
        m_fetcher.sendReturningStatus(url("https", port, "/status/200")));
    EXPECT_EQ(viaStatus.presented(), fingerprint(s_certificates->b));
    EXPECT_EQ(deviceB.waitForLine(QStringLiteral("CLOSED")),
              QStringLiteral("CLOSED requests=0 bytes=0 handshake=failed"));
    EXPECT_EQ(m_trust.pinned(QStringLiteral("127.0.0.1"), port), fingerprint(s_certificates->a));

    // Saving the camera again forgets the host's pins: the new certificate is trusted.
    m_trust.forgetHost(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(test::runTask(m_fetcher.send(url("https", port, "/status/200"))), QByteArray("status 200"));
    EXPECT_EQ(m_trust.pinned(QStringLiteral("127.0.0.1"), port), fingerprint(s_certificates->b));
}

// With a chain Qt accepts, no chain error is reported at all: only the check after the
// handshake stands between a changed certificate and the request.
TEST_F(URLSessionFetcherTest, RefusesAChangedCertificateEvenWhenItsChainIsValid)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({ s_certificates->authority.certificate });
    URLSessionFetcher fetcher(m_trust, tls);

    test::PeerProcess deviceA;
    const quint16 portA = startPeer(deviceA, &s_certificates->validA);
    EXPECT_EQ(test::runTask(fetcher.send(url("https", portA, "/status/200"))), QByteArray("status 200"));
    EXPECT_EQ(m_trust.pinned(QStringLiteral("127.0.0.1"), portA), fingerprint(s_certificates->validA));

    test::PeerProcess deviceB;
    const quint16 portB = startPeer(deviceB, &s_certificates->validB);
    m_trust.record(QStringLiteral("127.0.0.1"), portB, fingerprint(s_certificates->validA));
    const auto error = failureOf<CertificateMismatchError>(fetcher.send(url("https", portB, "/status/200")));
    EXPECT_EQ(error.presented(), fingerprint(s_certificates->validB));
    // Aborted right after its handshake: the device may not even see the client's last handshake
    // message, and never a byte of the request.
    const auto closed = deviceB.waitForLine(QStringLiteral("CLOSED"));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->startsWith(QLatin1String("CLOSED requests=0 bytes=0 "))) << closed->toStdString();
}

TEST_F(URLSessionFetcherTest, IdleAndOverallTimeLimitsEndStalledExchanges)
{
    test::PeerProcess device;
    const quint16 port = startPeer(device);
    test::PeerProcess silent;
    const quint16 silentPort = startPeer(silent, nullptr, 0, true);

    const struct
    {
        const char *name;
        QUrl url;
        std::chrono::milliseconds atLeast, below;
    } rows[] = {
        { "answer never comes", url("http", port, "/stall"), 3500ms, 7000ms },
        { "TLS handshake never answered", url("https", silentPort, "/"), 3500ms, 7000ms },
        { "body trickles forever", url("http", port, "/trickle"), 7500ms, 11000ms },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QElapsedTimer elapsed;
        elapsed.start();
        const auto error = failureOf<HTTPTransportError>(m_fetcher.send(row.url));
        const auto took = std::chrono::milliseconds(elapsed.elapsed());
        EXPECT_EQ(error.kind(), HTTPTransportError::Kind::timedOut) << error.what();
        EXPECT_GE(took, row.atLeast);
        EXPECT_LT(took, row.below);
    }

    // A caller's own shorter limit, and the status form's mapping of a time-out.
    HTTPRequest quick(url("http", port, "/stall"));
    quick.timeout = 1s;
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(failureOf<CameraManagementError>(m_fetcher.sendReturningStatus(quick)),
              CameraManagementError::unreachable());
    EXPECT_LT(elapsed.elapsed(), 3000);
}
