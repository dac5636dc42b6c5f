/*
 * The model behind a pan, tilt, zoom and settings panel for one camera: it opens a driver, reads
 * its features, lens, presets and settings, and publishes each as a value whose change signal
 * fires only on a real change. Every driver call goes through m_gate via submit(), so calls reach
 * the camera one at a time in the order they were submitted, and close() submits the driver's
 * close after all of them. Longer work (the lens sender, the settings sender with its read-back,
 * the lens follower) holds a QPointer to the model and a shared_ptr to the driver, and checks
 * after each await whether the model is gone or closed. Pending-work tickets keep a driver's
 * opening or closing counted even after the model is destroyed.
 */
#include "App/PTZPanelModel.h"

#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Base/Error.h"
#include "Base/LogRedaction.h"
#include "Devices/PTZ.h"
#include "Net/CertificateMismatchError.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <variant>

namespace daze {

// describe() uses this category to write a failure's full log text at debug level, while only its
// user text reaches the window.
Q_LOGGING_CATEGORY(logPTZPanel, "com.lumora.daze.ptz.panel")

namespace {

// Texts shown as the reason for an unavailable state or as the last error; kRereadFailed is a
// prefix followed by the failure's own description.
const QString kNoPassword = QStringLiteral("No saved password for this camera.");
const QString kNoControls = QStringLiteral("This camera has no pan, tilt, zoom or focus controls.");
const QString kNotConnected = QStringLiteral("The camera isn't connected.");
const QString kRereadFailed = QStringLiteral("Couldn't re-read the presets: ");

// The sentence a failure shows. Every layer keeps secrets out of its texts; the redaction is a
// second guard for a text that came from somewhere else (a query with "pwd", a URL with a login).
QString describe(const std::exception_ptr &failure)
{
    // Rethrowing is how the stored exception's type is inspected. Error is tried first so that its
    // user text is shown rather than what(); anything that is not a std::exception gets a fixed
    // sentence.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        qCDebug(logPTZPanel).noquote() << "command failed:" << redactSecrets(error.logText());
        return redactSecrets(error.userText());
    } catch (const std::exception &error) {
        return redactSecrets(QString::fromUtf8(error.what()));
    } catch (...) {
        return QStringLiteral("The camera command failed.");
    }
}

// A device that shows another certificate than the one trusted: never hidden behind a missing
// read, though settings reads are otherwise optional.
bool isCertificateMismatch(const std::exception_ptr &failure)
{
    // A null pointer means the settings read succeeded, so there is no mismatch to show.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const CertificateMismatchError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// An action is a one-shot command: it is sent, but never written into the shown settings or
// expected back at read-back.
bool isAction(const CameraSetting::Value &value)
{
    return std::holds_alternative<CameraSetting::Action>(value);
}

// Only zoom moves change a lens position, so only their release stamps a lens change for the
// follower.
bool isZoom(const PTZAction &action)
{
    return action.kind() == PTZAction::Kind::zoomIn || action.kind() == PTZAction::Kind::zoomOut;
}

// First occurrence wins: a broken camera may list an id twice.
QStringList uniqueIDs(const QList<PTZPreset> &presets)
{
    QStringList ids;
    QSet<QString> seen;
    for (const PTZPreset &preset : presets) {
        if (!seen.contains(preset.id)) {
            seen.insert(preset.id);
            ids.append(preset.id);
        }
    }
    return ids;
}

// Keeps the first of each repeated id and the order, e.g. [a, b, a, c] gives [a, b, c]; savePreset
// needs it when a replaced id becomes one already in the order.
QStringList withoutRepeats(const QStringList &ids)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            result.append(id);
        }
    }
    return result;
}

// Stores a new value and tells observers, only when it really changed.
template<typename T, typename U>
void publish(PTZPanelModel *model, T &field, U &&value, void (PTZPanelModel::*changed)())
{
    // Comparing first keeps rereads that return the same data from waking observers.
    if (field == value)
        return;
    field = std::forward<U>(value);
    Q_EMIT(model->*changed)();
}

} // namespace

// Default options: the system clock, PTZ::connect as opener, and no pending-work tracking, since
// ticket() returns null without one.
PTZPanelModel::PTZPanelModel(QObject *parent)
    : PTZPanelModel(Options {}, parent)
{ }

// m_clock falls back to the system clock when the options give none; m_closing is the cancellation
// that close() fires and that read-back sleeps listen to.
PTZPanelModel::PTZPanelModel(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &Clock::system())
    , m_closing(std::make_shared<Cancellation>())
{ }

PTZPanelModel::~PTZPanelModel()
{
    // The window may already be half gone: nobody hears of the last changes.
    blockSignals(true);
    // close() does nothing when already closed; otherwise it cancels sleeps, stops a held action
    // and hands the driver's close to the gate, all now unheard.
    close();
}

// ---- setters that publish only a real change ----

void PTZPanelModel::setState(State state)
{
    // The state moves once, away from connecting.
    if (m_state.kind != State::Kind::connecting || m_state == state)
        return;
    // Example: connectTo sets ready, after which a later unavailable, say from a second
    // connectCamera without a password, is ignored because the kind is no longer connecting.
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void PTZPanelModel::setFeatures(PTZFeatures features)
{
    publish(this, m_features, std::move(features), &PTZPanelModel::featuresChanged);
}

void PTZPanelModel::setPresets(QList<PTZPreset> presets)
{
    publish(this, m_presets, std::move(presets), &PTZPanelModel::presetsChanged);
}

void PTZPanelModel::setActive(std::optional<PTZAction> active)
{
    publish(this, m_active, active, &PTZPanelModel::activeChanged);
}

void PTZPanelModel::setLastError(std::optional<QString> error)
{
    publish(this, m_lastError, std::move(error), &PTZPanelModel::lastErrorChanged);
}

void PTZPanelModel::setPresetNaming(PTZPresetNaming naming)
{
    publish(this, m_presetNaming, naming, &PTZPanelModel::presetNamingChanged);
}

void PTZPanelModel::setSpeed(double speed)
{
    publish(this, m_speed, speed, &PTZPanelModel::speedChanged);
}

void PTZPanelModel::setLensValue(PTZLens lens)
{
    publish(this, m_lens, std::move(lens), &PTZPanelModel::lensChanged);
}

void PTZPanelModel::setPresetOrderValue(QStringList order)
{
    publish(this, m_presetOrder, std::move(order), &PTZPanelModel::presetOrderChanged);
}

void PTZPanelModel::setSettings(QList<CameraSetting> settings)
{
    publish(this, m_settings, std::move(settings), &PTZPanelModel::settingsChanged);
}

// Loads the order from the store without calling the change callback, so loading never writes it
// back; storePresetOrder is the path that reports.
void PTZPanelModel::setPresetOrderFromStore(const QStringList &order)
{
    setPresetOrderValue(order);
}

// storePresetOrder calls this with each new order that a user action caused.
void PTZPanelModel::setOnPresetOrderChange(std::function<void(const QStringList &)> callback)
{
    m_onPresetOrderChange = std::move(callback);
}

// Arranges the presets by the saved order through PTZPreset::ordered and drops later entries whose
// id was already shown, so the offsets movePresets receives index a list without repeats.
QList<PTZPreset> PTZPanelModel::shownPresets() const
{
    QList<PTZPreset> shown;
    QSet<QString> seen;
    for (const PTZPreset &preset : PTZPreset::ordered(m_presets, m_presetOrder)) {
        if (!seen.contains(preset.id)) {
            seen.insert(preset.id);
            shown.append(preset);
        }
    }
    return shown;
}

bool PTZPanelModel::canAct() const
{
    // close() clears m_controller and sets m_closed, and an unavailable state never becomes ready,
    // so each of these alone stops new commands.
    return m_state.isReady() && m_controller && !m_closed;
}

// ---- the gate ----

template<typename T>
QCoro::Task<T> PTZPanelModel::submit(std::shared_ptr<PTZControlling> driver,
                                     std::function<QCoro::Task<T>(std::shared_ptr<PTZControlling>)> call)
{
    // Not a coroutine: the gate's run() takes its place in the queue before this returns. The
    // operation holds the driver until it has run, whoever still waits for it.
    return m_gate.run<T>([driver = std::move(driver), call = std::move(call)]() { return call(driver); });
}

// The command goes to the current driver through the gate; finishCommand turns its outcome into
// the last error, clearing it on success.
void PTZPanelModel::send(std::function<QCoro::Task<>(std::shared_ptr<PTZControlling>)> call)
{
    finishCommand(QPointer<PTZPanelModel>(this), submit<void>(m_controller, std::move(call)));
}

// The model may be destroyed while the command waits in the gate; the QPointer turns that into a
// silent end.
QCoro::Task<> PTZPanelModel::finishCommand(QPointer<PTZPanelModel> self, QCoro::Task<> command)
{
    std::exception_ptr failure;
    try {
        co_await std::move(command);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    self->setLastError(failure ? std::optional<QString>(describe(failure)) : std::nullopt);
}

// Used wherever a driver is closed, so a failing close neither throws into a caller nor touches
// the model.
QCoro::Task<> PTZPanelModel::closeDriver(QCoro::Task<> close)
{
    try {
        co_await std::move(close);
    } catch (...) {
        // A failed close leaves nothing to do.
    }
}

// ---- connecting and closing ----

QCoro::Task<> PTZPanelModel::connectCamera(CameraConfig camera, std::optional<QString> password)
{
    // Checked after each await below, since the window may close the model while the driver opens.
    QPointer<PTZPanelModel> self(this);
    // Without a password no connection is tried at all.
    if (!password) {
        setState(State::unavailable(kNoPassword));
        co_return;
    }
    if (m_closed)
        co_return;

    // An opener from the options replaces PTZ::connect; the default one captures only the clock
    // pointer, not the model, so it can outlive the model.
    DriverOpener open = m_options.open;
    if (!open) {
        Clock *clock = m_clock;
        open = [clock](CameraConfig config, QString secret) {
            PTZServices services;
            services.clock = clock;
            return PTZ::connect(std::move(config), std::move(secret), std::move(services));
        };
    }

    std::shared_ptr<PTZControlling> driver;
    std::exception_ptr failure;
    // A driver being opened reaches the camera still, and is closed here when the model has gone.
    PendingWork::Ticket opening = ticket();
    try {
        auto pending = open(std::move(camera), *password);
        driver = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        // The model went away while the driver was being opened: nobody else will close it.
        if (driver)
            co_await closeDriver(driver->close());
        co_return;
    }
    // The failure's description becomes the reason; it only shows while the state is still
    // connecting.
    if (failure) {
        setState(State::unavailable(describe(failure)));
        co_return;
    }
    // A null driver without an exception gets the generic failure text.
    if (!driver) {
        setState(State::unavailable(QStringLiteral("The camera command failed.")));
        co_return;
    }
    // Started before the ticket goes: on a model closed meanwhile it takes its own ticket for
    // the driver's close.
    auto taking = connectTo(std::move(driver));
    // The ticket goes only after connectTo has started, so a close it begins there is counted
    // before the opening stops being counted.
    opening.reset();
    co_await std::move(taking);
}

QCoro::Task<> PTZPanelModel::connectTo(std::shared_ptr<PTZControlling> controller)
{
    QPointer<PTZPanelModel> self(this);
    if (!controller)
        co_return;
    if (m_closed) {
        // Not through the gate: the window is gone and nothing else will reach this driver.
        const PendingWork::Ticket closing = ticket();
        co_await closeDriver(controller->close());
        co_return;
    }
    // Set before the first await so that canAct() and close() see the driver; from here close() is
    // the one that closes it.
    m_controller = controller;
    // Read directly, not through the gate, since no await is involved.
    setPresetNaming(controller->presetNaming());

    // From here on close() owns the driver's close; every await ends the sequence when it ran.
    const auto stopped = [&self] { return !self || self->m_closed; };

    PTZFeatures features;
    std::exception_ptr failure;
    try {
        QCoro::Task<PTZFeatures> pending
            = submit<PTZFeatures>(controller, [](auto d) { return d->features(); });
        features = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every await below is followed by this check, so a close during any read ends the sequence
    // without publishing.
    if (stopped())
        co_return;
    if (failure) {
        setState(State::unavailable(describe(failure)));
        co_return;
    }
    setFeatures(features);
    // The driver stays held even though the state is unavailable, so close() still closes it.
    if (!features.offersControls()) {
        setState(State::unavailable(kNoControls));
        co_return;
    }
    // Ready is published before the lens, preset and settings reads, so moves work while these
    // load.
    setState(State::ready());

    // A failed lens read leaves an empty PTZLens; the follower starts only when a read returned a
    // zoom or focus position.
    if (features.zoom || features.focus) {
        PTZLens lens;
        try {
            QCoro::Task<PTZLens> pending = submit<PTZLens>(controller, [](auto d) { return d->lens(); });
            lens = co_await std::move(pending);
        } catch (...) {
            lens = PTZLens {};
        }
        if (stopped())
            co_return;
        setLensValue(lens);
        if (lens.zoom || lens.focus) {
            // A fresh cancellation per follower, which close() fires to end it.
            m_lensFollower = std::make_shared<Cancellation>();
            followLens(self, controller, m_lensFollower, m_clock, m_options.timing);
        }
    }

    // A failed preset read shows an empty list with no error.
    if (features.presets) {
        QList<PTZPreset> presets;
        try {
            QCoro::Task<QList<PTZPreset>> pending
                = submit<QList<PTZPreset>>(controller, [](auto d) { return d->presets(); });
            presets = co_await std::move(pending);
        } catch (...) {
            presets.clear();
        }
        if (stopped())
            co_return;
        setPresets(presets);
    }

    if (features.settings) {
        QList<CameraSetting> settings;
        std::exception_ptr settingsFailure;
        try {
            QCoro::Task<QList<CameraSetting>> pending
                = submit<QList<CameraSetting>>(controller, [](auto d) { return d->settings(); });
            settings = co_await std::move(pending);
        } catch (...) {
            settingsFailure = std::current_exception();
        }
        if (stopped())
            co_return;
        // Any other settings failure shows an empty list quietly; a certificate mismatch is shown
        // as the last error and the settings are left as they were.
        if (isCertificateMismatch(settingsFailure))
            setLastError(describe(settingsFailure));
        else
            setSettings(settings);
    }
}

void PTZPanelModel::close()
{
    if (m_closed)
        return;
    // Set first, so every coroutine that resumes after this sees the model closed and stops.
    m_closed = true;
    // Wakes the read-back sleeps that wait on m_closing.
    m_closing->cancel();
    if (m_lensFollower) {
        m_lensFollower->cancel();
        m_lensFollower.reset();
    }
    // Must come before the driver is taken: releaseActive sends the stop through m_controller, so
    // the stop is queued ahead of the close.
    if (m_active && m_controller)
        releaseActive();
    if (m_controller) {
        // Clearing m_controller makes canAct() false; the ticket keeps the close counted even if
        // the model is destroyed before it ends.
        std::shared_ptr<PTZControlling> driver = std::exchange(m_controller, nullptr);
        finishClose(submit<void>(std::move(driver), [](auto d) { return d->close(); }), ticket());
    }
}

QCoro::Task<> PTZPanelModel::finishClose(QCoro::Task<> close, PendingWork::Ticket ticket)
{
    // The close is the gate's last operation: when it has ended, so has every call before it,
    // the stop of a held action among them. Nothing here needs the model, which may be gone.
    auto closing = closeDriver(std::move(close));
    co_await std::move(closing);
    ticket.reset();
}

PendingWork::Ticket PTZPanelModel::ticket() const
{
    // A null ticket when the options give no pending-work tracker.
    return m_options.pendingWork ? m_options.pendingWork->begin() : nullptr;
}

// ---- moves ----

void PTZPanelModel::press(PTZAction action)
{
    // One held action at a time: a second press while one is held is ignored until its release.
    if (!canAct() || m_active)
        return;
    setActive(action);
    // The speed at press time goes with the command; later speed changes do not affect a move
    // under way.
    const double speed = m_speed;
    send([action, speed](auto d) { return d->start(action, speed); });
}

void PTZPanelModel::release(PTZAction action)
{
    // Only the held action releases it; a release of another action or with no driver is ignored.
    if (!m_active || *m_active != action || !m_controller)
        return;
    releaseActive();
}

void PTZPanelModel::releaseActive()
{
    // Copied before setActive clears m_active, which the stop command and the zoom check still
    // need.
    const PTZAction action = *m_active;
    setActive(std::nullopt);
    send([action](auto d) { return d->stop(action); });
    // After a zoom stops, the follower waits lensQuiet before showing a read position, which may
    // still be moving.
    if (isZoom(action))
        stampLensChange();
}

// ---- lens ----

void PTZPanelModel::stampLensChange()
{
    // followerMayShow compares the time since this stamp with lensQuiet.
    m_lastLensChange = m_clock->now();
    m_lastLensChangeSet = true;
}

void PTZPanelModel::setLens(PTZLensAxis axis, int value)
{
    if (!canAct())
        return;
    // The new value is shown at once, before the camera has it.
    PTZLens lens = m_lens;
    std::optional<PTZLensPosition> &position = axis == PTZLensAxis::zoom ? lens.zoom : lens.focus;
    // An axis the camera reported no position for, or an unchanged value, is ignored.
    if (!position || position->value == value)
        return;
    position->value = value;
    setLensValue(lens);
    // Targets are kept per axis, so a newer value replaces one not yet sent: a slider dragged to
    // 10, 20 and 30 while 10 is being sent sends 10 then 30.
    m_lensTargets[axis] = value;
    stampLensChange();
    // At most one sender runs; the running one picks up targets added while it waits.
    if (!m_sendingLens) {
        m_sendingLens = true;
        runLensSender(QPointer<PTZPanelModel>(this), m_controller);
    }
}

// Sends to the driver held when it started; the target is erased before the await, so a value set
// during the send is queued again rather than lost.
QCoro::Task<> PTZPanelModel::runLensSender(QPointer<PTZPanelModel> self,
                                           std::shared_ptr<PTZControlling> driver)
{
    for (;;) {
        if (!self)
            co_return;
        if (self->m_closed) {
            // Nothing reaches a driver once its close was submitted.
            self->m_lensTargets.clear();
            self->m_sendingLens = false;
            co_return;
        }
        if (self->m_lensTargets.empty())
            break;
        const auto next = self->m_lensTargets.begin();
        const PTZLensAxis axis = next->first;
        const int value = next->second;
        self->m_lensTargets.erase(next);

        std::exception_ptr failure;
        try {
            QCoro::Task<> pending
                = self->submit<void>(driver, [axis, value](auto d) { return d->setLens(axis, value); });
            co_await std::move(pending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // Each send's outcome replaces the last error, so a later success clears an earlier
        // failure.
        self->setLastError(failure ? std::optional<QString>(describe(failure)) : std::nullopt);
    }
    // Stamped after the last send, so the follower keeps quiet for lensQuiet after the final
    // command.
    self->m_sendingLens = false;
    self->stampLensChange();
}

// The follower may show a read position only when no action is held, no lens values are being
// sent, and more than lensQuiet has passed since the last stamp; before any stamp it may show at
// once.
bool PTZPanelModel::followerMayShow() const
{
    if (m_closed || m_active || m_sendingLens)
        return false;
    return !m_lastLensChangeSet || m_clock->now() - m_lastLensChange > m_options.timing.lensQuiet;
}

// Takes the clock, timing and cancellation by value, so it ends by its cancellation rather than by
// reading the model's fields.
QCoro::Task<> PTZPanelModel::followLens(QPointer<PTZPanelModel> self, std::shared_ptr<PTZControlling> driver,
                                        std::shared_ptr<Cancellation> cancellation, Clock *clock,
                                        Timing timing)
{
    for (;;) {
        try {
            QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(timing.lensFollowInterval, cancellation);
            // The sleep's result is not needed: the cancellation and the model are checked right
            // after it.
            co_await std::move(sleeping);
        } catch (...) {
            // A failed sleep only brings the next look forward.
        }
        if (cancellation->isCancelled() || !self)
            co_return;
        // While busy the follower skips the read entirely, so no driver call is queued.
        if (!self->followerMayShow())
            continue;

        std::optional<PTZLens> lens;
        try {
            QCoro::Task<PTZLens> pending = self->submit<PTZLens>(driver, [](auto d) { return d->lens(); });
            lens = co_await std::move(pending);
        } catch (...) {
            lens.reset();
        }
        if (cancellation->isCancelled() || !self)
            co_return;
        // A position read before a move, a slider change or a zoom release is stale.
        if (lens && self->followerMayShow())
            self->setLensValue(*lens);
    }
}

// ---- settings ----

void PTZPanelModel::change(CameraSettingID id, CameraSetting::Value value)
{
    if (!canAct())
        return;
    // A new value is shown at once; an action is only sent.
    if (!isAction(value)) {
        const auto at = std::find_if(m_settings.cbegin(), m_settings.cend(),
                                     [id](const CameraSetting &setting) { return setting.id == id; });
        if (at != m_settings.cend()) {
            QList<CameraSetting> settings = m_settings;
            // The iterator's distance into m_settings indexes the same entry in the copy.
            settings[at - m_settings.cbegin()].value = value;
            setSettings(settings);
        }
    }
    // Pending values are kept per setting, so only the latest value of each is sent.
    m_pendingSettings.insert_or_assign(id, value);
    if (!m_sendingSettings) {
        m_sendingSettings = true;
        // Counts senders started; read-back compares it to notice a sender that began and ended
        // during a read.
        ++m_settingsSenderGeneration;
        runSettingsSender(QPointer<PTZPanelModel>(this), m_controller);
    }
}

QCoro::Task<> PTZPanelModel::runSettingsSender(QPointer<PTZPanelModel> self,
                                               std::shared_ptr<PTZControlling> driver)
{
    // Non-action values the camera accepted, latest per setting, that the read-back expects to
    // find.
    std::map<CameraSettingID, CameraSetting::Value> sent;
    for (;;) {
        if (!self)
            co_return;
        if (self->m_closed) {
            self->m_pendingSettings.clear();
            self->m_sendingSettings = false;
            co_return;
        }
        if (self->m_pendingSettings.empty())
            break;
        const auto next = self->m_pendingSettings.begin();
        const CameraSettingID id = next->first;
        const CameraSetting::Value value = next->second;
        self->m_pendingSettings.erase(next);

        std::exception_ptr failure;
        try {
            QCoro::Task<> pending
                = self->submit<void>(driver, [id, value](auto d) { return d->change(id, value); });
            co_await std::move(pending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // A rejected value is not expected back, so the read-back does not wait for it.
        if (failure) {
            self->setLastError(describe(failure));
        } else {
            if (!isAction(value))
                sent.insert_or_assign(id, value);
            self->setLastError(std::nullopt);
        }
    }
    self->m_sendingSettings = false;
    // Runs after m_sendingSettings is cleared, which the read-back needs to go on.
    auto readBack = readBackSettings(self, std::move(driver), std::move(sent));
    co_await std::move(readBack);
}

QCoro::Task<> PTZPanelModel::readBackSettings(QPointer<PTZPanelModel> self,
                                              std::shared_ptr<PTZControlling> driver,
                                              std::map<CameraSettingID, CameraSetting::Value> expecting)
{
    if (!self)
        co_return;
    // One attempt per wait; an empty list means no read-back at all.
    const auto waits = self->m_options.timing.settingsReadBack;
    Clock *clock = self->m_clock;
    const std::shared_ptr<Cancellation> closing = self->m_closing;

    for (std::size_t attempt = 0; attempt < waits.size(); ++attempt) {
        try {
            QCoro::Task<bool> sleeping = clock->sleepUnlessCancelled(waits[attempt], closing);
            co_await std::move(sleeping);
        } catch (...) {
            // A failed sleep only brings the read forward.
        }
        // A newer sender reads back by itself.
        if (!self || self->m_closed || self->m_sendingSettings)
            co_return;
        // Taken before the read so a sender started during it can be noticed afterwards.
        const quint64 generation = self->m_settingsSenderGeneration;

        std::optional<QList<CameraSetting>> fresh;
        std::exception_ptr failure;
        try {
            QCoro::Task<QList<CameraSetting>> pending
                = self->submit<QList<CameraSetting>>(driver, [](auto d) { return d->settings(); });
            fresh = co_await std::move(pending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || self->m_closed)
            co_return;
        if (isCertificateMismatch(failure)) {
            // The settings shown stay; the window says why they are not read again.
            self->setLastError(describe(failure));
            co_return;
        }
        // A failed read that is not a mismatch tries again after the next wait.
        if (!fresh)
            continue;
        // A sender that began while the read was under way (even one that has ended since)
        // may have changed what the camera holds after it answered.
        if (self->m_sendingSettings || self->m_settingsSenderGeneration != generation)
            continue;

        // Every expected setting must appear with the sent value; with nothing expected the first
        // fresh read matches.
        const bool matches = std::all_of(expecting.cbegin(), expecting.cend(), [&fresh](const auto &entry) {
            const auto at
                = std::find_if(fresh->cbegin(), fresh->cend(),
                               [&entry](const CameraSetting &setting) { return setting.id == entry.first; });
            return at != fresh->cend() && at->value == entry.second;
        });
        // With three waits, reads that do not match after the first and second wait again; the
        // third read is shown whatever it holds.
        if (matches || attempt + 1 == waits.size()) {
            self->setSettings(*fresh);
            co_return;
        }
    }
}

// ---- presets ----

void PTZPanelModel::storePresetOrder(const QStringList &order)
{
    // Nothing is stored or reported for an unchanged order.
    if (order == m_presetOrder)
        return;
    setPresetOrderValue(order);
    if (m_onPresetOrderChange)
        m_onPresetOrderChange(order);
}

// Example: ids [a, b, c, d, e], offsets {1, 3}, toOffset 4: moved [b, d], before 2, rest [a, c,
// e], result [a, c] + [b, d] + [e] = [a, c, b, d, e].
void PTZPanelModel::movePresets(QList<int> fromOffsets, int toOffset)
{
    const QStringList ids = uniqueIDs(shownPresets());
    const int count = int(ids.size());
    std::set<int> offsets;
    // Offsets out of range are dropped and repeats merge in the set.
    for (int offset : fromOffsets) {
        if (offset >= 0 && offset < count)
            offsets.insert(offset);
    }
    if (offsets.empty())
        return;
    // The destination is an offset in the full list, count meaning the end; moved entries before
    // it shift it left by before.
    const int destination = std::clamp(toOffset, 0, count);

    QStringList moved;
    QStringList rest;
    int before = 0; // moved entries that stood before the destination
    for (int i = 0; i < count; ++i) {
        if (offsets.count(i)) {
            moved.append(ids[i]);
            if (i < destination)
                ++before;
        } else {
            rest.append(ids[i]);
        }
    }
    QStringList result = rest.mid(0, destination - before);
    result += moved;
    result += rest.mid(destination - before);
    storePresetOrder(result);
}

void PTZPanelModel::movePreset(const QString &id, const QString &onto)
{
    const QStringList ids = uniqueIDs(shownPresets());
    const int from = int(ids.indexOf(id));
    const int to = int(ids.indexOf(onto));
    if (id == onto || from < 0 || to < 0)
        return;
    // Dropping onto a later preset places it after that one: moving a onto c in [a, b, c] gives
    // destination 3 and [b, c, a], while moving c onto a gives [c, a, b].
    movePresets({ from }, to > from ? to + 1 : to);
}

void PTZPanelModel::goTo(PTZPreset preset)
{
    if (!canAct())
        return;
    // The stop of a held move is queued before the goTo, so the camera gets them in that order.
    if (m_active)
        releaseActive();
    send([preset](auto d) { return d->goTo(preset); });
}

QCoro::Task<std::optional<QString>> PTZPanelModel::savePreset(QString name,
                                                              std::optional<PTZPreset> replacing)
{
    QPointer<PTZPanelModel> self(this);
    if (!canAct())
        co_return kNotConnected;
    if (m_active)
        releaseActive();

    // Plain locals: gcc 12 mishandles coroutine parameters captured in a lambda made inside an
    // awaited expression (the capture is destroyed twice).
    const QString newName = name;
    const std::optional<PTZPreset> replaced = replacing;
    std::optional<PTZPreset> saved;
    std::exception_ptr failure;
    try {
        QCoro::Task<PTZPreset> pending = submit<PTZPreset>(
            m_controller, [newName, replaced](auto d) { return d->savePreset(newName, replaced); });
        saved = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure is returned to the caller rather than set as the last error, after the list is
    // re-read to show what the camera holds.
    if (failure) {
        const QString text = describe(failure);
        if (self)
            co_await self->reloadPresets();
        co_return text;
    }
    // With the model gone there is nothing to update, and no error is reported.
    if (!self)
        co_return std::nullopt;

    // The saved preset shows at once, before the re-read below.
    setPresets(PTZPreset::list(m_presets, *saved, replacing));
    // A replacement with a new id takes the old one's place in the order; withoutRepeats drops the
    // later copy if the new id was already listed.
    if (replacing && saved->id != replacing->id) {
        QStringList order = m_presetOrder;
        std::replace(order.begin(), order.end(), replacing->id, saved->id);
        storePresetOrder(withoutRepeats(order));
    }
    co_await reloadPresets();
    co_return std::nullopt;
}

void PTZPanelModel::deletePreset(PTZPreset preset)
{
    if (!canAct())
        return;
    runDelete(QPointer<PTZPanelModel>(this), m_controller, std::move(preset));
}

QCoro::Task<> PTZPanelModel::runDelete(QPointer<PTZPanelModel> self, std::shared_ptr<PTZControlling> driver,
                                       PTZPreset preset)
{
    // Copied because the lambda is made inside an awaited expression, as savePreset does.
    const PTZPreset target = preset;
    std::exception_ptr failure;
    try {
        QCoro::Task<> pending
            = self->submit<void>(driver, [target](auto d) { return d->deletePreset(target); });
        co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // On success the preset leaves the list and the order at once, the order change reaching the
    // store's callback.
    if (failure) {
        self->setLastError(describe(failure));
    } else {
        QList<PTZPreset> presets = self->m_presets;
        presets.removeIf([&preset](const PTZPreset &p) { return p.id == preset.id; });
        self->setPresets(presets);
        QStringList order = self->m_presetOrder;
        order.removeAll(preset.id);
        self->storePresetOrder(order);
        self->setLastError(std::nullopt);
    }
    // Re-read after success or failure alike, so the list matches the camera.
    co_await self->reloadPresets();
}

QCoro::Task<> PTZPanelModel::reloadPresets()
{
    QPointer<PTZPanelModel> self(this);
    // No read after close or before a driver is held.
    if (!m_controller || m_closed)
        co_return;
    std::optional<QList<PTZPreset>> presets;
    std::exception_ptr failure;
    try {
        QCoro::Task<QList<PTZPreset>> pending
            = submit<QList<PTZPreset>>(m_controller, [](auto d) { return d->presets(); });
        presets = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A successful read replaces the list even when empty; a failed one keeps the list and sets
    // the prefixed error.
    if (presets)
        setPresets(*presets);
    else
        setLastError(kRereadFailed + describe(failure));
}

} // namespace daze
