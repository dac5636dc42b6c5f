/*
 * Converts camera descriptions and second-lens paths to and from JSON, and hashes LensStreams over
 * both of its paths. Writing omits optional members that are false or unset. Reading accepts
 * records without a transport by building a direct RTSP transport from their camera-level path
 * keys.
 */
#include "Model/CameraConfig.h"

#include <nlohmann/json.hpp>

namespace daze {

size_t qHash(const LensStreams &lens, size_t seed) noexcept
{
    // Hashes exactly the two members that operator== compares, so equal values hash equally.
    return qHashMulti(seed, lens.mainPath, lens.subPath);
}

Json toJson(const LensStreams &lens)
{
    Json json = Json::object();
    json["mainPath"] = toJson(lens.mainPath);
    json["subPath"] = toJson(lens.subPath);
    return json;
}

Json toJson(const CameraConfig &camera)
{
    Json json = Json::object();
    json["id"] = toJson(camera.id);
    json["name"] = toJson(camera.name);
    json["host"] = toJson(camera.host);
    json["port"] = camera.port;
    json["username"] = toJson(camera.username);
    json["transport"] = toJson(camera.transport);
    // Omitted keys read back as false or unset in fromJson, so leaving them out still round-trips.
    if (camera.useTLS)
        json["useTLS"] = true;
    if (camera.onvifPort)
        json["onvifPort"] = *camera.onvifPort;
    if (camera.secondLens)
        json["secondLens"] = toJson(*camera.secondLens);
    return json;
}

template<>
LensStreams fromJson<LensStreams>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    LensStreams lens;
    lens.mainPath = json::required<QString>(json, "mainPath", path);
    lens.subPath = json::required<QString>(json, "subPath", path);
    return lens;
}

template<>
CameraConfig fromJson<CameraConfig>(const Json &json, const CodingPath &path)
{
    json::expectObject(json, path);
    CameraConfig camera;
    camera.id = json::required<QUuid>(json, "id", path);
    camera.name = json::required<QString>(json, "name", path);
    camera.host = json::required<QString>(json, "host", path);
    camera.port = json::required<quint16>(json, "port", path);
    camera.username = json::required<QString>(json, "username", path);
    // When a transport is present it wins, and the camera-level "mainPath" and "subPath" keys are
    // not read at all.
    if (auto transport = json::optional<CameraTransport>(json, "transport", path)) {
        camera.transport = std::move(*transport);
    } else {
        camera.transport = DirectRTSP {
            json::optional<QString>(json, "mainPath", path).value_or(QStringLiteral("videoMain")),
            json::optional<QString>(json, "subPath", path).value_or(QStringLiteral("videoSub")),
        };
    }
    // A missing "useTLS" reads as false, the value toJson leaves unwritten.
    camera.useTLS = json::optional<bool>(json, "useTLS", path).value_or(false);
    camera.onvifPort = json::optional<quint16>(json, "onvifPort", path);
    camera.secondLens = json::optional<LensStreams>(json, "secondLens", path);
    return camera;
}

} // namespace daze
