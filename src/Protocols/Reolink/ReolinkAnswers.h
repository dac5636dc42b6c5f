#pragma once

#include "Model/CameraConfig.h"
#include "Model/DetectedCamera.h"
#include "Model/JsonCoding.h"
#include "Model/OverlaySettings.h"
#include "Model/PTZValues.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace daze {

// What a Reolink NVR offers, as its channel discovery reads it.
struct ReolinkNVRDiscovery
{
    struct Channel
    {
        qint64 index = 0; // the NVR's channel number, from 0
        QString name;
        QString uid;
        bool online = false;
        QString mainCodec = QStringLiteral("h264"); // "vType" as the NVR writes it
        QString subCodec = QStringLiteral("h264");
        QStringList streamSummary; // "Main: …", then "Sub: …", for the streams the NVR described

        friend bool operator==(const Channel &, const Channel &) = default;
    };

    QString name;
    QString model;
    QString firmware;
    quint16 apiPort = 0;
    quint16 rtspPort = 554;
    quint16 mediaPort = 9000;
    QList<Channel> channels; // in the NVR's order

    friend bool operator==(const ReolinkNVRDiscovery &, const ReolinkNVRDiscovery &) = default;
};

// Readers of the answers of detection, channel discovery, names and the on-screen display. Pure
// and total: any JSON in, a value out (missing or mistyped members take their defaults), except
// the checks, which throw CameraManagementError::verificationFailed.
namespace reolink {

inline constexpr quint16 kDefaultRTSPPort = 554;
inline constexpr quint16 kDefaultMediaPort = 9000;

// DevInfo "type", upper-cased, is "NVR".
bool isNVR(const Json &devInfo);
// 2 for a camera ("IPC", or no type) whose "channelNum" is 2, else 1.
int lensCount(const Json &devInfo);

// One lens's preview paths and summary lines from its optional Enc object.
struct LensDescription
{
    LensStreams streams;
    QStringList lines;
};
LensDescription lensDescription(const Json *enc, int lens);

// The detection of an NVR, and of a camera from its lenses in order (one or two).
DetectedCamera detectedNVR(const Json &devInfo, const Json *netPort, quint16 apiPort);
DetectedCamera detectedCamera(const Json &devInfo, const Json *netPort, quint16 apiPort,
                              const QList<LensDescription> &lenses);

// A channel status entry; nothing when its "channel" is not an integer.
std::optional<ReolinkNVRDiscovery::Channel> discoveredChannel(const Json &entry);
// Codecs and summary lines of a channel from its Enc object.
void describeStreams(ReolinkNVRDiscovery::Channel &channel, const Json &enc);

// The OSD of a "GetOsd" result; nothing without an "Osd" object holding "osdChannel" or "osdTime".
std::optional<OverlaySettings> overlaySettings(const Json &result);
// The "Osd" object of a "GetOsd" result, every key kept as read, with the channel name, or both
// overlay switches, changed, and "channel" set to the channel.
Json osdWithName(const Json &result, qint64 channel, const QString &name);
Json osdWithSwitches(const Json &result, qint64 channel, OverlaySettings settings);

// Read-back checks: a "GetChannelstatus" result must list the channel (first entry wins) under
// the new name, a "GetDevInfo" result must report the new device name.
void checkChannelName(const Json &statusResult, qint64 channel, const QString &name);
void checkDeviceName(const Json &devInfoResult, const QString &name);

// The per-channel ability objects of a "GetAbility" result, by channel index; empty unless
// "Ability" is an object whose "abilityChn" is an array of objects.
QList<const Json *> channelAbilities(const Json &abilityResult);

// The presets in use of a "GetPtzPreset" result, in the device's order: elements whose
// "enable" is the integer 1 and whose "id" is an integer. An empty or missing name becomes
// "Preset <id>".
QList<PTZPreset> presetsInUse(const Json &presetResult);
// The smallest integer "id" among elements whose "enable" is the integer 0.
std::optional<qint64> freePresetID(const Json &presetResult);

} // namespace reolink
} // namespace daze
