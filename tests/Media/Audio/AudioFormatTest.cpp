/*
 * Tests how an audio format is chosen from a session description's media entry and how an AAC
 * config is read from its fmtp parameters, plus format equality and the hex reader they share. Two
 * parameterised tables drive most of it: each row is built with audioMedia or withConfig, passed
 * to AudioFormat::fromMedia or AACConfig::fromFmtp, and checked against the expected result, where
 * std::nullopt means the input must be refused. The row's name becomes the test's name.
 */
#include "Media/Audio/AudioFormat.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace daze {
namespace {

using MediaType = SDPSession::Media::MediaType;

// Passing std::nullopt for rtpMap models a media entry without an rtpmap line, so the static
// payload type alone must decide; the staticPt0 and staticPt8 rows rely on that.
SDPSession::Media audioMedia(int payloadType, std::optional<QString> rtpMap, QMap<QString, QString> fmtp = {})
{
    SDPSession::Media media;
    media.type = MediaType::audio;
    media.payloadType = payloadType;
    media.rtpMapName = std::move(rtpMap);
    media.fmtp = std::move(fmtp);
    return media;
}

// Mode defaults to AAC-hbr, the only mode the rows accept: the aacLbr row and a map without mode
// both give nothing.
QMap<QString, QString> aacFmtp(QString config, QString mode = QStringLiteral("AAC-hbr"))
{
    return { { QStringLiteral("mode"), mode }, { QStringLiteral("config"), config } };
}

struct ChoiceRow
{
    const char *name;
    SDPSession::Media media;
    std::optional<AudioFormat> expected;
};

class AudioFormatChoice : public ::testing::TestWithParam<ChoiceRow>
{
};

// Presence is asserted first, so row.expected is only dereferenced when both sides hold a format;
// description is compared before operator== so a mismatch prints readable text.
TEST_P(AudioFormatChoice, FromMedia_ChoosesFormat)
{
    const auto &row = GetParam();
    const auto format = AudioFormat::fromMedia(row.media);
    ASSERT_EQ(format.has_value(), row.expected.has_value());
    if (format) {
        EXPECT_EQ(format->description(), row.expected->description());
        EXPECT_TRUE(*format == *row.expected);
    }
}

// Fields left unset keep AACConfig's defaults, so the aac rows only match if those defaults equal
// what fromMedia reads from an fmtp that names no field lengths.
AACConfig aacConfig(QByteArray asc, double rate, int channels)
{
    AACConfig config;
    config.audioSpecificConfig = std::move(asc);
    config.sampleRate = rate;
    config.channels = channels;
    return config;
}

// pt0WithL16 shows an rtpmap name overrides payload type 0; unreadableRateIs8000 shows a
// non-numeric rate falls back to 8000; aacRtpmapRateIgnored expects 44100 Hz and 2 channels taken
// from the config, although the rtpmap line claims 48000.
INSTANTIATE_TEST_SUITE_P(
    Rows, AudioFormatChoice,
    ::testing::Values(
        ChoiceRow { "pcmu8000", audioMedia(0, QStringLiteral("PCMU/8000")), AudioFormat::muLaw(8000) },
        ChoiceRow { "pcmaLowerCase16000", audioMedia(97, QStringLiteral("pcma/16000")),
                    AudioFormat::aLaw(16000) },
        ChoiceRow { "staticPt0", audioMedia(0, std::nullopt), AudioFormat::muLaw(8000) },
        ChoiceRow { "staticPt8", audioMedia(8, std::nullopt), AudioFormat::aLaw(8000) },
        ChoiceRow { "pt0WithL16", audioMedia(0, QStringLiteral("L16/8000/1")), std::nullopt },
        ChoiceRow { "unreadableRateIs8000", audioMedia(0, QStringLiteral("PCMU/fast")),
                    AudioFormat::muLaw(8000) },
        ChoiceRow { "opus", audioMedia(111, QStringLiteral("opus/48000/2")), std::nullopt },
        ChoiceRow { "aacHbr",
                    audioMedia(96, QStringLiteral("MPEG4-GENERIC/16000/1"), aacFmtp(QStringLiteral("1408"))),
                    AudioFormat::aac(aacConfig(QByteArray::fromHex("1408"), 16000, 1)) },
        ChoiceRow { "aacLbr",
                    audioMedia(96, QStringLiteral("MPEG4-GENERIC/16000/1"),
                               aacFmtp(QStringLiteral("1408"), QStringLiteral("AAC-lbr"))),
                    std::nullopt },
        ChoiceRow { "aacRtpmapRateIgnored",
                    audioMedia(96, QStringLiteral("mpeg4-generic/48000/2"), aacFmtp(QStringLiteral("1210"))),
                    AudioFormat::aac(aacConfig(QByteArray::fromHex("1210"), 44100, 2)) },
        ChoiceRow { "aacWithoutMode",
                    audioMedia(96, QStringLiteral("MPEG4-GENERIC/16000/1"),
                               { { QStringLiteral("config"), QStringLiteral("1408") } }),
                    std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AudioFormat, FromMedia_GivesNothing_ForVideo)
{
    // The entry is the pcmu8000 row's, so the video type alone makes fromMedia refuse it.
    auto media = audioMedia(0, QStringLiteral("PCMU/8000"));
    media.type = MediaType::video;
    EXPECT_FALSE(AudioFormat::fromMedia(media));
}

// The length defaults 13, 3 and 3 are what fromFmtp must give when the fmtp names no lengths.
struct ConfigRow
{
    const char *name;
    QMap<QString, QString> fmtp;
    std::optional<double> rate; // nothing: no config
    int channels = 1;
    int sizeLength = 13;
    int indexLength = 3;
    int indexDeltaLength = 3;
};

class AACConfigRead : public ::testing::TestWithParam<ConfigRow>
{
};

TEST_P(AACConfigRead, FromFmtp)
{
    const auto &row = GetParam();
    const auto config = AACConfig::fromFmtp(row.fmtp);
    ASSERT_EQ(config.has_value(), row.rate.has_value());
    // A refused config has nothing further to compare.
    if (!config)
        return;
    EXPECT_EQ(config->sampleRate, *row.rate);
    EXPECT_EQ(config->channels, row.channels);
    EXPECT_EQ(config->sizeLength, row.sizeLength);
    EXPECT_EQ(config->indexLength, row.indexLength);
    EXPECT_EQ(config->indexDeltaLength, row.indexDeltaLength);
    // The stored bytes must equal the whole hex string, so trailing bytes such as those in the
    // sbrExtensionKeptWhole row are kept; value() relies on an accepted config implying readable
    // hex.
    EXPECT_EQ(config->audioSpecificConfig, bytesFromHex(row.fmtp.value(QStringLiteral("config"))).value());
}

QMap<QString, QString> withConfig(QString config, QMap<QString, QString> more = {})
{
    // Any config already in more is replaced by this one.
    more.insert(QStringLiteral("config"), config);
    return more;
}

// Field names match in any case and "+2" reads as 2, while an unreadable length keeps its default.
// Lengths must lie in 0 to 32 bits, and the size length must be at least 1: 32 is accepted, 0, 33
// and -1 are refused. The config must be even-length hex of at least two bytes, and the escape and
// reserved rate indices are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, AACConfigRead,
    ::testing::Values(
        ConfigRow { "index8Mono", withConfig(QStringLiteral("1408")), 16000, 1 },
        ConfigRow { "index4Stereo", withConfig(QStringLiteral("1210")), 44100, 2 },
        ConfigRow { "index12Is7350", withConfig(QStringLiteral("1608")), 7350, 1 },
        ConfigRow { "channelConfig0IsMono", withConfig(QStringLiteral("1400")), 16000, 1 },
        ConfigRow { "sbrExtensionKeptWhole", withConfig(QStringLiteral("131056E598")), 24000, 2 },
        ConfigRow { "upperCaseHex", withConfig(QStringLiteral("13AB")), 22050, 5 },
        ConfigRow { "escapeIndex15", withConfig(QStringLiteral("1788")), std::nullopt },
        ConfigRow { "reservedIndex13", withConfig(QStringLiteral("1688")), std::nullopt },
        ConfigRow { "oddLength", withConfig(QStringLiteral("140")), std::nullopt },
        ConfigRow { "notHex", withConfig(QStringLiteral("14g8")), std::nullopt },
        ConfigRow { "oneByte", withConfig(QStringLiteral("14")), std::nullopt },
        ConfigRow { "missing", { { QStringLiteral("mode"), QStringLiteral("AAC-hbr") } }, std::nullopt },
        ConfigRow { "namesAnyCase",
                    withConfig(QStringLiteral("1408"),
                               { { QStringLiteral("SizeLength"), QStringLiteral("16") },
                                 { QStringLiteral("INDEXLENGTH"), QStringLiteral("+2") },
                                 { QStringLiteral("indexDeltaLength"), QStringLiteral("0") } }),
                    16000, 1, 16, 2, 0 },
        ConfigRow {
            "unreadableLengthIsDefault",
            withConfig(QStringLiteral("1408"), { { QStringLiteral("sizelength"), QStringLiteral("abc") } }),
            16000, 1 },
        ConfigRow {
            "sizeLength32",
            withConfig(QStringLiteral("1408"), { { QStringLiteral("sizelength"), QStringLiteral("32") } }),
            16000, 1, 32 },
        // A zero size length would spin the AU-header reader forever.
        ConfigRow {
            "sizeLength0",
            withConfig(QStringLiteral("1408"), { { QStringLiteral("sizelength"), QStringLiteral("0") } }),
            std::nullopt },
        ConfigRow {
            "sizeLength33",
            withConfig(QStringLiteral("1408"), { { QStringLiteral("sizelength"), QStringLiteral("33") } }),
            std::nullopt },
        ConfigRow {
            "negativeIndexLength",
            withConfig(QStringLiteral("1408"), { { QStringLiteral("indexlength"), QStringLiteral("-1") } }),
            std::nullopt },
        ConfigRow { "indexDeltaLength33",
                    withConfig(QStringLiteral("1408"),
                               { { QStringLiteral("indexdeltalength"), QStringLiteral("33") } }),
                    std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AudioFormat, FromMedia_GivesNothing_WhenAACFieldLengthsAreUnusable)
{
    // An out-of-range size length refuses the whole format rather than falling back to the default
    // of 13.
    auto fmtp = aacFmtp(QStringLiteral("1408"));
    fmtp.insert(QStringLiteral("sizelength"), QStringLiteral("0"));
    EXPECT_FALSE(AudioFormat::fromMedia(audioMedia(96, QStringLiteral("MPEG4-GENERIC/16000/1"), fmtp)));
}

TEST(AudioFormat, Equality_ComparesCodecAndPayload)
{
    EXPECT_EQ(AudioFormat::muLaw(8000), AudioFormat::muLaw(8000));
    EXPECT_NE(AudioFormat::muLaw(8000), AudioFormat::aLaw(8000));
    EXPECT_NE(AudioFormat::muLaw(8000), AudioFormat::muLaw(16000));
    auto a = aacConfig(QByteArray::fromHex("1408"), 16000, 1);
    auto b = a;
    b.sizeLength = 16;
    // Configs differing only in sizeLength make unequal formats, so equality covers how payloads
    // are cut, not just codec and rate.
    EXPECT_NE(AudioFormat::aac(a), AudioFormat::aac(b));
    EXPECT_EQ(AudioFormat::aac(a), AudioFormat::aac(a));
}

TEST(BytesFromHex, ReadsPairs_AndRefusesOthers)
{
    EXPECT_EQ(bytesFromHex(u"00fFa9"), QByteArray::fromHex("00ffa9"));
    // Empty text gives an empty array, not nothing; odd length, a non-hex character or a leading
    // space refuses the whole string.
    EXPECT_EQ(bytesFromHex(u""), QByteArray());
    EXPECT_FALSE(bytesFromHex(u"abc"));
    EXPECT_FALSE(bytesFromHex(u"0x"));
    EXPECT_FALSE(bytesFromHex(u" 1"));
}

} // namespace
} // namespace daze
