#pragma once

#include "Model/CameraTransport.h"
#include "Model/JsonCoding.h"

#include <QHashFunctions>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace daze {

// The stream paths of a dual-lens camera's second lens (same host, port and login as the first).
struct LensStreams
{
    QString mainPath;
    QString subPath;

    bool operator==(const LensStreams &) const = default;
};

size_t qHash(const LensStreams &lens, size_t seed = 0) noexcept;

// The one description of a camera that the whole application passes around. It never holds a
// password: the credential store keeps the secret under the text of `id`.
struct CameraConfig
{
    QUuid id;
    QString name;
    QString
        host; // the device that serves the video: the camera, a Foscam/Reolink NVR or the Lumora NVR server
    quint16 port = 0; // the live video's RTSP(S) port; for a Foscam NVR channel the NVR's own protocol port
    QString username;
    CameraTransport transport;
    bool useTLS = false;
    std::optional<quint16> onvifPort;
    std::optional<LensStreams> secondLens;

    bool operator==(const CameraConfig &) const = default;
};

Json toJson(const LensStreams &lens);

// Members in the order "id", "name", "host", "port", "username", "transport", then "useTLS" only
// when true, "onvifPort" and "secondLens" only when set. The legacy "mainPath"/"subPath" keys are
// never written.
Json toJson(const CameraConfig &camera);

// A camera without "transport" (or with null) was saved before transports existed: it is a direct
// camera with the camera-level "mainPath"/"subPath", "videoMain"/"videoSub" when those are missing.
template<>
LensStreams fromJson<LensStreams>(const Json &json, const CodingPath &path);
template<>
CameraConfig fromJson<CameraConfig>(const Json &json, const CodingPath &path);

} // namespace daze

template<>
struct std::hash<daze::LensStreams>
{
    size_t operator()(const daze::LensStreams &lens) const noexcept { return daze::qHash(lens); }
};
