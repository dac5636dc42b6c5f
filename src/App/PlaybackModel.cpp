/*
 * Runs the recordings screen's state. It groups NVR cameras by recorder and activates one group:
 * read its password, build a backend through the factory, prepare it, then load the month's
 * recording days and the day. Each activation carries a generation number. Each resumed await
 * checks it together with a QPointer, so answers for a group that was switched away from or
 * retried are dropped and their backend torn down. The setters emit their change signal only when
 * the value differs, several of them also rebuild the event list, and failureTexts() turns a
 * failure into a user sentence and a log line.
 */
#include "App/PlaybackModel.h"

#include "Base/PlaybackLog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <variant>

namespace daze {

namespace {

// Serves as the deleter of m_engine, so reset() schedules the deletion instead of deleting at
// once.
void deleteEngineLater(PlaybackEngine *engine)
{
    // Later: the engine may be the caller (a position report reaching a slot that moves on).
    if (engine)
        engine->deleteLater();
}

constexpr QChar kMiddleDot(0x00B7);

QString titleFor(const char *kind, const QString &host)
{
    // For example, kind "Reolink NVR" and host "h" give "Reolink NVR · h".
    return QLatin1String(kind) + u' ' + kMiddleDot + u' ' + host;
}

// The sentence of a failure for the user, and its line for the log (which may add where it
// happened; never a secret, as every layer keeps them out of its texts).
std::pair<QString, QString> failureTexts(const std::exception_ptr &failure)
{
    // Rethrown so the catch clauses sort the failure by type. An Error supplies both texts, a
    // standard exception uses its what() for both, and anything else gets an empty user text and a
    // fixed log line.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return { error.userText(), error.logText() };
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        return { text, text };
    } catch (...) {
        return { QString(), QStringLiteral("unknown failure") };
    }
}

} // namespace

// An empty message falls back to a fixed sentence; otherwise it is wrapped in parentheses, so
// "timed out" gives "Could not connect to the NVR (timed out).".
QString PlaybackModel::LoadError::description() const
{
    switch (kind) {
    case Kind::connectionFailed:
        if (message.isEmpty())
            return QStringLiteral("Could not connect to the NVR.");
        return QStringLiteral("Could not connect to the NVR (") + message + QStringLiteral(").");
    case Kind::noNVRCameras:
        return QStringLiteral("No cameras are connected through an NVR \u2014 recorded playback needs one.");
    case Kind::noStoredPassword:
        return QStringLiteral("No password saved for this NVR.");
    case Kind::passwordUnreadable:
        return message.isEmpty() ? QStringLiteral("The saved password of this NVR could not be read.")
                                 : message;
    case Kind::recordingsFailed:
        if (message.isEmpty())
            return QStringLiteral("Could not load the NVR's recordings.");
        return QStringLiteral("Could not load the NVR's recordings (") + message + QStringLiteral(").");
    }
    // Reached only for a kind outside the enumerators.
    return message;
}

QString PlaybackModel::cameraErrorText(const QString &reason)
{
    if (reason.isEmpty())
        return QStringLiteral("Could not load this camera's recordings.");
    return QStringLiteral("Could not load this camera's recordings (") + reason + QStringLiteral(").");
}

// The engine pointer gets deleteEngineLater as its deleter. A missing factory or clock in services
// falls back to the defaults, and the selected date starts at the clock's wall time.
PlaybackModel::PlaybackModel(QList<CameraConfig> cameras, std::shared_ptr<CredentialStore> credentialStore,
                             Services services, QObject *parent)
    : QObject(parent)
    , m_groups(groupsOf(cameras))
    , m_credentialStore(std::move(credentialStore))
    , m_makeBackend(services.makeBackend ? std::move(services.makeBackend) : defaultBackendFactory())
    , m_defaults(std::move(services.defaults))
    , m_clock(services.clock ? *services.clock : Clock::system())
    , m_selectedDate(m_clock.wallNow())
    , m_shownEventKinds(savedEventKinds(m_defaults.get()))
    , m_deviceTimeZone(QTimeZone::systemTimeZone())
    , m_engine(nullptr, &deleteEngineLater)
{ }

PlaybackModel::~PlaybackModel() = default;

// Each camera with an NVR transport joins the group that has the same id, and cameras with other
// transports are left out. Foscam and Lumora ids include a port, so two recorders on one host stay
// apart, while a Reolink id holds only the host.
QList<PlaybackModel::Group> PlaybackModel::groupsOf(const QList<CameraConfig> &cameras)
{
    QList<Group> groups;
    for (const CameraConfig &camera : cameras) {
        Group group;
        const bool recorded = std::visit(
            [&](const auto &transport) {
                using T = std::decay_t<decltype(transport)>;
                if constexpr (std::is_same_v<T, NVRChannelIndex>) {
                    group.id = QStringLiteral("foscam|") + camera.host + u'|' + QString::number(camera.port);
                    group.title = titleFor("Foscam NVR", camera.host);
                    group.kind = Group::Kind::foscam;
                    return true;
                } else if constexpr (std::is_same_v<T, ReolinkNVRChannel>) {
                    // One Reolink NVR serves every channel whatever port a camera record names.
                    group.id = QStringLiteral("reolink|") + camera.host;
                    group.title = titleFor("Reolink NVR", camera.host);
                    group.kind = Group::Kind::reolink;
                    return true;
                } else if constexpr (std::is_same_v<T, LumoraNVRChannel>) {
                    group.id = QStringLiteral("lumora|") + camera.host + u'|'
                        + QString::number(transport.httpsPort);
                    group.title = titleFor("Lumora-NVR", camera.host);
                    group.kind = Group::Kind::lumora;
                    return true;
                } else {
                    return false;
                }
            },
            camera.transport);
        if (!recorded)
            continue;
        // The linear search keeps groups in the order their first camera appears.
        const auto existing
            = std::find_if(groups.begin(), groups.end(), [&](const Group &g) { return g.id == group.id; });
        if (existing != groups.end()) {
            existing->cameras.append(camera);
        } else {
            group.cameras.append(camera);
            groups.append(std::move(group));
        }
    }
    return groups;
}

// With no store, no stored value, or text that is not a JSON array, every kind is shown. A valid
// array keeps only the names playbackEventKind() recognises, so an empty array shows none.
QSet<PlaybackEvent::Kind> PlaybackModel::savedEventKinds(const KeyValueStore *defaults)
{
    const QSet<PlaybackEvent::Kind> all(kAllPlaybackEventKinds.begin(), kAllPlaybackEventKinds.end());
    if (!defaults)
        return all;
    const std::optional<QByteArray> stored = defaults->data(QLatin1String(kEventKindsKey));
    if (!stored)
        return all;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*stored, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return all;
    QSet<PlaybackEvent::Kind> kinds;
    for (const QJsonValue &value : document.array()) {
        if (const std::optional<PlaybackEvent::Kind> kind = playbackEventKind(value.toString()))
            kinds.insert(*kind);
    }
    return kinds;
}

PlaybackCalendarCache &PlaybackModel::calendarCache()
{
    // A function-local static gives one cache for the whole process, made on first use.
    static PlaybackCalendarCache cache;
    return cache;
}

QList<CameraConfig> PlaybackModel::nvrCameras() const
{
    // An index outside the groups gives no cameras.
    if (m_selectedGroupIndex < 0 || m_selectedGroupIndex >= m_groups.size())
        return {};
    return m_groups[m_selectedGroupIndex].cameras;
}

std::optional<CameraConfig> PlaybackModel::nvrCamera(const QUuid &cameraID) const
{
    if (m_selectedGroupIndex < 0 || m_selectedGroupIndex >= m_groups.size())
        return std::nullopt;
    for (const CameraConfig &camera : m_groups[m_selectedGroupIndex].cameras) {
        if (camera.id == cameraID)
            return camera;
    }
    return std::nullopt;
}

// --- Recorder ----------------------------------------------------------------------------------

void PlaybackModel::start()
{
    // Does nothing once a backend exists or an error is shown; retry() and selectGroup() clear
    // those and activate again.
    if (m_loadError || m_backend)
        return;
    if (m_groups.isEmpty()) {
        setLoadError(LoadError { LoadError::Kind::noNVRCameras, {} });
        return;
    }
    activate(m_selectedGroupIndex);
}

void PlaybackModel::activate(int groupIndex)
{
    // The generation is bumped first, so every earlier activation goes stale even when this group
    // turns out empty and nothing new starts.
    const quint64 generation = ++m_activation;
    // value() gives an empty group for an index out of range, and that group returns below.
    const Group group = m_groups.value(groupIndex);
    if (group.cameras.isEmpty())
        return;
    // The task starts without being awaited; after each await it checks self and the generation
    // itself.
    runActivation(QPointer<PlaybackModel>(this), group, generation);
}

QCoro::Task<> PlaybackModel::runActivation(QPointer<PlaybackModel> self, Group group, quint64 generation)
{
    // The store is held before the await, so it outlives the model if the model goes during the
    // read.
    const std::shared_ptr<CredentialStore> store = self->m_credentialStore;
    const SecretRead read = co_await store->readPassword(group.cameras.first().id);
    if (!self)
        co_return;
    if (!read.ok()) {
        // A store that could not be read is not one without the password: the user unlocks
        // the keyring and tries again.
        PlaybackLog::info(QStringLiteral("model password read failed: ") + read.error().message);
        if (self->m_activation == generation)
            self->setLoadError(LoadError::passwordUnreadable(read.error().message));
        co_return;
    }
    if (!read.value()) {
        // Only for the activation that asked: a recorder picked meanwhile may well have one.
        if (self->m_activation == generation)
            self->setLoadError(LoadError { LoadError::Kind::noStoredPassword, {} });
        co_return;
    }

    // The factory may answer null for a kind it cannot play.
    const std::shared_ptr<PlaybackBackend> backend = self->m_makeBackend(group, *read.value());
    PlaybackLog::info(QStringLiteral("model activate group=") + group.title);
    if (!backend) {
        PlaybackLog::info(QStringLiteral("model prepare failed: no playback backend for this recorder"));
        if (self->m_activation == generation)
            self->setLoadError(
                LoadError::connectionFailed(QStringLiteral("its recordings cannot be played here")));
        co_return;
    }

    std::optional<QTimeZone> zone;
    std::exception_ptr failure;
    try {
        zone = co_await backend->prepare();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed prepare always tears the backend down, but only a still-current activation shows
    // the error.
    if (failure) {
        const auto [userText, logText] = failureTexts(failure);
        PlaybackLog::info(QStringLiteral("model prepare failed: ") + logText);
        backend->teardown();
        if (self && self->m_activation == generation)
            self->setLoadError(LoadError::connectionFailed(userText));
        co_return;
    }
    if (!self || self->m_activation != generation) {
        // Another group or a retry took over meanwhile: this recorder is let go, never kept.
        backend->teardown();
        co_return;
    }
    // The backend and zone are set before the month is loaded, because loadMonth() returns at once
    // without m_backend.
    self->setBackend(backend);
    self->setDeviceTimeZone(*zone);
    co_await loadMonth(self);
    // The day is loaded only if no newer activation began while the month loaded. A month failure
    // does not stop it, since loadMonth() catches that failure itself.
    if (self && self->m_activation == generation)
        co_await reloadDay(self);
}

void PlaybackModel::teardownCurrent()
{
    // Bumping the generation makes tasks in flight drop their answers. The engine is then stopped
    // before reset, whose deletion is deferred, and the backend is torn down and released.
    ++m_activation;
    if (m_engine) {
        m_engine->stop();
        m_engine.reset();
    }
    setPlaybackSources({});
    if (m_backend) {
        m_backend->teardown();
        setBackend(nullptr);
    }
}

void PlaybackModel::selectGroup(int index)
{
    // An unchanged index does nothing, so choosing the same recorder again keeps it running.
    if (index < 0 || index >= m_groups.size() || index == m_selectedGroupIndex)
        return;
    teardownCurrent();
    // Every shown value is cleared before activating, so nothing of the old recorder stays visible
    // while the new one prepares.
    setSelectedGroupIndex(index);
    setSelectedCameraIDs({});
    setMonthRecordingDays({});
    setMonthRecordingDaysFailure(std::nullopt);
    setSegments({});
    setEvents({});
    setCameraErrors({});
    setPlaybackSources({});
    setLoadError(std::nullopt);
    activate(index);
}

void PlaybackModel::retry()
{
    // Only a shown error on a valid group can be retried.
    if (!m_loadError || m_selectedGroupIndex < 0 || m_selectedGroupIndex >= m_groups.size())
        return;
    teardownCurrent();
    setLoadError(std::nullopt);
    activate(m_selectedGroupIndex);
}

// Unlike failAllCameras(), this also tears down and drops the backend.
void PlaybackModel::fail(LoadError error, const QString &logLine)
{
    PlaybackLog::info(logLine);
    teardownCurrent();
    setLoadError(std::move(error));
}

QString PlaybackModel::logTextOf(const std::exception_ptr &failure)
{
    return failureTexts(failure).second;
}

QString PlaybackModel::userTextOf(const std::exception_ptr &failure)
{
    return failureTexts(failure).first;
}

void PlaybackModel::failAllCameras(const QString &reason)
{
    PlaybackLog::info(QStringLiteral("model recordings failed for every selected camera: ") + reason);
    // The recorder answered its sign-in and may answer for another day: it is kept, so the date
    // picker still works from the error. Nothing is left playing behind the error.
    if (m_engine) {
        m_engine->stop();
        m_engine.reset();
    }
    setPlaybackSources({});
    setLoadError(LoadError::recordingsFailed(reason));
}

// Asks for the month of the selected date through monthDays(). A failure clears the days and shows
// the user text, and a success clears any earlier failure text.
QCoro::Task<> PlaybackModel::loadMonth(QPointer<PlaybackModel> self)
{
    if (!self || !self->m_backend)
        co_return;
    const QDate date = self->dayOf(self->m_selectedDate);
    // An invalid date asks nothing and leaves the previous month as it was.
    if (!date.isValid())
        co_return;
    QSet<int> days;
    std::exception_ptr failure;
    try {
        days = co_await monthDays(self, date.year(), date.month());
    } catch (...) {
        failure = std::current_exception();
    }
    // The model may have gone during the await; nothing is touched then.
    if (!self)
        co_return;
    if (failure) {
        // Shown as a month not loaded; the day loads all the same.
        PlaybackLog::info(QStringLiteral("model month failed: ") + logTextOf(failure));
        self->setMonthRecordingDays({});
        self->setMonthRecordingDaysFailure(userTextOf(failure));
        co_return;
    }
    self->setMonthRecordingDays(days);
    self->setMonthRecordingDaysFailure(std::nullopt);
}

// --- Values ------------------------------------------------------------------------------------

void PlaybackModel::setSelectedGroupIndex(int index)
{
    if (m_selectedGroupIndex == index)
        return;
    m_selectedGroupIndex = index;
    Q_EMIT selectedGroupIndexChanged();
}

// A change of selected cameras rebuilds the event list, as does a change of events or of shown
// kinds.
void PlaybackModel::setSelectedCameraIDs(QList<QUuid> ids)
{
    if (m_selectedCameraIDs == ids)
        return;
    m_selectedCameraIDs = std::move(ids);
    Q_EMIT selectedCameraIDsChanged();
    rebuildEventList();
}

void PlaybackModel::setMonthRecordingDays(QSet<int> days)
{
    if (m_monthRecordingDays == days)
        return;
    m_monthRecordingDays = std::move(days);
    Q_EMIT monthRecordingDaysChanged();
}

void PlaybackModel::setSegments(QHash<QUuid, QList<PlaybackSegment>> segments)
{
    if (m_segments == segments)
        return;
    m_segments = std::move(segments);
    Q_EMIT segmentsChanged();
}

void PlaybackModel::setEvents(QHash<QUuid, QList<PlaybackEvent>> events)
{
    if (m_events == events)
        return;
    m_events = std::move(events);
    Q_EMIT eventsChanged();
    rebuildEventList();
}

void PlaybackModel::setCameraErrors(QHash<QUuid, QString> errors)
{
    if (m_cameraErrors == errors)
        return;
    m_cameraErrors = std::move(errors);
    Q_EMIT cameraErrorsChanged();
}

void PlaybackModel::setCameraError(const QUuid &cameraID, std::optional<QString> reason)
{
    // Edits a copy so setCameraErrors() can compare and emit once; a null reason removes the
    // camera's entry.
    QHash<QUuid, QString> errors = m_cameraErrors;
    if (reason)
        errors.insert(cameraID, *reason);
    else
        errors.remove(cameraID);
    setCameraErrors(std::move(errors));
}

void PlaybackModel::setMonthRecordingDaysFailure(std::optional<QString> failure)
{
    if (m_monthRecordingDaysFailure == failure)
        return;
    m_monthRecordingDaysFailure = std::move(failure);
    Q_EMIT monthRecordingDaysFailureChanged();
}

void PlaybackModel::setShownEventKinds(const QSet<PlaybackEvent::Kind> &kinds)
{
    // Every write is stored, an equal one too; stored as JSON text, as the settings file
    // cannot tell an empty list from none.
    if (m_defaults) {
        // Kinds are written in the fixed order of kAllPlaybackEventKinds, not in the set's order,
        // so equal sets always give equal text.
        QJsonArray array;
        for (const PlaybackEvent::Kind kind : kAllPlaybackEventKinds) {
            if (kinds.contains(kind))
                array.append(rawValue(kind));
        }
        m_defaults->set(QJsonDocument(array).toJson(QJsonDocument::Compact), QLatin1String(kEventKindsKey));
    }
    if (m_shownEventKinds == kinds)
        return;
    m_shownEventKinds = kinds;
    Q_EMIT shownEventKindsChanged();
    rebuildEventList();
}

void PlaybackModel::setDay(std::optional<quint32> start, std::optional<quint32> end)
{
    // Both values are stored before either signal, so a slot on dayStartChanged already reads the
    // new end.
    const bool startChanged = m_dayStart != start;
    const bool endChanged = m_dayEnd != end;
    m_dayStart = start;
    m_dayEnd = end;
    if (startChanged)
        Q_EMIT dayStartChanged();
    if (endChanged)
        Q_EMIT dayEndChanged();
}

void PlaybackModel::setDeviceTimeZone(const QTimeZone &zone)
{
    if (m_deviceTimeZone == zone)
        return;
    m_deviceTimeZone = zone;
    Q_EMIT deviceTimeZoneChanged();
}

void PlaybackModel::setCurrentSeconds(double seconds)
{
    if (m_currentSeconds == seconds)
        return;
    m_currentSeconds = seconds;
    Q_EMIT currentSecondsChanged();
}

void PlaybackModel::setIsPlaying(bool playing)
{
    if (m_isPlaying == playing)
        return;
    m_isPlaying = playing;
    Q_EMIT isPlayingChanged();
}

void PlaybackModel::setPlaybackRateValue(double rate)
{
    if (m_playbackRateMultiplier == rate)
        return;
    m_playbackRateMultiplier = rate;
    Q_EMIT playbackRateMultiplierChanged();
}

void PlaybackModel::setLoadError(std::optional<LoadError> error)
{
    // Compared by value, so setting the same error again emits nothing.
    if (m_loadError == error)
        return;
    m_loadError = std::move(error);
    Q_EMIT loadErrorChanged();
}

void PlaybackModel::setPlaybackSources(QHash<QUuid, QPointer<NVRPlaybackChannelSource>> sources)
{
    if (m_playbackSources == sources)
        return;
    m_playbackSources = std::move(sources);
    Q_EMIT playbackSourcesChanged();
}

void PlaybackModel::setBackend(std::shared_ptr<PlaybackBackend> backend)
{
    // activeChanged fires only when the model goes from no backend to one or back; replacing one
    // backend with another emits nothing.
    const bool wasActive = bool(m_backend);
    m_backend = std::move(backend);
    if (wasActive != bool(m_backend))
        Q_EMIT activeChanged();
}

} // namespace daze
