// The Reolink HTTP API's envelopes, errors and token session, against the device peer.
#include "Protocols/Reolink/ReolinkPeer.h"

#include "Net/CertificateMismatchError.h"
#include "Net/HTTPTransportError.h"
#include "Protocols/Reolink/ReolinkEnvelope.h"

#include <QLoggingCategory>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Device description handed to device(); the tests expect the name "Yard" back from detect(), and
// overlay() to report OverlaySettings { true, true } from the two OSD "enable" flags.
constexpr const char *kCamera = R"({"DevInfo": {"type": "IPC", "name": "Yard", "model": "RLC-810A",
    "firmVer": "v3.1", "channelNum": 1}, "NetPort": {"rtspPort": 554, "rtspEnable": 1},
    "Enc": {"0": {"mainStream": {"vType": "h264"}}}, "Osd": {"0": {"channel": 0,
    "osdChannel": {"enable": 1, "name": "Yard"}, "osdTime": {"enable": 1}}}})";

using ReolinkSessionTest = ReolinkPeerTest;

// One command inside its own bracket, on the renewing path.
QCoro::Task<Json> bracketed(ReolinkCameraAPI *api, QString command)
{
    // Opens the operation, runs one command on the renewing path, and closes the operation
    // whatever the command did. A failure is stored in an exception_ptr and rethrown only after
    // endOperation(), because co_await is not allowed inside a catch handler.
    co_await api->beginOperation();
    std::exception_ptr failure;
    Json result;
    try {
        result = co_await api->callRenewingLogin(command);
    } catch (...) {
        failure = std::current_exception();
    }
    // Always reached, so a throwing command still brings activeOperations() back to 0 and ends
    // with a Logout, as the table test checks after every row.
    co_await api->endOperation();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// One row of the envelope table. A non-null `result` selects the success branch; otherwise `error`
// must hold the expected failure.
struct EnvelopeRow
{
    const char *name;
    const char *fault; // a fault mode, or a raw reply when it begins with "["
    const char *result; // the expected result, or nothing when `error` is expected
    std::optional<CameraManagementError> error;
};

} // namespace

// Each reply shape of the device, through the whole path: the fetcher, the envelope mapping,
// and the bracket, which closes the session whatever the command gave.
TEST_P(ReolinkSessionTest, RepliesMapToResultsOrTheirErrors)
{
    // Builds the expected refusal, whose text has the shape "command: detail", for example
    // "GetDevInfo: not support".
    const auto rejected = [](const char *text) {
        return CameraManagementError::rejected(CameraVendor::reolink, QString::fromUtf8(text));
    };
    const CameraManagementError unreachable = CameraManagementError::unreachable();
    const CameraManagementError authentication
        = CameraManagementError::authenticationFailed(CameraVendor::reolink);
    // 5000 opening brackets followed by 5000 closing ones. The row expects this reply to end as
    // unreachable rather than be parsed into a result.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Transport faults and malformed envelopes map to unreachable, and well-formed ones to a
    // result. Code -7 or a detail mentioning login maps to authentication failure; any other code
    // maps to a refusal. In the "range replaces" row, the top-level range {"c": 3} overwrites the
    // value's own range of 1 and keeps its place before "a". That row also sends code 0.0, which
    // counts as the integer 0.
    const EnvelopeRow rows[] = {
        { "empty array", "empty", nullptr, unreachable },
        { "HTML page with 200", "html", nullptr, unreachable },
        { "status 500", "status500", nullptr, unreachable },
        { "connection closed mid-body", "close-mid-body", nullptr, unreachable },
        { "first element not an object", R"([5, {"cmd": "GetDevInfo", "code": 0}])", nullptr, unreachable },
        { "no cmd", R"([{"code": 0, "value": {"a": 1}}])", nullptr, unreachable },
        { "code as text", R"([{"cmd": "GetDevInfo", "code": "0"}])", nullptr, unreachable },
        { "code with a fraction", R"([{"cmd": "GetDevInfo", "code": 0.5}])", nullptr, unreachable },
        { "deep nesting", deep.c_str(), nullptr, unreachable },
        { "no value", R"([{"cmd": "GetDevInfo", "code": 0}])", "{}", std::nullopt },
        { "range only", R"([{"cmd": "GetDevInfo", "code": 0, "range": [1, 2]}])", R"({"range": [1, 2]})",
          std::nullopt },
        { "range replaces the value's own",
          R"([{"cmd": "Other", "code": 0.0, "value": {"range": 1, "a": {"b": 2}}, "range": {"c": 3}}])",
          R"({"range": {"c": 3}, "a": {"b": 2}})", std::nullopt },
        { "value not an object", R"([{"cmd": "GetDevInfo", "code": 0, "value": [1]}])", "{}", std::nullopt },
        { "rspCode -7 without detail", "auth", nullptr, authentication },
        { "detail mentions login",
          R"([{"cmd": "GetDevInfo", "code": 1, "error": {"rspCode": -1, "detail": "Please LOGIN first"}}])",
          nullptr, authentication },
        { "rspCode -9 without detail", "refuse-no-detail", nullptr, rejected("GetDevInfo: code 1") },
        { "detail", "refuse", nullptr, rejected("GetDevInfo: not support") },
        { "top-level code in the text", R"([{"cmd": "GetDevInfo", "code": 7, "error": "broken"}])", nullptr,
          rejected("GetDevInfo: code 7") },
    };
    // One client serves every row, so each row also checks that the previous one left no token or
    // open operation behind.
    auto api = client();
    for (const EnvelopeRow &row : rows) {
        SCOPED_TRACE(row.name);
        device(kCamera);
        Json fault = Json::object();
        // A raw reply is wrapped as {"body": ...}; a mode name is sent as a plain string.
        if (row.fault[0] == '[')
            fault["body"] = row.fault;
        else
            fault = row.fault;
        Json settings = Json::object();
        // Only GetDevInfo is faulted, so Login and Logout still succeed, which is why every row
        // can expect a closing Logout.
        settings["faults"]["GetDevInfo"] = fault;
        m_peer.control(m_fetcher, settings);
        if (row.result) {
            // The success path goes through the same bracket as the failure path.
            const Json result = runTask(bracketed(api.get(), QStringLiteral("GetDevInfo")));
            EXPECT_EQ(result, Json::parse(row.result));
            // The first comparison checks the values; the comparison of dumped text also checks
            // member order, for example "range" before "a".
            EXPECT_EQ(result.dump(), Json::parse(row.result).dump()) << "member order";
        } else {
            EXPECT_EQ(failureOf<CameraManagementError>(bracketed(api.get(), QStringLiteral("GetDevInfo"))),
                      *row.error);
        }
        // Whatever the row produced, no operation stays open and no token stays held.
        EXPECT_EQ(api->activeOperations(), 0);
        EXPECT_FALSE(api->hasToken());
        // The session ends with a Logout of a live token (a refused token renewed on the way
        // leaves the first login to the device, as logins are not tracked per token).
        EXPECT_EQ(commands().last(), QStringLiteral("Logout"));
    }
}

// Each of the three operations attempts its own Login and fails there. Because no token was ever
// obtained, no Logout is sent, and exactly three Logins are logged.
TEST_P(ReolinkSessionTest, AWrongPasswordFailsAtTheBracketAndSendsNoLogout)
{
    device(kCamera);
    auto api = client(QStringLiteral("wrong"));
    EXPECT_EQ(failureOf<CameraManagementError>(api->detect()),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_EQ(failureOf<CameraManagementError>(api->overlay()),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_EQ(failureOf<CameraManagementError>(api->discoverNVR()),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_EQ(api->activeOperations(), 0);
    EXPECT_EQ(commands(), QStringList({ "Login", "Login", "Login" }));
    // The password went out in the Login body only.
    EXPECT_EQ(params("Login").value(0),
              QStringLiteral(R"({"User":{"Version":"0","userName":"admin","password":"wrong"}})"));
}

// The Token name here is the number 5 instead of text, so the login counts as unexpected. No token
// is stored and no Logout follows.
TEST_P(ReolinkSessionTest, ALoginAnswerWithoutATokenIsUnexpected)
{
    device(kCamera);
    control(
        R"({"faults": {"Login": {"body": "[{\"cmd\": \"Login\", \"code\": 0, \"value\": {\"Token\": {\"name\": 5}}}]"}}})");
    auto api = client();
    EXPECT_EQ(failureOf<CameraManagementError>(api->detect()),
              CameraManagementError::unexpectedResponse(CameraVendor::reolink));
    EXPECT_FALSE(api->hasToken());
    EXPECT_EQ(api->activeOperations(), 0);
    EXPECT_EQ(commands(), QStringList({ "Login" }));
}

// Operations that begin while another holds the token reuse it; the one Logout follows the end
// of the last holder, and a holder beginning after it logs in afresh.
TEST_P(ReolinkSessionTest, OperationsInsideAHeldSessionShareOneLogin)
{
    device(kCamera);
    auto api = client();
    // Opening the operation by hand logs in at once, so the calls that follow all run inside one
    // held session.
    runTask(api->beginOperation());
    EXPECT_TRUE(api->hasToken());
    runTask(api->detect());
    EXPECT_EQ(runTask(api->overlay()), (OverlaySettings { true, true }));
    runTask(api->rename(QStringLiteral("Yard")));
    // The inner operations each returned the count to 1, and the peer sees exactly one open
    // session.
    EXPECT_EQ(api->activeOperations(), 1);
    EXPECT_EQ(openSessions(), 1);
    runTask(api->endOperation());
    EXPECT_FALSE(api->hasToken());
    // detect() sends GetDevInfo, GetNetPort and GetEnc; overlay() sends GetOsd; rename() sends
    // SetDevName and then reads GetDevInfo again. No command repeats the Login.
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetDevInfo", "GetNetPort", "GetEnc", "GetOsd", "SetDevName",
                            "GetDevInfo", "Logout" }));
    EXPECT_EQ(openSessions(), 0);

    runTask(api->overlay());
    // mid(8) skips the eight commands of the first session; the new operation logs in and out on
    // its own.
    EXPECT_EQ(commands().mid(8), QStringList({ "Login", "GetOsd", "Logout" }));
}

// Two operations started together both find no token: each logs in (logins are not coalesced),
// both then use the token that arrived last, and only that one is logged out.
TEST_P(ReolinkSessionTest, OverlappingOperationsThatFindNoTokenEachLogIn)
{
    device(kCamera);
    auto api = client();
    // Both operations are created before either is awaited, so both find no token.
    auto first = api->overlay();
    auto second = api->detect();
    EXPECT_EQ(runTask(std::move(first)), (OverlaySettings { true, true }));
    EXPECT_EQ(runTask(std::move(second)).name, QStringLiteral("Yard"));
    EXPECT_EQ(api->activeOperations(), 0);
    const QStringList sent = commands();
    EXPECT_EQ(sent.count(QStringLiteral("Login")), 2);
    EXPECT_EQ(sent.count(QStringLiteral("Logout")), 1);
    EXPECT_EQ(sent.last(), QStringLiteral("Logout"));
    // A "(" in a logged command marks a refused token (see the next test), so no command here used
    // a dead token.
    for (const QString &command : sent)
        EXPECT_FALSE(command.contains(u'(')) << command.toStdString();
    // The session opened by the earlier Login is never logged out, so one session stays open on
    // the peer.
    EXPECT_EQ(openSessions(), 1);
}

TEST_P(ReolinkSessionTest, TheRenewingPathLogsInOnceMoreWhenTheDeviceForgotTheToken)
{
    device(kCamera);
    auto api = client();
    runTask(api->beginOperation());
    // The peer forgets the current token. callRenewingLogin is refused, logs in again and retries,
    // which produces "GetDevInfo(dead)", "Login", "GetDevInfo".
    control(R"({"forgetTokens": true})");
    const Json result = runTask(api->callRenewingLogin(QStringLiteral("GetDevInfo")));
    EXPECT_EQ(result["DevInfo"]["name"], "Yard");
    // A plain command keeps the stale token and passes the refusal on.
    control(R"({"forgetTokens": true})");
    // detect() is not on the renewing path, so the refusal reaches the caller and the stale token
    // stays held. The closing Logout then goes out with that forgotten token.
    EXPECT_EQ(failureOf<CameraManagementError>(api->detect()),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    EXPECT_TRUE(api->hasToken());
    runTask(api->endOperation());
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetDevInfo(dead)", "Login", "GetDevInfo", "GetDevInfo(dead)",
                            "Logout(dead)" }));

    // A device that refuses the fresh token as well: the second refusal is passed on.
    device(kCamera);
    // The expected command list below starts afresh after device().
    runTask(api->beginOperation());
    // Every token is now refused. The path renews only once and then passes the second refusal on:
    // two Logins, two dead GetDevInfo calls, and a dead Logout.
    control(R"({"rejectTokens": true})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->callRenewingLogin(QStringLiteral("GetDevInfo"))),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
    runTask(api->endOperation());
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetDevInfo(dead)", "Login", "GetDevInfo(dead)", "Logout(dead)" }));
    EXPECT_EQ(api->activeOperations(), 0);
}

// A token holding "+", "&", "#" and "%" reaches the device unchanged (the peer reads "+" in a
// query as a blank, as servers do), and never appears in a log line.
TEST_P(ReolinkSessionTest, TokensWithQuerySymbolsArriveUnchangedAndAreNeverLogged)
{
    device(kCamera);
    // Makes the peer issue tokens containing query symbols.
    control(R"({"specialTokens": true})");
    QStringList logged;
    // qInstallMessageHandler takes a plain function pointer, so the lambda cannot capture; it
    // reaches the local list through this static pointer instead.
    static QStringList *s_logged = nullptr;
    s_logged = &logged;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { s_logged->append(text); });
    // Enables debug output in every category, so that debug lines are captured and checked too.
    const QLoggingCategory::CategoryFilter previousFilter = QLoggingCategory::installFilter(
        [](QLoggingCategory *category) { category->setEnabled(QtDebugMsg, true); });
    auto api = client();
    const DetectedCamera detected = runTask(api->detect());
    // A 500 on GetOsd makes overlay() return nullopt instead of throwing, so this failure path is
    // logged as well.
    control(R"({"faults": {"GetOsd": "status500"}})");
    EXPECT_EQ(runTask(api->overlay()), std::nullopt);
    // Both handlers are restored before the assertions, so a failing check does not leave them
    // installed.
    QLoggingCategory::installFilter(previousFilter);
    qInstallMessageHandler(previous);

    EXPECT_EQ(detected.name, QStringLiteral("Yard"));
    EXPECT_EQ(commands(),
              QStringList(
                  { "Login", "GetDevInfo", "GetNetPort", "GetEnc", "Logout", "Login", "GetOsd", "Logout" }));
    EXPECT_FALSE(logged.isEmpty());
    for (const QString &line : logged) {
        // No captured line may contain the raw or percent-encoded form checked here, or the text
        // "secret".
        EXPECT_FALSE(line.contains(QLatin1String("a+b")) || line.contains(QLatin1String("a%2Bb"))
                     || line.contains(QLatin1String("secret")))
            << line.toStdString();
    }
}

// The shared fetcher reads no answer beyond 16 MiB, announced or not.
TEST_P(ReolinkSessionTest, AnOversizedAnswerIsAbortedAsATransportFailure)
{
    device(kCamera);
    auto api = client();
    // "huge" announces its length and "huge-unsized" does not; both must be cut off.
    for (const char *mode : { "huge", "huge-unsized" }) {
        SCOPED_TRACE(mode);
        Json settings = Json::object();
        settings["faults"]["Login"] = mode;
        m_peer.control(m_fetcher, settings);
        // The Login is sent straight through the shared fetcher to see the raw transport error
        // kind. detect() below then shows the same failure reaching the caller as unreachable.
        HTTPRequest login(reolink::commandURL(QStringLiteral("127.0.0.1"), m_peer.port(), m_peer.https(),
                                              QStringLiteral("Login"), std::nullopt));
        login.method = "POST";
        login.headers = { { "Content-Type", "application/json" } };
        login.body = reolink::requestBody(QStringLiteral("Login"), Json::object(), 0);
        EXPECT_EQ(failureOf<HTTPTransportError>(m_fetcher.send(login)).kind(),
                  HTTPTransportError::Kind::bodyTooLarge);
        EXPECT_EQ(failureOf<CameraManagementError>(api->detect()), CameraManagementError::unreachable());
    }
}

TEST_P(ReolinkSessionTest, ASilentDeviceIsUnreachableWithinTheFetcherLimits)
{
    device(kCamera);
    // GetDevInfo is never answered. The operation fails as unreachable but still logs out, because
    // a token is held.
    control(R"({"faults": {"GetDevInfo": "stall"}})");
    auto api = client();
    EXPECT_EQ(failureOf<CameraManagementError>(api->detect()), CameraManagementError::unreachable());
    EXPECT_EQ(api->activeOperations(), 0);
    EXPECT_EQ(commands(), QStringList({ "Login", "GetDevInfo", "Logout" }));
}

TEST_P(ReolinkSessionTest, AChangedCertificateReachesTheCallerUnchanged)
{
    // The parameter is true for HTTPS, and only HTTPS has a certificate that can change.
    if (!GetParam())
        GTEST_SKIP() << "HTTPS only";
    device(kCamera);
    auto api = client();
    runTask(api->detect());
    const quint16 port = m_peer.port();
    // The first peer is stopped, and a peer with a different identity (s_deviceB) takes the same
    // port. The host and port stay the same while the certificate differs.
    m_peer.process().stop();

    ReolinkPeer replaced;
    ASSERT_TRUE(replaced.start(s_deviceB, port));
    const auto error = failureOf<CertificateMismatchError>(api->detect());
    EXPECT_EQ(error.port(), port);
    EXPECT_EQ(api->activeOperations(), 0);
    // Refused before a byte of the request was sent.
    m_trust.forgetHost(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(replaced.state(m_fetcher).at("log").size(), 0u);
    m_checkPeer = false;
}

TEST(ReolinkEnvelope, CommandAddressesKeepEveryTokenCharacter)
{
    // Every symbol in the token is percent-encoded: "+" becomes %2B, "&" becomes %26, "#" becomes
    // %23, "%" becomes %25 and the space becomes %20. Without this, the device would read "+" as a
    // blank or cut the query at "&" or "#".
    const QUrl url = reolink::commandURL(QStringLiteral("192.168.1.20"), 80, false, QStringLiteral("GetOsd"),
                                         QStringLiteral("a+b&c#d%e f"));
    EXPECT_EQ(url.toEncoded(),
              QByteArray("http://192.168.1.20:80/api.cgi?cmd=GetOsd&token=a%2Bb%26c%23d%25e%20f"));
    // An IPv6 host is put in brackets, and no token parameter is added when the token is nullopt.
    EXPECT_EQ(reolink::commandURL(QStringLiteral("fe80::1"), 443, true, QStringLiteral("Login"), std::nullopt)
                  .toEncoded(),
              QByteArray("https://[fe80::1]:443/api.cgi?cmd=Login"));
    // An empty host or an invalid host yields an empty URL.
    EXPECT_TRUE(reolink::commandURL(QString(), 80, false, QStringLiteral("Login"), std::nullopt).isEmpty());
    EXPECT_TRUE(
        reolink::commandURL(QStringLiteral("bad host/x"), 80, false, QStringLiteral("Login"), std::nullopt)
            .isEmpty());
    // The body is a one-element array holding cmd, action and param, in that order.
    EXPECT_EQ(reolink::requestBody(QStringLiteral("GetEnc"), Json::parse(R"({"channel": 1})"), 0),
              QByteArray(R"([{"cmd":"GetEnc","action":0,"param":{"channel":1}}])"));
}

TEST(ReolinkEnvelope, AnIntegerIsANumberWithoutFractionThatFits)
{
    // "e" is the largest qint64 and "f" is one past it; "g" is the smallest qint64.
    const Json object = Json::parse(R"({"a": 1, "b": 1.0, "c": 1.5, "d": "1", "e": 9223372036854775807,
        "f": 9223372036854775808, "g": -9223372036854775808, "h": 1e300, "i": true, "j": null, "k": -2.0})");
    // Only numbers with no fraction that fit in qint64 count: 1.0 and -2.0 are accepted. The value
    // 1.5, 2^63, 1e300, a string, a boolean, null and a missing key all give nullopt.
    const std::pair<const char *, std::optional<qint64>> rows[] = {
        { "a", 1 },
        { "b", 1 },
        { "c", std::nullopt },
        { "d", std::nullopt },
        { "e", std::numeric_limits<qint64>::max() },
        { "f", std::nullopt },
        { "g", std::numeric_limits<qint64>::min() },
        { "h", std::nullopt },
        { "i", std::nullopt },
        { "j", std::nullopt },
        { "k", -2 },
        { "missing", std::nullopt },
    };
    for (const auto &[key, expected] : rows)
        EXPECT_EQ(reolink::integer(object, key), expected) << key;
}

// Runs every ReolinkSessionTest case twice, with false for HTTP and true for HTTPS.
INSTANTIATE_TEST_SUITE_P(Transport, ReolinkSessionTest, ::testing::Values(false, true), transportName);
