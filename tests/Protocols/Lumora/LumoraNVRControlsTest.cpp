// The camera-control part of the Lumora NVR client without a server: the readers of its answers
// (tables of the reading rules), the requests it builds, and the talk socket's address.
#include "Protocols/Lumora/LumoraFakeTransport.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTalkSocket.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace std::chrono_literals;
using Kind = LumoraNVRError::Kind;

namespace {

// Runs the callable and returns the kind of the LumoraNVRError it throws, or nullopt when it
// returns normally; any other exception type is not caught here and fails the calling test.
template<typename Read>
std::optional<Kind> failureKind(Read read)
{
    try {
        read();
    } catch (const LumoraNVRError &error) {
        return error.kind();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- controls

struct ControlsRow
{
    // Becomes the test's name suffix through the instantiation lambda, so it must stay unique and
    // hold only letters, digits or underscores.
    const char *name;
    QByteArray body;
    // Expected flags. Braced initialisers fill them in the order pan_tilt, zoom, focus, presets,
    // speed, settings, talk, as the rows show: Foscam's zoom is the second field and
    // ExplicitFalse's talk is the seventh.
    PTZFeatures features;
    PTZPresetNaming naming;
};

// The fixture adds nothing; TestWithParam only hands each ControlsRow to the test through
// GetParam.
class LumoraControlsReader : public ::testing::TestWithParam<ControlsRow>
{
};

TEST_P(LumoraControlsReader, ReadsFlagsAndNaming)
{
    const ControlsRow &row = GetParam();
    // readControls is static and takes the bytes directly, so no transport or request is involved.
    const LumoraNVRAPI::Controls controls = LumoraNVRAPI::readControls(row.body);
    EXPECT_EQ(controls.features, row.features);
    EXPECT_EQ(controls.naming, row.naming);
    // No row gets a directTalk value back, not even the ones with "talk":true.
    EXPECT_FALSE(controls.features.directTalk.has_value());
}

// Every readable flag set and directTalk left empty, which is what readControls gives for the
// Everything row.
PTZFeatures all()
{
    return PTZFeatures { true, true, true, true, true, true, true, std::nullopt };
}

// A flag counts only when it is JSON true; strings, numbers, null and arrays all read false. The
// naming is taken only from an exact lowercase string, and a capitalised name, a number or no
// member falls back to onvif.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraControlsReader,
    ::testing::Values(
        ControlsRow { "EmptyIsNothingAndONVIF", "{}", {}, PTZPresetNaming::onvif },
        ControlsRow { "Everything",
                      R"({"pan_tilt":true,"zoom":true,"focus":true,"presets":true,"speed":true,)"
                      R"("settings":true,"talk":true,"preset_naming":"reolink"})",
                      all(), PTZPresetNaming::reolink },
        ControlsRow { "Foscam", R"({"zoom":true,"preset_naming":"foscam"})", PTZFeatures { false, true },
                      PTZPresetNaming::foscam },
        ControlsRow { "CapitalFoscamIsONVIF", R"({"preset_naming":"Foscam"})", {}, PTZPresetNaming::onvif },
        ControlsRow { "NamingOfAnotherType", R"({"preset_naming":5})", {}, PTZPresetNaming::onvif },
        ControlsRow { "WrongTypesAreFalse",
                      R"({"pan_tilt":"yes","zoom":1,"focus":null,"talk":[true],"settings":true})",
                      PTZFeatures { false, false, false, false, false, true }, PTZPresetNaming::onvif },
        ControlsRow { "ExplicitFalse", R"({"pan_tilt":false,"talk":true})",
                      PTZFeatures { false, false, false, false, false, false, true },
                      PTZPresetNaming::onvif }),
    [](const auto &info) { return std::string(info.param.name); });

// An array, text that is no JSON, a bare JSON string and an empty body are all refused as
// malformed rather than read as no features; streaming the body into the message names the case
// that failed.
TEST(LumoraControlsReader, AnswerThatIsNoObjectIsMalformed)
{
    for (const QByteArray body :
         { QByteArray("[]"), QByteArray("not json"), QByteArray("\"x\""), QByteArray() })
        EXPECT_EQ(failureKind([&] { LumoraNVRAPI::readControls(body); }), Kind::malformedResponse)
            << body.constData();
}

// ---------------------------------------------------------------- presets

struct PresetsRow
{
    const char *name;
    QByteArray body;
    std::optional<QList<PTZPreset>> expected; // nothing: malformedResponse
};

class LumoraPresetsReader : public ::testing::TestWithParam<PresetsRow>
{
};

// The answer must be a top-level array. Within it, an object whose id is not a string is dropped,
// while any element that is no object fails the whole answer.
TEST_P(LumoraPresetsReader, KeepsEntriesWithATextId)
{
    const PresetsRow &row = GetParam();
    // A row without an expected list expects the read to throw malformedResponse instead of
    // returning.
    if (!row.expected) {
        EXPECT_EQ(failureKind([&] { LumoraNVRAPI::readPresets(row.body); }), Kind::malformedResponse);
        return;
    }
    // PTZPreset compares id, name and built-in flag, the order in which the rows' braces fill
    // them.
    EXPECT_EQ(LumoraNVRAPI::readPresets(row.body), *row.expected);
}

// InReplyOrder traces the rules: {"id":7} is dropped for its numeric id, the non-string name 1
// falls back to the id "a", and built_in counts only when JSON true, so "yes" gives false. The
// entries that remain keep the reply's order.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraPresetsReader,
    ::testing::Values(
        PresetsRow { "NameWithoutIdIsNoPreset", R"([{"name":"Gate"}])", QList<PTZPreset> {} },
        PresetsRow { "NameDefaultsToId", R"([{"id":"3"}])", QList<PTZPreset> { { "3", "3", false } } },
        PresetsRow {
            "InReplyOrder",
            R"([{"id":"b","name":"B","built_in":true},{"id":7},{"id":"a","name":1,"built_in":"yes"}])",
            QList<PTZPreset> { { "b", "B", true }, { "a", "a", false } } },
        PresetsRow { "Empty", "[]", QList<PTZPreset> {} },
        PresetsRow { "OneNonObjectSpoilsAll", R"([{"id":"1"},"2"])", std::nullopt },
        PresetsRow { "NullElement", R"([null])", std::nullopt },
        PresetsRow { "ObjectInsteadOfList", R"({"id":"1"})", std::nullopt },
        PresetsRow { "NotJSON", "[{", std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike readPresets, which skips an entry without a text id, the single saved preset throws
// malformedResponse for a missing or numeric id, a list or an empty body.
TEST(LumoraSavedPresetReader, NeedsATextId)
{
    EXPECT_EQ(LumoraNVRAPI::readSavedPreset(R"({"id":"9","name":"Porch","built_in":false})"),
              (PTZPreset { "9", "Porch", false }));
    // A missing name falls back to the id here too.
    EXPECT_EQ(LumoraNVRAPI::readSavedPreset(R"({"id":"9"})"), (PTZPreset { "9", "9", false }));
    for (const QByteArray body : { QByteArray(R"({"name":"Porch"})"), QByteArray(R"({"id":9})"),
                                   QByteArray(R"([{"id":"9"}])"), QByteArray("") })
        EXPECT_EQ(failureKind([&] { LumoraNVRAPI::readSavedPreset(body); }), Kind::malformedResponse)
            << body.constData();
}

// ---------------------------------------------------------------- lens

struct LensRow
{
    const char *name;
    QByteArray axis; // the zoom member's JSON
    std::optional<PTZLensPosition> expected;
};

class LumoraLensReader : public ::testing::TestWithParam<LensRow>
{
};

// The focus axis is fixed and valid in every row, so checking it shows that a rejected zoom axis
// is dropped on its own without spoiling the rest of the answer.
TEST_P(LumoraLensReader, ReadsAnAxisOnlyWithAUsableRange)
{
    const LensRow &row = GetParam();
    // The row's axis is spliced in as raw JSON, so even an axis that is no object, as in the last
    // row, leaves the document valid.
    const PTZLens lens
        = LumoraNVRAPI::readLens(R"({"zoom":)" + row.axis + R"(,"focus":{"value":1,"min":0,"max":2}})");
    EXPECT_EQ(lens.zoom, row.expected);
    EXPECT_EQ(lens.focus, (PTZLensPosition { 1, { 0, 2 } }));
}

// An axis needs value, min and max as JSON numbers with whole values that fit in int, and min
// strictly below max. So 0..0 and 5..1 are refused, 2.0 reads as 2, and a value outside its range,
// such as 150 in 0..100, is kept unclamped. The exact int limits pass, while one past them,
// 2147483648 or -2147483649, does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraLensReader,
    ::testing::Values(
        LensRow { "Plain", R"({"value":20,"min":0,"max":100})", PTZLensPosition { 20, { 0, 100 } } },
        LensRow { "ValueNotClamped", R"({"value":150,"min":0,"max":100})",
                  PTZLensPosition { 150, { 0, 100 } } },
        LensRow { "WholeFloats", R"({"value":2.0,"min":-1.0,"max":3})", PTZLensPosition { 2, { -1, 3 } } },
        LensRow { "EmptyRange", R"({"value":0,"min":0,"max":0})", std::nullopt },
        LensRow { "ReversedRange", R"({"value":0,"min":5,"max":1})", std::nullopt },
        LensRow { "Fraction", R"({"value":1.5,"min":0,"max":3})", std::nullopt },
        LensRow { "TextNumber", R"({"value":"1","min":0,"max":3})", std::nullopt },
        LensRow { "MissingMax", R"({"value":1,"min":0})", std::nullopt },
        LensRow { "ValueBeyondInt", R"({"value":2147483648,"min":0,"max":3})", std::nullopt },
        LensRow { "MaxBeyondInt", R"({"value":1,"min":0,"max":1e12})", std::nullopt },
        LensRow { "MinBelowInt", R"({"value":1,"min":-2147483649,"max":3})", std::nullopt },
        LensRow { "HugeUnsigned", R"({"value":18446744073709551615,"min":0,"max":3})", std::nullopt },
        LensRow {
            "IntLimits", R"({"value":0,"min":-2147483648,"max":2147483647})",
            PTZLensPosition { 0, { std::numeric_limits<int>::min(), std::numeric_limits<int>::max() } } },
        LensRow { "NotAnObject", R"([20,0,100])", std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// Missing axes come back as empty optionals, so "{}" equals a default PTZLens; only an answer that
// is no JSON object is an error.
TEST(LumoraLensReader, AnAnswerThatIsNoObjectIsMalformedAndMissingAxesAreNone)
{
    EXPECT_EQ(LumoraNVRAPI::readLens("{}"), PTZLens {});
    EXPECT_EQ(failureKind([] { LumoraNVRAPI::readLens("[]"); }), Kind::malformedResponse);
    EXPECT_EQ(failureKind([] { LumoraNVRAPI::readLens("zoom"); }), Kind::malformedResponse);
}

// ---------------------------------------------------------------- settings

struct SettingRow
{
    const char *name;
    // One setting's JSON, spliced between the two fixed entries of the test's answer.
    QByteArray entry;
    std::optional<CameraSetting> expected; // nothing: skipped
};

class LumoraSettingReader : public ::testing::TestWithParam<SettingRow>
{
};

TEST_P(LumoraSettingReader, ReadsOrSkipsOneEntry)
{
    const SettingRow &row = GetParam();
    // Between two good entries, so a skipped one leaves the list otherwise whole.
    const QList<CameraSetting> read
        = LumoraNVRAPI::readSettings(R"([{"id":"siren","kind":"action"},)" + row.entry
                                     + R"(,{"id":"infrared","kind":"toggle","on":true}])");
    // Built in reply order, so the row's own entry, when readable, sits between siren and infrared
    // exactly where it was spliced.
    QList<CameraSetting> expected { { CameraSettingID::siren, CameraSetting::Action {} } };
    if (row.expected)
        expected.append(*row.expected);
    expected.append({ CameraSettingID::infrared, CameraSetting::Toggle { true } });
    EXPECT_EQ(read, expected);
}

// Shorthand for a level setting whose range runs from lower to upper.
CameraSetting level(CameraSettingID id, int value, int lower, int upper)
{
    return { id, CameraSetting::Level { value, { lower, upper } } };
}

// A bad entry is skipped, never fatal. A toggle reads on only for JSON true. A choice needs a text
// choice and an all-text options array, yet it may name a value outside them. A level needs whole
// int values with min at most max, so 5..5 passes here, although a lens axis refuses an empty
// range. Ids match exactly, case included, and an unknown or missing kind drops the entry.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraSettingReader,
    ::testing::Values(
        SettingRow { "Toggle", R"({"id":"floodlight","kind":"toggle","on":true})",
                     CameraSetting { CameraSettingID::floodlight, CameraSetting::Toggle { true } } },
        SettingRow { "ToggleWithoutOnIsOff", R"({"id":"statusLight","kind":"toggle"})",
                     CameraSetting { CameraSettingID::statusLight, CameraSetting::Toggle { false } } },
        SettingRow { "ToggleOnOfAnotherTypeIsOff", R"({"id":"statusLight","kind":"toggle","on":1})",
                     CameraSetting { CameraSettingID::statusLight, CameraSetting::Toggle { false } } },
        SettingRow {
            "ChoiceNotAmongOptions",
            R"({"id":"dayNight","kind":"choice","choice":"sepia","options":["auto"]})",
            CameraSetting { CameraSettingID::dayNight, CameraSetting::Choice { "sepia", { "auto" } } } },
        SettingRow { "ChoiceWithoutOptions", R"({"id":"dayNight","kind":"choice","choice":"auto"})",
                     std::nullopt },
        SettingRow { "ChoiceWithoutChoice", R"({"id":"dayNight","kind":"choice","options":["auto"]})",
                     std::nullopt },
        SettingRow { "OptionsNotAllText",
                     R"({"id":"dayNight","kind":"choice","choice":"a","options":["a",1]})", std::nullopt },
        SettingRow { "Level", R"({"id":"speakerVolume","kind":"level","level":40,"min":0,"max":100})",
                     level(CameraSettingID::speakerVolume, 40, 0, 100) },
        SettingRow { "LevelOneValueRange",
                     R"({"id":"speakerVolume","kind":"level","level":5,"min":5,"max":5})",
                     level(CameraSettingID::speakerVolume, 5, 5, 5) },
        SettingRow { "LevelNotClamped",
                     R"({"id":"speakerVolume","kind":"level","level":500,"min":0,"max":100})",
                     level(CameraSettingID::speakerVolume, 500, 0, 100) },
        SettingRow { "LevelReversedRange",
                     R"({"id":"speakerVolume","kind":"level","level":5,"min":6,"max":5})", std::nullopt },
        SettingRow { "LevelMissingMin", R"({"id":"speakerVolume","kind":"level","level":5,"max":5})",
                     std::nullopt },
        SettingRow { "LevelBeyondInt",
                     R"({"id":"floodlightBrightness","kind":"level","level":3000000000,"min":0,"max":100})",
                     std::nullopt },
        SettingRow { "LevelMaxBeyondInt",
                     R"({"id":"floodlightBrightness","kind":"level","level":1,"min":0,"max":9e18})",
                     std::nullopt },
        SettingRow { "LevelFraction", R"({"id":"speakerVolume","kind":"level","level":4.5,"min":0,"max":9})",
                     std::nullopt },
        SettingRow { "Action", R"({"id":"siren","kind":"action","on":true})",
                     CameraSetting { CameraSettingID::siren, CameraSetting::Action {} } },
        SettingRow { "UnknownId", R"({"id":"volume","kind":"toggle","on":true})", std::nullopt },
        SettingRow { "IdInOtherCase", R"({"id":"Floodlight","kind":"toggle","on":true})", std::nullopt },
        SettingRow { "IdOfAnotherType", R"({"id":1,"kind":"toggle","on":true})", std::nullopt },
        SettingRow { "UnknownKind", R"({"id":"siren","kind":"buzz"})", std::nullopt },
        SettingRow { "NoKind", R"({"id":"siren"})", std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// Some answers do fail as a whole: an element that is no object, even after a good one; a
// top-level object instead of an array; an array of numbers; or text that is no JSON.
TEST(LumoraSettingsReader, ANonObjectEntrySpoilsTheWholeAnswer)
{
    for (const QByteArray body : { QByteArray(R"([{"id":"siren","kind":"action"},[]])"),
                                   QByteArray(R"({"id":"x"})"), QByteArray(R"([1])"), QByteArray("nope") })
        EXPECT_EQ(failureKind([&] { LumoraNVRAPI::readSettings(body); }), Kind::malformedResponse)
            << body.constData();
}

// ---------------------------------------------------------------- requests

struct Client
{
    // Declared before api so it is built first, because api is given this same pointer; the test
    // queues answers on the fake and reads back what was sent.
    std::shared_ptr<test::LumoraFakeTransport> transport = std::make_shared<test::LumoraFakeTransport>();
    // Every request row expects its URL to begin with this host and port and its Authorization
    // header to carry this token.
    LumoraNVRAPI api { QStringLiteral("192.168.1.20"), 8443, QStringLiteral("device-token"), transport };
};

struct RequestRow
{
    const char *name;
    // Every call is wrapped to return QCoro::Task<> so calls with different result types fit one
    // column; discard does the wrapping for those that return a value.
    std::function<QCoro::Task<>(const LumoraNVRAPI &)> call;
    QByteArray method;
    // Compared fully encoded, so characters escaped inside the camera id appear here as percent
    // escapes.
    QString path; // after "/api/v1/cameras/"
    // This also decides the Content-Type check: the header must be present exactly when a body is
    // sent.
    QByteArray body; // empty: none
    // The reply fed to each call. The calls that keep this default accept a preset-shaped object,
    // while rows whose reader wants an array override it with "[]".
    QByteArray answer = R"({"id":"1"})";
};

class LumoraControlRequest : public ::testing::TestWithParam<RequestRow>
{
};

TEST_P(LumoraControlRequest, HasItsMethodPathAndBody)
{
    const RequestRow &row = GetParam();
    Client client;
    // One answer is queued for the single request that every call is expected to make.
    client.transport->answer(200, row.answer);
    test::runTask(row.call(client.api), 5s);
    // ASSERT stops the test here, so front() below never runs on an empty list.
    ASSERT_EQ(client.transport->requests.size(), 1);
    const HTTPRequest &request = client.transport->requests.front();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://192.168.1.20:8443/api/v1/cameras/") + row.path);
    // Bodies are compared byte for byte, so member order and number formatting in the JSON are
    // part of what is checked.
    EXPECT_EQ(request.body, row.body);
    // Header lookups take the request's index; 0 is the only request sent.
    EXPECT_EQ(client.transport->header(0, "Authorization"), QByteArray("Bearer device-token"));
    EXPECT_EQ(client.transport->hasHeader(0, "Content-Type"), !row.body.isEmpty());
}

// Awaits a value-returning task and drops its result, turning Task<T> into the Task<> the rows
// need.
template<typename T>
QCoro::Task<> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Its built-in flag is false. goTo, savePreset and deletePreset send only its id and name, as
// their bodies show.
const PTZPreset kGate { QStringLiteral("1"), QStringLiteral("Gate"), false };

// The camera id is one path segment, so "yard/2" is sent as yard%2F2. Start carries the speed
// exactly as given, and stop sends the action without a speed. A move adds its direction, and
// saving over a preset nests the old one under "replacing". A change puts the setting id in the
// path and the kind's fields in a PUT body.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraControlRequest,
    ::testing::Values(
        RequestRow { "Controls",
                     [](const LumoraNVRAPI &api) { return discard(api.controls("cam1")); },
                     "GET",
                     "cam1/controls",
                     {} },
        RequestRow { "Presets",
                     [](const LumoraNVRAPI &api) { return discard(api.presets("yard/2")); },
                     "GET",
                     "yard%2F2/controls/presets",
                     {},
                     "[]" },
        RequestRow { "StartMove",
                     [](const LumoraNVRAPI &api) {
                         // Speed 0.5 with a downLeft move yields the three-member body below.
                         return api.start("cam1", PTZAction::move(PTZDirection::downLeft), 0.5);
                     },
                     "POST", "cam1/controls/start",
                     R"({"action":"move","direction":"downLeft","speed":0.5})" },
        RequestRow {
            "StartZoomKeepsTheSpeedAsGiven",
            [](const LumoraNVRAPI &api) { return api.start("cam1", PTZAction::zoomIn(), 0.123456789); },
            "POST", "cam1/controls/start", R"({"action":"zoomIn","speed":0.123456789})" },
        RequestRow {
            "StopSendsTheActionAlone",
            [](const LumoraNVRAPI &api) { return api.stop("cam1", PTZAction::move(PTZDirection::up)); },
            "POST", "cam1/controls/stop", R"({"action":"move","direction":"up"})" },
        RequestRow { "StopFocus",
                     [](const LumoraNVRAPI &api) { return api.stop("cam1", PTZAction::focusFar()); }, "POST",
                     "cam1/controls/stop", R"({"action":"focusFar"})" },
        RequestRow { "GoTo", [](const LumoraNVRAPI &api) { return api.goTo("cam1", kGate); }, "POST",
                     "cam1/controls/presets/goto", R"({"id":"1","name":"Gate"})" },
        RequestRow {
            "SaveNew",
            [](const LumoraNVRAPI &api) { return discard(api.savePreset("cam1", "Porch", std::nullopt)); },
            "POST", "cam1/controls/presets", R"({"name":"Porch"})" },
        RequestRow { "SaveOver",
                     [](const LumoraNVRAPI &api) { return discard(api.savePreset("cam1", "Porch", kGate)); },
                     "POST", "cam1/controls/presets",
                     R"({"name":"Porch","replacing":{"id":"1","name":"Gate"}})" },
        RequestRow { "Delete", [](const LumoraNVRAPI &api) { return api.deletePreset("cam1", kGate); },
                     "POST", "cam1/controls/presets/delete", R"({"id":"1","name":"Gate"})" },
        RequestRow { "Lens",
                     [](const LumoraNVRAPI &api) { return discard(api.lens("cam1")); },
                     "GET",
                     "cam1/controls/lens",
                     {} },
        RequestRow { "SetLens",
                     [](const LumoraNVRAPI &api) { return api.setLens("cam1", PTZLensAxis::focus, -3); },
                     "PUT", "cam1/controls/lens", R"({"axis":"focus","position":-3})" },
        RequestRow { "Settings",
                     [](const LumoraNVRAPI &api) { return discard(api.settings("cam1")); },
                     "GET",
                     "cam1/controls/settings",
                     {},
                     "[]" },
        RequestRow { "ChangeToggle",
                     [](const LumoraNVRAPI &api) {
                         return api.change("cam1", CameraSettingID::statusLight,
                                           CameraSetting::Toggle { false });
                     },
                     "PUT", "cam1/controls/settings/statusLight", R"({"kind":"toggle","on":false})" },
        RequestRow { "ChangeChoice",
                     [](const LumoraNVRAPI &api) {
                         // A choice change sends the whole option list along with the chosen
                         // value.
                         return api.change("cam1", CameraSettingID::dayNight,
                                           CameraSetting::Choice { "color", { "auto", "color" } });
                     },
                     "PUT", "cam1/controls/settings/dayNight",
                     R"({"kind":"choice","choice":"color","options":["auto","color"]})" },
        RequestRow { "ChangeLevel",
                     [](const LumoraNVRAPI &api) {
                         // A level sends its range with it, so {7, {1, 9}} becomes level 7, min 1,
                         // max 9.
                         return api.change("cam1", CameraSettingID::floodlightBrightness,
                                           CameraSetting::Level { 7, { 1, 9 } });
                     },
                     "PUT", "cam1/controls/settings/floodlightBrightness",
                     R"({"kind":"level","level":7,"min":1,"max":9})" },
        RequestRow { "ChangeAction",
                     [](const LumoraNVRAPI &api) {
                         return api.change("cam1", CameraSettingID::siren, CameraSetting::Action {});
                     },
                     "PUT", "cam1/controls/settings/siren", R"({"kind":"action"})" }),
    [](const auto &info) { return std::string(info.param.name); });

// The id is checked before anything reaches the transport: a blank in it fails as unreachable with
// "bad address", and the transport records no request.
TEST(LumoraControlRequest, AnIdWithABlankIsABadAddressAndNothingIsSent)
{
    Client client;
    try {
        test::runTask(client.api.controls("cam 1"), 5s);
        // Reached only if the call returned normally.
        ADD_FAILURE() << "no failure";
    } catch (const LumoraNVRError &error) {
        EXPECT_EQ(error, LumoraNVRError::unreachable("bad address"));
    }
    EXPECT_TRUE(client.transport->requests.isEmpty());
}

// Queued answers are used one per request, in order, and an error placed among them is thrown by
// the transport itself. A 401 maps to unauthorized whatever its body says. A 404 becomes refused,
// carrying the status and the body's error text. The transport's certificateChanged passes through
// unchanged.
TEST(LumoraControlRequest, RefusalsPassThrough)
{
    Client client;
    client.transport->answer(401, R"({"error":"token revoked"})");
    client.transport->answer(404, R"({"error":"no such preset"})");
    client.transport->answers.emplace_back(LumoraNVRError::certificateChanged());
    EXPECT_EQ(failureKind([&] { test::runTask(client.api.controls("cam1"), 5s); }), Kind::unauthorized);
    try {
        test::runTask(client.api.goTo("cam1", kGate), 5s);
        ADD_FAILURE() << "no failure";
    } catch (const LumoraNVRError &error) {
        EXPECT_EQ(error, LumoraNVRError::refused(404, "no such preset"));
    }
    EXPECT_EQ(failureKind([&] { test::runTask(client.api.stop("cam1", PTZAction::zoomOut()), 5s); }),
              Kind::certificateChanged);
}

// ---------------------------------------------------------------- talk socket

struct TalkRow
{
    const char *name;
    QString host;
    QString cameraID;
    QString expected; // empty: unauthorized
};

class LumoraTalkAddress : public ::testing::TestWithParam<TalkRow>
{
};

// talkSocket builds the socket without sending anything: the fake transport records no request,
// and the socket is not started yet.
TEST_P(LumoraTalkAddress, IsFormedOrUnauthorized)
{
    const TalkRow &row = GetParam();
    const auto transport = std::make_shared<test::LumoraFakeTransport>();
    // The token holds a blank, so the header check below shows it is copied into "Bearer ..."
    // unchanged.
    const LumoraNVRAPI api(row.host, 8443, QStringLiteral("tok en"), transport);
    if (row.expected.isEmpty()) {
        EXPECT_EQ(failureKind([&] { api.talkSocket(row.cameraID); }), Kind::unauthorized);
        return;
    }
    const std::unique_ptr<LumoraTalkSocket> socket = api.talkSocket(row.cameraID);
    EXPECT_EQ(socket->url().toString(QUrl::FullyEncoded), row.expected);
    EXPECT_EQ(socket->request().rawHeader("Authorization"), QByteArray("Bearer tok en"));
    // transferTimeout is in milliseconds, so this is a limit of 60 seconds.
    EXPECT_EQ(socket->request().transferTimeout(), 60'000);
    EXPECT_FALSE(socket->isStarted());
    EXPECT_TRUE(transport->requests.isEmpty());
}

// IPv6 hosts get brackets, added only once. The camera id is escaped as a single segment, so "/"
// and "?" become %2F and %3F. A blank, an empty id, ".." and a host containing "@" are refused as
// unauthorized rather than as a bad address.
INSTANTIATE_TEST_SUITE_P(
    Rows, LumoraTalkAddress,
    ::testing::Values(
        TalkRow { "IPv4", "10.0.0.2", "cam1", "wss://10.0.0.2:8443/api/v1/cameras/cam1/talk" },
        TalkRow { "IPv6", "fd00::7", "cam1", "wss://[fd00::7]:8443/api/v1/cameras/cam1/talk" },
        TalkRow { "IPv6AlreadyBracketed", "[fd00::7]", "c", "wss://[fd00::7]:8443/api/v1/cameras/c/talk" },
        TalkRow { "IdIsOneSegment", "nvr", "a/../b?x", "wss://nvr:8443/api/v1/cameras/a%2F..%2Fb%3Fx/talk" },
        TalkRow { "BlankInId", "nvr", "cam 1", {} }, TalkRow { "EmptyId", "nvr", "", {} },
        TalkRow { "DotDot", "nvr", "..", {} }, TalkRow { "HostMovingTheAuthority", "nvr@evil", "cam1", {} }),
    [](const auto &info) { return std::string(info.param.name); });

// Without a token no socket is built, even for a plain host and id.
TEST(LumoraTalkAddress, NoTokenIsUnauthorized)
{
    const LumoraNVRAPI api(QStringLiteral("nvr"), 8443, std::nullopt,
                           std::make_shared<test::LumoraFakeTransport>());
    EXPECT_EQ(failureKind([&] { api.talkSocket(QStringLiteral("cam1")); }), Kind::unauthorized);
}

} // namespace
