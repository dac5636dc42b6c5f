#pragma once

#include "Model/CameraConfig.h"
#include "Model/CameraSetting.h"
#include "Model/PTZControlling.h"
#include "Model/PTZFeatures.h"
#include "Model/PTZValues.h"

#include "Base/PendingWork.h"
#include "Base/SerialGate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace daze {

class Cancellation;
class Clock;

// The model behind one camera-control window: whether the camera can be controlled, what it
// offers, its presets, lens positions and settings, the continuous action in progress, the last
// failure and the move speed. It owns the camera's open driver and a serial gate of its own;
// every driver call of the window goes through that gate, so the camera receives one call at a
// time, in the order the user caused them.
//
// Use: create it, set presetOrder and the order callback from the application model, then
// connectCamera() with the stored password (or connectTo() with an open driver), then any
// gestures, then close() when the window goes away (the destructor closes too).
//
// Every observed field has a getter and a ...Changed signal, emitted only when the value really
// changes (lists, lens and features compared by value). Gestures return at once; their driver
// calls are submitted to the gate inside the call, so submission order is gesture order. Every
// queued gate operation holds its own reference to the driver: a stop and the close still reach
// the camera after the window and the model are gone. Main thread only.
class PTZPanelModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(daze::PTZPanelModel::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(daze::PTZFeatures features READ features NOTIFY featuresChanged)
    Q_PROPERTY(QList<daze::PTZPreset> presets READ presets NOTIFY presetsChanged)
    Q_PROPERTY(std::optional<daze::PTZAction> active READ active NOTIFY activeChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(daze::PTZPresetNaming presetNaming READ presetNaming NOTIFY presetNamingChanged)
    Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY speedChanged)
    Q_PROPERTY(daze::PTZLens lens READ lens NOTIFY lensChanged)
    Q_PROPERTY(
        QStringList presetOrder READ presetOrder WRITE setPresetOrderFromStore NOTIFY presetOrderChanged)
    Q_PROPERTY(QList<daze::CameraSetting> settings READ settings NOTIFY settingsChanged)

public:
    // Where the window stands with its camera. It starts at connecting and moves once.
    struct State
    {
        enum class Kind { unavailable, connecting, ready };

        Kind kind = Kind::connecting;
        // Why the camera cannot be controlled (unavailable only); shown in place of the controls.
        QString text;

        static State unavailable(QString text) { return State { Kind::unavailable, std::move(text) }; }
        static State connecting() { return State {}; }
        static State ready() { return State { Kind::ready, {} }; }

        bool isReady() const { return kind == Kind::ready; }
        bool operator==(const State &) const = default;
    };

    // The waits of the model; the defaults are the application's, tests shorten nothing but run
    // them on a virtual clock.
    struct Timing
    {
        // The lens follower's pause between reads.
        std::chrono::milliseconds lensFollowInterval { 2000 };
        // How long after a lens change from this window the follower shows no camera position
        // (strictly more than this must have passed).
        std::chrono::milliseconds lensQuiet { 2000 };
        // The settings read-back's waits, each from the end of the previous attempt.
        std::array<std::chrono::milliseconds, 4> settingsReadBack { std::chrono::milliseconds(500),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(1500),
                                                                    std::chrono::milliseconds(3000) };
    };

    // Opens the driver for a camera with its stored password; fails with the error to show.
    using DriverOpener
        = std::function<QCoro::Task<std::shared_ptr<PTZControlling>>(CameraConfig camera, QString password)>;

    struct Options
    {
        Clock *clock = nullptr; // none: Clock::system()
        Timing timing;
        DriverOpener open; // none: PTZ::connect with the application's services
        // Holds a ticket for each driver being opened and each close under way, with the stop
        // before it: what still reaches the camera once the window is gone. None: not counted.
        std::shared_ptr<PendingWork> pendingWork;
    };

    explicit PTZPanelModel(QObject *parent = nullptr);
    explicit PTZPanelModel(Options options, QObject *parent = nullptr);
    // Closes (see close()) when it was not closed yet.
    ~PTZPanelModel() override;

    // ---- observed fields ----
    const State &state() const { return m_state; }
    const PTZFeatures &features() const { return m_features; }
    // In the order the camera returned them; shownPresets() is the user's order.
    const QList<PTZPreset> &presets() const { return m_presets; }
    // The one continuous action whose start was submitted and whose stop was not.
    const std::optional<PTZAction> &active() const { return m_active; }
    // The sentence of the last failed command; none after one that succeeded.
    const std::optional<QString> &lastError() const { return m_lastError; }
    PTZPresetNaming presetNaming() const { return m_presetNaming; }
    // Handed to every start; read at the press. The window keeps it between 0.05 and 1.
    double speed() const { return m_speed; }
    const PTZLens &lens() const { return m_lens; }
    // Preset ids in the user's order.
    const QStringList &presetOrder() const { return m_presetOrder; }
    const QList<CameraSetting> &settings() const { return m_settings; }

    // The presets as the window lists them: PTZPreset::ordered(presets, presetOrder).
    QList<PTZPreset> shownPresets() const;
    bool isClosed() const { return m_closed; }

    // ---- written by the window ----
    void setSpeed(double speed);
    // The order the application model keeps for the camera; a plain write that calls no
    // callback (the model's own reorderings do, through the callback below).
    void setPresetOrderFromStore(const QStringList &order);
    // Told every new order the model itself produces (an empty one removes the camera's entry).
    void setOnPresetOrderChange(std::function<void(const QStringList &)> callback);

    // ---- connecting and closing ----
    // Opens the camera's driver and takes it (connectTo). No password: "No saved password for
    // this camera." and no driver. Never fails; every outcome ends in state().
    QCoro::Task<> connectCamera(CameraConfig camera, std::optional<QString> password);
    // Takes an open driver: features, then ready, then lens, presets and settings, each read
    // through the gate. Never fails. On a closed model it closes the driver and stores nothing.
    // A failed settings read shows no settings, except a changed certificate
    // (CertificateMismatchError), which keeps the settings shown and becomes lastError().
    QCoro::Task<> connectTo(std::shared_ptr<PTZControlling> controller);
    // Stops the lens follower, submits a held action's stop and then the driver's close, and
    // forgets the driver. Returns at once; any number of calls. The close (after every call
    // submitted before it) holds a ticket of Options::pendingWork until it has ended, whether or
    // not this model still exists.
    void close();

    // ---- moves ----
    // Starts the action at the current speed unless ready, idle and connected; a press while
    // another action runs is dropped.
    void press(PTZAction action);
    // Stops the action when it is the active one (state is not consulted).
    void release(PTZAction action);

    // ---- lens ----
    // Shows the position at once and sends it; positions chosen faster than the camera takes
    // them are merged, the last one of each axis is always sent.
    void setLens(PTZLensAxis axis, int value);

    // ---- settings ----
    // Shows the value at once (not for an action), sends it, and re-reads the settings after; a
    // re-read that meets a changed certificate keeps the settings shown and sets lastError().
    void change(CameraSettingID id, CameraSetting::Value value);

    // ---- presets ----
    // Moves rows of the shown order: offsets and destination count positions before the move.
    void movePresets(QList<int> fromOffsets, int toOffset);
    // A dragged row dropped onto another takes the target's place.
    void movePreset(const QString &id, const QString &onto);
    // Releases a held action first.
    void goTo(PTZPreset preset);
    // None on success, else the sentence the preset editor shows. Releases a held action first.
    QCoro::Task<std::optional<QString>> savePreset(QString name, std::optional<PTZPreset> replacing);
    // Deletes and re-reads; a held action stays held.
    void deletePreset(PTZPreset preset);

    // Gate operations submitted and not yet ended (tests and diagnostics).
    int pendingCalls() const { return m_gate.pending(); }

Q_SIGNALS:
    void stateChanged();
    void featuresChanged();
    void presetsChanged();
    void activeChanged();
    void lastErrorChanged();
    void presetNamingChanged();
    void speedChanged();
    void lensChanged();
    void presetOrderChanged();
    void settingsChanged();

private:
    // Each publishes only a real change.
    void setState(State state);
    void setFeatures(PTZFeatures features);
    void setPresets(QList<PTZPreset> presets);
    void setActive(std::optional<PTZAction> active);
    void setLastError(std::optional<QString> error);
    void setPresetNaming(PTZPresetNaming naming);
    void setLensValue(PTZLens lens);
    void setPresetOrderValue(QStringList order);
    void setSettings(QList<CameraSetting> settings);

    bool canAct() const;
    // Stores an order the model produced and tells the callback; an equal order does nothing.
    void storePresetOrder(const QStringList &order);
    // Submits `call` on the driver to the gate now; its outcome sets lastError later.
    void send(std::function<QCoro::Task<>(std::shared_ptr<PTZControlling>)> call);
    // Releases the active action as release() does (no matter which it is).
    void releaseActive();
    void submitClose();

    // The gate operation that runs `call` on `driver`, holding the driver for its whole run.
    template<typename T>
    QCoro::Task<T> submit(std::shared_ptr<PTZControlling> driver,
                          std::function<QCoro::Task<T>(std::shared_ptr<PTZControlling>)> call);

    static QCoro::Task<> finishCommand(QPointer<PTZPanelModel> self, QCoro::Task<> command);
    static QCoro::Task<> runLensSender(QPointer<PTZPanelModel> self, std::shared_ptr<PTZControlling> driver);
    static QCoro::Task<> runSettingsSender(QPointer<PTZPanelModel> self,
                                           std::shared_ptr<PTZControlling> driver);
    static QCoro::Task<> readBackSettings(QPointer<PTZPanelModel> self,
                                          std::shared_ptr<PTZControlling> driver,
                                          std::map<CameraSettingID, CameraSetting::Value> expecting);
    static QCoro::Task<> followLens(QPointer<PTZPanelModel> self, std::shared_ptr<PTZControlling> driver,
                                    std::shared_ptr<Cancellation> cancellation, Clock *clock, Timing timing);
    static QCoro::Task<> runDelete(QPointer<PTZPanelModel> self, std::shared_ptr<PTZControlling> driver,
                                   PTZPreset preset);
    static QCoro::Task<> closeDriver(QCoro::Task<> close);
    static QCoro::Task<> finishClose(QCoro::Task<> close, PendingWork::Ticket ticket);
    PendingWork::Ticket ticket() const;
    QCoro::Task<> reloadPresets();
    bool followerMayShow() const;
    void stampLensChange();

    Options m_options;
    Clock *m_clock = nullptr;

    State m_state;
    PTZFeatures m_features;
    QList<PTZPreset> m_presets;
    std::optional<PTZAction> m_active;
    std::optional<QString> m_lastError;
    PTZPresetNaming m_presetNaming = PTZPresetNaming::foscam;
    double m_speed = 0.5;
    PTZLens m_lens;
    QStringList m_presetOrder;
    std::function<void(const QStringList &)> m_onPresetOrderChange;
    QList<CameraSetting> m_settings;

    std::shared_ptr<PTZControlling> m_controller;
    SerialGate m_gate;
    bool m_closed = false;
    // Cancelled by close(): ends the waits of read-backs at once.
    std::shared_ptr<Cancellation> m_closing;
    std::map<PTZLensAxis, int> m_lensTargets;
    bool m_sendingLens = false;
    std::shared_ptr<Cancellation> m_lensFollower;
    std::chrono::steady_clock::time_point m_lastLensChange;
    bool m_lastLensChangeSet = false; // false: the distant past
    std::map<CameraSettingID, CameraSetting::Value> m_pendingSettings;
    bool m_sendingSettings = false;
    // Counts settings senders started, so a read-back can tell that a newer one began while
    // its read was under way even when that sender has already finished again.
    quint64 m_settingsSenderGeneration = 0;
};

} // namespace daze
