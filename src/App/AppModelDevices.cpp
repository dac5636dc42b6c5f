// The application model's device management and recorder import: the model-free operations of
// DeviceManagement and RecorderImport offered by name, and the ones that read or change the
// camera list.

#include "App/AppModel.h"

#include "Base/WorkerTask.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <utility>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logAppDevices, "com.lumora.daze.model.devices")

// The connector's body, a plain coroutine with its values copied in: it may outlive the model.
QCoro::Task<std::unique_ptr<CameraManaging>> connectWithStoredPassword(std::shared_ptr<CredentialStore> store,
                                                                       ManagementServices services,
                                                                       CameraConfig camera)
{
    // The secret service blocks while it answers: read on a worker, resume here.
    const QUuid id = camera.id;
    // The lambda copies the shared store pointer and the id, so the read keeps the store alive and
    // needs nothing from the model while it runs.
    auto reading = onWorkerThread([store, id] { return store->password(id); });
    const SecretRead read = co_await std::move(reading);
    // A store that could not be read is not a camera without a password.
    if (!read)
        throw ManagementError::storeUnreadable(read.error().message);
    // The store answered but holds no password for this camera: a different failure from the
    // unreadable store above, so the two reach the user apart.
    if (!read.value())
        throw ManagementError::noStoredPassword();
    // Only with a password in hand does the connection start; the camera and services move on into
    // it, and its result or failure passes straight out.
    co_return co_await DeviceManagement::connectForManagement(std::move(camera), *read.value(),
                                                              std::move(services));
}

template<typename Transport>
bool holds(const CameraConfig &camera)
{
    return std::holds_alternative<Transport>(camera.transport);
}

} // namespace

CameraManagementConnector AppModel::managementConnector() const
{
    // The connector keeps its own copies of the store pointer and the management services, so each
    // call needs no model and still works after the model is gone.
    return [store = m_credentialStore, services = m_management](CameraConfig camera) {
        return connectWithStoredPassword(store, services, std::move(camera));
    };
}

QList<ClockSyncTarget> AppModel::clockSyncTargets() const
{
    // Derived from the camera list as it stands at the call; nothing is kept.
    return DeviceManagement::clockSyncTargets(m_cameraList->cameras());
}

QList<CameraConfig> AppModel::directCameras() const
{
    return DeviceManagement::directCameras(m_cameraList->cameras());
}

QCoro::Task<std::unique_ptr<CameraManaging>>
AppModel::connectForManagement(CameraConfig camera, QString password, ManagementServices services)
{
    return DeviceManagement::connectForManagement(std::move(camera), std::move(password),
                                                  std::move(services));
}

QCoro::Task<> AppModel::renameOnDevice(CameraConfig camera, QString password, QString name,
                                       ManagementServices services)
{
    return DeviceManagement::renameOnDevice(std::move(camera), std::move(password), std::move(name),
                                            std::move(services));
}

QCoro::Task<> AppModel::applyOverlay(CameraConfig camera, QString password, OverlaySettings settings,
                                     ManagementServices services)
{
    return DeviceManagement::applyOverlay(std::move(camera), std::move(password), settings,
                                          std::move(services));
}

QCoro::Task<CameraDetails> AppModel::loadDetails(CameraConfig camera, QString password,
                                                 ManagementServices services)
{
    return DeviceManagement::loadDetails(std::move(camera), std::move(password), std::move(services));
}

QCoro::Task<CameraDetails> AppModel::foscamNVRDetails(NVRControlSession *session, int channel)
{
    return DeviceManagement::foscamNVRDetails(session, channel);
}

QCoro::Task<std::unique_ptr<ReolinkCameraAPI>>
AppModel::connectReolink(QString host, QString username, QString password, ManagementServices services)
{
    HTTPFetching &fetcher = services.httpFetcher();
    return CameraManagement::connectReolink(std::move(host), std::move(username), std::move(password),
                                            fetcher, services.probe);
}

QCoro::Task<FoscamNVRDiscovery> AppModel::discoverFoscamNVR(QString host, quint16 port, QString username,
                                                            QString password)
{
    // The walk can outlast the model; the guard tells afterwards whether the model still exists
    // before its camera list is read.
    QPointer<AppModel> self(this);
    auto discovering = RecorderImport::discoverFoscamNVR(host, port, username, password, m_management);
    FoscamNVRDiscovery discovery = co_await std::move(discovering);
    // With the model gone the discovery comes back as the walk returned it, with no channel marked
    // against the list.
    if (!self)
        co_return discovery;
    // Marked against the list as it is now, after the walk.
    const QList<CameraConfig> &cameras = m_cameraList->cameras();
    for (FoscamNVRChannel &channel : discovery.channels) {
        // A listed recorder-channel camera marks a channel only on the same host, port and index:
        // one at host h, port 88, index 2 marks channel 2 at h:88 but not channel 2 at h:8000.
        channel.alreadyAdded = std::any_of(cameras.cbegin(), cameras.cend(), [&](const CameraConfig &camera) {
            const auto *nvr = std::get_if<NVRChannelIndex>(&camera.transport);
            return nvr && camera.host == host && camera.port == port && nvr->cameraIndex == channel.index;
        });
    }
    co_return discovery;
}

ReolinkNVRAddResult AppModel::addReolinkNVRChannels(const QString &host, const QString &username,
                                                    const QString &password,
                                                    const ReolinkNVRDiscovery &discovery,
                                                    const QSet<qint64> &channels)
{
    ReolinkNVRAddResult result;
    const QList<CameraConfig> &cameras = m_cameraList->cameras();
    // Configured means a listed camera, or one already picked in this call, has a Reolink recorder
    // channel at this host with this number; the port is not compared, and counting picked ones
    // keeps a channel listed twice in the discovery from being added twice.
    auto configured = [&](qint64 index) {
        auto sameChannel = [&](const CameraConfig &camera) {
            const auto *channel = std::get_if<ReolinkNVRChannel>(&camera.transport);
            return channel && camera.host == host && channel->channel == index;
        };
        return std::any_of(cameras.cbegin(), cameras.cend(), sameChannel)
            || std::any_of(result.added.cbegin(), result.added.cend(), sameChannel);
    };
    for (const ReolinkNVRDiscovery::Channel &channel : discovery.channels) {
        // Unselected or offline channels are neither added nor skipped: with 0, 1 and 2 selected,
        // 1 offline and 2 already listed, 0 is added, skipped becomes 1, and 1 appears in neither.
        if (!channels.contains(channel.index) || !channel.online)
            continue;
        if (configured(channel.index)) {
            ++result.skipped;
            continue;
        }
        result.added.append(RecorderImport::reolinkChannelCamera(host, username, discovery, channel));
    }
    // One change of the list and one write of the shared password, however many channels.
    QList<std::pair<CameraConfig, QString>> adding;
    adding.reserve(result.added.size());
    for (const CameraConfig &camera : std::as_const(result.added))
        adding.append({ camera, password });
    result.passwordFailure = m_cameraList->addCameras(adding);
    return result;
}

QCoro::Task<LumoraNVRDiscovery> AppModel::discoverLumoraNVR(QString host, quint16 httpsPort,
                                                            QString fingerprint, QString username,
                                                            QString password, ManagementServices services)
{
    return RecorderImport::discoverLumoraNVR(std::move(host), httpsPort, std::move(fingerprint),
                                             std::move(username), std::move(password), std::move(services));
}

QCoro::Task<LumoraNVRAddResult> AppModel::addLumoraNVRCameras(LumoraNVRDiscovery discovery,
                                                              QSet<QString> cameraIDs)
{
    // The guard is taken before the token is awaited, since the model can be destroyed while the
    // recorder answers.
    QPointer<AppModel> self(this);
    // Its failure changes nothing: no camera is touched and the session stays signed in.
    auto creating = RecorderImport::createLumoraDeviceToken(discovery, m_management);
    // If making the token throws, the exception leaves this coroutine here, before any camera is
    // looked at.
    const QString token = co_await std::move(creating);
    LumoraNVRAddResult result;
    // With the model gone the result is empty: nothing added, renewed or failed.
    if (!self) {
        qCWarning(logAppDevices) << "the model went away while the Lumora NVR device token was made";
        co_return result;
    }

    QList<std::pair<CameraConfig, QString>> adding;
    for (const LumoraNVRAPI::Camera &server : std::as_const(discovery.cameras)) {
        if (!cameraIDs.contains(server.id))
            continue;
        LumoraNVRChannel channel;
        channel.cameraID = server.id;
        channel.httpsPort = discovery.httpsPort;
        channel.fingerprint = discovery.fingerprint;
        channel.hasSubStream = server.hasSubStream;

        // The list is read afresh on each pass, after any earlier renewal in this loop has updated
        // it.
        const QList<CameraConfig> &cameras = m_cameraList->cameras();
        const auto existing = std::find_if(cameras.cbegin(), cameras.cend(), [&](const CameraConfig &camera) {
            const auto *lumora = std::get_if<LumoraNVRChannel>(&camera.transport);
            // The same recorder is matched by host and HTTPS port, the same camera by its server
            // id; the RTSPS port may have changed and is not compared.
            return lumora && camera.host == discovery.host && lumora->httpsPort == discovery.httpsPort
                && lumora->cameraID == server.id;
        });
        if (existing != cameras.cend()) {
            // A renewal keeps the camera's id, name and other settings and replaces only its port,
            // user name and transport, with the new token as its password.
            CameraConfig renewed = *existing;
            renewed.port = discovery.rtspsPort;
            renewed.username = discovery.username;
            renewed.transport = channel;
            // Only the first password failure is kept; later ones are dropped.
            if (auto failure = m_cameraList->updateCamera(renewed, token); failure && !result.passwordFailure)
                result.passwordFailure = failure;
            // Counted as renewed even when its password could not be stored.
            ++result.renewed;
            continue;
        }
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        // A server camera with no name is listed under its id.
        camera.name = server.name.isEmpty() ? server.id : server.name;
        camera.host = discovery.host;
        camera.port = discovery.rtspsPort;
        camera.username = discovery.username;
        camera.transport = channel;
        camera.useTLS = true;
        // New cameras are gathered and added in one change at the end, so the list changes once
        // for all of them.
        adding.append({ camera, token });
        result.added.append(camera);
    }
    // The add's failure is reported only if no renewal failed first.
    if (auto failure = m_cameraList->addCameras(adding); failure && !result.passwordFailure)
        result.passwordFailure = failure;
    co_return result;
}

} // namespace daze
