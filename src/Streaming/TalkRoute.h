#pragma once

#include "Model/CameraConfig.h"
#include "Model/TalkChannel.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace daze {

// Where a live camera's talk goes, decided from its transport alone: straight to a Foscam
// camera, through a Reolink NVR's channel, or through the Lumora NVR server. A Foscam NVR
// channel has no route here (its own source talks through the NVR).
struct TalkRoute
{
    // A direct camera talks Foscam's protocol on its HTTP port: 88 when the camera's RTSP port
    // is the standard 554 (Foscam's factory setting), else the same port as RTSP.
    struct FoscamDirect
    {
        QString host;
        quint16 port = 0;
        QString username;
        QString password;
        bool operator==(const FoscamDirect &) const = default;
    };
    struct ReolinkNVR
    {
        QString host;
        QString username;
        QString password;
        int channel = 0; // 0-based
        bool operator==(const ReolinkNVR &) const = default;
    };
    struct LumoraNVR
    {
        CameraConfig camera;
        QString deviceToken;
        bool operator==(const LumoraNVR &) const = default;
    };

    std::variant<FoscamDirect, ReolinkNVR, LumoraNVR> target;

    bool operator==(const TalkRoute &) const = default;

    // Nothing for a Foscam NVR channel.
    static std::optional<TalkRoute> forCamera(const CameraConfig &camera, const QString &password);
};

using TalkOpener = std::function<QCoro::Task<std::shared_ptr<TalkChannel>>(TalkRoute)>;

// Opens the talk channel of a route: Foscam's direct protocol for a direct camera, a Baichuan
// connection of its own for a Reolink NVR channel (port 9000), the talk WebSocket of the Lumora
// NVR server (the stored password is the device token).
QCoro::Task<std::shared_ptr<TalkChannel>> openTalkChannel(TalkRoute route);

} // namespace daze
