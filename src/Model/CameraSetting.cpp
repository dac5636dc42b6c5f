/*
 * Maps setting ids to and from their stored text, gives each id and each choice option its display
 * title, and holds the shared option lists as function-local statics built once on first call.
 * cameraSettingIDFromText scans allCameraSettingIDs and compares each id's toText, so an id reads
 * back from its text only when it appears in both lists.
 */
#include "Model/CameraSetting.h"

namespace daze {

QString toText(CameraSettingID id)
{
    switch (id) {
    case CameraSettingID::floodlight:
        return QStringLiteral("floodlight");
    case CameraSettingID::floodlightBrightness:
        return QStringLiteral("floodlightBrightness");
    case CameraSettingID::infrared:
        return QStringLiteral("infrared");
    case CameraSettingID::dayNight:
        return QStringLiteral("dayNight");
    case CameraSettingID::statusLight:
        return QStringLiteral("statusLight");
    case CameraSettingID::speakerVolume:
        return QStringLiteral("speakerVolume");
    case CameraSettingID::recordAudio:
        return QStringLiteral("recordAudio");
    case CameraSettingID::siren:
        return QStringLiteral("siren");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it gets
    // an empty text, which no listed id's text equals.
    return {};
}

const QList<CameraSettingID> &allCameraSettingIDs()
{
    // Built once on first call. Its order is the listing order the header promises, and an id left
    // out here is never found by cameraSettingIDFromText.
    static const QList<CameraSettingID> all = {
        CameraSettingID::floodlight,  CameraSettingID::floodlightBrightness,
        CameraSettingID::infrared,    CameraSettingID::dayNight,
        CameraSettingID::statusLight, CameraSettingID::speakerVolume,
        CameraSettingID::recordAudio, CameraSettingID::siren,
    };
    return all;
}

std::optional<CameraSettingID> cameraSettingIDFromText(const QString &text)
{
    // A linear search over the eight ids: "dayNight" matches at the fourth comparison, while
    // "DayNight" matches none and gives nothing.
    for (const CameraSettingID id : allCameraSettingIDs()) {
        if (toText(id) == text)
            return id;
    }
    return std::nullopt;
}

QString CameraSetting::title(CameraSettingID id)
{
    switch (id) {
    case CameraSettingID::floodlight:
        return QStringLiteral("Floodlight");
    case CameraSettingID::floodlightBrightness:
        return QStringLiteral("Floodlight brightness");
    case CameraSettingID::infrared:
        return QStringLiteral("Infrared");
    case CameraSettingID::dayNight:
        return QStringLiteral("Day/night");
    case CameraSettingID::statusLight:
        return QStringLiteral("Status light");
    case CameraSettingID::speakerVolume:
        return QStringLiteral("Speaker volume");
    case CameraSettingID::recordAudio:
        return QStringLiteral("Record sound");
    case CameraSettingID::siren:
        return QStringLiteral("Sound Siren…");
    }
    // An empty title for a value outside the enumerators.
    return {};
}

const QStringList &CameraSetting::Option::dayNight()
{
    // A function-local static, so the returned reference stays valid for the whole run and is
    // built once, with thread-safe initialization, on the first call.
    static const QStringList options
        = { QStringLiteral("auto"), QStringLiteral("color"), QStringLiteral("blackWhite") };
    return options;
}

const QStringList &CameraSetting::Option::infrared()
{
    static const QStringList options
        = { QStringLiteral("auto"), QStringLiteral("on"), QStringLiteral("off") };
    return options;
}

const QStringList &CameraSetting::Option::infraredAutoOn()
{
    static const QStringList options = { QStringLiteral("auto"), QStringLiteral("on") };
    return options;
}

const QStringList &CameraSetting::Option::infraredAutoOff()
{
    static const QStringList options = { QStringLiteral("auto"), QStringLiteral("off") };
    return options;
}

QString CameraSetting::Option::title(const QString &option)
{
    if (option == QLatin1String("auto"))
        return QStringLiteral("Auto");
    if (option == QLatin1String("on"))
        return QStringLiteral("On");
    if (option == QLatin1String("off"))
        return QStringLiteral("Off");
    if (option == QLatin1String("color"))
        return QStringLiteral("Color");
    if (option == QLatin1String("blackWhite"))
        return QStringLiteral("B&W");
    // Unknown options pass through unchanged, so "night" shows as "night".
    return option;
}

} // namespace daze
