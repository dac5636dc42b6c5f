#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace daze {

// The device settings of the camera-control window, in the order they are listed.
enum class CameraSettingID {
    floodlight,
    floodlightBrightness,
    infrared,
    dayNight,
    statusLight,
    speakerVolume,
    recordAudio,
    siren,
};

// The id's text: its name spelled as in the enumeration ("floodlightBrightness").
QString toText(CameraSettingID id);
// Nothing for an unknown text; case matters ("Floodlight" is unknown).
std::optional<CameraSettingID> cameraSettingIDFromText(const QString &text);
// Every id in listing order.
const QList<CameraSettingID> &allCameraSettingIDs();

// One device setting and its current value; identified by its id.
struct CameraSetting
{
    struct Toggle
    {
        bool on = false;
        friend bool operator==(const Toggle &, const Toggle &) = default;
    };
    struct Choice
    {
        QString current;
        QStringList options;
        friend bool operator==(const Choice &, const Choice &) = default;
    };
    // A closed range: both ends included.
    struct Range
    {
        int lower = 0;
        int upper = 0;
        bool contains(int value) const { return value >= lower && value <= upper; }
        friend bool operator==(const Range &, const Range &) = default;
    };
    struct Level
    {
        int current = 0;
        Range range;
        friend bool operator==(const Level &, const Level &) = default;
    };
    // A one-shot command (sound the siren).
    struct Action
    {
        friend bool operator==(const Action &, const Action &) = default;
    };
    using Value = std::variant<Toggle, Choice, Level, Action>;

    // The standard option lists drivers use for choices.
    struct Option
    {
        static const QStringList &dayNight(); // "auto", "color", "blackWhite"
        static const QStringList &infrared(); // "auto", "on", "off"
        static const QStringList &infraredAutoOn(); // "auto", "on"
        static const QStringList &infraredAutoOff(); // "auto", "off"
        // How an option is shown: "auto" -> "Auto", "on" -> "On", "off" -> "Off",
        // "color" -> "Color", "blackWhite" -> "B&W"; any other text unchanged.
        static QString title(const QString &option);
    };

    CameraSettingID id = CameraSettingID::floodlight;
    Value value;

    // The setting's title in the camera-control window ("Floodlight brightness").
    static QString title(CameraSettingID id);
    QString title() const { return title(id); }

    friend bool operator==(const CameraSetting &, const CameraSetting &) = default;
};

} // namespace daze
