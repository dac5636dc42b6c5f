#pragma once

#include "Model/CameraSetting.h"
#include "Model/JsonCoding.h"
#include "Model/PTZFeatures.h"
#include "Model/PTZValues.h"
#include "Net/HTTPFetching.h"
#include "Protocols/Lumora/LumoraLiveEvents.h"
#include "Protocols/Lumora/LumoraNVRTransport.h"

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace daze {

class Clock;
class LumoraTalkSocket;

// The client of one Lumora NVR server's HTTPS JSON API under "/api/v1/": a small value holding
// the server's address, an optional bearer token (a sign-in session's while a recorder is
// added, else the device token stored as the cameras' password) and the server's pinned
// transport. It builds every request, judges the status in one place (checked()) and reads the
// answers member by member: a member of the wrong JSON type counts as missing, optional members
// fall back to fixed defaults, and only a missing required member or an unreadable top level
// fails the whole answer (malformedResponse).
//
// Requests are built, never pasted: an identifier placed in a path is refused when it is empty,
// "." or "..", or holds blanks or control characters (unreachable("bad address")), and is
// otherwise one percent-encoded segment, so "/", "?" or "#" in it cannot send a bearer request
// elsewhere; queries are built with QUrlQuery. No request follows a redirect.
//
// Copies share the transport and its connections; operations hold no state and may run at the
// same time. Each operation copies the value into its coroutine, so calling one on a temporary
// (LumoraNVRAPI{...}.info()) is safe. Main thread, as the transport.
class LumoraNVRAPI
{
public:
    // What a server presents before it is trusted (shown to the user when adding the server).
    struct PresentedCertificate
    {
        QString fingerprint; // "AB:CD:..." of the leaf
        bool trustedByCA = false; // the chain verifies against the system's CAs for this host
        bool operator==(const PresentedCertificate &) const = default;
    };

    struct Info
    {
        std::optional<QString> version;
        quint16 rtspsPort = 0;
        std::optional<QString> tlsFingerprint; // any spelling CertificateFingerprint takes
        bool operator==(const Info &) const = default;
    };

    struct Login
    {
        QString token; // the sign-in session's token
        QString username;
        QString role;
        bool mustChangePassword = false;
        bool operator==(const Login &) const = default;
    };

    struct Camera
    {
        QString id; // never empty
        QString name;
        bool enabled = true;
        bool hasSubStream = false;
        std::optional<QString> state; // of the main stream, shown unchanged
        QStringList codecs;
        QString vendor;
        QString model;
        bool operator==(const Camera &) const = default;
    };

    // A recorded interval of one camera's stream; end is never before start.
    struct Span
    {
        QDateTime start;
        QDateTime end;
        bool operator==(const Span &) const = default;
    };

    // A recorded detection.
    struct Event
    {
        QString kind; // as the server names it ("person", "vehicle", ...)
        QDateTime start;
        std::optional<QDateTime> end;
        qint64 id = 0; // 0 when the server gives none
        bool hasSnapshot = false;
        bool operator==(const Event &) const = default;
    };

    using LiveEvent = LumoraLiveEvent;

    QString host; // as typed; an IPv6 literal with or without brackets
    quint16 port = 0; // HTTPS
    std::optional<QString> token;
    std::shared_ptr<LumoraNVRTransport> transport;

    // Over the process-wide transport of the pinned fingerprint.
    LumoraNVRAPI(QString host, quint16 port, std::optional<QString> token, const QString &pin);
    LumoraNVRAPI(QString host, quint16 port, std::optional<QString> token,
                 std::shared_ptr<LumoraNVRTransport> transport);

    // "https://host:port/api/v1/<segments>?<query>"; an IPv6 literal is bracketed once. Throws
    // unreachable("bad address") when the host or a segment cannot be put in an address.
    QUrl address(const QStringList &segments, const QUrlQuery &query = {}) const;
    // The host as it goes between "//" and ":port".
    static QString hostPart(const QString &host);

    // The raw exchange, no status judged. The body must be a JSON object; one that cannot be
    // written fails with daze::Error before anything is sent. The token goes along only when
    // `authorized`.
    QCoro::Task<HTTPResponse> send(QByteArray method, QStringList segments, std::optional<Json> body,
                                   bool authorized, QUrlQuery query = {}) const;
    // send(), failing unless the status is 2xx: 401 unauthorized; 403 whose "error" mentions a
    // password mustChangePassword; any other refused(status, the "error" text or empty).
    QCoro::Task<HTTPResponse> checked(QByteArray method, QStringList segments, std::optional<Json> body,
                                      bool authorized, QUrlQuery query = {}) const;

    QCoro::Task<Info> info() const;
    QCoro::Task<QList<Camera>> cameras() const;
    QCoro::Task<Login> login(QString username, QString password) const;
    // Ends the sign-in session of `token`; never fails.
    QCoro::Task<> logout() const;
    // A long-lived device token named `name`, made with the sign-in session's token.
    QCoro::Task<QString> createToken(QString name) const;

    // Recorded spans of one camera's stream ("main" or "sub") and the detections between two
    // times; the asked range is widened to whole seconds (start cut, end rounded up).
    QCoro::Task<QList<Span>> recordings(QString cameraID, QString stream, QDateTime from, QDateTime to) const;
    QCoro::Task<QList<Event>> events(QString cameraID, QDateTime from, QDateTime to) const;
    // An event's image, byte for byte as the server sent it.
    QCoro::Task<QByteArray> snapshot(QString cameraID, qint64 eventID) const;

    // Opens the server's live detection stream ("events/stream"). Only 200 opens it: 401 fails
    // with unauthorized, any other status with refused(status, "") and the body unread; an
    // address that cannot be formed with malformedResponse. Cancelling `cancellation` abandons
    // the request, also while it opens (see LumoraNVRTransport::lines).
    QCoro::Task<std::unique_ptr<LumoraLiveEvents>> liveEvents(std::shared_ptr<const Cancellation> cancellation
                                                              = nullptr) const;

    // ---- camera controls: "cameras/<id>/controls..." (LumoraNVRControls.cpp) ----

    // What a camera offers and the preset-naming rules of its family.
    struct Controls
    {
        PTZFeatures features; // directTalk is always absent
        PTZPresetNaming naming = PTZPresetNaming::onvif;
        bool operator==(const Controls &) const = default;
    };

    QCoro::Task<Controls> controls(QString cameraID) const;
    QCoro::Task<QList<PTZPreset>> presets(QString cameraID) const;
    // Begins a continuous action; `speed` goes to the server as the number it is.
    QCoro::Task<> start(QString cameraID, PTZAction action, double speed) const;
    QCoro::Task<> stop(QString cameraID, PTZAction action) const;
    QCoro::Task<> goTo(QString cameraID, PTZPreset preset) const;
    // The preset as the server's answer describes it.
    QCoro::Task<PTZPreset> savePreset(QString cameraID, QString name,
                                      std::optional<PTZPreset> replacing) const;
    QCoro::Task<> deletePreset(QString cameraID, PTZPreset preset) const;
    QCoro::Task<PTZLens> lens(QString cameraID) const;
    QCoro::Task<> setLens(QString cameraID, PTZLensAxis axis, int position) const;
    QCoro::Task<QList<CameraSetting>> settings(QString cameraID) const;
    QCoro::Task<> change(QString cameraID, CameraSettingID setting, CameraSetting::Value value) const;

    // The camera's talk WebSocket, made but not opened: pinned like every request of this
    // client, with the device token as bearer. Throws unauthorized without a token or when the
    // camera's address cannot be formed.
    std::unique_ptr<LumoraTalkSocket> talkSocket(QString cameraID) const;
    // "wss://host:port/api/v1/cameras/<id>/talk"; throws unauthorized when it cannot be formed.
    QUrl talkAddress(const QString &cameraID) const;

    // The request bodies.
    static Json actionBody(const PTZAction &action);
    static Json settingBody(const CameraSetting::Value &value);
    // The readers of the control answers (also fuzzed). A member of the wrong type counts as
    // missing and a missing boolean as false; an integer outside int's range is unreadable.
    static Controls readControls(const QByteArray &body);
    static std::optional<PTZPreset> preset(const Json &object);
    static QList<PTZPreset> readPresets(const QByteArray &body);
    static PTZPreset readSavedPreset(const QByteArray &body);
    static PTZLens readLens(const QByteArray &body);
    static std::optional<CameraSetting> setting(const Json &object);
    static QList<CameraSetting> readSettings(const QByteArray &body);

    // Reads the certificate a server presents and whether the CAs (the system's, or
    // `caCertificates`) vouch for it, and hangs up at the handshake: no request is written.
    static QCoro::Task<PresentedCertificate>
    presentedCertificate(QString host, quint16 port, Clock &clock,
                         std::optional<QList<QSslCertificate>> caCertificates = std::nullopt);
    static QCoro::Task<PresentedCertificate> presentedCertificate(QString host, quint16 port);

    // "Lumora-DAZE on " and the computer's pretty name (PRETTY_HOSTNAME of /etc/machine-info),
    // else its host name, else "computer".
    static QString deviceTokenName();
    static QString deviceTokenName(const QByteArray &machineInfo, const QString &hostName);

    // The readers of the answers, pure (also fuzzed). Each throws malformedResponse when the
    // answer as a whole cannot be read.
    static std::optional<Camera> camera(const Json &object);
    static Info readInfo(const QByteArray &body);
    static QList<Camera> readCameras(const QByteArray &body);
    static Login readLogin(const QByteArray &body, const QString &sentUsername);
    static QString readToken(const QByteArray &body);
    static QList<Span> readSpans(const QByteArray &body);
    static QList<Event> readEvents(const QByteArray &body);
    // One live-stream payload: a JSON object with a numeric "id", text "camera" and "kind", a
    // timestamp "start", and "end" when it holds a timestamp; nothing when it is not one.
    static std::optional<LiveEvent> liveEvent(const QString &payload);
    // The "error" text of a refusal (cut to LumoraNVRError::kMaxMessageLength), else empty.
    static QString errorMessage(const QByteArray &body);

    // Whole seconds of a range: the start cut toward zero, the end rounded up.
    static qint64 rangeStart(const QDateTime &time);
    static qint64 rangeEnd(const QDateTime &time);
};

} // namespace daze
