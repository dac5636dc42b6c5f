/*
 * Tests for a client of an NVR's HTTPS API. They cover how request addresses are built and
 * refused, the headers, bodies and queries each call sends, how HTTP statuses become error kinds
 * and user texts, and the JSON readers for info, cameras, login, recording spans and events. They
 * also cover range rounding, strict timestamp parsing, line splitting across chunks and the device
 * token name. Most tests queue answers on a fake transport, run the API's coroutine tasks to
 * completion, then inspect the requests the transport recorded, in the order they were sent.
 */
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraFakeTransport.h"
#include "Protocols/Lumora/LumoraLineSplitter.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTimestamp.h"
#include "support/TestSupport.h"

#include <QUrlQuery>

#include <variant>

using namespace daze;
using namespace std::chrono_literals;
using Kind = LumoraNVRError::Kind;

namespace {

// Parses ISO-8601 text with optional milliseconds and converts it to UTC, so expected times
// compare equal to what the readers return whatever offset the text was written with.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QLatin1String(text), Qt::ISODateWithMs).toUTC();
}

// Pairs one fake transport with an API client built on it, so a test can queue answers before a
// call and read the recorded requests afterwards. Members initialise in declaration order, so the
// transport exists before the API copies the pointer. The client holds a device token, which later
// checks expect as a Bearer header.
struct Client
{
    std::shared_ptr<test::LumoraFakeTransport> transport = std::make_shared<test::LumoraFakeTransport>();
    LumoraNVRAPI api { QStringLiteral("192.168.1.20"), 8443, QStringLiteral("device-token"), transport };
};

// Runs the task with a five-second limit and returns the LumoraNVRError it throws. Any other
// exception passes through to the test. If the task finishes normally, the test is marked failed
// and a malformedResponse error is returned, so the caller's comparison still has a value.
template<typename T>
LumoraNVRError failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 5s);
    } catch (const LumoraNVRError &error) {
        return error;
    }
    ADD_FAILURE() << "no LumoraNVRError";
    return LumoraNVRError::malformedResponse();
}

// ---------------------------------------------------------------- addresses

struct AddressRow
{
    // Used by the name generator at the end of the instantiation as the test's suffix, so it must
    // be a valid identifier.
    const char *name;
    QString host;
    quint16 port;
    QStringList segments;
    // An empty expected URL means the address must be refused with the "bad address" reason.
    QString expected; // empty: "bad address"
};

class LumoraAddress : public ::testing::TestWithParam<AddressRow>
{
};

// Builds a client without a token, because address building does not involve it. The failure
// message calls address a second time only to print the URL that was wrongly built, and it runs
// only if the first call did not throw.
TEST_P(LumoraAddress, IsBuiltOrRefused)
{
    const AddressRow &row = GetParam();
    const LumoraNVRAPI api(row.host, row.port, std::nullopt, std::make_shared<test::LumoraFakeTransport>());
    if (row.expected.isEmpty()) {
        try {
            api.address(row.segments);
            ADD_FAILURE() << "built " << api.address(row.segments).toString().toStdString();
        } catch (const LumoraNVRError &error) {
            // Refusal is reported as unreachable, with "bad address" as the reason shown in
            // parentheses in the user text.
            EXPECT_EQ(error, LumoraNVRError::unreachable(QStringLiteral("bad address")));
            EXPECT_EQ(error.userText(), QStringLiteral("Could not reach the NVR (bad address)."));
        }
    } else {
        // FullyEncoded keeps percent escapes as they are, so the expected strings below are
        // compared byte for byte with the encoded form.
        EXPECT_EQ(api.address(row.segments).toString(QUrl::FullyEncoded), row.expected);
    }
}

// Shared by two rows: a bare IPv6 host and one that is already bracketed must give the same URL,
// so brackets are added exactly once.
const QString kIPv6Info = QStringLiteral("https://[fe80::1]:443/api/v1/info");

// Accepted rows show the https scheme, the port always written (even 443), the /api/v1 prefix, and
// each segment percent-encoded as a whole. For example, "yard/2?x#y%" becomes
// "yard%2F2%3Fx%23y%25" and stays one segment, and "Küche" is encoded as UTF-8. Refused rows cover
// empty, dot, space, control and no-break-space segments, and hosts carrying a path, user info, a
// space, nothing, or malformed IPv6.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraAddress,
    ::testing::Values(
        AddressRow { "IPv4", "192.168.1.20", 8443, { "info" }, "https://192.168.1.20:8443/api/v1/info" },
        AddressRow { "IPv6Bracketed", "fe80::1", 443, { "info" }, kIPv6Info },
        AddressRow { "IPv6NotBracketedTwice", "[fe80::1]", 443, { "info" }, kIPv6Info },
        AddressRow { "IPv6Unique", "fd00::5", 8443, { "info" }, "https://[fd00::5]:8443/api/v1/info" },
        AddressRow { "HostName", "nvr.local", 1, { "cameras" }, "https://nvr.local:1/api/v1/cameras" },
        AddressRow { "IdIsOneSegment",
                     "nvr",
                     443,
                     { "cameras", "yard/2?x#y%", "events" },
                     "https://nvr:443/api/v1/cameras/yard%2F2%3Fx%23y%25/events" },
        AddressRow {
            "UnicodeId", "nvr", 443, { "cameras", "Küche" }, "https://nvr:443/api/v1/cameras/K%C3%BCche" },
        AddressRow { "SpaceInId", "nvr", 443, { "cameras", "cam 1" }, {} },
        AddressRow { "EmptyId", "nvr", 443, { "cameras", "" }, {} },
        AddressRow { "DotId", "nvr", 443, { "cameras", "." }, {} },
        AddressRow { "DotDotId", "nvr", 443, { "cameras", ".." }, {} },
        AddressRow { "ControlInId", "nvr", 443, { "cameras", "a\nb" }, {} },
        AddressRow { "NoBreakSpaceInId", "nvr", 443, { "cameras", QStringLiteral("a\u00a0b") }, {} },
        AddressRow { "HostWithPath", "evil.example/x@nvr", 443, { "info" }, {} },
        AddressRow { "HostWithUserInfo", "user@nvr", 443, { "info" }, {} },
        AddressRow { "HostWithSpace", "my nvr", 443, { "info" }, {} },
        AddressRow { "EmptyHost", "", 443, { "info" }, {} },
        AddressRow { "BadIPv6", "fe80::1::2::", 443, { "info" }, {} }),
    [](const auto &info) { return std::string(info.param.name); });

// Makes five calls, each consuming one queued answer, then checks the recorded requests by
// position. The Login value holds the token, user name, role and the must-change-password flag,
// taken from the answer's user object.
TEST(LumoraRequests, CarryTheHeadersBodiesAndQueriesOfTheAPI)
{
    Client client;
    auto &transport = *client.transport;
    transport.answer(200, R"({"token":"s1","user":{"username":"admin","role":"admin"}})");
    const LumoraNVRAPI::Login login
        = test::runTask(client.api.login(QStringLiteral("admin"), QStringLiteral("pw")));
    EXPECT_EQ(login, (LumoraNVRAPI::Login { "s1", "admin", "admin", false }));
    // The token is read from a 201 Created answer as well as from 200.
    transport.answer(201, R"({"token":"d1"})");
    EXPECT_EQ(test::runTask(client.api.createToken(QStringLiteral("Lumora-DAZE on Studio"))),
              QStringLiteral("d1"));
    transport.answer(200, R"({"spans":[]})");
    // Asks for 100.7 s to 199.2 s after the epoch. The query below expects from=100 and to=200:
    // the start loses its fraction and the end is rounded up.
    test::runTask(client.api.recordings(QStringLiteral("cam1"), QStringLiteral("main"),
                                        utc("1970-01-01T00:01:40.700Z"), utc("1970-01-01T00:03:19.200Z")));
    transport.answer(200, R"({"events":[]})");
    // An identifier containing a slash must arrive as the single escaped segment a%2Fb.
    // Whole-second bounds stay 100 and 200.
    test::runTask(
        client.api.events(QStringLiteral("a/b"), utc("1970-01-01T00:01:40Z"), utc("1970-01-01T00:03:20Z")));
    // The snapshot answer is handed back as raw bytes, without any JSON parsing.
    transport.answer(200, "\xff\xd8 bytes \xff\xd9");
    EXPECT_EQ(test::runTask(client.api.snapshot(QStringLiteral("cam1"), 42)),
              QByteArray("\xff\xd8 bytes \xff\xd9"));

    // ASSERT rather than EXPECT, because the checks below index the first five requests.
    ASSERT_EQ(transport.requests.size(), 5);
    // Sign-in: no token even though the client holds one; members in the documented order.
    EXPECT_EQ(transport.requests[0].method, "POST");
    EXPECT_EQ(transport.requests[0].url.toString(), QStringLiteral("https://192.168.1.20:8443/api/v1/login"));
    EXPECT_EQ(transport.requests[0].body, R"({"username":"admin","password":"pw"})");
    // Sign-in sends credentials in the body, so no Authorization header is added even though this
    // client holds a device token.
    EXPECT_FALSE(transport.hasHeader(0, "Authorization"));
    EXPECT_EQ(transport.header(0, "Content-Type"), "application/json");
    EXPECT_EQ(transport.header(0, "Accept"), "application/json");

    EXPECT_EQ(transport.requests[1].body, R"({"name":"Lumora-DAZE on Studio"})");
    EXPECT_EQ(transport.header(1, "Authorization"), "Bearer device-token");

    // Range: start cut, end rounded up.
    EXPECT_EQ(transport.requests[2].method, "GET");
    EXPECT_EQ(transport.requests[2].url.toString(QUrl::FullyEncoded),
              QStringLiteral(
                  "https://192.168.1.20:8443/api/v1/cameras/cam1/recordings?stream=main&from=100&to=200"));
    // GET requests carry no body, so no Content-Type header is expected either.
    EXPECT_TRUE(transport.requests[2].body.isEmpty());
    EXPECT_FALSE(transport.hasHeader(2, "Content-Type"));
    EXPECT_EQ(transport.header(2, "Authorization"), "Bearer device-token");
    EXPECT_EQ(transport.requests[3].url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://192.168.1.20:8443/api/v1/cameras/a%2Fb/events?from=100&to=200"));
    EXPECT_EQ(transport.requests[4].url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://192.168.1.20:8443/api/v1/cameras/cam1/events/42/snapshot"));
}

// With no token at all, requests other than sign-in also go without an Authorization header.
TEST(LumoraRequests, WithoutATokenGoWithoutAuthorization)
{
    auto transport = std::make_shared<test::LumoraFakeTransport>();
    const LumoraNVRAPI api(QStringLiteral("nvr"), 443, std::nullopt, transport);
    transport->answer(200, R"({"rtsps_port":8322})");
    test::runTask(api.info());
    EXPECT_FALSE(transport->hasHeader(0, "Authorization"));
}

// A stream name containing &, = and # must decode back to itself as one value. The range 0 s to 1
// s must leave exactly one "to" item, worth 1, so the stream name cannot add a second one. A
// stream name with a space is refused as a bad address, and the request count staying at one shows
// that nothing was sent.
TEST(LumoraRequests, AStreamNameIsOneQueryValue)
{
    Client client;
    client.transport->answer(200, R"({"spans":[]})");
    test::runTask(client.api.recordings(QStringLiteral("cam1"), QStringLiteral("main&to=9#x"),
                                        utc("1970-01-01T00:00:00Z"), utc("1970-01-01T00:00:01Z")));
    const QUrlQuery query(client.transport->requests[0].url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("stream"), QUrl::FullyDecoded),
              QStringLiteral("main&to=9#x"));
    EXPECT_EQ(query.allQueryItemValues(QStringLiteral("to")), QStringList { QStringLiteral("1") });
    EXPECT_EQ(failureOf(client.api.recordings(QStringLiteral("cam1"), QStringLiteral("ma in"), {}, {})),
              LumoraNVRError::unreachable(QStringLiteral("bad address")));
    EXPECT_EQ(client.transport->requests.size(), 1);
}

// A body string that is not valid UTF-8 cannot be written as JSON. The call must fail with a plain
// Error that is not retryable, and not with a LumoraNVRError, because no answer was ever received.
// The empty request list confirms nothing reached the transport.
TEST(LumoraRequests, ABodyThatCannotBeWrittenSendsNothing)
{
    Client client;
    Json body = Json::object();
    body["name"] = std::string("\xff\xfe not UTF-8");
    try {
        test::runTask(client.api.send("POST", { QStringLiteral("tokens") }, body, true));
        ADD_FAILURE() << "sent";
    } catch (const LumoraNVRError &) {
        ADD_FAILURE() << "a request that was never sent is no answer";
    } catch (const Error &error) {
        EXPECT_FALSE(error.isRetryable());
    }
    EXPECT_TRUE(client.transport->requests.isEmpty());
}

// The task is created from a temporary client that is destroyed at the end of the full expression,
// before the task runs. The call must therefore keep what it needs itself. The recorded URL's host
// is the bare IPv6 text, without brackets.
TEST(LumoraRequests, ACallOnATemporaryClientOutlivesIt)
{
    auto transport = std::make_shared<test::LumoraFakeTransport>();
    transport->answer(200, R"({"rtsps_port":8322,"version":"1.2"})");
    QCoro::Task<LumoraNVRAPI::Info> task
        = LumoraNVRAPI(QStringLiteral("fe80::1"), 443, QStringLiteral("t"), transport).info();
    const LumoraNVRAPI::Info info = test::runTask(std::move(task));
    EXPECT_EQ(info.rtspsPort, 8322);
    EXPECT_EQ(transport->requests[0].url.host(), QStringLiteral("fe80::1"));
}

// Answers are consumed in queue order, and a queued error stands for a transport failure. The
// first logout meets a refused connection and the second meets a 500, yet neither throws. Both
// requests are still recorded, the second carrying the device token.
TEST(LumoraRequests, SignOutNeverFails)
{
    Client client;
    client.transport->answers.emplace_back(LumoraNVRError::unreachable(QStringLiteral("connection refused")));
    client.transport->answer(500, R"({"error":"x"})");
    test::runTask(client.api.logout());
    test::runTask(client.api.logout());
    ASSERT_EQ(client.transport->requests.size(), 2);
    EXPECT_EQ(client.transport->requests[1].method, "POST");
    EXPECT_TRUE(client.transport->requests[1].url.path().endsWith(QStringLiteral("/api/v1/logout")));
    EXPECT_EQ(client.transport->header(1, "Authorization"), "Bearer device-token");
}

// ---------------------------------------------------------------- statuses

struct StatusRow
{
    const char *name;
    int status;
    QByteArray body;
    // An empty kind means the status must be taken as success.
    std::optional<Kind> kind; // none: success
    // Expected user text, which must also equal what() for failures.
    QString text;
};

class LumoraStatus : public ::testing::TestWithParam<StatusRow>
{
};

// checked is the one place that turns a status into success or an error. On success the response
// comes back with its status. On failure this test checks the kind, the user text, what(), and the
// log context, which must name host and port but never the token. Only refused errors are checked
// for keeping the status number.
TEST_P(LumoraStatus, IsJudgedInOnePlace)
{
    const StatusRow &row = GetParam();
    Client client;
    client.transport->answer(row.status, row.body);
    auto task = client.api.checked("GET", { QStringLiteral("info") }, std::nullopt, true);
    if (!row.kind) {
        EXPECT_EQ(test::runTask(std::move(task)).status, row.status);
        return;
    }
    const LumoraNVRError error = failureOf(std::move(task));
    EXPECT_EQ(error.kind(), *row.kind);
    EXPECT_EQ(error.userText(), row.text);
    EXPECT_EQ(QString::fromUtf8(error.what()), row.text);
    // The log context names host and port, never the token.
    EXPECT_TRUE(error.context().contains(QStringLiteral("192.168.1.20:8443")))
        << error.context().toStdString();
    EXPECT_FALSE(error.context().contains(QStringLiteral("device-token")));
    if (*row.kind == Kind::refused)
        EXPECT_EQ(error.status(), row.status);
}

// The same text is used for every 401, whatever the body says.
const QString kUnauthorized
    = QStringLiteral("The NVR refused the username or password (or the device token was revoked).");
const QString kChangePassword = QStringLiteral(
    "This user must choose a new password first: sign in to the NVR's web page once, then try again.");

// Any 2xx counts as success, even with an empty or non-JSON body. The error text comes from a
// string "error" member, with its first letter capitalised (é becomes É) and a full stop added
// unless one is already there. Without such a member the text is "The NVR answered N.", and a 302
// redirect is also a failure. On 403, "password" in any letter case means mustChangePassword,
// while the same word on 400 stays refused. Every 401 is unauthorized.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraStatus,
    ::testing::Values(
        StatusRow { "OK200", 200, "{}", std::nullopt, {} }, StatusRow { "OK204", 204, "", std::nullopt, {} },
        StatusRow { "OK299", 299, "x", std::nullopt, {} },
        StatusRow { "ErrorCapitalisedWithStop", 500, R"({"error":"disk full"})", Kind::refused,
                    "Disk full." },
        StatusRow { "NoSecondStop", 500, R"({"error":"Disk full."})", Kind::refused, "Disk full." },
        StatusRow { "HTMLBody", 500, "<html><body>500</body></html>", Kind::refused,
                    "The NVR answered 500." },
        StatusRow { "ErrorNotText", 404, R"({"error":5})", Kind::refused, "The NVR answered 404." },
        StatusRow { "ArrayBody", 404, R"(["error"])", Kind::refused, "The NVR answered 404." },
        StatusRow { "Redirect", 302, "", Kind::refused, "The NVR answered 302." },
        StatusRow { "NonASCIIFirstLetter", 409, R"({"error":"état"})", Kind::refused, "État." },
        StatusRow { "Forbidden", 403, R"({"error":"forbidden"})", Kind::refused, "Forbidden." },
        StatusRow { "PasswordChange", 403, R"({"error":"Password change required"})",
                    Kind::mustChangePassword, kChangePassword },
        StatusRow { "PasswordAnyCase", 403, R"({"error":"new PASSWORD needed"})", Kind::mustChangePassword,
                    kChangePassword },
        StatusRow { "PasswordOn400IsRefused", 400, R"({"error":"bad password"})", Kind::refused,
                    "Bad password." },
        StatusRow { "Unauthorized", 401, R"({"error":"token revoked"})", Kind::unauthorized, kUnauthorized },
        StatusRow { "UnauthorizedHTML", 401, "<html/>", Kind::unauthorized, kUnauthorized }),
    [](const auto &info) { return std::string(info.param.name); });

// A 1000-character error message is cut to 300 characters. The user text then adds the capital and
// the full stop: 'X', 299 'x', '.', 301 characters in all. Markup is kept literally rather than
// stripped, so "<b>bold</b>" only gains its stop.
TEST(LumoraStatusMessage, IsCutTo300CharactersAndKeptAsPlainText)
{
    Client client;
    const QByteArray longText = QByteArray(1000, 'x');
    client.transport->answer(500, R"({"error":")" + longText + R"("})");
    // info goes through the same status check as every other call.
    const LumoraNVRError error = failureOf(client.api.info());
    EXPECT_EQ(error.message().size(), 300);
    EXPECT_EQ(error.userText(), u'X' + QString(299, u'x') + u'.');

    client.transport->answer(500, R"({"error":"<b>bold</b>"})");
    EXPECT_EQ(failureOf(client.api.info()).userText(), QStringLiteral("<b>bold</b>."));
}

// Fixed texts of the error factories. Unreachable is retryable, unauthorized is not, and refused
// errors compare equal only when both the status and the message match.
TEST(LumoraErrors, KeepTheirTexts)
{
    EXPECT_EQ(LumoraNVRError::certificateChanged().userText(),
              QStringLiteral(
                  "The NVR's certificate is not the one trusted when it was added. If the NVR renewed it, "
                  "add the NVR again (+ → Add NVR…) to trust the new one."));
    EXPECT_EQ(LumoraNVRError::malformedResponse().userText(),
              QStringLiteral("The NVR's answer could not be read."));
    EXPECT_EQ(LumoraNVRError::unreachable(QStringLiteral("connection refused")).userText(),
              QStringLiteral("Could not reach the NVR (connection refused)."));
    // The management error is its own type, with its own fixed text.
    EXPECT_EQ(LumoraNVRManagementError::notSupported().userText(),
              QStringLiteral("A Lumora-NVR camera is managed in the NVR's own web page."));
    EXPECT_TRUE(LumoraNVRError::unreachable(QStringLiteral("x")).isRetryable());
    EXPECT_FALSE(LumoraNVRError::unauthorized().isRetryable());
    EXPECT_EQ(LumoraNVRError::refused(500, QStringLiteral("a")),
              LumoraNVRError::refused(500, QStringLiteral("a")));
    EXPECT_FALSE(LumoraNVRError::refused(500, QStringLiteral("a"))
                 == LumoraNVRError::refused(501, QStringLiteral("a")));
}

// ---------------------------------------------------------------- readers

using InfoResult = std::variant<LumoraNVRAPI::Info, Kind>;

struct InfoRow
{
    const char *name;
    QByteArray body;
    // Holds either the Info that must be read or the error kind that must be thrown.
    InfoResult expected;
};

class LumoraInfoReader : public ::testing::TestWithParam<InfoRow>
{
};

// A success row must read back equal. Any other row must throw, and the error's kind must be
// malformedResponse.
TEST_P(LumoraInfoReader, ReadsMemberByMember)
{
    const InfoRow &row = GetParam();
    if (const auto *info = std::get_if<LumoraNVRAPI::Info>(&row.expected)) {
        EXPECT_EQ(LumoraNVRAPI::readInfo(row.body), *info);
    } else {
        try {
            LumoraNVRAPI::readInfo(row.body);
            ADD_FAILURE() << "read";
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), Kind::malformedResponse);
        }
    }
}

// Info holds the version, the RTSPS port and the TLS fingerprint. Optional members of the wrong
// type read as absent without failing the whole answer. The port is required and must be an
// integral number from 0 to 65535, so 8443.0 is accepted, but a fraction, 1e300, text, null, -1 or
// 70000 are refused. The body must be a JSON object, and non-JSON, empty text or 100000 open
// brackets must all end in malformedResponse.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraInfoReader,
    ::testing::Values(InfoRow { "Full", R"({"version":"1.4","rtsps_port":8322,"tls_fingerprint":"aa:bb"})",
                                LumoraNVRAPI::Info { "1.4", 8322, "aa:bb" } },
                      InfoRow { "NoVersion", R"({"rtsps_port":8322})",
                                LumoraNVRAPI::Info { std::nullopt, 8322, std::nullopt } },
                      InfoRow { "WrongTypes", R"({"rtsps_port":0,"version":2,"tls_fingerprint":[]})",
                                LumoraNVRAPI::Info { std::nullopt, 0, std::nullopt } },
                      InfoRow { "IntegralFloat", R"({"rtsps_port":8443.0})",
                                LumoraNVRAPI::Info { std::nullopt, 8443, std::nullopt } },
                      InfoRow { "Max", R"({"rtsps_port":65535})",
                                LumoraNVRAPI::Info { std::nullopt, 65535, std::nullopt } },
                      InfoRow { "NoPort", R"({"version":"1"})", Kind::malformedResponse },
                      InfoRow { "PortTooLarge", R"({"rtsps_port":70000})", Kind::malformedResponse },
                      InfoRow { "PortNegative", R"({"rtsps_port":-1})", Kind::malformedResponse },
                      InfoRow { "PortAsText", R"({"rtsps_port":"8443"})", Kind::malformedResponse },
                      InfoRow { "PortFraction", R"({"rtsps_port":8443.5})", Kind::malformedResponse },
                      InfoRow { "PortHuge", R"({"rtsps_port":1e300})", Kind::malformedResponse },
                      InfoRow { "PortNull", R"({"rtsps_port":null})", Kind::malformedResponse },
                      InfoRow { "Array", R"([{"rtsps_port":1}])", Kind::malformedResponse },
                      InfoRow { "NotJSON", "<html>", Kind::malformedResponse },
                      InfoRow { "Empty", "", Kind::malformedResponse },
                      InfoRow { "DeepNesting", QByteArray(100000, '['), Kind::malformedResponse }),
    [](const auto &info) { return std::string(info.param.name); });

struct CameraRow
{
    const char *name;
    QByteArray object;
    // An empty expected value means the object must be skipped.
    std::optional<LumoraNVRAPI::Camera> expected;
};

class LumoraCameraReader : public ::testing::TestWithParam<CameraRow>
{
};

TEST_P(LumoraCameraReader, ReadsOneObject)
{
    const CameraRow &row = GetParam();
    // camera reads one already-parsed object and returns an optional camera.
    EXPECT_EQ(LumoraNVRAPI::camera(parseJson(row.object)), row.expected);
}

// Builds the expected camera in field order: id, name, enabled, has a sub stream, state, codecs,
// vendor, model. The defaults are what an object with only an id reads as.
LumoraNVRAPI::Camera cam(QString id, QString name, bool enabled = true, bool sub = false,
                         std::optional<QString> state = std::nullopt, QStringList codecs = {},
                         QString vendor = {}, QString model = {})
{
    return { id, name, enabled, sub, state, codecs, vendor, model };
}

// The id must be a non-empty string. The name falls back to the id when it is missing, empty or
// not a string. A "streams" list decides the sub flag when present, counting only its text
// entries; otherwise a non-empty sub_url sets it. State and codecs come from the status entry for
// "main" even when it is listed after "sub", and from the only entry otherwise. Non-text state or
// codecs read as absent or empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraCameraReader,
    ::testing::Values(
        CameraRow { "OnlyId", R"({"id":"cam1"})", cam("cam1", "cam1") },
        CameraRow { "EmptyId", R"({"id":""})", std::nullopt },
        CameraRow { "NoId", R"({"name":"x"})", std::nullopt },
        CameraRow { "NumericId", R"({"id":7})", std::nullopt },
        CameraRow { "EmptyName", R"({"id":"cam1","name":""})", cam("cam1", "cam1") },
        CameraRow {
            "Full",
            R"({"id":"c","name":"Door","enabled":false,"streams":["main","sub"],"vendor":"Acme","model":"X1",
                        "status":{"streams":[{"stream":"main","state":"recording","codecs":["h265","aac"]}]}})",
            cam("c", "Door", false, true, "recording", { "h265", "aac" }, "Acme", "X1") },
        CameraRow { "StreamsListDecides", R"({"id":"c","streams":["main"],"sub_url":"rtsp://x"})",
                    cam("c", "c") },
        CameraRow { "SubURL", R"({"id":"c","sub_url":"rtsp://x"})", cam("c", "c", true, true) },
        CameraRow { "EmptySubURL", R"({"id":"c","sub_url":""})", cam("c", "c") },
        CameraRow { "StreamsNotTexts", R"({"id":"c","streams":["sub",1],"sub_url":"rtsp://x"})",
                    cam("c", "c", true, true) },
        CameraRow { "MainChosenAfterSub",
                    R"({"id":"c","status":{"streams":[{"stream":"sub","state":"idle","codecs":["h264"]},
                                                       {"stream":"main","state":"ok","codecs":["h265"]}]}})",
                    cam("c", "c", true, false, "ok", { "h265" }) },
        CameraRow { "OnlySub",
                    R"({"id":"c","status":{"streams":[{"stream":"sub","state":"idle","codecs":["h264"]}]}})",
                    cam("c", "c", true, false, "idle", { "h264" }) },
        CameraRow { "EmptyStatusList", R"({"id":"c","status":{"streams":[]}})", cam("c", "c") },
        CameraRow { "CodecsNotTexts",
                    R"({"id":"c","status":{"streams":[{"stream":"main","state":5,"codecs":[1]}]}})",
                    cam("c", "c") },
        CameraRow { "WrongTypes",
                    R"({"id":"c","name":5,"enabled":"yes","vendor":1,"model":null,"status":[]})",
                    cam("c", "c") }),
    [](const auto &info) { return std::string(info.param.name); });

// Objects without a usable id are dropped and the rest keep their order. The body must be an array
// of objects: a wrapping object, or one non-object element, refuses the whole list.
TEST(LumoraCameraList, SkipsObjectsWithoutAnIdAndNeedsAListOfObjects)
{
    const QList<LumoraNVRAPI::Camera> cameras
        = LumoraNVRAPI::readCameras(R"([{"id":"b"},{"id":""},{"name":"x"},{"id":"a","name":"A"}])");
    EXPECT_EQ(cameras, (QList<LumoraNVRAPI::Camera> { cam("b", "b"), cam("a", "A") }));
    for (const QByteArray body : { QByteArray(R"({"cameras":[]})"), QByteArray(R"([{"id":"a"},5])") }) {
        try {
            LumoraNVRAPI::readCameras(body);
            ADD_FAILURE() << body.constData();
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), Kind::malformedResponse);
        }
    }
}

TEST(LumoraLoginReader, NeedsTokenAndUser)
{
    // The user name falls back to the one sent at sign-in, and the role to empty, when the answer
    // omits them. The must-change-password flag is set by boolean true, while 1 reads as false.
    EXPECT_EQ(LumoraNVRAPI::readLogin(R"({"token":"t","user":{"must_change_password":true}})", "sent"),
              (LumoraNVRAPI::Login { "t", "sent", "", true }));
    EXPECT_EQ(LumoraNVRAPI::readLogin(
                  R"({"token":"t","user":{"username":"u","role":"r","must_change_password":1}})", "s"),
              (LumoraNVRAPI::Login { "t", "u", "r", false }));
    // The user object must be present and be an object, the token must be a string, and the body
    // must be an object.
    for (const char *body :
         { R"({"token":"t"})", R"({"token":"t","user":"u"})", R"({"token":1,"user":{}})", "[]" }) {
        try {
            LumoraNVRAPI::readLogin(body, "s");
            ADD_FAILURE() << body;
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), Kind::malformedResponse);
        }
    }
    // readToken needs a non-empty string token.
    for (const char *body : { R"({"token":""})", R"({"token":5})", R"({})" }) {
        try {
            LumoraNVRAPI::readToken(body);
            ADD_FAILURE() << body;
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), Kind::malformedResponse);
        }
    }
}

// Spans keep the answer's order. A span whose end is before its start, a start with a space
// instead of T, a numeric start and a missing start are each skipped, while a zero-length span is
// kept. The last span's start 13:00+02:00 becomes 11:00Z, before its 11:30Z end, so it stays.
TEST(LumoraSpans, SkipUnreadableAndBackwardSpansInTheAnswersOrder)
{
    const QList<LumoraNVRAPI::Span> spans = LumoraNVRAPI::readSpans(R"({"spans":[
        {"start":"2024-05-01T12:00:00.500Z","end":"2024-05-01T12:05:00Z"},
        {"start":"2024-05-01T12:00:10Z","end":"2024-05-01T12:00:05Z"},
        {"start":"2024-05-01T12:10:00Z","end":"2024-05-01T12:10:00Z"},
        {"start":"2024-05-01 12:20:00","end":"2024-05-01T12:30:00Z"},
        {"start":1714565000,"end":"2024-05-01T12:30:00Z"},
        {"end":"2024-05-01T12:30:00Z"},
        {"start":"2024-05-01T13:00:00+02:00","end":"2024-05-01T11:30:00Z"}]})");
    EXPECT_EQ(spans,
              (QList<LumoraNVRAPI::Span> {
                  { utc("2024-05-01T12:00:00.500Z"), utc("2024-05-01T12:05:00Z") },
                  { utc("2024-05-01T12:10:00Z"), utc("2024-05-01T12:10:00Z") },
                  { utc("2024-05-01T11:00:00Z"), utc("2024-05-01T11:30:00Z") },
              }));
    EXPECT_TRUE(LumoraNVRAPI::readSpans(R"({"spans":[]})").isEmpty());
    // A missing or non-array "spans", a non-object element, or a top-level array refuse the whole
    // answer.
    for (const char *body : { "{}", R"({"spans":{}})", R"({"spans":[1]})", "[]" }) {
        try {
            LumoraNVRAPI::readSpans(body);
            ADD_FAILURE() << body;
        } catch (const LumoraNVRError &error) {
            EXPECT_EQ(error.kind(), Kind::malformedResponse);
        }
    }
}

TEST(LumoraEvents, ReadTheirMembersAndSkipOnlyUnreadableOnes)
{
    // Event holds kind, start, optional end, numeric id and snapshot flag. The entry without a
    // kind is skipped, and so is the "7" entry, while a missing id reads as 0. A non-integral id
    // keeps its integer part (6.9 gives 6, -2.5 gives -2), and an id outside qint64, such as
    // 1e300, 2^64-1 or 2^63.0, reads as 0, while both exact limits are kept. An end that is null,
    // not a timestamp or a number reads as absent. The snapshot flag is set only by boolean true,
    // and a +01:00 start is converted to UTC.
    const QList<LumoraNVRAPI::Event> events = LumoraNVRAPI::readEvents(R"({"events":[
        {"id":1,"kind":"person","start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:00:30Z","snapshot":true},
        {"kind":"vehicle","start":"2024-05-01T12:01:00Z"},
        {"id":3,"start":"2024-05-01T12:02:00Z"},
        {"id":4,"kind":"animal","start":"2024-05-01T12:03:00.250Z","end":null,"snapshot":"yes"},
        {"id":1e300,"kind":"motion","start":"2024-05-01T12:04:00Z","end":"soon"},
        {"id":6.9,"kind":"face","start":"2024-05-01T12:05:00+01:00","end":12},
        {"id":"7","kind":"package","start":"2024-05-01 12:06:00"},
        {"id":-2.5,"kind":"package","start":"2024-05-01T12:07:00Z"},
        {"id":18446744073709551615,"kind":"x","start":"2024-05-01T12:08:00Z"},
        {"id":9223372036854775807,"kind":"x","start":"2024-05-01T12:09:00Z"},
        {"id":-9223372036854775808,"kind":"x","start":"2024-05-01T12:10:00Z"},
        {"id":9223372036854775808.0,"kind":"x","start":"2024-05-01T12:11:00Z"}]})");
    using E = LumoraNVRAPI::Event;
    EXPECT_EQ(
        events,
        (QList<E> {
            E { "person", utc("2024-05-01T12:00:00Z"), utc("2024-05-01T12:00:30Z"), 1, true },
            E { "vehicle", utc("2024-05-01T12:01:00Z"), std::nullopt, 0, false },
            E { "animal", utc("2024-05-01T12:03:00.250Z"), std::nullopt, 4, false },
            E { "motion", utc("2024-05-01T12:04:00Z"), std::nullopt, 0, false },
            E { "face", utc("2024-05-01T11:05:00Z"), std::nullopt, 6, false },
            E { "package", utc("2024-05-01T12:07:00Z"), std::nullopt, -2, false },
            E { "x", utc("2024-05-01T12:08:00Z"), std::nullopt, 0, false },
            E { "x", utc("2024-05-01T12:09:00Z"), std::nullopt, std::numeric_limits<qint64>::max(), false },
            E { "x", utc("2024-05-01T12:10:00Z"), std::nullopt, std::numeric_limits<qint64>::min(), false },
            E { "x", utc("2024-05-01T12:11:00Z"), std::nullopt, 0, false },
        }));
}

// For positive times the start drops the milliseconds and the end rounds up to the next whole
// second: 100700 ms gives 100 and 101, and a whole second such as 200000 ms stays 200 for both.
// For negative times the rows expect -1 for both at -1500 ms and at -1000 ms.
TEST(LumoraRange, CoversTheAskedRangeInWholeSeconds)
{
    struct Row
    {
        qint64 ms;
        qint64 start;
        qint64 end;
    };
    for (const Row &row : { Row { 100'700, 100, 101 }, Row { 199'200, 199, 200 }, Row { 200'000, 200, 200 },
                            Row { 0, 0, 0 }, Row { -1'500, -1, -1 }, Row { -1'000, -1, -1 } }) {
        SCOPED_TRACE(row.ms);
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(row.ms, Qt::UTC);
        EXPECT_EQ(LumoraNVRAPI::rangeStart(time), row.start);
        EXPECT_EQ(LumoraNVRAPI::rangeEnd(time), row.end);
    }
}

// ---------------------------------------------------------------- timestamps

struct TimestampRow
{
    const char *text;
    // A null pointer means the text must be refused.
    const char *expected; // ISO with ms in UTC, or nullptr
};

class LumoraTimestampReader : public ::testing::TestWithParam<TimestampRow>
{
};

// A successful read must be in UTC and print with milliseconds as given. The failure message
// dereferences the optional, but gtest evaluates it only when the expectation fails, that is when
// a value was read.
TEST_P(LumoraTimestampReader, IsStrict)
{
    const TimestampRow &row = GetParam();
    const std::optional<QDateTime> read = LumoraTimestamp::read(QString::fromUtf8(row.text));
    if (!row.expected) {
        EXPECT_FALSE(read) << read->toString(Qt::ISODateWithMs).toStdString();
        return;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->timeSpec(), Qt::UTC);
    EXPECT_EQ(read->toString(Qt::ISODateWithMs), QLatin1String(row.expected));
}

// Text needs an uppercase T and a Z or ±hh:mm offset. A fraction of one to nine digits is cut to
// milliseconds, so .999999999 gives .999, and -01:30 moves 00:30 to 02:00Z. A leap day is accepted
// only in a leap year. Second 60, hour 24, month 13, a one-digit or 24-hour offset, trailing text,
// a sign before the year, a fullwidth digit and empty text are refused. The rows are named by
// index, because their texts are not valid test names.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraTimestampReader,
    ::testing::Values(
        TimestampRow { "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z" },
        TimestampRow { "2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.250Z" },
        TimestampRow { "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z" },
        TimestampRow { "2024-05-01T12:00:00.999999999Z", "2024-05-01T12:00:00.999Z" },
        TimestampRow { "2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.000Z" },
        TimestampRow { "2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00.000Z" },
        TimestampRow { "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z" },
        TimestampRow { "2023-02-29T12:00:00Z", nullptr }, TimestampRow { "2024-05-01 12:00:00", nullptr },
        TimestampRow { "2024-05-01 12:00:00Z", nullptr }, TimestampRow { "2024-05-01T12:00:00", nullptr },
        TimestampRow { "2024-05-01t12:00:00Z", nullptr }, TimestampRow { "2024-05-01T12:00:00.Z", nullptr },
        TimestampRow { "2024-05-01T12:00:60Z", nullptr }, TimestampRow { "2024-05-01T24:00:00Z", nullptr },
        TimestampRow { "2024-13-01T12:00:00Z", nullptr },
        TimestampRow { "2024-05-01T12:00:00+2:00", nullptr },
        TimestampRow { "2024-05-01T12:00:00+24:00", nullptr },
        TimestampRow { "2024-05-01T12:00:00Zjunk", nullptr },
        TimestampRow { "+2024-05-01T12:00:00Z", nullptr }, TimestampRow { "２024-05-01T12:00:00Z", nullptr },
        TimestampRow { "soon", nullptr }, TimestampRow { "", nullptr }),
    [](const auto &info) { return "Row" + std::to_string(info.index); });

// ---------------------------------------------------------------- lines

struct LinesRow
{
    const char *name;
    QByteArray bytes;
    QStringList lines;
};

class LumoraLines : public ::testing::TestWithParam<LinesRow>
{
};

// feed appends each completed line to the list and returns true while the splitter has not failed.
// A chunk one byte longer than the input means a single feed.
TEST_P(LumoraLines, AreCutTheSameWhateverTheChunks)
{
    const LinesRow &row = GetParam();
    // Whole, then byte by byte, then in chunks of three: the same lines every time.
    for (const qsizetype chunk : { row.bytes.size() + 1, qsizetype(1), qsizetype(3) }) {
        SCOPED_TRACE(chunk);
        LumoraLineSplitter splitter;
        QStringList lines;
        for (qsizetype at = 0; at < row.bytes.size(); at += chunk)
            ASSERT_TRUE(splitter.feed(row.bytes.mid(at, chunk), lines));
        EXPECT_EQ(lines, row.lines);
    }
}

// LF ends a line and one CR just before it is dropped, while a lone CR stays in the text. A
// trailing part without LF is never emitted, so "c" and empty input yield nothing more. Invalid
// UTF-8 becomes U+FFFD, and a character split across chunks still decodes whole, so decoding waits
// for the full line.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraLines,
    ::testing::Values(LinesRow { "CRLFAndBlankAndTail", "a\r\nb\n\nc", { "a", "b", "" } },
                      LinesRow { "OnlyOneCRDropped", "x\r\r\n", { "x\r" } },
                      LinesRow { "CRAloneIsNoLineEnd", "a\rb\n", { "a\rb" } },
                      LinesRow { "BadUTF8",
                                 "a\xff"
                                 "b\n",
                                 { QStringLiteral("a\ufffdb") } },
                      LinesRow { "UTF8SplitAcrossChunks",
                                 "K\xc3\xbc"
                                 "che\n",
                                 { QStringLiteral("Küche") } },
                      LinesRow { "EmptyLines", "\n\r\n\n", { "", "", "" } }, LinesRow { "Nothing", "", {} }),
    [](const auto &info) { return std::string(info.param.name); });

// A line of exactly kMaxLineLength characters followed by CRLF is accepted, so the dropped CR does
// not push it over. In the second case two more bytes exceed the limit: feed returns false,
// failed() becomes true, and later feeds keep returning false even when a newline arrives. Nothing
// is emitted, and the pending bytes are discarded. In the third case a line one over the limit,
// sent in a single feed, is refused at once.
TEST(LumoraLineLimit, RefusesALineOverOneMebibyteButTakesOneAtIt)
{
    const qsizetype limit = LumoraLineSplitter::kMaxLineLength;
    {
        LumoraLineSplitter splitter;
        QStringList lines;
        EXPECT_TRUE(splitter.feed(QByteArray(limit, 'x') + "\r\n", lines));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].size(), limit);
    }
    {
        LumoraLineSplitter splitter;
        QStringList lines;
        EXPECT_TRUE(splitter.feed(QByteArray(limit, 'x'), lines));
        EXPECT_FALSE(splitter.feed("yz", lines));
        EXPECT_TRUE(splitter.failed());
        EXPECT_FALSE(splitter.feed("\n", lines));
        EXPECT_TRUE(lines.isEmpty());
        EXPECT_EQ(splitter.pending(), 0);
    }
    {
        LumoraLineSplitter splitter;
        QStringList lines;
        EXPECT_FALSE(splitter.feed(QByteArray(limit + 1, 'x') + "\n", lines));
    }
}

// ---------------------------------------------------------------- device token name

TEST(LumoraDeviceTokenName, PrefersThePrettyNameThenTheHostName)
{
    struct Row
    {
        QByteArray machineInfo;
        QString hostName;
        QString expected;
    };
    // The name is "Lumora-DAZE on " followed by PRETTY_HOSTNAME from the machine-info text, with
    // other keys ignored. Double quotes (with backslash escapes) or single quotes around the value
    // are removed. An empty or missing value falls back to the host name, and an empty host name
    // falls back to "computer".
    for (const Row &row : {
             Row { "PRETTY_HOSTNAME=Studio\n", "studio-host", "Lumora-DAZE on Studio" },
             Row { "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Anna's \\\"Laptop\\\"\"\n", "h",
                   "Lumora-DAZE on Anna's \"Laptop\"" },
             Row { "PRETTY_HOSTNAME='Küche'", "h", "Lumora-DAZE on Küche" },
             Row { "PRETTY_HOSTNAME=\n", "studio-host", "Lumora-DAZE on studio-host" },
             Row { "", "studio-host", "Lumora-DAZE on studio-host" },
             Row { "", "", "Lumora-DAZE on computer" },
         }) {
        EXPECT_EQ(LumoraNVRAPI::deviceTokenName(row.machineInfo, row.hostName), row.expected);
    }
    // The overload without arguments gathers its inputs from the running machine, so only the
    // fixed prefix can be checked.
    EXPECT_TRUE(LumoraNVRAPI::deviceTokenName().startsWith(QStringLiteral("Lumora-DAZE on ")));
}

} // namespace
