/*
 * Follows the live detection streams of the NVR servers behind the configured cameras and keeps,
 * per camera, the detection kinds going on, the per-camera alert choice stored as JSON in the
 * settings, and notifications merged at a human rate. follow() hands the camera list to
 * readTokensAndFollow(), which reads the tokens without blocking and then lets followServers()
 * start or drop one run() coroutine per server key. Each run() feeds events to apply(), which
 * updates the lasting detections through addLasting()/removeLasting() and may call announce().
 * announce() posts at once or merges into a burst that flushLater() and flush() post later. Every
 * coroutine holds only a QPointer to the monitor plus its own Cancellation, so it ends quietly
 * once the monitor is gone.
 */
#include "App/DetectionMonitor.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/UuidText.h"
#include "Model/JsonCoding.h"
#include "Protocols/Lumora/LumoraLog.h"
#include "Protocols/Lumora/LumoraNVRAPI.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"

#include <QLocale>
#include <QPointer>

#include <algorithm>

namespace daze {

using namespace std::chrono_literals;

namespace {

// Waits between attempts double from here up to kLongestBackOff: 2, 4, 8, 16, 32, then 60 s and 60
// s after that.
constexpr std::chrono::milliseconds kFirstBackOff = 2s;
constexpr std::chrono::milliseconds kLongestBackOff = 60s;
// Used instead of the back-off after the server refused the token.
constexpr std::chrono::milliseconds kUnauthorizedWait = 300s;
// An attempt that lasted longer than this resets the wait to kFirstBackOff, so a stream that ran
// well reconnects quickly.
constexpr std::chrono::milliseconds kLongAttempt = 60s;

// Joins host and port with '|', e.g. "nvr.local" and 7443 give "nvr.local|7443". Event keys append
// a further "|id" to this.
QString serverKey(const QString &host, quint16 port)
{
    return host + u'|' + QString::number(port);
}

// Ends the cancellation's hold on an open stream however the attempt leaves.
struct AbortOnCancel
{
    // Connection of the cancellation's signal to a lambda holding the raw stream pointer.
    QMetaObject::Connection connection;
    // Declared after the stream it watches, so it is destroyed first, and the lambda can never
    // reach a stream that is gone.
    ~AbortOnCancel() { QObject::disconnect(connection); }
};

} // namespace

DetectionMonitor::DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, QObject *parent)
    : DetectionMonitor(std::move(defaults), Clock::system(), parent)
{ }

// Takes the clock by reference, so the clock must outlive the monitor and every coroutine it
// starts.
DetectionMonitor::DetectionMonitor(std::shared_ptr<KeyValueStore> defaults, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_defaults(std::move(defaults))
    , m_clock(clock)
    , m_transportFor([](const QString &pin) -> std::shared_ptr<LumoraNVRTransport> {
        // Default transport source, replaceable through setTransportFor() before follow() starts
        // any run().
        return PinnedHTTPSTransport::shared(pin);
    })
    , m_life(std::make_shared<Cancellation>())
    , m_trouble(clock, 1)
{
    // Loaded in the constructor so alerts() reflects the stored choice before any event arrives.
    loadAlertKinds();
}

// Cancelling ends every stream and every sleep. The stream tasks, the retry and the burst waits
// then find their QPointer null and return.
DetectionMonitor::~DetectionMonitor()
{
    // The tasks wake to a monitor that is gone and end without touching it.
    for (const Connection &connection : std::as_const(m_connections))
        connection.cancellation->cancel();
    if (m_retry)
        m_retry->cancel();
    m_life->cancel();
}

void DetectionMonitor::setTransportFor(TransportFor transportFor)
{
    m_transportFor = std::move(transportFor);
}

void DetectionMonitor::setOpenRequest(std::optional<OpenRequest> request)
{
    // Equal requests emit nothing, so the signal fires only on a real change.
    if (request == m_openRequest)
        return;
    m_openRequest = std::move(request);
    Q_EMIT openRequestChanged();
}

void DetectionMonitor::setNotifier(std::shared_ptr<DetectionNotifier> notifier)
{
    // Compares pointers only: setting the same notifier again emits nothing.
    if (notifier == m_notifier)
        return;
    m_notifier = std::move(notifier);
    Q_EMIT notifierChanged();
}

// ---- alert kinds ----

DetectionMonitor::Kinds DetectionMonitor::defaultAlertKinds()
{
    return { PlaybackEvent::Kind::person, PlaybackEvent::Kind::vehicle };
}

// A camera with no stored entry gets person and vehicle.
DetectionMonitor::Kinds DetectionMonitor::alerts(const QUuid &cameraID) const
{
    const auto stored = m_alertKinds.constFind(cameraID);
    return stored == m_alertKinds.constEnd() ? defaultAlertKinds() : *stored;
}

void DetectionMonitor::setAlert(PlaybackEvent::Kind kind, bool on, const QUuid &cameraID)
{
    // Starts from the effective set, so switching one kind off for a never-changed camera stores
    // the other default kind, not an empty set.
    Kinds kinds = alerts(cameraID);
    if (on)
        kinds.insert(kind);
    else
        kinds.remove(kind);
    // Stored even when it equals the default set: the user's choice, not a fallback.
    const auto stored = m_alertKinds.constFind(cameraID);
    // Computed before the insert. A camera seen for the first time counts as changed even when its
    // new set equals the default.
    const bool changed = stored == m_alertKinds.constEnd() || *stored != kinds;
    m_alertKinds.insert(cameraID, kinds);
    // Written on every call, changed or not.
    writeAlertKinds();
    if (changed)
        Q_EMIT alertKindsChanged();
}

void DetectionMonitor::loadAlertKinds()
{
    // A missing key leaves m_alertKinds empty, so every camera uses the defaults.
    const std::optional<QByteArray> bytes = m_defaults->data(QLatin1String(kAlertKindsKey));
    if (!bytes)
        return;
    Json stored;
    try {
        // A parse failure becomes null, which fails the object check below and so takes the
        // unreadable path.
        stored = parseJson(*bytes);
    } catch (const std::exception &) {
        stored = nullptr;
    }
    // One bad value makes the whole stored choice unreadable, not just its entry.
    bool readable = stored.is_object();
    if (readable) {
        for (const auto &[key, value] : stored.items()) {
            if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const Json &kind) {
                    return kind.is_string();
                })) {
                readable = false;
                break;
            }
        }
    }
    if (!readable) {
        qCWarning(logLumora) << "the stored detection alert kinds are unreadable; using the defaults";
        // Kept so that the first writeAlertKinds() moves these bytes aside instead of losing them.
        m_unreadableAlertKinds = *bytes;
        return;
    }
    for (const auto &[key, value] : stored.items()) {
        // Keys that are not UUID text, or not exactly 36 characters long, are skipped silently.
        const std::optional<QUuid> camera = uuidFromText(QString::fromStdString(key));
        if (!camera || key.size() != 36)
            continue;
        Kinds kinds;
        // Unknown kind names are dropped. An empty array is kept as an empty set, meaning no
        // alerts for that camera.
        for (const Json &raw : value) {
            if (const auto kind = playbackEventKind(QString::fromStdString(raw.get<std::string>())))
                kinds.insert(*kind);
        }
        m_alertKinds.insert(*camera, kinds);
    }
}

void DetectionMonitor::writeAlertKinds()
{
    // Happens once. After the reset, later writes only replace the main key.
    if (m_unreadableAlertKinds) {
        // What could not be read is kept aside, not overwritten unseen.
        m_defaults->set(*m_unreadableAlertKinds,
                        QLatin1String(kAlertKindsKey) + QLatin1String(".unreadable"));
        m_unreadableAlertKinds.reset();
    }
    // Cameras in text order too, so the same choice is always written the same way.
    QMap<QString, QStringList> sorted;
    for (auto it = m_alertKinds.constBegin(); it != m_alertKinds.constEnd(); ++it) {
        QStringList raw;
        for (const PlaybackEvent::Kind kind : *it)
            raw.append(rawValue(kind));
        // Kinds are sorted by raw text, so the written bytes do not depend on QSet's hash order.
        raw.sort();
        sorted.insert(uuidText(it.key()), raw);
    }
    Json stored = Json::object();
    for (auto it = sorted.constBegin(); it != sorted.constEnd(); ++it) {
        Json list = Json::array();
        for (const QString &text : *it)
            list.push_back(text.toStdString());
        stored[it.key().toStdString()] = std::move(list);
    }
    m_defaults->set(QByteArray::fromStdString(stored.dump()), QLatin1String(kAlertKindsKey));
}

// ---- following the servers ----

QList<DetectionMonitor::NVR> DetectionMonitor::nvrs(const QList<CameraConfig> &cameras,
                                                    const QHash<QUuid, SecretRead> &tokens,
                                                    QSet<QString> *unreadable)
{
    QMap<QString, NVR> records;
    for (const CameraConfig &camera : cameras) {
        // Cameras on other transports never become part of a server record.
        const auto *channel = std::get_if<LumoraNVRChannel>(&camera.transport);
        if (!channel)
            continue;
        const QString key = serverKey(camera.host, channel->httpsPort);
        auto record = records.find(key);
        // The first camera with a readable, present token creates its server's record and fixes
        // its host, fingerprint and token. A camera met while its server still has no record and
        // whose own token is missing is not mapped.
        if (record == records.end()) {
            const auto read = tokens.constFind(camera.id);
            if (read == tokens.constEnd())
                continue;
            const SecretRead &token = *read;
            if (!token.ok()) {
                // Not "no token": the keyring may be locked for now. Tried again later.
                if (unreadable)
                    unreadable->insert(key);
                continue;
            }
            // Read succeeded but no token is stored: the camera is skipped, and its server is not
            // listed as unreadable.
            if (!token.value())
                continue;
            record = records.insert(
                key, NVR { key, camera.host, channel->httpsPort, channel->fingerprint, *token.value(), {} });
        }
        // Every camera after the record's creation only adds its server id → configured id
        // mapping.
        record->cameras.insert(channel->cameraID, camera.id);
    }
    return records.values(); // QMap: sorted by key
}

void DetectionMonitor::follow(const QList<CameraConfig> &cameras,
                              const std::shared_ptr<CredentialStore> &credentials)
{
    // Names are refreshed at once, while the tokens are still being read.
    m_names.clear();
    for (const CameraConfig &camera : cameras)
        m_names.insert(camera.id, camera.name);

    // A pending retry would otherwise run follow() again with an older list.
    if (m_retry) {
        m_retry->cancel();
        m_retry.reset();
    }
    // The incremented generation marks this call as the latest. Any earlier read that finishes
    // later is then ignored.
    readTokensAndFollow(QPointer<DetectionMonitor>(this), cameras, credentials, ++m_followGeneration);
}

QCoro::Task<> DetectionMonitor::readTokensAndFollow(QPointer<DetectionMonitor> self,
                                                    QList<CameraConfig> cameras,
                                                    std::shared_ptr<CredentialStore> credentials,
                                                    quint64 generation)
{
    QHash<QUuid, SecretRead> tokens;
    // With no credential store the token map stays empty. No server then gets a record, and
    // followServers() drops every running connection.
    if (credentials) {
        for (const CameraConfig &camera : cameras) {
            if (!std::holds_alternative<LumoraNVRChannel>(camera.transport))
                continue;
            auto read = credentials->readPassword(camera.id);
            // Reads one camera at a time. The list and store are held by value, so they stay alive
            // across the awaits.
            const SecretRead token = co_await std::move(read);
            tokens.insert(camera.id, token);
        }
    }
    // Both checks are needed: the monitor may be gone, or a newer follow() may have started its
    // own read.
    if (self && self->m_followGeneration == generation)
        self->followServers(cameras, credentials, tokens);
}

void DetectionMonitor::followServers(const QList<CameraConfig> &cameras,
                                     const std::shared_ptr<CredentialStore> &credentials,
                                     const QHash<QUuid, SecretRead> &tokens)
{
    QSet<QString> unreadable;
    const QList<NVR> records = nvrs(cameras, tokens, &unreadable);

    // A server whose token could not be read for now keeps the stream it has: a keyring that
    // fails for a moment must not take its badges away until the next try.
    QSet<QString> keys = unreadable;
    for (const NVR &record : records)
        keys.insert(record.key);
    for (const QString &key : m_connections.keys()) {
        if (!keys.contains(key))
            drop(key);
    }
    for (const NVR &record : records) {
        const auto running = m_connections.constFind(record.key);
        // A server keeps its task when its record is equal, or when a read failed for it this
        // time, even if the record now differs.
        if (running != m_connections.constEnd()
            && (running->nvr == record || unreadable.contains(record.key)))
            continue;
        // Cancels and forgets any older task for the key before the new one is registered under
        // it.
        drop(record.key);
        auto cancellation = std::make_shared<Cancellation>();
        // Task numbers start at 1, so task 0, used by handle(), never matches a running task.
        const quint64 task = m_nextTask++;
        m_connections.insert(record.key, Connection { record, cancellation, task });
        qCInfo(logLumora).noquote() << "following detections of" << record.key;
        run(QPointer<DetectionMonitor>(this), record, cancellation, task, &m_clock);
    }

    if (!unreadable.isEmpty()) {
        qCWarning(logLumora) << "a device token could not be read; trying again in 30 s";
        // The list and store are kept only while a retry is pending, and cleared otherwise.
        m_cameras = cameras;
        m_credentials = credentials;
        m_retry = std::make_shared<Cancellation>();
        retryFollow(QPointer<DetectionMonitor>(this), m_retry, &m_clock);
    } else {
        m_cameras.clear();
        m_credentials.reset();
    }
}

QCoro::Task<> DetectionMonitor::retryFollow(QPointer<DetectionMonitor> self,
                                            std::shared_ptr<Cancellation> cancellation, Clock *clock)
{
    const bool slept = co_await clock->sleepUnlessCancelled(kCredentialRetry, cancellation);
    // A cancelled retry, or a monitor that is gone, does nothing after the sleep.
    if (!slept || !self || cancellation->isCancelled())
        co_return;
    const QList<CameraConfig> cameras = self->m_cameras;
    const std::shared_ptr<CredentialStore> credentials = self->m_credentials;
    // Copied first because follow() resets m_retry and then reuses these same members.
    self->follow(cameras, credentials);
}

void DetectionMonitor::drop(const QString &key)
{
    const auto running = m_connections.find(key);
    if (running != m_connections.end()) {
        running->cancellation->cancel();
        m_connections.erase(running);
    }
    // Also clears the server's lasting detections, and through published() raises the revision.
    forget(key);
}

void DetectionMonitor::forget(const QString &key, std::optional<quint64> task)
{
    // A walk, but only when a stream ends or a server goes, and over at most the cap per camera.
    const QString prefix = key + u'|';
    QStringList gone;
    for (auto it = m_lasting.cbegin(); it != m_lasting.cend(); ++it) {
        if (it.key().startsWith(prefix) && (!task || it->task == *task))
            gone.append(it.key());
    }
    bool changed = false;
    for (const QString &event : std::as_const(gone))
        changed = removeLasting(event) || changed;
    published(changed);
}

QCoro::Task<> DetectionMonitor::run(QPointer<DetectionMonitor> self, NVR nvr,
                                    std::shared_ptr<Cancellation> cancellation, quint64 task, Clock *clock)
{
    // A task started for a monitor already gone, or already cancelled, ends before opening
    // anything.
    if (!self || cancellation->isCancelled())
        co_return;
    // One API object per task, reused by every reconnect attempt.
    const LumoraNVRAPI api(nvr.host, nvr.port, nvr.token, self->m_transportFor(nvr.fingerprint));
    std::chrono::milliseconds backOff = kFirstBackOff;
    for (;;) {
        const MonotonicTime began = clock->now();
        bool unauthorized = false;
        try {
            std::unique_ptr<LumoraLiveEvents> events = co_await api.liveEvents(cancellation);
            // A stream that opens after the monitor has gone or the task was cancelled is
            // discarded without reading.
            if (self && !cancellation->isCancelled()) {
                qCDebug(logLumora).noquote() << "detection stream open:" << nvr.key;
                LumoraLiveEvents *stream = events.get();
                const AbortOnCancel abort { QObject::connect(cancellation.get(), &Cancellation::cancelled,
                                                             cancellation.get(),
                                                             [stream] { stream->cancel(); }) };
                for (;;) {
                    std::optional<LumoraLiveEvent> event = co_await stream->next();
                    // The stream ends with no value, and leaving here falls through to the
                    // reconnect logic.
                    if (!event || !self || cancellation->isCancelled())
                        break;
                    self->apply(*event, nvr, clock->wallNow(), task);
                }
            }
        } catch (const LumoraNVRError &failure) {
            // Only this error kind selects the long wait; every other failure uses the back-off.
            unauthorized = failure.kind() == LumoraNVRError::Kind::unauthorized;
            // Failures that follow a cancellation are expected, so they are not logged.
            if (!cancellation->isCancelled())
                qCInfo(logLumora).noquote()
                    << "detection stream of" << nvr.key << "ended:" << failure.logText();
        } catch (const std::exception &failure) {
            if (!cancellation->isCancelled())
                qCInfo(logLumora).noquote() << "detection stream of" << nvr.key << "ended:" << failure.what();
        }
        if (!self)
            co_return;
        // Only what this task reported: a replacement task may already have reported its own.
        self->forget(nvr.key, task);
        self->pruneNotified(clock->wallNow());

        std::chrono::milliseconds wait = unauthorized ? kUnauthorizedWait : backOff;
        // E.g. a stream that ran 5 minutes and then dropped waits 2 s, and the next wait is 4 s.
        if (clock->now() - began > kLongAttempt)
            wait = kFirstBackOff;
        // Checked before emitting, so a dropped server reports no wait.
        if (cancellation->isCancelled())
            co_return;
        Q_EMIT self->waitChosen(nvr.key, wait.count());
        co_await clock->sleepUnlessCancelled(wait, cancellation);
        // Doubled from the wait actually used: after a 300 s wait the next back-off is capped at
        // 60 s.
        backOff = std::min(wait * 2, kLongestBackOff);
        if (!self || cancellation->isCancelled())
            co_return;
    }
}

// ---- events ----

void DetectionMonitor::handle(const LumoraLiveEvent &event, const NVR &nvr, const QDateTime &now)
{
    // Task 0 matches no running task, so events applied here are never cleared by a stream's
    // forget().
    apply(event, nvr, now, 0);
}

void DetectionMonitor::apply(const LumoraLiveEvent &event, const NVR &nvr, const QDateTime &now, quint64 task)
{
    const auto camera = nvr.cameras.constFind(event.cameraID);
    // Events for cameras not in the record, or of unknown kinds, change nothing.
    if (camera == nvr.cameras.constEnd())
        return;
    const std::optional<PlaybackEvent::Kind> kind = playbackEventKind(event.kind);
    if (!kind)
        return;
    // E.g. server "nvr|443" and event id 17 give "nvr|443|17".
    const QString key = nvr.key + u'|' + QString::number(event.id);

    // An end removes the detection and its notified mark, so a later start with the same id can
    // notify again.
    if (event.end) {
        const bool changed = removeLasting(key);
        forgetNotified(key);
        published(changed);
        return;
    }

    // Added before the notify check, so the badge shows even when no notification is due.
    const bool changed = addLasting(key, Lasting { *camera, *kind, task, 0 });
    // In this order: the key goes into `notified` only for a recent start of an enabled kind,
    // and stays there even when no poster is attached.
    const bool recent = event.start.msecsTo(now) < std::chrono::milliseconds(kNotifyWindow).count();
    if (recent && alerts(*camera).contains(*kind) && !m_notified.contains(key)) {
        rememberNotified(key, event.start);
        if (m_notifier) {
            const auto name = m_names.constFind(*camera);
            // Falls back to the server's camera id when the configured camera has no name.
            const QString title
                = (name != m_names.constEnd() ? *name : event.cameraID) + QStringLiteral(": ") + event.kind;
            announce(*camera, *kind, key, title, event.start);
        }
    }
    published(changed);
    // Pruning runs at most once per window from here, plus at every stream end in run().
    if (m_lastPrune.isNull() || m_lastPrune.msecsTo(now) >= std::chrono::milliseconds(kNotifyWindow).count())
        pruneNotified(now);
}

bool DetectionMonitor::addLasting(const QString &key, const Lasting &lasting)
{
    // A start repeated under the same key replaces the earlier one, as the newest.
    bool changed = false;
    if (const auto found = m_lasting.find(key); found != m_lasting.end()) {
        // Same camera and kind: the detection only moves to the newest position and takes the new
        // task. Counts and `active` stay as they are.
        if (found->cameraID == lasting.cameraID && found->kind == lasting.kind) {
            std::map<quint64, QString> &open = m_openOrder[found->cameraID];
            open.erase(found->order);
            found->order = m_nextOrder++;
            found->task = lasting.task;
            open.emplace(found->order, key);
            return false;
        }
        // Same key but a different camera or kind: the old entry is fully removed first, then the
        // new one is added.
        changed = removeLasting(key);
    }
    Lasting stored = lasting;
    stored.order = m_nextOrder++;
    m_lasting.insert(key, stored);
    std::map<quint64, QString> &open = m_openOrder[stored.cameraID];
    open.emplace(stored.order, key);
    // The first open detection of a camera and kind is what adds the kind to `active`.
    if (++m_openCount[CameraKind(stored.cameraID, stored.kind)] == 1) {
        m_active[stored.cameraID].insert(stored.kind);
        changed = true;
    }
    // Example: the 1001st open detection of one camera removes that camera's oldest, keeping the
    // count at kMaxOpenPerCamera.
    if (qsizetype(open.size()) > kMaxOpenPerCamera) {
        // A server that never sends the ends would otherwise grow this without bound.
        const QString oldest = open.begin()->second;
        const QString name = m_names.value(stored.cameraID, stored.cameraID.toString(QUuid::WithoutBraces));
        for (const QString &line :
             m_trouble.admit(QStringLiteral("open|") + stored.cameraID.toString(), name,
                             name
                                 + QStringLiteral(": over %1 detections never ended; the "
                                                  "oldest are dropped")
                                       .arg(kMaxOpenPerCamera)))
            qCWarning(logLumora).noquote() << line;
        changed = removeLasting(oldest) || changed;
    }
    return changed;
}

bool DetectionMonitor::removeLasting(const QString &key)
{
    const auto found = m_lasting.constFind(key);
    if (found == m_lasting.constEnd())
        return false;
    const Lasting lasting = *found;
    m_lasting.erase(found);
    const auto open = m_openOrder.find(lasting.cameraID);
    if (open != m_openOrder.end()) {
        open->erase(lasting.order);
        if (open->empty())
            m_openOrder.erase(open);
    }
    const CameraKind cameraKind(lasting.cameraID, lasting.kind);
    // A kind leaves `active` only when its last open detection for that camera goes.
    if (--m_openCount[cameraKind] > 0)
        return false;
    m_openCount.remove(cameraKind);
    const auto active = m_active.find(lasting.cameraID);
    active->remove(lasting.kind);
    if (active->isEmpty())
        m_active.erase(active);
    return true;
}

void DetectionMonitor::published(bool activeChanged)
{
    // The revision rises on every call, even when nothing changed.
    ++m_revision;
    if (activeChanged)
        Q_EMIT this->activeChanged();
    Q_EMIT revisionChanged(m_revision);
}

void DetectionMonitor::rememberNotified(const QString &key, const QDateTime &start)
{
    // Shares the ordering counter with the lasting detections; only the relative order within
    // m_notifiedOrder matters here.
    const quint64 order = m_nextOrder++;
    m_notified.insert(key, Notified { start, order });
    m_notifiedOrder.emplace(order, key);
    // Past the cap the oldest go: at worst such a start, repeated, is merged into a notification.
    while (m_notified.size() > kMaxNotified)
        forgetNotified(m_notifiedOrder.begin()->second);
}

void DetectionMonitor::forgetNotified(const QString &key)
{
    const auto found = m_notified.constFind(key);
    if (found == m_notified.constEnd())
        return;
    m_notifiedOrder.erase(found->order);
    m_notified.erase(found);
}

void DetectionMonitor::pruneNotified(const QDateTime &now)
{
    // A key whose start is a minute old can never notify again, so keeping it only grows the set
    // (end events lost across reconnects would never take it out).
    m_lastPrune = now;
    const qint64 window = std::chrono::milliseconds(kNotifyWindow).count();
    // Removes every entry whose start is a full window old.
    for (auto it = m_notified.begin(); it != m_notified.end();) {
        if (it->start.msecsTo(now) >= window) {
            m_notifiedOrder.erase(it->order);
            it = m_notified.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- notifications at a human rate ----

void DetectionMonitor::announce(const QUuid &cameraID, PlaybackEvent::Kind kind, const QString &key,
                                const QString &title, const QDateTime &start)
{
    const MonotonicTime now = m_clock.now();
    const CameraKind cameraKind(cameraID, kind);
    Burst &burst = m_bursts[cameraKind];
    // A new burst starts when none exists, or when the window has passed and nothing is held. Its
    // id is this event's key.
    if (burst.id.isEmpty() || (now >= burst.windowEnd && burst.held == 0)) {
        // The first of a quiet spell: at once, as its own notification.
        burst = Burst { key, now + kMergeWindow, 0, 0, {}, {}, false };
        m_notifier->post(key, title, notificationBody(start, QLocale::system()), cameraID, start);
        return;
    }
    // `merged` counts all detections folded in since the first post, and is never reset within a
    // burst. `held` counts only those not yet shown.
    ++burst.merged;
    ++burst.held;
    burst.title = title;
    burst.start = start;
    // One flush wait at a time per camera and kind: later detections just update the title and
    // start.
    if (burst.flushPending)
        return;
    burst.flushPending = true;
    // Rounded up so the flush never wakes before windowEnd.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(burst.windowEnd - now);
    flushLater(QPointer<DetectionMonitor>(this), cameraKind, wait, m_life, &m_clock);
}

QCoro::Task<> DetectionMonitor::flushLater(QPointer<DetectionMonitor> self, CameraKind cameraKind,
                                           std::chrono::milliseconds wait, std::shared_ptr<Cancellation> life,
                                           Clock *clock)
{
    // Waits on m_life, so destruction ends it without flushing.
    const bool slept = co_await clock->sleepUnlessCancelled(wait, life);
    if (slept && self)
        self->flush(cameraKind);
}

void DetectionMonitor::flush(const CameraKind &cameraKind)
{
    const auto found = m_bursts.find(cameraKind);
    if (found == m_bursts.end())
        return;
    Burst &burst = *found;
    burst.flushPending = false;
    // With nothing held, or no notifier, the burst stays as it is.
    if (burst.held == 0 || !m_notifier)
        return;
    // The same notification, replaced in place by the latest detection and the count; the next
    // window starts now.
    burst.held = 0;
    // Example: detections at 0, 0.3 and 0.6 s post once at 0, then at 1 s repost that notification
    // with the 0.6 s start and " and 2 more". A detection at 1.4 s is held for 2 s.
    burst.windowEnd = m_clock.now() + kMergeWindow;
    m_notifier->post(burst.id, burst.title,
                     notificationBody(burst.start, QLocale::system())
                         + QStringLiteral(" and %1 more").arg(burst.merged),
                     cameraKind.first, burst.start);
}

// ---- notification text ----

QString DetectionMonitor::timeOfDayFormat(const QLocale &locale)
{
    // Zone fields ('t' runs) go, and with them the blanks they leave; quoted text stays.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            quoted = !quoted;
            result.append(c);
        } else if (!quoted && c == u't') {
            // A zone field drops the spaces before it; trimmed() below removes the ones after it
            // at the end.
            while (result.endsWith(u' '))
                result.chop(1);
        } else {
            result.append(c);
        }
    }
    return result.trimmed();
}

QString DetectionMonitor::notificationBody(const QDateTime &start, const QLocale &locale)
{
    return QStringLiteral("Detected at ")
        + locale.toString(start.toLocalTime().time(), timeOfDayFormat(locale));
}

} // namespace daze
