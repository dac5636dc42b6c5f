#pragma once

#include "App/PlaybackCalendarCache.h"
#include "Base/Clock.h"
#include "Model/CameraConfig.h"
#include "Model/PlaybackEvent.h"
#include "Model/PlaybackSegment.h"
#include "Storage/CredentialStore.h"
#include "Storage/KeyValueStore.h"
#include "Streaming/NVRPlaybackChannelSource.h"
#include "Streaming/PlaybackBackend.h"
#include "Streaming/PlaybackEngine.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;

// The cameras that share one recorder.
struct PlaybackModelGroup
{
    enum class Kind { foscam, reolink, lumora };

    // "foscam|host|port", "reolink|host", "lumora|host|httpsPort"; also the prefix of the
    // recorder's calendar cache keys.
    QString id;
    // "Foscam NVR · host", "Reolink NVR · host", "Lumora-NVR · host".
    QString title;
    Kind kind = Kind::foscam;
    // In the order of the camera list; never empty.
    QList<CameraConfig> cameras;

    bool operator==(const PlaybackModelGroup &) const = default;
};

// Builds the backend of a recorder group from the password stored for its first camera (a
// Lumora NVR's device token). Main thread. A null backend means the group cannot be played.
using PlaybackBackendFactory = std::function<std::shared_ptr<PlaybackBackend>(const PlaybackModelGroup &group,
                                                                              const QString &password)>;

struct PlaybackModelServices
{
    // Empty: PlaybackModel::defaultBackendFactory().
    PlaybackBackendFactory makeBackend;
    // Where "playbackEventKinds" is kept (the application's user settings: AppModel's
    // detectionDefaults). Empty: kept nowhere, all kinds shown.
    std::shared_ptr<KeyValueStore> defaults;
    // Empty: Clock::system().
    Clock *clock = nullptr;
};

// The one model behind recorded playback: the recordings screen, its timeline, event list and
// date picker read its values and call its operations. It gathers the cameras reached through a
// recorder into recorder groups and plays one group at a time through that recorder's backend
// and, per loaded day, the engine the backend makes. It never knows the recorder kind.
//
// Main thread only. Each value below has a change signal, emitted only when the value really
// changed (maps and sets by content). Asynchronous steps never cancel one another: each
// remembers the generation it started under (`activation` for a group, `dayLoad` for a day)
// and applies its result only while that generation is still current; after every wait it
// looks at the backend and the engine afresh, as a teardown may have taken them meanwhile.
// docs/playback.md tells the zones, days and generations.
//
// States: idle (no backend, no error), activating (a task runs; neither is visible), active
// (a backend; the day load follows) and failed (loadError). Destroying the model lets go of
// what it holds without stopping the engine or tearing the backend down; the screen calls
// teardownCurrent() when it goes.
class PlaybackModel : public QObject
{
    Q_OBJECT

public:
    using Group = PlaybackModelGroup;

    // Why the screen shows a message in place of playback.
    struct LoadError
    {
        enum class Kind {
            connectionFailed, // message: why the recorder could not be prepared
            noNVRCameras,
            noStoredPassword,
            passwordUnreadable, // message: the secret store's own (a locked keyring, say)
            recordingsFailed, // message: why no selected camera's recordings of the day could be listed
        };

        Kind kind = Kind::noNVRCameras;
        QString message;

        static LoadError connectionFailed(QString message)
        {
            return { Kind::connectionFailed, std::move(message) };
        }
        static LoadError passwordUnreadable(QString message)
        {
            return { Kind::passwordUnreadable, std::move(message) };
        }
        static LoadError recordingsFailed(QString message)
        {
            return { Kind::recordingsFailed, std::move(message) };
        }

        // The sentence the screen shows.
        QString description() const;
        bool operator==(const LoadError &) const = default;
    };

    // One event of the merged list of the selected cameras.
    struct ListedEvent
    {
        QUuid cameraID;
        PlaybackEvent event;

        // "UUID|id|start|kind", the UUID upper case without braces: the event's identity in
        // lists. Made when asked (for the rows in view): a busy day lists tens of thousands of
        // events, and making every key took most of a rebuild.
        QString key() const;

        bool operator==(const ListedEvent &) const = default;
    };

    using BackendFactory = PlaybackBackendFactory;

    using Services = PlaybackModelServices;

    static constexpr std::array<double, 6> playbackRates { 1, 2, 4, 8, 16, 32 };
    static constexpr int kMaxSelectedCameras = 4;
    // Going to an event plays from this long before its start, never before the day's start.
    static constexpr double kEventLeadSeconds = 3;
    static constexpr std::chrono::seconds kCalendarStaleAfter { 600 };
    static constexpr std::chrono::seconds kRefreshSpacing { 5 };
    static constexpr int kSnapshotCacheEntries = 500;
    static constexpr qint64 kSnapshotCacheBytes = 64 * 1024 * 1024;
    static constexpr auto kEventKindsKey = "playbackEventKinds";

    // Builds the groups; contacts nothing.
    PlaybackModel(QList<CameraConfig> cameras, std::shared_ptr<CredentialStore> credentialStore,
                  Services services = {}, QObject *parent = nullptr);
    ~PlaybackModel() override;

    // The backends of the three recorder kinds.
    static BackendFactory defaultBackendFactory();
    // The recorder groups of a camera list, in the order of their first cameras; direct
    // cameras belong to none.
    static QList<Group> groupsOf(const QList<CameraConfig> &cameras);
    // "playbackEventKinds" as stored: all six when unset or unreadable, none for [], unknown
    // texts dropped.
    static QSet<PlaybackEvent::Kind> savedEventKinds(const KeyValueStore *defaults);
    // Shared by every model.
    static PlaybackCalendarCache &calendarCache();

    // --- Values --------------------------------------------------------------------------------
    const QList<Group> &groups() const { return m_groups; }
    int selectedGroupIndex() const { return m_selectedGroupIndex; }
    // The cameras of the selected group (empty when the index is outside groups()).
    QList<CameraConfig> nvrCameras() const;
    // The shown cameras in selection order, at most four.
    const QList<QUuid> &selectedCameraIDs() const { return m_selectedCameraIDs; }
    // An instant inside the day to play; writing another day reloads the day.
    const QDateTime &selectedDate() const { return m_selectedDate; }
    void setSelectedDate(const QDateTime &date);
    // Days of selectedDate's month with recordings, loaded at activation.
    const QSet<int> &monthRecordingDays() const { return m_monthRecordingDays; }
    // Why that month could not be loaded (the recorder's own words), or none when it was: a
    // month whose lookup failed is not a month without recordings.
    const std::optional<QString> &monthRecordingDaysFailure() const { return m_monthRecordingDaysFailure; }
    const QHash<QUuid, QList<PlaybackSegment>> &segments() const { return m_segments; }
    const QHash<QUuid, QList<PlaybackEvent>> &events() const { return m_events; }
    // The selected cameras whose recordings of the loaded day could not be listed, each with the
    // recorder's reason (the error's user text). Such a camera has no entry in segments() and
    // events() (a failure is no empty day) and keeps its video source; the others are not
    // touched by it.
    const QHash<QUuid, QString> &cameraErrors() const { return m_cameraErrors; }
    // The sentence a camera's tile shows for its failed listing.
    static QString cameraErrorText(const QString &reason);
    // The kinds the lists and jumps show; every write is stored.
    const QSet<PlaybackEvent::Kind> &shownEventKinds() const { return m_shownEventKinds; }
    void setShownEventKinds(const QSet<PlaybackEvent::Kind> &kinds);
    // Seconds since 1970 of the loaded day's first and last second.
    std::optional<quint32> dayStart() const { return m_dayStart; }
    std::optional<quint32> dayEnd() const { return m_dayEnd; }
    // The zone the recorder files its recordings in; every day and month is taken in it.
    const QTimeZone &deviceTimeZone() const { return m_deviceTimeZone; }
    // The playhead in seconds since dayStart. The timeline writes it while dragging and seeks
    // on release.
    double currentSeconds() const { return m_currentSeconds; }
    void setCurrentSeconds(double seconds);
    bool isPlaying() const { return m_isPlaying; }
    double playbackRateMultiplier() const { return m_playbackRateMultiplier; }
    const std::optional<LoadError> &loadError() const { return m_loadError; }
    // The recorded-channel source each selected camera's tile shows.
    const QHash<QUuid, QPointer<NVRPlaybackChannelSource>> &playbackSources() const
    {
        return m_playbackSources;
    }
    // Whether a prepared backend is held (the active state).
    bool isActive() const { return bool(m_backend); }

    // --- Recorder ------------------------------------------------------------------------------
    // The screen was shown: activates the selected group unless a backend or an error is there.
    void start();
    void selectGroup(int index);
    // After an error: tears down and activates the selected group again.
    void retry();
    // Stops the engine and lets go of the recorder. The day, its lists and the selection stay.
    void teardownCurrent();

    // --- Day and transport ---------------------------------------------------------------------
    // 12:00 of that day in the recorder's zone; nothing for a date that does not exist.
    void selectDay(int year, int month, int day);
    // Selects (at most four) or deselects a camera.
    void toggleCamera(const QUuid &cameraID);
    // Lists a camera's recordings of the loaded day again after its listing failed.
    void retryCamera(const QUuid &cameraID);
    void playPause();
    void setPlaybackRate(double rate);
    // Clamped to 0...86399.
    void seek(double secondsOfDay);
    // Fetches today's lists again while today is played: at most one waiting, at least 5 s
    // apart.
    void refreshToday();

    // --- Events --------------------------------------------------------------------------------
    // The camera's events of the shown kinds, in stored order.
    QList<PlaybackEvent> shownEvents(const QUuid &cameraID) const;
    // The shown events of the selected cameras, stably sorted by start.
    const QList<ListedEvent> &eventList() const { return m_eventList; }
    // The next event starting more than 3.5 s after `from`, or the last one starting less than
    // 2.5 s after it; a jump lands 3 s before its event, so neither finds that event again.
    std::optional<PlaybackEvent> event(double from, bool forward) const;
    void jumpToEvent(bool forward);
    // The event's picture, cached; nothing when there is none. Cancelling `cancellation` (the
    // card that asked went) abandons the recorder's fetch: it answers nothing and caches nothing.
    QCoro::Task<std::optional<QByteArray>> snapshot(QUuid cameraID, PlaybackEvent event,
                                                    std::shared_ptr<const Cancellation> cancellation = {});
    // Plays the camera from 3 s before `at`, switching group and day as needed.
    void open(const QUuid &cameraID, const QDateTime &at);

    // --- Calendar ------------------------------------------------------------------------------
    // The recorded days of a month of the selected group, through the shared cache. Throws the
    // recorder's error when it failed to answer (nothing is cached, and nothing else changes:
    // what plays goes on).
    QCoro::Task<QSet<int>> recordingDays(int year, int month);
    // Fills the shared cache with the current month and the months-1 before it of every group
    // that can be reached, each through a backend of its own. `run` stops it after the wait in
    // progress; the backend in use is torn down at once.
    QCoro::Task<> prefetchCalendars(int months, std::shared_ptr<const Cancellation> run = {});
    // The cache key of a month of the selected group.
    QString calendarKey(int year, int month) const;

Q_SIGNALS:
    void selectedGroupIndexChanged();
    void selectedCameraIDsChanged();
    void selectedDateChanged();
    void monthRecordingDaysChanged();
    void monthRecordingDaysFailureChanged();
    void segmentsChanged();
    void eventsChanged();
    void cameraErrorsChanged();
    void shownEventKindsChanged();
    void dayStartChanged();
    void dayEndChanged();
    void deviceTimeZoneChanged();
    void currentSecondsChanged();
    void isPlayingChanged();
    void playbackRateMultiplierChanged();
    void loadErrorChanged();
    void playbackSourcesChanged();
    void activeChanged();
    // The merged list changed (events, selection or shown kinds).
    void eventListChanged();

private:
    struct PendingOpen
    {
        QUuid cameraID;
        QDateTime start;
    };

    void activate(int groupIndex);
    static QCoro::Task<> runActivation(QPointer<PlaybackModel> self, Group group, quint64 generation);
    static QCoro::Task<> loadMonth(QPointer<PlaybackModel> self);
    static QCoro::Task<> reloadDay(QPointer<PlaybackModel> self);
    static QCoro::Task<bool> startCamera(QPointer<PlaybackModel> self, QUuid cameraID, quint64 load);
    static QCoro::Task<> toggleTask(QPointer<PlaybackModel> self, QUuid cameraID, quint64 load);
    static QCoro::Task<> refreshTask(QPointer<PlaybackModel> self, std::chrono::milliseconds wait,
                                     quint64 load, std::shared_ptr<PlaybackBackend> backend, quint32 dayStart,
                                     quint32 dayEnd);
    static QCoro::Task<QSet<int>> monthDays(QPointer<PlaybackModel> self, int year, int month);
    static QCoro::Task<std::optional<QByteArray>>
    fetchSnapshot(QPointer<PlaybackModel> self, QUuid cameraID, PlaybackEvent event,
                  std::shared_ptr<const Cancellation> cancellation);
    static QCoro::Task<> prefetch(QPointer<PlaybackModel> self, int months,
                                  std::shared_ptr<const Cancellation> run);
    void rebuildActiveChannels();
    void applyPendingOpen();
    // The recorder failed while in use: it is let go and the screen shows `error` with "Try
    // Again" in place of playback.
    void fail(LoadError error, const QString &logLine);
    // No selected camera's recordings of the day could be listed: the screen says so in place
    // of playback. The recorder stays prepared (another day can be chosen); the engine stops.
    void failAllCameras(const QString &reason);
    // A failure's sentence for the user.
    static QString userTextOf(const std::exception_ptr &failure);
    // A failure's line for the log.
    static QString logTextOf(const std::exception_ptr &failure);
    bool isStale(MonotonicTime fetched, int year, int month) const;
    std::optional<CameraConfig> nvrCamera(const QUuid &cameraID) const;
    QDate dayOf(const QDateTime &instant) const;

    // Setters that tell only of a real change.
    void setSelectedGroupIndex(int index);
    void setSelectedCameraIDs(QList<QUuid> ids);
    void setMonthRecordingDays(QSet<int> days);
    void setSegments(QHash<QUuid, QList<PlaybackSegment>> segments);
    void setEvents(QHash<QUuid, QList<PlaybackEvent>> events);
    void setCameraErrors(QHash<QUuid, QString> errors);
    void setCameraError(const QUuid &cameraID, std::optional<QString> reason);
    void setMonthRecordingDaysFailure(std::optional<QString> failure);
    void setDay(std::optional<quint32> start, std::optional<quint32> end);
    void setDeviceTimeZone(const QTimeZone &zone);
    void setIsPlaying(bool playing);
    void setPlaybackRateValue(double rate);
    void setLoadError(std::optional<LoadError> error);
    void setPlaybackSources(QHash<QUuid, QPointer<NVRPlaybackChannelSource>> sources);
    void setBackend(std::shared_ptr<PlaybackBackend> backend);
    void rebuildEventList();

    const QList<Group> m_groups;
    const std::shared_ptr<CredentialStore> m_credentialStore;
    const BackendFactory m_makeBackend;
    const std::shared_ptr<KeyValueStore> m_defaults;
    Clock &m_clock;

    int m_selectedGroupIndex = 0;
    QList<QUuid> m_selectedCameraIDs;
    QDateTime m_selectedDate;
    QSet<int> m_monthRecordingDays;
    std::optional<QString> m_monthRecordingDaysFailure;
    QHash<QUuid, QList<PlaybackSegment>> m_segments;
    QHash<QUuid, QList<PlaybackEvent>> m_events;
    QHash<QUuid, QString> m_cameraErrors;
    QSet<PlaybackEvent::Kind> m_shownEventKinds;
    std::optional<quint32> m_dayStart;
    std::optional<quint32> m_dayEnd;
    QTimeZone m_deviceTimeZone;
    double m_currentSeconds = 0;
    bool m_isPlaying = false;
    double m_playbackRateMultiplier = 1.0;
    std::optional<LoadError> m_loadError;
    QHash<QUuid, QPointer<NVRPlaybackChannelSource>> m_playbackSources;
    // Shared with the tasks awaiting it, so a backend torn down mid-call outlives that call.
    std::shared_ptr<PlaybackBackend> m_backend;
    std::unique_ptr<PlaybackEngine, void (*)(PlaybackEngine *)> m_engine;
    quint64 m_activation = 0;
    quint64 m_dayLoad = 0;
    std::optional<PendingOpen> m_pendingOpen;
    std::optional<MonotonicTime> m_lastRefresh; // none: the distant past
    bool m_refreshQueued = false;
    QHash<QString, QByteArray> m_snapshots;
    qint64 m_snapshotBytes = 0;
    QList<ListedEvent> m_eventList;
};

} // namespace daze
