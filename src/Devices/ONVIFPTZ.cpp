/*
 * Drives a camera over ONVIF SOAP. open() finds a port whose clock read succeeds, reads the
 * device's services, takes the first media profile with a PTZ configuration, reads that profile's
 * node, and probes the imaging service for continuous focus and an IR-cut filter. The profile
 * token goes into every PTZ request; the node decides features and whether presets are read; the
 * two source tokens gate focus and the day/night setting. Request bodies are built as text with
 * escaped values, replies are read by static parsers, and a process-wide map remembers each host's
 * working port so the next open tries it first.
 */
#include "Devices/ONVIFPTZ.h"

#include "Base/Clock.h"
#include "Model/CameraManagementError.h"
#include "Net/HostName.h"
#include "Protocols/ONVIF/ONVIFError.h"

#include <QHash>
#include <QLocale>
#include <QLoggingCategory>

#include <cmath>

namespace daze {

Q_LOGGING_CATEGORY(logONVIFPTZ, "com.lumora.daze.onvif.ptz")

namespace {

using Service = ONVIFClient::Service;

// Host text as configured -> the port open() last got past the service query on. Main thread
// only; never saved.
QHash<QString, quint16> &knownPorts()
{
    // A function-local static, so it lasts for the process; only forgetRememberedPorts() empties
    // it.
    static QHash<QString, quint16> ports;
    return ports;
}

// Option -> the ONVIF IR-cut mode.
const QList<std::pair<QString, QString>> &irCutModes()
{
    // irCutFilter returns the first option whose mode matches and change() maps an option to its
    // mode, so each option and mode appears once.
    static const QList<std::pair<QString, QString>> modes {
        { QStringLiteral("auto"), QStringLiteral("AUTO") },
        { QStringLiteral("color"), QStringLiteral("ON") },
        { QStringLiteral("blackWhite"), QStringLiteral("OFF") },
    };
    return modes;
}

QString ns(Service service)
{
    return ONVIFClient::namespaceOf(service);
}

// <name>content</name>, or <name/> when there is no content.
QString element(const QString &name, const QString &content = {})
{
    // An empty content, such as an empty escaped value, gives a self-closing element.
    if (content.isEmpty())
        return u'<' + name + QStringLiteral("/>");
    return u'<' + name + u'>' + content + QStringLiteral("</") + name + u'>';
}

// The operation element in its service's namespace.
QString operation(const QString &name, Service service, const QString &content = {})
{
    // The service's namespace is the default xmlns of the operation element, so its unprefixed
    // children belong to that service.
    const QString open = u'<' + name + QStringLiteral(" xmlns=\"") + ns(service) + u'"';
    if (content.isEmpty())
        return open + QStringLiteral("/>");
    return open + u'>' + content + QStringLiteral("</") + name + u'>';
}

QString sourceRequest(const QString &name, const QString &source, const QString &more = {})
{
    // For example, ("Stop", "src1") gives <Stop
    // xmlns="..."><VideoSourceToken>src1</VideoSourceToken></Stop>; `more` follows the source
    // token inside the operation.
    return operation(name, Service::imaging,
                     element(QStringLiteral("VideoSourceToken"), ONVIFXML::escaped(source)) + more);
}

// "0.50", never "-0.00", whatever the locale.
QString twoDecimals(double value)
{
    // QString::number always writes a dot decimal point, whatever the user's locale.
    QString text = QString::number(value, 'f', 2);
    // A small negative that rounds to zero would otherwise print with a sign.
    if (text == QLatin1String("-0.00"))
        text = QStringLiteral("0.00");
    return text;
}

} // namespace

ONVIFPTZ::ONVIFPTZ(std::unique_ptr<ONVIFClient> client, std::optional<Profile> profile,
                   std::optional<Node> node, std::optional<QString> focusSource,
                   std::optional<QString> dayNightSource)
    : m_client(std::move(client))
    , m_profile(std::move(profile))
    , m_node(std::move(node))
    , m_focusSource(std::move(focusSource))
    , m_dayNightSource(std::move(dayNightSource))
{ }

QList<quint16> ONVIFPTZ::candidatePorts(const QString &host, const std::optional<QList<quint16>> &ports)
{
    // An explicit list is used as given, with no remembered or common ports added.
    if (ports)
        return *ports;
    QList<quint16> candidates;
    // The remembered port goes first, then the common ports in their own order; a remembered port
    // that is also common appears once, at the front.
    const auto remembered = knownPorts().constFind(host);
    if (remembered != knownPorts().constEnd())
        candidates.append(*remembered);
    for (quint16 port : ONVIFClient::commonPorts) {
        if (!candidates.contains(port))
            candidates.append(port);
    }
    return candidates;
}

std::optional<quint16> ONVIFPTZ::rememberedPort(const QString &host)
{
    const auto it = knownPorts().constFind(host);
    if (it == knownPorts().constEnd())
        return std::nullopt;
    return *it;
}

void ONVIFPTZ::forgetRememberedPorts()
{
    knownPorts().clear();
}

QCoro::Task<std::shared_ptr<ONVIFPTZ>> ONVIFPTZ::open(QString host, std::optional<QList<quint16>> ports,
                                                      QString username, QString password,
                                                      HTTPFetching &fetcher, Clock &clock)
{
    // Rejected before any port is tried.
    if (!HostName::isAcceptable(host))
        throw ONVIFError::notFound(QStringLiteral("ONVIF open: not a host name or address"));
    const QList<quint16> candidates = candidatePorts(host, ports);
    std::unique_ptr<ONVIFClient> client;
    // Ports are tried in order; the first whose clock read succeeds wins, and any exception moves
    // on to the next.
    for (quint16 port : candidates) {
        auto candidate = std::make_unique<ONVIFClient>(host, port, username, password, fetcher, clock);
        try {
            co_await candidate->readClock();
        } catch (...) {
            qCDebug(logONVIFPTZ).noquote() << "no ONVIF clock on" << host << port;
            continue;
        }
        client = std::move(candidate);
        break;
    }
    // Every candidate failed, or the list was empty.
    if (!client)
        throw ONVIFError::notFound(QStringLiteral("ONVIF open %1: no port answered").arg(host));

    // Read before the port is remembered, so a port where reading services throws is not stored.
    co_await client->readServices();
    knownPorts().insert(host, client->port());

    const ONVIFXML profiles = co_await client->send(
        Service::media, operation(QStringLiteral("GetProfiles"), Service::media), true);
    // Without a PTZ profile the driver still opens: operations that need the profile throw
    // notSupported or return empty.
    const std::optional<Profile> profile = ptzProfile(profiles);

    std::optional<Node> node;
    // GetNode is asked only when the profile names a node; otherwise m_node stays empty and
    // features() reports no PTZ abilities.
    if (profile && profile->nodeToken) {
        const ONVIFXML reply = co_await client->send(
            Service::ptz,
            operation(QStringLiteral("GetNode"), Service::ptz,
                      element(QStringLiteral("NodeToken"), ONVIFXML::escaped(*profile->nodeToken))),
            true);
        node = readNode(reply);
    }

    // Falls back to the first VideoSourceConfiguration anywhere in the profiles answer, which may
    // belong to a profile without PTZ.
    std::optional<QString> source = profile ? profile->videoSource : std::nullopt;
    if (!source) {
        if (const ONVIFXML *configuration = profiles.descendant(u"VideoSourceConfiguration")) {
            if (const ONVIFXML *token = configuration->child(u"SourceToken"))
                source = token->text;
        }
    }

    // What the imaging service offers is optional: a failed probe only leaves it out.
    std::optional<QString> focusSource;
    // The focus probe needs a PTZ profile; the day/night probe below does not.
    if (profile && client->has(Service::imaging) && source) {
        try {
            const ONVIFXML reply = co_await client->send(
                Service::imaging, sourceRequest(QStringLiteral("GetMoveOptions"), *source), true);
            // Any Continuous element in the move options counts as continuous focus.
            if (reply.descendant(u"Continuous"))
                focusSource = source;
        } catch (...) {
            qCDebug(logONVIFPTZ).noquote() << "no focus moves on" << host;
        }
    }
    std::optional<QString> dayNightSource;
    if (client->has(Service::imaging) && source) {
        try {
            const ONVIFXML reply = co_await client->send(
                Service::imaging, sourceRequest(QStringLiteral("GetImagingSettings"), *source), true);
            if (irCutFilter(reply))
                dayNightSource = source;
        } catch (...) {
            qCDebug(logONVIFPTZ).noquote() << "no day/night setting on" << host;
        }
    }
    co_return std::shared_ptr<ONVIFPTZ>(
        new ONVIFPTZ(std::move(client), profile, node, std::move(focusSource), std::move(dayNightSource)));
}

std::optional<ONVIFPTZ::Profile> ONVIFPTZ::ptzProfile(const ONVIFXML &answer)
{
    // Only the first Profiles child that has both a token attribute and a PTZConfiguration is
    // used; later ones are ignored.
    for (const ONVIFXML *candidate : answer.childrenNamed(u"Profiles")) {
        const std::optional<QString> token = candidate->attribute(QStringLiteral("token"));
        const ONVIFXML *configuration = candidate->child(u"PTZConfiguration");
        if (!token || !configuration)
            continue;
        Profile profile { *token, std::nullopt, std::nullopt };
        // A non-empty NodeToken element wins; otherwise the configuration's token attribute, which
        // may itself be absent.
        if (const ONVIFXML *nodeToken = configuration->child(u"NodeToken");
            nodeToken && !nodeToken->text.isEmpty())
            profile.nodeToken = nodeToken->text;
        else
            profile.nodeToken = configuration->attribute(QStringLiteral("token"));
        if (const ONVIFXML *videoSource = candidate->child(u"VideoSourceConfiguration")) {
            if (const ONVIFXML *sourceToken = videoSource->child(u"SourceToken"))
                profile.videoSource = sourceToken->text;
        }
        return profile;
    }
    return std::nullopt;
}

ONVIFPTZ::Node ONVIFPTZ::readNode(const ONVIFXML &answer)
{
    Node node;
    if (const ONVIFXML *spaces = answer.descendant(u"SupportedPTZSpaces")) {
        // Pan/tilt is offered when the continuous velocity space is present at all, zoom only when
        // its URI contains "/ZoomSpaces/".
        node.panTilt = spaces->child(u"ContinuousPanTiltVelocitySpace") != nullptr;
        if (const ONVIFXML *zoom = spaces->child(u"ContinuousZoomVelocitySpace")) {
            if (const ONVIFXML *uri = zoom->child(u"URI"))
                node.zoom = uri->text.contains(QLatin1String("/ZoomSpaces/"));
        }
    }
    // A count that does not parse becomes 0, which turns presets off in features() and presets().
    if (const ONVIFXML *maximum = answer.descendant(u"MaximumNumberOfPresets"))
        node.maxPresets = onvifDecimal(maximum->text).value_or(0);
    return node;
}

QList<PTZPreset> ONVIFPTZ::readPresets(const ONVIFXML &answer)
{
    QList<PTZPreset> presets;
    for (const ONVIFXML *entry : answer.childrenNamed(u"Preset")) {
        const std::optional<QString> token = entry->attribute(QStringLiteral("token"));
        if (!token)
            continue;
        const ONVIFXML *nameElement = entry->child(u"Name");
        const QString name = nameElement ? nameElement->text : QString();
        // An empty name becomes "Preset " plus the token (token "3" gives "Preset 3"); the
        // built-in flag tests the name as the camera sent it.
        presets.append(PTZPreset { *token, name.isEmpty() ? QStringLiteral("Preset ") + *token : name,
                                   PTZPreset::foscamBuiltInNames().contains(name) });
    }
    return presets;
}

std::optional<QString> ONVIFPTZ::irCutFilter(const ONVIFXML &answer)
{
    const ONVIFXML *filter = answer.descendant(u"IrCutFilter");
    if (!filter)
        return std::nullopt;
    // Uppercased so that "Auto" matches "AUTO"; a mode outside the three known ones gives nothing.
    const QString mode = filter->text.toUpper();
    for (const auto &[option, value] : irCutModes()) {
        if (value == mode)
            return option;
    }
    return std::nullopt;
}

QString ONVIFPTZ::velocity(const PTZAction &action, double speed)
{
    // Zoom runs at a fixed half speed whatever `speed` is; focus has no velocity here because
    // start() sends focus to the imaging service instead.
    switch (action.kind()) {
    case PTZAction::Kind::zoomIn:
        return QStringLiteral("<tt:Zoom x=\"0.50\"/>");
    case PTZAction::Kind::zoomOut:
        return QStringLiteral("<tt:Zoom x=\"-0.50\"/>");
    case PTZAction::Kind::focusNear:
    case PTZAction::Kind::focusFar:
        return {};
    case PTZAction::Kind::move:
        break;
    }
    // NaN or anything at or above 1 becomes 1.0 and anything below 0.1 becomes 0.1: speed 0.25
    // moving upLeft gives x="-0.25" y="0.25", speed 0.05 moving right gives x="0.10" y="0.00".
    const double s = std::isnan(speed) || speed >= 1 ? 1.0 : speed < 0.1 ? 0.1 : speed;
    int dx = 0, dy = 0;
    // A move without a direction is treated as up.
    switch (action.direction().value_or(PTZDirection::up)) {
    case PTZDirection::upLeft:
        dx = -1, dy = 1;
        break;
    case PTZDirection::up:
        dy = 1;
        break;
    case PTZDirection::upRight:
        dx = 1, dy = 1;
        break;
    case PTZDirection::left:
        dx = -1;
        break;
    case PTZDirection::right:
        dx = 1;
        break;
    case PTZDirection::downLeft:
        dx = -1, dy = -1;
        break;
    case PTZDirection::down:
        dy = -1;
        break;
    case PTZDirection::downRight:
        dx = 1, dy = -1;
        break;
    }
    return QStringLiteral("<tt:PanTilt x=\"") + twoDecimals(s * dx) + QStringLiteral("\" y=\"")
        + twoDecimals(s * dy) + QStringLiteral("\"/>");
}

QCoro::Task<ONVIFXML> ONVIFPTZ::ptz(QString name, QString inner)
{
    // Each PTZ-service operation carries the profile token first, then its own elements.
    return m_client->send(
        Service::ptz,
        operation(name, Service::ptz,
                  element(QStringLiteral("ProfileToken"), ONVIFXML::escaped(m_profile->token)) + inner),
        true);
}

QCoro::Task<> ONVIFPTZ::focus(double amount)
{
    if (!m_focusSource)
        throw CameraManagementError::notSupported();
    // The shortest text that reads back as the same double, so 0.5 is sent as "0.5".
    const QString speed = QString::number(amount, 'g', QLocale::FloatingPointShortest);
    co_await m_client->send(Service::imaging,
                            sourceRequest(QStringLiteral("Move"), *m_focusSource,
                                          element(QStringLiteral("Focus"),
                                                  element(QStringLiteral("tt:Continuous"),
                                                          element(QStringLiteral("tt:Speed"), speed)))),
                            true);
}

QCoro::Task<PTZFeatures> ONVIFPTZ::features()
{
    PTZFeatures features;
    // With no node every PTZ ability keeps its default, whatever the probes found.
    if (m_node) {
        features.panTilt = m_node->panTilt;
        features.zoom = m_node->zoom;
        features.focus = m_focusSource.has_value();
        features.presets = m_node->maxPresets > 0;
        // Only pan/tilt velocity uses the caller's speed; zoom is fixed.
        features.speed = m_node->panTilt;
    }
    features.settings = m_dayNightSource.has_value();
    co_return features;
}

QCoro::Task<QList<PTZPreset>> ONVIFPTZ::presets()
{
    // Answers empty, with nothing sent, when the node offers no presets.
    if (!m_profile || !m_node || m_node->maxPresets < 1)
        co_return QList<PTZPreset> {};
    const ONVIFXML reply = co_await ptz(QStringLiteral("GetPresets"), QString());
    co_return readPresets(reply);
}

QCoro::Task<> ONVIFPTZ::start(PTZAction action, double speed)
{
    // Focus far is a positive speed and near a negative one; focus() throws notSupported when
    // open() found no continuous focus.
    if (action.kind() == PTZAction::Kind::focusFar || action.kind() == PTZAction::Kind::focusNear) {
        co_await focus(action.kind() == PTZAction::Kind::focusFar ? 0.5 : -0.5);
        co_return;
    }
    if (!m_profile)
        throw CameraManagementError::notSupported();
    co_await ptz(QStringLiteral("ContinuousMove"),
                 element(QStringLiteral("Velocity"), velocity(action, speed)));
}

QCoro::Task<> ONVIFPTZ::stop(PTZAction action)
{
    // Stopping focus with no focus source sends nothing and succeeds, unlike start().
    if (action.kind() == PTZAction::Kind::focusNear || action.kind() == PTZAction::Kind::focusFar) {
        if (m_focusSource)
            co_await m_client->send(Service::imaging, sourceRequest(QStringLiteral("Stop"), *m_focusSource),
                                    true);
        co_return;
    }
    // Without a profile a stop is quietly skipped rather than thrown.
    if (!m_profile)
        co_return;
    // Stops pan/tilt and zoom together, whatever action was running.
    co_await ptz(QStringLiteral("Stop"),
                 element(QStringLiteral("PanTilt"), QStringLiteral("true"))
                     + element(QStringLiteral("Zoom"), QStringLiteral("true")));
}

QCoro::Task<> ONVIFPTZ::goTo(PTZPreset preset)
{
    if (!m_profile)
        throw CameraManagementError::notSupported();
    co_await ptz(QStringLiteral("GotoPreset"),
                 element(QStringLiteral("PresetToken"), ONVIFXML::escaped(preset.id)));
}

QCoro::Task<PTZPreset> ONVIFPTZ::savePreset(QString name, std::optional<PTZPreset> replacing)
{
    if (!m_profile)
        throw CameraManagementError::notSupported();
    // With `replacing` its token is sent so the camera overwrites that preset; without it the
    // camera makes a new one.
    QString inner = element(QStringLiteral("PresetName"), ONVIFXML::escaped(name));
    if (replacing)
        inner += element(QStringLiteral("PresetToken"), ONVIFXML::escaped(replacing->id));
    const ONVIFXML reply = co_await ptz(QStringLiteral("SetPreset"), inner);
    // The id is the reply's PresetToken when present, else the replaced preset's id, else the name
    // itself.
    QString id = name;
    if (const ONVIFXML *token = reply.child(u"PresetToken"))
        id = token->text;
    else if (replacing)
        id = replacing->id;
    // A saved preset is never marked built-in.
    co_return PTZPreset { id, name, false };
}

QCoro::Task<> ONVIFPTZ::deletePreset(PTZPreset preset)
{
    if (!m_profile)
        throw CameraManagementError::notSupported();
    co_await ptz(QStringLiteral("RemovePreset"),
                 element(QStringLiteral("PresetToken"), ONVIFXML::escaped(preset.id)));
}

QCoro::Task<PTZLens> ONVIFPTZ::lens()
{
    // No lens positions are offered.
    co_return PTZLens {};
}

QCoro::Task<> ONVIFPTZ::setLens(PTZLensAxis, int)
{
    // Every call throws notSupported.
    throw CameraManagementError::notSupported();
    co_return;
}

QCoro::Task<QList<CameraSetting>> ONVIFPTZ::settings()
{
    // Empty when open() found no IR-cut filter or when this reply has no readable mode.
    if (!m_dayNightSource)
        co_return QList<CameraSetting> {};
    const ONVIFXML reply = co_await m_client->send(
        Service::imaging, sourceRequest(QStringLiteral("GetImagingSettings"), *m_dayNightSource), true);
    const std::optional<QString> option = irCutFilter(reply);
    if (!option)
        co_return QList<CameraSetting> {};
    co_return QList<CameraSetting> { CameraSetting {
        CameraSettingID::dayNight, CameraSetting::Choice { *option, CameraSetting::Option::dayNight() } } };
}

QCoro::Task<> ONVIFPTZ::change(CameraSettingID setting, CameraSetting::Value value)
{
    const auto *choice = std::get_if<CameraSetting::Choice>(&value);
    // Only a choice value for dayNight is accepted, and only when open() found an IR-cut filter.
    if (setting != CameraSettingID::dayNight || !choice || !m_dayNightSource)
        throw CameraManagementError::notSupported();
    QString mode;
    // An option outside the three known ones leaves `mode` empty and throws below, with nothing
    // sent.
    for (const auto &[option, ircut] : irCutModes()) {
        if (option == choice->current)
            mode = ircut;
    }
    if (mode.isEmpty())
        throw CameraManagementError::notSupported();
    // ForcePersistence asks the device to keep the new mode rather than apply it only until
    // restart.
    co_await m_client->send(
        Service::imaging,
        sourceRequest(
            QStringLiteral("SetImagingSettings"), *m_dayNightSource,
            element(QStringLiteral("ImagingSettings"), element(QStringLiteral("tt:IrCutFilter"), mode))
                + element(QStringLiteral("ForcePersistence"), QStringLiteral("true"))),
        true);
}

QCoro::Task<> ONVIFPTZ::close()
{
    // Nothing to release: the client holds no session that needs ending.
    co_return;
}

} // namespace daze
