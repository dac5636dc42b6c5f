// The control codec over arbitrary bytes: the XML answer readers, and every command validator
// on arbitrary text (whatever a validator accepts must be exactly what a builder makes).
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRFeatureCodec.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>

using namespace daze;
using namespace daze::NVRControlCodec;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Nothing a validator accepts may carry a character that changes how the recorder splits or
// decodes a command.
bool harmless(const QString &text)
{
    for (const QChar c : text) {
        if (c == u'%' || c == u'+' || c == u'?' || c == u'#' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// A read-only query may also carry a number's sign right after "=": the recorder reading that
// "+" as a blank still reads the same number of the same read-only query.
bool harmlessQuery(const QString &text)
{
    QString signless = text;
    signless.replace(QStringLiteral("=+"), QStringLiteral("="));
    return harmless(signless);
}

bool builtByInfrared(const QString &text)
{
    for (int channel = 0; channel <= kMaxChannel; ++channel) {
        for (const char *mode : { "auto", "on", "off" }) {
            if (infraredCommand(QString::fromLatin1(mode), channel) == text)
                return true;
        }
    }
    return false;
}

bool builtByPTZ(const QString &text)
{
    const QStringList parts = text.split(u'&');
    if (parts.size() != 3)
        return false;
    const auto channel = readNumber(QStringView(parts[2]).mid(6));
    if (parts[0].startsWith(QLatin1String("ptz")) && parts[1].startsWith(QLatin1String("point="))
        && channel) {
        const QString name = parts[1].mid(6);
        const int n = int(*channel);
        return ptzCommand(PTZGoTo { name }, n) == text || ptzCommand(PTZAddPreset { name }, n) == text
            || ptzCommand(PTZDeletePreset { name }, n) == text;
    }
    const auto n = readNumber(QStringView(parts[1]).mid(6));
    if (!n || *n < 0 || *n > kMaxChannel)
        return false;
    const PTZAction actions[] = {
        PTZAction::move(PTZDirection::up),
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
        PTZAction::focusFar(),
    };
    for (const PTZAction &action : actions) {
        if (ptzCommand(PTZStart { action }, int(*n)) == text
            || ptzCommand(PTZStop { action }, int(*n)) == text)
            return true;
    }
    return false;
}

// Every parsed map is also read as a recorder's clock: device text never makes that throw, a
// shift is whole quarter hours and a zone is always usable.
void readClock(const Response &response)
{
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    const auto shift = NVRFeatureCodec::clockShiftSeconds(response.fields, now);
    require(!shift || *shift % 900 == 0);
    const QTimeZone zone = NVRFeatureCodec::recordingTimeZone(response.fields, now);
    require(zone.isValid() || zone == QTimeZone::systemTimeZone());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const Response response = parseResponse(bytes);
        require(!response.fields.contains(QStringLiteral("cmd"))
                && !response.fields.contains(QStringLiteral("result")));
        readClock(response);
    } catch (const CodecError &e) {
        require(e.kind() == CodecError::Kind::invalidXML);
    }
    try {
        readClock(parseForwardedResponse(bytes));
    } catch (const CodecError &e) {
        require(e.kind() == CodecError::Kind::invalidXML);
    }

    const QString text = QString::fromUtf8(bytes);
    if (isReadOnlyQuery(text)) {
        require(harmlessQuery(text));
        require(queryBody(text).size() == kQueryCapacity);
    }
    if (isChannelRename(text)) {
        require(harmless(text));
        const QStringList parts = text.split(u'&');
        require(parts.size() == 5);
        const auto channel = readNumber(QStringView(parts[1]).mid(6));
        require(channel
                && channelRenameCommand(int(*channel), parts[2].mid(5), parts[3].mid(15), parts[4].mid(20))
                    == text);
    }
    if (isPTZCommand(text))
        require(harmless(text) && builtByPTZ(text));
    if (isSettingCommand(text))
        require(builtByInfrared(text));
    if (isForwardedClockCommand(text))
        require(harmless(text) && !text.contains(u' '));
    if (isForwardedSettingCommand(text))
        require(harmless(text) && !text.contains(u' '));
    return 0;
}
