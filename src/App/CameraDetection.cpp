#include "App/CameraDetection.h"

#include "App/AppModel.h"
#include "Base/Clock.h"
#include "Base/Error.h"
#include "Devices/RTSPProbe.h"
#include "Model/CameraBrandPreset.h"
#include "Model/CameraManagementError.h"
#include "Model/CameraManaging.h"
#include "Protocols/ONVIF/ONVIFClient.h"

#include <QLoggingCategory>
#include <QUuid>

#include <exception>

namespace daze {

Q_LOGGING_CATEGORY(logDetection, "com.lumora.daze.devices.detection")

namespace CameraDetection {

namespace {

// A port as the form's port field holds it: decimal digits only, 0 to 65535.
std::optional<quint16> readPort(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    quint32 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + quint32(c.unicode() - u'0');
        if (value > 65535)
            return std::nullopt;
    }
    return quint16(value);
}

// The sentence a failure shows; every layer's own failures carry theirs.
QString textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.userText();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Detection failed.");
    }
}

QString logTextOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.logText();
    } catch (...) {
        return textOf(failure);
    }
}

// "No Foscam or Reolink API answered": the one vendor failure that says nothing the RTSP
// failure would not say better. A changed certificate or a refused login is not this.
bool isUnreachable(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CameraManagementError &error) {
        return error.kind() == CameraManagementError::Kind::unreachable;
    } catch (...) {
        return false;
    }
}

// The failure choice: the vendor API's failure unless it only found no API, else the RTSP one.
QString chosenFailure(const std::exception_ptr &apiFailure, const std::exception_ptr &rtspFailure)
{
    if (apiFailure && !isUnreachable(apiFailure))
        return textOf(apiFailure);
    return textOf(rtspFailure);
}

void fail(DetectionForm &form, const QString &host, const std::exception_ptr &apiFailure,
          const std::exception_ptr &rtspFailure)
{
    if (apiFailure)
        qCInfo(logDetection).noquote() << "detection at" << host << "- vendor API:" << logTextOf(apiFailure);
    qCInfo(logDetection).noquote() << "detection at" << host << "- RTSP:" << logTextOf(rtspFailure);
    form.setDetection(DetectionState::failed(chosenFailure(apiFailure, rtspFailure)));
}

void applyFound(DetectionForm &form, const DetectedCamera &camera)
{
    // A recorder's answer is no camera's: it changes no field, the status sends the user to
    // "Add NVR…".
    if (!camera.nvrChannelCount) {
        if (form.name().isEmpty())
            form.setName(camera.name);
        form.setPort(QString::number(camera.rtspPort));
        form.setMainPath(camera.mainPath);
        form.setSubPath(camera.subPath);
        form.setSecondLens(camera.secondLens);
    }
    form.setDetection(DetectionState::found(camera));
}

QCoro::Task<> detectionSteps(QPointer<QObject> guard, DetectionForm *form, CameraConfig probe, QString host,
                             std::optional<QString> login, ManagementServices services)
{
    // Phase 1, the vendor APIs, only with a login.
    std::exception_ptr apiFailure;
    if (login) {
        std::optional<DetectedCamera> found;
        try {
            std::unique_ptr<CameraManaging> managing
                = co_await AppModel::connectForManagement(probe, *login, services);
            if (!guard)
                co_return;
            found = co_await managing->detect();
        } catch (...) {
            apiFailure = std::current_exception();
        }
        if (!guard)
            co_return;
        if (found) {
            qCInfo(logDetection).noquote()
                << "detection at" << host << "- found" << vendorWord(*found)
                << (found->nvrChannelCount ? "recorder" : "camera") << "on API port" << found->apiPort;
            applyFound(*form, *found);
            co_return;
        }
    }

    // Phase 2, RTSP, with the form's port, user name and switch as they stand now.
    const quint16 port = readPort(form->port()).value_or(554);
    const QString username = form->username();
    const bool secure = form->useTLS();
    const QString password = login.value_or(QString());

    const QString typedPath = form->mainPath();
    bool confirmed = false;
    if (!typedPath.isEmpty()) {
        std::exception_ptr failure;
        try {
            confirmed = co_await RTSPProbe::pathExists(host, port, username, password, typedPath, secure);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!guard)
            co_return;
        if (failure) {
            fail(*form, host, apiFailure, failure);
            co_return;
        }
    }

    std::optional<QString> matchedBrand;
    if (!confirmed) {
        std::optional<RTSPProbe::FoundStream> stream;
        std::exception_ptr failure;
        try {
            stream = co_await RTSPProbe::findStream(host, port, username, password, secure);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!guard)
            co_return;
        if (failure) {
            fail(*form, host, apiFailure, failure);
            co_return;
        }
        if (!stream) {
            if (typedPath.isEmpty()) {
                // Nothing typed and nothing known worked: the brand choice is the way on, whatever
                // the vendor APIs said.
                qCInfo(logDetection).noquote() << "detection at" << host << "- no known stream path";
                form->setDetection(DetectionState::failed(kNoKnownPath));
            } else {
                fail(*form, host, apiFailure, std::make_exception_ptr(RTSPProbe::ProbeError::notFound()));
            }
            co_return;
        }
        form->setMainPath(stream->mainPath);
        form->setSubPath(stream->subPath);
        form->setBrand(stream->brand, variantIndex(stream->brand, stream->variant), QStringLiteral("1"));
        matchedBrand = stream->brand;
    }

    // The path as it now stands in the form (the user may have typed meanwhile).
    const QString path = form->mainPath();
    QStringList tracks;
    std::exception_ptr failure;
    try {
        tracks = co_await RTSPProbe::describe(host, port, username, password, path, secure);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    if (failure) {
        // Paths a search has set stay set.
        fail(*form, host, apiFailure, failure);
        co_return;
    }
    if (form->name().isEmpty())
        form->setName(nameFromHost(host));
    if (form->subPath().isEmpty())
        form->setSubPath(form->mainPath());
    QStringList lines;
    if (matchedBrand)
        lines << QStringLiteral("Matched ") + *matchedBrand + QStringLiteral("'s stream paths");
    lines << tracks;
    qCInfo(logDetection).noquote() << "detection at" << host << "- RTSP stream on port" << port
                                   << (matchedBrand ? QStringLiteral("matching ") + *matchedBrand
                                                    : QString());
    form->setDetection(DetectionState::rtspStream(lines));
}

int g_running = 0;

// Counts a run from its start to its very end, however it ends.
struct RunningMark
{
    RunningMark() { ++g_running; }
    ~RunningMark() { --g_running; }
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;
};

// The detection, then the ONVIF search's answer, which was started beside it.
QCoro::Task<> detectThenReport(QPointer<QObject> guard, DetectionForm *form, CameraConfig probe, QString host,
                               std::optional<QString> login, ManagementServices services,
                               QCoro::Task<std::optional<quint16>> onvifSearch)
{
    const RunningMark mark;
    co_await detectAPIAndStream(guard, form, std::move(probe), host, std::move(login), std::move(services));
    std::optional<quint16> onvifPort;
    try {
        onvifPort = co_await std::move(onvifSearch);
    } catch (...) {
        // The search itself never fails; nothing found is what a failure would mean.
    }
    qCDebug(logDetection).noquote() << "ONVIF search at" << host << "-"
                                    << (onvifPort ? QString::number(*onvifPort) : QStringLiteral("none"))
                                    << (guard ? "" : "(the form has closed)");
    if (guard)
        reportONVIF(*form, onvifPort);
}

} // namespace

int running()
{
    return g_running;
}

bool canAutoDetect(const QString &host)
{
    return !host.trimmed().isEmpty();
}

void start(QObject *guard, DetectionForm *form, std::optional<QString> password, Services services)
{
    const quint16 probePort = readPort(form->port()).value_or(88);
    const QString host = form->host().trimmed();
    const QString username = form->username();
    std::optional<QString> login;
    if (!username.isEmpty())
        login = std::move(password);

    form->setDetection(DetectionState::detecting());

    // Built only to open the management probe; never stored.
    CameraConfig probe;
    probe.id = QUuid::createUuid();
    probe.name = form->name();
    probe.host = host;
    probe.port = probePort;
    probe.username = username;
    probe.transport = DirectRTSP { form->mainPath(), form->subPath() };
    probe.useTLS = false;

    form->setOnvifFinding(std::nullopt);

    // Both tasks start here and run to their end; nobody keeps or cancels them.
    Clock &clock = services.clock ? *services.clock : Clock::system();
    const QList<quint16> ports(ONVIFClient::commonPorts.cbegin(), ONVIFClient::commonPorts.cend());
    QCoro::Task<std::optional<quint16>> onvifSearch
        = ONVIFClient::findPort(host, ports, services.management.httpFetcher(), clock);
    detectThenReport(QPointer<QObject>(guard), form, std::move(probe), host, std::move(login),
                     std::move(services.management), std::move(onvifSearch));
}

QCoro::Task<> detectAPIAndStream(QPointer<QObject> guard, DetectionForm *form, CameraConfig probe,
                                 QString host, std::optional<QString> login, ManagementServices services)
{
    try {
        co_await detectionSteps(guard, form, std::move(probe), host, std::move(login), std::move(services));
    } catch (...) {
        // Only a failure of the form's own writes can get here; the detection still ends.
        const std::exception_ptr failure = std::current_exception();
        qCWarning(logDetection).noquote() << "detection at" << host << "ended:" << logTextOf(failure);
        if (guard)
            form->setDetection(DetectionState::failed(textOf(failure)));
    }
}

void reportONVIF(DetectionForm &form, std::optional<quint16> port)
{
    if (!port) {
        QStringList ports;
        for (const quint16 common : ONVIFClient::commonPorts)
            ports << QString::number(common);
        form.setOnvifFinding(QStringLiteral("No ONVIF found (ports ") + ports.join(QStringLiteral(", "))
                             + QStringLiteral(")."));
        return;
    }
    const QString number = QString::number(*port);
    const DetectionState detection = form.detection();
    if (detection.kind == DetectionState::Kind::found) {
        // The vendor's own controls serve this camera unless the user chooses ONVIF.
        form.setOnvifFinding(
            QStringLiteral("ONVIF answers on port ") + number + QStringLiteral(". ")
            + vendorWord(detection.camera)
            + QStringLiteral("'s own controls are used unless you enter it as the ONVIF port."));
        return;
    }
    if (form.onvifPort().isEmpty())
        form.setOnvifPort(number);
    form.setOnvifFinding(QStringLiteral("ONVIF answers on port ") + number
                         + QStringLiteral("; camera controls will use it."));
}

QString nameFromHost(const QString &host)
{
    const QStringList labels = host.split(u'.', Qt::SkipEmptyParts);
    return labels.isEmpty() ? host : labels.constFirst();
}

int variantIndex(const QString &brand, const std::optional<QString> &variant)
{
    for (const CameraBrandPreset &preset : CameraBrandPreset::all()) {
        if (preset.name != brand)
            continue;
        for (qsizetype i = 0; i < preset.variants.size(); ++i) {
            if (preset.variants.at(i).name == variant)
                return int(i);
        }
        return 0;
    }
    return 0;
}

QString vendorWord(const DetectedCamera &camera)
{
    return camera.vendor == CameraVendor::reolink ? QStringLiteral("Reolink") : QStringLiteral("Foscam");
}

QStringList foundLines(const DetectedCamera &camera)
{
    if (camera.nvrChannelCount)
        return { vendorWord(camera) + QStringLiteral(" NVR ") + camera.model + QStringLiteral(" with ")
                 + QString::number(*camera.nvrChannelCount)
                 + QStringLiteral(" channels — add its cameras with + → Add NVR… instead.") };
    return QStringList { vendorWord(camera) + u' ' + camera.model + QStringLiteral(" · firmware ")
                         + camera.firmware }
    + camera.streamSummary;
}

} // namespace CameraDetection

} // namespace daze
