/*
 * Turns JSON answers of the Reolink HTTP API into model values: detections of NVRs and cameras,
 * discovered NVR channels, overlay switches and preset lists. It also builds the "Osd" objects
 * sent back to change a channel name or the overlays. The lens and channel readers share kStreams,
 * so index 0 means the main stream and index 1 the sub stream in both. Missing or mistyped members
 * fall back to empty strings, defaults or nothing, while the two read-back checks throw a
 * verification failure naming what the device still reports.
 */
#include "Protocols/Reolink/ReolinkAnswers.h"

#include "Model/CameraManagementError.h"
#include "Model/CameraTransport.h"
#include "Protocols/Reolink/ReolinkEnvelope.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace daze::reolink {

namespace {

// A middle dot between single blanks.
const QString kPartSeparator = QStringLiteral(" \u00B7 ");
// Appended as the last summary line of a two-lens camera.
const QString kBothLenses = QStringLiteral("Both lenses are shown side by side, as one picture.");

struct StreamKey
{
    const char *label;
    const char *key;
};
// Order matters: lensDescription uses codecs[0] for the main preview path, and describeStreams
// writes index 0 into mainCodec.
constexpr StreamKey kStreams[] = { { "Main", "mainStream" }, { "Sub", "subStream" } };

// A missing or non-string member reads as an empty string.
QString text(const Json &object, std::string_view key)
{
    return string(object, key).value_or(QString());
}

QString quoted(const std::optional<QString> &name)
{
    // A missing name prints as two quotes with nothing between them, so the error still shows what
    // was read.
    return QLatin1Char('"') + name.value_or(QString()) + QLatin1Char('"');
}

} // namespace

bool isNVR(const Json &devInfo)
{
    const std::optional<QString> type = string(devInfo, "type");
    // The match ignores case, so "nvr" also counts; a missing type is not an NVR.
    return type && type->toUpper() == QLatin1String("NVR");
}

int lensCount(const Json &devInfo)
{
    // A missing type counts as a camera. Example: type "ipc" with channelNum 2 gives 2 lenses, and
    // type "NVR" with channelNum 2 gives 1.
    const QString type = string(devInfo, "type").value_or(QStringLiteral("IPC")).toUpper();
    return type == QLatin1String("IPC") && integer(devInfo, "channelNum") == 2 ? 2 : 1;
}

LensDescription lensDescription(const Json *enc, int lens)
{
    // These defaults stay when Enc, a stream or its vType is missing, so both preview paths are
    // always built.
    QString codecs[2] = { QStringLiteral("h264"), QStringLiteral("h264") };
    QStringList lines;
    for (int i = 0; i < 2; ++i) {
        const Json *stream = enc ? object(*enc, kStreams[i].key) : nullptr;
        if (!stream)
            continue;
        QStringList parts;
        if (const auto size = string(*stream, "size"))
            parts << *size;
        if (const auto vType = string(*stream, "vType")) {
            parts << *vType;
            // Any vType containing "265", such as "H265", selects h265; every other value gives
            // h264.
            codecs[i] = vType->toLower().contains(QLatin1String("265")) ? QStringLiteral("h265")
                                                                        : QStringLiteral("h264");
        }
        if (const auto frameRate = integer(*stream, "frameRate"))
            parts << QString::number(*frameRate) + QStringLiteral(" fps");
        if (const auto bitRate = integer(*stream, "bitRate"))
            parts << QString::number(*bitRate) + QStringLiteral(" kbps");
        // A stream naming none of size, codec, frame rate or bit rate adds no line. Example line:
        // "Main: 2560x1440 · h265 · 25 fps · 6144 kbps".
        if (!parts.isEmpty())
            lines << QLatin1String(kStreams[i].label) + QStringLiteral(": ") + parts.join(kPartSeparator);
    }
    // The third argument is true for the main stream's path and false for the sub stream's; lens
    // selects the lens.
    return { { ReolinkNVRChannel::previewPath(lens, codecs[0], true),
               ReolinkNVRChannel::previewPath(lens, codecs[1], false) },
             lines };
}

namespace {
DetectedCamera common(const Json &devInfo, const Json *netPort, quint16 apiPort)
{
    DetectedCamera detected;
    detected.vendor = CameraVendor::reolink;
    detected.name = text(devInfo, "name");
    detected.model = text(devInfo, "model");
    detected.firmware = text(devInfo, "firmVer");
    detected.apiPort = apiPort;
    // Without a NetPort object the RTSP port is 554, and port() receives the same default for the
    // member.
    detected.rtspPort = netPort ? port(*netPort, "rtspPort", kDefaultRTSPPort) : kDefaultRTSPPort;
    return detected;
}
} // namespace

DetectedCamera detectedNVR(const Json &devInfo, const Json *netPort, quint16 apiPort)
{
    DetectedCamera detected = common(devInfo, netPort, apiPort);
    // A count outside int is clamped, so 5000000000 becomes 2147483647; a missing or non-integer
    // count leaves nvrChannelCount as common built it.
    if (const auto channels = integer(devInfo, "channelNum"))
        detected.nvrChannelCount = int(qBound(qint64(std::numeric_limits<int>::min()), *channels,
                                              qint64(std::numeric_limits<int>::max())));
    return detected;
}

DetectedCamera detectedCamera(const Json &devInfo, const Json *netPort, quint16 apiPort,
                              const QList<LensDescription> &lenses)
{
    DetectedCamera detected = common(devInfo, netPort, apiPort);
    // RTSP counts as disabled only when NetPort is present and rtspEnable is the integer 0; a
    // missing member leaves it enabled.
    detected.rtspDisabled = netPort && integer(*netPort, "rtspEnable") == 0;
    // With no lenses, the detection carries no stream paths and no summary.
    if (lenses.isEmpty())
        return detected;
    detected.mainPath = lenses.front().streams.mainPath;
    detected.subPath = lenses.front().streams.subPath;
    // A single lens keeps its lines without a lens prefix.
    if (lenses.size() == 1) {
        detected.streamSummary = lenses.front().lines;
        return detected;
    }
    detected.secondLens = lenses.at(1).streams;
    for (int i = 0; i < lenses.size(); ++i) {
        for (const QString &line : lenses.at(i).lines) {
            // Example: lens 2's "Sub: 640x360" becomes "Lens 2 sub: 640x360"; the first letter is
            // lowered to follow the prefix.
            QString rest = line;
            if (!rest.isEmpty())
                rest[0] = rest[0].toLower();
            detected.streamSummary << QStringLiteral("Lens %1 ").arg(i + 1) + rest;
        }
    }
    detected.streamSummary << kBothLenses;
    return detected;
}

std::optional<ReolinkNVRDiscovery::Channel> discoveredChannel(const Json &entry)
{
    const std::optional<qint64> index = integer(entry, "channel");
    if (!index)
        return std::nullopt;
    ReolinkNVRDiscovery::Channel channel;
    channel.index = *index;
    channel.name = text(entry, "name");
    channel.uid = text(entry, "uid");
    // Any value other than the integer 1, including a missing one, counts as offline.
    channel.online = integer(entry, "online") == 1;
    return channel;
}

void describeStreams(ReolinkNVRDiscovery::Channel &channel, const Json &enc)
{
    for (int i = 0; i < 2; ++i) {
        const Json *stream = object(enc, kStreams[i].key);
        if (!stream)
            continue;
        // Unlike lensDescription, the codec is kept as the NVR spells it and always joins the
        // line, so every stream object present yields a line.
        const QString codec = string(*stream, "vType").value_or(QStringLiteral("h264"));
        (i == 0 ? channel.mainCodec : channel.subCodec) = codec;
        QStringList parts;
        if (const auto size = string(*stream, "size"))
            parts << *size;
        parts << codec;
        if (const auto frameRate = integer(*stream, "frameRate"))
            parts << QString::number(*frameRate) + QStringLiteral(" fps");
        channel.streamSummary << QLatin1String(kStreams[i].label) + QStringLiteral(": ")
                + parts.join(kPartSeparator);
    }
}

std::optional<OverlaySettings> overlaySettings(const Json &result)
{
    const Json *osd = object(result, "Osd");
    if (!osd)
        return std::nullopt;
    const Json *name = object(*osd, "osdChannel");
    const Json *time = object(*osd, "osdTime");
    if (!name && !time)
        return std::nullopt;
    // A side that is missing, or whose enable is not the integer 1, reads as off.
    return OverlaySettings { name && integer(*name, "enable") == 1, time && integer(*time, "enable") == 1 };
}

Json osdWithName(const Json &result, qint64 channel, const QString &name)
{
    // Works on copies of the read objects, so members not set here go back unchanged; a missing
    // Osd or osdChannel starts as an empty object.
    Json osd = objectOrEmpty(result, "Osd");
    Json osdChannel = objectOrEmpty(osd, "osdChannel");
    osdChannel["name"] = name.toStdString();
    osd["osdChannel"] = std::move(osdChannel);
    osd["channel"] = channel;
    return osd;
}

Json osdWithSwitches(const Json &result, qint64 channel, OverlaySettings settings)
{
    Json osd = objectOrEmpty(result, "Osd");
    Json osdChannel = objectOrEmpty(osd, "osdChannel");
    Json osdTime = objectOrEmpty(osd, "osdTime");
    osdChannel["enable"] = settings.showName ? 1 : 0;
    osdTime["enable"] = settings.showTime ? 1 : 0;
    osd["osdChannel"] = std::move(osdChannel);
    osd["osdTime"] = std::move(osdTime);
    osd["channel"] = channel;
    return osd;
}

void checkChannelName(const Json &statusResult, qint64 channel, const QString &name)
{
    std::optional<QString> readBack;
    // The first status entry with the channel's number decides. If none matches, readBack stays
    // empty, never equals the name, and the check throws.
    for (const Json *entry : objects(statusResult, "status")) {
        if (integer(*entry, "channel") == channel) {
            readBack = string(*entry, "name");
            break;
        }
    }
    if (readBack != name)
        throw CameraManagementError::verificationFailed(QStringLiteral("channel name is still ")
                                                        + quoted(readBack));
}

void checkDeviceName(const Json &devInfoResult, const QString &name)
{
    const Json *devInfo = object(devInfoResult, "DevInfo");
    const std::optional<QString> readBack = devInfo ? string(*devInfo, "name") : std::nullopt;
    if (readBack != name)
        throw CameraManagementError::verificationFailed(QStringLiteral("name is still ") + quoted(readBack));
}

QList<const Json *> channelAbilities(const Json &abilityResult)
{
    const Json *ability = object(abilityResult, "Ability");
    return ability ? objects(*ability, "abilityChn") : QList<const Json *>();
}

QList<PTZPreset> presetsInUse(const Json &presetResult)
{
    QList<PTZPreset> presets;
    for (const Json *entry : objects(presetResult, "PtzPreset")) {
        const std::optional<qint64> id = integer(*entry, "id");
        // enable must be exactly the integer 1; any other value skips the entry.
        if (!id || integer(*entry, "enable") != 1)
            continue;
        QString name = text(*entry, "name");
        if (name.isEmpty())
            name = QStringLiteral("Preset ") + QString::number(*id);
        // The numeric id becomes the preset's text identifier.
        presets << PTZPreset { QString::number(*id), name, false };
    }
    return presets;
}

std::optional<qint64> freePresetID(const Json &presetResult)
{
    std::optional<qint64> free;
    for (const Json *entry : objects(presetResult, "PtzPreset")) {
        const std::optional<qint64> id = integer(*entry, "id");
        // Example: disabled ids 5 and 2 give 2; with no disabled entry that has an integer id, the
        // result is nothing.
        if (id && integer(*entry, "enable") == 0 && (!free || *id < *free))
            free = id;
    }
    return free;
}

} // namespace daze::reolink
