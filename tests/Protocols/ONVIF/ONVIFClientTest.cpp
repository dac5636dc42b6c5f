/*
 * Tests the ONVIF client: the WS-Security header and envelope text, service namespace lookup, how
 * an HTTP status and body map to an answer or an ONVIFError kind, device clock parsing and the
 * offset kept from it, service address rewriting, port probing, and live exchanges with a
 * simulated camera. Offline tests drive the client through FakeFetcher, which answers by port and
 * keeps every request it got. Device tests start ONVIFSimulator processes and check both the
 * client's results and the simulator's own checks. The offset that readClock stores shifts the
 * Created time of later signed requests, so against the simulator's clock, 90 s ahead unless told
 * otherwise, readClock has to come first.
 */
#include "Protocols/ONVIF/ONVIFClient.h"

#include "Base/Clock.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/ONVIF/ONVIFError.h"
#include "support/ONVIFSimulator.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace daze;
using namespace std::chrono_literals;

namespace {

using Service = ONVIFClient::Service;

const QString kEnvelopeNS = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");

// Wraps a body in a SOAP 1.2 envelope that uses the prefix e and binds tt to urn:tt. The parser is
// thus fed prefixes other than the ones ONVIFClient::envelope writes.
QByteArray soap(const QString &body)
{
    return (QStringLiteral("<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"") + kEnvelopeNS
            + QStringLiteral("\" xmlns:tt=\"urn:tt\"><e:Body>") + body
            + QStringLiteral("</e:Body></e:Envelope>"))
        .toUtf8();
}

// Answers every request from a table keyed by port, and keeps what was asked.
class FakeFetcher : public HTTPFetching
{
public:
    // The client under test never calls the plain send. A call would fail the test with this
    // logic_error.
    QCoro::Task<QByteArray> send(HTTPRequest) override { throw std::logic_error("not used"); }
    // Records the request before the lookup, so requests to ports with no answer are counted too.
    // Those ports throw unreachable inside the task, as a closed port would.
    QCoro::Task<HTTPResponse> sendReturningStatus(HTTPRequest request) override
    {
        requests.append(request);
        const auto it = answers.constFind(quint16(request.url.port()));
        if (it == answers.constEnd())
            throw CameraManagementError::unreachable();
        co_return *it;
    }
    QHash<quint16, HTTPResponse> answers;
    QList<HTTPRequest> requests;
};

// Puts the date text unchanged inside UTCDateTime; an empty string yields an empty element.
QByteArray clockAnswer(const char *date)
{
    return soap(
        QStringLiteral("<GetSystemDateAndTimeResponse><SystemDateAndTime><tt:UTCDateTime>%1</tt:UTCDateTime>"
                       "</SystemDateAndTime></GetSystemDateAndTimeResponse>")
            .arg(QLatin1String(date)));
}

// Runs the task for at most 30 s and returns the ONVIFError it throws. Other exception types pass
// through. If the task succeeds, a failure is added and a placeholder fault is returned so the
// caller can still read a kind.
template<typename T>
ONVIFError onvifFailure(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 30s);
    } catch (const ONVIFError &error) {
        return error;
    }
    ADD_FAILURE() << "no ONVIFError";
    return ONVIFError::fault(QStringLiteral("none"));
}

TEST(ONVIFSecurity, HeaderMatchesTheFixture)
{
    QByteArray nonce;
    // The nonce is the sixteen bytes 0 through 15, so the digest below stays fixed.
    for (char i = 0; i < 16; ++i)
        nonce.append(i);
    const QDateTime created(QDate(2025, 3, 30), QTime(12, 0), Qt::UTC);
    // The user name and password hold XML-special characters. The user name must come out escaped,
    // and the password must appear only as its digest.
    const QString header = ONVIFClient::securityHeader(QStringLiteral("a&<b"),
                                                       QStringLiteral("pa&ss+w\u00f6rd"), nonce, created);
    EXPECT_EQ(
        header,
        QStringLiteral(
            "<s:Header><Security s:mustUnderstand=\"1\" "
            "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
            "<UsernameToken><Username>a&amp;&lt;b</Username><Password Type=\"http://docs.oasis-open.org/wss/"
            "2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">Mz4C0iQ6xFLuoqVZ/"
            "ch8hrQ9J9k="
            "</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</Nonce>"
            "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-utility-1.0.xsd\">2025-03-30T12:00:00Z</Created></UsernameToken>"
            "</Security></s:Header>"));
    // The digest does not involve the user name; the time is written in UTC to the second.
    const QDateTime sameInstant
        = QDateTime(QDate(2025, 3, 30), QTime(14, 0, 0, 700), Qt::OffsetFromUTC, 7200);
    // The same instant at UTC+2 with 700 ms, under another user name, gives the same digest.
    // Created is written in UTC and cut to whole seconds, and the user name does not enter the
    // digest.
    EXPECT_TRUE(ONVIFClient::securityHeader(QStringLiteral("other"), QStringLiteral("pa&ss+w\u00f6rd"), nonce,
                                            sameInstant)
                    .contains(QStringLiteral(">Mz4C0iQ6xFLuoqVZ/ch8hrQ9J9k=<")));
    EXPECT_FALSE(header.contains(QStringLiteral("pa&")));
}

TEST(ONVIFSecurity, NonceIsFreshAndEnvelopeIsExact)
{
    // Each nonce is 16 bytes, and two calls in a row differ.
    const QByteArray a = ONVIFClient::randomNonce(), b = ONVIFClient::randomNonce();
    EXPECT_EQ(a.size(), 16);
    EXPECT_NE(a, b);
    // The envelope puts the header before Body, binds s to the SOAP 1.2 namespace and tt to the
    // ONVIF schema, and starts with a UTF-8 XML declaration.
    EXPECT_EQ(ONVIFClient::envelope(QStringLiteral("<X/>"), QStringLiteral("<s:Header/>")),
              QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
                         "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                         "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header/><s:Body><X/></s:Body>"
                         "</s:Envelope>"));
}

TEST(ONVIFClientService, ExactNamespacesOnly)
{
    EXPECT_EQ(ONVIFClient::service(QStringLiteral("http://www.onvif.org/ver10/device/wsdl")),
              Service::device);
    EXPECT_EQ(ONVIFClient::service(QStringLiteral("http://www.onvif.org/ver10/media/wsdl")), Service::media);
    EXPECT_EQ(ONVIFClient::service(QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl")), Service::ptz);
    EXPECT_EQ(ONVIFClient::service(QStringLiteral("http://www.onvif.org/ver20/imaging/wsdl")),
              Service::imaging);
    // Only the four exact namespaces map: another version, a trailing slash, an upper-case scheme
    // or an empty string give nothing.
    for (const char *other :
         { "http://www.onvif.org/ver10/ptz/wsdl", "http://www.onvif.org/ver10/device/wsdl/",
           "HTTP://www.onvif.org/ver10/device/wsdl", "" })
        EXPECT_FALSE(ONVIFClient::service(QString::fromLatin1(other))) << other;
}

// Each status and body must map to an answer or to the listed error kind. Every 401 row gives
// authenticationFailed whatever the body. A non-XML or empty body gives notFound. A SOAP body with
// a non-200 status or no element gives a fault naming the HTTP status. A fault uses its Reason
// Text, then its Code Value, then "SOAP fault". A reason containing "not authorized" in any letter
// case becomes authenticationFailed.
TEST(ONVIFClientAnswer, Mapping)
{
    using Kind = ONVIFError::Kind;
    const QByteArray fault
        = soap(QStringLiteral("<e:Fault><e:Code><e:Value>e:Sender</e:Value></e:Code>"
                              "<e:Reason><e:Text>Bad token</e:Text></e:Reason></e:Fault>"));
    struct Row
    {
        QByteArray body;
        int status;
        std::optional<Kind> kind; // nothing: an answer
        QString text;
    };
    const Row rows[] = {
        { soap(QStringLiteral("<R/>")), 200, std::nullopt, {} },
        { soap(QStringLiteral("<R/>")), 401, Kind::authenticationFailed, {} },
        { soap(QStringLiteral("<R/>")), 500, Kind::fault, QStringLiteral("HTTP 500") },
        { soap(QString()), 200, Kind::fault, QStringLiteral("HTTP 200") },
        { "<html><body>Server error</body></html>", 500, Kind::notFound, {} },
        { "<html><body>Login</body></html>", 401, Kind::authenticationFailed, {} },
        { "", 200, Kind::notFound, {} },
        { fault, 500, Kind::fault, QStringLiteral("Bad token") },
        { fault, 401, Kind::authenticationFailed, {} },
        { soap(QStringLiteral(
              "<e:Fault><e:Reason><e:Text>SENDER NOT Authorized</e:Text></e:Reason></e:Fault>")),
          400,
          Kind::authenticationFailed,
          {} },
        { soap(QStringLiteral("<e:Fault><e:Reason><e:Text>The action is Not Authorized</e:Text></e:Reason>"
                              "</e:Fault>")),
          400,
          Kind::authenticationFailed,
          {} },
        { soap(QStringLiteral("<e:Fault><e:Code><e:Value>ter:InvalidArgVal</e:Value></e:Code></e:Fault>")),
          400, Kind::fault, QStringLiteral("ter:InvalidArgVal") },
        { soap(QStringLiteral("<e:Fault/>")), 200, Kind::fault, QStringLiteral("SOAP fault") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body.toStdString() + " " + std::to_string(row.status));
        try {
            // An accepted answer returns the first element inside Body, which here is R.
            const ONVIFXML reply = ONVIFClient::answer(row.body, row.status);
            EXPECT_FALSE(row.kind);
            EXPECT_EQ(reply.name, QStringLiteral("R"));
        } catch (const ONVIFError &error) {
            ASSERT_TRUE(row.kind) << error.what();
            EXPECT_EQ(error.kind(), *row.kind);
            // Only fault kinds put the reason into userText; the other kinds have fixed messages,
            // checked below.
            if (*row.kind == Kind::fault)
                EXPECT_EQ(error.userText(),
                          QStringLiteral("The camera refused the ONVIF request (") + row.text
                              + QStringLiteral(")."));
        }
    }
    EXPECT_STREQ(ONVIFError::notFound().what(),
                 "The camera doesn't answer ONVIF (it may be turned off in its settings).");
    EXPECT_STREQ(ONVIFError::authenticationFailed().what(),
                 "The camera's ONVIF login was refused \u2014 some cameras have separate ONVIF users.");
}

TEST(ONVIFClientClock, OnlyAWholeValidDateCounts)
{
    // Only a complete, in-range date is accepted. A missing year, month 13, seconds of "5s" or
    // hour 24 all give nothing, while seconds of "+5" read as 5.
    const std::pair<const char *, std::optional<QDateTime>> rows[] = {
        { "<tt:Date><tt:Year>2025</tt:Year><tt:Month>3</tt:Month><tt:Day>30</tt:Day></"
          "tt:Date><tt:Time><tt:Hour>12"
          "</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>+5</tt:Second></tt:Time>",
          QDateTime(QDate(2025, 3, 30), QTime(12, 0, 5), Qt::UTC) },
        { "<tt:Date><tt:Month>3</tt:Month><tt:Day>30</tt:Day></tt:Date><tt:Time><tt:Hour>12</"
          "tt:Hour><tt:Minute>0"
          "</tt:Minute><tt:Second>5</tt:Second></tt:Time>",
          std::nullopt },
        { "<tt:Date><tt:Year>2025</tt:Year><tt:Month>13</tt:Month><tt:Day>30</tt:Day></"
          "tt:Date><tt:Time><tt:Hour>12"
          "</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>5</tt:Second></tt:Time>",
          std::nullopt },
        { "<tt:Date><tt:Year>2025</tt:Year><tt:Month>3</tt:Month><tt:Day>30</tt:Day></"
          "tt:Date><tt:Time><tt:Hour>12"
          "</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>5s</tt:Second></tt:Time>",
          std::nullopt },
        { "<tt:Date><tt:Year>2025</tt:Year><tt:Month>3</tt:Month><tt:Day>30</tt:Day></"
          "tt:Date><tt:Time><tt:Hour>24"
          "</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>5</tt:Second></tt:Time>",
          std::nullopt },
    };
    for (const auto &[date, expected] : rows) {
        const std::optional<ONVIFXML> root = ONVIFXML::parse(clockAnswer(date));
        ASSERT_TRUE(root) << date;
        // deviceTime is given the response element, the first child of Body.
        EXPECT_EQ(ONVIFClient::deviceTime(root->child(u"Body")->children.first()), expected) << date;
    }
}

TEST(ONVIFClientServices, AddressesPointAtTheConfiguredHost)
{
    const std::optional<ONVIFXML> root = ONVIFXML::parse(
        soap(QStringLiteral("<GetServicesResponse>"
                            "<Service><Namespace>http://www.onvif.org/ver20/ptz/wsdl</Namespace>"
                            "<XAddr>http://user:pw@10.1.1.9:8899/onvif/PTZ?x=1&amp;y=2</XAddr></Service>"
                            "<Service><Namespace>http://www.onvif.org/ver10/events/wsdl</Namespace>"
                            "<XAddr>http://10.1.1.9/onvif/events</XAddr></Service>"
                            "<Service><Namespace>http://www.onvif.org/ver10/media/wsdl</Namespace><XAddr>not "
                            "a url</XAddr></Service>"
                            "<Service><Namespace>http://www.onvif.org/ver20/imaging/wsdl</Namespace>"
                            "<XAddr>file:///etc/passwd</XAddr></Service>"
                            "</GetServicesResponse>")));
    ASSERT_TRUE(root);
    // Of the four entries only the PTZ one is kept. Its user info, host and port are replaced by
    // ::1 and 8080, with ::1 bracketed, and its path and query are kept. The events namespace has
    // no Service, and "not a url" and the file scheme are dropped.
    const auto urls
        = ONVIFClient::serviceURLs(root->child(u"Body")->children.first(), QStringLiteral("::1"), 8080);
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(urls.value(Service::ptz).toString(), QStringLiteral("http://[::1]:8080/onvif/PTZ?x=1&y=2"));
}

TEST(ONVIFClientUnit, ClockOffsetAndFailedRequestsLeaveStateAlone)
{
    // The manual clock reads 12:00:00 UTC and the device answers 12:01:30, so the offset is 90.0
    // s.
    ManualClock clock(QDateTime(QDate(2025, 3, 30), QTime(12, 0), Qt::UTC));
    FakeFetcher fetcher;
    fetcher.answers.insert(
        80,
        HTTPResponse { clockAnswer("<tt:Date><tt:Year>2025</tt:Year><tt:Month>3</tt:Month>"
                                   "<tt:Day>30</tt:Day></tt:Date><tt:Time><tt:Hour>12</tt:Hour>"
                                   "<tt:Minute>1</tt:Minute><tt:Second>30</tt:Second></tt:Time>"),
                       200 });
    ONVIFClient client(QStringLiteral("127.0.0.1"), 80, QStringLiteral("u"), QStringLiteral("p"), fetcher,
                       clock);
    test::runTask(client.readClock());
    EXPECT_DOUBLE_EQ(client.clockOffset(), 90.0);
    // readClock sends a single unsigned POST to /onvif/device_service with a 60 s timeout.
    ASSERT_EQ(fetcher.requests.size(), 1);
    EXPECT_EQ(fetcher.requests[0].url.toString(), QStringLiteral("http://127.0.0.1:80/onvif/device_service"));
    EXPECT_EQ(fetcher.requests[0].method, QByteArray("POST"));
    EXPECT_EQ(fetcher.requests[0].timeout, std::chrono::milliseconds(60000));
    EXPECT_FALSE(fetcher.requests[0].body.contains("Security"));

    // A partial date (no year) would make every later Created two thousand years off.
    fetcher.answers[80]
        = HTTPResponse { clockAnswer("<tt:Date><tt:Month>3</tt:Month><tt:Day>30</tt:Day></tt:Date>"
                                     "<tt:Time><tt:Hour>12</tt:Hour><tt:Minute>0</tt:Minute>"
                                     "<tt:Second>0</tt:Second></tt:Time>"),
                         200 };
    test::runTask(client.readClock());
    // Neither a date without a year nor an empty response changes the stored 90 s.
    EXPECT_DOUBLE_EQ(client.clockOffset(), 90.0);
    fetcher.answers[80] = HTTPResponse { soap(QStringLiteral("<GetSystemDateAndTimeResponse/>")), 200 };
    test::runTask(client.readClock());
    EXPECT_DOUBLE_EQ(client.clockOffset(), 90.0);

    // The header carries the corrected time.
    fetcher.answers[80] = HTTPResponse { soap(QStringLiteral("<GetServicesResponse/>")), 200 };
    // The Created time is the manual clock plus the offset: 12:00:00 + 90 s = 12:01:30.
    test::runTask(client.readServices());
    EXPECT_TRUE(
        fetcher.requests.last().body.contains("<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                                              "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
                                              "2025-03-30T12:01:30Z</Created>"));

    fetcher.answers[80] = HTTPResponse { "<html/>", 500 };
    // An HTML 500 reply gives notFound for both calls and leaves the offset and the service table
    // as they were.
    EXPECT_EQ(onvifFailure(client.readClock()).kind(), ONVIFError::Kind::notFound);
    EXPECT_EQ(onvifFailure(client.readServices()).kind(), ONVIFError::Kind::notFound);
    EXPECT_DOUBLE_EQ(client.clockOffset(), 90.0);
    EXPECT_FALSE(client.has(Service::ptz));
}

TEST(ONVIFClientUnit, BadHostFailsBeforeAnyRequest)
{
    FakeFetcher fetcher;
    // Each of these host strings is refused as notFound before the fetcher is called, so no
    // request is recorded.
    for (const char *host : { "", "exa mple", "a/b", "host?x", "user@host", "[::1]" }) {
        ONVIFClient client(QString::fromLatin1(host), 80, {}, {}, fetcher, Clock::system());
        EXPECT_EQ(onvifFailure(client.readClock()).kind(), ONVIFError::Kind::notFound) << host;
    }
    EXPECT_TRUE(fetcher.requests.isEmpty());
    // A bare IPv6 address passes: it is bracketed in the URL, and the request reaches the fetcher,
    // which throws unreachable because port 80 has no answer there.
    ONVIFClient ipv6(QStringLiteral("::1"), 80, {}, {}, fetcher, Clock::system());
    EXPECT_THROW(test::runTask(ipv6.readClock()), CameraManagementError);
    ASSERT_EQ(fetcher.requests.size(), 1);
    EXPECT_EQ(fetcher.requests[0].url.toString(), QStringLiteral("http://[::1]:80/onvif/device_service"));
}

TEST(ONVIFClientUnit, FindPortPrefersListOrder)
{
    // A reply whose date is empty still counts while probing, so an ONVIF reply is enough and a
    // valid time is not required.
    const HTTPResponse ok { clockAnswer(""), 200 };
    struct Row
    {
        QList<quint16> answering;
        QList<quint16> asked;
        std::optional<quint16> found;
    };
    // findPort asks every listed port and returns the earliest one in list order that answers
    // ONVIF. Asked 2020 then 80, with both answering, it returns 2020. An empty list gives nothing
    // and sends no request.
    const Row rows[] = {
        { { 80, 8000 }, { 80, 8000 }, 80 }, { { 8000 }, { 80, 8000 }, 8000 },
        { {}, { 80, 8000 }, std::nullopt }, { { 80, 2020 }, { 2020, 80 }, 2020 },
        { { 80 }, {}, std::nullopt },
    };
    for (const Row &row : rows) {
        FakeFetcher fetcher;
        for (quint16 port : row.answering)
            fetcher.answers.insert(port, ok);
        // An answer that is not ONVIF counts as none.
        fetcher.answers.insert(888, HTTPResponse { "<html/>", 200 });
        QList<quint16> asked = row.asked;
        EXPECT_EQ(test::runTask(
                      ONVIFClient::findPort(QStringLiteral("127.0.0.1"), asked, fetcher, Clock::system())),
                  row.found);
        // Every asked port gets exactly one request, even after an earlier port has answered.
        EXPECT_EQ(fetcher.requests.size(), asked.size());
    }
    // The fixed order that findPort's callers can pass for probing.
    EXPECT_EQ((QList<quint16>(ONVIFClient::commonPorts.begin(), ONVIFClient::commonPorts.end())),
              (QList<quint16> { 80, 8000, 888, 8080, 2020 }));
}

// Against the simulated camera (its clock 90 s ahead; it recomputes every digest).
class ONVIFClientDevice : public ::testing::Test
{
protected:
    // A client for the fixture's simulator, with its user and either its password or the one
    // given, over the real fetcher and the system clock.
    ONVIFClient client(quint16 port, QString password = test::ONVIFSimulator::password)
    {
        return ONVIFClient(QStringLiteral("127.0.0.1"), port, test::ONVIFSimulator::user, std::move(password),
                           URLSessionFetcher::shared(), Clock::system());
    }
    // Checks the fixture's simulator after each test. Tests that run their own simulators still
    // start device before they end.
    void TearDown() override { device.expectNoFailedChecks(); }
    test::ONVIFSimulator device;
};

TEST_F(ONVIFClientDevice, ClockServicesAndAuthenticatedRequests)
{
    // With the query sim=1 the simulator keeps that query in the service addresses it hands out,
    // as the PTZ URL below shows.
    ASSERT_TRUE(device.start({ QStringLiteral("--query"), QStringLiteral("sim=1") }));
    ONVIFClient onvif = client(device.ports[0]);
    test::runTask(onvif.readClock());
    // The offset must land within 3 s of the simulator's 90 s lead.
    EXPECT_NEAR(onvif.clockOffset(), 90.0, 3.0);
    test::runTask(onvif.readServices());
    for (Service service : { Service::device, Service::media, Service::ptz, Service::imaging })
        EXPECT_TRUE(onvif.has(service));
    const QString port = QString::number(device.ports[0]);
    EXPECT_EQ(onvif.serviceURL(Service::ptz)->toString(),
              QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/onvif/ptz_service?sim=1"));
    const ONVIFXML profiles = test::runTask(
        onvif.send(Service::media,
                   QStringLiteral("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>"), true));
    EXPECT_EQ(profiles.name, QStringLiteral("GetProfilesResponse"));
    EXPECT_EQ(profiles.childrenNamed(u"Profiles").size(), 2);
    const auto requests = device.requests();
    // Three requests reach the simulator: the clock, the services, then the profiles on the media
    // service path.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[2].value(QStringLiteral("path")).toString(),
              QStringLiteral("/onvif/media_service?sim=1"));
}

TEST_F(ONVIFClientDevice, WithoutTheOffsetTheLoginFails)
{
    ASSERT_TRUE(device.start());
    ONVIFClient onvif = client(device.ports[0]);
    // The device checks Created against its own clock, 90 s ahead.
    EXPECT_EQ(onvifFailure(onvif.readServices()).kind(), ONVIFError::Kind::authenticationFailed);
    test::runTask(onvif.readClock());
    test::runTask(onvif.readServices());
}

TEST_F(ONVIFClientDevice, ShortClockAnswerKeepsTheOffset)
{
    // With the year dropped the date is incomplete, so the offset stays at 0. The device clock
    // also runs with no offset, so the signed request still works.
    ASSERT_TRUE(device.start({ QStringLiteral("--drop-fields"), QStringLiteral("Year"),
                               QStringLiteral("--clock-offset"), QStringLiteral("0") }));
    ONVIFClient onvif = client(device.ports[0]);
    test::runTask(onvif.readClock());
    EXPECT_EQ(onvif.clockOffset(), 0.0);
    test::runTask(onvif.readServices());
}

TEST_F(ONVIFClientDevice, WrongPasswordIsRefusedWithEitherStatus)
{
    // readClock is not signed and succeeds with the wrong password. The signed readServices is
    // refused with either status, and no PTZ service is stored.
    for (const char *status : { "400", "401" }) {
        test::ONVIFSimulator refusing;
        ASSERT_TRUE(refusing.start({ QStringLiteral("--auth-status"), QString::fromLatin1(status) }));
        ONVIFClient onvif = client(refusing.ports[0], QStringLiteral("wrong"));
        test::runTask(onvif.readClock());
        const ONVIFError error = onvifFailure(onvif.readServices());
        EXPECT_EQ(error.kind(), ONVIFError::Kind::authenticationFailed) << status;
        EXPECT_FALSE(onvif.has(Service::ptz));
        refusing.expectNoFailedChecks();
    }
    ASSERT_TRUE(device.start());
}

TEST_F(ONVIFClientDevice, Misbehaviour)
{
    struct Row
    {
        const char *mode;
        std::optional<ONVIFError::Kind> kind; // nothing: the fetcher's failure
        const char *text;
    };
    // Each mode must end in the listed ONVIFError kind, or, for drop, in the fetcher's
    // CameraManagementError. An empty text skips the message check.
    const Row rows[] = {
        { "html500", ONVIFError::Kind::notFound, "" },
        { "empty-body", ONVIFError::Kind::fault, "The camera refused the ONVIF request (HTTP 200)." },
        { "malformed", ONVIFError::Kind::notFound, "" },
        { "entity", ONVIFError::Kind::notFound, "" },
        { "drop", std::nullopt, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        test::ONVIFSimulator bad;
        ASSERT_TRUE(bad.start({ QStringLiteral("--misbehave"), QString::fromLatin1(row.mode) }));
        ONVIFClient onvif = client(bad.ports[0]);
        if (row.kind) {
            const ONVIFError error = onvifFailure(onvif.readClock());
            EXPECT_EQ(error.kind(), *row.kind);
            if (*row.text)
                EXPECT_EQ(error.userText(), QString::fromUtf8(row.text));
        } else {
            EXPECT_THROW(test::runTask(onvif.readClock()), CameraManagementError);
        }
        // A failed clock read leaves the offset at its starting 0.
        EXPECT_EQ(onvif.clockOffset(), 0.0);
        bad.expectNoFailedChecks();
    }
    // 64 MiB: refused either by the reader or by the fetcher's body limit, never a tree.
    test::ONVIFSimulator huge;
    ASSERT_TRUE(huge.start({ QStringLiteral("--misbehave"), QStringLiteral("huge") }));
    ONVIFClient onvif = client(huge.ports[0]);
    // Any std::exception is accepted, since either the reader or the fetcher may refuse the body.
    EXPECT_THROW(test::runTask(onvif.readClock()), std::exception);
    ASSERT_TRUE(device.start());
}

// Faults as devices deliver them (the SOAP 1.2 HTTP binding): a sender fault with 400, a
// receiver fault with 500, one without Reason/Text, and a refused login with 400.
TEST_F(ONVIFClientDevice, FaultsAsDevicesSendThem)
{
    // The device-like simulator answers GetPresets with a fault that has no Reason Text.
    ASSERT_TRUE(device.start({ QStringLiteral("--device-like"), QStringLiteral("--misbehave"),
                               QStringLiteral("fault-without-text"), QStringLiteral("--misbehave-op"),
                               QStringLiteral("GetPresets") }));
    ONVIFClient onvif = client(device.ports[0]);
    ONVIFClient wrong = client(device.ports[0], QStringLiteral("wrong"));
    // Both clients read the clock first, so their Created times match the device and only the
    // password differs.
    test::runTask(onvif.readClock());
    test::runTask(wrong.readClock());
    const QString ptz = QStringLiteral(
        " xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>prof_ptz</ProfileToken>");
    struct Row
    {
        const char *name;
        ONVIFClient *client;
        Service service;
        QString body;
        ONVIFError::Kind kind;
        const char *text; // of a fault
        const char *status;
    } rows[] = {
        { "sender fault", &onvif, Service::ptz,
          QStringLiteral("<GotoPreset") + ptz + QStringLiteral("<PresetToken>99</PresetToken></GotoPreset>"),
          ONVIFError::Kind::fault, "The camera refused the ONVIF request (No such PTZ preset).", "HTTP 400" },
        { "receiver fault", &onvif, Service::ptz,
          QStringLiteral("<GetStatus") + ptz + QStringLiteral("</GetStatus>"), ONVIFError::Kind::fault,
          "The camera refused the ONVIF request (Action GetStatus not supported).", "HTTP 500" },
        { "fault without Text: its first Value", &onvif, Service::ptz,
          QStringLiteral("<GetPresets") + ptz + QStringLiteral("</GetPresets>"), ONVIFError::Kind::fault,
          "The camera refused the ONVIF request (env:Receiver).", "HTTP 500" },
        { "refused login", &wrong, Service::device,
          QStringLiteral(
              "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>false"
              "</IncludeCapability></GetServices>"),
          ONVIFError::Kind::authenticationFailed, nullptr, "HTTP 400" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ONVIFError error = onvifFailure(row.client->send(row.service, row.body, true));
        EXPECT_EQ(error.kind(), row.kind);
        if (row.text)
            EXPECT_EQ(error.userText(), QString::fromUtf8(row.text));
        // Whatever the kind, the error context names the HTTP status the fault came with.
        EXPECT_TRUE(error.context().contains(QLatin1String(row.status))) << error.context().toStdString();
    }
}

namespace {

// Ways a GetServices request can differ from the client's own bytes while staying equivalent.
enum class Form { clientsOwn, otherPrefix, actionParameter, millisecondsInCreated };

// The password digest: SHA-1 over nonce, Created text and password, in Base64. It is recomputed so
// a changed Created still carries a matching digest.
QString digest(const QByteArray &nonce, const QString &created)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(nonce + created.toUtf8() + test::ONVIFSimulator::password.toUtf8(),
                                 QCryptographicHash::Sha1)
            .toBase64());
}

// The client's GetServices request, or one that differs from it in form only.
HTTPRequest getServices(quint16 port, Form form)
{
    const QByteArray nonce = ONVIFClient::randomNonce();
    // The current UTC time with no offset, since both simulators here run with a clock offset of
    // 0.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString header
        = ONVIFClient::securityHeader(test::ONVIFSimulator::user, test::ONVIFSimulator::password, nonce, now);
    if (form == Form::millisecondsInCreated) {
        const QString seconds = ONVIFClient::createdText(now);
        // chopped(1) removes the trailing Z, so 12:00:00Z becomes 12:00:00.250Z. Created and its
        // digest are then both swapped in the header.
        const QString milliseconds = seconds.chopped(1) + QStringLiteral(".250Z");
        header.replace(seconds, milliseconds).replace(digest(nonce, seconds), digest(nonce, milliseconds));
    }
    QString text = QString::fromUtf8(ONVIFClient::envelope(
        QStringLiteral(
            "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>false"
            "</IncludeCapability></GetServices>"),
        header));
    if (form == Form::otherPrefix) {
        // Renames the prefix s to env in tags, the namespace binding and the mustUnderstand
        // attribute, leaving the meaning unchanged.
        text.replace(QStringLiteral("<s:"), QStringLiteral("<env:"))
            .replace(QStringLiteral("</s:"), QStringLiteral("</env:"))
            .replace(QStringLiteral("xmlns:s="), QStringLiteral("xmlns:env="))
            .replace(QStringLiteral(" s:mustUnderstand"), QStringLiteral(" env:mustUnderstand"));
    }
    HTTPRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/onvif/device_service").arg(port)));
    request.method = QByteArrayLiteral("POST");
    // Only the actionParameter form adds an action parameter to the Content-Type.
    request.headers.append(
        { QByteArrayLiteral("Content-Type"),
          form == Form::actionParameter
              ? QByteArrayLiteral("application/soap+xml; charset=utf-8; "
                                  "action=\"http://www.onvif.org/ver10/device/wsdl/GetServices\"")
              : QByteArrayLiteral("application/soap+xml; charset=utf-8") });
    request.body = text.toUtf8();
    return request;
}

} // namespace

// The simulator's two modes: the strict one takes the client's own bytes only, the device-like
// one also what differs from them in form only, as devices do.
TEST(ONVIFSimulatorModes, DeviceLikeTakesEveryFormStrictOnlyTheClientsOwn)
{
    test::ONVIFSimulator strict, deviceLike;
    ASSERT_TRUE(strict.start({ QStringLiteral("--clock-offset"), QStringLiteral("0") }));
    ASSERT_TRUE(deviceLike.start(
        { QStringLiteral("--clock-offset"), QStringLiteral("0"), QStringLiteral("--device-like") }));
    const struct
    {
        const char *name;
        Form form;
        int strictStatus;
    } rows[] = {
        { "the client's own bytes", Form::clientsOwn, 200 },
        { "another namespace prefix", Form::otherPrefix, 500 },
        { "an action parameter", Form::actionParameter, 500 },
        { "milliseconds in Created", Form::millisecondsInCreated, 500 },
    };
    // The strict simulator takes only the client's own bytes and answers every other form with 500
    // and a body starting "SIMULATOR CHECK FAILED". The device-like one answers each form with 200
    // and a GetServicesResponse.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const HTTPResponse fromStrict = test::runTask(
            URLSessionFetcher::shared().sendReturningStatus(getServices(strict.ports[0], row.form)));
        EXPECT_EQ(fromStrict.status, row.strictStatus);
        if (row.strictStatus != 200)
            EXPECT_TRUE(fromStrict.body.startsWith("SIMULATOR CHECK FAILED"))
                << fromStrict.body.toStdString();
        const HTTPResponse fromDevice = test::runTask(
            URLSessionFetcher::shared().sendReturningStatus(getServices(deviceLike.ports[0], row.form)));
        EXPECT_EQ(fromDevice.status, 200) << fromDevice.body.toStdString();
        EXPECT_EQ(ONVIFClient::answer(fromDevice.body, fromDevice.status).name,
                  QStringLiteral("GetServicesResponse"));
    }
    // Only the device-like simulator is checked, since the strict one's failed checks are
    // expected.
    deviceLike.expectNoFailedChecks();
}

TEST_F(ONVIFClientDevice, FindPortOverSeveralPorts)
{
    // Three ports, of which ports[0] gives no ONVIF answer. Over all three, findPort returns
    // ports[1], and asking ports[0] alone finds nothing.
    ASSERT_TRUE(device.start({ QStringLiteral("--ports"), QStringLiteral("3"), QStringLiteral("--html-ports"),
                               QStringLiteral("0") }));
    const QList<quint16> ports = device.ports;
    EXPECT_EQ(test::runTask(ONVIFClient::findPort(QStringLiteral("127.0.0.1"), ports,
                                                  URLSessionFetcher::shared(), Clock::system())),
              ports[1]);
    EXPECT_EQ(test::runTask(ONVIFClient::findPort(QStringLiteral("127.0.0.1"), { ports[0] },
                                                  URLSessionFetcher::shared(), Clock::system())),
              std::nullopt);
}

} // namespace
