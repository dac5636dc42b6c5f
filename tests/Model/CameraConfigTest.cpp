/*
 * Round-trips CameraConfig through toJson, serializeJson, parseJson and fromJson. Written cases
 * fix the exact compact text the writer emits and check that it reads back equal. Lenient cases
 * feed older or hand-edited documents and check that they read into the current record and write
 * back without legacy members. Failure cases check the error kind, the dotted coding path and part
 * of the reason. Further tests cover error paths inside a wider document, rejection of malformed
 * or deeply nested text, the Reolink and Lumora path builders, and equality and hashing of the
 * records.
 */
#include "Model/CameraConfig.h"
#include "support/TestSupport.h"

#include <QSet>

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace daze {
// Lets GoogleTest print a camera as compact JSON in failure messages. It sits in namespace daze so
// that argument-dependent lookup finds it.
void PrintTo(const CameraConfig &camera, std::ostream *os)
{
    *os << serializeJson(toJson(camera)).toStdString();
}
} // namespace daze

using namespace daze;

namespace {

// The ID is parsed from lowercase text, but the writer emits it in upper case, as ID_TEXT shows.
// The lenient case with a lowercase id shows that reading accepts it.
const QUuid kId = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
#define ID_TEXT "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
// These are the members every written document starts with, in writer order; port follows them.
#define HEAD R"("id":")" ID_TEXT R"(","name":"Porch","host":"192.168.1.20",)"

// The baseline camera varies only in port and transport. Its bool is false and both optionals are
// empty, so the written form omits useTLS, onvifPort and secondLens.
CameraConfig camera(quint16 port, CameraTransport transport)
{
    return CameraConfig { kId,
                          QStringLiteral("Porch"),
                          QStringLiteral("192.168.1.20"),
                          port,
                          QStringLiteral("admin"),
                          std::move(transport),
                          false,
                          std::nullopt,
                          std::nullopt };
}

// Takes the base by value, applies the change to that copy and returns it, so a shared baseline is
// left as it was.
CameraConfig with(CameraConfig base, auto change)
{
    change(base);
    return base;
}

// Parses and then decodes the text. Both stages report bad input by throwing JSONDecodingError,
// which the failure cases catch.
CameraConfig read(const char *text)
{
    return fromJson<CameraConfig>(parseJson(QByteArray(text)));
}

struct WrittenCase
{
    const char *name;
    CameraConfig camera;
    const char *json; // exact compact text, member order included
};

class CameraJsonWritten : public ::testing::TestWithParam<WrittenCase>
{
};

TEST_P(CameraJsonWritten, WritesExactFormAndReadsItBack)
{
    const WrittenCase &row = GetParam();
    // The comparison is on text, so member order and escaping are checked, not only the values.
    EXPECT_EQ(serializeJson(toJson(row.camera)).toStdString(), row.json);
    EXPECT_EQ(read(row.json), row.camera);
}

// Fields in order: channel, uid, main path, sub path and media port. Reolink and Lumora payloads
// are written inside an extra object keyed _0, and the reader requires that wrapper too.
const ReolinkNVRChannel kReolink { 3, QStringLiteral("9527000ABCDEF"), QStringLiteral("h264Preview_04_main"),
                                   QStringLiteral("h264Preview_04_sub"), 9000 };
// Camera ID, HTTPS port, fingerprint, and whether a sub stream exists.
const LumoraNVRChannel kLumora { QStringLiteral("front-door"), 8443, QStringLiteral("AB:CD:EF"), true };

INSTANTIATE_TEST_SUITE_P(
    Examples, CameraJsonWritten,
    ::testing::Values(
        WrittenCase {
            "DirectWithOnvifPort",
            with(camera(554, DirectRTSP { "videoMain", "videoSub" }), [](auto &c) { c.onvifPort = 888; }),
            "{" HEAD R"("port":554,"username":"admin",)"
            R"("transport":{"directRTSP":{"mainPath":"videoMain","subPath":"videoSub"}},"onvifPort":888})" },
        WrittenCase {
            "DualLensOverTLS",
            with(camera(322, DirectRTSP { "videoMain", "videoSub" }),
                 [](auto &c) {
                     c.useTLS = true;
                     c.secondLens = LensStreams { "lens2Main", "lens2Sub" };
                 }),
            "{" HEAD R"("port":322,"username":"admin",)"
            R"("transport":{"directRTSP":{"mainPath":"videoMain","subPath":"videoSub"}},"useTLS":true,)"
            R"("secondLens":{"mainPath":"lens2Main","subPath":"lens2Sub"}})" },
        WrittenCase { "FoscamNVRChannel", camera(88, NVRChannelIndex { 2 }),
                      "{" HEAD R"("port":88,"username":"admin","transport":{"nvr":{"cameraIndex":2}}})" },
        WrittenCase {
            "ReolinkNVRChannel", camera(554, kReolink),
            "{" HEAD R"("port":554,"username":"admin","transport":{"reolinkNVR":{"_0":{"channel":3,)"
            R"("uid":"9527000ABCDEF","mainPath":"h264Preview_04_main","subPath":"h264Preview_04_sub",)"
            R"("mediaPort":9000}}}})" },
        WrittenCase {
            "LumoraNVRCamera", with(camera(8322, kLumora), [](auto &c) { c.useTLS = true; }),
            "{" HEAD R"("port":8322,"username":"admin","transport":{"lumoraNVR":{"_0":{)"
            R"("cameraID":"front-door","httpsPort":8443,"fingerprint":"AB:CD:EF","hasSubStream":true}}},)"
            R"("useTLS":true})" },
        WrittenCase { "TextsWithQuotesAndUnicode",
                      with(camera(65535, DirectRTSP { "a\"b", QString::fromUtf8("Kamera \xC3\xBC") }),
                           [](auto &c) { c.name = QString::fromUtf8("\xE2\x9C\x93 Hof"); }),
                      R"({"id":")" ID_TEXT
                      R"(","name":"✓ Hof","host":"192.168.1.20","port":65535,"username":"admin",)"
                      R"("transport":{"directRTSP":{"mainPath":"a\"b","subPath":"Kamera ü"}}})" }),
    [](const auto &info) { return std::string(info.param.name); });

struct LenientCase
{
    const char *name;
    const char *json;
    CameraConfig expected;
};

class CameraJsonLenient : public ::testing::TestWithParam<LenientCase>
{
};

// Older and hand-edited documents read into today's record; the next write has today's form only.
TEST_P(CameraJsonLenient, ReadsAndWritesBackWithoutLegacyMembers)
{
    const LenientCase &row = GetParam();
    const CameraConfig camera = read(row.json);
    EXPECT_EQ(camera, row.expected);
    // These checks run on the Json value before serializing. The legacy top-level paths and
    // unknown members must be gone, and useTLS and onvifPort may appear only when true or set.
    const Json written = toJson(camera);
    for (const char *gone : { "mainPath", "subPath", "extra" })
        EXPECT_FALSE(written.contains(gone)) << gone;
    EXPECT_EQ(written.contains("useTLS"), row.expected.useTLS);
    EXPECT_EQ(written.contains("onvifPort"), row.expected.onvifPort.has_value());
    // Reading the written text again must give the same camera, so the lenient reader and the
    // current writer agree.
    EXPECT_EQ(read(serializeJson(written).constData()), camera);
}

// Without a transport, the legacy top-level paths form a direct RTSP transport, and each missing
// or null path defaults to videoMain or videoSub. When a transport is present, the legacy paths
// are ignored, even a mainPath of 5. Members may come in any order, unknown ones are skipped, and
// a port of 554.0 reads as 554.
INSTANTIATE_TEST_SUITE_P(
    Forms, CameraJsonLenient,
    ::testing::Values(
        LenientCase { "LegacyWithoutPaths", "{" HEAD R"("port":554,"username":"admin"})",
                      camera(554, DirectRTSP { "videoMain", "videoSub" }) },
        LenientCase { "LegacyMainPathOnly",
                      "{" HEAD R"("port":554,"username":"admin","mainPath":"live/ch0"})",
                      camera(554, DirectRTSP { "live/ch0", "videoSub" }) },
        LenientCase { "LegacyBothPaths",
                      "{" HEAD R"("port":554,"username":"admin","mainPath":"h","subPath":"l","extra":1})",
                      camera(554, DirectRTSP { "h", "l" }) },
        LenientCase { "LegacyNullsAndNullTransport",
                      "{" HEAD
                      R"("port":554,"username":"admin","transport":null,"mainPath":null,"subPath":"s"})",
                      camera(554, DirectRTSP { "videoMain", "s" }) },
        LenientCase { "TransportWinsOverLegacyPaths",
                      "{" HEAD
                      R"("port":88,"username":"admin","mainPath":5,"transport":{"nvr":{"cameraIndex":1}}})",
                      camera(88, NVRChannelIndex { 1 }) },
        LenientCase { "FalseAndNullOptionals",
                      "{" HEAD
                      R"("port":554,"username":"admin","useTLS":false,"onvifPort":null,"secondLens":null,)"
                      R"("transport":{"directRTSP":{"mainPath":"m","subPath":"s"}}})",
                      camera(554, DirectRTSP { "m", "s" }) },
        LenientCase {
            "OtherTransportMembersIgnored",
            R"({"username":"admin","port":88,"transport":{"nvr":{"cameraIndex":7,"x":1},"foscam":{}},)"
            R"("host":"192.168.1.20","name":"Porch","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})",
            camera(88, NVRChannelIndex { 7 }) },
        LenientCase { "IntegralFloatsAndOnvifPort",
                      "{" HEAD R"("port":554.0,"username":"admin","onvifPort":8000,"useTLS":true})",
                      with(camera(554, DirectRTSP { "videoMain", "videoSub" }),
                           [](auto &c) {
                               c.onvifPort = 8000;
                               c.useTLS = true;
                           }) }),
    [](const auto &info) { return std::string(info.param.name); });

// path is the coding path text, empty for the top level. description only has to appear somewhere
// in the error's reason.
struct FailureCase
{
    const char *name;
    const char *json;
    JSONDecodingError::Kind kind;
    const char *path;
    const char *description; // a part of it
};

class CameraJsonFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(CameraJsonFailure, FailsWithKindPathAndDescription)
{
    const FailureCase &row = GetParam();
    // A successful read counts as a failure, and the decoded camera is printed to show what was
    // accepted.
    try {
        const CameraConfig camera = read(row.json);
        ADD_FAILURE() << "read " << ::testing::PrintToString(camera);
    } catch (const JSONDecodingError &error) {
        EXPECT_EQ(error.kind(), row.kind) << error.what();
        EXPECT_EQ(error.codingPath().text(), row.path) << error.what();
        EXPECT_NE(error.reason().find(row.description), std::string::npos) << error.what();
    }
}

using Kind = JSONDecodingError::Kind;
// A valid camera document with the given members inserted after username.
#define CAM(rest) "{" HEAD R"("port":554,"username":"admin",)" rest "}"

// The transport object must hold exactly one known case: no case, two known cases, or only unknown
// keys all give typeMismatch at transport. A missing key reports the enclosing object's path,
// while a null or bad value reports the member's own path. Ports above 65535, negative or
// fractional are dataCorrupted, but a port given as text is typeMismatch. The id must be a bare
// UUID, so braces are rejected.
INSTANTIATE_TEST_SUITE_P(
    Forms, CameraJsonFailure,
    ::testing::Values(
        FailureCase { "EmptyTransport", CAM(R"("transport":{})"), Kind::typeMismatch, "transport",
                      "Invalid number of keys found, expected one." },
        FailureCase {
            "TwoTransportCases",
            CAM(R"("transport":{"nvr":{"cameraIndex":1},"directRTSP":{"mainPath":"a","subPath":"b"}})"),
            Kind::typeMismatch, "transport", "Invalid number of keys found, expected one." },
        FailureCase { "OnlyUnknownTransportCase", CAM(R"("transport":{"rtsp":{}})"), Kind::typeMismatch,
                      "transport", "Invalid number of keys found, expected one." },
        FailureCase { "ReolinkPayloadNotWrapped",
                      CAM(R"("transport":{"reolinkNVR":{"channel":3,"uid":"u","mainPath":"m","subPath":"s",)"
                          R"("mediaPort":9000}})"),
                      Kind::keyNotFound, "transport.reolinkNVR", "\"_0\"" },
        FailureCase {
            "LumoraMissingFingerprint",
            CAM(R"("transport":{"lumoraNVR":{"_0":{"cameraID":"c","httpsPort":1,"hasSubStream":true}}})"),
            Kind::keyNotFound, "transport.lumoraNVR._0", "\"fingerprint\"" },
        FailureCase {
            "ReolinkMediaPortTooLarge",
            CAM(R"("transport":{"reolinkNVR":{"_0":{"channel":3,"uid":"u","mainPath":"m","subPath":"s",)"
                R"("mediaPort":65536}}})"),
            Kind::dataCorrupted, "transport.reolinkNVR._0.mediaPort", "UInt16" },
        FailureCase { "NVRIndexNull", CAM(R"("transport":{"nvr":{"cameraIndex":null}})"), Kind::valueNotFound,
                      "transport.nvr.cameraIndex", "found null" },
        FailureCase { "TransportIsText", CAM(R"("transport":"nvr")"), Kind::typeMismatch, "transport",
                      "a string" },
        FailureCase { "DirectMissingSubPath", CAM(R"("transport":{"directRTSP":{"mainPath":"a"}})"),
                      Kind::keyNotFound, "transport.directRTSP", "\"subPath\"" },
        FailureCase { "PortTooLarge", "{" HEAD R"("port":70000,"username":"admin"})", Kind::dataCorrupted,
                      "port", "<70000>" },
        FailureCase { "PortNegative", "{" HEAD R"("port":-1,"username":"admin"})", Kind::dataCorrupted,
                      "port", "<-1>" },
        FailureCase { "PortFractional", "{" HEAD R"("port":554.5,"username":"admin"})", Kind::dataCorrupted,
                      "port", "UInt16" },
        FailureCase { "PortAsText", "{" HEAD R"("port":"554","username":"admin"})", Kind::typeMismatch,
                      "port", "Expected to decode UInt16 but found a string" },
        FailureCase { "OnvifPortTooLarge", CAM(R"("onvifPort":65536)"), Kind::dataCorrupted, "onvifPort",
                      "UInt16" },
        FailureCase { "UseTLSAsNumber", CAM(R"("useTLS":1)"), Kind::typeMismatch, "useTLS", "Bool" },
        FailureCase { "SecondLensWithoutSubPath", CAM(R"("secondLens":{"mainPath":"a"})"), Kind::keyNotFound,
                      "secondLens", "\"subPath\"" },
        FailureCase { "LegacyPathOfWrongType", CAM(R"("mainPath":["a"])"), Kind::typeMismatch, "mainPath",
                      "an array" },
        FailureCase { "MissingUsername", "{" HEAD R"("port":554})", Kind::keyNotFound, "", "\"username\"" },
        FailureCase { "NullName", R"({"id":")" ID_TEXT R"(","name":null,"host":"h","port":1,"username":"u"})",
                      Kind::valueNotFound, "name", "found null" },
        FailureCase { "IdNotAUuid", R"({"id":"camera-1","name":"n","host":"h","port":1,"username":"u"})",
                      Kind::dataCorrupted, "id", "UUID" },
        FailureCase { "IdWithBraces",
                      R"({"id":"{)" ID_TEXT R"(}","name":"n","host":"h","port":1,"username":"u"})",
                      Kind::dataCorrupted, "id", "UUID" },
        FailureCase { "NotAnObject", R"(["camera"])", Kind::typeMismatch, "", "an array" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CameraJson, FailurePathCarriesTheEnclosingDocument)
{
    // A wider document holding two cameras: the first is valid and the second has an empty
    // transport, so decoding fails at index 1.
    const Json document
        = parseJson(R"({"cameras":[)" CAM(R"("useTLS":true)") "," CAM(R"("transport":{})") "]}");
    try {
        // Starting the coding path at the cameras key makes array indices and member names append
        // to it.
        json::array<CameraConfig>(document["cameras"], CodingPath().key("cameras"));
        FAIL() << "read two cameras";
    } catch (const JSONDecodingError &error) {
        EXPECT_EQ(error.codingPath().text(), "cameras[1].transport");
        // what() gives the reason followed by the path in parentheses.
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one. (at cameras[1].transport)");
    }
}

TEST(CameraJson, MalformedOrDeeplyNestedTextIsNotJson)
{
    // The cases are a truncated object, a byte that is not valid UTF-8, empty input, a number too
    // large for a double, and 100 nested arrays.
    for (const QByteArray &text :
         { QByteArray("{\"id\":"), QByteArray("{\"a\":\"\xff\"}"), QByteArray(),
           QByteArray("{\"port\":2E621}"), QByteArray(100, '[') + QByteArray(100, ']') }) {
        EXPECT_THROW(parseJson(text), JSONDecodingError) << text.toStdString();
    }
    // Twenty levels still parse, so the nesting limit lies between 20 and 100.
    EXPECT_NO_THROW(parseJson(QByteArray(20, '[') + QByteArray(20, ']')));
}

TEST(ReolinkNVRChannel, PreviewPath)
{
    struct Row
    {
        int channel;
        const char *codec;
        bool main;
        const char *path;
    };
    // The channel is zero-based and printed one-based in at least two digits, so 99 gives 100.
    // Codec text containing 265 selects h265, and anything else, HEVC and empty text included,
    // gives h264. The flag picks main or sub.
    const Row rows[] = {
        { 0, "H265", true, "h265Preview_01_main" },      { 15, "h264", false, "h264Preview_16_sub" },
        { 11, "H.264", false, "h264Preview_12_sub" },    { 0, "HEVC", true, "h264Preview_01_main" },
        { 0, "", true, "h264Preview_01_main" },          { 99, "h265", false, "h265Preview_100_sub" },
        { 8, "x265-main", true, "h265Preview_09_main" },
    };
    for (const Row &row : rows)
        EXPECT_EQ(ReolinkNVRChannel::previewPath(row.channel, QString::fromLatin1(row.codec), row.main),
                  QString::fromLatin1(row.path))
            << row.channel << " " << row.codec;
}

TEST(LumoraNVRChannel, LivePaths)
{
    // With a sub stream, the pair is main then sub, both under live/ plus the camera ID.
    EXPECT_EQ(kLumora.livePaths(),
              std::pair(QStringLiteral("live/front-door/main"), QStringLiteral("live/front-door/sub")));
    LumoraNVRChannel noSub = kLumora;
    noSub.hasSubStream = false;
    // Without a sub stream, both entries are the main path.
    EXPECT_EQ(noSub.livePaths(),
              std::pair(QStringLiteral("live/front-door/main"), QStringLiteral("live/front-door/main")));
    // An identifier from the server stays one path segment.
    noSub.cameraID = QStringLiteral("../admin?x=1 y");
    // The ID is percent-encoded, so its slash, question mark, equals sign and space cannot add
    // path segments or a query; dots are left as they are.
    EXPECT_EQ(noSub.livePaths().first, QStringLiteral("live/..%2Fadmin%3Fx%3D1%20y/main"));
}

TEST(CameraConfig, EqualityCoversEveryFieldAndTransportCase)
{
    const CameraConfig base = camera(554, DirectRTSP { "a", "b" });
    EXPECT_EQ(base, camera(554, DirectRTSP { "a", "b" }));
    // Each line changes a single field of the base, to show that equality includes that field.
    EXPECT_NE(base, with(base, [](auto &c) { c.onvifPort = 554; }));
    EXPECT_NE(base, with(base, [](auto &c) { c.useTLS = true; }));
    EXPECT_NE(base, with(base, [](auto &c) { c.secondLens = LensStreams {}; }));
    EXPECT_NE(base, camera(554, DirectRTSP { "a", "c" }));
    // Different transport cases compare unequal, even with default payloads.
    EXPECT_NE(camera(1, NVRChannelIndex { 0 }), camera(1, DirectRTSP {}));

    // Hashable records: equal values meet in hashed sets, different ones do not.
    ReolinkNVRChannel other = kReolink;
    other.mediaPort = 9001;
    // These need qHash for ReolinkNVRChannel and LensStreams and std::hash for LumoraNVRChannel.
    // LensStreams with swapped paths count as different.
    EXPECT_EQ((QSet<ReolinkNVRChannel> { kReolink, kReolink, other }.size()), 2);
    EXPECT_EQ((std::unordered_set<LumoraNVRChannel> { kLumora, kLumora }.size()), 1u);
    EXPECT_EQ((QSet<LensStreams> { { "a", "b" }, { "a", "b" }, { "b", "a" } }.size()), 2);
}

} // namespace
