#pragma once

#include "Model/CameraManaging.h"
#include "Model/CameraSetting.h"
#include "Model/JsonCoding.h"
#include "Model/PTZFeatures.h"
#include "Model/PTZValues.h"
#include "Protocols/Reolink/ReolinkAnswers.h"
#include "Protocols/Reolink/ReolinkRecordings.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <optional>

namespace daze {

class HTTPFetching;

// The client of one Reolink camera's or NVR's HTTP JSON API ("/api.cgi", one command per POST;
// the envelopes are in ReolinkEnvelope.h).
//
// Session: "Login" gives a token that every later command carries in its query. The client
// counts its running operations (beginOperation()/endOperation(), which every public operation
// and every long-lived holder such as a PTZ driver bracket their work with), logs in when the
// first needs a token and sends "Logout" when the count returns to 0, so a burst of operations
// costs one login. No lease time is tracked. Logins are not coalesced: two operations that both
// find no token each log in, and the answer that arrives last is the token kept.
//
// Secrets: the password leaves only in the "Login" body and the token only in the query of
// the requests; neither reaches a log line or an error text.
//
// Transport: the fetcher's own limits (4 s idle, 8 s whole exchange) bound every command; HTTPS
// devices are trusted on first use there, and a changed certificate fails with
// CertificateMismatchError, passed on unchanged. Every other failure is a
// CameraManagementError. The client never changes scheme or port by itself.
//
// Thread: a main-thread QObject; operations are coroutines that interleave at each request,
// and the client must outlive every operation it runs (an operation whose client was
// destroyed under it fails with unreachable). Destroying it sends nothing.
class ReolinkCameraAPI : public QObject, public CameraManaging
{
    Q_OBJECT

public:
    using NVRDiscovery = ReolinkNVRDiscovery;
    using RecordingFile = ReolinkRecordingEntry;

    ReolinkCameraAPI(QString host, quint16 apiPort, bool useHTTPS, QString username, QString password,
                     HTTPFetching &fetcher, QObject *parent = nullptr);
    ~ReolinkCameraAPI() override;

    CameraVendor vendor() const override { return CameraVendor::reolink; }
    quint16 apiPort() const override { return m_apiPort; }
    const QString &host() const { return m_host; }
    bool useHTTPS() const { return m_useHTTPS; }
    const QString &username() const { return m_username; }
    bool hasToken() const { return m_token.has_value(); }
    qint64 activeOperations() const { return m_activeOperations; }

    // Session bracket: counts an operation and makes sure a token is held (a failed login
    // uncounts it again and is passed on); endOperation() uncounts it and logs out when it was
    // the last. Every beginOperation() that succeeded is matched by exactly one endOperation().
    QCoro::Task<> beginOperation();
    QCoro::Task<> endOperation();

    // CameraManaging: the device name, and the OSD of channel 0.
    QCoro::Task<DetectedCamera> detect() override;
    QCoro::Task<ClockSyncReport> syncClock(QDateTime date, QTimeZone timeZone) override;
    QCoro::Task<> rename(QString name) override;
    QCoro::Task<std::optional<OverlaySettings>> overlay() override;
    QCoro::Task<> setOverlay(OverlaySettings settings) override;

    // An NVR's channels; notAnNVR for any other device.
    QCoro::Task<NVRDiscovery> discoverNVR();
    // Names an NVR channel (the channel-name overlay's text) and reads the name back.
    QCoro::Task<> renameChannel(qint64 channel, QString name);
    // A channel's OSD switches; nothing when the device reports none or refuses "GetOsd".
    QCoro::Task<std::optional<OverlaySettings>> overlay(qint64 channel);
    // Sets both switches of a channel's OSD, every other key sent back as read, and reads back.
    QCoro::Task<> setOverlay(OverlaySettings settings, qint64 channel);

    // Camera control of one channel (0 for a camera, the channel index behind an NVR). Every
    // command goes on the renewing path; missing or mistyped answer members never fail these.
    //
    // The settings the channel offers, from its ability object; none for a channel the device
    // does not list.
    QCoro::Task<QList<CameraSettingID>> settingIDs(QString username, qint64 channel);
    // What each channel offers, by channel index.
    QCoro::Task<QMap<qint64, PTZFeatures>> ptzFeatures(QString username);
    // The settings of `ids` the device answered for, in the order of `ids`. A read command is
    // sent once per usable answer; a failed read only leaves its settings out, except a changed
    // certificate (CertificateMismatchError), which is passed on.
    QCoro::Task<QList<CameraSetting>> cameraSettings(qint64 channel, QList<CameraSettingID> ids);
    // notSupported, before anything is sent, when the id has no write for the value.
    QCoro::Task<> changeSetting(qint64 channel, CameraSettingID id, CameraSetting::Value value);
    // The presets in use, in the device's order.
    QCoro::Task<QList<PTZPreset>> ptzPresets(qint64 channel);
    // The lowest preset slot the device lists as free.
    QCoro::Task<std::optional<qint64>> ptzFreePresetID(qint64 channel);
    // Stores the current position under the slot with the name (enabled), or frees the slot.
    QCoro::Task<> ptzSetPreset(qint64 channel, qint64 id, QString name, bool enabled);
    // One "PtzCtrl" operation ("Up", "Stop", "ToPos", ...), passed through unchanged; the preset
    // id and the speed go out only when given.
    QCoro::Task<> ptzControl(qint64 channel, QString op, std::optional<qint64> presetID,
                             std::optional<qint64> speed);
    // The absolute zoom and focus positions with their ranges.
    QCoro::Task<PTZLens> ptzLens(qint64 channel);
    // Moves one lens axis to a position, as given (the caller keeps it within the range).
    QCoro::Task<> ptzSetLens(qint64 channel, PTZLensAxis axis, qint64 position);

    // The lens positions of a "GetZoomFocus" result that holds the reply's "range": an axis has
    // a position only with both bounds, min < max; the position is clamped into them.
    static PTZLens lens(const Json &zoomFocusResult);

    // One command on the renewing path, for callers inside a bracket: when the device has
    // forgotten the token (authenticationFailed), one fresh "Login" and one retry; no third try.
    QCoro::Task<Json> callRenewingLogin(QString command, Json param = Json::object(), int action = 0);

    // Recordings of an NVR. One plain command each, inside the session bracket.
    // The recorder's zone as a fixed offset, right for the moment of the query.
    QCoro::Task<QTimeZone> deviceTimeZone();
    // The days (1-based) of the month (1 to 12) on which the channel (0-based) has recordings.
    QCoro::Task<QSet<int>> recordingDays(qint64 channel, int year, int month);
    // The channel's files of one day on the stream, in the recorder's order.
    QCoro::Task<QList<RecordingFile>> recordingFiles(qint64 channel, int year, int month, int day,
                                                     ReplayStream stream);

    // A device clock as a report shows it: "2025-03-30 14:05:09 (UTC+1:00 +DST)".
    static QString describe(const Json &getTimeResult);

    // One command, sent as given: the result of a successful reply, else the mapped failure.
    static QCoro::Task<Json> send(QString command, QByteArray body, std::optional<QString> token,
                                  QString host, quint16 port, bool https, HTTPFetching *fetcher);

private:
    QCoro::Task<QString> ensureToken();
    QCoro::Task<> endSession();
    // One command on the plain path: the held token (logging in when there is none).
    QCoro::Task<Json> call(QString command, Json param = Json::object(), int action = 0);

    // Runs a body between beginOperation() and endOperation(), ending the bracket on success
    // and on failure before the result or the failure is passed on.
    template<typename T, typename... Params, typename... Args>
    QCoro::Task<T> inSession(QCoro::Task<T> (ReolinkCameraAPI::*body)(Params...), Args... args);

    QCoro::Task<DetectedCamera> detectInSession();
    QCoro::Task<NVRDiscovery> discoverNVRInSession();
    QCoro::Task<> renameChannelInSession(qint64 channel, QString name);
    QCoro::Task<std::optional<OverlaySettings>> overlayInSession(qint64 channel);
    QCoro::Task<> setOverlayInSession(OverlaySettings settings, qint64 channel);
    QCoro::Task<> renameInSession(QString name);
    QCoro::Task<ClockSyncReport> syncClockInSession(QDateTime date, QTimeZone timeZone);
    QCoro::Task<QList<CameraSettingID>> settingIDsInSession(QString username, qint64 channel);
    QCoro::Task<QMap<qint64, PTZFeatures>> ptzFeaturesInSession(QString username);
    QCoro::Task<QList<CameraSetting>> cameraSettingsInSession(qint64 channel, QList<CameraSettingID> ids);
    QCoro::Task<> changeSettingInSession(QString command, Json param);
    QCoro::Task<QList<PTZPreset>> ptzPresetsInSession(qint64 channel);
    QCoro::Task<std::optional<qint64>> ptzFreePresetIDInSession(qint64 channel);
    QCoro::Task<> sendInSession(QString command, Json param);
    QCoro::Task<PTZLens> ptzLensInSession(qint64 channel);
    QCoro::Task<QTimeZone> deviceTimeZoneInSession();
    QCoro::Task<Json> searchInSession(Json param);

    const QString m_host;
    const quint16 m_apiPort;
    const bool m_useHTTPS;
    const QString m_username;
    const QString m_password;
    HTTPFetching *const m_fetcher;
    std::optional<QString> m_token;
    qint64 m_activeOperations = 0;
};

} // namespace daze
