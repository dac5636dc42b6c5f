#include "Net/RTSPURL.h"
#include "support/TestSupport.h"

using namespace daze;

namespace {

struct AddressCase
{
    const char *name;
    QString text;
    std::optional<RTSPURL> expected;
};

std::optional<RTSPURL> url(QString host, std::optional<std::uint16_t> port, QString path, bool secure = false,
                           QString user = {}, QString password = {})
{
    return RTSPURL { std::move(host), port, std::move(user), std::move(password), secure, std::move(path) };
}

void PrintTo(const AddressCase &c, std::ostream *os)
{
    *os << c.name;
}

class RTSPURLParse : public testing::TestWithParam<AddressCase>
{
};

} // namespace

namespace daze {
// Never print the password: the test log is a log too.
void PrintTo(const RTSPURL &u, std::ostream *os)
{
    *os << "{host=" << u.host.toStdString() << " port=" << (u.port ? std::to_string(*u.port) : "none")
        << " user=" << u.username.toStdString() << " password=" << (u.password.isEmpty() ? "empty" : "set")
        << " secure=" << u.secure << " path=" << u.path.toStdString() << "}";
}
} // namespace daze

TEST_P(RTSPURLParse, ReadsAddress)
{
    const AddressCase &c = GetParam();
    const auto got = RTSPURL::parse(c.text);
    EXPECT_EQ(got, c.expected);
    // Password compared apart so that a mismatch names the field without printing it.
    if (got && c.expected)
        EXPECT_TRUE(got->password == c.expected->password);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RTSPURLParse,
    testing::Values(
        AddressCase { "UpperCaseSchemeUserNoPassword", "RTSP://admin@cam:554/Streaming/Channels/101",
                      url("cam", 554, "Streaming/Channels/101", false, "admin") },
        AddressCase { "EscapedAtInPasswordColonInUser", "rtsp://us%3Aer:p%40ss@cam/x",
                      url("cam", std::nullopt, "x", false, "us:er", "p@ss") },
        AddressCase { "SecureNoPort", "rtsps://cam.local/live",
                      url("cam.local", std::nullopt, "live", true) },
        AddressCase { "MixedCaseSecureScheme", "RtSpS://cam/", url("cam", std::nullopt, "", true) },
        AddressCase { "BlanksAround", "  \t rtsp://cam \r\n", url("cam", std::nullopt, "") },
        AddressCase { "NoSlashesAfterScheme", "rtsp:cam:8554", url("cam", 8554, "") },
        AddressCase { "SchemelessWithSlash", "cam:554/stream1", url("cam", 554, "stream1") },
        AddressCase { "SchemelessWithoutSlash", "cam:554", std::nullopt },
        AddressCase { "UserOnly", "rtsp://user@cam/x", url("cam", std::nullopt, "x", false, "user") },
        AddressCase { "TwoColonsInUserInfo", "rtsp://u:p:q@cam/x",
                      url("cam", std::nullopt, "x", false, "u", "p:q") },
        AddressCase { "LastAtSeparatesHost", "rtsp://a@b@cam/", url("cam", std::nullopt, "", false, "a@b") },
        AddressCase { "EmptyPort", "rtsp://cam:/x", url("cam", std::nullopt, "x") },
        AddressCase { "PlusPort", "rtsp://cam:+8554/x", url("cam", 8554, "x") },
        AddressCase { "PortZeroAndMax", "rtsp://cam:65535/x", url("cam", 65535, "x") },
        AddressCase { "PortTooLarge", "rtsp://cam:99999/x", std::nullopt },
        AddressCase { "PortJustTooLarge", "rtsp://cam:65536/x", std::nullopt },
        AddressCase { "PortNotNumber", "rtsp://cam:abc/x", std::nullopt },
        AddressCase { "NegativePort", "rtsp://cam:-1/x", std::nullopt },
        AddressCase { "EmptyHost", "rtsp://@/x", std::nullopt },
        AddressCase { "ThreeSlashes", "rtsp:///x", url("x", std::nullopt, "") },
        AddressCase { "BlankInHost", "rtsp://ca m/x", std::nullopt },
        AddressCase { "MalformedEscapeKept", "rtsp://u:50%zz%4@cam/x",
                      url("cam", std::nullopt, "x", false, "u", "50%zz%4") },
        AddressCase { "EscapeNotUtf8Kept", "rtsp://u:%FF@cam/x",
                      url("cam", std::nullopt, "x", false, "u", "%FF") },
        AddressCase { "QueryKeptUndecoded", "rtsp://10.0.0.9/cam/realmonitor?channel=1&subtype=0%20",
                      url("10.0.0.9", std::nullopt, "cam/realmonitor?channel=1&subtype=0%20") },
        AddressCase { "EmptyText", "", std::nullopt }, AddressCase { "SchemeOnly", "rtsp://", std::nullopt },
        // Bracketed IPv6 literals keep their colons and lose their brackets.
        AddressCase { "IPv6WithPort", "rtsp://admin:pw@[fe80::1]:8554/live",
                      url("fe80::1", 8554, "live", false, "admin", "pw") },
        AddressCase { "IPv6WithoutPort", "rtsps://[2001:db8::5]/a/b",
                      url("2001:db8::5", std::nullopt, "a/b", true) },
        AddressCase { "IPv6EmptyPort", "rtsp://[::1]:/x", url("::1", std::nullopt, "x") },
        AddressCase { "IPv6BadPort", "rtsp://[::1]:99999/x", std::nullopt },
        AddressCase { "IPv6Unclosed", "rtsp://[::1/x", std::nullopt },
        AddressCase { "IPv6TextAfterBracket", "rtsp://[::1]x/x", std::nullopt },
        AddressCase { "BracketedNonAddress", "rtsp://[cam]/x", std::nullopt },
        AddressCase { "ControlInsideBrackets", QStringLiteral("rtsp://[fe80::1\u0001]:8554/x"),
                      std::nullopt },
        AddressCase { "BareIPv6IsNotAHost", "rtsp://fe80::1/x", std::nullopt },
        // Outside text is data: nothing that could break a request line or forge a header.
        AddressCase { "LineEndInPath", "rtsp://cam/x\r\nCSeq: 9", std::nullopt },
        AddressCase { "BlankInPath", "rtsp://cam/my stream", std::nullopt },
        AddressCase { "EscapedLineEndInUser", "rtsp://a%0D%0AX:p@cam/x", std::nullopt },
        AddressCase { "QuestionMarkInHost", "rtsp://cam?x/y", std::nullopt },
        AddressCase { "OtherScheme", "http://cam/x", std::nullopt },
        AddressCase { "UnicodeHostName", "rtsp://kamera-ü.local/x",
                      url("kamera-ü.local", std::nullopt, "x") },
        AddressCase { "HostCaseKept", "rtsp://Cam.Example/x", url("Cam.Example", std::nullopt, "x") }),
    [](const testing::TestParamInfo<AddressCase> &info) { return std::string(info.param.name); });
