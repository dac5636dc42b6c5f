// The playback model over the real recorder backends of its factory, against the simulators:
// a Foscam NVR day of four cameras under play, pause, rate and seek; an open request that
// switches to a Lumora NVR's day and camera; and a recorder password in a locked keyring.
#include "App/Playback/PlaybackBackendTestSupport.h"
#include "App/Playback/PlaybackBackends.h"
#include "App/PlaybackModel.h"
#include "Base/UuidText.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlConnectionPool.h"
#include "Protocols/NVR/NVRTestControlLink.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Storage/KeychainCredentialStore.h"
#include "Storage/KeyringHelper.h"
#include "Storage/MemoryCredentialStore.h"
#include "Streaming/NVRPlaybackMultiplexer.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// Runs the Lumora NVR simulator in playback mode and turns the port and fingerprint it announces
// into camera configurations.
struct LumoraServer
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;

    // True only when the simulator printed READY and then PLAYBACK, each within 60 seconds; on
    // false, port and fingerprint may still be unset.
    bool start()
    {
        const auto ready = peer.start(
            systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")), QStringLiteral("--playback") },
            QStringLiteral("READY"), 60s);
        if (!ready)
            return false;
        // Port and fingerprint are fields of the READY line; a missing or non-numeric port field
        // makes toUInt give 0.
        port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        // Waiting for PLAYBACK means a test only begins after the simulator has reported its
        // playback side.
        const bool playing = peer.waitForLine(QStringLiteral("PLAYBACK"), 60s).has_value();
        // From here on the simulator's output is read and dropped as it arrives, so it does not
        // pile up in the process's buffers for the rest of the test.
        QObject::connect(&peer.process(), &QProcess::readyReadStandardOutput, &peer.process(),
                         [this] { peer.process().readAllStandardOutput(); });
        return playing;
    }
    CameraConfig camera(const QString &id) const
    {
        // The id is both the camera's name and the Lumora camera id in the transport, which also
        // carries the simulator's port and fingerprint; 8322 is only the camera's own port field.
        return playbackCamera(id, QStringLiteral("127.0.0.1"), 8322,
                              LumoraNVRChannel { id, port, fingerprint, false });
    }
};

// Gives each test one NVR connection pool and a backend factory holding a pointer to it, so the
// Factory must outlive every model that uses that factory.
struct Factory
{
    NVRControlConnectionPool pool { testOpenContext() };
    PlaybackBackendFactory make()
    {
        PlaybackBackendDependencies dependencies;
        dependencies.nvrPool = &pool;
        dependencies.nvrOpenContext = testOpenContext();
        // These dependencies set only the pool and open context; the Reolink tests build their own
        // and add the fetcher, ports and trust store through ReolinkServer::into.
        return playbackBackendFactory(dependencies);
    }
};

// Returns a localhost port that was free a moment ago: the server listens on an ephemeral port and
// is destroyed on return, leaving no listener there; if listening fails the result is 0.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A Reolink NVR's HTTP API on a port of its own, reached through a fetcher of its own.
struct ReolinkServer
{
    // Declared first because the trust stores below are built from paths inside it, and members
    // are initialized in declaration order.
    QTemporaryDir dir;
    TrustStore trust { dir.filePath(QStringLiteral("trust.conf")) };
    // The backend's fetcher; controlFetcher, with its own trust file, is the test's line to the
    // simulator's command log and state.
    URLSessionFetcher fetcher { trust };
    TrustStore controlTrust { dir.filePath(QStringLiteral("control-trust.conf")) };
    URLSessionFetcher controlFetcher { controlTrust };
    ReolinkPeer peer;

    // Writes a catalogue with one channel, 0, recorded from 08:00 to 08:30 on 2024-03-05 in a
    // UTC+1 zone, and starts the simulator on it with any extra arguments appended; false when the
    // file cannot be opened or the simulator does not start.
    bool start(const QStringList &extra = {})
    {
        const QString catalogue = dir.filePath(QStringLiteral("catalogue.json"));
        QFile out(catalogue);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(
            R"({"zone": 3600, "files": {"0": [{"start": [2024, 3, 5, 8, 0, 0], "end": [2024, 3, 5, 8, 30, 0]}]}})");
        out.close();
        return peer.start(nullptr, 0, QStringList { QStringLiteral("--catalogue"), catalogue } + extra);
    }
    // HTTPS goes to a closed port and HTTP to the simulator, so only the HTTP port can reach it.
    void into(PlaybackBackendDependencies &dependencies)
    {
        dependencies.fetcher = &fetcher;
        dependencies.reolink.ports.reolinkHTTPS = closedPort();
        dependencies.reolink.ports.reolinkHTTP = peer.port();
        dependencies.reolink.trust = &trust;
    }
    CameraConfig camera(int channel) const
    {
        return playbackCamera(QStringLiteral("Channel %1").arg(channel), QStringLiteral("127.0.0.1"), 554,
                              ReolinkNVRChannel { channel, QStringLiteral("95270000ABCDEFGH") });
    }
};

// Waits until the playback multiplexer's most recent close, if there is one, has finished; the
// wait's result is ignored.
void waitForClosedSessions()
{
    waitUntil(
        [] { return !NVRPlaybackMultiplexer::lastClose() || NVRPlaybackMultiplexer::lastClose()->isDone(); });
}

} // namespace

TEST(PlaybackModelRecorders, AFoscamDayOfFourCamerasPlaysPausesSpeedsUpAndSeeks)
{
    // The test below expects this simulator's month to hold recordings on days 1 and 3.
    FoscamNVRPeer peer({ QStringLiteral("rec-day-mask:5") });
    QList<CameraConfig> cameras;
    // Channels 0 to 3 of the one recorder; only the first camera gets a password, and all four
    // still form a single group.
    for (int index = 0; index < 4; ++index)
        cameras.append(playbackCamera(QStringLiteral("Cam %1").arg(index), QStringLiteral("127.0.0.1"),
                                      peer.port(), NVRChannelIndex { index }));
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), cameras.first().id));
    Factory factory;
    PlaybackModel::Services services;
    services.makeBackend = factory.make();
    {
        PlaybackModel model(cameras, store, services);
        ASSERT_EQ(model.groups().size(), 1);
        // The group id joins vendor, host and port, which all four cameras share.
        EXPECT_EQ(model.groups().first().id, QStringLiteral("foscam|127.0.0.1|%1").arg(peer.port()));
        model.start();
        // On failure the load error's description, if any, is printed with the assertion.
        ASSERT_TRUE(waitUntil([&] { return model.isActive() && model.dayStart().has_value(); }, 30s))
            << (model.loadError() ? model.loadError()->description().toStdString() : "");
        // The recorder's zone is UTC+1, an offset of 3600 seconds.
        EXPECT_EQ(model.deviceTimeZone().offsetFromUtc(QDateTime::currentDateTimeUtc()), 3600);
        EXPECT_TRUE(waitUntil([&] { return model.monthRecordingDays() == QSet<int> { 1, 3 }; }, 30s));

        // Every camera is toggled on, so four playback sources are expected.
        for (const CameraConfig &camera : cameras)
            model.toggleCamera(camera.id);
        ASSERT_TRUE(waitUntil(
            [&] {
                if (model.playbackSources().size() != 4)
                    return false;
                for (const auto &source : model.playbackSources()) {
                    // A source counts only once it exists and a second can be read from its
                    // picture.
                    if (!source || !secondShown(*source))
                        return false;
                }
                return true;
            },
            60s));
        // One segment list entry per selected camera.
        EXPECT_EQ(model.segments().size(), 4);

        // Playing moves the playhead; a seek moves it there; a pause holds it.
        if (!model.isPlaying())
            model.playPause();
        // At rate 4, four seconds of playhead take about one second of real time.
        model.setPlaybackRate(4);
        model.seek(3600);
        // The seek moves the playhead at once, before any picture arrives.
        EXPECT_DOUBLE_EQ(model.currentSeconds(), 3600);
        ASSERT_TRUE(waitUntil([&] { return model.currentSeconds() >= 3604; }, 60s));
        // The upper bound catches a playhead that runs far past what rate 4 allows during the
        // wait.
        EXPECT_LT(model.currentSeconds(), 3700);
        model.playPause();
        // The pause takes effect at once, so the next seek happens while paused.
        EXPECT_FALSE(model.isPlaying());
        model.seek(7200);
        // The simulator's pictures tell the second of the UTC day; the day starts at midnight
        // in the recorder's zone.
        const int wanted = int((*model.dayStart() + 7200) % 86'400);
        // Example: the UTC+1 midnight is 23:00 UTC, so dayStart % 86 400 is 82 800; adding 7200
        // gives 90 000, which wraps to 3600, the picture stamped 01:00 UTC, 02:00 on the
        // recorder's clock.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto source = model.playbackSources().value(cameras[2].id);
                const int shown = source ? secondShown(*source).value_or(-1) : -1;
                // A picture from the sought second up to nine seconds later is accepted, matching
                // the ten-second tolerance on the playhead below.
                return shown >= wanted && shown < wanted + 10;
            },
            60s));
        EXPECT_NEAR(model.currentSeconds(), 7200, 10);
        model.teardownCurrent();
        // After the teardown the model is destroyed at the end of the block, and
        // waitForClosedSessions lets the recorder sessions close before violations are checked.
        EXPECT_FALSE(model.isActive());
    }
    waitForClosedSessions();
    peer.expectNoViolations();
}

TEST(PlaybackModelRecorders, AnOpenRequestSwitchesToTheLumoraCameraAndDay)
{
    FoscamNVRPeer foscam;
    LumoraServer lumora;
    ASSERT_TRUE(lumora.start()) << lumora.peer.errorOutput().toStdString();
    // One Foscam camera plus two cameras of one Lumora recorder make the two groups asserted
    // below.
    const CameraConfig foscamCamera = playbackCamera(QStringLiteral("Gate"), QStringLiteral("127.0.0.1"),
                                                     foscam.port(), NVRChannelIndex { 0 });
    const CameraConfig front = lumora.camera(QStringLiteral("cam1"));
    const CameraConfig yard = lumora.camera(QStringLiteral("cam3"));
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), foscamCamera.id));
    // Only the Foscam camera and front get a password; yard has none of its own.
    ASSERT_TRUE(store->setPassword(QStringLiteral("device-token"), front.id));
    Factory factory;
    PlaybackModel::Services services;
    services.makeBackend = factory.make();
    {
        PlaybackModel model({ foscamCamera, front, yard }, store, services);
        ASSERT_EQ(model.groups().size(), 2);
        model.start();
        // The model must be active with a day before the open request switches it to the Lumora
        // group at index 1.
        ASSERT_TRUE(waitUntil([&] { return model.isActive() && model.dayStart().has_value(); }, 30s));

        // A detection of cam3 on the simulator's recorded day, 10:15:00 UTC.
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1'717'977'600 + 10 * 3600 + 900, Qt::UTC);
        // The added 10 × 3600 + 900 = 36 900 seconds place the detection at 10:15:00 into that UTC
        // day.
        model.open(yard.id, at);
        // The switch is done once the Lumora group is selected with yard as its only camera.
        ASSERT_TRUE(waitUntil(
            [&] {
                return model.selectedGroupIndex() == 1
                    && model.selectedCameraIDs() == QList<QUuid> { yard.id };
            },
            60s));
        // The Lumora recorder's zone is the system zone, and the day is the one holding the
        // detection in that zone.
        EXPECT_EQ(model.deviceTimeZone(), QTimeZone::systemTimeZone());
        ASSERT_TRUE(model.dayStart().has_value());
        EXPECT_EQ(*model.dayStart(),
                  quint32(at.toTimeZone(QTimeZone::systemTimeZone())
                              .date()
                              .startOfDay(QTimeZone::systemTimeZone())
                              .toSecsSinceEpoch()));
        // The playhead is expected three seconds before the detection: with the system zone at
        // UTC, dayStart is that day's midnight, the detection lies 36 900 seconds in, and the
        // playhead must reach at least 36 897 but stay below 36 927.
        const double expected = double(at.toSecsSinceEpoch() - *model.dayStart() - 3);
        ASSERT_TRUE(waitUntil([&] { return model.currentSeconds() >= expected; }, 30s));
        EXPECT_LT(model.currentSeconds(), expected + 30);
        // Events, a source and then a picture for yard arrive separately, each awaited in turn.
        EXPECT_TRUE(waitUntil([&] { return !model.events().value(yard.id).isEmpty(); }, 30s));
        ASSERT_TRUE(waitUntil([&] { return !model.playbackSources().value(yard.id).isNull(); }, 30s));
        const auto source = model.playbackSources().value(yard.id);
        EXPECT_TRUE(waitUntil([&] { return source && source->latestFrame().has_value(); }, 30s));
        model.teardownCurrent();
    }
    waitForClosedSessions();
}

TEST(PlaybackModelRecorders, ALockedKeyringShowsItsMessageAndTryAgainConnects)
{
    LumoraServer lumora;
    ASSERT_TRUE(lumora.start()) << lumora.peer.errorOutput().toStdString();
    const CameraConfig front = lumora.camera(QStringLiteral("cam1"));
    // A random tag gives each run its own service name, so entries left by other runs are never
    // read.
    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString service = QStringLiteral("com.lumora.daze.test-%1.camera-passwords").arg(tag);
    const QString account = QStringLiteral("all-camera-passwords");
    TestKeyring keyring;
    QJsonObject secrets;
    // The entry is one JSON object mapping the camera's id text to its password, written raw under
    // the service and account the store below is given.
    secrets.insert(uuidText(front.id), QStringLiteral("device-token"));
    storeRaw(service, account, QJsonDocument(secrets).toJson(QJsonDocument::Compact), keyring.path());
    // Locked before the model starts, so reading the password fails.
    keyring.lock();

    Factory factory;
    PlaybackModel::Services services;
    services.makeBackend = factory.make();
    PlaybackModel model({ front }, std::make_shared<KeychainCredentialStore>(service, account), services);
    model.start();
    ASSERT_TRUE(waitUntil([&] { return model.loadError().has_value(); }, 30s));
    // The failure is reported as an unreadable password with a non-empty message, and no group
    // becomes active.
    EXPECT_EQ(model.loadError()->kind, PlaybackModel::LoadError::Kind::passwordUnreadable);
    EXPECT_FALSE(model.loadError()->description().isEmpty());
    EXPECT_FALSE(model.isActive());

    keyring.unlock();
    // After unlocking, retry reads the password again and connects; the calendar then fills.
    model.retry();
    ASSERT_TRUE(waitUntil([&] { return model.isActive() && !model.loadError(); }, 30s))
        << (model.loadError() ? model.loadError()->description().toStdString() : "");
    EXPECT_TRUE(waitUntil([&] { return !model.monthRecordingDays().isEmpty(); }, 30s));
    model.teardownCurrent();
    // Removes the entry written under this run's service.
    clearRaw(service);
}

TEST(PlaybackModelRecorders, ASwitchDuringASlowSignInLetsTheStaleRecorderGoQuietly)
{
    ReolinkServer reolink;
    // The simulator delays its replies by 400 ms, which keeps the sign-in in progress long enough
    // to switch groups during it.
    ASSERT_TRUE(reolink.start({ QStringLiteral("--delay-ms"), QStringLiteral("400") }));
    LumoraServer lumora;
    ASSERT_TRUE(lumora.start()) << lumora.peer.errorOutput().toStdString();
    const CameraConfig channel = reolink.camera(0);
    const CameraConfig front = lumora.camera(QStringLiteral("cam1"));
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), channel.id));
    ASSERT_TRUE(store->setPassword(QStringLiteral("device-token"), front.id));
    Factory factory;
    PlaybackBackendDependencies dependencies;
    dependencies.nvrPool = &factory.pool;
    reolink.into(dependencies);
    PlaybackModel::Services services;
    services.makeBackend = playbackBackendFactory(dependencies);
    PlaybackModel model({ channel, front }, store, services);
    ASSERT_EQ(model.groups().size(), 2);
    // Unlike the Foscam id this one carries no port, and the Reolink group comes first.
    EXPECT_EQ(model.groups()[0].id, QStringLiteral("reolink|127.0.0.1"));

    model.start();
    // The Reolink sign-in is under way when the user picks the Lumora NVR.
    ASSERT_TRUE(waitUntil(
        [&] { return reolink.peer.commands(reolink.controlFetcher).contains(QStringLiteral("Login")); },
        20s));
    // Login in the simulator's log means the sign-in request has reached it; the group switch is
    // made while that reply is still delayed.
    model.selectGroup(1);
    ASSERT_TRUE(waitUntil([&] { return model.isActive() && model.dayStart().has_value(); }, 30s));
    EXPECT_EQ(model.selectedGroupIndex(), 1);
    // The stale recorder signs out and leaves no error behind: its one sign-in, which also read
    // its clock, ended with a "Logout".
    EXPECT_TRUE(waitUntil(
        [&] { return reolink.peer.commands(reolink.controlFetcher).count(QStringLiteral("Logout")) == 1; },
        30s))
        << reolink.peer.commands(reolink.controlFetcher).join(u' ').toStdString();
    // The stale sign-in leaves no session open on the simulator.
    EXPECT_EQ(reolink.peer.state(reolink.controlFetcher)["openSessions"], 0);
    // A second of spinning gives the abandoned work time to report any late error, which must not
    // land on the new group.
    spinFor(1s);
    EXPECT_FALSE(model.loadError().has_value());
    EXPECT_EQ(model.selectedGroupIndex(), 1);
    EXPECT_EQ(model.deviceTimeZone(), QTimeZone::systemTimeZone());
    const Json state = reolink.peer.state(reolink.controlFetcher);
    // The simulator records protocol violations; none may come from the abandoned session.
    EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    model.teardownCurrent();
}

TEST(PlaybackModelRecorders, ThePrefetchAsksEveryRecorderForFourMonths)
{
    FoscamNVRPeer foscam({ QStringLiteral("rec-day-mask:5") });
    ReolinkServer reolink;
    ASSERT_TRUE(reolink.start());
    const CameraConfig gate = playbackCamera(QStringLiteral("Gate"), QStringLiteral("127.0.0.1"),
                                             foscam.port(), NVRChannelIndex { 0 });
    const CameraConfig first = reolink.camera(0);
    const CameraConfig second = reolink.camera(1);
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), gate.id));
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), first.id));
    Factory factory;
    PlaybackBackendDependencies dependencies;
    dependencies.nvrPool = &factory.pool;
    dependencies.nvrOpenContext = testOpenContext();
    reolink.into(dependencies);
    PlaybackModel::Services services;
    services.makeBackend = playbackBackendFactory(dependencies);
    PlaybackModel model({ gate, first, second }, store, services);
    // The prefetch is awaited to its end, within 120 seconds, without the model ever being
    // started.
    runTask(model.prefetchCalendars(4), 120s);

    // The Foscam simulator counts its recording-day requests: four months make four.
    EXPECT_EQ(foscam.ask(QStringLiteral("stats"), QStringLiteral("STATS"), QStringLiteral("rec-day")),
              QStringLiteral("4"));
    const QStringList sent = reolink.peer.commands(reolink.controlFetcher);
    EXPECT_EQ(sent.count(QStringLiteral("Search")), 8)
        << sent.join(u' ').toStdString(); // 4 months × 2 channels
    // Every Reolink sign-in the prefetch opened has been ended.
    EXPECT_TRUE(
        waitUntil([&] { return reolink.peer.state(reolink.controlFetcher)["openSessions"] == 0; }, 30s));
    foscam.expectNoViolations();
}
