/*
 * Tests the camera-management value types against literal expectations. They check the sentence
 * each error case shows to users and how error values compare. They check the rows `CameraDetails`
 * builds from a detected camera. They check how setting ids, titles and option names map to one
 * another, and how settings compare. Each test builds its own values from factory functions, so no
 * state passes between tests.
 */
#include "Model/CameraDetails.h"
#include "Model/CameraManagementError.h"
#include "Model/CameraSetting.h"
#include "Model/DetectedCamera.h"
#include "support/TestSupport.h"

using namespace daze;

// Both `userText()` and `what()` must give the same sentence, so `what()` has to hand back UTF-8
// bytes. The em dash in the `notAnNVR` row shows this. `rejected` with an empty message still
// keeps its parentheses, as "()".
TEST(CameraManagementError, DescriptionsAreTheSentencesUsersSee)
{
    const struct
    {
        CameraManagementError error;
        const char *text;
    } rows[] = {
        { CameraManagementError::authenticationFailed(CameraVendor::reolink),
          "Reolink camera rejected the username or password." },
        { CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("setDevName: result -3")),
          "Foscam camera rejected the request (setDevName: result -3)." },
        { CameraManagementError::rejected(CameraVendor::reolink, QString()),
          "Reolink camera rejected the request ()." },
        { CameraManagementError::unexpectedResponse(CameraVendor::foscam),
          "Unexpected response from the Foscam camera." },
        { CameraManagementError::verificationFailed(QStringLiteral("name is still Old")),
          "Camera did not take the new setting: name is still Old" },
        { CameraManagementError::unreachable(),
          "No Foscam or Reolink camera API answered at this address. Check the host, or the camera's "
          "HTTP/HTTPS "
          "API may be disabled." },
        { CameraManagementError::notAnNVR(),
          "This Reolink device is a camera, not an NVR — use Add Camera instead." },
        { CameraManagementError::notSupported(), "This camera doesn't support changing that setting." },
    };
    for (const auto &row : rows) {
        // The expected text is decoded with `fromUtf8`, so non-ASCII characters compare as
        // characters and not as Latin-1 bytes.
        EXPECT_EQ(row.error.userText(), QString::fromUtf8(row.text));
        // `EXPECT_STREQ` compares raw bytes, so the C string from `what()` must match the UTF-8
        // source literal exactly.
        EXPECT_STREQ(row.error.what(), row.text);
    }
}

// Two errors are equal only when the case, the vendor and the message all match. Cases with no
// payload, such as `unreachable`, compare equal across separate calls.
TEST(CameraManagementError, EqualOnlyForTheSameCaseAndPayload)
{
    EXPECT_EQ(CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("m")),
              CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("m")));
    EXPECT_NE(CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("m")),
              CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("m")));
    EXPECT_NE(CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("m")),
              CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("n")));
    EXPECT_NE(CameraManagementError::authenticationFailed(CameraVendor::foscam),
              CameraManagementError::unexpectedResponse(CameraVendor::foscam));
    EXPECT_EQ(CameraManagementError::unreachable(), CameraManagementError::unreachable());
}

// `add` drops `nullopt` and any value that is empty after trimming whitespace, newlines included.
// It stores the rest trimmed, so "  R2 \t\n" becomes "R2" and only row D is left.
TEST(CameraDetails, AddTrimsAndSkipsBlankValues)
{
    CameraDetails details;
    details.add(QStringLiteral("A"), std::nullopt);
    details.add(QStringLiteral("B"), QStringLiteral("   "));
    details.add(QStringLiteral("C"), QStringLiteral("\n"));
    details.add(QStringLiteral("D"), QStringLiteral("  R2 \t\n"));
    EXPECT_EQ(details.rows, (QList<CameraDetails::Row> { { QStringLiteral("D"), QStringLiteral("R2") } }));
}

// Vendor and model come first, and the blank firmware gives no row. Then each stream summary entry
// gives one row. An entry splits at the first colon that has text on both sides, so "Main:
// 2560x1440" becomes "Main stream" / "2560x1440" and "a:b:c" becomes "a stream" / "b:c". An entry
// with no such colon stays whole under "Stream", as "Extern", "Clear:" and ":Fluent" do.
TEST(CameraDetails, RowsFromADetectedCamera)
{
    DetectedCamera camera;
    camera.vendor = CameraVendor::reolink;
    camera.model = QStringLiteral("RLC-811A");
    camera.firmware = QStringLiteral("  ");
    camera.streamSummary = {
        QStringLiteral("Main: 2560x1440"), QStringLiteral("Sub:\t640x360 "), QStringLiteral("Extern"),
        QStringLiteral("Clear:"),          QStringLiteral(":Fluent"),        QStringLiteral("a:b:c"),
        QStringLiteral("::x:y"),
    };
    const OverlaySettings overlay { true, false };
    // The overlay argument is stored as given and is checked below by equality only.
    const CameraDetails details(camera, overlay);
    using Row = CameraDetails::Row;
    const QList<Row> expected = {
        { QStringLiteral("Vendor"), QStringLiteral("Reolink") },
        { QStringLiteral("Model"), QStringLiteral("RLC-811A") },
        { QStringLiteral("Main stream"), QStringLiteral("2560x1440") },
        { QStringLiteral("Sub stream"), QStringLiteral("640x360") },
        { QStringLiteral("Stream"), QStringLiteral("Extern") },
        { QStringLiteral("Stream"), QStringLiteral("Clear:") },
        { QStringLiteral("Stream"), QStringLiteral(":Fluent") },
        { QStringLiteral("a stream"), QStringLiteral("b:c") },
        // Empty pieces do not split: the first colon after "x" does.
        { QStringLiteral("x stream"), QStringLiteral("y") },
    };
    EXPECT_EQ(details.rows, expected);
    EXPECT_EQ(details.overlay, overlay);
}

// The order of `allCameraSettingIDs()` must match the `texts` and `titles` lists. Each id's text
// round-trips through `cameraSettingIDFromText`. The lookup takes only the exact id text: the
// title "Floodlight" and the empty string both give no id.
TEST(CameraSetting, IdsTitlesAndOptions)
{
    const QStringList texts = { "floodlight",  "floodlightBrightness", "infrared",    "dayNight",
                                "statusLight", "speakerVolume",        "recordAudio", "siren" };
    const QStringList titles = { "Floodlight",   "Floodlight brightness", "Infrared",     "Day/night",
                                 "Status light", "Speaker volume",        "Record sound", "Sound Siren…" };
    // `ASSERT` stops the test before the loop can index past either list when the counts differ.
    ASSERT_EQ(allCameraSettingIDs().size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        const CameraSettingID id = allCameraSettingIDs().at(i);
        EXPECT_EQ(toText(id), texts.at(i));
        EXPECT_EQ(cameraSettingIDFromText(texts.at(i)), id);
        EXPECT_EQ(CameraSetting::title(id), titles.at(i));
    }
    EXPECT_FALSE(cameraSettingIDFromText(QStringLiteral("Floodlight")));
    EXPECT_FALSE(cameraSettingIDFromText(QString()));

    // Each option list fixes the order in which choices are offered, and setting equality depends
    // on that order.
    EXPECT_EQ(CameraSetting::Option::dayNight(), (QStringList { "auto", "color", "blackWhite" }));
    EXPECT_EQ(CameraSetting::Option::infrared(), (QStringList { "auto", "on", "off" }));
    EXPECT_EQ(CameraSetting::Option::infraredAutoOn(), (QStringList { "auto", "on" }));
    EXPECT_EQ(CameraSetting::Option::infraredAutoOff(), (QStringList { "auto", "off" }));
    QStringList shown;
    // Known option keys get a display title. An unknown key such as "night" comes back unchanged.
    for (const char *option : { "auto", "on", "off", "color", "blackWhite", "night" })
        shown << CameraSetting::Option::title(QString::fromLatin1(option));
    EXPECT_EQ(shown, (QStringList { "Auto", "On", "Off", "Color", "B&W", "night" }));
}

// Settings are equal only with the same id and the same payload alternative with equal contents.
// The order of a Choice's option list matters, and so does a Level's range (`{0, 100}` versus `{0,
// 99}`). Action and Toggle never compare equal, even under the same id.
TEST(CameraSetting, EqualWhenSameCaseWithEqualPayload)
{
    using S = CameraSetting;
    const S choice { CameraSettingID::dayNight, S::Choice { "auto", S::Option::dayNight() } };
    EXPECT_EQ(choice,
              (S { CameraSettingID::dayNight, S::Choice { "auto", { "auto", "color", "blackWhite" } } }));
    EXPECT_NE(choice,
              (S { CameraSettingID::dayNight, S::Choice { "auto", { "color", "auto", "blackWhite" } } }));
    EXPECT_NE(choice, (S { CameraSettingID::infrared, S::Choice { "auto", S::Option::dayNight() } }));
    const S level { CameraSettingID::speakerVolume, S::Level { 40, { 0, 100 } } };
    EXPECT_EQ(level, (S { CameraSettingID::speakerVolume, S::Level { 40, { 0, 100 } } }));
    EXPECT_NE(level, (S { CameraSettingID::speakerVolume, S::Level { 40, { 0, 99 } } }));
    EXPECT_NE((S { CameraSettingID::siren, S::Action {} }),
              (S { CameraSettingID::siren, S::Toggle { false } }));
}
