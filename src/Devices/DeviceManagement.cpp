/*
 * Carries out device operations for a stored camera by switching on its transport variant: Lumora
 * NVR, Foscam NVR channel, Reolink NVR channel, or a direct RTSP camera. Foscam NVR work opens one
 * control session built from the caller's services, catches any failure, hands the session to
 * closeLater(), and only then rethrows. Reolink NVR work goes through connectReolink(), and direct
 * cameras go through the vendor probe. The details builders turn each vendor's answers into
 * CameraDetails rows, and clockSyncTargets() orders a camera list into sync lines.
 */
#include "Devices/DeviceManagement.h"

#include "Devices/FoscamNVRChannelClock.h"
#include "Devices/RecorderImport.h"
#include "Model/CameraManagementError.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSet>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace daze {

Q_LOGGING_CATEGORY(logDeviceManagement, "com.lumora.daze.devices.management")

ManagementError::ManagementError(Kind kind, QString text, Retry retry)
    : Error(std::move(text), retry)
    , m_kind(kind)
{ }

// Not worth retrying, whereas storeUnreadable is marked worth retrying and keeps the store's own
// message as the user text.
ManagementError ManagementError::noStoredPassword()
{
    return { Kind::noStoredPassword, QStringLiteral("No saved password for this camera."), Retry::pointless };
}

ManagementError ManagementError::storeUnreadable(const QString &storeMessage)
{
    return { Kind::storeUnreadable, storeMessage, Retry::worthRetrying };
}

HTTPFetching &ManagementServices::httpFetcher() const
{
    return fetcher ? *fetcher : URLSessionFetcher::shared();
}

// An empty probe falls back to defaultPortProbe().
PortProbe ManagementServices::probeOfPorts() const
{
    return portProbe ? portProbe : defaultPortProbe();
}

namespace DeviceManagement {

namespace {

// Starts from the shared context and overrides only the members that services.nvr sets.
NVRWire::OpenContext openContext(const ManagementServices &services)
{
    NVRWire::OpenContext context = NVRWire::OpenContext::shared();
    if (services.nvr.clock)
        context.clock = services.nvr.clock;
    if (services.nvr.keypairs)
        context.keypairs = services.nvr.keypairs;
    if (services.nvr.coordinator)
        context.coordinator = services.nvr.coordinator;
    return context;
}

QCoro::Task<std::unique_ptr<NVRControlSession>>
openSession(const CameraConfig &camera, const QString &password, const ManagementServices &services)
{
    return NVRControlSession::open(camera.host, camera.port, camera.username, password,
                                   openContext(services));
}

// Returns nullopt only when the name is absent, so a field that is present but empty stays
// distinct from a missing one.
std::optional<QString> field(const NVRControlCodec::Response &answer, const QString &name)
{
    const auto found = answer.fields.constFind(name);
    if (found == answer.fields.cend())
        return std::nullopt;
    return *found;
}

// A reply with no result code counts as a failure.
bool succeeded(const NVRControlCodec::Response &answer)
{
    return answer.result && *answer.result == 0;
}

// The session's part of a rename or an overlay change; the session is closed after it either way.
enum class SessionWork { rename, overlay };

// Takes both a name and settings but uses only the one that `work` selects. If opening the session
// fails, that failure propagates directly, since there is no session to close.
QCoro::Task<> onFoscamNVRChannel(CameraConfig camera, QString password, ManagementServices services,
                                 SessionWork work, QString name, OverlaySettings settings)
{
    // Safe to index here because both callers check holds_alternative<NVRChannelIndex> first.
    const int index = std::get<NVRChannelIndex>(camera.transport).cameraIndex;
    std::unique_ptr<NVRControlSession> session = co_await openSession(camera, password, services);
    std::exception_ptr failure;
    try {
        if (work == SessionWork::rename)
            co_await session->renameChannel(index, name);
        else
            co_await session->setOverlay(settings, index);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and on failure alike, so no path leaves the session open.
    closeLater(std::move(session));
    if (failure)
        std::rethrow_exception(failure);
}

// services.probe supplies the ports, the trust store and keepSignedIn for this connection.
QCoro::Task<std::unique_ptr<ReolinkCameraAPI>> reolinkOf(const CameraConfig &camera, const QString &password,
                                                         const ManagementServices &services)
{
    return CameraManagement::connectReolink(camera.host, camera.username, password, services.httpFetcher(),
                                            services.probe);
}

// The Reolink rows and the channel's overlay, in one login.
QCoro::Task<CameraDetails> reolinkDetails(CameraConfig camera, QString password, ManagementServices services)
{
    const qint64 channel = std::get<ReolinkNVRChannel>(camera.transport).channel;
    std::unique_ptr<ReolinkCameraAPI> client = co_await reolinkOf(camera, password, services);
    // Puts the discovery and the overlay read under one operation. endOperation() below runs even
    // when either read throws, and the failure is rethrown afterwards.
    co_await client->beginOperation();
    std::exception_ptr failure;
    CameraDetails details;
    try {
        const ReolinkNVRDiscovery discovery = co_await client->discoverNVR();
        details = reolinkNVRDetails(discovery, channel);
        // Unlike the other transports, an overlay that cannot be read fails the table.
        details.overlay = co_await client->overlay(channel);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client->endOperation();
    if (failure)
        std::rethrow_exception(failure);
    co_return details;
}

// `token` is the password argument of loadDetails(). Failures of info() or cameras() propagate,
// but a camera id missing from the list yields the short table.
QCoro::Task<CameraDetails> lumoraDetails(CameraConfig camera, QString token, ManagementServices services)
{
    const LumoraNVRChannel channel = std::get<LumoraNVRChannel>(camera.transport);
    const LumoraNVRAPI client
        = RecorderImport::lumoraClient(camera.host, channel.httpsPort, token, channel.fingerprint, services);
    const LumoraNVRAPI::Info info = co_await client.info();
    const QList<LumoraNVRAPI::Camera> cameras = co_await client.cameras();
    std::optional<LumoraNVRAPI::Camera> found;
    for (const LumoraNVRAPI::Camera &candidate : cameras) {
        if (candidate.id == channel.cameraID) {
            found = candidate;
            break;
        }
    }
    co_return lumoraNVRDetails(channel, info, found);
}

QCoro::Task<CameraDetails> foscamNVRChannelDetails(CameraConfig camera, QString password,
                                                   ManagementServices services)
{
    const int index = std::get<NVRChannelIndex>(camera.transport).cameraIndex;
    std::unique_ptr<NVRControlSession> session = co_await openSession(camera, password, services);
    std::exception_ptr failure;
    CameraDetails details;
    try {
        // foscamNVRDetails catches std::exception itself, so this catch mainly serves other thrown
        // types.
        details = co_await foscamNVRDetails(session.get(), index);
    } catch (...) {
        failure = std::current_exception();
    }
    closeLater(std::move(session));
    if (failure)
        std::rethrow_exception(failure);
    co_return details;
}

// A failing detect() ends the call. A failing overlay read (std::exception only) is logged and
// leaves the overlay empty.
QCoro::Task<CameraDetails> directDetails(CameraConfig camera, QString password, ManagementServices services)
{
    std::unique_ptr<CameraManaging> client = co_await connectForManagement(camera, password, services);
    const DetectedCamera detected = co_await client->detect();
    std::optional<OverlaySettings> overlay;
    try {
        overlay = co_await client->overlay();
    } catch (const std::exception &error) {
        qCDebug(logDeviceManagement) << "no overlay for the details:" << error.what();
    }
    co_return CameraDetails(detected, overlay);
}

} // namespace

// Returns before the close starts. The queued lambda's copy of the shared_ptr is the last owner,
// so the session lives until close() has been called on the main thread.
void closeLater(std::unique_ptr<NVRControlSession> session)
{
    if (!session)
        return;
    // Shared so the queued call can be copied; the call is the session's last owner.
    std::shared_ptr<NVRControlSession> owned(session.release());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [owned] { owned->close(); }, Qt::QueuedConnection);
}

QCoro::Task<std::unique_ptr<CameraManaging>> connectForManagement(CameraConfig camera, QString password,
                                                                  ManagementServices services)
{
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        throw LumoraNVRManagementError::notSupported();
    if (const auto *channel = std::get_if<NVRChannelIndex>(&camera.transport)) {
        // Nothing is sent yet; the client uses the NVR clock from services when one is set.
        co_return std::make_unique<FoscamNVRChannelClock>(camera.host, camera.port, camera.username, password,
                                                          channel->cameraIndex, services.nvr.clock);
    }
    // Transports that are not DirectRTSP keep true, so a Reolink NVR channel probes Reolink first.
    // For a direct camera, a path such as "h264Preview_01_main" puts Reolink first, while
    // "videoMain" or a lower-case "preview_" puts Foscam first.
    bool preferReolink = true;
    if (const auto *direct = std::get_if<DirectRTSP>(&camera.transport))
        preferReolink = direct->mainPath.contains(QLatin1String("Preview_"), Qt::CaseSensitive);
    // The record's port becomes the Foscam hint port.
    co_return co_await CameraManagement::connect(camera.host, camera.port, camera.username, password,
                                                 services.httpFetcher(), services.probeOfPorts(),
                                                 preferReolink, services.probe);
}

QCoro::Task<> renameOnDevice(CameraConfig camera, QString password, QString name, ManagementServices services)
{
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        throw LumoraNVRManagementError::notSupported();
    if (std::holds_alternative<NVRChannelIndex>(camera.transport)) {
        co_await onFoscamNVRChannel(camera, password, services, SessionWork::rename, name, {});
        co_return;
    }
    // A Reolink NVR channel skips the vendor probe and renames by channel number through
    // connectReolink().
    if (const auto *channel = std::get_if<ReolinkNVRChannel>(&camera.transport)) {
        const qint64 number = channel->channel;
        std::unique_ptr<ReolinkCameraAPI> client = co_await reolinkOf(camera, password, services);
        co_await client->renameChannel(number, name);
        co_return;
    }
    std::unique_ptr<CameraManaging> client = co_await connectForManagement(camera, password, services);
    co_await client->rename(name);
}

QCoro::Task<> applyOverlay(CameraConfig camera, QString password, OverlaySettings settings,
                           ManagementServices services)
{
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        throw LumoraNVRManagementError::notSupported();
    if (std::holds_alternative<NVRChannelIndex>(camera.transport)) {
        co_await onFoscamNVRChannel(camera, password, services, SessionWork::overlay, {}, settings);
        co_return;
    }
    // Same dispatch order as renameOnDevice: Lumora refused, then Foscam NVR session, then Reolink
    // NVR channel, then the probe.
    if (const auto *channel = std::get_if<ReolinkNVRChannel>(&camera.transport)) {
        const qint64 number = channel->channel;
        std::unique_ptr<ReolinkCameraAPI> client = co_await reolinkOf(camera, password, services);
        co_await client->setOverlay(settings, number);
        co_return;
    }
    std::unique_ptr<CameraManaging> client = co_await connectForManagement(camera, password, services);
    co_await client->setOverlay(settings);
}

// Unlike the write operations, a Lumora NVR camera is served here, with the password treated as
// its token.
QCoro::Task<CameraDetails> loadDetails(CameraConfig camera, QString password, ManagementServices services)
{
    if (std::holds_alternative<NVRChannelIndex>(camera.transport))
        co_return co_await foscamNVRChannelDetails(std::move(camera), std::move(password),
                                                   std::move(services));
    if (std::holds_alternative<ReolinkNVRChannel>(camera.transport))
        co_return co_await reolinkDetails(std::move(camera), std::move(password), std::move(services));
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        co_return co_await lumoraDetails(std::move(camera), std::move(password), std::move(services));
    co_return co_await directDetails(std::move(camera), std::move(password), std::move(services));
}

// Each of the three queries has its own try, so a failure is logged and the later queries still
// run.
QCoro::Task<CameraDetails> foscamNVRDetails(NVRControlSession *session, int channel)
{
    CameraDetails details;
    details.add(QStringLiteral("Vendor"), QStringLiteral("Foscam NVR"));

    // Nothing the recorder answers (or fails to) ends the table once the session is open.
    try {
        const NVRControlCodec::Response info = co_await session->query(QStringLiteral("getDevInfo"));
        if (succeeded(info)) {
            details.add(QStringLiteral("NVR"), field(info, QStringLiteral("devName")));
            details.add(QStringLiteral("Model"), field(info, QStringLiteral("productType")));
            details.add(QStringLiteral("NVR firmware"), field(info, QStringLiteral("firmwareVersion")));
            details.add(QStringLiteral("NVR system"), field(info, QStringLiteral("hardwareVersion")));
        }
    } catch (const std::exception &error) {
        qCDebug(logDeviceManagement) << "Foscam NVR getDevInfo failed:" << error.what();
    }

    try {
        const NVRControlCodec::Response info = co_await session->cameraInfo(channel);
        if (succeeded(info)) {
            // Widened before adding 1 so that a channel of INT_MAX cannot overflow. Channel 0
            // shows as "Channel 1".
            details.add(QStringLiteral("Channel"), QString::number(qint64(channel) + 1));
            details.add(QStringLiteral("Camera name"), field(info, QStringLiteral("devName")));
            const std::optional<QString> address = field(info, QStringLiteral("ipAddr"));
            if (address && !address->isEmpty()) {
                const std::optional<QString> httpPort = field(info, QStringLiteral("httpPort"));
                // A present ipAddr with port 8080 becomes "ipAddr:8080"; without httpPort the bare
                // address is shown.
                details.add(QStringLiteral("Camera address"),
                            httpPort ? *address + u':' + *httpPort : *address);
            }
            details.add(QStringLiteral("MAC"), field(info, QStringLiteral("devMac")));
            const std::optional<QString> appver = field(info, QStringLiteral("appver"));
            // 1.1.1.1 is what a recorder reports for a camera whose firmware it does not know.
            if (appver && *appver != QLatin1String("1.1.1.1")) {
                const std::optional<QString> sysver = field(info, QStringLiteral("sysver"));
                details.add(QStringLiteral("Camera firmware"),
                            sysver ? *appver + QStringLiteral(" · system ") + *sysver : *appver);
            }
            // Only a status of exactly "1" reads Online; a missing or different value reads
            // Offline.
            details.add(QStringLiteral("Status"),
                        field(info, QStringLiteral("status")) == QLatin1String("1")
                            ? QStringLiteral("Online")
                            : QStringLiteral("Offline"));
        }
    } catch (const std::exception &error) {
        qCDebug(logDeviceManagement) << "Foscam NVR getIPCList failed:" << error.what();
    }

    try {
        details.overlay = co_await session->overlay(channel);
    } catch (const std::exception &error) {
        qCDebug(logDeviceManagement) << "Foscam NVR overlay read failed:" << error.what();
    }
    co_return details;
}

// When no discovered channel has this index, only the Vendor, NVR, Model and Firmware rows are
// returned.
CameraDetails reolinkNVRDetails(const ReolinkNVRDiscovery &discovery, qint64 channel)
{
    CameraDetails details;
    details.add(QStringLiteral("Vendor"), QStringLiteral("Reolink NVR"));
    details.add(QStringLiteral("NVR"), discovery.name);
    details.add(QStringLiteral("Model"), discovery.model);
    details.add(QStringLiteral("Firmware"), discovery.firmware);
    const auto found
        = std::find_if(discovery.channels.cbegin(), discovery.channels.cend(),
                       [&](const ReolinkNVRDiscovery::Channel &c) { return c.index == channel; });
    if (found == discovery.channels.cend())
        return details;
    details.add(QStringLiteral("Channel"),
                QString::number(found->index + 1) + QStringLiteral(" · ") + found->name);
    details.add(QStringLiteral("Status"),
                found->online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    // Example: "Main: 2560x1440" gives the row "Main stream" = "2560x1440". "a:b:c" splits once
    // into "a" and "b:c". For ":x:y" the empty first piece is skipped, so the split happens at the
    // second colon, giving "x" and "y". A line with no colon gives one piece and is skipped.
    for (const QString &line : found->streamSummary) {
        // At most one split at ":", empty pieces left out without using the split up.
        QStringList pieces;
        qsizetype start = 0;
        for (qsizetype i = 0; i < line.size() && pieces.isEmpty(); ++i) {
            if (line[i] != u':')
                continue;
            const QString piece = line.mid(start, i - start);
            if (!piece.isEmpty())
                pieces.append(piece);
            start = i + 1;
        }
        const QString rest = line.mid(start);
        if (!rest.isEmpty())
            pieces.append(rest);
        if (pieces.size() != 2)
            continue;
        const QString value = pieces[1].trimmed();
        if (!value.isEmpty())
            details.rows.append({ pieces[0].trimmed() + QStringLiteral(" stream"), value });
    }
    return details;
}

CameraDetails lumoraNVRDetails(const LumoraNVRChannel &channel, const LumoraNVRAPI::Info &info,
                               const std::optional<LumoraNVRAPI::Camera> &camera)
{
    CameraDetails details;
    details.add(QStringLiteral("Vendor"), QStringLiteral("Lumora-NVR"));
    details.add(QStringLiteral("NVR version"), info.version);
    details.add(QStringLiteral("NVR camera"), channel.cameraID);
    details.add(QStringLiteral("Certificate"), channel.fingerprint);
    if (!camera)
        return details;
    details.add(QStringLiteral("Camera name"), camera->name);
    // An unknown vendor key is left out, so the model text stands alone. With neither a known
    // vendor nor a model, the row is an empty string.
    static const QHash<QString, QString> vendorNames {
        { QStringLiteral("foscam"), QStringLiteral("Foscam") },
        { QStringLiteral("reolink"), QStringLiteral("Reolink") },
        { QStringLiteral("onvif"), QStringLiteral("ONVIF") },
    };
    QStringList model;
    if (const auto vendor = vendorNames.constFind(camera->vendor); vendor != vendorNames.cend())
        model.append(*vendor);
    if (!camera->model.isEmpty())
        model.append(camera->model);
    details.add(QStringLiteral("Camera model"), model.join(u' '));
    // Disabled takes precedence over any reported state; otherwise a non-empty state is shown with
    // its first letter upper-cased.
    if (!camera->enabled) {
        details.add(QStringLiteral("Status"), QStringLiteral("Disabled"));
    } else if (camera->state && !camera->state->isEmpty()) {
        QString state = *camera->state;
        state[0] = state[0].toUpper();
        details.add(QStringLiteral("Status"), state);
    }
    if (!camera->codecs.isEmpty())
        details.add(QStringLiteral("Codecs"), camera->codecs.join(QStringLiteral(", ")));
    details.add(QStringLiteral("Streams"),
                camera->hasSubStream ? QStringLiteral("main, sub") : QStringLiteral("main"));
    return details;
}

// Keeps the input order.
QList<CameraConfig> directCameras(const QList<CameraConfig> &cameras)
{
    QList<CameraConfig> direct;
    for (const CameraConfig &camera : cameras) {
        if (std::holds_alternative<DirectRTSP>(camera.transport))
            direct.append(camera);
    }
    return direct;
}

// Builds the list in three passes. Direct cameras come first, with no subtitle. Foscam NVR
// channels follow, subtitled with the host and the index plus 1. Last comes one Reolink NVR line
// per host, carrying the first camera seen on that host. Hosts are compared as exact text, so
// "NVR.local" and "nvr.local" give two lines.
QList<ClockSyncTarget> clockSyncTargets(const QList<CameraConfig> &cameras)
{
    QList<ClockSyncTarget> targets;
    for (const CameraConfig &camera : cameras) {
        if (std::holds_alternative<DirectRTSP>(camera.transport))
            targets.append({ camera.name, std::nullopt, camera });
    }
    for (const CameraConfig &camera : cameras) {
        if (const auto *channel = std::get_if<NVRChannelIndex>(&camera.transport)) {
            targets.append({ camera.name,
                             QStringLiteral("Foscam NVR ") + camera.host + QStringLiteral(" · channel ")
                                 + QString::number(qint64(channel->cameraIndex) + 1),
                             camera });
        }
    }
    QSet<QString> hosts;
    for (const CameraConfig &camera : cameras) {
        if (!std::holds_alternative<ReolinkNVRChannel>(camera.transport) || hosts.contains(camera.host))
            continue;
        hosts.insert(camera.host);
        targets.append({ QStringLiteral("Reolink NVR"), camera.host, camera });
    }
    return targets;
}

} // namespace DeviceManagement

} // namespace daze
