/*
 * Checks the camera brand preset table: its brand order and ports, how preset equality is defined,
 * and how resolve fills channel placeholders in stream paths. It also checks the order and
 * uniqueness of the scan candidates built from the table. Two helpers find a preset by name and
 * render a candidate as a brand, variant and path key, so whole lists can be compared in one
 * expectation.
 */
#include "Model/CameraBrandPreset.h"
#include "support/TestSupport.h"

#include <QSet>

#include <limits>

using namespace daze;

namespace {

// Looks up a preset by display name. An unknown name throws, so a renamed brand stops the test
// with an error instead of yielding a bad reference.
const CameraBrandPreset &brand(const QString &name)
{
    for (const auto &preset : CameraBrandPreset::all())
        if (preset.name == name)
            return preset;
    throw std::runtime_error("no such brand");
}

// Builds the key "brand|variant|path". A variant with no name shows as "-", and the main path is
// resolved for channel 1, giving for example "Hikvision|-|Streaming/Channels/101".
QString describe(const CameraBrandPreset::ScanCandidate &c)
{
    return c.preset.name + QLatin1Char('|') + c.variant.name.value_or(QStringLiteral("-")) + QLatin1Char('|')
        + CameraBrandPreset::resolve(c.variant.mainPath, 1);
}

} // namespace

TEST(CameraBrandPreset, TableHasTheBrandsInPickerOrder)
{
    QStringList names;
    for (const auto &preset : CameraBrandPreset::all()) {
        names << preset.name;
        EXPECT_FALSE(preset.variants.isEmpty()) << preset.name.toStdString();
    }
    EXPECT_EQ(names,
              (QStringList { "Amcrest", "Avigilon", "AVTech", "Axis", "Bosch", "CPPlus", "Dahua", "D-Link",
                             "Eneo", "Foscam", "Geovision", "Hanwha", "Hikvision", "Panasonic", "Reolink",
                             "TRENDnet", "Uniview", "Vivotek", "Viewtron" }));
    // The only port that is not 554.
    const auto &mhr = brand("Eneo").variants.at(4);
    EXPECT_EQ(mhr.name, QStringLiteral("MHR recorders"));
    EXPECT_EQ(mhr.port, 5554);
    // Whole variants are compared here, so only the Eneo MHR entry is exempt from the RTSP default
    // port 554.
    for (const auto &preset : CameraBrandPreset::all())
        for (const auto &variant : preset.variants)
            if (variant != mhr)
                EXPECT_EQ(variant.port, 554) << preset.name.toStdString();
    // Variant fields in order are name, main path, sub path and port. Bosch's first variant has no
    // name, an empty main path and only a query string as its sub path.
    EXPECT_EQ(brand("Bosch").variants.at(0),
              (CameraBrandPreset::Variant { std::nullopt, "", "?inst=2", 554 }));
    EXPECT_EQ(brand("Panasonic").variants.at(1),
              (CameraBrandPreset::Variant { "MPEG-4", "MediaInput/mpeg4", "", 554 }));
}

TEST(CameraBrandPreset, EqualityIsByNameAndVariants)
{
    EXPECT_EQ(brand("Dahua"), brand("Dahua"));
    // Amcrest and Dahua carry identical variant lists, so preset equality must also compare names
    // to tell them apart.
    EXPECT_EQ(brand("Amcrest").variants, brand("Dahua").variants);
    EXPECT_NE(brand("Amcrest"), brand("Dahua"));
}

struct ResolveCase
{
    const char *path;
    int channel;
    const char *expected;
};

TEST(CameraBrandPreset, ResolveFillsEveryPlaceholder)
{
    // The placeholder forms, as the rows show: {ch} is the channel as typed, {ch2} is the channel
    // in two digits, {ch0} is the channel minus one, and {ch02} is the channel minus one in two
    // digits. Channel 12 gives 12, 12, 11 and 11. The minus-one forms stop at 0 for zero and
    // negative channels, and every form grows past two digits when needed, so 101 gives live100.
    const ResolveCase cases[] = {
        { "Streaming/Channels/{ch}01", 1, "Streaming/Channels/101" },
        { "live{ch02}", 1, "live00" },
        { "live/main{ch0}", 1, "live/main0" },
        { "Preview_{ch2}_main", 1, "Preview_01_main" },
        { "Streaming/Channels/{ch}01", 12, "Streaming/Channels/1201" },
        { "live{ch02}", 12, "live11" },
        { "live/main{ch0}", 12, "live/main11" },
        { "Preview_{ch2}_main", 12, "Preview_12_main" },
        { "Streaming/Channels/{ch}01", 3, "Streaming/Channels/301" },
        // Channel 0: the zero-based forms give 0 as for channel 1, the one-based ones 0.
        { "live{ch02}/{ch0}/{ch}/{ch2}", 0, "live00/0/0/00" },
        { "{ch}/chID={ch}&streamType=main&linkType=tcp", 7, "7/chID=7&streamType=main&linkType=tcp" },
        { "live{ch02}", 101, "live100" },
        { "videoMain", 5, "videoMain" },
        { "", 1, "" },
        // Whatever the user typed: negative channels, the smallest int included.
        { "live{ch02}/{ch0}/{ch}", -3, "live00/0/-3" },
        { "live{ch02}/{ch0}/{ch}", std::numeric_limits<int>::min(), "live00/0/-2147483648" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(CameraBrandPreset::resolve(QString::fromUtf8(c.path), c.channel),
                  QString::fromUtf8(c.expected))
            << c.path << " channel " << c.channel;
}

// Covers both answers inside single brands: Viewtron's IP-camera path profile1 has no placeholder,
// while its DVR and NVR paths take the channel. Eneo splits the same way between its first two and
// last three variants.
TEST(CameraBrandPreset, UsesChannelOnlyWherePathsHavePlaceholders)
{
    EXPECT_TRUE(brand("Amcrest").variants.at(0).usesChannel());
    EXPECT_TRUE(brand("Hikvision").variants.at(0).usesChannel());
    EXPECT_TRUE(brand("Reolink").variants.at(0).usesChannel());
    EXPECT_TRUE(brand("Reolink").variants.at(1).usesChannel());
    EXPECT_TRUE(brand("Viewtron").variants.at(1).usesChannel());
    EXPECT_TRUE(brand("Viewtron").variants.at(2).usesChannel());
    EXPECT_FALSE(brand("Viewtron").variants.at(0).usesChannel());
    const auto &eneo = brand("Eneo").variants;
    EXPECT_FALSE(eneo.at(0).usesChannel());
    EXPECT_FALSE(eneo.at(1).usesChannel());
    EXPECT_TRUE(eneo.at(2).usesChannel());
    EXPECT_TRUE(eneo.at(3).usesChannel());
    EXPECT_TRUE(eneo.at(4).usesChannel());
    EXPECT_FALSE(brand("Foscam").variants.at(0).usesChannel());
    EXPECT_FALSE(brand("Axis").variants.at(0).usesChannel());
    EXPECT_FALSE(brand("Bosch").variants.at(0).usesChannel());
}

TEST(CameraBrandPreset, ScanCandidatesArePrioritisedAndDistinct)
{
    QStringList got;
    QSet<QString> keys;
    // Each candidate's key is its main path resolved for channel 1, and a repeated key fails.
    // Paths that repeat an earlier one must therefore already be left out, as Amcrest is, since
    // its variants equal Dahua's.
    for (const auto &candidate : CameraBrandPreset::scanCandidates()) {
        got << describe(candidate);
        const QString key = CameraBrandPreset::resolve(candidate.variant.mainPath, 1);
        EXPECT_FALSE(keys.contains(key)) << key.toStdString();
        keys.insert(key);
    }
    const QStringList expected {
        "Hikvision|-|Streaming/Channels/101",
        "Dahua|-|cam/realmonitor?channel=1&subtype=0",
        "Reolink|-|Preview_01_main",
        "Reolink|H.264 paths|h264Preview_01_main",
        "Foscam|-|videoMain",
        "Uniview|-|media/video1",
        "Axis|-|axis-media/media.amp",
        "Hanwha|-|profile1/media.smp",
        "Vivotek|-|live.sdp",
        "Avigilon|Single sensor|defaultPrimary?streamType=u",
        "Avigilon|Multi-sensor|defaultPrimary-0?streamType=u",
        "AVTech|Profiles|live/video/profile1",
        "AVTech|H.264|live/h264",
        "AVTech|H.264 1080p|live/h264/HD1080",
        "Bosch|-|",
        "D-Link|Current models|play1.sdp",
        "D-Link|Older models (live)|live1.sdp",
        "D-Link|Older models (stream)|stream1",
        "Eneo|EN / SN series|1/stream1",
        "Eneo|KN series|media/1/1",
        "Eneo|IER / MSR recorders|1/Stream1",
        "Eneo|MER recorders|live00",
        "Eneo|MHR recorders|live/main0",
        "Geovision|-|CH001.sdp",
        "Panasonic|H.264|MediaInput/h264",
        "Panasonic|MPEG-4|MediaInput/mpeg4",
        "TRENDnet|Older (h264)|h264",
        "Viewtron|IP cameras|profile1",
        "Viewtron|DVRs|chID=1&streamType=main&linkType=tcp",
        "Viewtron|NVRs|1/chID=1&streamType=main&linkType=tcp",
    };
    // Order matters: brands do not come out alphabetically (Hikvision, Dahua and Reolink lead),
    // and within a brand the variants keep table order.
    EXPECT_EQ(got, expected);
    // Checking the count separately gives a direct message when candidates are added or dropped.
    EXPECT_EQ(got.size(), 30);
}
