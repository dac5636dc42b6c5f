/*
 * Fills a fixed-width camera-control window with one of four contents, chosen from the camera list
 * and the panel model's state: a "removed" note, a "connecting" spinner, an "unavailable" message,
 * or the control column. The first time the view is visible with its camera present, it starts
 * once: a coroutine reads the password from the credential store, then asks the panel to connect,
 * and the panel's state signal swaps the content. The column's sections are shown or hidden by
 * updateSections whenever the panel reports new features, lens positions, settings or errors.
 * Arrow and plus/minus keys on the column press and release panel actions. A key release is held
 * back for a short grace so that an auto-repeat pair does not stop the move, and losing focus or
 * activation releases whatever is held.
 */
#include "UI/Controls/PTZControlView.h"

#include "App/CameraList.h"
#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "UI/Controls/CameraSettingsSection.h"
#include "UI/Controls/PTZHoldButton.h"
#include "UI/Controls/PTZLensSlider.h"
#include "UI/Controls/PresetListSection.h"
#include "UI/Controls/SliderStepButton.h"
#include "UI/Widgets/Icons.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace daze {

namespace {

// With kSpeedScale, the speed slider spans positions 50 to 1000, a single step is 50 and a page is
// 100; the Slower and Faster buttons use the same step.
constexpr double kSlowest = 0.05;
constexpr double kFastest = 1.0;
constexpr double kSpeedStep = 0.05;
// The speed slider's integer positions are thousandths of the panel's speed.
constexpr int kSpeedScale = 1000;

// Plain text, so a device's sentence is shown literally and never as markup.
QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// Members initialise in declaration order, and m_clock and m_panel read m_environment, so
// m_environment must stay declared before them.
PTZControlView::PTZControlView(CameraList &cameras, QUuid cameraID, Environment environment, QWidget *parent)
    : QWidget(parent)
    , m_cameras(cameras)
    , m_cameraID(cameraID)
    , m_environment(std::move(environment))
    , m_clock(m_environment.clock ? *m_environment.clock : Clock::system())
    , m_panel(new PTZPanelModel(m_environment.panel, this))
{
    setFixedWidth(kWidth);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // A placer is made only when there are stored placement settings or a main window to place
    // against.
    if (m_environment.placementSettings || m_environment.mainWindow)
        m_placer
            = new PTZWindowPlacer(m_environment.placementSettings, m_environment.mainWindow, &m_clock, this);

    connect(&cameras, &CameraList::camerasChanged, this, &PTZControlView::cameraListChanged);
    // A tool window counts as active while its main window is (QWidget::isActiveWindow), so the
    // keyboard focus leaving this window is what tells that it stopped being the active one.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focus) {
        // The handle can be null before the window exists; a focus change to any other window, or
        // to none, counts while the view is visible.
        QWindow *own = window()->windowHandle();
        if (own && focus != own && isVisible()) {
            sendHeldRelease();
            // Besides a key release held back, an action the panel still runs (for instance a pad
            // button being held) is stopped too.
            if (const std::optional<PTZAction> active = m_panel->active())
                m_panel->release(*active);
        }
    });
    // A state change may swap the whole content; the other panel changes only show, hide or refill
    // sections of the existing column.
    connect(m_panel, &PTZPanelModel::stateChanged, this, &PTZControlView::showContent);
    connect(m_panel, &PTZPanelModel::featuresChanged, this, &PTZControlView::updateSections);
    connect(m_panel, &PTZPanelModel::lensChanged, this, &PTZControlView::updateSections);
    connect(m_panel, &PTZPanelModel::settingsChanged, this, &PTZControlView::updateSections);
    connect(m_panel, &PTZPanelModel::lastErrorChanged, this, &PTZControlView::updateSections);
    // The camera may already be gone here, which gives the "removed" content from the start.
    showContent();
}

PTZControlView::~PTZControlView()
{
    // Cancelling first keeps a password read still in flight from connecting after the view is
    // gone.
    if (m_startRun)
        m_startRun->cancel();
    // The stop of a held action and the driver's close go out before the window is gone.
    m_panel->close();
}

const CameraConfig *PTZControlView::camera() const
{
    return m_cameras.camera(m_cameraID);
}

QString PTZControlView::phase() const
{
    return m_phase;
}

QString PTZControlView::message() const
{
    return m_message;
}

void PTZControlView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_placer)
        m_placer->attach(window());
    // start() runs only while visible, so the first show is what begins connecting; it also sets
    // the title once the window exists.
    cameraListChanged();
}

void PTZControlView::cameraListChanged()
{
    const CameraConfig *found = camera();
    if (found) {
        window()->setWindowTitle(found->name);
        // m_started makes start() run at most once per view, however often the list changes.
        if (!m_started && isVisible())
            start(*found);
    } else if (m_startRun) {
        // The content went away: the start task ends at its next step (it is not run again).
        m_startRun->cancel();
    }
    showContent();
}

void PTZControlView::start(const CameraConfig &camera)
{
    m_started = true;
    // value() gives a default-constructed order when the list stores none for this camera.
    m_panel->setPresetOrderFromStore(m_cameras.presetOrders().value(camera.id));
    // The callback may outlive the list, so it holds a QPointer and a copy of the id, not the
    // camera reference.
    QPointer<CameraList> list(&m_cameras);
    const QUuid id = camera.id;
    m_panel->setOnPresetOrderChange([list, id](const QStringList &order) {
        if (list)
            list->setPresetOrder(order, id);
    });
    // The view keeps one owner of the flag and the coroutine another, so either can outlive the
    // other; cancel() is how the view stops the start.
    m_startRun = std::make_shared<Cancellation>();
    // The task is not awaited; the view is passed as a QPointer so the coroutine can tell after
    // each await whether the view still exists.
    runStart(QPointer<PTZControlView>(this), m_startRun, camera);
}

QCoro::Task<> PTZControlView::runStart(QPointer<PTZControlView> self, std::shared_ptr<Cancellation> run,
                                       CameraConfig camera)
{
    // self is still valid here, before the first suspension.
    const std::shared_ptr<CredentialStore> store = self->m_cameras.credentialStore();
    // camera is the coroutine's own copy, so it stays valid across the await even if the list
    // changes or drops it.
    const SecretRead read = co_await store->readPassword(camera.id);
    if (!self || run->isCancelled())
        co_return;
    // A failed read ends the start for good: m_startFailure takes precedence over the panel state
    // in showContent.
    if (!read.ok()) {
        // A store that could not be read has not said "no password": its own message stands.
        self->m_startFailure = read.error().message;
        self->showContent();
        co_return;
    }
    const QPointer<PTZPanelModel> panel(self->m_panel);
    // The outcome reaches the view through the panel's stateChanged signal, not through this
    // coroutine.
    co_await panel->connectCamera(std::move(camera), read.value());
}

// The phase is chosen in this order: removed, then a start failure, then the panel state. For
// example, a camera removed after a failed read shows "removed", not the store's message.
void PTZControlView::showContent()
{
    QString phase;
    QString message;
    if (!camera()) {
        phase = QStringLiteral("removed");
        message = QStringLiteral("This camera was removed.");
    } else if (m_startFailure) {
        phase = QStringLiteral("unavailable");
        message = *m_startFailure;
    } else {
        switch (m_panel->state().kind) {
        case PTZPanelModel::State::Kind::connecting:
            phase = QStringLiteral("connecting");
            break;
        case PTZPanelModel::State::Kind::unavailable:
            phase = QStringLiteral("unavailable");
            message = m_panel->state().text;
            break;
        case PTZPanelModel::State::Kind::ready:
            phase = QStringLiteral("ready");
            break;
        }
    }
    // Repeated signals with the same phase and message leave the content alone, so the ready
    // column keeps its widgets, slider drags and open dialogs.
    if (phase == m_phase && message == m_message && m_content)
        return;
    m_phase = phase;
    m_message = message;

    // The old content is hidden at once and deleted only when control returns to the event loop.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    // The pointers into the old column are cleared together; updateSections returns while m_column
    // is null, and every content except ready leaves it null.
    m_column = nullptr;
    m_columnLayout = nullptr;
    m_pad = m_zoomRow = m_focusRow = m_speedRow = nullptr;
    m_zoomSlider = m_focusSlider = nullptr;
    m_presets = nullptr;
    m_settings = nullptr;
    m_error = nullptr;

    if (phase == QStringLiteral("ready")) {
        buildColumn();
        m_content = m_column;
    } else {
        m_content = new QWidget(this);
        auto *box = new QHBoxLayout(m_content);
        box->setSpacing(8);
        if (phase == QStringLiteral("removed")) {
            box->setContentsMargins(24, 24, 24, 24);
            auto *label = secondaryLabel(message, m_content);
            label->setWordWrap(true);
            box->addWidget(label, 1);
        } else if (phase == QStringLiteral("connecting")) {
            box->setContentsMargins(24, 24, 24, 24);
            auto *progress = new QProgressBar(m_content);
            // A range of 0 to 0 turns QProgressBar into a busy indicator with no value.
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            progress->setFixedSize(16, 16);
            box->addStretch(1);
            box->addWidget(progress);
            box->addWidget(new QLabel(QStringLiteral("Connecting…"), m_content));
            box->addStretch(1);
        } else {
            box->setContentsMargins(20, 20, 20, 20);
            auto *icon = new QLabel(m_content);
            icon->setPixmap(Icons::pixmap(QStringLiteral("exclamationmark.triangle"), QSize(16, 16),
                                          PressableControl::secondary(*this), devicePixelRatioF()));
            icon->setAlignment(Qt::AlignTop);
            // A device's or store's sentence, shown as it stands.
            auto *label = secondaryLabel(message, m_content);
            label->setWordWrap(true);
            box->addWidget(icon);
            box->addWidget(label, 1);
        }
    }
    m_layout->addWidget(m_content);
    m_content->show();
    // Focus goes to the column so that the arrow and zoom keys work without a click.
    if (m_column && isVisible())
        m_column->setFocus(Qt::OtherFocusReason);
}

void PTZControlView::buildColumn()
{
    m_column = new QWidget(this);
    // The keys work without a click; the column draws no focus ring.
    m_column->setFocusPolicy(Qt::StrongFocus);
    // Key events on the column are routed through eventFilter to handleKey.
    m_column->installEventFilter(this);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(16, 16, 16, 16);
    m_columnLayout->setSpacing(14);

    // 1. Direction pad.
    m_pad = new QWidget(m_column);
    auto *grid = new QGridLayout(m_pad);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    // Eight hold buttons surround the centre cell (1, 1), which holds the state indicator.
    const struct
    {
        PTZDirection direction;
        const char *symbol;
        int row, column;
    } cells[] = {
        { PTZDirection::upLeft, "arrow.up.left", 0, 0 },
        { PTZDirection::up, "arrow.up", 0, 1 },
        { PTZDirection::upRight, "arrow.up.right", 0, 2 },
        { PTZDirection::left, "arrow.left", 1, 0 },
        { PTZDirection::right, "arrow.right", 1, 2 },
        { PTZDirection::downLeft, "arrow.down.left", 2, 0 },
        { PTZDirection::down, "arrow.down", 2, 1 },
        { PTZDirection::downRight, "arrow.down.right", 2, 2 },
    };
    for (const auto &cell : cells)
        grid->addWidget(new PTZHoldButton(*m_panel, PTZAction::move(cell.direction),
                                          QString::fromLatin1(cell.symbol), QStringLiteral("Hold to move"),
                                          m_pad),
                        cell.row, cell.column);
    grid->addWidget(new PTZStateIndicator(*m_panel, m_pad), 1, 1);
    m_columnLayout->addWidget(m_pad, 0, Qt::AlignHCenter);

    // 2 and 3. Zoom and focus: a slider where the camera reports the position, else buttons.
    m_zoomSlider = new PTZLensSlider(*m_panel, PTZLensAxis::zoom, {}, m_clock, m_column);
    m_columnLayout->addWidget(m_zoomSlider);
    // U+2212 in the help; the key handler takes the hyphen.
    m_zoomRow
        = buttonRow(QStringLiteral("Zoom"), PTZAction::zoomOut(), QStringLiteral("minus.magnifyingglass"),
                    QStringLiteral("Zoom out (\u2212)"), PTZAction::zoomIn(),
                    QStringLiteral("plus.magnifyingglass"), QStringLiteral("Zoom in (+)"));
    m_focusSlider = new PTZLensSlider(*m_panel, PTZLensAxis::focus, {}, m_clock, m_column);
    m_columnLayout->addWidget(m_focusSlider);
    m_focusRow = buttonRow(QStringLiteral("Focus"), PTZAction::focusNear(), QStringLiteral("camera.macro"),
                           QStringLiteral("Focus nearer"), PTZAction::focusFar(),
                           QStringLiteral("mountain.2"), QStringLiteral("Focus farther"));

    // 4. Speed.
    m_speedRow = makeSpeedRow();
    // makeSpeedRow does not add its row, so it is added here in its turn.
    m_columnLayout->addWidget(m_speedRow);

    // 5. Presets.
    m_presets = new PresetListSection(*m_panel, m_column);
    m_columnLayout->addWidget(m_presets);

    // 6. Camera settings.
    m_settings = new CameraSettingsSection(*m_panel, m_clock, m_column);
    m_columnLayout->addWidget(m_settings);

    // 7. The last failure.
    m_error = new QLabel(m_column);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignHCenter);
    QFont caption = m_error->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_error->setFont(caption);
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, QColor(0xd0, 0x30, 0x30));
    m_error->setPalette(red);
    m_columnLayout->addWidget(m_error);

    // Applies the current features, lens and error before the column is first shown.
    updateSections();
}

QWidget *PTZControlView::buttonRow(const QString &title, PTZAction first, const QString &firstSymbol,
                                   const QString &firstHelp, PTZAction second, const QString &secondSymbol,
                                   const QString &secondHelp)
{
    auto *row = new QWidget(m_column);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(secondaryLabel(title, row), 1);
    line->addWidget(new PTZHoldButton(*m_panel, first, firstSymbol, firstHelp, row));
    line->addWidget(new PTZHoldButton(*m_panel, second, secondSymbol, secondHelp, row));
    m_columnLayout->addWidget(row);
    return row;
}

QWidget *PTZControlView::makeSpeedRow()
{
    auto *row = new QWidget(m_column);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    // Every callback checks this pointer, so a step or slider move that arrives after the panel is
    // gone does nothing.
    QPointer<PTZPanelModel> panel(m_panel);
    // Each step lowers the speed by 0.05 but never below 0.05: 0.08 becomes 0.05, not 0.03. The
    // step number passed in is not used.
    line->addWidget(new SliderStepButton(
        QStringLiteral("tortoise"), QStringLiteral("Slower"),
        [panel](int) {
            if (panel)
                panel->setSpeed(std::max(panel->speed() - kSpeedStep, kSlowest));
        },
        m_clock, row));
    auto *slider = new QSlider(Qt::Horizontal, row);
    slider->setObjectName(QStringLiteral("speed"));
    slider->setRange(int(kSlowest * kSpeedScale), int(kFastest * kSpeedScale));
    slider->setSingleStep(int(kSpeedStep * kSpeedScale));
    slider->setPageStep(int(kSpeedStep * kSpeedScale) * 2);
    slider->setFocusPolicy(Qt::NoFocus);
    slider->setToolTip(QStringLiteral("Pan and tilt speed"));
    slider->setAccessibleName(QStringLiteral("Pan and tilt speed"));
    // For example, a speed of 0.333 becomes position 333.
    slider->setValue(int(std::lround(m_panel->speed() * kSpeedScale)));
    // Only the user writes the speed: a drag, a key, the wheel. The model's own value is shown
    // with the slider's signals blocked, so its integer position never rounds the speed.
    connect(slider, &QAbstractSlider::sliderMoved, this, [panel](int position) {
        if (panel)
            panel->setSpeed(double(position) / kSpeedScale);
    });
    // A wheel turn is a SliderMove with the slider not pressed; a drag's moves come above.
    connect(slider, &QAbstractSlider::actionTriggered, this, [panel, slider](int action) {
        // Qt emits actionTriggered before the new value is applied, with sliderPosition already
        // moved, so the position is read rather than value(). The isSliderDown test leaves a
        // drag's moves to the handler above.
        if (panel && action != QAbstractSlider::SliderNoAction && !slider->isSliderDown())
            panel->setSpeed(double(slider->sliderPosition()) / kSpeedScale);
    });
    connect(m_panel, &PTZPanelModel::speedChanged, slider, [panel, slider] {
        // While the user holds the slider, the model's value is not written, so the thumb is not
        // pulled from under the pointer.
        if (!panel || slider->isSliderDown())
            return;
        const QSignalBlocker quiet(slider);
        slider->setValue(int(std::lround(panel->speed() * kSpeedScale)));
    });
    line->addWidget(slider, 1);
    line->addWidget(new SliderStepButton(
        QStringLiteral("hare"), QStringLiteral("Faster"),
        [panel](int) {
            if (panel)
                panel->setSpeed(std::min(panel->speed() + kSpeedStep, kFastest));
        },
        m_clock, row));
    return row;
}

void PTZControlView::updateSections()
{
    // Before the ready column exists there is nothing to show or hide.
    if (!m_column)
        return;
    const PTZFeatures &features = m_panel->features();
    m_pad->setVisible(features.panTilt);
    updateLensSection(PTZLensAxis::zoom);
    updateLensSection(PTZLensAxis::focus);
    m_speedRow->setVisible(features.speed);
    m_presets->setVisible(features.presets);
    // The settings show when the camera listed some, whatever its feature flag said.
    m_settings->setVisible(!m_panel->settings().isEmpty());
    const std::optional<QString> &error = m_panel->lastError();
    // An empty error text and a hidden label go together, so a cleared error leaves no blank line.
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

void PTZControlView::updateLensSection(PTZLensAxis axis)
{
    const bool zoom = axis == PTZLensAxis::zoom;
    const std::optional<PTZLensPosition> &position = zoom ? m_panel->lens().zoom : m_panel->lens().focus;
    PTZLensSlider *slider = zoom ? m_zoomSlider : m_focusSlider;
    QWidget *buttons = zoom ? m_zoomRow : m_focusRow;
    // A reported position shows its slider whatever the feature flags say.
    if (position)
        slider->setPosition(*position);
    slider->setVisible(position.has_value());
    // A reported position shows the slider, while no position shows the buttons only if the camera
    // has the feature. With neither, the axis is hidden.
    buttons->setVisible(!position && (zoom ? m_panel->features().zoom : m_panel->features().focus));
}

QList<PTZHoldButton *> PTZControlView::holdButtons() const
{
    // The search covers every descendant of the column, so it finds the pad buttons as well as the
    // zoom and focus rows.
    return m_column ? m_column->findChildren<PTZHoldButton *>() : QList<PTZHoldButton *> {};
}

// Returns the first button whose action matches, or null when there is no column or no such
// button.
PTZHoldButton *PTZControlView::holdButton(const PTZAction &action) const
{
    for (PTZHoldButton *button : holdButtons())
        if (button->action() == action)
            return button;
    return nullptr;
}

// Returns true when the key was taken. Keys outside the map, or for a feature the camera lacks,
// are ignored so that the window can still use them.
bool PTZControlView::handleKey(QKeyEvent *event)
{
    const PTZFeatures &features = m_panel->features();
    std::optional<PTZAction> action;
    bool enabled = false;
    switch (event->key()) {
    case Qt::Key_Up:
        action = PTZAction::move(PTZDirection::up);
        enabled = features.panTilt;
        break;
    case Qt::Key_Down:
        action = PTZAction::move(PTZDirection::down);
        enabled = features.panTilt;
        break;
    case Qt::Key_Left:
        action = PTZAction::move(PTZDirection::left);
        enabled = features.panTilt;
        break;
    case Qt::Key_Right:
        action = PTZAction::move(PTZDirection::right);
        enabled = features.panTilt;
        break;
    case Qt::Key_Plus:
    // The plus sign shares its key with "=" on many layouts, so the key also zooms in without
    // Shift.
    case Qt::Key_Equal:
        action = PTZAction::zoomIn();
        enabled = features.zoom;
        break;
    case Qt::Key_Minus:
        action = PTZAction::zoomOut();
        enabled = features.zoom;
        break;
    default:
        break;
    }
    if (!action || !enabled) {
        // It travels on to the rest of the window.
        event->ignore();
        return false;
    }
    // Auto-repeats are accepted too, so they stop here and do not reach the rest of the window.
    event->accept();
    // X11 repeats a held key as release/press pairs: acting on them would stop and restart the
    // move many times a second.
    if (event->isAutoRepeat())
        return true;
    // For example, Up pressed calls press(up). Up released records {Up, up} and starts a grace at
    // a new generation. If Up is pressed again within the grace, the record is cleared and the
    // generation is raised once more, so the grace finds a mismatch and the move goes on. With no
    // such press, the grace ends and the release goes to the panel.
    if (event->type() == QEvent::KeyPress) {
        if (m_heldRelease && m_heldRelease->key == event->key()) {
            // The release was the first half of a repeat Qt did not recognise: the key is still
            // down, and the move goes on.
            m_heldRelease.reset();
            ++m_releaseGeneration;
            return true;
        }
        // A press of another key first stops the action held back, so at most one key-driven
        // action runs.
        sendHeldRelease();
        m_panel->press(*action);
        return true;
    }
    // An older pending release is sent before a new one is recorded, so at most one release waits
    // at a time.
    sendHeldRelease();
    m_heldRelease = HeldRelease { event->key(), *action };
    releaseAfterGrace(QPointer<PTZControlView>(this), ++m_releaseGeneration);
    return true;
}

void PTZControlView::sendHeldRelease()
{
    // Nothing is pending, so there is nothing to send.
    if (!m_heldRelease)
        return;
    const PTZAction action = m_heldRelease->action;
    // The record is cleared and the generation raised before the panel is called, so any grace
    // still waiting finds a mismatch and does not send a second release.
    m_heldRelease.reset();
    ++m_releaseGeneration;
    m_panel->release(action);
}

QCoro::Task<> PTZControlView::releaseAfterGrace(QPointer<PTZControlView> self, quint64 generation)
{
    // self is still valid here, before the first suspension; the clock reference is used only
    // while self exists.
    Clock &clock = self->m_clock;
    const MonotonicTime released = clock.now();
    co_await clock.sleep(kRepeatGrace);
    // A grace that ran out late (the main thread was kept busy) may have the repeat's press
    // waiting behind it, already read from the window system: one more short wait lets it in
    // before the release is taken for real.
    if (self && self->m_releaseGeneration == generation && clock.now() - released > kRepeatGrace * 3 / 2)
        co_await clock.sleep(kRepeatGrace / 5);
    // A matching generation means no press, release or send happened since this grace began.
    if (self && self->m_releaseGeneration == generation)
        self->sendHeldRelease();
}

bool PTZControlView::eventFilter(QObject *watched, QEvent *event)
{
    // Only key events on the column are taken; the other events keep the base class's handling.
    if (watched == m_column && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
        return handleKey(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}

void PTZControlView::changeEvent(QEvent *event)
{
    // A window that is no longer active never sees the key-up or mouse-up that would stop a
    // held move.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
        sendHeldRelease();
        if (const std::optional<PTZAction> active = m_panel->active())
            m_panel->release(*active);
    }
    // The base class still gets the event after the release has been sent.
    QWidget::changeEvent(event);
}

} // namespace daze
