/*
 * Checks the JSON reading and writing of PersistedState. A table of documents either decodes to an
 * expected state or must throw JSONDecodingError. The table covers null and unknown members,
 * legacy forms (a bare tile-count layout, slotAssignments, cameras without a transport) and
 * layouts that fall back to the four-tile default. It also covers documents that must fail as a
 * whole. The writing tests pin the exact bytes of the default state, round-trip a full state, and
 * check the current forms the writer chooses. Every document passes through document(), which puts
 * fixed camera UUIDs in place of $A and $B.
 */
#include "Storage/PersistedState.h"
#include "support/TestSupport.h"

#include "Base/UuidText.h"

#include <nlohmann/json.hpp>

using namespace daze;

namespace {

const QString kCameraA = QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const QString kCameraB = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
const QString kLayoutId = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

// Works on a copy, because QString::replace changes the string it is called on. "$A" and "$B"
// become the two fixed camera UUIDs.
QByteArray document(const QString &text)
{
    return QString(text)
        .replace(QStringLiteral("$A"), kCameraA)
        .replace(QStringLiteral("$B"), kCameraB)
        .toUtf8();
}

// Every call here passes one of the three UUID constants, so the optional is filled for each of
// them.
QUuid id(const QString &text)
{
    return *uuidFromText(text);
}

// A camera written without a transport member, as older documents were. The
// LegacyCameraWithoutTransport case reads it as directCamera(kCameraA, "Door").
const QString kCamera
    = QStringLiteral(R"({"id":"$A","name":"Door","host":"10.0.0.2","port":554,"username":"admin"})");

// The camera that the legacy document decodes to: a direct RTSP transport with the paths
// "videoMain" and "videoSub".
CameraConfig directCamera(const QString &idText, const QString &name)
{
    CameraConfig camera;
    camera.id = id(idText);
    camera.name = name;
    camera.host = QStringLiteral("10.0.0.2");
    camera.port = 554;
    camera.username = QStringLiteral("admin");
    camera.transport = DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    return camera;
}

// One row of the document table. Its name becomes the gtest test name, so it must be a valid
// identifier.
struct ReadCase
{
    const char *name;
    QString json;
    // Filled in for documents that read; nothing for documents that fail.
    std::optional<PersistedState> expected;
};

// A state in which only the layout and its assignments differ from the defaults.
PersistedState withLayout(LayoutSelection layout, QList<LayoutAssignments> assignments = {})
{
    PersistedState state;
    state.layout = layout;
    state.layoutAssignments = std::move(assignments);
    return state;
}

// The nine-tile standard selection, used both as a selected layout and as an assignment key.
const LayoutSelection kNine = LayoutSelection::standard(GridLayout::nine);

std::vector<ReadCase> readCases()
{
    PersistedState withCamera;
    withCamera.cameras = { directCamera(kCameraA, QStringLiteral("Door")) };
    PersistedState withOrders;
    // Camera A has the order "2", "1" and camera B an empty list. In JSON this is one flat array
    // that alternates camera key and list.
    withOrders.presetOrders
        = { { id(kCameraA), { QStringLiteral("2"), QStringLiteral("1") } }, { id(kCameraB), {} } };

    // A tile count, a text or a selection the reader does not know falls back to the four-tile
    // default, while a broken layout inside an assignment fails the document. Legacy slots attach
    // to the document's layout, or to four when it has none, only when layoutAssignments is
    // missing or null; an empty array drops them. 2e621 is too large for a double and fails even
    // inside an unknown member. Port 70000 does not fit in 16 bits.
    return {
        { "EmptyObjectIsTheDefaultState", "{}", PersistedState() },
        { "NullMembersReadAsMissing",
          R"({"cameras":null,"layout":null,"layoutAssignments":null,"favoriteLayouts":null,"customLayouts":null,"presetOrders":null})",
          PersistedState() },
        { "UnknownMembersAreIgnored", R"({"future":{"x":1},"cameras":[]})", PersistedState() },
        { "LegacyCameraWithoutTransport", "{\"cameras\":[" + kCamera + "]}", withCamera },
        { "BareTileCountLayout", R"({"layout":9})", withLayout(kNine) },
        { "BareTileCountAsWholeDouble", R"({"layout":9.0})", withLayout(kNine) },
        { "UnknownTileCountFallsBackToFour", R"({"layout":5})", PersistedState() },
        { "MalformedSelectionFallsBackToFour", R"({"layout":{"kind":"standard","value":5}})",
          PersistedState() },
        { "TextLayoutFallsBackToFour", R"({"layout":"9"})", PersistedState() },
        { "CustomSelection", R"({"layout":{"kind":"custom","value":")" + kLayoutId + "\"}}",
          withLayout(LayoutSelection::custom(id(kLayoutId))) },
        { "LegacySlotsAttachToTheFallbackLayout", R"({"layout":9,"slotAssignments":{"0":"$A","3":"$B"}})",
          withLayout(kNine,
                     { LayoutAssignments { kNine, { { 0, id(kCameraA) }, { 3, id(kCameraB) } }, {} } }) },
        { "LegacySlotsUnderNullAssignments", R"({"layoutAssignments":null,"slotAssignments":{"1":"$A"}})",
          withLayout(LayoutSelection::four(),
                     { LayoutAssignments { LayoutSelection::four(), { { 1, id(kCameraA) } }, {} } }) },
        { "LegacySlotsIgnoredBesideAssignments", R"({"layoutAssignments":[],"slotAssignments":{"0":"$A"}})",
          PersistedState() },
        { "EmptyLegacySlotsGiveNoAssignments", R"({"slotAssignments":{}})", PersistedState() },
        { "AssignmentWithoutExclusions",
          R"({"layoutAssignments":[{"layout":{"kind":"standard","value":9},"slots":{"8":"$B"}}]})",
          withLayout(LayoutSelection::four(), { LayoutAssignments { kNine, { { 8, id(kCameraB) } }, {} } }) },
        { "PresetOrdersAlternateKeyAndList", R"({"presetOrders":["$A",["2","1"],"$B",[]]})", withOrders },

        { "TopLevelArrayFails", "[]", std::nullopt },
        { "NotJsonFails", "{\"cameras\":", std::nullopt },
        { "NumberBeyondDoubleFails", R"({"future":2e621})", std::nullopt },
        { "CamerasOfWrongTypeFail", R"({"cameras":{}})", std::nullopt },
        { "FavouritesOfWrongTypeFail", R"({"favoriteLayouts":3})", std::nullopt },
        { "OneBrokenCameraFailsTheDocument",
          R"({"cameras":[{"id":"$A","name":"n","host":"h","port":1,"username":"u","transport":{"nvr":{"cameraIndex":1},"directRTSP":{"mainPath":"a","subPath":"b"}}}]})",
          std::nullopt },
        { "CameraPortOutOfRangeFails",
          R"({"cameras":[{"id":"$A","name":"n","host":"h","port":70000,"username":"u"}]})", std::nullopt },
        { "OddPresetOrderArrayFails", R"({"presetOrders":["$A"]})", std::nullopt },
        { "PresetOrderKeyNotUuidFails", R"({"presetOrders":["door",["1"]]})", std::nullopt },
        { "SlotKeyNotNumberFails", R"({"slotAssignments":{"first":"$A"}})", std::nullopt },
        { "SlotValueNotUuidFails", R"({"slotAssignments":{"0":"door"}})", std::nullopt },
        { "AssignmentWithoutSlotsFails",
          R"({"layoutAssignments":[{"layout":{"kind":"standard","value":4}}]})", std::nullopt },
        { "AssignmentWithBrokenLayoutFails",
          R"({"layoutAssignments":[{"layout":{"kind":"standard","value":5},"slots":{}}]})", std::nullopt },
    };
}

// An empty fixture that only carries the ReadCase parameter.
class PersistedStateReading : public ::testing::TestWithParam<ReadCase>
{
};

} // namespace

TEST_P(PersistedStateReading, ReadsAsExpected)
{
    const ReadCase &row = GetParam();
    const QByteArray bytes = document(row.json);
    // A row without an expected state must make decoding throw JSONDecodingError.
    if (!row.expected) {
        EXPECT_THROW(decodePersistedState(bytes), JSONDecodingError);
        return;
    }
    // Catching the error turns an unexpected throw into a failure that shows the decoder's
    // message.
    try {
        EXPECT_EQ(decodePersistedState(bytes), *row.expected);
    } catch (const JSONDecodingError &error) {
        FAIL() << error.what();
    }
}

// Each instance is named by its row's name, for example
// Documents/PersistedStateReading.ReadsAsExpected/TopLevelArrayFails.
INSTANTIATE_TEST_SUITE_P(Documents, PersistedStateReading, ::testing::ValuesIn(readCases()),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(PersistedStateWriting, DefaultStateHasFiveMembersInOrder)
{
    // Compact bytes with the members in a fixed order: cameras, layout, layoutAssignments,
    // favoriteLayouts, customLayouts. No presetOrders member is written for the default state.
    EXPECT_EQ(encodePersistedState(PersistedState()),
              QByteArray(R"({"cameras":[],"layout":{"kind":"standard","value":4},"layoutAssignments":[],)"
                         R"("favoriteLayouts":[],"customLayouts":[]})"));
}

TEST(PersistedStateWriting, FullStateRoundTripsAndUsesTheCurrentForms)
{
    PersistedState state;
    CameraConfig legacy = directCamera(kCameraA, QStringLiteral("Door"));
    state.cameras = { legacy, directCamera(kCameraB, QStringLiteral("Yard")) };
    state.layout = LayoutSelection::custom(id(kLayoutId));
    // Exclusions are given as B then A, and the second assignment has neither slots nor
    // exclusions, to show how each is written.
    state.layoutAssignments = {
        LayoutAssignments {
            kNine, { { 0, id(kCameraA) }, { 8, id(kCameraB) } }, { id(kCameraB), id(kCameraA) } },
        LayoutAssignments { LayoutSelection::custom(id(kLayoutId)), {}, {} },
    };
    state.favoriteLayouts = { kNine, LayoutSelection::custom(id(kLayoutId)) };
    // A custom layout whose id matches the custom selection and the favourite, so every reference
    // in the state points at a layout that exists.
    state.customLayouts = { CustomGridLayout {
        id(kLayoutId),
        QStringLiteral("Wide"),
        3,
        2,
        { GridCell { 0, 0, 0, 2, 2 }, GridCell { 1, 2, 0, 1, 1 }, GridCell { 2, 2, 1, 1, 1 } } } };
    state.presetOrders = { { id(kCameraA), { QStringLiteral("home"), QStringLiteral("gate") } } };

    const QByteArray bytes = encodePersistedState(state);
    EXPECT_EQ(decodePersistedState(bytes), state);

    const Json json = parseJson(bytes);
    // Preset orders are written as a flat array of the camera UUID followed by its list.
    EXPECT_EQ(json.at("presetOrders"), parseJson(document(R"(["$A",["home","gate"]])")));
    // Exclusions sorted by UUID text, so saving the same state gives the same bytes.
    EXPECT_EQ(json.at("layoutAssignments").at(0),
              parseJson(document(R"({"layout":{"kind":"standard","value":9},"slots":{"0":"$A","8":"$B"},)"
                                 R"("excludedCameras":["$B","$A"]})")));
    // Empty exclusions are still written, as an empty array.
    EXPECT_EQ(json.at("layoutAssignments").at(1).at("excludedCameras"), Json::array());
    // Cameras are written in the current form, with no flat mainPath member.
    EXPECT_FALSE(json.at("cameras").at(0).contains("mainPath"));
}

TEST(PersistedStateWriting, LegacySlotsAreWrittenAsAssignments)
{
    // A legacy document with layout 2 and one slot reads into one assignment. Writing it back
    // gives the selection object and layoutAssignments, without slotAssignments.
    const auto state = decodePersistedState(document(R"({"layout":2,"slotAssignments":{"1":"$A"}})"));
    const Json json = parseJson(encodePersistedState(state));
    EXPECT_FALSE(json.contains("slotAssignments"));
    EXPECT_EQ(json.at("layout"), parseJson(R"({"kind":"standard","value":2})"));
    EXPECT_EQ(json.at("layoutAssignments").size(), 1u);
}
