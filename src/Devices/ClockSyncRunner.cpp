/*
 * Runs one clock-sync pass: run() marks every camera pending and then running, starts one setOne()
 * child coroutine per camera, and suspends until all of them have finished. The children share one
 * heap RunState holding the time zone, the clock, the connector and a count of children still
 * going. Each child stores its own outcome as soon as it has one, and the child that brings the
 * count to zero resumes run(). The runner is reached only through a QPointer, so a runner
 * destroyed mid-run just stops receiving statuses.
 */
#include "Devices/ClockSyncRunner.h"

#include "Base/Error.h"

#include <QLoggingCategory>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <vector>

namespace daze {

Q_LOGGING_CATEGORY(logClockSync, "com.lumora.daze.clocksync")

// What the children of one run share: its parameters and the count of those still going.
struct ClockSyncRunner::RunState
{
    QTimeZone timeZone;
    std::function<QDateTime()> now;
    CameraManagementConnector connect;
    int remaining = 0;
    // Set only when run() actually suspends; stays empty while children finish synchronously
    // before that point.
    std::coroutine_handle<> waiter; // the run, once every child has been started

    struct AllDone
    {
        RunState *state;
        // Lets run() go straight on when every child has already finished (or there were no
        // cameras), since no child would be left to resume it.
        bool await_ready() const noexcept { return state->remaining == 0; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        void await_resume() const noexcept { }
    };
};

ClockSyncRunner::ClockSyncRunner(QObject *parent)
    : QObject(parent)
{ }

ClockSyncRunner::~ClockSyncRunner() = default;

QDateTime ClockSyncRunner::currentTime()
{
    return QDateTime::currentDateTimeUtc();
}

void ClockSyncRunner::store(const QUuid &id, Status status)
{
    m_statuses.insert(id, std::move(status));
    Q_EMIT statusesChanged();
}

QCoro::Task<> ClockSyncRunner::run(QList<CameraConfig> cameras, QTimeZone timeZone,
                                   std::function<QDateTime()> now, CameraManagementConnector connect)
{
    // A second call during a run returns at once and leaves the current statuses untouched.
    if (m_running)
        co_return;
    QPointer<ClockSyncRunner> self(this);
    m_running = true;
    Q_EMIT isRunningChanged();
    // Slots on isRunningChanged can delete the runner, so the QPointer is checked after each emit.
    if (!self)
        co_return;
    m_statuses.clear();
    for (const CameraConfig &camera : cameras)
        m_statuses.insert(camera.id, Pending {});
    Q_EMIT statusesChanged();
    // Every camera is marked running before any connection starts.
    for (const CameraConfig &camera : cameras) {
        if (!self)
            co_return;
        // Each store() emits statusesChanged, which is why self is re-checked on every pass.
        store(camera.id, Running {});
    }

    // Shared with the children so they can outlive both this frame and the runner.
    auto state = std::make_shared<RunState>();
    state->timeZone = std::move(timeZone);
    // An empty `now` falls back to the system UTC clock.
    state->now = now ? std::move(now) : std::function<QDateTime()>(&ClockSyncRunner::currentTime);
    state->connect = std::move(connect);
    // The full count is set before the first child starts, so it reaches zero only when the last
    // child ends, even if earlier children finish synchronously.
    state->remaining = int(cameras.size());
    for (const CameraConfig &camera : cameras)
        setOne(self, state, camera);
    co_await RunState::AllDone { state.get() };

    if (!self)
        co_return;
    m_running = false;
    Q_EMIT isRunningChanged();
}

QCoro::Task<> ClockSyncRunner::setOne(QPointer<ClockSyncRunner> self, std::shared_ptr<RunState> state,
                                      CameraConfig camera)
{
    Status outcome;
    try {
        if (!state->connect)
            throw Error(QStringLiteral("No way to reach this camera."), Error::Retry::pointless);
        const std::unique_ptr<CameraManaging> client = co_await state->connect(camera);
        const QDateTime date = state->now();
        // Awaited into a named value first: g++ 12 destroys a co_await result inside a braced
        // initialiser twice.
        ClockSyncReport report = co_await client->syncClock(date, state->timeZone);
        outcome = Done { std::move(report) };
    } catch (const Error &error) {
        qCInfo(logClockSync).noquote()
            << "camera" << camera.id.toString(QUuid::WithoutBraces) << "-" << error.logText();
        outcome = Failed { error.userText() };
    } catch (const std::exception &error) {
        outcome = Failed { QString::fromUtf8(error.what()) };
    } catch (...) {
        outcome = Failed { QStringLiteral("The camera's clock could not be set.") };
    }
    if (self)
        self->store(camera.id, std::move(outcome));
    // Clearing the waiter before resuming ensures run() is resumed at most once, from inside this
    // last child's frame.
    if (--state->remaining == 0 && state->waiter)
        std::exchange(state->waiter, {}).resume();
}

} // namespace daze
