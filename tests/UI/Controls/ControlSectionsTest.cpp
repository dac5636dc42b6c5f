/*
 * Tests the camera control panel's sections on a ControlWindow fixture with a scripted driver:
 * ControlValues arithmetic, SliderStepButton's press-and-hold stepping on a virtual clock,
 * PTZLensSlider steps and drags, CameraSettingsSection's controls, siren question and read-backs,
 * and PresetListSection's drag reordering, name checks, save, replace and delete flow and long
 * lists. Each window subclass sets the driver's answers in its constructor, before open() builds
 * the view from them. Tests act through the widgets, call settle(), then compare the driver's
 * recorded calls or commands and the panel's state.
 */
#include "UI/Controls/ControlWindowFixture.h"

#include "Model/CameraManagementError.h"

#include "UI/Controls/CameraSettingsSection.h"
#include "UI/Controls/ContinuousSlider.h"
#include "UI/Controls/ControlValues.h"
#include "UI/Controls/PTZLensSlider.h"
#include "UI/Controls/PresetListSection.h"
#include "UI/Controls/SliderStepButton.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <climits>

namespace daze::test {
namespace {

void clickButton(QMessageBox &box, const QString &text)
{
    // Clicks the first button with the given text; a missing one is a non-fatal failure, so the
    // test goes on.
    for (QAbstractButton *button : box.buttons())
        if (button->text() == text)
            return button->click();
    ADD_FAILURE() << "no button " << text.toStdString();
}

// ---- values -------------------------------------------------------------------------------

TEST(ControlValues, RoundHalvesAwayAndClampDeviceRangesSafely)
{
    // Halves round up in size: 37.5 gives 38 and −37.5 gives −38, while 37.49 gives 37.
    EXPECT_EQ(ControlValues::rounded(37.5), 38);
    EXPECT_EQ(ControlValues::rounded(41.5), 42);
    EXPECT_EQ(ControlValues::rounded(-37.5), -38);
    EXPECT_EQ(ControlValues::rounded(37.49), 37);

    // The widest int range and an inverted one, to check that arithmetic on device ranges stays in
    // 64 bits.
    const CameraSetting::Range whole { INT_MIN, INT_MAX };
    const CameraSetting::Range inverted { 10, 0 };
    // clamped() takes a qint64, so a value past either int bound is pinned to that bound.
    EXPECT_EQ(ControlValues::clamped(qint64(INT_MAX) + 5, whole), INT_MAX);
    EXPECT_EQ(ControlValues::clamped(qint64(INT_MIN) - 5, whole), INT_MIN);
    // The span is max − min worked in 64 bits: INT_MAX − INT_MIN = 2^32 − 1 = UINT_MAX, which an
    // int would overflow.
    EXPECT_EQ(ControlValues::span(whole), qint64(UINT_MAX));
    // An inverted range is no undefined behaviour: raised to 10, then lowered to 0.
    EXPECT_EQ(ControlValues::clamped(5, inverted), 0);
    // From step index 8 on, a lens step is a fiftieth of the span; for an inverted range it falls
    // back to 1.
    EXPECT_EQ(ControlValues::lensStep(8, whole), qint64(UINT_MAX) / 50);
    EXPECT_EQ(ControlValues::lensStep(8, inverted), 1);
    EXPECT_EQ(ControlValues::sliderPosition(5, inverted), 0);
    // 0 lies halfway through the whole range, so it maps to the middle of the slider's resolution.
    EXPECT_EQ(ControlValues::sliderPosition(0, whole), ControlValues::kSliderResolution / 2);
}

// ---- step button --------------------------------------------------------------------------

TEST(SliderStepButton, StepsAtOnceThenAfterAPauseThenSteadily)
{
    VirtualClock clock;
    QList<int> steps;
    // The step callback receives each step's index: 0, 1, 2 and so on.
    SliderStepButton button(
        QStringLiteral("plus"), QStringLiteral("More"), [&](int n) { steps << n; }, clock);
    button.show();

    // A click steps once.
    QTest::mousePress(&button, Qt::LeftButton);
    // Released after 0.39 s, before the first repeat, so a click is just the step taken on press.
    clock.advance(0.39);
    QTest::mouseRelease(&button, Qt::LeftButton);
    clock.advance(2);
    EXPECT_EQ(steps, (QList<int> { 0 }));

    // Held 0.45 s: two steps; then one every 0.12 s, also with the pointer off the button.
    steps.clear();
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(button.isRepeating());
    clock.advance(0.45);
    EXPECT_EQ(steps, (QList<int> { 0, 1 }));
    QTest::mouseMove(&button, QPoint(200, 200));
    // 0.3 s more at one step per 0.12 s fits two more steps, indices 2 and 3, though the pointer
    // has left the button.
    clock.advance(0.3);
    EXPECT_EQ(steps, (QList<int> { 0, 1, 2, 3 }));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(200, 200));
    // Releasing, even off the button, ends the repeat, so the next 2 s add nothing.
    clock.advance(2);
    EXPECT_EQ(steps.size(), 4);
    EXPECT_FALSE(button.isRepeating());

    // Hidden while held: the stepping stops.
    steps.clear();
    QTest::mousePress(&button, Qt::LeftButton);
    button.hide();
    clock.advance(2);
    EXPECT_EQ(steps, (QList<int> { 0 }));
}

// ---- lens slider --------------------------------------------------------------------------

struct LensWindow : ControlWindow
{
    explicit LensWindow(CameraSetting::Range range, int at)
    {
        // Set before open(), so the panel finds a zoom lens at the given position and range.
        driver->featuresAnswer.zoom = true;
        driver->lensAnswer.zoom = PTZLensPosition { at, range };
    }
    PTZLensSlider *slider() { return view->zoomSlider(); }
};

TEST(PTZLensSlider, StepSizesGrowAfterTheEighthStep)
{
    struct Row
    {
        CameraSetting::Range range;
        int at;
        // Each row: range, starting position, and the zoom read after each of ten steps.
        QList<int> expected; // after steps 0, 1, ..., 9
    };
    // Traced with the fiftieth-of-span rule: 0..100 moves by 1 for indices 0 to 7 and by 2 after;
    // 1..30 has a span of 29, and 29/50 = 0, so it stays at 1; 0..1000 jumps by 20 from index 8;
    // from 99 the first step reaches 100 and the rest clamp there.
    const Row rows[] = {
        { { 0, 100 }, 50, { 51, 52, 53, 54, 55, 56, 57, 58, 60, 62 } },
        { { 1, 30 }, 10, { 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 } },
        { { 0, 1000 }, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 28, 48 } },
        { { 0, 100 }, 99, { 100, 100, 100, 100, 100, 100, 100, 100, 100, 100 } },
    };
    for (const Row &row : rows) {
        LensWindow w(row.range, row.at);
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(w.slider() && w.slider()->isVisible());
        QList<int> seen;
        for (int step = 0; step < 10; ++step) {
            // The second argument is the step index that picks the step size.
            w.slider()->stepBy(+1, step);
            // Read from the panel's lens state, which each step updates.
            seen << w.panel().lens().zoom->value;
        }
        EXPECT_EQ(seen, row.expected);
    }
}

TEST(PTZLensSlider, ADragSendsAsItGoesAndIgnoresTheCamera)
{
    LensWindow w({ 0, 100 }, 50);
    ASSERT_TRUE(w.open());
    ContinuousSlider *slider = w.slider()->slider();
    const auto positionOf = [](double value) { return ControlValues::sliderPosition(value, { 0, 100 }); };

    // setSliderDown(true) acts as the user holding the slider.
    slider->setSliderDown(true);
    slider->setSliderPosition(positionOf(37.5));
    // 37.5 is sent rounded to 38, and the tooltip shows the rounded value with the range's upper
    // bound.
    EXPECT_EQ(w.panel().lens().zoom->value, 38);
    EXPECT_EQ(slider->toolTip(), QStringLiteral("<qt>Zoom: 38 of 100</qt>"));
    // A reading from the camera while dragged does not move the slider.
    w.slider()->setPosition({ 70, { 0, 100 } });
    EXPECT_DOUBLE_EQ(w.slider()->value(), 37.5);
    slider->setSliderDown(false);
    ASSERT_TRUE(w.settle());
    // After release and settle exactly one setLens call with the rounded value is recorded.
    EXPECT_EQ(w.driver->calls().filter(QStringLiteral("setLens")), (QStringList { "setLens(zoom, 38)" }));

    // After letting go the slider takes the next reading.
    w.slider()->setPosition({ 64, { 0, 100 } });
    // With the slider released, a camera reading moves it.
    EXPECT_DOUBLE_EQ(w.slider()->value(), 64);

    // Keys and the wheel move it without a press: sent as a finished drag.
    w.slider()->setPosition({ 38, { 0, 100 } });
    slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // 38 plus one single step gives 39, sent without any press.
    EXPECT_EQ(w.panel().lens().zoom->value, 39);
}

// ---- settings -----------------------------------------------------------------------------

// The settings read-backs sleep on a clock that moves when slept on: they run to their end at
// once, in event-loop turns.
struct SettingsWindow : ControlWindow
{
    ManualClock readBackClock;

    SettingsWindow()
    {
        // Set before open(), so the panel's read-backs sleep on readBackClock.
        panelClock = &readBackClock;
        driver->featuresAnswer.settings = true;
        // One setting of each kind, in this order; tests change entries 0 (floodlight) and 2
        // (speaker volume) by index.
        driver->settingsAnswer = {
            { CameraSettingID::floodlight, CameraSetting::Toggle { false } },
            { CameraSettingID::dayNight,
              CameraSetting::Choice { "auto", QStringList { "auto", "color", "blackWhite" } } },
            { CameraSettingID::speakerVolume, CameraSetting::Level { 50, { 0, 100 } } },
            { CameraSettingID::siren, CameraSetting::Action {} },
        };
    }
    CameraSettingsSection *section() { return view->settingsSection(); }
    SettingLevelRow *volume()
    {
        // The level setting's row is a SettingLevelRow, hence this cast.
        return static_cast<SettingLevelRow *>(section()->row(CameraSettingID::speakerVolume));
    }
    // Only the driver calls that change a setting.
    QStringList changes() const { return driver->calls().filter(QStringLiteral("change(")); }
};

TEST(CameraSettingsSection, EachKindOfSettingHasItsControl)
{
    SettingsWindow w;
    ASSERT_TRUE(w.open());
    // A toggle shows as a titled check box, a choice as checkable segments, a level as a
    // SettingLevelRow and an action as a push button.
    auto *floodlight = qobject_cast<QCheckBox *>(w.section()->row(CameraSettingID::floodlight));
    ASSERT_TRUE(floodlight);
    EXPECT_EQ(floodlight->text(), QStringLiteral("Floodlight"));
    const QList<QToolButton *> segments
        = w.section()->row(CameraSettingID::dayNight)->findChildren<QToolButton *>();
    QStringList titles;
    for (QToolButton *segment : segments)
        titles << segment->text();
    // Option names map to titles, "auto" to "Auto" and "blackWhite" to "B&W", and the current
    // option's segment is checked.
    EXPECT_EQ(titles, (QStringList { "Auto", "Color", "B&W" }));
    EXPECT_TRUE(segments[0]->isChecked());
    ASSERT_TRUE(w.volume());
    auto *siren = qobject_cast<QPushButton *>(w.section()->row(CameraSettingID::siren));
    ASSERT_TRUE(siren);
    EXPECT_EQ(siren->text(), QStringLiteral("Sound Siren…"));
    // An option with no known title shows its own name.
    EXPECT_EQ(CameraSettingsSection::optionTitle(QStringLiteral("weird")), QStringLiteral("weird"));

    // The user's changes go to the camera; the siren only when confirmed.
    floodlight->click();
    segments[2]->click();
    // This siren click is cancelled, so only the second, confirmed one sends.
    siren->click();
    ASSERT_TRUE(w.section()->sirenDialog());
    EXPECT_EQ(w.section()->sirenDialog()->informativeText(),
              QStringLiteral("The camera plays its siren once."));
    w.section()->sirenDialog()->button(QMessageBox::Cancel)->click();
    siren->click();
    clickButton(*w.section()->sirenDialog(), QStringLiteral("Sound Siren"));
    ASSERT_TRUE(w.settle());
    // Each change is sent once, in the order made; the cancelled siren sends nothing.
    EXPECT_EQ(
        w.changes(),
        (QStringList { "change(floodlight, on)", "change(dayNight, blackWhite)", "change(siren, action)" }));
}

// The siren question holds its own window only, without a nested event loop: the main window's
// grid goes on taking clicks while it is open.
TEST(CameraSettingsSection, TheSirenQuestionBlocksOnlyItsWindow)
{
    SettingsWindow w;
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(showActive(*w.view));
    QPushButton other(QStringLiteral("Elsewhere"));
    other.resize(200, 80);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    int otherClicks = 0;
    QObject::connect(&other, &QPushButton::clicked, [&] { ++otherClicks; });

    // What the question is like is seen from inside whatever loop runs while it is open.
    std::optional<Qt::WindowModality> modality;
    // A zero timer fires on the next event-loop turn, whether that turn belongs to a loop run by
    // the open question or to the test's own wait, so the question is inspected while it is open
    // either way.
    QTimer::singleShot(0, [&] {
        QMessageBox *box = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *shown = qobject_cast<QMessageBox *>(top); shown && shown->isVisible())
                box = shown;
        if (!box)
            return;
        modality = box->windowModality();
        // A click in the other window while the question is open; the test expects it to get
        // through.
        clickInWindow(other);
        box->button(QMessageBox::Cancel)->click();
    });
    clickInWindow(*w.section()->row(CameraSettingID::siren));
    ASSERT_TRUE(waitUntil([&] { return modality.has_value(); }));
    EXPECT_EQ(*modality, Qt::WindowModal);
    EXPECT_EQ(otherClicks, 1) << "the other window took the click";
    ASSERT_TRUE(w.settle());
    // The question was cancelled, so no change reached the camera.
    EXPECT_TRUE(w.changes().isEmpty());
}

TEST(CameraSettingsSection, AReadBackUpdatesRowsInPlaceAndIsNeverSentBack)
{
    SettingsWindow w;
    ASSERT_TRUE(w.open());
    // Row pointers kept to show that the read-back updates the same widgets instead of new ones.
    QWidget *floodlight = w.section()->row(CameraSettingID::floodlight);
    SettingLevelRow *volume = w.volume();
    // The user holds the volume slider while the camera reports new values.
    volume->slider()->setSliderDown(true);
    volume->slider()->setSliderPosition(ControlValues::sliderPosition(41.5, { 0, 100 }));
    // New camera answers, floodlight on and volume 80, for the read-backs to pick up.
    w.driver->settingsAnswer[0].value = CameraSetting::Toggle { true };
    w.driver->settingsAnswer[2].value = CameraSetting::Level { 80, { 0, 100 } };
    // A change made through the panel is what starts the read-backs.
    w.panel().change(CameraSettingID::statusLight, CameraSetting::Toggle { true });
    ASSERT_TRUE(w.settle());
    // The read-backs: the camera never reports the status light, so its list is shown after the
    // last one.
    ASSERT_TRUE(waitUntil([&] { return static_cast<QCheckBox *>(floodlight)->isChecked(); }));
    EXPECT_EQ(w.section()->row(CameraSettingID::floodlight), floodlight);
    EXPECT_EQ(w.volume(), volume);
    EXPECT_TRUE(static_cast<QCheckBox *>(floodlight)->isChecked());
    EXPECT_DOUBLE_EQ(volume->value(), 41.5) << "a dragged slider keeps the user's value";
    volume->slider()->setSliderDown(false);
    ASSERT_TRUE(w.settle());
    // The read-back values are never sent back; the only changes are the status light and, on
    // release, 41.5 rounded to 42.
    EXPECT_EQ(w.changes(), (QStringList { "change(statusLight, on)", "change(speakerVolume, 42)" }));
}

TEST(CameraSettingsSection, LevelStepsMoveByFiveWithinTheRange)
{
    SettingsWindow w;
    w.driver->settingsAnswer[2].value = CameraSetting::Level { 97, { 0, 100 } };
    ASSERT_TRUE(w.open());
    // From 97, +5 is capped at 100, the second +5 stays at 100, and −5 gives 95.
    w.volume()->nudge(+5);
    w.volume()->nudge(+5);
    w.volume()->nudge(-5);
    ASSERT_TRUE(w.settle());
    // The same level is sent again at the bound.
    EXPECT_EQ(w.changes().first(), QStringLiteral("change(speakerVolume, 100)"));
    EXPECT_EQ(w.changes().last(), QStringLiteral("change(speakerVolume, 95)"));
    // The panel's own copy of the setting holds the last value sent.
    EXPECT_EQ(std::get<CameraSetting::Level>(w.panel().settings()[2].value).current, 95);
}

// ---- presets ------------------------------------------------------------------------------

struct PresetWindow : ControlWindow
{
    PresetWindow()
    {
        driver->featuresAnswer.presets = true;
        // Only c has its third field set, and its row has no menu button; a and b are ordinary.
        driver->presetsAnswer = {
            { QStringLiteral("a"), QStringLiteral("A"), false },
            { QStringLiteral("b"), QStringLiteral("B"), false },
            { QStringLiteral("c"), QStringLiteral("C"), true },
        };
    }
    PresetListSection *section() { return view->presetSection(); }
    QStringList shown()
    {
        QStringList ids;
        // Ids in the order the rows are shown.
        for (PresetRow *row : section()->rows())
            ids << row->preset().id;
        return ids;
    }
    // The order saved in the camera list for this window's camera.
    QStringList stored() const { return m.model->cameraList().presetOrders().value(camera); }
    void dragEnter(const QString &target, const QString &text)
    {
        QMimeData data;
        // The dragged data is the preset id as text.
        data.setText(text);
        PresetRow *row = section()->row(target);
        QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(row, &enter);
        // The test expects the row to accept the drag, including text that names no preset.
        EXPECT_TRUE(enter.isAccepted());
    }
    // Whether the drop was taken.
    bool drop(QWidget *on, const QString &text)
    {
        QMimeData data;
        data.setText(text);
        QDropEvent drop(QPointF(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(on, &drop);
        return drop.isAccepted();
    }
};

TEST(PresetListSection, DraggingReordersLiveAndSavesEveryStep)
{
    PresetWindow w;
    ASSERT_TRUE(w.open());
    EXPECT_EQ(w.shown(), (QStringList { "a", "b", "c" }));
    PresetRow *a = w.section()->row(QStringLiteral("a"));
    EXPECT_TRUE(w.section()->row(QStringLiteral("c"))->menuButton() == nullptr) << "built in: no menu";

    // Marks a as the preset being dragged, which dims its row.
    w.section()->setDragging(QStringLiteral("a"));
    EXPECT_TRUE(a->isDimmed());
    // Entering b's row with a moves a into b's place and saves the new order at once.
    w.dragEnter(QStringLiteral("b"), QStringLiteral("a"));
    EXPECT_EQ(w.shown(), (QStringList { "b", "a", "c" }));
    EXPECT_EQ(w.stored(), (QStringList { "b", "a", "c" }));
    w.dragEnter(QStringLiteral("c"), QStringLiteral("a"));
    EXPECT_EQ(w.shown(), (QStringList { "b", "c", "a" }));
    EXPECT_EQ(w.stored(), (QStringList { "b", "c", "a" }));
    EXPECT_EQ(w.section()->row(QStringLiteral("a")), a) << "rows are moved, never rebuilt";
    // Entering its own row moves nothing.
    w.dragEnter(QStringLiteral("a"), QStringLiteral("a"));
    EXPECT_EQ(w.shown(), (QStringList { "b", "c", "a" }));
    // Dropping ends the drag and undims the row.
    EXPECT_TRUE(w.drop(a, QStringLiteral("a")));
    EXPECT_FALSE(w.section()->dragging());
    EXPECT_FALSE(a->isDimmed());

    // Text from elsewhere is accepted on a row and on the list and changes nothing.
    w.dragEnter(QStringLiteral("b"), QStringLiteral("something else"));
    w.drop(w.section()->row(QStringLiteral("b")), QStringLiteral("something else"));
    w.drop(w.section()->rows().first()->parentWidget(), QStringLiteral("something else"));
    EXPECT_EQ(w.shown(), (QStringList { "b", "c", "a" }));
    EXPECT_TRUE(w.commands().isEmpty()) << "reordering calls no camera";
}

TEST(PresetListSection, TheEditorChecksNamesByTheCamerasRules)
{
    struct Row
    {
        PTZPresetNaming naming;
        QString typed;
        QString message;
        bool saveEnabled;
    };
    // Foscam: a name must be non-empty once trimmed (empty shows no message but can't be saved),
    // use letters, digits and _ only, and have at most 20 characters; surrounding whitespace is
    // trimmed, so " Gate\t" passes. Reolink counts bytes: 31 pass, 32 don't.
    const Row rows[] = {
        { PTZPresetNaming::foscam, QString(), QString(), false },
        { PTZPresetNaming::foscam, QStringLiteral("  "), QStringLiteral("Enter a name."), false },
        { PTZPresetNaming::foscam, QStringLiteral("Gate 1"),
          QStringLiteral("Use only letters A–Z, digits and _ (no spaces)."), false },
        { PTZPresetNaming::foscam, QString(21, u'a'), QStringLiteral("Use at most 20 characters."), false },
        { PTZPresetNaming::foscam, QString(20, u'a'), QString(), true },
        { PTZPresetNaming::foscam, QStringLiteral(" Gate\t"), QString(), true },
        { PTZPresetNaming::reolink, QString(31, u'a'), QString(), true },
        { PTZPresetNaming::reolink, QString(32, u'a'),
          QStringLiteral("The name is too long (at most 31 bytes)."), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        PresetWindow w;
        w.driver->naming = row.naming;
        ASSERT_TRUE(w.open());
        // nullopt opens the editor for a new preset.
        w.section()->edit(std::nullopt);
        PresetEditorView *editor = w.section()->editor();
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->titleLabel()->text(), QStringLiteral("New Preset"));
        editor->nameField()->setText(row.typed);
        EXPECT_EQ(editor->messageLabel()->text(), row.message);
        EXPECT_EQ(editor->saveButton()->isEnabled(), row.saveEnabled);
    }
}

TEST(PresetListSection, SavingReplacingAndDeletingGoThroughThePanel)
{
    PresetWindow w;
    ASSERT_TRUE(w.open());
    // A new preset: the name is trimmed, Return saves once, success closes the editor.
    w.section()->edit(std::nullopt);
    QPointer<PresetEditorView> editor = w.section()->editor();
    // The save call is held, so the editor can be seen mid-save.
    w.driver->gate().holdNext(QStringLiteral("savePreset"));
    editor->nameField()->setText(QStringLiteral(" Gate "));
    QTest::keyClick(editor->nameField(), Qt::Key_Return);
    // Return and a direct save() together still produce a single savePreset, as the command list
    // at the end shows.
    editor->save();
    EXPECT_TRUE(editor->isSaving());
    // Save stays disabled while a save runs.
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return w.driver->gate().isHeld(QStringLiteral("savePreset")); }));
    w.driver->gate().release(QStringLiteral("savePreset"));
    // The QPointer becomes null if the editor is deleted on closing, so either outcome counts.
    ASSERT_TRUE(waitUntil([&] { return editor.isNull() || !editor->isVisible(); }));
    ASSERT_TRUE(w.settle());

    // Replacing b: the editor starts from its name; a refusal stays under the field.
    w.section()->edit(PTZPreset { QStringLiteral("b"), QStringLiteral("B"), false });
    editor = w.section()->editor();
    EXPECT_EQ(editor->titleLabel()->text(), QStringLiteral("Update “B”"));
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("B"));
    // The replacing save fails; the error stays in the editor, which remains open.
    w.driver->failWith(QStringLiteral("savePreset"), CameraManagementError::notSupported());
    editor->save();
    ASSERT_TRUE(waitUntil([&] { return !editor->isSaving(); }));
    EXPECT_FALSE(editor->messageLabel()->text().isEmpty());
    EXPECT_TRUE(editor->isVisible());
    editor->nameField()->setText(QStringLiteral("B2"));
    EXPECT_TRUE(editor->messageLabel()->text().isEmpty()) << "typing clears the failure";
    // Cancel closes the editor without saving B2.
    editor->cancelButton()->click();

    // Deleting asks first; only "Delete" deletes.
    const PTZPreset a { QStringLiteral("a"), QStringLiteral("A <b>"), false };
    w.section()->askDelete(a);
    QMessageBox *dialog = w.section()->deleteDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(), QStringLiteral("Delete the preset “A <b>”?"));
    // Plain text, so the markup in "A <b>" shows as typed.
    EXPECT_EQ(dialog->textFormat(), Qt::PlainText);
    dialog->button(QMessageBox::Cancel)->click();
    w.section()->askDelete(a);
    dialog = w.section()->deleteDialog();
    for (QAbstractButton *button : dialog->buttons())
        if (button->text() == QStringLiteral("Delete"))
            button->click();
    ASSERT_TRUE(w.settle());
    // The failed replace is still recorded as a command, with the name B and the id it replaces.
    EXPECT_EQ(w.commands().filter(QRegularExpression(QStringLiteral("^(savePreset|deletePreset)"))),
              (QStringList { "savePreset(Gate)", "savePreset(B, replacing b)", "deletePreset(a)" }));
}

TEST(PresetListSection, LongAndMarkupNamesStayPlainAndManyPresetsScroll)
{
    PresetWindow w;
    w.driver->presetsAnswer.clear();
    for (int i = 0; i < 1000; ++i)
        w.driver->presetsAnswer.append({ QString::number(i), QStringLiteral("<b>%1</b>").arg(i), false });
    ASSERT_TRUE(w.open());
    EXPECT_EQ(w.section()->rows().size(), 1000);
    // With 1000 rows the list is capped at kMaximumListHeight, and the rest scroll.
    EXPECT_LE(w.section()->list()->height(), PresetListSection::kMaximumListHeight);
    PresetRowLabel *label = w.section()->row(QStringLiteral("7"))->label();
    // The name's characters appear as they are in both the help and the tooltip text.
    EXPECT_EQ(label->help(), QStringLiteral("Go to <b>7</b>; drag to reorder"));
    EXPECT_EQ(toolTipText(*label), QStringLiteral("Go to <b>7</b>; drag to reorder"));
}

TEST(PresetListSection, NoPresetsYet)
{
    PresetWindow w;
    w.driver->presetsAnswer.clear();
    ASSERT_TRUE(w.open());
    // With no presets the empty label stands in for the list.
    EXPECT_TRUE(w.section()->emptyLabel()->isVisible());
    EXPECT_FALSE(w.section()->list()->isVisible());
    // The add button opens the editor for a new preset.
    w.section()->addButton()->accessiblePress();
    ASSERT_TRUE(w.section()->editor());
    EXPECT_EQ(w.section()->editor()->titleLabel()->text(), QStringLiteral("New Preset"));
}

} // namespace
} // namespace daze::test
