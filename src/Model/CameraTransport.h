#pragma once

#include "Model/JsonCoding.h"

#include <QHashFunctions>
#include <QString>

#include <functional>
#include <utility>
#include <variant>

namespace daze {

// A camera reached directly over RTSP or RTSPS: the paths of its main and sub-stream.
struct DirectRTSP
{
    QString mainPath;
    QString subPath;

    bool operator==(const DirectRTSP &) const = default;
};

// A camera behind a Foscam NVR: its 0-based channel index on that NVR.
struct NVRChannelIndex
{
    int cameraIndex = 0;

    bool operator==(const NVRChannelIndex &) const = default;
};

// One channel of a Reolink NVR.
struct ReolinkNVRChannel
{
    int channel = 0; // 0-based channel number on the NVR
    QString uid; // the UID the NVR reports for the channel's camera
    QString mainPath;
    QString subPath;
    quint16 mediaPort = 0; // the NVR's Baichuan port, for recordings and talk

    bool operator==(const ReolinkNVRChannel &) const = default;

    // The NVR's RTSP path of a channel's stream: "h265Preview_01_main" for channel 0 of an NVR
    // that reports an H.265 codec, "h264Preview_12_sub" for channel 11's sub-stream of an H.264
    // one. Only a "265" in the codec text selects H.265 ("HEVC" gives h264), as the NVRs name them.
    static QString previewPath(int channel, const QString &codec, bool main);
};

// A camera served by the Lumora NVR server.
struct LumoraNVRChannel
{
    QString cameraID; // the camera's identifier on the server
    quint16 httpsPort = 0;
    QString fingerprint; // SHA-256 of the server certificate the user trusted
    bool hasSubStream = false;

    bool operator==(const LumoraNVRChannel &) const = default;

    // (main, sub) RTSPS paths: "live/<id>/main" and "live/<id>/sub", the main path twice when the
    // server has no sub-stream. The identifier comes from the server and is percent-encoded as one
    // path segment, so a "/" or "?" in it cannot point the stream elsewhere.
    std::pair<QString, QString> livePaths() const;
};

// How a camera's video is reached; the alternatives in the order of their JSON case names
// "directRTSP", "nvr", "reolinkNVR", "lumoraNVR".
using CameraTransport = std::variant<DirectRTSP, NVRChannelIndex, ReolinkNVRChannel, LumoraNVRChannel>;

size_t qHash(const ReolinkNVRChannel &channel, size_t seed = 0) noexcept;
size_t qHash(const LumoraNVRChannel &channel, size_t seed = 0) noexcept;

// {"directRTSP": {"mainPath", "subPath"}}, {"nvr": {"cameraIndex"}}, and the two record cases
// with their payload wrapped under "_0": {"reolinkNVR": {"_0": {...}}}.
Json toJson(const CameraTransport &transport);
Json toJson(const ReolinkNVRChannel &channel);
Json toJson(const LumoraNVRChannel &channel);

// Exactly one of the four case names must be a member (others are ignored), else typeMismatch
// with "Invalid number of keys found, expected one.".
template<>
CameraTransport fromJson<CameraTransport>(const Json &json, const CodingPath &path);
template<>
ReolinkNVRChannel fromJson<ReolinkNVRChannel>(const Json &json, const CodingPath &path);
template<>
LumoraNVRChannel fromJson<LumoraNVRChannel>(const Json &json, const CodingPath &path);

} // namespace daze

template<>
struct std::hash<daze::ReolinkNVRChannel>
{
    size_t operator()(const daze::ReolinkNVRChannel &channel) const noexcept { return daze::qHash(channel); }
};

template<>
struct std::hash<daze::LumoraNVRChannel>
{
    size_t operator()(const daze::LumoraNVRChannel &channel) const noexcept { return daze::qHash(channel); }
};
