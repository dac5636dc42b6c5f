// A Foscam NVR that hangs (the simulator's "hang": its kernel still accepts and acknowledges,
// the recorder reads and answers nothing) holds up only itself: another recorder's live channel
// reconnects and its playback reopens while the hung one's key exchanges wait, and a seek on
// the hung recorder shows its error within half a minute however many of its connections
// retry. The hung recorder's clients run on a virtual clock, so "while they wait" and "within
// half a minute" are the clock's own words, not a race with the machine's load.
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnection.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/NVR/NVRExchangeCoordinator.h"
#include "Protocols/NVR/NVRMediaSession.h"
#include "Protocols/NVR/NVRPooledControlLink.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/NVRCameraSource.h"
#include "Streaming/NVRPlaybackChannelSource.h"
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QUuid>

using namespace daze;
using namespace daze::test;

namespace {

constexpr quint32 kDayStart = 1'765'670'400; // 2025-12-14 00:00:00 UTC, the simulator's day
constexpr quint32 kDayEnd = kDayStart + 86'399;
constexpr quint32 kSeekTo = kDayStart + 600;
const QString kHost = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");

QUuid cameraId(quint16 port, int channel)
{
    return QUuid::fromString(QStringLiteral("{0b7d5c1e-6a3f-4e2d-8c9b-%1%2}")
                                 .arg(port, 8, 16, QLatin1Char('0'))
                                 .arg(channel, 4, 16, QLatin1Char('0')));
}

CameraConfig channelCamera(quint16 port, int channel)
{
    CameraConfig camera;
    camera.id = cameraId(port, channel);
    camera.name = QStringLiteral("Channel %1").arg(channel);
    camera.host = kHost;
    camera.port = port;
    camera.username = kUser;
    camera.transport = NVRChannelIndex { channel };
    return camera;
}

std::shared_ptr<CredentialStore> passwordsOf(const std::vector<CameraConfig> &cameras)
{
    QMap<QString, QString> entries;
    for (const CameraConfig &camera : cameras)
        entries.insert(camera.id.toString(QUuid::WithoutBraces).toUpper(), kPassword);
    return std::make_shared<MemoryCredentialStore>(entries);
}

QCoro::Task<std::shared_ptr<NVRControlConnection>> obtainFrom(NVRControlConnectionPool *pool, quint16 port)
{
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtaining
        = pool->obtain(kHost, port, kUser, kPassword);
    std::shared_ptr<NVRControlConnection> connection = co_await std::move(obtaining);
    co_return connection;
}

QCoro::Task<std::shared_ptr<NVRControlLink>> linkFrom(NVRControlConnectionPool *pool, QString host,
                                                      quint16 port, QString user, QString password)
{
    QCoro::Task<std::shared_ptr<NVRControlConnection>> obtaining = pool->obtain(host, port, user, password);
    std::shared_ptr<NVRControlConnection> connection = co_await std::move(obtaining);
    co_return std::make_shared<NVRPooledControlLink>(std::move(connection));
}

QCoro::Task<std::shared_ptr<NVRMediaSession>> mediaOn(Clock *clock, std::shared_ptr<NVRControlLink> control,
                                                      QString host, quint16 port, int cameraIndex,
                                                      std::uint32_t selector)
{
    QCoro::Task<std::shared_ptr<NVRMediaSession>> opening = NVRMediaSession::open(
        std::move(control), std::move(host), port, cameraIndex, selector, testOpenContext(clock));
    std::shared_ptr<NVRMediaSession> session = co_await std::move(opening);
    co_return session;
}

// A live channel whose pool, exchanges and time-outs run on `clock`.
std::unique_ptr<NVRCameraSource> liveOn(Clock *clock, NVRControlConnectionPool *pool,
                                        const CameraConfig &camera,
                                        std::shared_ptr<CredentialStore> passwords)
{
    NVRCameraSource::Dependencies dependencies;
    dependencies.clock = clock;
    dependencies.obtainControl = [pool](QString host, quint16 port, QString user, QString password) {
        return linkFrom(pool, std::move(host), port, std::move(user), std::move(password));
    };
    dependencies.openMedia = [clock](std::shared_ptr<NVRControlLink> control, QString host, quint16 port,
                                     int cameraIndex, std::uint32_t selector) {
        return mediaOn(clock, std::move(control), std::move(host), port, cameraIndex, selector);
    };
    return std::make_unique<NVRCameraSource>(camera, std::get<NVRChannelIndex>(camera.transport).cameraIndex,
                                             std::move(passwords), true, std::move(dependencies));
}

// A control session opened as the camera controls open one; what it ended with.
QCoro::Task<> openSessionInto(quint16 port, NVRWire::OpenContext context,
                              std::shared_ptr<std::optional<QString>> outcome)
{
    try {
        QCoro::Task<std::unique_ptr<NVRControlSession>> opening
            = NVRControlSession::open(kHost, port, kUser, kPassword, context);
        std::unique_ptr<NVRControlSession> session = co_await std::move(opening);
        session->close();
        *outcome = QStringLiteral("opened");
    } catch (const Error &e) {
        *outcome = e.logText();
    }
}

QString logLine(const char *event, const char *conn)
{
    return QStringLiteral("{\"event\": \"%1\", \"conn\": \"%2\"")
        .arg(QLatin1String(event), QLatin1String(conn));
}

void settleCloses()
{
    // The last closes go out, and their acknowledgements are waited for, before the simulators go.
    waitUntil(
        [] { return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone(); });
    spinFor(NVRMediaSession::kCloseAckTimeout + 1s);
}

} // namespace

TEST(HungRecorder, HoldsUpNoOtherRecorder)
{
    FoscamNVRPeer healthy;
    FoscamNVRPeer hung;
    ASSERT_EQ(hung.ask(QStringLiteral("hang"), QStringLiteral("HUNG"), QStringLiteral("connections")),
              QStringLiteral("0"));
    const std::vector<CameraConfig> cameras { channelCamera(healthy.port(), 0),
                                              channelCamera(hung.port(), 0) };
    const auto passwords = passwordsOf(cameras);

    // The healthy recorder as the application wires it: the system clock, the process-wide
    // pool, key pair and exchange locks.
    NVRControlConnectionPool &pool = NVRControlConnectionPool::shared();
    const quint16 healthyPort = healthy.port();
    NVRCameraSource live(cameras[0], 0, passwords, true);
    const auto control = runTask(obtainFrom(&pool, healthyPort));
    NVRPlaybackMultiplexer playback(
        control, [&pool, healthyPort] { return obtainFrom(&pool, healthyPort); }, kDayStart, kDayEnd,
        kDayStart);
    std::vector<quint32> positions;
    playback.setOnPositionChange([&](quint32 position) { positions.push_back(position); });
    NVRPlaybackChannelSource &recorded = *playback.channelSource(1);
    live.start();
    playback.setActiveChannels({ 1 });
    ASSERT_TRUE(waitUntil([&] { return live.status().isLive() && recorded.status().isLive(); }, 60s))
        << live.status().errorText().toStdString() << " / " << recorded.status().errorText().toStdString();

    // The hung recorder's live channel logs in and a control session opens behind it; their
    // exchanges wait on a clock that stands still for as long as this test looks.
    VirtualClock stopped;
    NVRControlConnectionPool hungPool(testOpenContext(&stopped));
    const std::unique_ptr<NVRCameraSource> hungLive = liveOn(&stopped, &hungPool, cameras[1], passwords);
    hungLive->start();
    auto sessionOutcome = std::make_shared<std::optional<QString>>();
    openSessionInto(hung.port(), testOpenContext(&stopped), sessionOutcome);
    NVRExchangeCoordinator &locks = NVRExchangeCoordinator::shared();
    const auto hungRecorder = NVRExchangeCoordinator::recorderAt(QHostAddress::LocalHost, hung.port());
    ASSERT_TRUE(waitUntil([&] { return locks.isBusy(hungRecorder) && locks.waiterCount(hungRecorder) == 1; }))
        << "waiting: " << locks.waiterCount(hungRecorder);

    // The healthy recorder sends its live connection a header no client can read: the channel
    // drops it and reconnects, with a key exchange of its own.
    healthy.command(QStringLiteral("raw MEIDA#1 ") + QString::fromLatin1(QByteArray(16, 'X').toHex()));
    EXPECT_TRUE(healthy.waitForLog(logLine("open-video", "MEIDA#2"), 60s))
        << "the healthy recorder's exchange waited behind the hung one";
    EXPECT_TRUE(waitUntil([&] { return live.status().isLive(); }, 60s))
        << live.status().errorText().toStdString();
    // And a seek there opens a new playback session, which plays from the new second.
    playback.seek(QDateTime::fromSecsSinceEpoch(kSeekTo, Qt::UTC));
    EXPECT_TRUE(healthy.waitForLog(logLine("pb-open", "PBACK#2"), 60s))
        << "the healthy recorder's playback exchange waited behind the hung one";
    EXPECT_TRUE(waitUntil([&] { return !positions.empty() && positions.back() >= kSeekTo; }, 60s));

    // Meanwhile the hung recorder's exchanges still wait, one sent and one queued.
    EXPECT_TRUE(locks.isBusy(hungRecorder));
    EXPECT_EQ(locks.waiterCount(hungRecorder), 1u);
    EXPECT_FALSE(sessionOutcome->has_value());
    EXPECT_FALSE(hungLive->status().isError());
    // Its first exchange times out, and the queued one fails with the same time-out at once.
    stopped.advance(15);
    ASSERT_TRUE(waitUntil([&] { return sessionOutcome->has_value() && hungLive->status().isError(); }))
        << "the queued exchange still waits";
    EXPECT_TRUE(sessionOutcome->value().startsWith(QStringLiteral("timedOut")))
        << sessionOutcome->value().toStdString();
    EXPECT_EQ(stopped.seconds(), 15.0);

    hungLive->stop();
    live.stop();
    playback.stop();
    control->release();
    settleCloses();
    healthy.expectNoViolations();
}

TEST(HungRecorder, ASeekThereShowsItsErrorWithinHalfAMinute)
{
    // Little on the way: what the recorder sent before it hung plays out before the stall shows.
    FoscamNVRPeer peer({}, { QStringLiteral("--send-buffer"), QStringLiteral("65536") });
    const quint16 port = peer.port();
    VirtualClock clock;
    NVRControlConnectionPool pool(testOpenContext(&clock));
    std::vector<CameraConfig> cameras;
    for (int channel = 0; channel < 4; ++channel)
        cameras.push_back(channelCamera(port, channel));
    const auto passwords = passwordsOf(cameras);
    std::vector<std::unique_ptr<NVRCameraSource>> live;
    for (const CameraConfig &camera : cameras)
        live.push_back(liveOn(&clock, &pool, camera, passwords));
    const auto control = runTask(obtainFrom(&pool, port));
    NVRPlaybackMultiplexer::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.openContext = testOpenContext(&clock);
    NVRPlaybackMultiplexer playback(
        control, [&pool, port] { return obtainFrom(&pool, port); }, kDayStart, kDayEnd, kDayStart,
        dependencies);
    NVRPlaybackChannelSource &recorded = *playback.channelSource(1);
    for (const auto &source : live)
        source->start();
    playback.setActiveChannels({ 1 });
    const auto allLive = [&] {
        return recorded.status().isLive()
            && std::all_of(live.begin(), live.end(), [](const auto &s) { return s->status().isLive(); });
    };
    // Opening needs no time to pass on the clock: the recorder answers at once.
    ASSERT_TRUE(waitUntil(allLive, 60s)) << recorded.status().errorText().toStdString();

    peer.command(QStringLiteral("hang"));
    ASSERT_TRUE(peer.waitForLog(QStringLiteral("HUNG")));
    // The streams stall; the playback's reopen times its search out, which takes the control
    // login down; the live channels log in and exchange again and again.
    ASSERT_TRUE(clock.runUntil([&] { return !control->isUsable() && recorded.status().isError(); }, 600))
        << "no playback error " << clock.seconds() << " s after the hang";

    const double seekAt = clock.seconds();
    playback.seek(QDateTime::fromSecsSinceEpoch(kSeekTo, Qt::UTC));
    ASSERT_FALSE(recorded.status().isError());
    const bool shown = clock.runUntil([&] { return recorded.status().isError(); }, 30);
    EXPECT_TRUE(shown) << "no error within 30 s of the seek";
    if (shown)
        qInfo("seek error after %.1f s on the clock", clock.seconds() - seekAt);

    for (const auto &source : live)
        source->stop();
    playback.stop();
    control->release();
    clock.runUntil(
        [] { return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone(); },
        60);
    clock.advance(60);
}
