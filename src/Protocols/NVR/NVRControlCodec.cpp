/*
 * Builds text commands for an NVR's control channel, checks command texts against what those
 * builders would produce, and decodes the recorder's XML answers. The builders (queryBody,
 * channelRenameCommand, ptzCommand, infraredCommand) take typed input and return nothing for
 * out-of-range values. The is*-predicates accept a text only when it is in a fixed list, or when
 * parsing it and rebuilding it gives back exactly the same text. parseResponse and
 * parseForwardedResponse cut the body at its first NUL and flatten the XML into a map from element
 * name to text, with cmd and result taken out. readNumber is the strict integer reader shared by
 * both sides.
 */
#include "Protocols/NVR/NVRControlCodec.h"

#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>

#include <array>
#include <limits>

namespace daze::NVRControlCodec {

namespace {

QString caseName(CodecError::Kind kind)
{
    // Only queryTooLong gets its own name; every other kind is named invalidXML.
    return kind == CodecError::Kind::queryTooLong ? QStringLiteral("queryTooLong")
                                                  : QStringLiteral("invalidXML");
}

// The parts between "&", empty ones kept.
QStringList parts(const QString &command)
{
    // Keeping empty parts means "a&&b" has three parts and a trailing '&' adds an empty last part,
    // so the count checks below reject both.
    return command.split(u'&', Qt::KeepEmptyParts);
}

bool inRange(const std::optional<std::int64_t> &n, std::int64_t low, std::int64_t high)
{
    return n && *n >= low && *n <= high;
}

// "key=value" with the expected key and a value in range.
bool keyedNumber(const QString &part, QStringView key, std::int64_t low, std::int64_t high)
{
    const qsizetype eq = part.indexOf(u'=');
    // eq <= 0 rejects a missing '=' or an empty key; the second test rejects an empty value.
    // Example: "chnnl=3" has eq 5, key "chnnl" and value 3.
    if (eq <= 0 || eq + 1 >= part.size())
        return false;
    return QStringView(part).left(eq) == key && inRange(readNumber(QStringView(part).mid(eq + 1)), low, high);
}

// The text after `prefix` when the part starts with it.
std::optional<QString> after(const QString &part, QStringView prefix)
{
    if (!part.startsWith(prefix))
        return std::nullopt;
    return part.mid(prefix.size());
}

bool validChannel(int channel)
{
    // The range 0..kMaxChannel includes both ends.
    return channel >= 0 && channel <= kMaxChannel;
}

// Channel numbers as written in a command, or nothing when outside int's range.
std::optional<int> channelNumber(QStringView text)
{
    const auto n = readNumber(text);
    // Values outside int are rejected, so the cast below cannot wrap.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*n);
}

// Maps one PTZ action to a command family plus the value sent when the action starts and the value
// sent when it stops.
struct Code
{
    const char *command; // "ptzCMD" value or "ptzSetIpcFocus" action
    int start;
    int stop;
};

// Zoom and focus return their codes directly. A move falls through to the direction switch, where
// all eight directions share the stop value 10001.
std::optional<Code> codeOf(const PTZAction &action)
{
    switch (action.kind()) {
    case PTZAction::Kind::zoomIn:
        return Code { "value", 10004, 10006 };
    case PTZAction::Kind::zoomOut:
        return Code { "value", 10005, 10006 };
    case PTZAction::Kind::focusNear:
        return Code { "action", 1, 2 };
    case PTZAction::Kind::focusFar:
        return Code { "action", 0, 2 };
    case PTZAction::Kind::move:
        break;
    }
    switch (*action.direction()) {
    case PTZDirection::up:
        return Code { "value", 10007, 10001 };
    case PTZDirection::down:
        return Code { "value", 10008, 10001 };
    case PTZDirection::left:
        return Code { "value", 10009, 10001 };
    case PTZDirection::right:
        return Code { "value", 10010, 10001 };
    case PTZDirection::upLeft:
        return Code { "value", 10011, 10001 };
    case PTZDirection::upRight:
        return Code { "value", 10012, 10001 };
    case PTZDirection::downLeft:
        return Code { "value", 10013, 10001 };
    case PTZDirection::downRight:
        return Code { "value", 10014, 10001 };
    }
    // Reached only when the direction is outside the enum.
    return std::nullopt;
}

QString actionCommand(const PTZAction &action, bool start, int channel)
{
    // Dereferences codeOf, so callers pass only the actions it knows.
    const Code code = *codeOf(action);
    // Example: zoomIn started on channel 2 gives "ptzCMD&chnnl=2&value=10004"; focusNear stopped
    // on channel 0 gives "ptzSetIpcFocus&chnnl=0&action=2".
    const bool focus = QByteArrayView(code.command) == "action";
    return (focus ? QStringLiteral("ptzSetIpcFocus&chnnl=") : QStringLiteral("ptzCMD&chnnl="))
        + QString::number(channel) + (focus ? QStringLiteral("&action=") : QStringLiteral("&value="))
        + QString::number(start ? code.start : code.stop);
}

// These are the twelve actions that isPTZCommand tries when it rebuilds a texts.
std::array<PTZAction, 12> allActions()
{
    return { PTZAction::move(PTZDirection::up),
             PTZAction::move(PTZDirection::down),
             PTZAction::move(PTZDirection::left),
             PTZAction::move(PTZDirection::right),
             PTZAction::move(PTZDirection::upLeft),
             PTZAction::move(PTZDirection::upRight),
             PTZAction::move(PTZDirection::downLeft),
             PTZAction::move(PTZDirection::downRight),
             PTZAction::zoomIn(),
             PTZAction::zoomOut(),
             PTZAction::focusNear(),
             PTZAction::focusFar() };
}

// Lists the keys a forwarded setSystemTime may carry, each one at most once.
const QSet<QString> &clockKeys()
{
    static const QSet<QString> keys {
        QStringLiteral("timeSource"), QStringLiteral("ntpServer"), QStringLiteral("dateFormat"),
        QStringLiteral("timeFormat"), QStringLiteral("timeZone"),  QStringLiteral("isDst"),
        QStringLiteral("dst"),        QStringLiteral("year"),      QStringLiteral("mon"),
        QStringLiteral("day"),        QStringLiteral("hour"),      QStringLiteral("min"),
        QStringLiteral("minute"),     QStringLiteral("sec"),
    };
    return keys;
}

// Lists the exact texts accepted as forwarded settings.
const QSet<QString> &forwardedSettings()
{
    static const QSet<QString> texts {
        QStringLiteral("getLedEnableState"),
        QStringLiteral("getAudioVolume"),
        QStringLiteral("getInfraLedConfig"),
        QStringLiteral("getDevState"),
        QStringLiteral("setInfraLedConfig&mode=0"),
        QStringLiteral("setInfraLedConfig&mode=1"),
        QStringLiteral("openInfraLed"),
        QStringLiteral("closeInfraLed"),
        QStringLiteral("setLedEnableState&isEnable=0"),
        QStringLiteral("setLedEnableState&isEnable=1"),
    };
    return texts;
}

QByteArrayView cutAtZero(QByteArrayView body)
{
    // Everything from the first NUL on is dropped, which covers bodies padded the way queryBody
    // pads its own.
    const qsizetype zero = body.indexOf('\0');
    return zero >= 0 ? body.first(zero) : body;
}

// The leaf collector: the text since the most recent element start, stored at each end.
Response collect(QByteArrayView document)
{
    QXmlStreamReader reader(document.toByteArray());
    // With namespace processing off, qualifiedName keeps any prefix as written.
    reader.setNamespaceProcessing(false);
    QMap<QString, QString> fields;
    QString currentText;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            currentText.clear();
            break;
        case QXmlStreamReader::Characters:
            // CDATA sections contribute no text.
            if (!reader.isCDATA())
                currentText += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            if (reader.qualifiedName() != QLatin1String("CGI_Result"))
                fields.insert(reader.qualifiedName().toString(), currentText.trimmed());
            break;
        case QXmlStreamReader::DTD:
            // A recorder's answer never declares a DTD; one that does could define entities.
            throw CodecError(CodecError::Kind::invalidXML, QStringLiteral("document type declaration"));
        default:
            break;
        }
    }
    // A malformed document throws invalidXML with Qt's description of the problem.
    if (reader.hasError())
        throw CodecError(CodecError::Kind::invalidXML, reader.errorString());
    Response response;
    // cmd and result are moved out of the map into their own fields; a result that is not an
    // integer leaves the optional empty.
    if (auto it = fields.find(QStringLiteral("cmd")); it != fields.end()) {
        response.command = *it;
        fields.erase(it);
    }
    if (auto it = fields.find(QStringLiteral("result")); it != fields.end()) {
        response.result = readNumber(*it);
        fields.erase(it);
    }
    response.fields = std::move(fields);
    return response;
}

} // namespace

// Codec errors are marked as not worth retrying.
CodecError::CodecError(Kind kind, QString context)
    : Error(caseName(kind), Retry::pointless, std::move(context))
    , m_kind(kind)
{ }

// Accepts an optional sign followed by one or more ASCII digits and nothing else, so no spaces are
// allowed. Example: "12" builds 0, then -1, then -12, and then becomes 12. A lone "+" or an empty
// text gives nothing.
std::optional<std::int64_t> readNumber(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    // Accumulated negatively so that the lowest value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // This tests whether value*10 - digit would fall below the lowest int64 before computing
        // it, so overflow is refused instead of wrapping.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "-9223372036854775808" fits, but the same digits without the minus cannot be negated and
        // are refused.
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Lists the read-only queries accepted as exact texts.
const QSet<QString> &exactReadOnlyQueries()
{
    static const QSet<QString> texts {
        QStringLiteral("getDevInfo"),
        QStringLiteral("getSystemTime"),
        QStringLiteral("getDevState"),
        QStringLiteral("getPortInfo"),
        QStringLiteral("getIPInfo"),
        QStringLiteral("getAbilityInfo"),
        QStringLiteral("getDevTypeInfo"),
        QStringLiteral("getWorkMode"),
        QStringLiteral("getAllPtAbility"),
        QStringLiteral("getAllZoomAbility"),
        QStringLiteral("getVideoStreamParam&streamType=0"),
        QStringLiteral("getVideoStreamParam&streamType=1"),
        QStringLiteral("getDiskConfig"),
    };
    return texts;
}

bool isReadOnlyQuery(const QString &command)
{
    if (exactReadOnlyQueries().contains(command))
        return true;
    const QStringList p = parts(command);
    // split always returns at least one part, so front() is always present.
    const QString &first = p.front();
    if (first == QLatin1String("getSearchRecDay"))
        return p.size() == 3 && keyedNumber(p[1], u"year", 1970, 2100) && keyedNumber(p[2], u"month", 1, 12);
    static const QSet<QString> perChannel {
        QStringLiteral("getIPCList"),        QStringLiteral("getColorSetting"),
        QStringLiteral("getInfraLedConfig"), QStringLiteral("ptzGetAbility"),
        QStringLiteral("getOSDSetting"),     QStringLiteral("getPTZPresetPointList"),
    };
    if (perChannel.contains(first))
        return p.size() == 2 && keyedNumber(p[1], u"chnnl", 0, kMaxChannel);
    if (first == QLatin1String("getScheduleRecordConfig"))
        return p.size() == 3 && keyedNumber(p[1], u"chnnl", 0, kMaxChannel)
            && keyedNumber(p[2], u"day", 0, 6);
    return false;
}

QByteArray queryBody(const QString &command, qsizetype capacity)
{
    // Pads to exactly `capacity` bytes and needs at least one NUL, so a body that would fill the
    // whole capacity is refused. Example: "getDevInfo" with capacity 20 gives the 14 bytes
    // "cmd=getDevInfo" followed by 6 NULs.
    QByteArray body = "cmd=" + command.toUtf8();
    if (body.size() >= capacity)
        throw CodecError(CodecError::Kind::queryTooLong,
                         QStringLiteral("%1 bytes for a %2-byte body").arg(body.size()).arg(capacity));
    body.append(capacity - body.size(), '\0');
    return body;
}

Response parseResponse(QByteArrayView body)
{
    return collect(cutAtZero(body));
}

Response parseForwardedResponse(QByteArrayView body)
{
    const QByteArrayView cut = cutAtZero(body);
    // An answer without its own CGI_Result root is wrapped in one, so a bare run of elements such
    // as "<result>0</result>" still parses as a single document.
    if (QString::fromUtf8(cut).contains(QLatin1String("<CGI_Result")))
        return collect(cut);
    return collect(QByteArray("<CGI_Result>" + cut.toByteArray() + "</CGI_Result>"));
}

bool isValidName(const QString &name)
{
    // The limit of 1..63 counts UTF-8 bytes rather than characters, so 32 two-byte characters (64
    // bytes) are refused.
    const QByteArray utf8 = name.toUtf8();
    if (utf8.isEmpty() || utf8.size() > 63)
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        // These characters would break the '&' and '=' layout of a command or its form encoding.
        // Example: "a&b" is refused, while "Front door" is accepted.
        if (c == u'&' || c == u'=' || c == u'%' || c == u'+' || c == u'?' || c == u'#')
            return false;
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return false;
        // An unpaired surrogate cannot reach the recorder as it was typed.
        if (c.isHighSurrogate()) {
            if (i + 1 >= name.size() || !name[i + 1].isLowSurrogate())
                return false;
            // Steps over the low half of a valid pair.
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

std::optional<QString> channelRenameCommand(int channel, const QString &name, const QString &showName,
                                            const QString &showTime)
{
    // Both display flags must be exactly "0" or "1".
    const auto flag = [](const QString &f) { return f == QLatin1String("0") || f == QLatin1String("1"); };
    if (!validChannel(channel) || !isValidName(name) || !flag(showName) || !flag(showTime))
        return std::nullopt;
    return QStringLiteral("setOSDSetting&chnnl=") + QString::number(channel) + QStringLiteral("&name=") + name
        + QStringLiteral("&isEnableChName=") + showName + QStringLiteral("&isEnableTimeDisplay=") + showTime;
}

// Parses the five parts and rebuilds them, so only the builder's exact spelling passes. "chnnl=03"
// reads as 3 but rebuilds as "chnnl=3" and fails, and a name containing '&' changes the part
// count.
bool isChannelRename(const QString &command)
{
    const QStringList p = parts(command);
    if (p.size() != 5 || p[0] != QLatin1String("setOSDSetting"))
        return false;
    const auto channelText = after(p[1], u"chnnl=");
    const auto name = after(p[2], u"name=");
    const auto showName = after(p[3], u"isEnableChName=");
    const auto showTime = after(p[4], u"isEnableTimeDisplay=");
    if (!channelText || !name || !showName || !showTime)
        return false;
    const auto channel = channelNumber(*channelText);
    if (!channel)
        return false;
    const auto rebuilt = channelRenameCommand(*channel, *name, *showName, *showTime);
    return rebuilt && *rebuilt == command;
}

std::optional<QString> ptzCommand(const PTZRequest &request, int channel)
{
    if (!validChannel(channel))
        return std::nullopt;
    const QString n = QString::number(channel);
    if (const auto *start = std::get_if<PTZStart>(&request))
        return actionCommand(start->action, true, channel);
    if (const auto *stop = std::get_if<PTZStop>(&request))
        return actionCommand(stop->action, false, channel);
    if (const auto *go = std::get_if<PTZGoTo>(&request)) {
        if (!isValidName(go->preset))
            return std::nullopt;
        // Go-to and delete check the preset with isValidName; adding one uses problem() with the
        // foscam naming rules instead.
        return QStringLiteral("ptzGotoPresetPoint&point=") + go->preset + QStringLiteral("&chnnl=") + n;
    }
    if (const auto *del = std::get_if<PTZDeletePreset>(&request)) {
        if (!isValidName(del->preset))
            return std::nullopt;
        return QStringLiteral("ptzDeletePresetPoint&point=") + del->preset + QStringLiteral("&chnnl=") + n;
    }
    // The remaining alternative once the others have been ruled out.
    const auto &add = std::get<PTZAddPreset>(request);
    if (problem(PTZPresetNaming::foscam, add.preset))
        return std::nullopt;
    return QStringLiteral("ptzAddPresetPoint&point=") + add.preset + QStringLiteral("&chnnl=") + n;
}

// Needs exactly three parts. Preset forms are parsed and rebuilt through ptzCommand; any other
// form is compared against the start and stop texts of all twelve actions for the parsed channel.
// Example: "ptzCMD&chnnl=1&value=10007" is the start of a move up.
bool isPTZCommand(const QString &command)
{
    const QStringList p = parts(command);
    if (p.size() != 3)
        return false;
    const QString &first = p[0];
    const bool preset = first == QLatin1String("ptzGotoPresetPoint")
        || first == QLatin1String("ptzAddPresetPoint") || first == QLatin1String("ptzDeletePresetPoint");
    if (preset) {
        const auto name = after(p[1], u"point=");
        const auto channelText = after(p[2], u"chnnl=");
        if (!name || !channelText)
            return false;
        const auto channel = channelNumber(*channelText);
        if (!channel)
            return false;
        // Starts as a go-to and is switched to add or delete according to the command name.
        PTZRequest request = PTZGoTo { *name };
        if (first == QLatin1String("ptzAddPresetPoint"))
            request = PTZAddPreset { *name };
        else if (first == QLatin1String("ptzDeletePresetPoint"))
            request = PTZDeletePreset { *name };
        const auto rebuilt = ptzCommand(request, *channel);
        return rebuilt && *rebuilt == command;
    }
    const auto channelText = after(p[1], u"chnnl=");
    if (!channelText)
        return false;
    const auto channel = channelNumber(*channelText);
    // The channel is checked before the 24 comparisons are tried.
    if (!channel || !validChannel(*channel))
        return false;
    for (const PTZAction &action : allActions()) {
        if (actionCommand(action, true, *channel) == command
            || actionCommand(action, false, *channel) == command)
            return true;
    }
    return false;
}

std::optional<QString> infraredCommand(const QString &mode, int channel)
{
    if (!validChannel(channel))
        return std::nullopt;
    const QString n = QString::number(channel);
    // Example: "off" on channel 2 gives "setInfraLedConfig&mode=1&chnnl=2&isEnable=0".
    if (mode == QLatin1String("auto"))
        return QStringLiteral("setInfraLedConfig&mode=0&chnnl=") + n + QStringLiteral("&isEnable=1");
    if (mode == QLatin1String("on"))
        return QStringLiteral("setInfraLedConfig&mode=1&chnnl=") + n + QStringLiteral("&isEnable=1");
    if (mode == QLatin1String("off"))
        return QStringLiteral("setInfraLedConfig&mode=1&chnnl=") + n + QStringLiteral("&isEnable=0");
    return std::nullopt;
}

bool isSettingCommand(const QString &command)
{
    static const QString marker = QStringLiteral("&chnnl=");
    // Reads the channel from after "&chnnl=" and then rebuilds all three infrared modes. A channel
    // out of range makes infraredCommand return nothing, so no rebuilt text can match.
    const qsizetype at = command.indexOf(marker);
    if (at < 0)
        return false;
    qsizetype end = at + marker.size();
    while (end < command.size() && command[end].isNumber())
        ++end;
    const auto channel
        = channelNumber(QStringView(command).mid(at + marker.size(), end - at - marker.size()));
    if (!channel)
        return false;
    for (const char *mode : { "auto", "on", "off" }) {
        const auto built = infraredCommand(QString::fromLatin1(mode), *channel);
        if (built && *built == command)
            return true;
    }
    return false;
}

// Accepts getSystemTime, or setSystemTime followed by key=value parts whose keys come from
// clockKeys, each at most once. A value may be empty and may hold only letters, digits, '-', '.',
// ':' and '_'. Example: "setSystemTime&hour=12&min=30" passes, a repeated "hour" fails, and a
// trailing '&' leaves a part with no '=' and fails.
bool isForwardedClockCommand(const QString &command)
{
    if (command == QLatin1String("getSystemTime"))
        return true;
    static const QString prefix = QStringLiteral("setSystemTime&");
    if (!command.startsWith(prefix))
        return false;
    QSet<QString> seen;
    for (const QString &part : command.mid(prefix.size()).split(u'&', Qt::KeepEmptyParts)) {
        const qsizetype eq = part.indexOf(u'=');
        if (eq < 0)
            return false;
        const QString key = part.left(eq);
        if (!clockKeys().contains(key) || seen.contains(key))
            return false;
        seen.insert(key);
        for (const QChar c : QStringView(part).mid(eq + 1)) {
            if (!c.isLetterOrNumber() && c != u'-' && c != u'.' && c != u':' && c != u'_')
                return false;
        }
    }
    return true;
}

bool isForwardedSettingCommand(const QString &command)
{
    if (forwardedSettings().contains(command))
        return true;
    static const QString prefix = QStringLiteral("setAudioVolume&volume=");
    if (!command.startsWith(prefix))
        return false;
    const auto volume = readNumber(QStringView(command).mid(prefix.size()));
    // The volume must be in 0..100 and written in its plain form: "050" reads as 50 but rebuilds
    // as "50", so it is refused, and so is "+5".
    return inRange(volume, 0, 100) && command == prefix + QString::number(*volume);
}

} // namespace daze::NVRControlCodec
