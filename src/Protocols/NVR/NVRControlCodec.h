#pragma once

#include "Base/Error.h"
#include "Model/PTZValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace daze {

// The text layer of the Foscam NVR control protocol: which CGI command texts may be sent at all,
// the builders of the few writes this client makes, the body of a query message, and the flat
// reading of the recorder's XML answers. Pure functions; no input or output.
//
// Command texts are never written by hand: every text that goes to a recorder passes one of the
// validators here, and the validators of the writes accept only what their builder makes (a
// rebuild compares equal), so an outside text cannot smuggle a parameter in.
namespace NVRControlCodec {

// No sentence of its own: a screen shows the case name.
class CodecError : public Error
{
public:
    enum class Kind { queryTooLong, invalidXML };
    explicit CodecError(Kind kind, QString context = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// One parsed answer. `fields` holds every other leaf element by its name as written.
struct Response
{
    std::optional<QString> command; // element "cmd"
    std::optional<std::int64_t> result; // element "result" as a decimal integer
    QMap<QString, QString> fields;

    friend bool operator==(const Response &, const Response &) = default;
};

// What a PTZ command asks for.
struct PTZStart
{
    PTZAction action;
    friend bool operator==(const PTZStart &, const PTZStart &) = default;
};
struct PTZStop
{
    PTZAction action;
    friend bool operator==(const PTZStop &, const PTZStop &) = default;
};
struct PTZGoTo
{
    QString preset;
    friend bool operator==(const PTZGoTo &, const PTZGoTo &) = default;
};
struct PTZAddPreset
{
    QString preset;
    friend bool operator==(const PTZAddPreset &, const PTZAddPreset &) = default;
};
struct PTZDeletePreset
{
    QString preset;
    friend bool operator==(const PTZDeletePreset &, const PTZDeletePreset &) = default;
};
using PTZRequest = std::variant<PTZStart, PTZStop, PTZGoTo, PTZAddPreset, PTZDeletePreset>;

inline constexpr int kMaxChannel = 31;
// What every caller passes to queryBody().
inline constexpr qsizetype kQueryCapacity = 1024;

// The 13 exact read-only texts, built once.
const QSet<QString> &exactReadOnlyQueries();

// A read-only query: one of the exact texts, or a parameterised one with its parts in order.
bool isReadOnlyQuery(const QString &command);
// "cmd=" + command, zero-filled to exactly `capacity` bytes; queryTooLong unless at least one
// zero byte follows the text.
QByteArray queryBody(const QString &command, qsizetype capacity = kQueryCapacity);
// The answer cut at its first zero byte and read leaf by leaf; invalidXML when the parser
// refuses it (also an empty or truncated document).
Response parseResponse(QByteArrayView body);
// As parseResponse, wrapping the text in <CGI_Result> first when it holds no "<CGI_Result".
Response parseForwardedResponse(QByteArrayView body);

// A name the user typed: 1 to 63 UTF-8 bytes, no & = % + ? # and no control character.
bool isValidName(const QString &name);

// "setOSDSetting&chnnl=N&name=NAME&isEnableChName=F&isEnableTimeDisplay=F"; nothing when the
// channel is outside 0-31, the name invalid or a flag other than "0" or "1".
std::optional<QString> channelRenameCommand(int channel, const QString &name, const QString &showName,
                                            const QString &showTime);
bool isChannelRename(const QString &command);

std::optional<QString> ptzCommand(const PTZRequest &request, int channel);
bool isPTZCommand(const QString &command);

// Mode "auto", "on" or "off".
std::optional<QString> infraredCommand(const QString &mode, int channel);
bool isSettingCommand(const QString &command);

bool isForwardedClockCommand(const QString &command);
bool isForwardedSettingCommand(const QString &command);

// A decimal integer with an optional sign, ASCII digits only, that fits 64 bits.
std::optional<std::int64_t> readNumber(QStringView text);

} // namespace NVRControlCodec
} // namespace daze
