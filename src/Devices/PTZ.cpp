/*
 * Picks and opens the control driver that fits a camera's transport, and probes a list of cameras
 * for what each offers. connect dispatches on the transport variant, with the direct camera as the
 * catch-all: ONVIF when a port is configured, else the vendor probe with ONVIF as fallback. probe
 * sorts cameras into recorder groups and lone cameras, then awaits each one in turn, and each
 * helper writes into one result hash passed by pointer. After a Foscam NVR's session is closed,
 * directTalkRoute looks for a straight way to the camera behind each channel, and
 * mayReceiveRecorderLogin limits where the recorder's password may go.
 */
#include "Devices/PTZ.h"

#include "Base/Clock.h"
#include "Devices/FoscamNVRPTZ.h"
#include "Devices/FoscamPTZ.h"
#include "Devices/LumoraNVRPTZ.h"
#include "Devices/ONVIFPTZ.h"
#include "Devices/ReolinkPTZ.h"
#include "Model/CameraManagementError.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Foscam/FoscamDirectTalk.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/NVR/NVRControlCodec.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QHostAddress>
#include <QLoggingCategory>

#include <exception>

namespace daze {

namespace {

// Every probe failure is logged here at debug level and otherwise dropped, so the probe as a whole
// does not fail on one camera.
Q_LOGGING_CATEGORY(logPTZ, "com.lumora.daze.ptz")

bool worthKeeping(const PTZFeatures &features)
{
    // A route alone would not count, but probeFoscamNVR always sets talk together with directTalk,
    // so a routed channel is kept.
    return features.panTilt || features.zoom || features.focus || features.settings || features.talk;
}

// These four helpers take the caller's service when one is set and the application's default
// otherwise, so a default-constructed PTZServices reaches the real network.
HTTPFetching &fetcherOf(const PTZServices &services)
{
    return services.fetcher ? *services.fetcher : URLSessionFetcher::shared();
}

Clock &clockOf(const PTZServices &services)
{
    return services.clock ? *services.clock : Clock::system();
}

PortProbe portProbeOf(const PTZServices &services)
{
    return services.portProbe ? services.portProbe : defaultPortProbe();
}

void prepareDirectTalk(const PTZServices &services)
{
    // Called once for each camera that gains talk, so a recorder with several routed channels
    // calls it several times.
    if (services.prepareDirectTalk)
        services.prepareDirectTalk();
    else
        FoscamDirectTalk::prepare();
}

// Which network an address belongs to, as far as the route search cares.
enum class Reach {
    loopback,
    local, // private, unique-local or link-local
    elsewhere,
};

Reach reachOf(const QHostAddress &ip)
{
    if (ip.isLoopback())
        return Reach::loopback;
    bool isV4 = false;
    const quint32 v4 = ip.toIPv4Address(&isV4); // IPv4-mapped IPv6 too
    if (isV4) {
        // The prefix is compared after shifting off the host bits: 172.20.x.x shifted right by 20
        // gives 172*16+1 = 2753, the same as the right side, while 172.32.x.x gives 2754 and
        // counts as elsewhere.
        const bool local = (v4 >> 24) == 10 // 10.0.0.0/8
            || (v4 >> 20) == ((172u << 4) | 1u) // 172.16.0.0/12
            || (v4 >> 16) == ((192u << 8) | 168u) // 192.168.0.0/16
            || (v4 >> 16) == ((169u << 8) | 254u); // 169.254.0.0/16, link-local
        return local ? Reach::local : Reach::elsewhere;
    }
    const Q_IPV6ADDR v6 = ip.toIPv6Address();
    // Masking with 0xfe makes both fc and fd match; fe80::/10 needs fe, and a second byte whose
    // top two bits are 10, which covers 0x80 to 0xbf.
    const bool local = (v6[0] & 0xfe) == 0xfc // fc00::/7, unique local
        || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80); // fe80::/10, link-local
    return local ? Reach::local : Reach::elsewhere;
}

QString cameraName(const CameraConfig &camera)
{
    // Logs name the camera by its UUID without braces, not by any user-chosen text.
    return camera.id.toString(QUuid::WithoutBraces);
}

QString failureText(const std::exception_ptr &failure)
{
    // Rethrowing is the only way to read an exception_ptr. An Error gives its logText, any other
    // std::exception its what(), and anything else a fixed text. The only caller passes a pointer
    // set only when features() threw, so the pointer is never null here.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Channels that sign in to one recorder with one login are probed together.
struct NVRKey
{
    // The password is not part of the key: a group signs in with the password stored for its first
    // camera.
    QString host;
    quint16 port = 0;
    QString username;
    bool operator==(const NVRKey &) const = default;
};

struct Group
{
    NVRKey key;
    QList<CameraConfig> cameras;
};

void addToGroup(QList<Group> &groups, const CameraConfig &camera)
{
    const NVRKey key { camera.host, camera.port, camera.username };
    // A linear search keeps the groups in order of first appearance, and the cameras in each group
    // in list order.
    for (Group &group : groups) {
        if (group.key == key) {
            group.cameras.append(camera);
            return;
        }
    }
    groups.append(Group { key, { camera } });
}

QCoro::Task<std::shared_ptr<PTZControlling>>
openONVIF(CameraConfig camera, QString password, std::optional<QList<quint16>> ports, PTZServices services)
{
    // `ports` is either a one-port list from the configuration or services.onvifSearchPorts, where
    // nullopt leaves the search to ONVIFPTZ::open.
    co_return co_await ONVIFPTZ::open(camera.host, std::move(ports), camera.username, std::move(password),
                                      fetcherOf(services), clockOf(services));
}

QCoro::Task<std::shared_ptr<PTZControlling>> connectDirect(CameraConfig camera, QString password,
                                                           PTZServices services)
{
    // No vendor probe and no fallback here, so an ONVIF failure on the configured port reaches the
    // caller.
    if (camera.onvifPort) {
        // ONVIF only: a configured ONVIF port says how the user wants the camera driven.
        QList<quint16> port;
        port.append(*camera.onvifPort);
        co_return co_await openONVIF(camera, password, port, services);
    }

    // std::get throws std::bad_variant_access for any other alternative. connect reaches this
    // point only after the three recorder transports are ruled out.
    const auto &direct = std::get<DirectRTSP>(camera.transport);
    // A main path containing "Preview_" makes the vendor probe try Reolink first.
    const bool preferReolink = direct.mainPath.contains(QStringLiteral("Preview_"));
    std::unique_ptr<CameraManaging> client;
    // On failure, client stays null, so both casts below yield null and ONVIF decides.
    try {
        client = co_await CameraManagement::connect(camera.host, camera.port, camera.username, password,
                                                    fetcherOf(services), portProbeOf(services), preferReolink,
                                                    services.management);
    } catch (const std::exception &failure) {
        // No vendor API answered: ONVIF decides.
        qCDebug(logPTZ).noquote() << cameraName(camera) << "no vendor API:" << failure.what();
    }
    if (auto *foscam = dynamic_cast<FoscamCameraAPI *>(client.get()))
        co_return std::make_shared<FoscamPTZ>(*foscam);
    if (auto *reolink = dynamic_cast<ReolinkCameraAPI *>(client.get())) {
        // release hands the object over from the base-typed unique_ptr to a shared_ptr of the
        // derived type, so only the shared_ptr deletes it. A direct Reolink camera is addressed as
        // its own channel 0.
        client.release();
        co_return co_await ReolinkPTZ::open(std::shared_ptr<ReolinkCameraAPI>(reolink), 0, camera.username);
    }
    // Any other vendor client, or none, falls through to ONVIF; its failure reaches the caller.
    co_return co_await openONVIF(camera, password, services.onvifSearchPorts, services);
}

QCoro::Task<std::shared_ptr<PTZControlling>> connectFoscamNVR(CameraConfig camera, QString password)
{
    const int index = std::get<NVRChannelIndex>(camera.transport).cameraIndex;
    std::unique_ptr<NVRControlSession> session
        = co_await NVRControlSession::open(camera.host, camera.port, camera.username, password);
    co_return std::make_shared<FoscamNVRPTZ>(camera.host, camera.port, camera.username, password, index,
                                             std::move(session));
}

QCoro::Task<std::shared_ptr<PTZControlling>> connectReolinkNVR(CameraConfig camera, QString password,
                                                               PTZServices services)
{
    const int channel = std::get<ReolinkNVRChannel>(camera.transport).channel;
    std::unique_ptr<ReolinkCameraAPI> api = co_await CameraManagement::connectReolink(
        camera.host, camera.username, password, fetcherOf(services), services.management);
    co_return co_await ReolinkPTZ::open(std::shared_ptr<ReolinkCameraAPI>(std::move(api)), channel,
                                        camera.username);
}

// Every channel of one Foscam NVR over one session; the camera-list entries of those that
// answered go to the route search after the session is closed.
QCoro::Task<> probeFoscamNVR(Group group, QHash<QUuid, QString> passwords, QList<CameraConfig> direct,
                             PTZServices services, QHash<QUuid, PTZFeatures> *result)
{
    // Only the first channel's password is looked up: without it, the whole recorder is skipped
    // even when later channels have one.
    const auto stored = passwords.constFind(group.cameras.first().id);
    if (stored == passwords.constEnd())
        co_return;
    const QString password = *stored;
    std::unique_ptr<NVRControlSession> session;
    try {
        session
            = co_await NVRControlSession::open(group.key.host, group.key.port, group.key.username, password);
    } catch (const std::exception &failure) {
        // A failed session leaves every channel of this recorder out of the result.
        qCDebug(logPTZ).noquote() << "Foscam NVR" << group.key.host << "not probed:" << failure.what();
        co_return;
    }
    QHash<QUuid, QMap<QString, QString>> entries;
    for (const CameraConfig &camera : std::as_const(group.cameras)) {
        const int index = std::get<NVRChannelIndex>(camera.transport).cameraIndex;
        PTZFeatures features;
        try {
            features = co_await FoscamNVRPTZ::features(session.get(), index);
        } catch (const std::exception &failure) {
            qCDebug(logPTZ).noquote() << cameraName(camera) << "no abilities:" << failure.what();
            // A channel whose abilities fail is left out of the result entirely, and its
            // camera-list entry is never asked for.
            continue;
        }
        try {
            const NVRControlCodec::Response entry
                = co_await session->query(QStringLiteral("getIPCList&chnnl=") + QString::number(index));
            // Only entries with result 0 are kept for the route search. A failed or refused query
            // still leaves the channel's features recorded below.
            if (entry.result == 0)
                entries.insert(camera.id, entry.fields);
        } catch (const std::exception &failure) {
            qCDebug(logPTZ).noquote() << cameraName(camera) << "no camera-list entry:" << failure.what();
        }
        result->insert(camera.id, features);
    }
    // The recorder's own address decides which camera addresses may receive its login; for a
    // host name it is the one the connection reached.
    const QHostAddress recorderPeer = session->peerAddress();
    // The session is closed before any camera is contacted, so it is not held open during the
    // route search.
    session->close();
    session.reset();

    for (const CameraConfig &camera : std::as_const(group.cameras)) {
        const auto entry = entries.constFind(camera.id);
        if (entry == entries.constEnd())
            continue;
        const std::optional<DirectTalkRoute> route = co_await PTZ::directTalkRoute(
            *entry, camera, password, direct, passwords, recorderPeer, services);
        if (!route)
            continue;
        // An entry exists only for a channel whose features were inserted above, so value()
        // returns those stored features rather than a default.
        PTZFeatures features = result->value(camera.id);
        features.talk = true;
        features.directTalk = route;
        result->insert(camera.id, features);
        prepareDirectTalk(services);
    }
}

QCoro::Task<> probeReolinkNVR(Group group, QHash<QUuid, QString> passwords, PTZServices services,
                              QHash<QUuid, PTZFeatures> *result)
{
    const auto stored = passwords.constFind(group.cameras.first().id);
    if (stored == passwords.constEnd())
        co_return;
    // Keyed by the recorder's channel number, which is matched against each camera's
    // ReolinkNVRChannel::channel below.
    QMap<qint64, PTZFeatures> channels;
    try {
        std::unique_ptr<ReolinkCameraAPI> api = co_await CameraManagement::connectReolink(
            group.key.host, group.key.username, *stored, fetcherOf(services), services.management);
        // The client signs in for this one query and out again when it ends.
        channels = co_await api->ptzFeatures(group.key.username);
    } catch (const std::exception &failure) {
        qCDebug(logPTZ).noquote() << "Reolink NVR" << group.key.host << "not probed:" << failure.what();
        co_return;
    }
    for (const CameraConfig &camera : std::as_const(group.cameras)) {
        const qint64 channel = std::get<ReolinkNVRChannel>(camera.transport).channel;
        const auto features = channels.constFind(channel);
        // A channel missing from the recorder's answer stays out of the result.
        if (features != channels.constEnd())
            result->insert(camera.id, *features);
    }
}

QCoro::Task<> probeLumora(CameraConfig camera, QString token, QHash<QUuid, PTZFeatures> *result)
{
    const auto &channel = std::get<LumoraNVRChannel>(camera.transport);
    try {
        // The token is the Lumora server's device token, taken from the password map, and the
        // fingerprint pins the HTTPS connection.
        const LumoraNVRAPI api(camera.host, channel.httpsPort, token, channel.fingerprint);
        const QString cameraID = channel.cameraID;
        const LumoraNVRAPI::Controls controls = co_await api.controls(cameraID);
        result->insert(camera.id, controls.features);
    } catch (const std::exception &failure) {
        // The camera simply offers nothing until a later probe reaches it.
        qCDebug(logPTZ).noquote() << cameraName(camera) << "no controls:" << failure.what();
    }
}

QCoro::Task<> probeDirect(CameraConfig camera, QString password, PTZServices services,
                          QHash<QUuid, PTZFeatures> *result)
{
    std::shared_ptr<PTZControlling> driver;
    try {
        // The same selection as the control window, so a direct camera is probed with the driver
        // it would be driven by.
        driver = co_await PTZ::connect(camera, password, services);
    } catch (const std::exception &failure) {
        qCDebug(logPTZ).noquote() << cameraName(camera) << "no driver:" << failure.what();
        co_return;
    }
    std::optional<PTZFeatures> features;
    std::exception_ptr failure;
    // The failure is kept instead of handled in place, so control always reaches the close below,
    // whether features() succeeded or not.
    try {
        features = co_await driver->features();
    } catch (...) {
        failure = std::current_exception();
    }
    if (features) {
        // Talk survives only for a FoscamPTZ driver; for it, direct talk is prepared when the
        // camera offers talk.
        if (dynamic_cast<FoscamPTZ *>(driver.get())) {
            if (features->talk)
                prepareDirectTalk(services);
        } else {
            // Talk to other direct cameras goes another way; the probe offers it for none.
            features->talk = false;
        }
        result->insert(camera.id, *features);
    } else {
        qCDebug(logPTZ).noquote() << cameraName(camera) << "no features:" << failureText(failure);
    }
    // Each probed driver is closed before the next camera is opened.
    co_await driver->close();
}

} // namespace

QCoro::Task<std::shared_ptr<PTZControlling>> PTZ::connect(CameraConfig camera, QString password,
                                                          PTZServices services)
{
    // The three recorder transports are checked first; anything else is treated as a direct
    // camera.
    if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
        co_return co_await LumoraNVRPTZ::open(std::move(camera), std::move(password));
    if (std::holds_alternative<NVRChannelIndex>(camera.transport))
        co_return co_await connectFoscamNVR(std::move(camera), std::move(password));
    if (std::holds_alternative<ReolinkNVRChannel>(camera.transport))
        co_return co_await connectReolinkNVR(std::move(camera), std::move(password), std::move(services));
    co_return co_await connectDirect(std::move(camera), std::move(password), std::move(services));
}

bool PTZ::mayReceiveRecorderLogin(const QString &address, const QString &recorderHost,
                                  const QHostAddress &recorderPeer)
{
    QHostAddress ip;
    // Host names fail setAddress and are refused, as are addresses with a scope such as %en0.
    if (!ip.setAddress(address) || address.contains(u'%'))
        return false;
    const Reach camera = reachOf(ip);
    // A public camera address never receives the recorder's login.
    if (camera == Reach::elsewhere)
        return false;
    // A camera address the recorder reports means something only on the recorder's own network:
    // a recorder reached over the internet (or a tunnel to loopback) reports its site's private
    // addresses, which on the user's network are other devices.
    QHostAddress recorder;
    // A literal recorder host is used as it stands, and a host name falls back to the peer
    // address. A null peer refuses the login. Example: a private camera address with a recorder
    // reached at a public address gives local against elsewhere, so false; a loopback camera with
    // a loopback recorder gives true.
    if (!recorder.setAddress(recorderHost))
        recorder = recorderPeer;
    return !recorder.isNull() && reachOf(recorder) == camera;
}

std::optional<quint16> PTZ::routePort(const QMap<QString, QString> &entry)
{
    const auto text = entry.constFind(QStringLiteral("httpPort"));
    // A missing "httpPort" means 88.
    if (text == entry.constEnd())
        return 88;
    const std::optional<std::int64_t> value = NVRControlCodec::readNumber(*text);
    // "554" gives 554, while "70000", a negative number, or text that readNumber cannot read gives
    // nothing and ends the route search.
    if (!value || *value < 0 || *value > 65535)
        return std::nullopt;
    return quint16(*value);
}

QCoro::Task<std::optional<DirectTalkRoute>>
PTZ::directTalkRoute(QMap<QString, QString> entry, CameraConfig channel, QString password,
                     QList<CameraConfig> direct, QHash<QUuid, QString> passwords, QHostAddress recorderPeer,
                     PTZServices services)
{
    // A missing status reads as the empty string, so it counts as offline.
    if (entry.value(QStringLiteral("status")) != QStringLiteral("1"))
        co_return std::nullopt;
    const QString address = entry.value(QStringLiteral("ipAddr"));
    if (address.isEmpty())
        co_return std::nullopt;
    const std::optional<quint16> port = routePort(entry);
    if (!port)
        co_return std::nullopt;

    struct Login
    {
        QString username;
        QUuid credentialsOf;
    };
    QList<Login> logins;
    // Exact text match on the host: a direct camera with the same address and a user name offers
    // its own login and stored password.
    for (const CameraConfig &camera : std::as_const(direct)) {
        if (camera.host == address && !camera.username.isEmpty())
            logins.append(Login { camera.username, camera.id });
    }
    // The channel's password goes with both the channel's user name and the entry's differing
    // "userName", but only to an address allowed by mayReceiveRecorderLogin.
    if (mayReceiveRecorderLogin(address, channel.host, recorderPeer)) {
        logins.append(Login { channel.username, channel.id });
        const QString listed = entry.value(QStringLiteral("userName"));
        if (!listed.isEmpty() && listed != channel.username)
            logins.append(Login { listed, channel.id });
    }
    if (logins.isEmpty())
        co_return std::nullopt;

    // The port is probed once, before any login, so a closed port costs no HTTP request.
    const PortProbe isOpen = portProbeOf(services);
    if (!co_await isOpen(address, *port))
        co_return std::nullopt;

    for (const Login &login : std::as_const(logins)) {
        QString secret;
        if (login.credentialsOf == channel.id) {
            secret = password;
        } else {
            // A direct camera without a stored password is skipped, and the next login is tried.
            const auto stored = passwords.constFind(login.credentialsOf);
            if (stored == passwords.constEnd())
                continue;
            secret = *stored;
        }
        FoscamCameraAPI api(address, *port, login.username, secret, fetcherOf(services), isOpen);
        try {
            // Both commands must succeed, and the volume reply must carry "volume". A reply
            // without it moves on to the next login, just as a refused one does.
            co_await api.command(QStringLiteral("getDevInfo"));
            const FoscamFields volume = co_await api.command(QStringLiteral("getAudioVolume"));
            if (!volume.contains(QStringLiteral("volume")))
                continue;
        } catch (const std::exception &failure) {
            qCDebug(logPTZ).noquote()
                << cameraName(channel) << "direct login refused at" << address << ":" << failure.what();
            continue;
        }
        // The route names whose credentials answered by UUID; it does not carry the password
        // itself.
        co_return DirectTalkRoute { address, *port, login.username, login.credentialsOf };
    }
    co_return std::nullopt;
}

QCoro::Task<QHash<QUuid, PTZFeatures>> PTZ::probe(QList<CameraConfig> cameras,
                                                  QHash<QUuid, QString> passwords, PTZServices services)
{
    QList<Group> foscamNVRs;
    QList<Group> reolinkNVRs;
    QList<CameraConfig> lumora;
    QList<CameraConfig> direct;
    for (const CameraConfig &camera : std::as_const(cameras)) {
        // Foscam and Reolink recorder channels are grouped by host, port and user name. Lumora
        // cameras and direct cameras stay single.
        if (std::holds_alternative<NVRChannelIndex>(camera.transport))
            addToGroup(foscamNVRs, camera);
        else if (std::holds_alternative<ReolinkNVRChannel>(camera.transport))
            addToGroup(reolinkNVRs, camera);
        else if (std::holds_alternative<LumoraNVRChannel>(camera.transport))
            lumora.append(camera);
        else
            direct.append(camera);
    }

    QHash<QUuid, PTZFeatures> result;
    // Everything is awaited in series: Foscam recorders, then Reolink recorders, then Lumora
    // cameras, then direct cameras.
    for (const Group &group : std::as_const(foscamNVRs))
        co_await probeFoscamNVR(group, passwords, direct, services, &result);
    for (const Group &group : std::as_const(reolinkNVRs))
        co_await probeReolinkNVR(group, passwords, services, &result);
    for (const CameraConfig &camera : std::as_const(lumora)) {
        const auto token = passwords.constFind(camera.id);
        // A Lumora camera without a stored token is not contacted.
        if (token != passwords.constEnd())
            co_await probeLumora(camera, *token, &result);
    }
    for (const CameraConfig &camera : std::as_const(direct)) {
        const auto password = passwords.constFind(camera.id);
        // A direct camera needs both a user name and a stored password to be probed.
        if (camera.username.isEmpty() || password == passwords.constEnd())
            continue;
        co_await probeDirect(camera, *password, services, &result);
    }

    // erase returns the next iterator, so entries can be removed while walking the hash.
    for (auto entry = result.begin(); entry != result.end();) {
        if (worthKeeping(entry.value()))
            ++entry;
        else
            entry = result.erase(entry);
    }
    co_return result;
}

} // namespace daze
