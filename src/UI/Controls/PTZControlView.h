#pragma once

#include "App/PTZPanelModel.h"
#include "UI/Controls/PTZWindowPlacement.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <chrono>
#include <memory>

class QKeyEvent;
class QLabel;
class QVBoxLayout;

namespace daze {

class CameraList;
class CameraSettingsSection;
class Cancellation;
class Clock;
class KeyValueStore;
class PTZHoldButton;
class PTZLensSlider;
class PresetListSection;

// The content of one camera's control window. It owns the window's panel model for as long as
// the window is open: it starts it the first time the window shows an existing camera (the
// preset order and its callback from the camera list, then the stored password, then
// connect), shows "Connecting…", a reason when the camera cannot be controlled, or the controls
// column, and closes the panel when it goes away.
//
// The camera is looked up again on every change of the camera list: a removed camera shows "This
// camera was removed.", a renamed one retitles the window without reconnecting. The controls
// column takes the keyboard focus when shown: the arrow keys move, "+"/"=" and "-" zoom, each
// while its feature is on (otherwise the key travels on). A held key is one press and one
// release, however the platform repeats it: X11 sends a held key's repeats as release/press
// pairs, which Qt marks as repeats only when it already holds the press (on a loaded machine it
// often does not), so a release is acted on only when no press of the same key follows within
// kRepeatGrace. A held action is released when the window stops being active, since its
// mouse-up or key-up will never arrive here.
class PTZControlView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 236;
    // How long a key's release waits for a press of the same key that makes it a repeat; it is
    // what a stop from the keyboard takes longer.
    static constexpr std::chrono::milliseconds kRepeatGrace { 50 };

    struct Environment
    {
        // The panel's driver opener and timing (defaults: the application's).
        PTZPanelModel::Options panel;
        // Paces the step buttons and the placement's fallback. None: Clock::system().
        Clock *clock = nullptr;
        // Where the window's offset from the main window is kept; none: the window is not placed.
        std::shared_ptr<KeyValueStore> placementSettings;
        // The main window while it can anchor a control window.
        PTZWindowPlacer::MainWindowLookup mainWindow;
    };

    PTZControlView(CameraList &cameras, QUuid cameraID, Environment environment, QWidget *parent = nullptr);
    ~PTZControlView() override;

    PTZPanelModel &panel() const { return *m_panel; }
    const QUuid &cameraID() const { return m_cameraID; }

    // What is shown now, for tests and scripts: "removed", "connecting", "unavailable", "ready".
    QString phase() const;
    // The text shown in place of the controls (removed, unavailable), else empty.
    QString message() const;

    // The sections of the ready column; null when not shown.
    QWidget *controlsColumn() const { return m_column; }
    QList<PTZHoldButton *> holdButtons() const;
    PTZHoldButton *holdButton(const PTZAction &action) const;
    QWidget *directionPad() const { return m_pad; }
    QWidget *zoomRow() const { return m_zoomRow; }
    QWidget *focusRow() const { return m_focusRow; }
    PTZLensSlider *zoomSlider() const { return m_zoomSlider; }
    PTZLensSlider *focusSlider() const { return m_focusSlider; }
    QWidget *speedRow() const { return m_speedRow; }
    PresetListSection *presetSection() const { return m_presets; }
    CameraSettingsSection *settingsSection() const { return m_settings; }
    QLabel *errorLabel() const { return m_error; }
    PTZWindowPlacer *placer() const { return m_placer; }

    // One key event of the controls column, press or release: true when handled.
    bool handleKey(QKeyEvent *event);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const CameraConfig *camera() const;
    void cameraListChanged();
    void showContent();
    void buildColumn();
    void updateSections();
    void updateLensSection(PTZLensAxis axis);
    QWidget *buttonRow(const QString &title, PTZAction first, const QString &firstSymbol,
                       const QString &firstHelp, PTZAction second, const QString &secondSymbol,
                       const QString &secondHelp);
    QWidget *makeSpeedRow();
    void start(const CameraConfig &camera);
    static QCoro::Task<> runStart(QPointer<PTZControlView> self, std::shared_ptr<Cancellation> run,
                                  CameraConfig camera);
    // Sends the release a key's grace held back, if any.
    void sendHeldRelease();
    static QCoro::Task<> releaseAfterGrace(QPointer<PTZControlView> self, quint64 generation);

    CameraList &m_cameras;
    QUuid m_cameraID;
    Environment m_environment;
    Clock &m_clock;
    PTZPanelModel *m_panel;
    PTZWindowPlacer *m_placer = nullptr;
    bool m_started = false;
    std::shared_ptr<Cancellation> m_startRun;
    // Set when the password could not be read: a failed read is not "no password".
    std::optional<QString> m_startFailure;
    // A key's release waiting out kRepeatGrace; the generation tells its timer whether it still
    // stands.
    struct HeldRelease
    {
        int key;
        PTZAction action;
    };
    std::optional<HeldRelease> m_heldRelease;
    quint64 m_releaseGeneration = 0;

    QVBoxLayout *m_layout;
    QWidget *m_content = nullptr;
    QString m_phase;
    QString m_message;
    QWidget *m_column = nullptr;
    QVBoxLayout *m_columnLayout = nullptr;
    QWidget *m_pad = nullptr;
    QWidget *m_zoomRow = nullptr;
    QWidget *m_focusRow = nullptr;
    PTZLensSlider *m_zoomSlider = nullptr;
    PTZLensSlider *m_focusSlider = nullptr;
    QWidget *m_speedRow = nullptr;
    PresetListSection *m_presets = nullptr;
    CameraSettingsSection *m_settings = nullptr;
    QLabel *m_error = nullptr;
};

} // namespace daze
