#include "Devices/PTZ.h"

#include "Devices/LumoraNVRPTZ.h"
#include "Model/CameraManagementError.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"

#include <QLoggingCategory>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logPTZ, "com.lumora.daze.ptz")

bool worthKeeping(const PTZFeatures &features)
{
    return features.panTilt || features.zoom || features.focus || features.settings || features.talk;
}

} // namespace

QCoro::Task<std::shared_ptr<PTZControlling>> PTZ::connect(CameraConfig camera, QString password)
{
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        co_return co_await LumoraNVRPTZ::open(std::move(camera), std::move(password));
    throw CameraManagementError::notSupported();
}

QCoro::Task<QHash<QUuid, PTZFeatures>> PTZ::probe(QList<CameraConfig> cameras,
                                                  QHash<QUuid, QString> passwords)
{
    QHash<QUuid, PTZFeatures> result;
    for (const CameraConfig &camera : std::as_const(cameras)) {
        const auto *channel = std::get_if<LumoraNVRChannel>(&camera.transport);
        if (!channel)
            continue;
        const auto token = passwords.constFind(camera.id);
        if (token == passwords.constEnd())
            continue;
        try {
            const LumoraNVRAPI api(camera.host, channel->httpsPort, *token, channel->fingerprint);
            const QString cameraID = channel->cameraID;
            const LumoraNVRAPI::Controls controls = co_await api.controls(cameraID);
            result.insert(camera.id, controls.features);
        } catch (const std::exception &failure) {
            // The camera simply offers nothing until a later probe reaches it.
            qCDebug(logPTZ).noquote()
                << "no controls for" << camera.id.toString(QUuid::WithoutBraces) << "-" << failure.what();
        }
    }
    for (auto entry = result.begin(); entry != result.end();) {
        if (worthKeeping(entry.value()))
            ++entry;
        else
            entry = result.erase(entry);
    }
    co_return result;
}

} // namespace daze
