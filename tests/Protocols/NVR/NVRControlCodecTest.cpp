// The command allowlists, builders and validators, the query body, the XML answers and the
// search record.
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRRecordingDescriptor.h"
#include "support/TestSupport.h"

using namespace daze;
using namespace daze::NVRControlCodec;

namespace {

// One validator row: a command text and whether the validator must accept it.
struct Verdict
{
    const char *command;
    bool accepted;
};

// Runs the validator over every row and prints the command when a verdict differs. Rows are read
// as UTF-8, so rows with non-ASCII digits reach the validator intact.
void expectVerdicts(bool (*check)(const QString &), std::initializer_list<Verdict> rows)
{
    for (const Verdict &row : rows)
        EXPECT_EQ(check(QString::fromUtf8(row.command)), row.accepted) << row.command;
}

// Returns the kind of the CodecError thrown, or nullopt when the call returns normally. Any other
// exception passes through and fails the test.
std::optional<CodecError::Kind> failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const CodecError &e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace

TEST(NVRControlCodec, ReadOnlyQueries)
{
    // The rows show the rules. Argument names and order are fixed, and no extra argument, trailing
    // '&' or empty value is allowed. chnnl takes 0 to 31 in ASCII digits, and here a leading '+'
    // is accepted. year takes 1970 to 2100 and month 1 to 12. day takes 0 to 6. A digit string too
    // long for any integer is refused rather than wrapped.
    expectVerdicts(isReadOnlyQuery,
                   {
                       { "getDevInfo", true },
                       { "getVideoStreamParam&streamType=1", true },
                       { "getVideoStreamParam&streamType=2", false },
                       { "getDevInfo&x=1", false },
                       { "getIPCList&chnnl=31", true },
                       { "getIPCList&chnnl=+3", true },
                       { "getIPCList&chnnl=32", false },
                       { "getIPCList&chnnl=-1", false },
                       { "getIPCList&chnnl=1&", false },
                       { "getIPCList&chnnl=", false },
                       { "getIPCList&chnnl=١", false }, // Arabic-Indic one: ASCII digits only
                       { "getIPCList&channel=1", false },
                       { "getIPCList&chnnl=99999999999999999999999", false },
                       { "getOSDSetting&chnnl=0", true },
                       { "getSearchRecDay&year=2100&month=12", true },
                       { "getSearchRecDay&year=1970&month=1", true },
                       { "getSearchRecDay&year=2101&month=12", false },
                       { "getSearchRecDay&year=1969&month=12", false },
                       { "getSearchRecDay&year=2024&month=0", false },
                       { "getSearchRecDay&year=2024&month=13", false },
                       { "getSearchRecDay&month=5&year=2024", false },
                       { "getScheduleRecordConfig&chnnl=0&day=6", true },
                       { "getScheduleRecordConfig&chnnl=0&day=7", false },
                       { "setSystemTime&year=2024", false },
                       { "", false },
                   });
    // Exactly thirteen commands are allowed only as whole, fixed texts.
    EXPECT_EQ(exactReadOnlyQueries().size(), 13);
}

TEST(NVRControlCodec, QueryBodyHoldsTheTextAndAtLeastOneZero)
{
    // The body is "cmd=" plus the text, zero-padded to 1024 bytes. "cmd=getDevInfo" is 14 bytes,
    // so 1010 zeros follow.
    const QByteArray body = queryBody(QStringLiteral("getDevInfo"));
    EXPECT_EQ(body, QByteArray("cmd=getDevInfo") + QByteArray(1010, '\0'));
    // 1019 characters plus the 4-byte prefix make 1023, leaving room for exactly one zero.
    EXPECT_EQ(queryBody(QString(1019, u'a')).size(), 1024);
    EXPECT_EQ(queryBody(QString(1019, u'a')).back(), '\0');
    // 1020 + 4 = 1024 leaves no room for a closing zero, so the query is refused.
    EXPECT_EQ(failureOf([] { queryBody(QString(1020, u'a')); }), CodecError::Kind::queryTooLong);
}

TEST(NVRControlCodec, AnswersAreReadLeafByLeaf)
{
    // The trailing zero bytes are ignored, and leaf text is trimmed, so " Front " becomes "Front".
    const Response front
        = parseResponse(QByteArray("<CGI_Result><result>0</result><devName> Front </devName></CGI_Result>")
                        + QByteArray(40, '\0'));
    EXPECT_EQ(front.result, 0);
    // No cmd element, so command is empty.
    EXPECT_FALSE(front.command);
    // result and cmd are stored in their own members, never in `fields`.
    EXPECT_EQ(front.fields,
              (QMap<QString, QString> { { QStringLiteral("devName"), QStringLiteral("Front") } }));

    // Every leaf lands in the map. The root element never does.
    const Response full = parseResponse("<CGI_Result>\n <cmd>getDevInfo</cmd>\n <result>-3</result>"
                                        "<a>1</a><a>2</a><b><![CDATA[hidden]]>shown</b><c/></CGI_Result>");
    EXPECT_EQ(full.command, QStringLiteral("getDevInfo"));
    EXPECT_EQ(full.result, -3);
    EXPECT_EQ(full.fields.value(QStringLiteral("a")), QStringLiteral("2")); // a later duplicate wins
    EXPECT_EQ(full.fields.value(QStringLiteral("b")), QStringLiteral("shown")); // CDATA skipped
    // An empty element is present with an empty value.
    EXPECT_EQ(full.fields.value(QStringLiteral("c")), QString());
    EXPECT_FALSE(full.fields.contains(QStringLiteral("CGI_Result")));

    // Text is not cleared at an end tag: an enclosing element gets what came after its last
    // child's start.
    const Response nested = parseResponse("<CGI_Result><outer><inner>x</inner>y</outer></CGI_Result>");
    EXPECT_EQ(nested.fields.value(QStringLiteral("inner")), QStringLiteral("x"));
    EXPECT_EQ(nested.fields.value(QStringLiteral("outer")), QStringLiteral("xy"));

    // Names as written, prefix and all.
    const Response prefixed = parseResponse("<CGI_Result><p:v>1</p:v></CGI_Result>");
    EXPECT_EQ(prefixed.fields.value(QStringLiteral("p:v")), QStringLiteral("1"));

    // result must be a whole integer. Any other text leaves it empty rather than failing the
    // parse.
    for (const char *value : { "ok", "", "1.5", " 4x" })
        EXPECT_FALSE(
            parseResponse(QByteArray("<CGI_Result><result>") + value + "</result></CGI_Result>").result)
            << value;
}

TEST(NVRControlCodec, UnreadableAnswersAreInvalidXML)
{
    // Empty input, zero bytes only, a truncated document, mismatched tags, a declared entity and
    // an undeclared entity are all refused the same way.
    const QByteArray rows[] = {
        QByteArray(),
        QByteArray(64, '\0'),
        QByteArray("<CGI_Result><result>0</result>"), // truncated
        QByteArray("<CGI_Result><a></b></CGI_Result>"),
        QByteArray("<!DOCTYPE x [<!ENTITY e \"boom\">]><CGI_Result><a>&e;</a></CGI_Result>"),
        QByteArray("<CGI_Result><a>&undeclared;</a></CGI_Result>"),
    };
    for (const QByteArray &row : rows) {
        SCOPED_TRACE(row.toStdString());
        EXPECT_EQ(failureOf([&] { parseResponse(row); }), CodecError::Kind::invalidXML);
        // A forwarded answer that is empty once cut is wrapped into an empty, valid document.
        if (!row.startsWith('\0'))
            EXPECT_EQ(failureOf([&] { parseForwardedResponse(row + QByteArray("<x>")); }),
                      CodecError::Kind::invalidXML);
    }
}

TEST(NVRControlCodec, ForwardedAnswersAreWrappedWhenBare)
{
    // A bare answer without the root element is wrapped before parsing.
    EXPECT_EQ(parseForwardedResponse("<result>0</result>").result, 0);
    const Response wrapped
        = parseForwardedResponse(QByteArray("<result>-1</result><mode>2</mode>\0junk", 37));
    EXPECT_EQ(wrapped.result, -1);
    EXPECT_EQ(wrapped.fields.value(QStringLiteral("mode")), QStringLiteral("2"));
    // An answer that already has its root is parsed as it is, not wrapped a second time.
    EXPECT_EQ(parseForwardedResponse("<CGI_Result><result>5</result></CGI_Result>").result, 5);
}

TEST(NVRControlCodec, Names)
{
    // The limit is 63 bytes of UTF-8, not 63 characters. é takes two bytes, so 21 × 2 + 21 = 63
    // passes, while 32 × 2 = 64 fails.
    EXPECT_TRUE(isValidName(QString(63, u'a')));
    EXPECT_FALSE(isValidName(QString(64, u'a')));
    EXPECT_TRUE(isValidName(QString(21, QChar(0x00E9)) + QString(21, u'b'))); // 42 + 21 bytes
    EXPECT_FALSE(isValidName(QString(32, QChar(0x00E9)))); // 64 bytes
    EXPECT_TRUE(isValidName(QStringLiteral("Front door")));
    // Empty names are refused, as are the characters that would split or alter a query (& = % + ?
    // #) and control characters.
    for (const char *bad : { "", "a&b", "a=b", "a%b", "a+b", "a?b", "a#b", "a\nb", "a\tb" })
        EXPECT_FALSE(isValidName(QString::fromUtf8(bad))) << bad;
    // A lone surrogate has no UTF-8 form and is refused.
    EXPECT_FALSE(isValidName(QString(QChar(0xD800))));
}

TEST(NVRControlCodec, ChannelRename)
{
    // The builder writes arguments in a fixed order. It refuses channel 32, any flag other than
    // "0" or "1", and a name that fails isValidName.
    EXPECT_EQ(channelRenameCommand(3, QStringLiteral("Yard gate"), QStringLiteral("1"), QStringLiteral("0")),
              QStringLiteral("setOSDSetting&chnnl=3&name=Yard gate&isEnableChName=1&isEnableTimeDisplay=0"));
    EXPECT_FALSE(channelRenameCommand(32, QStringLiteral("x"), QStringLiteral("1"), QStringLiteral("1")));
    EXPECT_FALSE(channelRenameCommand(0, QStringLiteral("x"), QStringLiteral("true"), QStringLiteral("1")));
    EXPECT_FALSE(channelRenameCommand(0, QStringLiteral("a&b"), QStringLiteral("1"), QStringLiteral("1")));
    // Stricter than isReadOnlyQuery: chnnl takes no leading zero and no '+'. The name must not be
    // empty, the flags must be 0 or 1, the order is fixed and no extra argument is allowed.
    expectVerdicts(
        isChannelRename,
        {
            { "setOSDSetting&chnnl=3&name=Yard gate&isEnableChName=1&isEnableTimeDisplay=0", true },
            { "setOSDSetting&chnnl=03&name=Yard&isEnableChName=1&isEnableTimeDisplay=0", false },
            { "setOSDSetting&chnnl=+3&name=Yard&isEnableChName=1&isEnableTimeDisplay=0", false },
            { "setOSDSetting&chnnl=3&name=&isEnableChName=1&isEnableTimeDisplay=0", false },
            { "setOSDSetting&chnnl=3&name=Yard&isEnableChName=2&isEnableTimeDisplay=0", false },
            { "setOSDSetting&name=Yard&chnnl=3&isEnableChName=1&isEnableTimeDisplay=0", false },
            { "setOSDSetting&chnnl=3&name=Yard&isEnableChName=1&isEnableTimeDisplay=0&x=1", false },
        });
}

TEST(NVRControlCodec, PTZCommands)
{
    const auto up = PTZAction::move(PTZDirection::up);
    // Moves and zooms go out as ptzCMD with a numeric value, and focus goes out as ptzSetIpcFocus
    // with an action. Start and stop of the same action give different values.
    EXPECT_EQ(ptzCommand(PTZStart { up }, 2), QStringLiteral("ptzCMD&chnnl=2&value=10007"));
    EXPECT_EQ(ptzCommand(PTZStop { PTZAction::move(PTZDirection::downLeft) }, 2),
              QStringLiteral("ptzCMD&chnnl=2&value=10001"));
    EXPECT_EQ(ptzCommand(PTZStart { PTZAction::zoomOut() }, 1), QStringLiteral("ptzCMD&chnnl=1&value=10005"));
    EXPECT_EQ(ptzCommand(PTZStop { PTZAction::zoomIn() }, 1), QStringLiteral("ptzCMD&chnnl=1&value=10006"));
    EXPECT_EQ(ptzCommand(PTZStart { PTZAction::focusFar() }, 0),
              QStringLiteral("ptzSetIpcFocus&chnnl=0&action=0"));
    EXPECT_EQ(ptzCommand(PTZStart { PTZAction::focusNear() }, 0),
              QStringLiteral("ptzSetIpcFocus&chnnl=0&action=1"));
    EXPECT_EQ(ptzCommand(PTZStop { PTZAction::focusNear() }, 0),
              QStringLiteral("ptzSetIpcFocus&chnnl=0&action=2"));
    // Channels outside 0 to 31 produce no command.
    EXPECT_FALSE(ptzCommand(PTZStart { up }, 32));
    EXPECT_FALSE(ptzCommand(PTZStart { up }, -1));
    // The Foscam naming rule for a new preset; go-to and delete take any valid name as it is.
    EXPECT_FALSE(ptzCommand(PTZAddPreset { QStringLiteral("Gate A") }, 0));
    EXPECT_EQ(ptzCommand(PTZAddPreset { QStringLiteral("Gate_A") }, 0),
              QStringLiteral("ptzAddPresetPoint&point=Gate_A&chnnl=0"));
    // Go-to and delete put the point before the channel, with the name unchanged, space included.
    EXPECT_EQ(ptzCommand(PTZGoTo { QStringLiteral("Gate A") }, 4),
              QStringLiteral("ptzGotoPresetPoint&point=Gate A&chnnl=4"));
    EXPECT_EQ(ptzCommand(PTZDeletePreset { QStringLiteral("Gate A") }, 4),
              QStringLiteral("ptzDeletePresetPoint&point=Gate A&chnnl=4"));
    // A name that fails isValidName is refused even for go-to.
    EXPECT_FALSE(ptzCommand(PTZGoTo { QStringLiteral("a&b") }, 4));

    // The validator accepts only values and actions from the builder's set: 10002 and action 3
    // fail. An add-preset text fails when the name breaks the naming rule. Argument order and
    // channel form are checked as in the builders.
    expectVerdicts(isPTZCommand,
                   {
                       { "ptzCMD&chnnl=2&value=10007", true },
                       { "ptzCMD&chnnl=31&value=10014", true },
                       { "ptzCMD&chnnl=02&value=10007", false },
                       { "ptzCMD&chnnl=32&value=10007", false },
                       { "ptzCMD&chnnl=2&value=10002", false },
                       { "ptzCMD&chnnl=2&value=10007&x", false },
                       { "ptzSetIpcFocus&chnnl=0&action=2", true },
                       { "ptzSetIpcFocus&chnnl=0&action=3", false },
                       { "ptzGotoPresetPoint&point=Gate A&chnnl=4", true },
                       { "ptzAddPresetPoint&point=Gate A&chnnl=4", false },
                       { "ptzDeletePresetPoint&point=x&chnnl=+4", false },
                       { "ptzGotoPresetPoint&chnnl=4&point=x", false },
                       { "ptzCMD&value=10007&chnnl=2", false },
                   });
}

TEST(NVRControlCodec, InfraredCommands)
{
    // "off" and "auto" map to fixed mode and isEnable pairs. Mode words are case-sensitive, so
    // "Off" fails.
    EXPECT_EQ(infraredCommand(QStringLiteral("off"), 3),
              QStringLiteral("setInfraLedConfig&mode=1&chnnl=3&isEnable=0"));
    EXPECT_EQ(infraredCommand(QStringLiteral("auto"), 3),
              QStringLiteral("setInfraLedConfig&mode=0&chnnl=3&isEnable=1"));
    EXPECT_FALSE(infraredCommand(QStringLiteral("Off"), 3));
    // The channel is checked even for a valid mode.
    EXPECT_FALSE(infraredCommand(QStringLiteral("on"), 32));
    // Only three mode and isEnable pairs are accepted. Mode 0 with isEnable 0 is refused. The
    // channel takes no leading zero, no non-ASCII digit and cannot be empty or missing.
    expectVerdicts(isSettingCommand,
                   {
                       { "setInfraLedConfig&mode=1&chnnl=3&isEnable=0", true },
                       { "setInfraLedConfig&mode=1&chnnl=3&isEnable=1", true },
                       { "setInfraLedConfig&mode=0&chnnl=3&isEnable=1", true },
                       { "setInfraLedConfig&mode=0&chnnl=3&isEnable=0", false },
                       { "setInfraLedConfig&mode=1&chnnl=03&isEnable=0", false },
                       { "setInfraLedConfig&mode=1&chnnl=٣&isEnable=0", false },
                       { "setInfraLedConfig&mode=1&chnnl=&isEnable=0", false },
                       { "setInfraLedConfig&mode=1&isEnable=0", false },
                   });
}

TEST(NVRControlCodec, ForwardedCommands)
{
    // setSystemTime takes known keys in any order, each at most once. A value may be empty or
    // contain ':', '.' or '-', but no space or '/'. Bare setSystemTime and empty segments are
    // refused, while getSystemTime is accepted as a whole text.
    expectVerdicts(isForwardedClockCommand,
                   {
                       { "getSystemTime", true },
                       { "setSystemTime&year=2024&mon=5&day=1", true },
                       { "setSystemTime&timeZone=-28800&ntpServer=time.nist.gov&timeSource=1", true },
                       { "setSystemTime&hour=12:00&sec=", true },
                       { "setSystemTime&year=2024&year=2025", false },
                       { "setSystemTime&foo=1", false },
                       { "setSystemTime&timeZone=a b", false },
                       { "setSystemTime&year", false },
                       { "setSystemTime&", false },
                       { "setSystemTime&year=1&&mon=2", false },
                       { "setSystemTime&ntpServer=a/b", false },
                       { "setSystemTime", false },
                   });
    // volume takes 0 to 100 in plain digits: no leading zero, no sign, no empty value.
    expectVerdicts(isForwardedSettingCommand,
                   {
                       { "getLedEnableState", true },
                       { "setLedEnableState&isEnable=1", true },
                       { "setAudioVolume&volume=100", true },
                       { "setAudioVolume&volume=0", true },
                       { "setAudioVolume&volume=101", false },
                       { "setAudioVolume&volume=050", false },
                       { "setAudioVolume&volume=+50", false },
                       { "setAudioVolume&volume=", false },
                       { "setInfraLedConfig&mode=2", false },
                   });
}

TEST(NVRControlCodec, NumbersReadStrictly)
{
    // An optional sign, then ASCII digits only, covering the whole signed 64-bit range. "-0" is 0.
    EXPECT_EQ(readNumber(u"+5"), 5);
    EXPECT_EQ(readNumber(u"-0"), 0);
    EXPECT_EQ(readNumber(u"-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(readNumber(u"9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // One past the maximum is refused rather than wrapped. Spaces, exponents, hex, a lone sign, an
    // empty text and non-ASCII digits are all refused.
    for (const char16_t *bad :
         { u"9223372036854775808", u"", u"+", u"-", u" 1", u"1 ", u"1e3", u"0x1", u"٣" })
        EXPECT_FALSE(readNumber(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(NVRRecordingDescriptor, ReadsTheSearchRecord)
{
    const QByteArray record = QByteArray::fromHex("03"
                                                  "10270000"
                                                  "100e0000"
                                                  "201c0000"
                                                  "2a000000"
                                                  "07"
                                                  "05"
                                                  "0000");
    // The test record is exactly 21 bytes.
    ASSERT_EQ(record.size(), 21);
    const auto d = NVRFeatureCodec::recordingDescriptor(record);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (NVRFeatureCodec::RecordingDescriptor { 3, 10000, 3600, 7200, 42, 5 }));
    // Only a record of exactly 21 bytes is read: one byte short or one byte over gives nullopt.
    EXPECT_FALSE(NVRFeatureCodec::recordingDescriptor(record.left(20)));
    EXPECT_FALSE(NVRFeatureCodec::recordingDescriptor(record + '\0'));
}
