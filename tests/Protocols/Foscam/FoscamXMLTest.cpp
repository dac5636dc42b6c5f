// Reading CGI answers, and the texts made from them: the clock line and the stream summary.
#include "Protocols/Foscam/FoscamXML.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace daze;

namespace {

// Rows pair an answer with the fields parse must return, nullopt meaning refusal: CGI_Result is
// found even under another root, prefixed names stay as written, CDATA is dropped while plain text
// beside it stays, and a DTD, an undeclared entity or a missing CGI_Result refuses the whole
// answer.
TEST(FoscamXML, ReadsLeafElementsFlatTrimmedLastWins)
{
    const struct
    {
        const char *name;
        const char *answer;
        std::optional<FoscamFields> fields;
    } rows[] = {
        { "plain", "<CGI_Result><result>0</result><devName>Porch</devName></CGI_Result>",
          FoscamFields { { "result", "0" }, { "devName", "Porch" } } },
        { "trimmed", "<CGI_Result>\n <result> 0 </result>\n<devName>  Porch \r\n</devName></CGI_Result>",
          FoscamFields { { "result", "0" }, { "devName", "Porch" } } },
        { "nested leaves flat, parents record nothing",
          "<CGI_Result><result>0</result><osd><a>1</a><b><c>2</c></b></osd></CGI_Result>",
          FoscamFields { { "result", "0" }, { "a", "1" }, { "c", "2" } } },
        { "a later element replaces an earlier one",
          "<CGI_Result><result>0</result><x>1</x><g><x>2</x></g></CGI_Result>",
          FoscamFields { { "result", "0" }, { "x", "2" } } },
        { "qualified names kept", "<CGI_Result><result>0</result><a:devName>P</a:devName></CGI_Result>",
          FoscamFields { { "result", "0" }, { "a:devName", "P" } } },
        { "CDATA is not text", "<CGI_Result><result>0</result><n><![CDATA[hidden]]>shown</n></CGI_Result>",
          FoscamFields { { "result", "0" }, { "n", "shown" } } },
        { "predefined entities", "<CGI_Result><result>0</result><n>a &amp; b</n></CGI_Result>",
          FoscamFields { { "result", "0" }, { "n", "a & b" } } },
        { "empty element", "<CGI_Result><result>0</result><n/></CGI_Result>",
          FoscamFields { { "result", "0" }, { "n", "" } } },
        { "CGI_Result inside another root", "<doc><CGI_Result><result>-3</result></CGI_Result></doc>",
          FoscamFields { { "result", "-3" } } },
        { "no CGI_Result", "<?xml version=\"1.0\"?><Answer><result>0</result></Answer>", std::nullopt },
        { "HTML page", "<html><body>busy<br></body></html>", std::nullopt },
        { "not XML", "result=0", std::nullopt },
        { "empty", "", std::nullopt },
        { "cut short", "<CGI_Result><result>0</result><devN", std::nullopt },
        { "DTD", "<!DOCTYPE CGI_Result [<!ENTITY e \"x\">]><CGI_Result><result>0</result></CGI_Result>",
          std::nullopt },
        { "undeclared entity", "<CGI_Result><result>0</result><n>&e;</n></CGI_Result>", std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FoscamXML::parse(QByteArray(row.answer)), row.fields);
    }
}

TEST(FoscamXML, NestedEntityExpansionIsRefused)
{
    QByteArray document = "<?xml version=\"1.0\"?><!DOCTYPE CGI_Result [<!ENTITY e0 \"lol\">";
    // Each entity stands for four of the one before, so e11 stands for 4^11 = 4,194,304 copies of
    // "lol", about 12.6 million characters from a document of well under a kilobyte.
    for (int i = 1; i < 12; ++i)
        document += QStringLiteral("<!ENTITY e%1 \"&e%2;&e%2;&e%2;&e%2;\">").arg(i).arg(i - 1).toUtf8();
    document += "]><CGI_Result><result>0</result><devName>&e11;</devName></CGI_Result>";
    // parse must return nullopt rather than expand it.
    EXPECT_EQ(FoscamXML::parse(document), std::nullopt);
}

// The optional sign and ASCII digits must fill the whole text and the value must fit in an int;
// leading zeros pass, spaces, points, hex and a second sign do not. The minimum is written
// -2147483647 - 1 because the literal 2147483648 does not fit in int.
TEST(FoscamXML, IntegersAreASignAndDigitsOnly)
{
    const struct
    {
        const char *text;
        std::optional<int> value;
    } rows[] = {
        { "0", 0 },
        { "-2", -2 },
        { "+7", 7 },
        { "0012", 12 },
        { "2147483647", 2147483647 },
        { "-2147483648", -2147483647 - 1 },
        { "2147483648", std::nullopt },
        { "", std::nullopt },
        { "-", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "1.0", std::nullopt },
        { "0x10", std::nullopt },
        { "+-1", std::nullopt },
        { "\xd9\xa3", std::nullopt }, // an Arabic-Indic digit
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(foscamInteger(QString::fromUtf8(row.text)), row.value);
    }
}

TEST(FoscamCameraAPIText, DescribesTheClockWithZoneAndDaylightSaving)
{
    // Builds fixed local time fields and adds timeZone and isDst only when given, so a null
    // pointer tests a missing member.
    const auto clock = [](const char *timeZone, const char *isDst) {
        FoscamFields fields { { "year", "2025" }, { "mon", "3" },    { "day", "30" },
                              { "hour", "14" },   { "minute", "5" }, { "sec", "9" } };
        if (timeZone)
            fields.insert("timeZone", timeZone);
        if (isDst)
            fields.insert("isDst", isDst);
        return fields;
    };
    const struct
    {
        const char *timeZone;
        const char *isDst;
        const char *text;
    } rows[] = {
        { "-7200", "1", "2025-03-30 14:05:09 (UTC+2:00 +DST)" },
        { "-19800", "0", "2025-03-30 14:05:09 (UTC+5:30)" },
        { "18000", nullptr, "2025-03-30 14:05:09 (UTC-5:00)" },
        { "12600", "true", "2025-03-30 14:05:09 (UTC-3:30)" },
        { "1800", "01", "2025-03-30 14:05:09 (UTC-0:30)" },
        { "-3659", "1", "2025-03-30 14:05:09 (UTC+1:00 +DST)" },
        { nullptr, nullptr, "2025-03-30 14:05:09 (UTC+0:00)" },
        { " -7200", nullptr, "2025-03-30 14:05:09 (UTC+0:00)" },
        { "-2147483648", nullptr, "2025-03-30 14:05:09 (UTC+596523:14)" },
    };
    // timeZone counts seconds with the opposite sign, so -19800, that is -5.5 h, shows as
    // UTC+5:30; leftover seconds are dropped (-3659 gives +1:00); text that isn't an integer, like
    // " -7200", counts as zero; of the isDst values tried only "1" adds +DST; and -2147483648 is
    // 596523 h and 848 s, shown as 596523:14.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(FoscamCameraAPI::describe(clock(row.timeZone, row.isDst)), QString::fromUtf8(row.text));
    }
    // With no fields at all every part of the date, time and zone reads as zero.
    EXPECT_EQ(FoscamCameraAPI::describe({}), QStringLiteral("0000-00-00 00:00:00 (UTC+0:00)"));
}

TEST(FoscamCameraAPIText, SummarisesAStreamFromTheMembersOfItsType)
{
    const struct
    {
        const char *name;
        FoscamFields parameters;
        int type;
        std::optional<QString> line;
    } rows[] = {
        { "type 1",
          { { "resolution1", "7" },
            { "frameRate1", "25" },
            { "bitRate1", "2097152" },
            { "resolution0", "0" } },
          1,
          QStringLiteral("Main: 1080P \u00B7 25 fps \u00B7 2.0 Mbps") },
        { "kbps", { { "bitRate0", "524288" } }, 0, QStringLiteral("Main: 512 kbps") },
        { "just under a MiB", { { "bitRate0", "1048575" } }, 0, QStringLiteral("Main: 1023 kbps") },
        { "one MiB", { { "bitRate0", "1048576" } }, 0, QStringLiteral("Main: 1.0 Mbps") },
        { "rounded to a tenth", { { "bitRate0", "1572864" } }, 0, QStringLiteral("Main: 1.5 Mbps") },
        { "code 5 has no name",
          { { "resolution0", "5" }, { "frameRate0", "30" } },
          0,
          QStringLiteral("Main: 30 fps") },
        { "unknown code and no number",
          { { "resolution0", "12" }, { "bitRate0", "fast" } },
          0,
          std::nullopt },
        { "other type's members only", { { "resolution2", "7" } }, 0, std::nullopt },
        { "nothing", {}, 0, std::nullopt },
    };
    // The type picks the members ending in its number; bit rates are bits per second, shown as
    // whole kbps, truncated, below 1,048,576 and as Mbps with one decimal from there, so 1048575
    // gives 1023 kbps and 1572864 gives 1.5 Mbps; a resolution code with no name or a non-integer
    // value drops its part, and with no part left the result is nullopt.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FoscamCameraAPI::streamLine(QStringLiteral("Main"), row.parameters, row.type), row.line);
    }
}

} // namespace
