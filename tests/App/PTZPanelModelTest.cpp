// The camera-control panel model over the recording fake driver and a virtual clock: the
// connection sequence, the command gate's order, moves, the lens sender and follower, the
// settings sender and read-back, presets, and what close() leaves the driver to see.
#include "App/PTZPanelModel.h"
#include "Base/Error.h"
#include "support/FakePTZControlling.h"
#include "support/RunTask.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// Two different move actions: the tests press one while the other is held to show that only one
// action runs at a time.
const PTZAction kUp = PTZAction::move(PTZDirection::up);
const PTZAction kLeft = PTZAction::move(PTZDirection::left);

// The flags are positional in the order pan/tilt, zoom, focus, presets, settings. For example,
// offering(false, false, true, true, false) is the "focus and presets" row.
PTZFeatures offering(bool panTilt, bool zoom, bool focus, bool presets, bool settings)
{
    PTZFeatures features;
    features.panTilt = panTilt;
    features.zoom = zoom;
    features.focus = focus;
    features.presets = presets;
    features.settings = settings;
    return features;
}

PTZFeatures everything()
{
    // With every flag set, connecting reads features, lens, presets and settings in that order, as
    // the first connection row expects.
    return offering(true, true, true, true, true);
}

// No lens: no follower reads among the settings reads.
PTZFeatures movesAndSettings()
{
    return offering(true, false, false, false, true);
}

// The error is marked as pointless to retry. The default text is the one several tests compare
// lastError() against.
Error refused(const QString &text = QStringLiteral("The camera refused the command."))
{
    return Error(text, Error::Retry::pointless);
}

// The range defaults to 0..100. position(7, 0, 9) is the fixture's focus: value 7 in a 0..9 range.
PTZLensPosition position(int value, int lower = 0, int upper = 100)
{
    return PTZLensPosition { value, CameraSetting::Range { lower, upper } };
}

CameraSetting toggle(CameraSettingID id, bool on)
{
    return CameraSetting { id, CameraSetting::Toggle { on } };
}

CameraSetting level(CameraSettingID id, int value)
{
    // The level range is always 0..100, the same range the tests pass in their Level changes. This
    // lets a changed setting compare equal to one built here.
    return CameraSetting { id, CameraSetting::Level { value, { 0, 100 } } };
}

QList<PTZPreset> presetsNamed(const QStringList &ids)
{
    // Each id also becomes its upper-cased name with the flag false. For example, "a" gives { "a",
    // "A", false }.
    QList<PTZPreset> presets;
    for (const QString &id : ids)
        presets.append(PTZPreset { id, id.toUpper(), false });
    return presets;
}

QStringList idsOf(const QList<PTZPreset> &presets)
{
    // Keeps only the ids, in list order, so preset lists can be compared without names or flags.
    QStringList ids;
    for (const PTZPreset &preset : presets)
        ids << preset.id;
    return ids;
}

class PTZPanelModelTest : public ::testing::Test
{
protected:
    PTZPanelModelTest()
    {
        // Default camera answers: zoom at 40 of 0..100, focus at 7 of 0..9, presets a, b and c,
        // and the floodlight off with brightness 50.
        fake->lensAnswer = PTZLens { position(40), position(7, 0, 9) };
        fake->presetsAnswer = presetsNamed({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") });
        fake->settingsAnswer = { toggle(CameraSettingID::floodlight, false),
                                 level(CameraSettingID::floodlightBrightness, 50) };
        // Each order the model hands to its store callback is appended here. Tests can then check
        // both what would be stored and how many times.
        model->setOnPresetOrderChange([this](const QStringList &order) { stored << order; });
    }
    ~PTZPanelModelTest() override
    {
        // The model is destroyed first, and the settle afterwards lets any close or stop it leaves
        // behind reach the fake before the fake's own record is checked.
        model.reset();
        settle();
        // Fails the test with each entry the fake listed in violations(), one per line.
        EXPECT_TRUE(fake->violations().isEmpty()) << fake->violations().join(u'\n').toStdString();
    }

    // Runs every posted step (gate turns, resumed sleepers) until nothing more is posted.
    static void settle()
    {
        // A fixed number of rounds. Each round delivers posted events and then processes the rest,
        // so a step that posts a further step still runs within the loop.
        for (int i = 0; i < 40; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    void connect(PTZFeatures features = everything())
    {
        // The features answer is set before connectTo because the features read is the first call
        // of every connection sequence these tests record.
        fake->featuresAnswer = features;
        model->connectTo(fake);
        settle();
    }
    // The calls since the last look.
    QStringList newCalls()
    {
        // Returns only the calls after m_seen and moves m_seen to the end. Right after
        // connect(everything()) it returns the four reads, and a second call returns an empty
        // list.
        const QStringList all = fake->calls();
        const QStringList fresh = all.mid(m_seen);
        m_seen = int(all.size());
        return fresh;
    }

    // Before the model, so the model (and its follower) goes first.
    VirtualClock clock;
    std::shared_ptr<FakePTZControlling> fake = std::make_shared<FakePTZControlling>();
    // Only the clock is given. It drives the follower's and the read-back's timers, and the
    // fixture hands in drivers through connectTo.
    std::unique_ptr<PTZPanelModel> model
        = std::make_unique<PTZPanelModel>(PTZPanelModel::Options { &clock, {}, {} });
    QList<QStringList> stored;
    // Count of fake->calls() already returned by newCalls().
    int m_seen = 0;
};

using State = PTZPanelModel::State;

// ---- connecting ----

TEST_F(PTZPanelModelTest, ConnectingReadsWhatTheFeaturesOfferInOrder)
{
    struct Row
    {
        const char *name;
        PTZFeatures features;
        State state;
        QStringList calls;
    };
    const QString noControls = QStringLiteral("This camera has no pan, tilt, zoom or focus controls.");
    // The rows show which features lead to which reads. The presets and settings flags alone do
    // not count as controls, so "presets only" is unavailable while "settings only" is ready. The
    // lens is read only when zoom or focus is offered, and the presets only when presets are
    // offered.
    const Row rows[] = {
        { "everything", everything(), State::ready(), { "features", "lens", "presets", "settings" } },
        { "presets only",
          offering(false, false, false, true, false),
          State::unavailable(noControls),
          { "features" } },
        { "settings only",
          offering(false, false, false, false, true),
          State::ready(),
          { "features", "settings" } },
        { "focus and presets",
          offering(false, false, true, true, false),
          State::ready(),
          { "features", "lens", "presets" } },
        { "nothing", PTZFeatures {}, State::unavailable(noControls), { "features" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh fake and model for each row. Replacing the model destroys the previous one,
        // which was already closed at the end of its row.
        fake = std::make_shared<FakePTZControlling>();
        // No focus position in this answer, so rows that read the lens get only a zoom position.
        fake->lensAnswer = PTZLens { position(1), std::nullopt };
        model = std::make_unique<PTZPanelModel>(PTZPanelModel::Options { &clock, {}, {} });
        QSignalSpy stateChanges(model.get(), &PTZPanelModel::stateChanged);
        connect(row.features);
        EXPECT_EQ(model->state(), row.state);
        // Exactly one state change, from connecting straight to the row's final state, with
        // nothing in between.
        EXPECT_EQ(stateChanges.count(), 1);
        EXPECT_EQ(fake->calls(), row.calls);
        EXPECT_EQ(model->features(), row.features);
        model->close();
        settle();
        // Close ends with a driver close even when the state is unavailable.
        EXPECT_EQ(fake->calls().last(), QStringLiteral("close"));
    }
}

TEST_F(PTZPanelModelTest, ReadyComesBeforeTheLensPresetsAndSettingsAreRead)
{
    fake->gate().holdNext(QStringLiteral("lens"));
    connect();
    // The lens read is held at the gate, yet the state is already ready, so ready does not wait
    // for the lens.
    ASSERT_TRUE(fake->gate().isHeld(QStringLiteral("lens")));
    EXPECT_EQ(model->state(), State::ready());
    // A gesture while the rest loads queues behind the reads already submitted.
    model->press(kUp);
    fake->gate().release(QStringLiteral("lens"));
    settle();
    // The start lands between lens and presets. The connection reads are issued one after another,
    // so only the held lens read was ahead of the press.
    EXPECT_EQ(newCalls(),
              (QStringList { "features", "lens", "start(move(up), 0.5)", "presets", "settings" }));
    EXPECT_EQ(model->lens(), fake->lensAnswer);
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "a", "b", "c" }));
    EXPECT_EQ(model->settings(), fake->settingsAnswer);
}

TEST_F(PTZPanelModelTest, FailedReadsWhileConnectingAreSilent)
{
    fake->failWith(QStringLiteral("lens"), refused());
    fake->failWith(QStringLiteral("presets"), refused());
    fake->failWith(QStringLiteral("settings"), refused());
    connect();
    EXPECT_EQ(model->state(), State::ready());
    // Each failed read leaves its value empty, and none of the failures reaches lastError().
    EXPECT_EQ(model->lens(), PTZLens {});
    EXPECT_TRUE(model->presets().isEmpty());
    EXPECT_TRUE(model->settings().isEmpty());
    EXPECT_EQ(model->lastError(), std::nullopt);
    // No lens position: no follower.
    newCalls();
    // Ten seconds covers several follower periods of two seconds, yet no lens read follows.
    clock.advance(10);
    EXPECT_TRUE(newCalls().isEmpty());
}

TEST_F(PTZPanelModelTest, AFailingFeaturesReadShowsItsTextAndCloseStillClosesTheDriver)
{
    fake->failWith(QStringLiteral("features"), refused(QStringLiteral("Wrong user name or password.")));
    connect();
    // The failing features read's own text becomes the unavailable reason.
    EXPECT_EQ(model->state(), State::unavailable(QStringLiteral("Wrong user name or password.")));
    model->close();
    // The second close adds no call: the expected list holds a single close.
    model->close();
    settle();
    EXPECT_EQ(fake->calls(), (QStringList { "features", "close" }));
}

TEST_F(PTZPanelModelTest, ConnectingToACameraOpensNoDriverWithoutAPasswordAndShowsAnOpeningFailure)
{
    int opened = 0;
    PTZPanelModel::Options options { &clock, {}, {} };
    // Counts each attempt to open a driver and then fails it by throwing. The co_return is never
    // reached, but it makes the lambda a coroutine.
    options.open = [&opened](CameraConfig, QString) -> QCoro::Task<std::shared_ptr<PTZControlling>> {
        ++opened;
        throw refused(QStringLiteral("The camera did not answer."));
        co_return std::shared_ptr<PTZControlling> {};
    };
    PTZPanelModel withoutPassword(options);
    // With no password the opener is never called, and the state gives its own reason.
    runTask(withoutPassword.connectCamera(CameraConfig {}, std::nullopt));
    EXPECT_EQ(withoutPassword.state(),
              State::unavailable(QStringLiteral("No saved password for this camera.")));
    EXPECT_EQ(opened, 0);

    PTZPanelModel failing(options);
    runTask(failing.connectCamera(CameraConfig {}, QStringLiteral("pw")));
    // The text thrown by the opener becomes the unavailable reason.
    EXPECT_EQ(failing.state(), State::unavailable(QStringLiteral("The camera did not answer.")));
    EXPECT_EQ(opened, 1);
}

TEST_F(PTZPanelModelTest, ADriverGivenToAClosedModelIsClosedAtOnceAndNothingStored)
{
    model->close();
    connect();
    // The driver is closed without even a features read. The state stays connecting and the
    // features stay empty.
    EXPECT_EQ(fake->calls(), QStringList { "close" });
    EXPECT_EQ(model->state(), State::connecting());
    EXPECT_EQ(model->features(), PTZFeatures {});
}

TEST_F(PTZPanelModelTest, CloseDuringASlowFeaturesReadClosesOnceAndStartsNoFollower)
{
    fake->gate().holdNext(QStringLiteral("features"));
    connect();
    model->close();
    fake->gate().release(QStringLiteral("features"));
    // The held features read finishes after close, and its answer starts neither the lens read nor
    // the follower.
    settle();
    clock.advance(10);
    EXPECT_EQ(fake->calls(), (QStringList { "features", "close" }));
    EXPECT_EQ(model->state(), State::connecting());
}

TEST_F(PTZPanelModelTest, CloseDuringTheLensReadStartsNoFollowerAndReadsNothingMore)
{
    fake->gate().holdNext(QStringLiteral("lens"));
    connect();
    model->close();
    fake->gate().release(QStringLiteral("lens"));
    settle();
    // No follower reads appear over ten seconds, and the held lens read is followed only by close.
    clock.advance(10);
    EXPECT_EQ(fake->calls(), (QStringList { "features", "lens", "close" }));
}

// ---- moves ----

TEST_F(PTZPanelModelTest, PressesBeforeReadyOrAfterCloseCallNothing)
{
    // Before any driver is given, a press sets no active action.
    model->press(kUp);
    EXPECT_EQ(model->active(), std::nullopt);
    fake->gate().holdNext(QStringLiteral("features"));
    connect();
    model->press(kUp); // connecting
    EXPECT_EQ(model->active(), std::nullopt);
    fake->gate().release(QStringLiteral("features"));
    settle();
    model->close();
    // After close, a press neither sets an action nor reaches the driver, so close is the last
    // call.
    model->press(kUp);
    settle();
    EXPECT_EQ(model->active(), std::nullopt);
    EXPECT_EQ(fake->calls(), (QStringList { "features", "lens", "presets", "settings", "close" }));
}

TEST_F(PTZPanelModelTest, OneActionAtATimeAndOnlyItsReleaseStopsIt)
{
    connect();
    newCalls();
    QSignalSpy activeChanges(model.get(), &PTZPanelModel::activeChanged);
    model->press(kUp);
    model->press(kLeft); // dropped, not queued
    // Releasing an action that is not active changes nothing.
    model->release(kLeft);
    EXPECT_EQ(model->active(), kUp);
    model->release(kUp);
    model->release(kUp); // nothing active any more
    EXPECT_EQ(model->active(), std::nullopt);
    settle();
    EXPECT_EQ(newCalls(), (QStringList { "start(move(up), 0.5)", "stop(move(up))" }));
    // One signal for setting up and one for clearing it. The dropped press and the stray releases
    // emit none.
    EXPECT_EQ(activeChanges.count(), 2);
}

TEST_F(PTZPanelModelTest, AStopFollowsItsStartEvenWhenTheUserLetsGoFirst)
{
    connect();
    newCalls();
    // The next start is held at the fake's gate, so it stays in flight until released.
    fake->gate().holdNext(QStringLiteral("start"));
    model->press(kUp);
    settle();
    ASSERT_TRUE(fake->gate().isHeld(QStringLiteral("start")));
    model->release(kUp);
    // These steps all queue behind the held start. The speed set here is the one the zoom press
    // uses.
    model->setSpeed(1.0);
    model->press(PTZAction::zoomIn());
    model->release(PTZAction::zoomIn());
    settle();
    // While the start is held, nothing else reaches the driver, so driver calls run strictly one
    // at a time.
    EXPECT_EQ(newCalls(), QStringList { "start(move(up), 0.5)" });
    fake->gate().release(QStringLiteral("start"));
    settle();
    // The stop carries no speed. The later zoom start uses speed 1, which was set before its
    // press.
    EXPECT_EQ(newCalls(), (QStringList { "stop(move(up))", "start(zoomIn, 1)", "stop(zoomIn)" }));
}

TEST_F(PTZPanelModelTest, TheSpeedIsTheOneAtThePress)
{
    connect();
    newCalls();
    model->press(kUp);
    // Raising the speed after the press does not change the start already sent at 0.5. Only the
    // next press uses 1.
    model->setSpeed(1.0);
    model->release(kUp);
    model->press(kUp);
    model->release(kUp);
    settle();
    EXPECT_EQ(
        newCalls(),
        (QStringList { "start(move(up), 0.5)", "stop(move(up))", "start(move(up), 1)", "stop(move(up))" }));
}

TEST_F(PTZPanelModelTest, AFailedStartKeepsTheActionAndTheNextSuccessClearsTheError)
{
    connect();
    newCalls();
    fake->failWith(QStringLiteral("start"), refused());
    model->press(kUp);
    settle();
    EXPECT_EQ(model->lastError(), QStringLiteral("The camera refused the command."));
    // The action stays active after its failed start, so its release still sends a stop.
    EXPECT_EQ(model->active(), kUp);
    model->release(kUp);
    settle();
    // The successful stop clears the start's error.
    EXPECT_EQ(model->lastError(), std::nullopt);
    EXPECT_EQ(newCalls(), (QStringList { "start(move(up), 0.5)", "stop(move(up))" }));
}

TEST_F(PTZPanelModelTest, CloseWhileHeldStopsThenClosesAndTheyArriveAfterTheModelIsGone)
{
    connect();
    newCalls();
    fake->gate().holdNext(QStringLiteral("start"));
    model->press(kUp);
    settle();
    model.reset(); // the window goes away with the start still in flight
    settle();
    fake->gate().release(QStringLiteral("start"));
    settle();
    // Destroying the model does not drop the calls it queued: the stop and close follow once the
    // held start ends, and the fake reports itself closed.
    EXPECT_EQ(newCalls(), (QStringList { "start(move(up), 0.5)", "stop(move(up))", "close" }));
    EXPECT_TRUE(fake->isClosed());
}

// ---- lens ----

TEST_F(PTZPanelModelTest, LensPositionsAreShownAtOnceAndMergedWhileTheCameraIsBusy)
{
    connect();
    newCalls();
    // No call is recorded for this step, since zoom already shows 40.
    model->setLens(PTZLensAxis::zoom, 40); // the value already shown
    fake->gate().holdNext(QStringLiteral("setLens"));
    model->setLens(PTZLensAxis::zoom, 10);
    settle();
    model->setLens(PTZLensAxis::zoom, 20);
    // The shown position follows each setLens at once, before the camera has answered.
    EXPECT_EQ(model->lens().zoom->value, 20);
    model->setLens(PTZLensAxis::zoom, 30);
    model->setLens(PTZLensAxis::focus, 3);
    EXPECT_EQ(model->lens(), (PTZLens { position(30), position(3, 0, 9) }));
    fake->gate().release(QStringLiteral("setLens"));
    settle();
    // 20 was replaced by 30 while 10 was in flight, so it is never sent. The focus target is sent
    // separately after the zoom.
    EXPECT_EQ(newCalls(), (QStringList { "setLens(zoom, 10)", "setLens(zoom, 30)", "setLens(focus, 3)" }));

    PTZPanelModel focusOnly(PTZPanelModel::Options { &clock, {}, {} });
    auto other = std::make_shared<FakePTZControlling>();
    other->featuresAnswer = everything();
    // This camera reports a focus position but no zoom position.
    other->lensAnswer = PTZLens { std::nullopt, position(7, 0, 9) };
    focusOnly.connectTo(other);
    settle();
    focusOnly.setLens(PTZLensAxis::zoom, 5); // no zoom position: nothing
    focusOnly.close();
    settle();
    EXPECT_EQ(other->calls(), (QStringList { "features", "lens", "presets", "settings", "close" }));
}

TEST_F(PTZPanelModelTest, AFailedLensSendShowsItsErrorUntilTheNextSuccess)
{
    connect();
    fake->failWith(QStringLiteral("setLens"), refused());
    model->setLens(PTZLensAxis::zoom, 10);
    settle();
    EXPECT_EQ(model->lastError(), QStringLiteral("The camera refused the command."));
    // After a failed send, lastError() holds the refusal text.
    EXPECT_EQ(model->lens().zoom->value, 10); // the slider keeps the chosen position
    fake->clearFailure(QStringLiteral("setLens"));
    model->setLens(PTZLensAxis::zoom, 11);
    settle();
    // The successful send of 11 clears the earlier error.
    EXPECT_EQ(model->lastError(), std::nullopt);
}

TEST_F(PTZPanelModelTest, CloseDuringALensSendDropsTheWaitingTarget)
{
    connect();
    newCalls();
    fake->gate().holdNext(QStringLiteral("setLens"));
    model->setLens(PTZLensAxis::zoom, 10);
    settle();
    model->setLens(PTZLensAxis::zoom, 20);
    model->close();
    fake->gate().release(QStringLiteral("setLens"));
    settle();
    // The target 20 was still waiting when close came, so only the send already in flight and
    // close reach the driver.
    EXPECT_EQ(newCalls(), (QStringList { "setLens(zoom, 10)", "close" }));
}

TEST_F(PTZPanelModelTest, TheFollowerReadsEveryTwoSecondsOnlyWhileTheUserIsIdle)
{
    connect();
    newCalls();
    fake->lensAnswer = PTZLens { position(55), position(7, 0, 9) };
    // First follower tick while idle. Its read replaces the shown zoom 40 with 55.
    clock.advance(2.0);
    EXPECT_EQ(newCalls(), QStringList { "lens" });
    EXPECT_EQ(model->lens().zoom->value, 55);

    // Held action: no read.
    model->press(kUp);
    clock.advance(2.0);
    // The tick during the held press makes no lens read.
    EXPECT_EQ(newCalls(), QStringList { "start(move(up), 0.5)" });
    model->release(kUp); // a move leaves the quiet time alone
    clock.advance(2.0);
    // After a move's release the very next tick reads again.
    EXPECT_EQ(newCalls(), (QStringList { "stop(move(up))", "lens" }));

    // A zoom release holds it off for more than 2 s.
    model->press(PTZAction::zoomOut());
    model->release(PTZAction::zoomOut());
    clock.advance(2.0);
    // The first tick after the zoom release is skipped, and the next one reads.
    EXPECT_EQ(newCalls(), (QStringList { "start(zoomOut, 0.5)", "stop(zoomOut)" }));
    clock.advance(2.0);
    EXPECT_EQ(newCalls(), QStringList { "lens" });

    // A focus release does not.
    model->press(PTZAction::focusFar());
    model->release(PTZAction::focusFar());
    clock.advance(2.0);
    // A focus release leaves the next tick free to read.
    EXPECT_EQ(newCalls(), (QStringList { "start(focusFar, 0.5)", "stop(focusFar)", "lens" }));

    // A slider change: no read for the next two ticks (not strictly more than 2 s at the first).
    model->setLens(PTZLensAxis::zoom, 60);
    clock.advance(2.0);
    EXPECT_EQ(newCalls(), QStringList { "setLens(zoom, 60)" });
    clock.advance(2.0);
    EXPECT_EQ(newCalls(), QStringList { "lens" });

    model->close();
    clock.advance(10.0);
    // After close the follower stops, so ten more seconds add nothing but close.
    EXPECT_EQ(newCalls(), QStringList { "close" });
}

TEST_F(PTZPanelModelTest, AFollowerReadThatEndsAfterAPressIsNotShown)
{
    connect();
    newCalls();
    fake->lensAnswer = PTZLens { position(99), position(7, 0, 9) };
    fake->gate().holdNext(QStringLiteral("lens"));
    // The tick's lens read is held, so the press below happens while it is in flight.
    clock.advance(2.0);
    ASSERT_TRUE(fake->gate().isHeld(QStringLiteral("lens")));
    model->press(kUp);
    fake->gate().release(QStringLiteral("lens"));
    settle();
    // The read answered 99, but it ended after the press, so the shown zoom stays 40.
    EXPECT_EQ(model->lens().zoom->value, 40);
    // Ends the held move before the fixture tears down.
    model->release(kUp);
    settle();
}

// ---- settings ----

TEST_F(PTZPanelModelTest, SettingChangesAreShownMergedSentAndReadBack)
{
    // No driver yet, so this change sends nothing and leaves nothing to send later.
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true }); // not ready
    connect(movesAndSettings());
    // The first shown setting is the floodlight as the connection read reported it: off.
    EXPECT_EQ(model->settings().first().value, (CameraSetting::Value { CameraSetting::Toggle { false } }));
    newCalls();
    fake->gate().holdNext(QStringLiteral("change"));
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    settle();
    // Off and then on arrive while the first send is held. Only the latest value waits, and the
    // shown setting is already on.
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { false });
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    EXPECT_EQ(model->settings().first(), toggle(CameraSettingID::floodlight, true));
    fake->settingsAnswer.first() = toggle(CameraSettingID::floodlight, true);
    fake->gate().release(QStringLiteral("change"));
    settle();
    // Off was replaced by on before it could be sent, so the waiting on is still sent even though
    // it equals the first send.
    EXPECT_EQ(newCalls(), (QStringList { "change(floodlight, on)", "change(floodlight, on)" }));
    // The read-back reads once, half a second after the last send.
    clock.advance(0.5);
    EXPECT_EQ(newCalls(), QStringList { "settings" });
    clock.advance(10);
    // That read matched the sent value, so the read-back makes no further reads.
    EXPECT_TRUE(newCalls().isEmpty()); // it matched: the read-back ended
}

TEST_F(PTZPanelModelTest, ASirenChangesNoSettingAndIsFollowedByOneRead)
{
    connect(movesAndSettings());
    newCalls();
    // A siren is an action, not a stored value, so the shown settings stay as they were.
    const QList<CameraSetting> before = model->settings();
    fake->settingsAnswer.append(toggle(CameraSettingID::statusLight, true));
    model->change(CameraSettingID::siren, CameraSetting::Action {});
    EXPECT_EQ(model->settings(), before);
    settle();
    // Nothing is read 0.49 s after the send, and the read comes at exactly 0.5 s.
    clock.advance(0.49);
    EXPECT_EQ(newCalls(), QStringList { "change(siren, action)" });
    clock.advance(0.01);
    EXPECT_EQ(newCalls(), QStringList { "settings" });
    // The read shows the camera's whole list, including the status light entry the change never
    // touched.
    EXPECT_EQ(model->settings(), fake->settingsAnswer);
}

TEST_F(PTZPanelModelTest, TheReadBackShowsAMatchOrTheLastRead)
{
    struct Row
    {
        const char *name;
        int appliedAfterRead; // the camera reports the new value from the read after this one; 0: never
        int reads;
    };
    const Row rows[] = {
        { "applied after about a second", 1, 2 },
        { "never applied", 0, 4 },
    };
    // Gaps between read-back reads: the first read comes 0.5 s after the send, then 1.0, 1.5 and
    // 3.0 s after each previous read, so at 0.5, 1.5, 3.0 and 6.0 s.
    const double waits[] = { 0.5, 1.0, 1.5, 3.0 };
    const CameraSetting optimistic = level(CameraSettingID::floodlightBrightness, 80);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake = std::make_shared<FakePTZControlling>();
        fake->settingsAnswer = { level(CameraSettingID::floodlightBrightness, 50) };
        model = std::make_unique<PTZPanelModel>(PTZPanelModel::Options { &clock, {}, {} });
        connect(offering(false, false, false, false, true));
        model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 80, { 0, 100 } });
        settle();
        int attempt = 0;
        for (double wait : waits) {
            ++attempt;
            // Stops a millisecond short of the next read, then counts it in the last millisecond.
            // The settings counts include the connection read, hence the minus one.
            clock.advance(wait - 0.001);
            const int before = int(fake->calls().count(QStringLiteral("settings")));
            clock.advance(0.001);
            const int reads = int(fake->calls().count(QStringLiteral("settings"))) - 1;
            // Each read comes exactly its wait after the previous one, until the read-back ends.
            EXPECT_EQ(reads - (before - 1), attempt <= row.reads ? 1 : 0) << "wait " << wait;
            // Until the read-back's last read, the model keeps showing the sent 80 even when the
            // camera still reports 50.
            if (reads < row.reads)
                EXPECT_EQ(model->settings().first(), optimistic) << "after read " << reads;
            // For the first row, read 1 still answers 50 and read 2 answers 80, matches, and ends
            // the read-back after two reads.
            if (reads == row.appliedAfterRead)
                fake->settingsAnswer.first() = optimistic;
        }
        clock.advance(10);
        EXPECT_EQ(fake->calls().count(QStringLiteral("settings")) - 1, row.reads);
        // The shown list ends equal to the camera's: 80 after a match, or the 50 of the fourth and
        // last read when the value never applied.
        EXPECT_EQ(model->settings(), fake->settingsAnswer);
    }
}

TEST_F(PTZPanelModelTest, ANewerSenderTakesOverTheReadBack)
{
    connect(movesAndSettings());
    newCalls();
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    settle();
    // The first read-back waits 0.5 s; a change made meanwhile is slow to send.
    clock.advance(0.25);
    fake->gate().holdNext(QStringLiteral("change"));
    model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 70, { 0, 100 } });
    settle();
    clock.advance(0.5); // the older read-back wakes, finds the sender running and ends
    EXPECT_EQ(newCalls(), (QStringList { "change(floodlight, on)", "change(floodlightBrightness, 70)" }));
    fake->settingsAnswer
        = { toggle(CameraSettingID::floodlight, true), level(CameraSettingID::floodlightBrightness, 70) };
    fake->gate().release(QStringLiteral("change"));
    settle();
    // The newer sender's own read-back reads half a second after its send ends and shows both
    // changes.
    clock.advance(0.5);
    EXPECT_EQ(newCalls(), QStringList { "settings" });
    EXPECT_EQ(model->settings(), fake->settingsAnswer);
    clock.advance(10);
    // That read matched, so nothing more is read.
    EXPECT_TRUE(newCalls().isEmpty());
}

TEST_F(PTZPanelModelTest, AReadOverlappingANewerSenderIsNotShown)
{
    connect(movesAndSettings());
    newCalls();
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    settle();
    fake->gate().holdNext(QStringLiteral("settings"));
    // The read-back's first read starts and is held at the gate.
    clock.advance(0.5); // the first read-back read is in flight
    ASSERT_TRUE(fake->gate().isHeld(QStringLiteral("settings")));
    fake->settingsAnswer
        = { toggle(CameraSettingID::floodlight, true), level(CameraSettingID::floodlightBrightness, 50) };
    // A second sender starts while the read runs; its change queues behind the read.
    model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 90, { 0, 100 } });
    fake->gate().release(QStringLiteral("settings"));
    settle();
    // Calls run one at a time, so the second change is sent only after the held read ends.
    EXPECT_EQ(newCalls(),
              (QStringList { "change(floodlight, on)", "settings", "change(floodlightBrightness, 90)" }));
    // The stale list (brightness 50) is not shown.
    EXPECT_EQ(model->settings().last(), level(CameraSettingID::floodlightBrightness, 90));
}

TEST_F(PTZPanelModelTest, CloseEndsSendersAndReadBacks)
{
    connect(movesAndSettings());
    newCalls();
    fake->gate().holdNext(QStringLiteral("change"));
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    settle();
    // Queued behind the held floodlight change, and dropped by the close below.
    model->change(CameraSettingID::floodlightBrightness, CameraSetting::Level { 1, { 0, 100 } });
    model->close();
    fake->gate().release(QStringLiteral("change"));
    settle();
    clock.advance(10);
    // The change in flight completes, but the queued change is never sent and no read-back read
    // follows.
    EXPECT_EQ(newCalls(), (QStringList { "change(floodlight, on)", "close" }));
}

TEST_F(PTZPanelModelTest, CloseDuringAReadBackReadsNothingMore)
{
    connect(movesAndSettings());
    // An empty answer never matches, so the read-back keeps reading until its reads run out.
    fake->settingsAnswer.clear(); // never matches
    model->change(CameraSettingID::floodlight, CameraSetting::Toggle { true });
    // One second covers the read-back reads at 0.5 and 1.5 s only as far as the first, so one read
    // has been made.
    clock.advance(1.0);
    newCalls();
    model->close();
    clock.advance(10);
    // After close no further read-back read comes, even over ten seconds.
    EXPECT_EQ(newCalls(), QStringList { "close" });
}

// ---- presets ----

TEST_F(PTZPanelModelTest, ReorderingMovesRowsOfTheShownOrder)
{
    struct Row
    {
        const char *name;
        QStringList order;
        std::function<void(PTZPanelModel &)> move;
        std::optional<QStringList> stored; // none: nothing stored, no callback
    };
    // movePreset(from, onto) puts the first id at the second's place. The index form moves rows by
    // index to an insertion point in the current rows. An empty stored order shows the camera's a,
    // b, c, and a stored order that leaves the shown rows as they were stores nothing.
    const Row rows[] = {
        { "a onto b",
          { "a", "b", "c" },
          [](PTZPanelModel &m) { m.movePreset("a", "b"); },
          QStringList { "b", "a", "c" } },
        { "c onto a",
          { "a", "b", "c" },
          [](PTZPanelModel &m) { m.movePreset("c", "a"); },
          QStringList { "c", "a", "b" } },
        { "b onto b", { "a", "b", "c" }, [](PTZPanelModel &m) { m.movePreset("b", "b"); }, std::nullopt },
        { "unknown", { "a", "b", "c" }, [](PTZPanelModel &m) { m.movePreset("x", "b"); }, std::nullopt },
        { "empty order, any move",
          {},
          [](PTZPanelModel &m) { m.movePresets({ 2 }, 0); },
          QStringList { "c", "a", "b" } },
        { "empty order, a move in place",
          {},
          [](PTZPanelModel &m) { m.movePresets({ 0 }, 1); },
          QStringList { "a", "b", "c" } },
        { "same result", { "a", "b", "c" }, [](PTZPanelModel &m) { m.movePresets({ 1 }, 2); }, std::nullopt },
        { "two to the end",
          { "a", "b", "c" },
          [](PTZPanelModel &m) {
              m.movePresets({ 0, 1 }, 3);
          },
          QStringList { "c", "a", "b" } },
        { "stale ids dropped",
          { "gone", "c" },
          [](PTZPanelModel &m) { m.movePresets({ 0 }, 3); },
          QStringList { "a", "b", "c" } },
    };
    connect();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The order is set from the store before clearing, so only the move's callback is counted.
        model->setPresetOrderFromStore(row.order);
        stored.clear();
        row.move(*model);
        if (row.stored) {
            EXPECT_EQ(stored, QList<QStringList> { *row.stored });
            EXPECT_EQ(model->presetOrder(), *row.stored);
        } else {
            EXPECT_TRUE(stored.isEmpty());
            EXPECT_EQ(model->presetOrder(), row.order);
        }
    }
    // Reordering never calls the driver: only the connection reads are recorded.
    EXPECT_EQ(newCalls(), (QStringList { "features", "lens", "presets", "settings" }));
}

TEST_F(PTZPanelModelTest, RepeatedPresetIdsFromTheCameraShowAndStoreOnce)
{
    fake->presetsAnswer = { PTZPreset { "a", "First", false }, PTZPreset { "b", "B", false },
                            PTZPreset { "a", "Second", false } };
    connect();
    // presets() keeps the camera's list as given, repeats included.
    EXPECT_EQ(model->presets().size(), 3); // as returned
    const QList<PTZPreset> shown = model->shownPresets();
    ASSERT_EQ(shown.size(), 2);
    // The first entry with a repeated id is the one shown.
    EXPECT_EQ(shown.first().name, QStringLiteral("First"));
    model->movePreset("b", "a");
    // Each id appears once in the stored order.
    EXPECT_EQ(stored, QList<QStringList> { QStringList({ "b", "a" }) });
}

TEST_F(PTZPanelModelTest, SavingOverAPresetTheCameraRenumbersRewritesTheOrder)
{
    connect();
    model->setPresetOrderFromStore({ "c", "b", "a" });
    newCalls();
    // The camera answers every save with the new id y, so replacing b renumbers it.
    fake->saveAnswer = [](const QString &name, const std::optional<PTZPreset> &) {
        return PTZPreset { QStringLiteral("y"), name, false };
    };
    fake->gate().holdNext(QStringLiteral("presets"));
    // The outer optional says whether the save finished, and the inner one carries an error text,
    // empty on success.
    std::optional<std::optional<QString>> answer;
    auto saving = [](PTZPanelModel *m, std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
        *out = co_await m->savePreset(QStringLiteral("Porch"), PTZPreset { "b", "B", false });
    };
    saving(model.get(), &answer);
    settle();
    ASSERT_TRUE(fake->gate().isHeld(QStringLiteral("presets")));
    // Before the re-read, y already takes b's place in the list, and the stored order c, b, a
    // becomes c, y, a.
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "a", "y", "c" }));
    EXPECT_EQ(stored, QList<QStringList> { QStringList({ "c", "y", "a" }) });
    // The save waits for the held re-read before it finishes.
    EXPECT_FALSE(answer);
    fake->presetsAnswer = presetsNamed({ "a", "c", "y" });
    fake->gate().release(QStringLiteral("presets"));
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    // After the re-read, the list is the camera's new answer in its own order.
    EXPECT_EQ(idsOf(model->presets()), (QStringList { "a", "c", "y" }));
    EXPECT_EQ(newCalls(), (QStringList { "savePreset(Porch, replacing b)", "presets" }));
}

TEST_F(PTZPanelModelTest, SavingReleasesAHeldActionAndAFailureReReadsFirstWithoutTouchingLastError)
{
    connect();
    newCalls();
    fake->failWith(QStringLiteral("start"), refused(QStringLiteral("Start refused.")));
    model->press(kUp);
    // The start fails, so up stays active with the start's error.
    settle();
    fake->clearFailure(QStringLiteral("start"));
    fake->failWith(QStringLiteral("savePreset"), refused(QStringLiteral("Preset memory is full.")));
    fake->gate().holdNext(QStringLiteral("stop"));
    std::optional<std::optional<QString>> answer;
    auto saving = [](PTZPanelModel *m, std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
        *out = co_await m->savePreset(QStringLiteral("Porch"), std::nullopt);
    };
    saving(model.get(), &answer);
    settle();
    // Saving first releases the held action, so up is cleared and a stop is sent.
    EXPECT_EQ(model->active(), std::nullopt);
    fake->gate().release(QStringLiteral("stop"));
    fake->gate().holdNext(QStringLiteral("presets"));
    settle();
    EXPECT_FALSE(answer); // not before the re-read
    fake->gate().release(QStringLiteral("presets"));
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, QStringLiteral("Preset memory is full."));
    // The successful stop cleared the start's error, and the save's failure is returned only to
    // the caller.
    EXPECT_EQ(model->lastError(), std::nullopt); // the stop's success, not the save's failure
    EXPECT_EQ(newCalls(),
              (QStringList { "start(move(up), 0.5)", "stop(move(up))", "savePreset(Porch)", "presets" }));

    PTZPanelModel connecting(PTZPanelModel::Options { &clock, {}, {} });
    // A model that was never given a driver answers the save with this text.
    EXPECT_EQ(runTask(connecting.savePreset(QStringLiteral("Porch"), std::nullopt)),
              QStringLiteral("The camera isn't connected."));
}

TEST_F(PTZPanelModelTest, GoingToAPresetStopsAHeldActionFirst)
{
    connect();
    newCalls();
    model->press(kUp);
    model->goTo(PTZPreset { "b", "B", false });
    settle();
    EXPECT_EQ(model->active(), std::nullopt);
    // The held up is stopped before the go-to is sent.
    EXPECT_EQ(newCalls(), (QStringList { "start(move(up), 0.5)", "stop(move(up))", "goTo(b)" }));
    fake->failWith(QStringLiteral("goTo"), refused());
    model->goTo(PTZPreset { "b", "B", false });
    settle();
    // A failing go-to sets lastError().
    EXPECT_EQ(model->lastError(), QStringLiteral("The camera refused the command."));
}

TEST_F(PTZPanelModelTest, DeletingRemovesTheIdEverywhereAndAlwaysReReads)
{
    fake->presetsAnswer = presetsNamed({ "a" });
    connect();
    model->setPresetOrderFromStore({ "a" });
    newCalls();
    // This press stays active through every delete below.
    model->press(kUp); // a delete leaves a held action alone
    fake->presetsAnswer.clear();
    model->deletePreset(PTZPreset { "a", "A", false });
    settle();
    EXPECT_EQ(model->active(), kUp);
    EXPECT_TRUE(model->presets().isEmpty());
    // Deleting a removes it from the list and stores an empty order.
    EXPECT_EQ(stored, QList<QStringList> { QStringList {} });
    EXPECT_EQ(newCalls(), (QStringList { "start(move(up), 0.5)", "deletePreset(a)", "presets" }));

    // A delete that succeeds, then a failing re-read.
    fake->failWith(QStringLiteral("presets"), refused(QStringLiteral("No answer.")));
    model->deletePreset(PTZPreset { "z", "Z", false });
    settle();
    // The delete of z succeeds, but the failing re-read sets this prefixed error.
    EXPECT_EQ(model->lastError(), QStringLiteral("Couldn't re-read the presets: No answer."));
    // A failing delete re-reads too.
    fake->clearFailure(QStringLiteral("presets"));
    fake->failWith(QStringLiteral("deletePreset"), refused());
    fake->presetsAnswer = presetsNamed({ "q" });
    model->deletePreset(PTZPreset { "q", "Q", false });
    settle();
    // A failing delete still re-reads. The delete's error stays while the re-read's list is shown.
    EXPECT_EQ(model->lastError(), QStringLiteral("The camera refused the command."));
    EXPECT_EQ(idsOf(model->presets()), QStringList { "q" });
    // Ends the held move before the fixture tears down.
    model->release(kUp);
    settle();
}

TEST_F(PTZPanelModelTest, ObservedFieldsSignalOnlyRealChanges)
{
    connect();
    QSignalSpy lens(model.get(), &PTZPanelModel::lensChanged);
    QSignalSpy presets(model.get(), &PTZPanelModel::presetsChanged);
    QSignalSpy order(model.get(), &PTZPanelModel::presetOrderChanged);
    QSignalSpy speed(model.get(), &PTZPanelModel::speedChanged);
    // The follower's read reports the same zoom 40 and focus 7 already shown.
    clock.advance(2.0); // the follower reads the same lens
    // 0.5 is already the speed, so no signal is expected.
    model->setSpeed(0.5);
    model->setPresetOrderFromStore({});
    // The delete re-reads a, b, c, which is the list already shown.
    model->deletePreset(PTZPreset { "zz", "ZZ", false }); // the re-read lists the same presets
    settle();
    EXPECT_EQ(lens.count(), 0);
    EXPECT_EQ(presets.count(), 0);
    EXPECT_EQ(order.count(), 0);
    EXPECT_EQ(speed.count(), 0);
}

} // namespace
