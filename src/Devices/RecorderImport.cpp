/*
 * Carries out the network side of adding three kinds of recorder: a channel walk over a Foscam NVR
 * control session, a Lumora NVR sign-in and discovery followed by device token creation, and the
 * camera record for one Reolink NVR channel. The Foscam path opens a session, walks its channels,
 * and hands the session to DeviceManagement::closeLater whether or not the walk failed, rethrowing
 * the failure afterwards. Lumora discovery leaves its sign-in session open and carries the token
 * in the returned discovery, so createLumoraDeviceToken must come after it and is what signs that
 * session out. Services supplied by the caller replace the shared defaults for the control session
 * and the Lumora transport.
 */
#include "Devices/RecorderImport.h"

#include "Net/CertificateFingerprint.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/NVR/NVRControlSession.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace daze {

Q_LOGGING_CATEGORY(logRecorderImport, "com.lumora.daze.devices.import")

namespace RecorderImport {

namespace {

// Starts from the shared context, and each service that is set replaces only its own default;
// unset ones keep the shared value.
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

// The walk over the channels, the session open and closed by the caller.
QCoro::Task<FoscamNVRDiscovery> walkChannels(NVRControlSession *session)
{
    const NVRControlQuerying::SeriesSummary summary = co_await session->enumerateCameras();
    FoscamNVRDiscovery discovery;
    // The count is the recorder's 32-bit number; only channels 0-31 can be asked about. What
    // is skipped is counted among those asked: a recorder announcing billions of channels does
    // not have them.
    const qint64 walked = std::min<qint64>(summary.count, kMaxFoscamNVRChannels);
    // Example: a count of 40 asks channels 0 to 31, and a count of 5 asks 0 to 4; a count of 0
    // asks nothing and returns an empty discovery.
    for (int i = 0; i < walked; ++i) {
        NVRControlCodec::Response answer;
        try {
            answer = co_await session->cameraInfo(i);
        } catch (const std::exception &error) {
            qCDebug(logRecorderImport) << "Foscam NVR channel" << i << "not readable:" << error.what();
            ++discovery.skippedDisabled;
            continue;
        }
        const auto enabled = answer.fields.constFind(QStringLiteral("isEnable"));
        // A channel is listed only when its result is present and 0 and isEnable is exactly "1";
        // any other value, such as "true", counts it as skipped.
        if (!answer.result || *answer.result != 0 || enabled == answer.fields.cend()
            || *enabled != QLatin1String("1")) {
            ++discovery.skippedDisabled;
            continue;
        }
        const QString name = answer.fields.value(QStringLiteral("devName"));
        // An empty devName on channel 3 gives "NVR Camera 3".
        discovery.channels.append(
            { i, name.isEmpty() ? QStringLiteral("NVR Camera ") + QString::number(i) : name, false });
    }
    co_return discovery;
}

} // namespace

LumoraNVRAPI lumoraClient(const QString &host, quint16 httpsPort, std::optional<QString> token,
                          const QString &fingerprint, const ManagementServices &services)
{
    // With a transport supplied, the fingerprint is not passed to the client at all.
    if (services.lumoraTransport)
        return LumoraNVRAPI(host, httpsPort, std::move(token), services.lumoraTransport);
    return LumoraNVRAPI(host, httpsPort, std::move(token), CertificateFingerprint::normalized(fingerprint));
}

QCoro::Task<FoscamNVRDiscovery> discoverFoscamNVR(QString host, quint16 port, QString username,
                                                  QString password, ManagementServices services)
{
    std::unique_ptr<NVRControlSession> session
        = co_await NVRControlSession::open(host, port, username, password, openContext(services));
    // The failure is held instead of escaping, so the session reaches closeLater on the error path
    // as well as on success.
    std::exception_ptr failure;
    FoscamNVRDiscovery discovery;
    try {
        discovery = co_await walkChannels(session.get());
    } catch (...) {
        failure = std::current_exception();
    }
    DeviceManagement::closeLater(std::move(session));
    if (failure)
        std::rethrow_exception(failure);
    co_return discovery;
}

QCoro::Task<LumoraNVRDiscovery> discoverLumoraNVR(QString host, quint16 httpsPort, QString fingerprint,
                                                  QString username, QString password,
                                                  ManagementServices services)
{
    LumoraNVRAPI client = lumoraClient(host, httpsPort, std::nullopt, fingerprint, services);
    // A failed sign-in propagates from here, with no session opened and so nothing to sign out.
    const LumoraNVRAPI::Login login = co_await client.login(username, password);
    // From here on, every call runs in the signed-in session.
    client.token = login.token;

    LumoraNVRDiscovery discovery;
    discovery.host = host;
    discovery.httpsPort = httpsPort;
    discovery.fingerprint = fingerprint;
    discovery.username = login.username;
    discovery.sessionToken = login.token;

    std::exception_ptr failure;
    try {
        // Thrown inside the try so that this session is also signed out.
        if (login.mustChangePassword)
            throw LumoraNVRError::mustChangePassword(QStringLiteral("sign-in"));
        const LumoraNVRAPI::Info info = co_await client.info();
        if (info.tlsFingerprint && !info.tlsFingerprint->isEmpty()
            && CertificateFingerprint::normalized(*info.tlsFingerprint)
                != CertificateFingerprint::normalized(fingerprint))
            throw LumoraNVRError::certificateChanged(QStringLiteral("server information"));
        discovery.rtspsPort = info.rtspsPort;
        discovery.version = info.version.value_or(QString());
        discovery.cameras = co_await client.cameras();
    } catch (...) {
        failure = std::current_exception();
    }
    // The sign-out is awaited outside the handler because C++ does not allow co_await inside a
    // catch block.
    if (failure) {
        // Past the sign-in every failure ends the session it opened.
        co_await client.logout();
        std::rethrow_exception(failure);
    }
    co_return discovery;
}

QCoro::Task<QString> createLumoraDeviceToken(LumoraNVRDiscovery discovery, ManagementServices services)
{
    const LumoraNVRAPI client = lumoraClient(discovery.host, discovery.httpsPort, discovery.sessionToken,
                                             discovery.fingerprint, services);
    const QString token = co_await client.createToken(LumoraNVRAPI::deviceTokenName());
    co_await client.logout();
    co_return token;
}

CameraConfig reolinkChannelCamera(const QString &host, const QString &username,
                                  const ReolinkNVRDiscovery &discovery,
                                  const ReolinkNVRDiscovery::Channel &channel)
{
    // Name fallback: the channel name, else the recorder name, else "Reolink", then the 1-based
    // channel number. For example, index 0 named "Front" gives "Front 1".
    QString base = channel.name;
    if (base.isEmpty())
        base = discovery.name.isEmpty() ? QStringLiteral("Reolink") : discovery.name;
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = base + u' ' + QString::number(channel.index + 1);
    camera.host = host;
    camera.port = discovery.rtspPort;
    camera.username = username;
    const int index = int(channel.index);
    // Main and sub preview paths come from each stream's codec, with the flag true for main and
    // false for sub.
    camera.transport = ReolinkNVRChannel {
        index,
        channel.uid,
        ReolinkNVRChannel::previewPath(index, channel.mainCodec, true),
        ReolinkNVRChannel::previewPath(index, channel.subCodec, false),
        discovery.mediaPort,
    };
    camera.useTLS = false;
    return camera;
}

} // namespace RecorderImport

} // namespace daze
