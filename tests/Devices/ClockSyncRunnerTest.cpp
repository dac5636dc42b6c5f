// The clock synchronisation runner: statuses through a run, everything at once, results stored
// as they come, and a run over camera peers.
#include "Devices/ClockSyncRunner.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "support/FakeCallGate.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

using Status = ClockSyncRunner::Status;

// Each call draws a fresh random id, so cameras with equal names still get separate status
// entries. The port stays 0 unless given, and the peer test's connector treats 0 as a camera with
// no saved password.
CameraConfig camera(const char *name, quint16 port = 0)
{
    CameraConfig config;
    config.id = QUuid::createUuid();
    config.name = QString::fromUtf8(name);
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.username = QStringLiteral("admin");
    return config;
}

// What the fake devices share: the calls made, holds on them, and what each camera answers.
struct Devices
{
    // Holds are keyed by texts such as "sync a" or "connect b". Holding one step pauses that
    // camera there while the others go on.
    FakeCallGate holds;
    // Each step is appended before its hold is passed, so the order shows when steps began, not
    // when they ended.
    QStringList calls;
    // The date each syncClock call received, in the order those calls began.
    QList<QDateTime> dates;
    // Statuses the runner showed when the first connection began.
    std::optional<QHash<QUuid, Status>> atFirstConnect;
    // While this is null, connectFake takes no snapshot and atFirstConnect stays empty.
    const ClockSyncRunner *runner = nullptr;
};

// Only syncClock does work; detect, rename and setOverlay throw notSupported, and overlay answers
// with nothing.
class FakeClockDevice : public CameraManaging
{
public:
    FakeClockDevice(std::shared_ptr<Devices> devices, QString name)
        : m_devices(std::move(devices))
        , m_name(std::move(name))
    { }
    CameraVendor vendor() const override { return CameraVendor::foscam; }
    quint16 apiPort() const override { return 88; }
    QCoro::Task<DetectedCamera> detect() override { throw CameraManagementError::notSupported(); }
    // Records the call and its date, then waits at its hold; the time zone is not used. Names
    // starting with "bad" throw after the wait, and the others report "before <name>" and "after
    // <name>".
    QCoro::Task<ClockSyncReport> syncClock(QDateTime date, QTimeZone) override
    {
        m_devices->calls << QStringLiteral("sync ") + m_name;
        m_devices->dates << date;
        co_await m_devices->holds.pass(QStringLiteral("sync ") + m_name);
        // The runner stores this as Failed with "Camera did not take the new setting: " in front
        // of the detail, as the second test checks.
        if (m_name.startsWith(QLatin1String("bad")))
            throw CameraManagementError::verificationFailed(QStringLiteral("camera shows x, expected y"));
        co_return ClockSyncReport { QStringLiteral("before ") + m_name, QStringLiteral("after ") + m_name };
    }
    QCoro::Task<> rename(QString) override { throw CameraManagementError::notSupported(); }
    QCoro::Task<std::optional<OverlaySettings>> overlay() override { co_return std::nullopt; }
    QCoro::Task<> setOverlay(OverlaySettings) override { throw CameraManagementError::notSupported(); }

private:
    std::shared_ptr<Devices> m_devices;
    QString m_name;
};

QCoro::Task<std::unique_ptr<CameraManaging>> connectFake(std::shared_ptr<Devices> devices,
                                                         CameraConfig config)
{
    // The snapshot is taken once, on the first connection to begin, and only when a runner was
    // set.
    if (!devices->atFirstConnect && devices->runner)
        devices->atFirstConnect = devices->runner->statuses();
    devices->calls << QStringLiteral("connect ") + config.name;
    co_await devices->holds.pass(QStringLiteral("connect ") + config.name);
    // No device is made for this camera, so its clock is never read; the Error text becomes its
    // Failed message unchanged.
    if (config.name.startsWith(QLatin1String("nopassword")))
        throw Error(QStringLiteral("No saved password for this camera."), Error::Retry::pointless);
    co_return std::make_unique<FakeClockDevice>(devices, config.name);
}

CameraManagementConnector fakeConnector(std::shared_ptr<Devices> devices)
{
    // The shared devices are captured by value, so each connection keeps them alive, even while it
    // is suspended.
    return [devices](CameraConfig config) { return connectFake(devices, std::move(config)); };
}

// Starts a run without waiting for it.
std::shared_ptr<bool> startRun(ClockSyncRunner &runner, QList<CameraConfig> cameras,
                               CameraManagementConnector connect, std::function<QDateTime()> now = {})
{
    // The flag is on the heap and shared with the coroutine, so it outlives this function and the
    // test can poll it.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its arguments as parameters, which move into the
    // coroutine frame. Captures would die with the temporary lambda while the run is suspended. A
    // QCoro task starts at once, so the run goes as far as its first suspension before startRun
    // returns.
    [](ClockSyncRunner *target, QList<CameraConfig> list, CameraManagementConnector connector,
       std::function<QDateTime()> clock, std::shared_ptr<bool> finished) -> QCoro::Task<> {
        co_await target->run(std::move(list), QTimeZone("Europe/Berlin"), std::move(clock),
                             std::move(connector));
        *finished = true;
    }(&runner, std::move(cameras), std::move(connect), std::move(now), done);
    return done;
}

TEST(ClockSyncRunner, MarksEveryCameraRunningBeforeAnyConnectionAndStartsThemAllAtOnce)
{
    ClockSyncRunner runner;
    auto devices = std::make_shared<Devices>();
    devices->runner = &runner;
    const QList<CameraConfig> cameras { camera("a"), camera("b"), camera("c") };
    // The first camera waits inside its clock setting; the others are not held up by it.
    devices->holds.holdNext("sync a");
    // Stores one snapshot per statusesChanged emission; the first must show every camera still
    // Pending.
    QList<QHash<QUuid, Status>> seen;
    QObject::connect(&runner, &ClockSyncRunner::statusesChanged, [&] { seen << runner.statuses(); });

    const auto done = startRun(runner, cameras, fakeConnector(devices));
    // Camera a is parked in its clock setting while c is already Done, which shows the cameras run
    // side by side.
    ASSERT_TRUE(waitUntil([&] {
        return devices->holds.isHeld("sync a")
            && std::holds_alternative<ClockSyncRunner::Done>(runner.statuses().value(cameras[2].id));
    }));
    EXPECT_TRUE(runner.isRunning());
    // The snapshot was taken inside the first connection to begin. All three being Running there
    // means every status was set before any connection opened.
    ASSERT_TRUE(devices->atFirstConnect);
    for (const CameraConfig &config : cameras)
        EXPECT_EQ(devices->atFirstConnect->value(config.id), Status(ClockSyncRunner::Running {}));
    ASSERT_FALSE(seen.isEmpty());
    for (const CameraConfig &config : cameras)
        EXPECT_EQ(seen.first().value(config.id), Status(ClockSyncRunner::Pending {}));

    // Each status is stored when its camera finishes, whatever the list order.
    EXPECT_EQ(runner.statuses().value(cameras[0].id), Status(ClockSyncRunner::Running {}));
    EXPECT_EQ(runner.statuses().value(cameras[1].id),
              Status(ClockSyncRunner::Done { { QStringLiteral("before b"), QStringLiteral("after b") } }));
    EXPECT_EQ(runner.statuses().value(cameras[2].id),
              Status(ClockSyncRunner::Done { { QStringLiteral("before c"), QStringLiteral("after c") } }));
    // Letting a finish completes the run; only then does isRunning turn false.
    devices->holds.release("sync a");
    ASSERT_TRUE(waitUntil([&] { return *done; }));
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(runner.statuses().value(cameras[0].id),
              Status(ClockSyncRunner::Done { { QStringLiteral("before a"), QStringLiteral("after a") } }));
}

TEST(ClockSyncRunner, AFailureIsThatCamerasStatusAndTheOthersCarryOn)
{
    ClockSyncRunner runner;
    auto devices = std::make_shared<Devices>();
    const QList<CameraConfig> cameras { camera("good"), camera("nopassword"), camera("bad") };
    int nowCalls = 0;
    const auto done = startRun(runner, cameras, fakeConnector(devices), [&nowCalls] {
        ++nowCalls;
        return QDateTime(QDate(2025, 7, 15), QTime(12, 0), Qt::UTC);
    });
    ASSERT_TRUE(waitUntil([&] { return *done; }));
    EXPECT_EQ(runner.statuses().size(), 3);
    EXPECT_EQ(
        runner.statuses()[cameras[0].id],
        Status(ClockSyncRunner::Done { { QStringLiteral("before good"), QStringLiteral("after good") } }));
    EXPECT_EQ(runner.statuses()[cameras[1].id],
              Status(ClockSyncRunner::Failed { "No saved password for this camera." }));
    EXPECT_EQ(runner.statuses()[cameras[2].id],
              Status(ClockSyncRunner::Failed {
                  "Camera did not take the new setting: camera shows x, expected y" }));
    // The date is read once per camera whose connection opened.
    EXPECT_EQ(nowCalls, 2);
}

TEST(ClockSyncRunner, EachCameraReadsTheTimeWhenItsOwnConnectionIsOpen)
{
    ClockSyncRunner runner;
    auto devices = std::make_shared<Devices>();
    const QList<CameraConfig> cameras { camera("slow"), camera("fast") };
    // Holding slow at its connection lets fast open, read the time and sync first.
    devices->holds.holdNext("connect slow");
    int tick = 0;
    // Each reading is 10 s later than the last. Fast's connection opens first and reads
    // 1'700'000'010; slow reads 1'700'000'020 after its release. A single reading for the whole
    // run would have given both cameras 1'700'000'010.
    const auto done = startRun(runner, cameras, fakeConnector(devices), [&tick] {
        return QDateTime::fromSecsSinceEpoch(1'700'000'000 + 10 * ++tick, Qt::UTC);
    });
    ASSERT_TRUE(waitUntil([&] { return devices->dates.size() == 1; }));
    devices->holds.release("connect slow");
    ASSERT_TRUE(waitUntil([&] { return *done; }));
    // Slow's connection began first, yet fast synced first because slow was held.
    EXPECT_EQ(devices->calls, QStringList({ "connect slow", "connect fast", "sync fast", "sync slow" }));
    EXPECT_EQ(devices->dates,
              QList<QDateTime>({ QDateTime::fromSecsSinceEpoch(1'700'000'010, Qt::UTC),
                                 QDateTime::fromSecsSinceEpoch(1'700'000'020, Qt::UTC) }));
}

TEST(ClockSyncRunner, ARunWhileRunningIsIgnoredAndALaterRunReplacesTheStatuses)
{
    ClockSyncRunner runner;
    auto devices = std::make_shared<Devices>();
    const QList<CameraConfig> first { camera("a"), camera("b") };
    devices->holds.holdNext("sync a");
    const auto done = startRun(runner, first, fakeConnector(devices));
    ASSERT_TRUE(waitUntil([&] { return devices->holds.isHeld("sync a"); }));
    const auto before = runner.statuses();
    const QList<CameraConfig> other { camera("c") };
    // A run started while another is going returns at once. Its flag is already true, no
    // connection to c is made and the statuses stay as they were.
    const auto ignored = startRun(runner, other, fakeConnector(devices));
    EXPECT_TRUE(*ignored);
    EXPECT_EQ(runner.statuses(), before);
    EXPECT_FALSE(devices->calls.contains("connect c"));
    devices->holds.release("sync a");
    ASSERT_TRUE(waitUntil([&] { return *done; }));

    // Once the first run is over, a new run clears the old statuses, leaving only c's entry.
    const auto second = startRun(runner, other, fakeConnector(devices));
    ASSERT_TRUE(waitUntil([&] { return *second; }));
    EXPECT_EQ(runner.statuses().keys(), QList<QUuid>({ other[0].id }));

    // An empty list still switches isRunning on and then off, which is two changes, and it empties
    // the statuses. The empty clock function is not called, as there is no camera to read it for.
    int runningChanges = 0;
    QObject::connect(&runner, &ClockSyncRunner::isRunningChanged, [&] { ++runningChanges; });
    runTask(runner.run({}, QTimeZone::utc(), {}, fakeConnector(devices)));
    EXPECT_EQ(runningChanges, 2);
    EXPECT_FALSE(runner.isRunning());
    EXPECT_TRUE(runner.statuses().isEmpty());
}

TEST(ClockSyncRunner, ARunnerDestroyedMidRunDropsLateResults)
{
    auto devices = std::make_shared<Devices>();
    devices->holds.holdNext("sync a");
    auto runner = std::make_unique<ClockSyncRunner>();
    const auto done = startRun(*runner, { camera("a") }, fakeConnector(devices));
    ASSERT_TRUE(waitUntil([&] { return devices->holds.isHeld("sync a"); }));
    // The runner is destroyed while camera a's sync is still waiting at its hold.
    runner.reset();
    devices->holds.release("sync a");
    // The run's coroutine ends too, without touching the runner.
    ASSERT_TRUE(waitUntil([&] { return *done; }));
}

TEST(ClockSyncRunner, SetsCameraPeersClocksSideBySide)
{
    FoscamCameraPeer peer;
    // Starts three simulated cameras; if that fails, the simulator's error output is printed with
    // the failure.
    ASSERT_TRUE(peer.start(3)) << peer.process().errorOutput().toStdString();
    QTemporaryDir dir;
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    // Peer 1 gets clock mode "local" and peer 2 gets "ignore". Below, peer 1 takes two
    // setSystemTime writes and peer 2 fails its clock check.
    peer.control(fetcher, R"({"clockMode": "local"})", 1);
    peer.control(fetcher, R"({"clockMode": "ignore"})", 2);

    QList<CameraConfig> cameras;
    for (int i = 0; i < 3; ++i)
        cameras << camera(QStringLiteral("peer %1").arg(i).toUtf8().constData(), peer.port(i));
    cameras << camera("nopassword");
    // The fetcher is captured by reference and handed to the inner coroutine as a pointer
    // parameter, so it stays in the coroutine frame. Port 0, which only the nopassword camera has,
    // fails the same way as in the fake connector.
    CameraManagementConnector connect = [&fetcher](CameraConfig config) {
        return [](HTTPFetching *sender, CameraConfig target) -> QCoro::Task<std::unique_ptr<CameraManaging>> {
            if (target.port == 0)
                throw Error(QStringLiteral("No saved password for this camera."), Error::Retry::pointless);
            co_return std::make_unique<FoscamCameraAPI>(target.host, target.port, target.username,
                                                        QStringLiteral("secret"), *sender);
        }(&fetcher, std::move(config));
    };
    ClockSyncRunner runner;
    // Runs to completion with the real clock, allowing up to 60 seconds.
    runTask(runner.run(cameras, QTimeZone("Europe/Berlin"), &ClockSyncRunner::currentTime, connect), 60s);

    EXPECT_FALSE(runner.isRunning());
    ASSERT_EQ(runner.statuses().size(), 4);
    // Peers 0 and 1 finish with a report whose before reading shows the peer's own clock from
    // before the write.
    for (int i = 0; i < 2; ++i) {
        const Status status = runner.statuses().value(cameras[i].id);
        const auto *done = std::get_if<ClockSyncRunner::Done>(&status);
        ASSERT_TRUE(done) << i;
        EXPECT_TRUE(done->report.before.startsWith(QStringLiteral("2020-01-02 03:04:")));
    }
    // Peer 2 fails verification, and the message shows the camera still at its earlier date.
    const Status third = runner.statuses().value(cameras[2].id);
    const auto *ignored = std::get_if<ClockSyncRunner::Failed>(&third);
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->message.startsWith(
        QStringLiteral("Camera did not take the new setting: camera shows 2020-01-02")));
    EXPECT_EQ(runner.statuses()[cameras[3].id],
              Status(ClockSyncRunner::Failed { "No saved password for this camera." }));
    // Peer 0 takes one write and peer 1 takes two; afterwards no peer reports a protocol
    // violation.
    EXPECT_EQ(peer.params(fetcher, "setSystemTime", 0).size(), 1);
    EXPECT_EQ(peer.params(fetcher, "setSystemTime", 1).size(), 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(peer.state(fetcher, i)["violations"].empty());
}

} // namespace
