/*
 * Chooses a talk route from a camera's transport and opens the matching talk channel. forCamera()
 * builds the route's target from the camera config and password, and openTalkChannel() dispatches
 * on that target to the vendor's open().
 */
#include "Streaming/TalkRoute.h"

#include "Model/TalkError.h"
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Streaming/LumoraNVRTalk.h"
#include "Streaming/ReolinkTalk.h"

namespace daze {

namespace {
constexpr quint16 kStandardRTSPPort = 554;
constexpr quint16 kFoscamHTTPPort = 88;
} // namespace

std::optional<TalkRoute> TalkRoute::forCamera(const CameraConfig &camera, const QString &password)
{
    if (std::holds_alternative<DirectRTSP>(camera.transport)) {
        // An example: RTSP port 554 gives HTTP port 88, while a camera on RTSP port 8554 talks on
        // 8554.
        const quint16 port = camera.port == kStandardRTSPPort ? kFoscamHTTPPort : camera.port;
        return TalkRoute { FoscamDirect { camera.host, port, camera.username, password } };
    }
    if (const auto *reolink = std::get_if<ReolinkNVRChannel>(&camera.transport))
        return TalkRoute { ReolinkNVR { camera.host, camera.username, password, reolink->channel } };
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        return TalkRoute { LumoraNVR { camera, password } };
    // Any other transport gets no route.
    return std::nullopt;
}

QCoro::Task<std::shared_ptr<TalkChannel>> openTalkChannel(TalkRoute route)
{
    if (const auto *direct = std::get_if<TalkRoute::FoscamDirect>(&route.target)) {
        std::shared_ptr<FoscamDirectTalk> channel
            = co_await FoscamDirectTalk::open(direct->host, direct->port, direct->username, direct->password);
        co_return channel;
    }
    if (const auto *reolink = std::get_if<TalkRoute::ReolinkNVR>(&route.target)) {
        std::shared_ptr<ReolinkTalk> channel = co_await ReolinkTalk::open(
            reolink->host, reolink->username, reolink->password, reolink->channel);
        co_return channel;
    }
    // The variant has only three alternatives, so after the two checks above this get always finds
    // the Lumora target.
    const auto &lumora = std::get<TalkRoute::LumoraNVR>(route.target);
    std::shared_ptr<LumoraNVRTalk> channel = co_await LumoraNVRTalk::open(lumora.camera, lumora.deviceToken);
    co_return channel;
}

} // namespace daze
