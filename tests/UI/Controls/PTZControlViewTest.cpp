#include "UI/Controls/ControlWindowFixture.h"

#include "UI/Controls/CameraSettingsSection.h"
#include "UI/Controls/ContinuousSlider.h"
#include "UI/Controls/PTZHoldButton.h"
#include "UI/Controls/PTZLensSlider.h"
#include "UI/Controls/PresetListSection.h"
#include "UI/Controls/SliderStepButton.h"
#include "UI/Widgets/Icons.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>

namespace daze::test {
namespace {

const PTZAction kUp = PTZAction::move(PTZDirection::up);
const PTZAction kLeft = PTZAction::move(PTZDirection::left);

QStringList shownSections(const PTZControlView &view)
{
    QStringList shown;
    const auto add = [&](QWidget *section, const char *name) {
        if (section && !section->isHidden())
            shown << QString::fromLatin1(name);
    };
    add(view.directionPad(), "pad");
    add(view.zoomSlider(), "zoomSlider");
    add(view.zoomRow(), "zoomButtons");
    add(view.focusSlider(), "focusSlider");
    add(view.focusRow(), "focusButtons");
    add(view.speedRow(), "speed");
    add(view.presetSection(), "presets");
    add(view.settingsSection(), "settings");
    add(view.errorLabel(), "error");
    return shown;
}

void key(QWidget *target, QEvent::Type type, int code, bool repeat = false,
         Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(type, code, modifiers, QString(), repeat);
    QApplication::sendEvent(target, &event);
}

TEST(PTZControlView, ShowsTheSectionsTheCameraOffers)
{
    const PTZLensPosition zoomAt { 40, { 0, 100 } };
    const QList<CameraSetting> floodlight { { CameraSettingID::floodlight, CameraSetting::Toggle { true } } };
    struct Row
    {
        const char *name;
        PTZFeatures features;
        PTZLens lens;
        QList<CameraSetting> settings;
        QStringList shown;
    };
    PTZFeatures everything;
    everything.panTilt = everything.zoom = everything.focus = everything.presets = everything.speed = true;
    PTZFeatures zoomOnly;
    zoomOnly.zoom = true;
    PTZFeatures focusOnly;
    focusOnly.panTilt = focusOnly.focus = true;
    PTZFeatures settingsFlag;
    settingsFlag.settings = true;
    PTZFeatures settingsAndPan = settingsFlag;
    settingsAndPan.panTilt = true;
    const Row rows[] = {
        { "buttons without positions",
          everything,
          {},
          {},
          { "pad", "zoomButtons", "focusButtons", "speed", "presets" } },
        { "a reported zoom position is a slider",
          everything,
          { zoomAt, std::nullopt },
          {},
          { "pad", "zoomSlider", "focusButtons", "speed", "presets" } },
        { "a position shows whatever the flags say",
          focusOnly,
          { zoomAt, std::nullopt },
          {},
          { "pad", "zoomSlider", "focusButtons" } },
        { "zoom buttons only", zoomOnly, {}, {}, { "zoomButtons" } },
        { "settings only when listed", settingsAndPan, {}, {}, { "pad" } },
        { "settings with pan and tilt", settingsAndPan, {}, floodlight, { "pad", "settings" } },
        { "a camera of settings only", settingsFlag, {}, floodlight, { "settings" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ControlWindow w;
        w.driver->featuresAnswer = row.features;
        w.driver->lensAnswer = row.lens;
        w.driver->settingsAnswer = row.settings;
        ASSERT_TRUE(w.open());
        ASSERT_EQ(w.view->phase(), QStringLiteral("ready"));
        EXPECT_EQ(shownSections(*w.view), row.shown);
        EXPECT_EQ(w.view->width(), PTZControlView::kWidth);
    }
}

TEST(PTZControlView, TellsWhyTheCameraCannotBeControlled)
{
    {
        ControlWindow w;
        w.driver->featuresAnswer = {};
        w.driver->featuresAnswer.presets = true;
        ASSERT_TRUE(w.open());
        EXPECT_EQ(w.view->phase(), QStringLiteral("unavailable"));
        EXPECT_EQ(w.view->message(), QStringLiteral("This camera has no pan, tilt, zoom or focus controls."));
    }
    {
        ControlWindow w;
        (void)w.m.model->credentialStore()->removePassword(w.camera);
        ASSERT_TRUE(w.open());
        EXPECT_EQ(w.view->message(), QStringLiteral("No saved password for this camera."));
        EXPECT_TRUE(w.driver->calls().isEmpty());
    }
    {
        // A window for a camera that is not configured connects nothing.
        ControlWindow w;
        w.camera = QUuid::createUuid();
        ASSERT_TRUE(w.open());
        EXPECT_EQ(w.view->phase(), QStringLiteral("removed"));
        EXPECT_EQ(w.view->message(), QStringLiteral("This camera was removed."));
        EXPECT_TRUE(w.driver->calls().isEmpty());
    }
}

TEST(PTZControlView, FollowsRenamesAndRemovalWithoutReconnecting)
{
    ControlWindow w;
    ASSERT_TRUE(w.open());
    EXPECT_EQ(w.view->windowTitle(), QStringLiteral("Gate"));

    CameraConfig renamed = *w.m.model->cameraList().camera(w.camera);
    renamed.name = QStringLiteral("Front <b>gate</b>");
    (void)w.m.model->cameraList().updateCamera(renamed, std::nullopt);
    EXPECT_EQ(w.view->windowTitle(), QStringLiteral("Front <b>gate</b>"));
    EXPECT_EQ(w.view->phase(), QStringLiteral("ready"));
    EXPECT_EQ(w.driver->calls().count(QStringLiteral("features")), 1);

    (void)w.m.model->cameraList().removeCamera(w.camera);
    EXPECT_EQ(w.view->phase(), QStringLiteral("removed"));
    EXPECT_FALSE(w.driver->isClosed()) << "the panel closes with the window";
    w.view.reset();
    ASSERT_TRUE(waitUntil([&] { return w.driver->isClosed(); }));
    EXPECT_TRUE(w.driver->violations().isEmpty()) << w.driver->violations().join(u'\n').toStdString();
}

TEST(PTZControlView, KeysMoveWhileTheirFeatureIsOn)
{
    ControlWindow w;
    ASSERT_TRUE(w.open());
    QWidget *column = w.view->controlsColumn();
    ASSERT_TRUE(column);
    EXPECT_TRUE(column->hasFocus() || QApplication::focusWidget() == nullptr);

    // A held arrow with X11's repeats (release/press pairs) and a modifier: one start, one stop.
    key(column, QEvent::KeyPress, Qt::Key_Up, false, Qt::ShiftModifier);
    EXPECT_TRUE(w.view->holdButton(kUp)->isActive()) << "a key shows on its button";
    for (int i = 0; i < 3; ++i) {
        key(column, QEvent::KeyRelease, Qt::Key_Up, true);
        key(column, QEvent::KeyPress, Qt::Key_Up, true);
    }
    // A second arrow while one is held starts nothing, and its release stops nothing.
    key(column, QEvent::KeyPress, Qt::Key_Left);
    key(column, QEvent::KeyRelease, Qt::Key_Left);
    key(column, QEvent::KeyRelease, Qt::Key_Up);
    // A release waits out the grace in which a press would make it half of a repeat.
    w.clock.advance(0.06);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands(), (QStringList { "start(move(up), 0.5)", "stop(move(up))" }));

    // Zoom is off on this camera: its keys travel on, unhandled.
    QKeyEvent plus(QEvent::KeyPress, Qt::Key_Plus, Qt::NoModifier, QStringLiteral("+"));
    EXPECT_FALSE(w.view->handleKey(&plus));
    EXPECT_FALSE(plus.isAccepted());
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    EXPECT_FALSE(w.view->handleKey(&other));
    EXPECT_EQ(w.commands().size(), 2);
}

// X11 sends a held key's repeats as release/press pairs with one timestamp; Qt marks them as
// repeats only when it reads the press together with the release, which on a loaded machine it
// often does not. Such a pair reaches the view unmarked, the press a few milliseconds after the
// release: the camera must still see one start and, once the key is let go, one stop.
TEST(PTZControlView, AHeldKeyIsOneMoveWhenItsRepeatsComeUnmarked)
{
    const auto timed = [](QWidget *target, QEvent::Type type, int code, ulong timestamp) {
        QKeyEvent event(type, code, Qt::NoModifier, QString(), false);
        event.setTimestamp(timestamp);
        QApplication::sendEvent(target, &event);
    };
    struct Row
    {
        const char *name;
        int key;
        double pressAfter; // seconds between the release and the press of each repeat
        QStringList commands;
    };
    const Row rows[] = {
        { "arrow, press 5 ms after its release",
          Qt::Key_Left,
          0.005,
          { "start(move(left), 0.5)", "stop(move(left))" } },
        { "arrow, press 30 ms after its release",
          Qt::Key_Left,
          0.030,
          { "start(move(left), 0.5)", "stop(move(left))" } },
        { "zoom key, press 30 ms after its release",
          Qt::Key_Plus,
          0.030,
          { "start(zoomIn, 0.5)", "stop(zoomIn)" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ControlWindow w;
        w.driver->featuresAnswer.zoom = true;
        ASSERT_TRUE(w.open());
        QWidget *column = w.view->controlsColumn();
        ulong time = 1000;
        timed(column, QEvent::KeyPress, row.key, time);
        for (int i = 0; i < 5; ++i) {
            time += 40;
            timed(column, QEvent::KeyRelease, row.key, time);
            w.clock.advance(row.pressAfter);
            timed(column, QEvent::KeyPress, row.key, time);
            w.clock.advance(0.04 - row.pressAfter);
        }
        ASSERT_TRUE(w.settle());
        EXPECT_EQ(w.commands(), row.commands.mid(0, 1)) << "the move stopped while the key was down";
        // Let go: the stop follows once no press came back.
        timed(column, QEvent::KeyRelease, row.key, time + 500);
        w.clock.advance(std::chrono::duration<double>(PTZControlView::kRepeatGrace).count());
        ASSERT_TRUE(w.settle());
        EXPECT_EQ(w.commands(), row.commands);
        EXPECT_FALSE(w.panel().active());
    }

    // Two taps of a key, the second after the grace: two moves.
    ControlWindow w;
    ASSERT_TRUE(w.open());
    QWidget *column = w.view->controlsColumn();
    for (int tap = 0; tap < 2; ++tap) {
        timed(column, QEvent::KeyPress, Qt::Key_Up, 100 * tap);
        timed(column, QEvent::KeyRelease, Qt::Key_Up, 100 * tap + 50);
        w.clock.advance(0.1);
    }
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(
        w.commands(),
        (QStringList { "start(move(up), 0.5)", "stop(move(up))", "start(move(up), 0.5)", "stop(move(up))" }));
    EXPECT_TRUE(w.driver->violations().isEmpty());
}

TEST(PTZControlView, AHoldButtonStopsAtMouseUpAnywhereAndBlocksOthers)
{
    ControlWindow w;
    ASSERT_TRUE(w.open());
    PTZHoldButton *up = w.view->holdButton(kUp);
    PTZHoldButton *left = w.view->holdButton(kLeft);
    ASSERT_TRUE(up && left);
    PTZStateIndicator *centre = w.view->findChild<PTZStateIndicator *>();
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->symbol(), QStringLiteral("circle"));

    QTest::mousePress(up, Qt::LeftButton);
    EXPECT_EQ(centre->symbol(), QStringLiteral("circle.fill"));
    // Another button pressed meanwhile is blocked: nothing starts, its release stops nothing.
    QTest::mousePress(left, Qt::LeftButton);
    QTest::mouseRelease(left, Qt::LeftButton);
    EXPECT_TRUE(up->isActive());
    // Dragged off the button and let go outside it: the move ends there.
    QTest::mouseMove(up, QPoint(-80, -80));
    QTest::mouseRelease(up, Qt::LeftButton, {}, QPoint(-80, -80));
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands(), (QStringList { "start(move(up), 0.5)", "stop(move(up))" }));
    EXPECT_EQ(centre->symbol(), QStringLiteral("circle"));

    // A press the window never sees the end of: hiding the button cancels it.
    QTest::mousePress(left, Qt::LeftButton);
    w.view->directionPad()->hide();
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands().mid(2), (QStringList { "start(move(left), 0.5)", "stop(move(left))" }));
    EXPECT_TRUE(w.driver->violations().isEmpty());
}

TEST(PTZControlView, LeavingTheWindowReleasesAHeldMove)
{
    ControlWindow w;
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(showActive(*w.view));
    w.view->controlsColumn()->setFocus();
    key(w.view->controlsColumn(), QEvent::KeyPress, Qt::Key_Left);
    QWidget other;
    other.resize(100, 100);
    ASSERT_TRUE(showActive(other));
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands(), (QStringList { "start(move(left), 0.5)", "stop(move(left))" }));
    // The key-up that arrives later changes nothing.
    key(w.view->controlsColumn(), QEvent::KeyRelease, Qt::Key_Left);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands().size(), 2);
}

TEST(PTZControlView, ClosingStopsAHeldMoveBeforeTheDriverCloses)
{
    ControlWindow w;
    ASSERT_TRUE(w.open());
    QTest::mousePress(w.view->holdButton(kUp), Qt::LeftButton);
    w.view.reset();
    ASSERT_TRUE(waitUntil([&] { return w.driver->isClosed(); }));
    EXPECT_EQ(w.commands(), (QStringList { "start(move(up), 0.5)", "stop(move(up))", "close" }));
}

// A camera with a control of every kind: the pad, a zoom lens that reports its position, the
// speed, presets, a switch and a level.
struct EverythingWindow : ControlWindow
{
    EverythingWindow()
    {
        driver->featuresAnswer.zoom = driver->featuresAnswer.speed = driver->featuresAnswer.presets = true;
        driver->featuresAnswer.settings = true;
        driver->lensAnswer.zoom = PTZLensPosition { 50, { 0, 100 } };
        driver->presetsAnswer = { { QStringLiteral("a"), QStringLiteral("Door"), false } };
        driver->settingsAnswer = {
            { CameraSettingID::floodlight, CameraSetting::Toggle { false } },
            { CameraSettingID::speakerVolume, CameraSetting::Level { 50, { 0, 100 } } },
        };
    }
    // What reached the camera besides the read-backs.
    QStringList sent() const
    {
        return commands().filter(QRegularExpression(QStringLiteral("^(?!lens$|settings$|presets$)")));
    }
};

// The wheel is the only way besides a drag to move a slider (none takes the focus): a turn is
// sent once, as a finished drag, and the speed it sets goes with the next move.
TEST(PTZControlView, AWheelTurnOnEverySliderReachesTheCamera)
{
    EverythingWindow w;
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(showActive(*w.view));
    auto *volume
        = static_cast<SettingLevelRow *>(w.view->settingsSection()->row(CameraSettingID::speakerVolume));
    auto *speed = w.view->speedRow()->findChild<QSlider *>(QStringLiteral("speed"));
    ASSERT_TRUE(volume && speed);

    wheelInWindow(*w.view->zoomSlider()->slider(), 120);
    wheelInWindow(*volume->slider(), 120);
    wheelInWindow(*speed, 120);
    pressKeyInWindow(*w.view, Qt::Key_Up);
    w.clock.advance(0.06); // the release's repeat grace
    ASSERT_TRUE(w.settle());
    // A notch is three single steps, at most a page step (the speed's is 0.1).
    EXPECT_EQ(w.sent(),
              (QStringList { "setLens(zoom, 53)", "change(speakerVolume, 53)", "start(move(up), 0.6)",
                             "stop(move(up))" }));
    // What the sliders show is what the camera was sent.
    EXPECT_DOUBLE_EQ(w.view->zoomSlider()->value(), 53);
    EXPECT_DOUBLE_EQ(volume->value(), 53);
    EXPECT_DOUBLE_EQ(w.panel().speed(), 0.6);
}

// The controls column holds the keyboard focus: a click on a preset row or a switch must not take
// it (a scroll area would scroll on the arrows, a check box move the focus with them).
TEST(PTZControlView, ArrowKeysStillMoveAfterAClickAnywhereInTheWindow)
{
    struct Row
    {
        const char *name;
        std::function<QWidget *(PTZControlView &)> target;
        QString clicked;
    };
    const Row rows[] = {
        { "a preset row",
          [](PTZControlView &v) { return v.presetSection()->row(QStringLiteral("a"))->label(); },
          QStringLiteral("goTo(a)") },
        { "a settings switch",
          [](PTZControlView &v) { return v.settingsSection()->row(CameraSettingID::floodlight); },
          QStringLiteral("change(floodlight, on)") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EverythingWindow w;
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(showActive(*w.view));
        QWidget *target = row.target(*w.view);
        ASSERT_TRUE(target && target->isVisible());
        clickInWindow(*target);
        pressKeyInWindow(*w.view, Qt::Key_Left);
        w.clock.advance(0.06); // the release's repeat grace
        ASSERT_TRUE(w.settle());
        EXPECT_EQ(w.sent(), (QStringList { row.clicked, "start(move(left), 0.5)", "stop(move(left))" }));
        EXPECT_TRUE(w.view->controlsColumn()->hasFocus());

        // Nothing else in the window can take the keys away.
        for (QWidget *child : w.view->findChildren<QWidget *>())
            if (!child->isWindow() && child != w.view->controlsColumn())
                EXPECT_EQ(child->focusPolicy(), Qt::NoFocus) << child->metaObject()->className();
    }
}

TEST(PTZControlView, ControlsAreSingleAccessibleButtons)
{
    ControlWindow w;
    w.driver->featuresAnswer.presets = true;
    w.driver->featuresAnswer.speed = true;
    w.driver->presetsAnswer = { { QStringLiteral("1"), QStringLiteral("Door"), false } };
    ASSERT_TRUE(w.open());

    QAccessibleInterface *pad = QAccessible::queryAccessibleInterface(w.view->holdButton(kUp));
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->role(), QAccessible::Button);
    EXPECT_EQ(pad->text(QAccessible::Name), QStringLiteral("Hold to move"));
    EXPECT_EQ(pad->childCount(), 0);
    ASSERT_TRUE(pad->actionInterface());
    pad->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    PresetRow *row = w.view->presetSection()->row(QStringLiteral("1"));
    ASSERT_TRUE(row);
    QAccessibleInterface *preset = QAccessible::queryAccessibleInterface(row->label());
    EXPECT_EQ(preset->role(), QAccessible::Button);
    EXPECT_EQ(preset->text(QAccessible::Name), QStringLiteral("Go to Door; drag to reorder"));
    preset->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    QAccessibleInterface *faster = QAccessible::queryAccessibleInterface(
        w.view->speedRow()->findChildren<SliderStepButton *>().last());
    EXPECT_EQ(faster->text(QAccessible::Name), QStringLiteral("Faster"));
    faster->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_DOUBLE_EQ(w.panel().speed(), 0.55);

    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.commands(), (QStringList { "start(move(up), 0.5)", "stop(move(up))", "goTo(1)" }));
}

TEST(PTZControlView, SpeedStepsStayWithinTheRangeAndTheSliderNeverRoundsIt)
{
    ControlWindow w;
    w.driver->featuresAnswer.speed = true;
    ASSERT_TRUE(w.open());
    const QList<SliderStepButton *> steps = w.view->speedRow()->findChildren<SliderStepButton *>();
    ASSERT_EQ(steps.size(), 2);
    auto *slider = w.view->speedRow()->findChild<QSlider *>(QStringLiteral("speed"));
    for (int i = 0; i < 10; ++i)
        steps[1]->accessiblePress();
    EXPECT_EQ(w.panel().speed(), 1.0);
    EXPECT_EQ(slider->value(), 1000);
    for (int i = 0; i < 25; ++i)
        steps[0]->accessiblePress();
    EXPECT_EQ(w.panel().speed(), 0.05);
    // A value between the slider's positions stays as the model has it.
    w.panel().setSpeed(0.1234567);
    EXPECT_EQ(w.panel().speed(), 0.1234567);
    // The user's drag writes it.
    slider->setSliderDown(true);
    slider->setSliderPosition(600);
    slider->setSliderDown(false);
    EXPECT_DOUBLE_EQ(w.panel().speed(), 0.6);
}

TEST(PTZControlView, EverySymbolOfTheWindowIsOurs)
{
    const char *symbols[] = {
        "arrow.up.left",
        "arrow.up",
        "arrow.up.right",
        "arrow.left",
        "arrow.right",
        "arrow.down.left",
        "arrow.down",
        "arrow.down.right",
        "circle",
        "circle.fill",
        "minus.magnifyingglass",
        "plus.magnifyingglass",
        "camera.macro",
        "mountain.2",
        "tortoise",
        "hare",
        "plus",
        "minus",
        "line.3.horizontal",
        "lock",
        "ellipsis.circle",
        "exclamationmark.triangle",
        "lightbulb",
        "sun.max",
        "moon.stars",
        "circle.lefthalf.filled",
        "smallcircle.filled.circle",
        "speaker.wave.2",
        "mic",
        "light.beacon.max",
    };
    for (const char *symbol : symbols) {
        SCOPED_TRACE(symbol);
        EXPECT_TRUE(Icons::has(QString::fromLatin1(symbol)));
        const QImage image = Icons::pixmap(QString::fromLatin1(symbol), QSize(24, 24), Qt::black).toImage();
        ASSERT_FALSE(image.isNull());
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        EXPECT_GT(inked, 20) << "the symbol draws something";
    }
}

} // namespace
} // namespace daze::test
