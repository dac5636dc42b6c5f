// The Foscam camera driver against the camera simulator: the commands of each operation, the
// preset result codes, renames and their rollback, and what features() and settings() read.
#include "Devices/FoscamPTZ.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;
using namespace Qt::StringLiterals;

namespace {

// Preset name passed to the code checks; each expected sentence embeds it.
const QString kName = QStringLiteral("Gate");

// Builds the Foscam rejection a test expects, so the comparison covers the exact message.
CameraManagementError rejected(const QString &message)
{
    return CameraManagementError::rejected(CameraVendor::foscam, message);
}

// Catches only CameraManagementError; any other exception leaves the test as an error. Returns
// nullopt when the task succeeds within 30 seconds.
template<typename T>
std::optional<CameraManagementError> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 30s);
    } catch (const CameraManagementError &error) {
        return error;
    }
    return std::nullopt;
}

class FoscamPTZTest : public ::testing::Test
{
protected:
    // Starts the camera simulator process. If it fails, the assertion prints the process's error
    // output and the test body does not run.
    void SetUp() override { ASSERT_TRUE(m_peer.start()) << m_peer.process().errorOutput().toStdString(); }
    void TearDown() override
    {
        // Each test ends by requiring the simulator's violations list to be empty.
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    }

    // Every call builds a new FoscamPTZ over the shared fetcher. The password parameter lets a
    // test log in with a wrong one.
    FoscamPTZ driver(const QString &password = QStringLiteral("secret"))
    {
        return FoscamPTZ(FoscamCameraAPI(QStringLiteral("127.0.0.1"), m_peer.port(), QStringLiteral("admin"),
                                         password, m_fetcher));
    }
    // Posts a JSON object to the simulator to set its state or faults.
    void control(const char *settings) { m_peer.control(m_fetcher, settings); }
    // "cmd" or "cmd?k=v&k=v" of every request since the last call.
    QStringList sent()
    {
        QStringList out;
        const Json now = m_peer.state(m_fetcher);
        // Each log entry has a command and a list of two-element [key, value] params, joined here
        // into "cmd?k=v&k=v".
        for (const Json &entry : now["commands"]) {
            QString text = QString::fromStdString(entry["cmd"].get<std::string>());
            QStringList items;
            for (const Json &pair : entry["params"])
                items << QString::fromStdString(pair[0].get<std::string>() + "="
                                                + pair[1].get<std::string>());
            if (!items.isEmpty())
                text += u'?' + items.join(u'&');
            out << text;
        }
        // Clearing the log is what makes the next call return only newer requests.
        control(R"({"clearLog": true})");
        return out;
    }
    QStringList presetNames()
    {
        QStringList names;
        // Uses a fresh driver; which instance asks does not matter to the simulator's state.
        for (const PTZPreset &preset : runTask(driver().presets()))
            names << preset.name;
        sent(); // the list request is no part of what a test compares
        return names;
    }

    // Members are built in declaration order: the temporary directory must exist before the trust
    // file path is taken from it, and the fetcher needs the trust store.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    FoscamCameraPeer m_peer;
};

TEST_F(FoscamPTZTest, EachActionStartsAndStopsWithItsCommand_WhateverTheSpeed)
{
    struct Row
    {
        PTZAction action;
        const char *start;
        const char *stop;
    };
    // All eight moves share ptzStopRun, while zoom and focus each have their own stop.
    const Row rows[] = {
        { PTZAction::move(PTZDirection::upLeft), "ptzMoveTopLeft", "ptzStopRun" },
        { PTZAction::move(PTZDirection::up), "ptzMoveUp", "ptzStopRun" },
        { PTZAction::move(PTZDirection::upRight), "ptzMoveTopRight", "ptzStopRun" },
        { PTZAction::move(PTZDirection::left), "ptzMoveLeft", "ptzStopRun" },
        { PTZAction::move(PTZDirection::right), "ptzMoveRight", "ptzStopRun" },
        { PTZAction::move(PTZDirection::downLeft), "ptzMoveBottomLeft", "ptzStopRun" },
        { PTZAction::move(PTZDirection::down), "ptzMoveDown", "ptzStopRun" },
        { PTZAction::move(PTZDirection::downRight), "ptzMoveBottomRight", "ptzStopRun" },
        { PTZAction::zoomIn(), "zoomIn", "zoomStop" },
        { PTZAction::zoomOut(), "zoomOut", "zoomStop" },
        { PTZAction::focusNear(), "focusNear", "focusStop" },
        { PTZAction::focusFar(), "focusFar", "focusStop" },
    };
    FoscamPTZ ptz = driver();
    QStringList expected;
    for (const Row &row : rows) {
        // Starting at 0.1 and again at 1.0 must send the same command twice, which shows the speed
        // never changes the command.
        runTask(ptz.start(row.action, 0.1));
        runTask(ptz.start(row.action, 1.0));
        runTask(ptz.stop(row.action));
        expected << QString::fromLatin1(row.start) << QString::fromLatin1(row.start)
                 << QString::fromLatin1(row.stop);
    }
    EXPECT_EQ(sent(), expected);
}

TEST(FoscamPTZCodes, AddAndDeleteCodesBecomeTheirSentences)
{
    const auto addFailure = [](std::optional<QString> code) -> std::optional<CameraManagementError> {
        try {
            FoscamPTZ::checkAdd(code, kName);
        } catch (const CameraManagementError &error) {
            return error;
        }
        return std::nullopt;
    };
    const auto deleteFailure = [](std::optional<QString> code) -> std::optional<CameraManagementError> {
        try {
            FoscamPTZ::checkDelete(code, kName);
        } catch (const CameraManagementError &error) {
            return error;
        }
        return std::nullopt;
    };
    // None of these counts as a failure: no code, "0", empty text, non-numeric text, and " 2" with
    // a leading space.
    for (const std::optional<QString> &ok :
         { std::optional<QString>(), std::optional<QString>(u"0"_s), std::optional<QString>(u""_s),
           std::optional<QString>(u"x1"_s), std::optional<QString>(u" 2"_s) }) {
        EXPECT_FALSE(addFailure(ok)) << ok.value_or(u"(absent)"_s).toStdString();
        EXPECT_FALSE(deleteFailure(ok)) << ok.value_or(u"(absent)"_s).toStdString();
    }
    EXPECT_EQ(addFailure(u"2"_s), rejected(u"a preset named Gate already exists"_s));
    // A leading plus still reads as code 1, the full-list case.
    EXPECT_EQ(addFailure(u"+1"_s), rejected(u"couldn't save Gate: code 1; the list holds at most 16"_s));
    EXPECT_EQ(deleteFailure(u"1"_s), rejected(u"there is no preset Gate"_s));
    EXPECT_EQ(
        deleteFailure(u"3"_s),
        rejected(u"Gate is where the camera turns after its start-up self-test; choose another preset for "
                 "that in the camera's settings first"_s));
    EXPECT_EQ(deleteFailure(u"4"_s),
              rejected(u"Gate is built in or used by a cruise, so it can't be deleted"_s));
    // Any negative code other than those matched above would fall through; -9 alone gives the
    // recorder's refusal sentence, while -3 below gets the generic one.
    EXPECT_EQ(deleteFailure(u"-9"_s),
              rejected(u"the NVR refused to delete Gate; it may be where the camera turns after its start-up "
                       "self-test, which can be changed in the camera's settings"_s));
    // Codes without their own sentence are reported with their number.
    EXPECT_EQ(deleteFailure(u"7"_s), rejected(u"couldn't delete Gate: code 7"_s));
    EXPECT_EQ(deleteFailure(u"-3"_s), rejected(u"couldn't delete Gate: code -3"_s));
    // The user text wraps the message in the vendor's sentence.
    EXPECT_EQ(rejected(u"x"_s).userText(), u"Foscam camera rejected the request (x)."_s);
}

TEST(FoscamPTZCodes, PresetListReadsAtMostSixteenSlotsAndSkipsEmptyNames)
{
    FoscamFields twenty { { u"cnt"_s, u"20"_s } };
    for (int i = 0; i < 20; ++i)
        twenty.insert(u"point"_s + QString::number(i), u"P"_s + QString::number(i));
    // A count of 20 with 20 slots still gives only the first 16, so the last id is P15.
    const QList<PTZPreset> sixteen = FoscamPTZ::presetList(twenty, u"cnt"_s);
    ASSERT_EQ(sixteen.size(), 16);
    EXPECT_EQ(sixteen.last().id, u"P15"_s);

    // The empty point2 is dropped, and only the exact "TopMost" is marked built in, not its
    // lower-case twin.
    const FoscamFields gap { { u"cnt"_s, u"4"_s },
                             { u"point0"_s, u"TopMost"_s },
                             { u"point1"_s, u"topmost"_s },
                             { u"point2"_s, u""_s },
                             { u"point3"_s, u"Door"_s } };
    EXPECT_EQ(FoscamPTZ::presetList(gap, u"cnt"_s),
              (QList<PTZPreset> { { u"TopMost"_s, u"TopMost"_s, true },
                                  { u"topmost"_s, u"topmost"_s, false },
                                  { u"Door"_s, u"Door"_s, false } }));
    // Zero, negative, non-numeric, empty and overflowing counts all give an empty list.
    for (const char *count : { "0", "-1", "x", "", "99999999999999999999" }) {
        FoscamFields odd = gap;
        odd.insert(u"cnt"_s, QString::fromLatin1(count));
        EXPECT_TRUE(FoscamPTZ::presetList(odd, u"cnt"_s).isEmpty()) << count;
    }
    // A missing count field also gives an empty list.
    FoscamFields none = gap;
    none.remove(u"cnt"_s);
    EXPECT_TRUE(FoscamPTZ::presetList(none, u"cnt"_s).isEmpty());
}

TEST_F(FoscamPTZTest, PresetsAreSavedGoneToAndDeletedByName)
{
    // The count says 99, yet the list read back holds only the two stored names.
    control(R"({"ptz": {"presets": ["TopMost", "Door"], "cnt": "99"}})");
    EXPECT_EQ(presetNames(), (QStringList { u"TopMost"_s, u"Door"_s }));
    FoscamPTZ ptz = driver();
    // The saved preset uses its name as its id and is not built in.
    EXPECT_EQ(runTask(ptz.savePreset(u"Gate_1"_s, std::nullopt)),
              (PTZPreset { u"Gate_1"_s, u"Gate_1"_s, false }));
    runTask(ptz.goTo(PTZPreset { u"Gate_1"_s, u"Gate_1"_s, false }));
    runTask(ptz.deletePreset(PTZPreset { u"Door"_s, u"Door"_s, false }));
    sent();
    // A name with characters that could split the query goes out as one value.
    EXPECT_TRUE(failureOf(ptz.goTo(PTZPreset { u"a&cmd=reboot"_s, u"x"_s, false })));
    // The name is what goes out, not the id "x".
    EXPECT_EQ(sent(), QStringList { u"ptzGotoPresetPoint?name=a&cmd=reboot"_s });
    EXPECT_EQ(failureOf(ptz.savePreset(u"Gate_1"_s, std::nullopt)),
              rejected(u"a preset named Gate_1 already exists"_s));
    EXPECT_EQ(failureOf(ptz.deletePreset(PTZPreset { u"TopMost"_s, u"TopMost"_s, true })),
              rejected(u"TopMost is built in or used by a cruise, so it can't be deleted"_s));
}

TEST_F(FoscamPTZTest, SavingIntoAFullListFailsWithItsCode)
{
    control(R"({"ptz": {"presets": ["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"]}})");
    EXPECT_EQ(presetNames().size(), 16);
    EXPECT_EQ(failureOf(driver().savePreset(u"q"_s, std::nullopt)),
              rejected(u"couldn't save q: code 1; the list holds at most 16"_s));
}

TEST_F(FoscamPTZTest, RenameAddsThenDeletes_AndTakesTheNewPresetBackWhenTheDeleteFails)
{
    // Listing Gate in a cruise makes its delete answer code 4.
    control(R"({"ptz": {"presets": ["Door", "Gate"], "cruise": ["Gate"]}})");
    FoscamPTZ ptz = driver();
    sent();
    // A rename returns the preset under its new name; the add goes out before the delete.
    EXPECT_EQ(runTask(ptz.savePreset(u"Porch"_s, PTZPreset { u"Door"_s, u"Door"_s, false })).id, u"Porch"_s);
    EXPECT_EQ(sent(),
              (QStringList { u"ptzAddPresetPoint?name=Porch"_s, u"ptzDeletePresetPoint?name=Door"_s }));

    // Gate is used by a cruise: its delete answers 4, so the new name is removed again.
    EXPECT_EQ(failureOf(ptz.savePreset(u"Yard"_s, PTZPreset { u"Gate"_s, u"Gate"_s, false })),
              rejected(u"Gate is built in or used by a cruise, so it can't be deleted"_s));
    EXPECT_EQ(sent(),
              (QStringList { u"ptzAddPresetPoint?name=Yard"_s, u"ptzDeletePresetPoint?name=Gate"_s,
                             u"ptzDeletePresetPoint?name=Yard"_s }));
    // Door was renamed away and the Yard rollback removed its own add, leaving Gate and Porch.
    EXPECT_EQ(presetNames(), (QStringList { u"Gate"_s, u"Porch"_s }));

    // Stored again under its own name: delete first, then add; a failing add is not rolled back.
    runTask(ptz.savePreset(u"Porch"_s, PTZPreset { u"Porch"_s, u"Porch"_s, false }));
    EXPECT_EQ(sent(),
              (QStringList { u"ptzDeletePresetPoint?name=Porch"_s, u"ptzAddPresetPoint?name=Porch"_s }));
    // From here the simulator answers -3 to every add. The delete before it already went through,
    // so Porch stays gone.
    control(R"({"faults": {"ptzAddPresetPoint": "result:-3"}})");
    EXPECT_EQ(failureOf(ptz.savePreset(u"Porch"_s, PTZPreset { u"Porch"_s, u"Porch"_s, false })),
              rejected(u"ptzAddPresetPoint: result -3"_s));
    EXPECT_EQ(sent(),
              (QStringList { u"ptzDeletePresetPoint?name=Porch"_s, u"ptzAddPresetPoint?name=Porch"_s }));
}

TEST_F(FoscamPTZTest, FeaturesReadTheFlagsAndAbsorbTheOptionalReads)
{
    // With the simulator's defaults every flag but one reads true.
    EXPECT_EQ(runTask(driver().features()),
              (PTZFeatures { true, true, true, true, false, true, true, std::nullopt }));
    // A zero flag, an absent one, a failed infrared read and an empty volume reply give
    // all-default features instead of an error.
    control(R"({"ptz": {"ptFlag": "0", "zoomFlag": "absent"},
                "faults": {"getInfraLedConfig": "result:-1", "getAudioVolume": "empty"}})");
    EXPECT_EQ(runTask(driver().features()), PTZFeatures {});
    control(R"({"faults": {"getProductAllInfo": "html"}})");
    // An HTML reply to the product read makes the camera unreachable, and a wrong password fails
    // authentication.
    EXPECT_EQ(failureOf(driver().features()), CameraManagementError::unreachable());
    EXPECT_EQ(failureOf(driver(u"wrong"_s).features()),
              CameraManagementError::authenticationFailed(CameraVendor::foscam));
}

TEST_F(FoscamPTZTest, SettingsReadInfraredLightAndVolume_AndChangesSendTheirCommands)
{
    FoscamPTZ ptz = driver();
    const auto infrared = [](const char *option) {
        return CameraSetting { CameraSettingID::infrared,
                               CameraSetting::Choice { QString::fromLatin1(option),
                                                       CameraSetting::Option::infrared() } };
    };
    // Manual mode with the light on reads "on". The status light reads off, and a volume of 120 is
    // reported as is, outside its 0 to 100 range.
    control(R"({"ptz": {"infraMode": "1", "infraLedState": "1", "ledEnable": "0", "volume": "120"}})");
    EXPECT_EQ(runTask(ptz.settings()),
              (QList<CameraSetting> {
                  infrared("on"),
                  { CameraSettingID::statusLight, CameraSetting::Toggle { false } },
                  { CameraSettingID::speakerVolume, CameraSetting::Level { 120, { 0, 100 } } } }));

    // With the device state unreadable, manual mode reads "off". The failed status-light and
    // volume reads drop those entries instead of failing.
    control(
        R"({"faults": {"getDevState": "result:-1", "getLedEnableState": "empty", "getAudioVolume": "html"}})");
    EXPECT_EQ(runTask(ptz.settings()), QList<CameraSetting> { infrared("off") });
    control(R"({"ptz": {"infraMode": "0"}, "faults": {}})");
    // Mode 0 reads "auto".
    EXPECT_EQ(runTask(ptz.settings()).first(), infrared("auto"));
    // When the infrared config read fails, infrared is left out, so the status light comes first.
    control(R"({"faults": {"getInfraLedConfig": "result:-1"}})");
    EXPECT_EQ(runTask(ptz.settings()).first().id, CameraSettingID::statusLight);
    control(R"({"faults": {}})");
    sent();

    runTask(ptz.change(CameraSettingID::infrared, CameraSetting::Choice { u"off"_s, {} }));
    runTask(ptz.change(CameraSettingID::infrared, CameraSetting::Choice { u"on"_s, {} }));
    runTask(ptz.change(CameraSettingID::infrared, CameraSetting::Choice { u"auto"_s, {} }));
    runTask(ptz.change(CameraSettingID::statusLight, CameraSetting::Toggle { true }));
    runTask(ptz.change(CameraSettingID::speakerVolume, CameraSetting::Level { 101, { 0, 100 } }));
    // "off" and "on" each set mode 1 and then close or open the light, while "auto" only sets mode
    // 0. The volume of 101 goes out as given.
    EXPECT_EQ(sent(),
              (QStringList { u"setInfraLedConfig?mode=1"_s, u"closeInfraLed"_s, u"setInfraLedConfig?mode=1"_s,
                             u"openInfraLed"_s, u"setInfraLedConfig?mode=0"_s,
                             u"setLedEnableState?isEnable=1"_s, u"setAudioVolume?volume=101"_s }));

    const auto notSupported = CameraManagementError::notSupported();
    // A setting the driver lacks, or a value of the wrong kind, is not supported.
    EXPECT_EQ(failureOf(ptz.change(CameraSettingID::siren, CameraSetting::Action {})), notSupported);
    EXPECT_EQ(failureOf(ptz.change(CameraSettingID::statusLight, CameraSetting::Level { 1, { 0, 1 } })),
              notSupported);
    EXPECT_EQ(failureOf(ptz.change(CameraSettingID::infrared, CameraSetting::Toggle { true })), notSupported);
    // Lens positions are not supported, and lens() answers with an empty PTZLens.
    EXPECT_EQ(failureOf(ptz.setLens(PTZLensAxis::zoom, 3)), notSupported);
    EXPECT_EQ(runTask(ptz.lens()), PTZLens {});
    // None of these unsupported calls sent anything.
    EXPECT_TRUE(sent().isEmpty());
}

} // namespace
