/*
 * Backs the sheet that adds a recorder's channels as cameras: a form of vendor, host, port, user
 * and password, then a discovery step for the vendor, a choice of channels and an add step.
 * mainButton derives the single available action from the vendor and from which answer is held
 * (m_foscam, m_reolink, or m_certificate and then m_lumora), and pressMainButton runs that action.
 * The asynchronous steps are coroutines that hold the model through a QPointer, so an answer that
 * arrives after the sheet is gone is dropped. The Lumora steps also capture the m_lumoraInputs
 * counter and discard answers read for an address that has since been edited. Form changes emit
 * changed(), and m_answerGeneration is bumped each time an answer is set or cleared.
 */
#include "UI/Settings/AddNVRModel.h"

#include "App/AppModel.h"
#include "Base/Error.h"
#include "Base/NVRCrypto.h"
#include "Net/HostName.h"
#include "Protocols/NVR/NVRConnectionError.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRLoginCodec.h"
#include "Protocols/NVR/NVRWire.h"
#include "Protocols/Reolink/ReolinkCameraAPI.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>

namespace daze {

namespace {

Q_LOGGING_CATEGORY(logAddNVR, "com.lumora.daze.ui.addnvr")

const QString kDot = QStringLiteral(" \u00B7 ");

QString plural(qint64 count, const QString &word)
{
    // Adds an "s" for every count except exactly 1, so 0 reads as "0 cameras".
    return word + (count == 1 ? QString() : QStringLiteral("s"));
}

// Renders a control error as its kind name plus the code or text it carries, for example
// "loginFailed(code: 5)". foscamFailureText puts this after "ControlError.".
QString controlErrorText(const NVRControlSession::ControlError &error)
{
    using Kind = NVRControlSession::ControlError::Kind;
    const QString code = QString::number(error.code());
    switch (error.kind()) {
    case Kind::loginFailed:
        return QStringLiteral("loginFailed(code: %1)").arg(code);
    case Kind::queryNotInAllowlist:
        return QStringLiteral("queryNotInAllowlist(command: %1)").arg(error.text());
    case Kind::renameNotApplied:
        return QStringLiteral("renameNotApplied");
    case Kind::forwardRejected:
        return QStringLiteral("forwardRejected(status: %1)").arg(code);
    case Kind::cgiLoginFailed:
        return QStringLiteral("cgiLoginFailed");
    case Kind::responseTimedOut:
        return QStringLiteral("responseTimedOut");
    case Kind::invalidSearchRange:
        return QStringLiteral("invalidSearchRange");
    case Kind::invalidChannelName:
        return QStringLiteral("invalidChannelName");
    case Kind::overlayNotApplied:
        return QStringLiteral("overlayNotApplied");
    case Kind::seriesExceededFrameLimit:
        return QStringLiteral("seriesExceededFrameLimit");
    }
    // Reached only for a value outside the enumerators, because each case returns.
    return QStringLiteral("unknown");
}

// Same scheme as controlErrorText: the kind name, plus the command or version value where the kind
// carries one.
QString wireErrorText(const NVRWire::WireError &error)
{
    using Kind = NVRWire::WireError::Kind;
    switch (error.kind()) {
    case Kind::unexpectedKeyExchangeResponse:
        return QStringLiteral("unexpectedKeyExchangeResponse(command: %1)").arg(error.value());
    case Kind::unsupportedProtocolVersion:
        return QStringLiteral("unsupportedProtocolVersion(version: %1)").arg(error.value());
    case Kind::shortSessionKey:
        return QStringLiteral("shortSessionKey");
    case Kind::loginResponseAbsent:
        return QStringLiteral("loginResponseAbsent");
    }
    return QStringLiteral("unknown");
}

// A step's result that came after its sheet closed.
void droppedLate()
{
    qCInfo(logAddNVR) << "the sheet closed before its recorder answered; the answer is dropped";
}

} // namespace

const QString AddNVRModel::kReolinkFooter = QStringLiteral(
    "A camera that is also added directly (by its own address) can be added here too — it then appears "
    "twice, which is useful for recorded playback.");
const QString AddNVRModel::kLumoraFooter = QStringLiteral(
    "The app saves a device token, not your password. It appears in the NVR's web page under Devices, "
    "where it can be revoked. Adding a camera that is already in the list renews its token.");
const QString AddNVRModel::kCertificateNote = QStringLiteral(
    "Nothing has been sent to the NVR yet. The app will only connect to it with this certificate.");

AddNVRModel::AddNVRModel(AppModel &model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{ }

// --- Vendors -----------------------------------------------------------------------------------

QString AddNVRModel::vendorText(Vendor vendor)
{
    switch (vendor) {
    case Vendor::foscam:
        return QStringLiteral("Foscam");
    case Vendor::reolink:
        return QStringLiteral("Reolink");
    case Vendor::lumora:
        return QStringLiteral("Lumora-NVR");
    }
    return {};
}

std::optional<AddNVRModel::Vendor> AddNVRModel::vendorFromText(const QString &text)
{
    for (Vendor vendor : allVendors())
        if (vendorText(vendor) == text)
            return vendor;
    return std::nullopt;
}

QList<AddNVRModel::Vendor> AddNVRModel::allVendors()
{
    return { Vendor::foscam, Vendor::reolink, Vendor::lumora };
}

// --- Form --------------------------------------------------------------------------------------

void AddNVRModel::setVendor(Vendor vendor)
{
    // Choosing the current vendor again keeps the form and any answer. A new vendor sets its
    // default port (empty for Reolink, whose discovery uses no port), drops every answer and
    // choice state, and returns the state to idle.
    if (vendor == m_vendor)
        return;
    m_vendor = vendor;
    switch (vendor) {
    case Vendor::foscam:
        m_port = QStringLiteral("88");
        break;
    case Vendor::reolink:
        m_port.clear();
        break;
    case Vendor::lumora:
        m_port = QStringLiteral("8443");
        break;
    }
    m_reolink.reset();
    m_foscam.reset();
    m_certificate.reset();
    m_lumora.reset();
    // m_lumoraInputs moves so that a Lumora certificate read or sign-in that is still running sees
    // changed inputs and discards its answer.
    ++m_lumoraInputs;
    ++m_answerGeneration;
    m_state = DiscoveryState::idle();
    Q_EMIT changed();
}

void AddNVRModel::setHost(const QString &host)
{
    if (host == m_host)
        return;
    m_host = host;
    // Any host edit invalidates a Lumora certificate or sign-in read from the old address. Foscam
    // and Reolink answers keep the login they were read with and are not cleared.
    clearLumora();
    Q_EMIT changed();
}

void AddNVRModel::setPort(const QString &port)
{
    if (port == m_port)
        return;
    m_port = port;
    // Only a Lumora answer is tied to the form's current port. The other vendors' answers carry
    // their own login.
    if (m_vendor == Vendor::lumora)
        clearLumora();
    Q_EMIT changed();
}

void AddNVRModel::setUsername(const QString &username)
{
    if (username == m_username)
        return;
    m_username = username;
    Q_EMIT changed();
}

void AddNVRModel::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    Q_EMIT changed();
}

void AddNVRModel::clearLumora()
{
    // The counter moves even when nothing is held yet, so a certificate fetch that is still in
    // flight is discarded when it returns.
    ++m_lumoraInputs;
    if (!m_certificate && !m_lumora)
        return;
    // A cleared answer's session is left for the server to end.
    m_certificate.reset();
    m_lumora.reset();
    ++m_answerGeneration;
}

QString AddNVRModel::trimmedHost() const
{
    return m_host.trimmed();
}

std::optional<quint16> AddNVRModel::portNumber(const QString &text)
{
    // Accepts an optional leading plus and then one to five ASCII digits, up to 65535. "+88" gives
    // 88, while "", "70000" and "065535" (six digits) give nullopt. The five-digit cap keeps
    // `value` at or below 99,999, so the int cannot overflow.
    QStringView digits(text);
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    int value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}

bool AddNVRModel::isValid() const
{
    const QString host = trimmedHost();
    // The port is checked last. Reolink skips the check, since its discovery passes port 0.
    if (host.isEmpty() || !HostName::isAcceptable(host) || m_username.isEmpty() || m_password.isEmpty())
        return false;
    return m_vendor == Vendor::reolink || portNumber(m_port).has_value();
}

AddNVRModel::Login AddNVRModel::currentLogin(quint16 port) const
{
    return { trimmedHost(), port, m_username, m_password };
}

// --- Choices -----------------------------------------------------------------------------------

void AddNVRModel::setFoscamChannelChosen(int index, bool chosen)
{
    if (chosen == m_selectedFoscam.contains(index))
        return;
    // Each branch is cast to void so both sides of the conditional have the same type.
    chosen ? void(m_selectedFoscam.insert(index)) : void(m_selectedFoscam.remove(index));
    Q_EMIT changed();
}

void AddNVRModel::setReolinkChannelChosen(qint64 index, bool chosen)
{
    if (chosen == m_selectedReolink.contains(index))
        return;
    chosen ? void(m_selectedReolink.insert(index)) : void(m_selectedReolink.remove(index));
    Q_EMIT changed();
}

void AddNVRModel::setLumoraCameraChosen(const QString &id, bool chosen)
{
    if (chosen == m_selectedLumora.contains(id))
        return;
    chosen ? void(m_selectedLumora.insert(id)) : void(m_selectedLumora.remove(id));
    Q_EMIT changed();
}

// --- Button row --------------------------------------------------------------------------------

AddNVRModel::MainButton AddNVRModel::mainButton() const
{
    // While a step runs, Discover, Connect and Trust are disabled. Lumora's Add Selected is held
    // too, because its add is itself a step that sets the discovering state.
    const bool discovering = m_state.kind == DiscoveryState::Kind::discovering;
    const bool canAsk = isValid() && !discovering;
    const QString discover = QStringLiteral("Discover Channels");
    const QString add = QStringLiteral("Add Selected");
    switch (m_vendor) {
    case Vendor::foscam:
        if (m_foscam)
            return { add, !m_selectedFoscam.isEmpty(), Action::addFoscam };
        return { discover, canAsk, Action::discoverFoscam };
    case Vendor::reolink:
        if (m_reolink)
            return { add, !m_selectedReolink.isEmpty(), Action::addReolink };
        return { discover, canAsk, Action::discoverReolink };
    case Vendor::lumora:
        // The answer is checked before the certificate, because the certificate is still held
        // after sign-in. In turn, the button reads Connect, then Trust and Sign In, then Add
        // Selected.
        if (m_lumora)
            return { add, !m_selectedLumora.isEmpty() && !discovering, Action::addLumora };
        if (m_certificate)
            return { QStringLiteral("Trust and Sign In"), canAsk, Action::trustLumora };
        return { QStringLiteral("Connect"), canAsk, Action::connectLumora };
    }
    return {};
}

void AddNVRModel::pressMainButton()
{
    // The button is recomputed here rather than taken from the view, so a press on a disabled or
    // outdated button does nothing.
    const MainButton button = mainButton();
    if (!button.enabled)
        return;
    switch (button.action) {
    case Action::discoverFoscam:
        return discoverFoscam();
    case Action::addFoscam:
        return addFoscamChannels();
    case Action::discoverReolink:
        return discoverReolink();
    case Action::addReolink:
        return addReolinkChannels();
    case Action::connectLumora:
        return fetchLumoraCertificate();
    case Action::trustLumora:
        return discoverLumora();
    case Action::addLumora:
        return addLumoraCameras();
    }
}

void AddNVRModel::setState(DiscoveryState state)
{
    m_state = std::move(state);
    Q_EMIT changed();
}

void AddNVRModel::answersChanged()
{
    // Lets views that hold on to an answer learn that it changed outside the discovery and add
    // steps.
    ++m_answerGeneration;
    Q_EMIT changed();
}

// --- Discovery ---------------------------------------------------------------------------------

QString AddNVRModel::failureDescription(const std::exception_ptr &failure)
{
    // A library Error gives its user sentence, any other standard exception gives what() read as
    // UTF-8, and anything else gives a generic sentence.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("The operation couldn't be completed.");
    }
}

QString AddNVRModel::foscamFailureText(const std::exception_ptr &failure)
{
    // The case names of the layers that have no sentence of their own are their texts already.
    try {
        // Handlers are tried top to bottom, so each protocol layer's own type is matched before
        // the general Error and std::exception handlers. Each gets its type name as a prefix, for
        // example "WireError.shortSessionKey".
        std::rethrow_exception(failure);
    } catch (const NVRControlSession::ControlError &error) {
        return QStringLiteral("ControlError.") + controlErrorText(error);
    } catch (const NVRControlConnection::ConnectionError &error) {
        return QStringLiteral("ConnectionError.") + error.userText();
    } catch (const NVRConnectionError &error) {
        return QStringLiteral("NVRConnectionError.") + error.userText();
    } catch (const NVRWire::WireError &error) {
        return QStringLiteral("WireError.") + wireErrorText(error);
    } catch (const NVRLoginCodec::CodecError &error) {
        return QStringLiteral("LoginCodecError.") + error.userText();
    } catch (const NVRCrypto::CryptoError &error) {
        return QStringLiteral("CryptoError.") + error.userText();
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

void AddNVRModel::discoverFoscam()
{
    const std::optional<quint16> port = portNumber(m_port);
    if (!port)
        return;
    setState(DiscoveryState::discovering());
    // ++m_runs numbers this step. The returned task is not kept, so the coroutine reports back
    // only through `self`.
    runFoscam(this, &m_model, currentLogin(*port), ++m_runs);
}

QCoro::Task<> AddNVRModel::runFoscam(QPointer<AddNVRModel> self, AppModel *model, Login login, quint64 run)
{
    Q_UNUSED(run);
    std::exception_ptr failure;
    FoscamNVRDiscovery discovery;
    try {
        discovery = co_await model->discoverFoscamNVR(login.host, login.port, login.username, login.password);
    } catch (...) {
        failure = std::current_exception();
    }
    // `self` is a QPointer, so it reads null if the model was destroyed while the recorder
    // answered; nothing on the model may be touched then.
    if (!self)
        co_return droppedLate();
    if (failure) {
        const QString text = foscamFailureText(failure);
        qCInfo(logAddNVR) << "Foscam NVR discovery failed:" << text;
        co_return self->setState(
            DiscoveryState::failed(QStringLiteral("Couldn't discover cameras: ") + text));
    }
    // The choice is rebuilt so none from an earlier answer remains, and every channel not already
    // added starts out chosen.
    self->m_selectedFoscam.clear();
    for (const FoscamNVRChannel &channel : std::as_const(discovery.channels))
        if (!channel.alreadyAdded)
            self->m_selectedFoscam.insert(channel.index);
    // Emptiness is read before `discovery` is moved into the answer.
    const bool empty = discovery.channels.isEmpty();
    self->m_foscam = FoscamAnswer { std::move(discovery), std::move(login) };
    ++self->m_answerGeneration;
    // An empty answer is still stored, so the button becomes Add Selected with nothing chosen,
    // which leaves it disabled.
    self->setState(empty ? DiscoveryState::failed(QStringLiteral("The NVR reports no enabled channels."))
                         : DiscoveryState::idle());
}

void AddNVRModel::discoverReolink()
{
    setState(DiscoveryState::discovering());
    // Port 0 is passed because the Reolink connection is made from the host alone.
    runReolink(this, &m_model, currentLogin(0), ++m_runs);
}

QCoro::Task<> AddNVRModel::runReolink(QPointer<AddNVRModel> self, AppModel *model, Login login, quint64 run)
{
    Q_UNUSED(run);
    std::exception_ptr failure;
    ReolinkNVRDiscovery discovery;
    try {
        // The fetcher's trust-on-first-use pins hold here as for every device request.
        std::unique_ptr<ReolinkCameraAPI> api = co_await AppModel::connectReolink(
            login.host, login.username, login.password, model->managementServices());
        discovery = co_await api->discoverNVR();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return droppedLate();
    if (failure) {
        co_return self->setState(DiscoveryState::failed(failureDescription(failure)));
    }
    self->m_selectedReolink.clear();
    bool anyOnline = false;
    // Online channels start out chosen. If none are online, the answer is still kept and the state
    // shows the failure text.
    for (const ReolinkNVRDiscovery::Channel &channel : std::as_const(discovery.channels)) {
        if (channel.online) {
            self->m_selectedReolink.insert(channel.index);
            anyOnline = true;
        }
    }
    self->m_reolink = ReolinkAnswer { std::move(discovery), std::move(login) };
    ++self->m_answerGeneration;
    self->setState(anyOnline ? DiscoveryState::idle()
                             : DiscoveryState::failed(QStringLiteral("The NVR reports no online channels.")));
}

void AddNVRModel::fetchLumoraCertificate()
{
    const std::optional<quint16> port = portNumber(m_port);
    if (!port)
        return;
    setState(DiscoveryState::discovering());
    // The current m_lumoraInputs is captured, so an edit of host or port while the certificate is
    // read makes this answer stale.
    runCertificate(this, trimmedHost(), *port, m_lumoraInputs, ++m_runs);
}

QCoro::Task<> AddNVRModel::runCertificate(QPointer<AddNVRModel> self, QString host, quint16 port,
                                          quint64 lumoraAt, quint64 run)
{
    std::exception_ptr failure;
    LumoraNVRAPI::PresentedCertificate certificate;
    try {
        certificate = co_await LumoraNVRAPI::presentedCertificate(host, port);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return droppedLate();
    // A stale answer is dropped even when it carries a failure. The state returns to idle only
    // when this is still the latest step and is still discovering, so a newer step's progress or
    // result is not overwritten.
    if (lumoraAt != self->m_lumoraInputs) {
        // Read from an address no longer in the form: trusting it would pin it to another one.
        if (run == self->m_runs && self->m_state.kind == DiscoveryState::Kind::discovering)
            self->setState(DiscoveryState::idle());
        co_return;
    }
    if (failure)
        co_return self->setState(DiscoveryState::failed(failureDescription(failure)));
    // Holding a certificate alone turns the button into Trust and Sign In. The fingerprint shown
    // to the user from it is the one passed on to sign-in.
    self->m_certificate = certificate;
    ++self->m_answerGeneration;
    self->setState(DiscoveryState::idle());
}

void AddNVRModel::discoverLumora()
{
    const std::optional<quint16> port = portNumber(m_port);
    // Sign-in needs a certificate that has already been read, because its fingerprint is passed
    // on.
    if (!port || !m_certificate)
        return;
    setState(DiscoveryState::discovering());
    runLumora(this, &m_model, currentLogin(*port), m_certificate->fingerprint, m_lumoraInputs, ++m_runs);
}

QCoro::Task<> AddNVRModel::runLumora(QPointer<AddNVRModel> self, AppModel *model, Login login,
                                     QString fingerprint, quint64 lumoraAt, quint64 run)
{
    std::exception_ptr failure;
    LumoraNVRDiscovery discovery;
    try {
        // The fingerprint shown is the pin of the sign-in, and of every camera added from it.
        discovery = co_await AppModel::discoverLumoraNVR(login.host, login.port, fingerprint, login.username,
                                                         login.password, model->managementServices());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return droppedLate();
    // Same staleness rule as runCertificate: inputs edited since the step began void its answer.
    if (lumoraAt != self->m_lumoraInputs) {
        if (run == self->m_runs && self->m_state.kind == DiscoveryState::Kind::discovering)
            self->setState(DiscoveryState::idle());
        co_return;
    }
    // The certificate stays, so the user can try again.
    if (failure)
        co_return self->setState(DiscoveryState::failed(failureDescription(failure)));
    // Every enabled camera starts out chosen, replacing any earlier choice.
    self->m_selectedLumora.clear();
    for (const LumoraNVRAPI::Camera &camera : std::as_const(discovery.cameras))
        if (camera.enabled)
            self->m_selectedLumora.insert(camera.id);
    const bool empty = discovery.cameras.isEmpty();
    // The certificate stays alongside the answer and is dropped only after a successful add.
    self->m_lumora = std::move(discovery);
    ++self->m_answerGeneration;
    self->setState(empty ? DiscoveryState::failed(QStringLiteral("This user may see no cameras on the NVR."))
                         : DiscoveryState::idle());
}

// --- Adding ------------------------------------------------------------------------------------

void AddNVRModel::addFoscamChannels()
{
    if (!m_foscam)
        return;
    // The recorder that answered, whatever the form holds now.
    const FoscamAnswer answer = *m_foscam;
    // `login` refers into the local copy, which lives for the whole loop.
    const Login &login = answer.login;
    qint64 added = 0;
    std::optional<QString> passwordFailure;
    for (const FoscamNVRChannel &channel : answer.discovery.channels) {
        if (!m_selectedFoscam.contains(channel.index))
            continue;
        // The camera list is read again for each channel, so channels added earlier in this loop
        // count as present. A match needs the same host, port and NVR channel index.
        const QList<CameraConfig> &cameras = m_model.cameraList().cameras();
        const bool present = std::any_of(cameras.cbegin(), cameras.cend(), [&](const CameraConfig &camera) {
            const auto *nvr = std::get_if<NVRChannelIndex>(&camera.transport);
            return nvr && camera.host == login.host && camera.port == login.port
                && nvr->cameraIndex == channel.index;
        });
        if (present)
            continue;
        CameraConfig camera;
        camera.id = QUuid::createUuid();
        camera.name = channel.name;
        camera.host = login.host;
        camera.port = login.port;
        camera.username = login.username;
        camera.transport = NVRChannelIndex { channel.index };
        camera.useTLS = false;
        // Only the first password-store failure is kept, and the camera is counted as added either
        // way.
        if (const auto failure = m_model.cameraList().addCamera(camera, login.password);
            failure && !passwordFailure)
            passwordFailure = failure->message;
        ++added;
    }
    // Dropping the answer returns the button to Discover Channels. The done state reports the
    // added count and the number of channels the recorder skipped as disabled.
    m_foscam.reset();
    ++m_answerGeneration;
    setState(DiscoveryState::done(added, answer.discovery.skippedDisabled));
    if (passwordFailure)
        Q_EMIT passwordNotSaved(*passwordFailure);
    // The sheet asks to close only when something was added. With zero added, it stays open on the
    // done message.
    if (added > 0)
        Q_EMIT dismissRequested();
}

void AddNVRModel::addReolinkChannels()
{
    if (!m_reolink)
        return;
    const ReolinkAnswer answer = *m_reolink;
    // AppModel does the duplicate check and the adding for Reolink, and its result gives the added
    // list, the skipped count and any password failure.
    const ReolinkNVRAddResult result = m_model.addReolinkNVRChannels(
        answer.login.host, answer.login.username, answer.login.password, answer.discovery, m_selectedReolink);
    m_reolink.reset();
    ++m_answerGeneration;
    setState(DiscoveryState::done(result.added.size(), result.skipped));
    if (result.passwordFailure)
        Q_EMIT passwordNotSaved(result.passwordFailure->message);
    if (!result.added.isEmpty())
        Q_EMIT dismissRequested();
}

void AddNVRModel::addLumoraCameras()
{
    if (!m_lumora)
        return;
    // The Lumora add is asynchronous, so the discovering state keeps the buttons disabled until it
    // returns.
    setState(DiscoveryState::discovering());
    // The answer and the choices are passed by value, so later edits to the form do not change
    // what is added.
    runLumoraAdd(this, &m_model, *m_lumora, m_selectedLumora);
}

QCoro::Task<> AddNVRModel::runLumoraAdd(QPointer<AddNVRModel> self, AppModel *model,
                                        LumoraNVRDiscovery discovery, QSet<QString> cameraIDs)
{
    std::exception_ptr failure;
    LumoraNVRAddResult result;
    try {
        result = co_await model->addLumoraNVRCameras(std::move(discovery), std::move(cameraIDs));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        // With the sheet gone, the cameras were still added, so the counts are only logged.
        if (!failure)
            qCInfo(logAddNVR) << "the sheet closed while its Lumora NVR cameras were added:"
                              << result.added.size() << "added," << result.renewed << "renewed";
        co_return;
    }
    // The answer and the choices stay, so "Add Selected" can be tried again.
    if (failure)
        co_return self->setState(DiscoveryState::failed(failureDescription(failure)));
    // Both the answer and the certificate are dropped, so the next press starts again at Connect.
    self->m_lumora.reset();
    self->m_certificate.reset();
    ++self->m_answerGeneration;
    // For Lumora, the second count is tokens renewed, which doneMessage words as renewals.
    self->setState(DiscoveryState::done(result.added.size(), result.renewed));
    if (result.passwordFailure)
        Q_EMIT self->passwordNotSaved(result.passwordFailure->message);
    // `self` is checked again because a receiver of passwordNotSaved may have destroyed the model.
    if (self && !result.added.isEmpty())
        Q_EMIT self->dismissRequested();
}

// --- Texts -------------------------------------------------------------------------------------

QString AddNVRModel::statusText() const
{
    switch (m_state.kind) {
    case DiscoveryState::Kind::idle:
        return {};
    case DiscoveryState::Kind::discovering:
        // Foscam gets its own wording; every other vendor shares the channel-reading text.
        return m_vendor == Vendor::foscam
            ? QStringLiteral("Discovering cameras… this can take a while against the real device.")
            : QStringLiteral("Reading the NVR's channels…");
    case DiscoveryState::Kind::done:
        return doneMessage(m_state.added, m_state.skippedDisabled);
    case DiscoveryState::Kind::failed:
        return m_state.text;
    }
    return {};
}

QString AddNVRModel::doneMessage(qint64 added, qint64 skippedDisabled) const
{
    // Reolink with 2 added and 1 skipped reads "Added 2 cameras. Skipped 1 already added channel."
    QString message
        = added == 1 ? QStringLiteral("Added 1 camera.") : QStringLiteral("Added %1 cameras.").arg(added);
    // A second count of zero or below leaves only the added sentence.
    if (skippedDisabled < 1)
        return message;
    const QString k = QString::number(skippedDisabled);
    switch (m_vendor) {
    case Vendor::lumora:
        return message + QStringLiteral(" Renewed the token of ") + k + u' '
            + plural(skippedDisabled, QStringLiteral("camera")) + QStringLiteral(" already added.");
    case Vendor::reolink:
        return message + QStringLiteral(" Skipped ") + k + QStringLiteral(" already added ")
            + plural(skippedDisabled, QStringLiteral("channel")) + u'.';
    case Vendor::foscam:
        return message + QStringLiteral(" Skipped ") + k + QStringLiteral(" disabled ")
            + plural(skippedDisabled, QStringLiteral("channel")) + u'.';
    }
    return message;
}

QString AddNVRModel::foscamHeader(const FoscamNVRDiscovery &discovery)
{
    const qint64 count = discovery.channels.size();
    // Three channels with 2 disabled read "Foscam NVR · 3 enabled channels (2 disabled)".
    QString header = QStringLiteral("Foscam NVR") + kDot + QString::number(count) + u' '
        + plural(count, QStringLiteral("enabled channel"));
    if (discovery.skippedDisabled >= 1)
        header += QStringLiteral(" (%1 disabled)").arg(discovery.skippedDisabled);
    return header;
}

QString AddNVRModel::foscamRowTitle(const FoscamNVRChannel &channel)
{
    // Channel indices count from 0 and are shown from 1, with the addition done in qint64.
    return QString::number(qint64(channel.index) + 1) + QStringLiteral(". ") + channel.name;
}

QString AddNVRModel::reolinkHeader(const ReolinkNVRDiscovery &discovery)
{
    const auto online = std::count_if(discovery.channels.cbegin(), discovery.channels.cend(),
                                      [](const ReolinkNVRDiscovery::Channel &c) { return c.online; });
    // A blank model name falls back to "Reolink NVR", as in "Reolink NVR · 3 of 8 channels
    // online".
    return (discovery.model.isEmpty() ? QStringLiteral("Reolink NVR") : discovery.model) + kDot
        + QString::number(online) + QStringLiteral(" of ") + QString::number(discovery.channels.size())
        + QStringLiteral(" channels online");
}

QString AddNVRModel::reolinkRowTitle(const ReolinkNVRDiscovery::Channel &channel)
{
    // An unnamed channel is shown as "Channel" after its 1-based number.
    return QString::number(channel.index + 1) + QStringLiteral(". ")
        + (channel.name.isEmpty() ? QStringLiteral("Channel") : channel.name);
}

QString AddNVRModel::reolinkRowSummary(const ReolinkNVRDiscovery::Channel &channel)
{
    return channel.streamSummary.join(QStringLiteral("   "));
}

QString AddNVRModel::lumoraHeader(const LumoraNVRDiscovery &discovery)
{
    const qint64 count = discovery.cameras.size();
    // Reads like "Lumora-NVR <version> · 2 cameras · RTSPS port <port>", with the version text
    // taken as the recorder sent it.
    return QStringLiteral("Lumora-NVR ") + discovery.version + kDot + QString::number(count) + u' '
        + plural(count, QStringLiteral("camera")) + kDot + QStringLiteral("RTSPS port ")
        + QString::number(discovery.rtspsPort);
}

QString AddNVRModel::lumoraSummary(const LumoraNVRAPI::Camera &camera)
{
    // The id always comes first. A disabled camera shows "disabled" in place of its state, and the
    // codecs and the sub-stream mark follow only when present.
    QStringList parts { camera.id };
    if (!camera.enabled)
        parts << QStringLiteral("disabled");
    else if (camera.state)
        parts << *camera.state;
    if (!camera.codecs.isEmpty())
        parts << camera.codecs.join(QStringLiteral(", "));
    if (camera.hasSubStream)
        parts << QStringLiteral("main + sub");
    return parts.join(kDot);
}

QString AddNVRModel::certificateIntro(bool trustedByCA)
{
    // Picks the wording by whether the certificate chains to a trusted authority. Only the
    // self-signed case asks the user to compare the fingerprint before trusting.
    return trustedByCA
        ? QStringLiteral(
            "The NVR's certificate is issued by a trusted authority. Its fingerprint will be pinned:")
        : QStringLiteral(
            "The NVR's certificate is self-signed. Compare this SHA-256 fingerprint with the one on "
            "the NVR's web page (Status → Server) or in its log before trusting it:");
}

} // namespace daze
