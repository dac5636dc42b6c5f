/*
 * Tests the fake PTZ driver and the lifetime of a driver during an unfinished call. The fake logs
 * each call as readable text. It records breaches of the caller's order, such as starting while an
 * action runs, stopping a different action, calling after close, or closing with an action still
 * running. It throws scripted errors per call name and can hold a named call at a gate. The
 * coroutines are driven by `runTask` and `waitUntil`.
 */
#include "Model/CameraManagementError.h"
#include "support/FakePTZControlling.h"
#include "support/TestSupport.h"

#include <QCoroTask>

#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

// What the camera-control window does with every call: the call keeps its own copy of the
// driver until it ends.
QCoro::Task<QList<PTZPreset>> presetsKeepingDriver(std::shared_ptr<PTZControlling> driver)
{
    co_return co_await driver->presets();
}

QCoro::Task<> driveAWellBehavedWindow(std::shared_ptr<PTZControlling> driver)
{
    // Shows the order a caller must keep: each start is followed by an equal stop before anything
    // else moves the camera, and `close` comes last. `presets.first()` needs a non-empty answer,
    // which each caller sets up.
    co_await driver->features();
    const QList<PTZPreset> presets = co_await driver->presets();
    co_await driver->start(PTZAction::move(PTZDirection::upLeft), 0.5);
    co_await driver->stop(PTZAction::move(PTZDirection::upLeft));
    co_await driver->goTo(presets.first());
    const PTZPreset saved = co_await driver->savePreset(QStringLiteral("Door"), presets.first());
    co_await driver->deletePreset(saved);
    co_await driver->setLens(PTZLensAxis::zoom, 12);
    co_await driver->change(CameraSettingID::statusLight, CameraSetting::Toggle { true });
    co_await driver->close();
}

} // namespace

// The log shows how the fake formats calls. `goTo` shows the preset's id "3", and `savePreset`
// shows the new name and the id it replaces. `deletePreset` shows the saved name, and
// `Toggle{true}` shows as "on". A `runningCalls()` of 0 means no call was left unfinished.
TEST(FakePTZControlling, LogsAWellBehavedCallerWithoutComplaint)
{
    auto fake = std::make_shared<FakePTZControlling>();
    fake->presetsAnswer = { { QStringLiteral("3"), QStringLiteral("Gate"), false } };
    runTask(driveAWellBehavedWindow(fake));
    EXPECT_EQ(fake->calls(),
              (QStringList { "features", "presets", "start(move(upLeft), 0.5)", "stop(move(upLeft))",
                             "goTo(3)", "savePreset(Door, replacing 3)", "deletePreset(Door)",
                             "setLens(zoom, 12)", "change(statusLight, on)", "close" }));
    EXPECT_TRUE(fake->violations().isEmpty()) << fake->violations().join(u'\n').toStdString();
    EXPECT_TRUE(fake->isClosed());
    EXPECT_EQ(fake->runningCalls(), 0);
}

// Each row runs one misuse against a fresh fake and expects exactly one violation sentence. The
// calls still complete without throwing, because a breach is only recorded.
TEST(FakePTZControlling, NotesEachBreachOfTheCallersOrder)
{
    const struct
    {
        const char *what;
        std::function<QCoro::Task<>(std::shared_ptr<FakePTZControlling>)> calls;
        const char *violation;
    } rows[] = {
        { "start while an action is active",
          [](std::shared_ptr<FakePTZControlling> d) -> QCoro::Task<> {
              co_await d->start(PTZAction::zoomIn(), 1);
              co_await d->start(PTZAction::zoomOut(), 1);
          },
          "start(zoomOut, 1) while zoomIn is active" },
        { "stop of another action",
          [](std::shared_ptr<FakePTZControlling> d) -> QCoro::Task<> {
              co_await d->start(PTZAction::move(PTZDirection::up), 1);
              co_await d->stop(PTZAction::move(PTZDirection::down));
          },
          "stop(move(down)) without an equal start" },
        { "a call after close",
          [](std::shared_ptr<FakePTZControlling> d) -> QCoro::Task<> {
              co_await d->close();
              co_await d->features();
          },
          "features after close" },
        { "close with an action left running",
          [](std::shared_ptr<FakePTZControlling> d) -> QCoro::Task<> {
              // A speed of 0 still leaves `focusNear` counted as active.
              co_await d->start(PTZAction::focusNear(), 0);
              co_await d->close();
          },
          "close with focusNear still active" },
    };
    for (const auto &row : rows) {
        auto fake = std::make_shared<FakePTZControlling>();
        runTask(row.calls(fake));
        EXPECT_EQ(fake->violations(), QStringList { QString::fromUtf8(row.violation) }) << row.what;
    }
}

// `failWith` makes the named call throw the given error until `clearFailure` removes it. The
// failed call is still logged, so `setLens` appears twice. A failure scripted for `close` is not
// thrown.
TEST(FakePTZControlling, ThrowsScriptedFailuresAndKeepsClosingQuiet)
{
    auto fake = std::make_shared<FakePTZControlling>();
    fake->failWith(QStringLiteral("setLens"), CameraManagementError::notSupported());
    fake->failWith(QStringLiteral("close"), CameraManagementError::unreachable());
    try {
        runTask(fake->setLens(PTZLensAxis::focus, 3));
        ADD_FAILURE() << "setLens did not throw";
    } catch (const CameraManagementError &error) {
        EXPECT_EQ(error, CameraManagementError::notSupported());
        EXPECT_STREQ(error.what(), "This camera doesn't support changing that setting.");
    }
    fake->clearFailure(QStringLiteral("setLens"));
    runTask(fake->setLens(PTZLensAxis::focus, 3));
    EXPECT_NO_THROW(runTask(fake->close()));
    EXPECT_EQ(fake->calls(), (QStringList { "setLens(focus, 3)", "setLens(focus, 3)", "close" }));
    EXPECT_EQ(fake->runningCalls(), 0);
}

// The gate holds the presets call in flight while the test drops its own pointer. The weak pointer
// then shows that the coroutine's copy keeps the fake alive. After release, the answer arrives and
// the fake is freed once the coroutine ends.
TEST(PTZControlling, ACallInFlightKeepsTheDriverAfterItsWindowLetGo)
{
    auto driver = std::make_shared<FakePTZControlling>();
    driver->presetsAnswer = { { QStringLiteral("1"), QStringLiteral("Porch"), false } };
    const std::weak_ptr<FakePTZControlling> watched = driver;
    driver->gate().holdNext(QStringLiteral("presets"));

    std::optional<QList<PTZPreset>> answer;
    QObject window;
    // The result is delivered to the lambda with `window` as the context object.
    QCoro::connect(presetsKeepingDriver(driver), &window,
                   [&](QList<PTZPreset> presets) { answer = std::move(presets); });
    ASSERT_TRUE(waitUntil([&] { return driver->gate().isHeld(QStringLiteral("presets")); }));
    // The gate is reached through a raw pointer because `driver` is reset next. The pointer stays
    // usable only while the suspended call keeps the fake alive, which lasts until the release
    // below.
    FakeCallGate *gate = &driver->gate();
    driver.reset(); // the window closes mid-call
    EXPECT_FALSE(watched.expired()) << "the driver went while a call still used it";

    gate->release(QStringLiteral("presets"));
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->size(), 1);
    EXPECT_TRUE(waitUntil([&] { return watched.expired(); })) << "the call's copy kept the driver alive";
}
