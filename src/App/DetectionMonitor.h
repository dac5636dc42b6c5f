#pragma once

#include "Base/Clock.h"
#include "Base/LogLimiter.h"
#include "Model/CameraConfig.h"
#include "Model/DetectionNotifier.h"
#include "Model/PlaybackEvent.h"
#include "Protocols/Lumora/LumoraLiveEvents.h"
#include "Storage/CredentialStore.h"
#include "Storage/KeyValueStore.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class LumoraNVRTransport;

// Follows the live detection streams of the Lumora NVR servers that serve configured cameras
// and turns them into the detections going on per camera (the tiles' badges), user
// notifications for the kinds enabled per camera, and a request to open recorded playback at a
// clicked notification.
//
// One reconnecting coroutine per server (host as typed and HTTPS port), started by follow():
// waits of 2, 4, 8 … 60 s between attempts, 300 s after a refused token, 2 s after an attempt
// that lasted over a minute. Each has a Cancellation that aborts its stream and ends its sleep.
//
// Whatever a server sends, an event costs the same: the kinds going on are counted per camera
// and kind, a camera keeps at most kMaxOpenPerCamera detections that never ended (the oldest
// go), and at most kMaxNotified keys are remembered. Notifications come at a human rate: the
// first detection of a camera and kind after a quiet kMergeWindow is posted at once; those that
// follow within the window are merged into one notification that replaces it in place when the
// window ends, showing the latest detection and how many more there were.
//
// Main thread only. Observable values signal only a real change.
class DetectionMonitor : public QObject
{
    Q_OBJECT

public:
    using Kinds = QSet<PlaybackEvent::Kind>;

    // The user-settings key of the per-camera alert kinds: JSON text, upper-case camera UUID →
    // sorted raw kinds.
    static constexpr const char *kAlertKindsKey = "detectionAlertKinds";
    static constexpr std::chrono::seconds kNotifyWindow { 60 };
    static constexpr std::chrono::seconds kCredentialRetry { 30 };
    static constexpr qsizetype kMaxOpenPerCamera = 1000;
    static constexpr qsizetype kMaxNotified = 10'000;
    static constexpr std::chrono::seconds kMergeWindow { 1 };

    // A request to open the recordings of a camera at a detection, set when the user clicks
    // its notification and taken (set back to none) by the playback screen.
    struct OpenRequest
    {
        QUuid cameraID;
        QDateTime start;

        bool operator==(const OpenRequest &) const = default;
    };

    // One followed server, and the record its task was started for.
    struct NVR
    {
        QString key; // host as typed, "|", HTTPS port
        QString host;
        quint16 port = 0;
        QString fingerprint;
        QString token;
        QMap<QString, QUuid> cameras; // server camera id → configured camera

        bool operator==(const NVR &) const = default;
    };

    // defaults: the user settings the per-camera alert kinds belong in.
    explicit DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, QObject *parent = nullptr);
    // clock: the waits, the attempts' durations and the time events are handled at.
    DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, Clock &clock, QObject *parent = nullptr);
    ~DetectionMonitor() override;

    // Kinds going on right now per camera; a camera with nothing going on has no entry.
    const QHash<QUuid, Kinds> &active() const { return m_active; }
    // Raised on every recomputation of `active`, changed or not.
    int revision() const { return m_revision; }

    const std::optional<OpenRequest> &openRequest() const { return m_openRequest; }
    void setOpenRequest(std::optional<OpenRequest> request);

    // The poster of notifications; while none, nothing is posted. The monitor owns it.
    DetectionNotifier *notifier() const { return m_notifier.get(); }
    void setNotifier(std::shared_ptr<DetectionNotifier> notifier);

    // Person and vehicle: the kinds of a camera whose choice the user never changed.
    static Kinds defaultAlertKinds();
    // The kinds that raise a notification for the camera: its stored set, else the default.
    Kinds alerts(const QUuid &cameraID) const;
    // Switches one kind on or off for the camera, starting from alerts(cameraID), and writes
    // every camera's kinds to the settings.
    void setAlert(PlaybackEvent::Kind kind, bool on, const QUuid &cameraID);
    const QHash<QUuid, Kinds> &alertKinds() const { return m_alertKinds; }

    // Called with the whole camera list whenever it changes: refreshes the camera names and
    // the followed servers. A server whose record is unchanged keeps its connection. The tokens
    // are read through the store's non-blocking read, so a keyring that does not answer never
    // holds the main thread; a later call supersedes one still reading.
    void follow(const QList<CameraConfig> &cameras, const std::shared_ptr<CredentialStore> &credentials);

    // The server records of a camera list, sorted by key: token, host and fingerprint from the
    // first camera of the server with a stored token (`tokens`: the reads of its cameras).
    // `unreadable` gets the keys of the servers a secret-store read failed for (that camera was
    // skipped; follow() keeps such a server's running stream and tries again later).
    static QList<NVR> nvrs(const QList<CameraConfig> &cameras, const QHash<QUuid, SecretRead> &tokens,
                           QSet<QString> *unreadable = nullptr);
    // Applies one live event of a server at wall time `now` (public for the tests of its rules).
    void handle(const LumoraLiveEvent &event, const NVR &nvr, const QDateTime &now);
    // The keys of events already considered for a notification.
    qsizetype notifiedCount() const { return m_notified.size(); }
    // Detections going on (not ended), of every camera.
    qsizetype openCount() const { return m_lasting.size(); }
    // The servers followed now, by key.
    QList<QString> followedKeys() const { return m_connections.keys(); }

    // The body of a notification: "Detected at " and the start's local time of day with
    // seconds, in the locale's long time style without its zone.
    static QString notificationBody(const QDateTime &start, const QLocale &locale);
    // The locale's long time format with its zone fields taken out.
    static QString timeOfDayFormat(const QLocale &locale);

    // Where each server's transport comes from (tests and benchmarks); the default is the
    // process-wide pinned transport of the fingerprint.
    using TransportFor = std::function<std::shared_ptr<LumoraNVRTransport>(const QString &pin)>;
    void setTransportFor(TransportFor transportFor);

Q_SIGNALS:
    void activeChanged();
    void revisionChanged(int revision);
    void openRequestChanged();
    void notifierChanged();
    void alertKindsChanged();
    // A server's task chose the wait before its next attempt (logs, tests, measurements).
    void waitChosen(const QString &serverKey, qint64 milliseconds);

private:
    struct Connection
    {
        NVR nvr;
        std::shared_ptr<Cancellation> cancellation;
        quint64 task = 0;
    };
    struct Lasting
    {
        QUuid cameraID;
        PlaybackEvent::Kind kind;
        quint64 task = 0;
        quint64 order = 0; // when it began, among the camera's open detections
    };
    struct Notified
    {
        QDateTime start;
        quint64 order = 0;
    };
    using CameraKind = QPair<QUuid, PlaybackEvent::Kind>;
    // The notification of a camera and kind while detections keep coming.
    struct Burst
    {
        QString id; // the event key the notification was first posted under
        MonotonicTime windowEnd;
        int merged = 0; // detections merged into it since it was first posted
        int held = 0; // of those, the ones not shown yet
        QString title;
        QDateTime start; // of the latest detection
        bool flushPending = false;
    };

    static QCoro::Task<> run(QPointer<DetectionMonitor> self, NVR nvr,
                             std::shared_ptr<Cancellation> cancellation, quint64 task, Clock *clock);
    static QCoro::Task<> readTokensAndFollow(QPointer<DetectionMonitor> self, QList<CameraConfig> cameras,
                                             std::shared_ptr<CredentialStore> credentials,
                                             quint64 generation);
    void followServers(const QList<CameraConfig> &cameras,
                       const std::shared_ptr<CredentialStore> &credentials,
                       const QHash<QUuid, SecretRead> &tokens);
    static QCoro::Task<> retryFollow(QPointer<DetectionMonitor> self,
                                     std::shared_ptr<Cancellation> cancellation, Clock *clock);
    void apply(const LumoraLiveEvent &event, const NVR &nvr, const QDateTime &now, quint64 task);
    void drop(const QString &key);
    // Removes the server's lasting detections (only those `task` reported, when given).
    void forget(const QString &key, std::optional<quint64> task = std::nullopt);
    // Each true when `active` changed.
    bool addLasting(const QString &key, const Lasting &lasting);
    bool removeLasting(const QString &key);
    void rememberNotified(const QString &key, const QDateTime &start);
    void forgetNotified(const QString &key);
    void pruneNotified(const QDateTime &now);
    // Raises the revision, and announces `active` when it changed.
    void published(bool activeChanged);
    void announce(const QUuid &cameraID, PlaybackEvent::Kind kind, const QString &key, const QString &title,
                  const QDateTime &start);
    void flush(const CameraKind &cameraKind);
    static QCoro::Task<> flushLater(QPointer<DetectionMonitor> self, CameraKind cameraKind,
                                    std::chrono::milliseconds wait, std::shared_ptr<Cancellation> life,
                                    Clock *clock);
    void loadAlertKinds();
    void writeAlertKinds();

    std::shared_ptr<KeyValueStore> m_defaults;
    Clock &m_clock;
    TransportFor m_transportFor;
    QHash<QUuid, Kinds> m_active;
    int m_revision = 0;
    std::optional<OpenRequest> m_openRequest;
    std::shared_ptr<DetectionNotifier> m_notifier;
    QHash<QUuid, Kinds> m_alertKinds;
    std::optional<QByteArray> m_unreadableAlertKinds; // kept aside before the first write
    QHash<QUuid, QString> m_names;
    QMap<QString, Connection> m_connections;
    QHash<QString, Lasting> m_lasting;
    QHash<QUuid, std::map<quint64, QString>> m_openOrder; // per camera: order → event key
    QHash<CameraKind, int> m_openCount; // lasting detections per camera and kind
    quint64 m_nextOrder = 1;
    QHash<QString, Notified> m_notified; // event key → its start
    std::map<quint64, QString> m_notifiedOrder; // oldest first
    QDateTime m_lastPrune;
    QHash<CameraKind, Burst> m_bursts;
    std::shared_ptr<Cancellation> m_life; // ends the merged notifications' waits
    LogLimiter m_trouble;
    quint64 m_nextTask = 1;
    // The latest list, for another follow() while the secret store could not be read.
    QList<CameraConfig> m_cameras;
    std::shared_ptr<CredentialStore> m_credentials;
    std::shared_ptr<Cancellation> m_retry;
    quint64 m_followGeneration = 0;
};

} // namespace daze
