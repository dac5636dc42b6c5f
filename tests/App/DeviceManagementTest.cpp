// The application model's device management and recorder import over its real services,
// against the Foscam camera, Foscam NVR, Reolink and Lumora NVR simulators over real sockets.
#include "App/AppModel.h"
#include "Base/Cancellation.h"
#include "Base/Clock.h"
#include "Devices/FoscamNVRChannelClock.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/SettingsStore.h"
#include "support/RunTask.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace daze {
// Failure messages name the rows.
void PrintTo(const CameraDetails::Row &row, std::ostream *os)
{
    *os << (row.label + QStringLiteral(" = ") + row.value).toStdString();
}
} // namespace daze

using namespace daze;
using namespace daze::test;
using Row = CameraDetails::Row;

namespace {

// Every simulator in this file listens on the loopback address, so each camera and recorder below
// is addressed through this host.
const QString kHost = QStringLiteral("127.0.0.1");

// Binds an ephemeral loopback port and closes it again, which yields a port number that nothing in
// this test listens on; connections to it are refused. Tests use it to switch off a probe or to
// show that no connection is attempted.
quint16 closedPort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Runs the task with a 40-second limit and returns the exception of type Error it ends with. A
// success or any other std::exception records a test failure and yields nullopt, so callers
// ASSERT_TRUE on the result before using it. Error is caught first, so it wins even if it derives
// from std::exception.
template<typename Error, typename T>
std::optional<Error> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 40s);
    } catch (const Error &error) {
        return error;
    } catch (const std::exception &other) {
        ADD_FAILURE() << "unexpected failure: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "the operation succeeded";
    return std::nullopt;
}

// Each call draws a new random id, so two cameras built here never share an id even when every
// other field matches. That matters where the camera list tells configured cameras apart by host,
// port and channel.
CameraConfig cameraOf(const QString &name, const QString &host, quint16 port, CameraTransport transport)
{
    CameraConfig c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.host = host;
    c.port = port;
    c.username = QStringLiteral("admin");
    c.transport = std::move(transport);
    return c;
}

// Real time for everything a recorder session does, except the rename's one-second pauses
// between its read-backs: those pass at once.
class RenamePollSkippingClock final : public Clock
{
public:
    // The skipped time is added back, so code that measures elapsed time on this clock sees each
    // skipped pause as having passed. For example, two skipped read-back pauses put now() two
    // intervals ahead of the system clock.
    MonotonicTime now() const override { return Clock::system().now() + m_skipped; }
    QDateTime wallNow() const override { return Clock::system().wallNow(); }
    // Only a pause of exactly NVRControlSession::kRenameVerificationInterval is skipped. Every
    // other duration is slept for real on the system clock.
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        co_await Clock::system().sleep(
            duration == NVRControlSession::kRenameVerificationInterval ? skip(duration) : duration);
    }
    // Uses the same rule as sleep(). The cancellation still goes to the system clock, so a skipped
    // pause of zero length still reports whether the session was cancelled.
    QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration,
                                           std::shared_ptr<const Cancellation> cancellation) override
    {
        if (duration == NVRControlSession::kRenameVerificationInterval)
            duration = skip(duration);
        co_return co_await Clock::system().sleepUnlessCancelled(duration, cancellation);
    }
    // The deadline is handed on unchanged, without subtracting the time skipped so far.
    void waitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                   MonotonicTime deadline) override
    {
        Clock::system().waitUntil(wake, lock, deadline);
    }

private:
    // Records the skipped duration so that now() moves forward by it, then returns a zero-length
    // pause in its place.
    std::chrono::milliseconds skip(std::chrono::milliseconds duration)
    {
        m_skipped += duration;
        return std::chrono::milliseconds(0);
    }
    // The total of all skipped pauses, which now() adds to system time.
    std::chrono::nanoseconds m_skipped { 0 };
};

// Builds an AppModel over in-memory stores and a trust store in a temporary directory. Tests can
// then read back stored passwords and inject store failures through the same objects the model
// uses.
class DeviceModelTest : public ::testing::Test
{
protected:
    // A fetcher the caller set is kept, and otherwise the fixture's fetcher is used. The probe's
    // trust store is always replaced by the fixture's. Each call wraps the same m_settings in a
    // new SettingsStore and passes the shared credentials, so a second model in one test sees what
    // the first one stored.
    std::unique_ptr<AppModel> start(ManagementServices management = {})
    {
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &m_trust;
        if (!management.fetcher)
            management.fetcher = &m_fetcher;
        management.probe.trust = &m_trust;
        services.management = std::move(management);
        return std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(m_settings), false,
                                          std::move(services));
    }

    // Members are initialised in declaration order. The directory therefore exists before the
    // trust store takes its path, and the trust store exists before the fetcher is built over it.
    // Reordering these three lines would break that chain.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    std::shared_ptr<MemoryKeyValueStore> m_settings = std::make_shared<MemoryKeyValueStore>();
    // The same credential store is handed to every model, so tests check stored passwords and
    // tokens here and use failReads to make reads fail.
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
};

} // namespace

// ---- Managing a camera by its transport -------------------------------------------------------

TEST_F(DeviceModelTest, TransportsPickTheirManagementAndLumoraIsRefusedBeforeAnyNetworkWork)
{
    // Both simulators run for real. The camera in each case is addressed at the Foscam simulator's
    // port, while Reolink is reached only through its probe port.
    FoscamCameraPeer foscam;
    ReolinkPeer reolink;
    ASSERT_TRUE(foscam.start()) << foscam.process().errorOutput().toStdString();
    ASSERT_TRUE(reolink.start()) << reolink.process().errorOutput().toStdString();
    ManagementServices services;
    services.fetcher = &m_fetcher;
    services.probe.trust = &m_trust;
    // The Foscam probe's extra port is closed, so Foscam can answer only on the camera's own port.
    // Reolink answers only on its HTTP probe port, and its HTTPS port is closed.
    services.probe.ports.foscam = { closedPort() };
    services.probe.ports.reolinkHTTP = reolink.port();
    services.probe.ports.reolinkHTTPS = closedPort();
    auto model = start(services);
    // The test goes on with the model's own services, as the application would, instead of the
    // structure it passed in.
    services = model->managementServices();

    struct Case
    {
        const char *what;
        CameraConfig camera;
        CameraVendor vendor;
    };
    // The stream paths decide which vendor is tried first. The lower-case "h264preview" case shows
    // that the Reolink path check is case-sensitive and leaves such a camera with Foscam. The
    // Reolink NVR channel case is driven by its transport, not by a path.
    const QList<Case> cases = {
        { "a Foscam main path: Foscam first",
          cameraOf("F", kHost, foscam.port(),
                   DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") }),
          CameraVendor::foscam },
        { "a Reolink preview path: Reolink first",
          cameraOf(
              "P", kHost, foscam.port(),
              DirectRTSP { QStringLiteral("h264Preview_01_main"), QStringLiteral("h264Preview_01_sub") }),
          CameraVendor::reolink },
        { "lower-case preview: not Reolink's",
          cameraOf("p", kHost, foscam.port(),
                   DirectRTSP { QStringLiteral("h264preview_01_main"), QString() }),
          CameraVendor::foscam },
        { "a Reolink NVR channel: Reolink first, its RTSP port the hint",
          cameraOf("R", kHost, foscam.port(), ReolinkNVRChannel { 2, {}, {}, {}, 9000 }),
          CameraVendor::reolink },
    };
    // Each case connects with its own client and expects the vendor that answered first.
    for (const Case &c : cases) {
        const auto client
            = runTask(AppModel::connectForManagement(c.camera, QStringLiteral("secret"), services), 30s);
        ASSERT_TRUE(client) << c.what;
        EXPECT_EQ(client->vendor(), c.vendor) << c.what;
    }

    // A Foscam NVR channel: a channel clock at once, nothing sent, even with nobody listening.
    const CameraConfig channel = cameraOf("N", kHost, closedPort(), NVRChannelIndex { 5 });
    // The channel camera points at a closed port, and the 5-second limit shows that a channel
    // clock comes back without any connection being made.
    const auto clock
        = runTask(AppModel::connectForManagement(channel, QStringLiteral("secret"), services), 5s);
    // dynamic_cast yields null for any other client type, which the ASSERT reports.
    const auto *channelClock = dynamic_cast<FoscamNVRChannelClock *>(clock.get());
    ASSERT_TRUE(channelClock);
    EXPECT_EQ(channelClock->channel(), 5);
    EXPECT_EQ(channelClock->apiPort(), channel.port);

    // A Lumora NVR camera: refused by every operation before anything is sent.
    reolink.control(m_fetcher, Json::parse(R"({"clearLog": true})"));
    foscam.control(m_fetcher, R"({"clearLog": true})");
    const CameraConfig lumora = cameraOf("L", kHost, foscam.port(), LumoraNVRChannel {});
    const QString notSupported = QStringLiteral("A Lumora-NVR camera is managed in the NVR's own web page.");
    // Returns an empty string when the call does not fail with LumoraNVRManagementError, so the
    // comparison with notSupported fails as well.
    auto lumoraFailure = [&](auto task) {
        const auto error = failureOf<LumoraNVRManagementError>(std::move(task));
        return error ? error->userText() : QString();
    };
    EXPECT_EQ(lumoraFailure(AppModel::connectForManagement(lumora, QStringLiteral("t"), services)),
              notSupported);
    EXPECT_EQ(
        lumoraFailure(AppModel::renameOnDevice(lumora, QStringLiteral("t"), QStringLiteral("x"), services)),
        notSupported);
    EXPECT_EQ(lumoraFailure(AppModel::applyOverlay(lumora, QStringLiteral("t"), {}, services)), notSupported);
    EXPECT_TRUE(reolink.commands(m_fetcher).isEmpty());
    EXPECT_TRUE(foscam.commands(m_fetcher).isEmpty());
}

// The connector must keep working after the model that produced it is destroyed. It reads the
// password from the credential store on each call.
TEST_F(DeviceModelTest, TheConnectorReadsTheStoreAndConnectsNothingWithoutAPassword)
{
    FoscamCameraPeer foscam;
    ASSERT_TRUE(foscam.start()) << foscam.process().errorOutput().toStdString();
    ManagementServices services;
    // An empty Foscam port list and closed Reolink ports leave the camera's own port as the only
    // place a client can connect.
    services.probe.ports.foscam = {};
    services.probe.ports.reolinkHTTP = closedPort();
    services.probe.ports.reolinkHTTPS = closedPort();
    auto model = start(services);
    const CameraConfig camera = cameraOf(
        "F", kHost, foscam.port(), DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") });
    // The camera is added with an empty password, and the test's first expectation shows that this
    // leaves no stored password.
    model->cameraList().addCamera(camera, QString());
    // The connector holds the store, not the model.
    const CameraManagementConnector connect = model->managementConnector();
    // Destroying the model here proves that the connector holds the store itself.
    model.reset();

    const auto none = failureOf<ManagementError>(connect(camera));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind(), ManagementError::Kind::noStoredPassword);
    EXPECT_EQ(none->userText(), QStringLiteral("No saved password for this camera."));
    EXPECT_TRUE(foscam.commands(m_fetcher).isEmpty());

    // A store that cannot be read is not "no password": its own message, and still nothing sent.
    ASSERT_TRUE(credentials->setPassword(QStringLiteral("secret"), camera.id));
    credentials->failReads(
        SecretStoreError { SecretStoreError::Kind::Locked, QStringLiteral("The keyring is locked.") });
    // The store's own message reaches the user unchanged, and the error is still raised before any
    // request is sent.
    const auto locked = failureOf<ManagementError>(connect(camera));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->userText(), QStringLiteral("The keyring is locked."));
    EXPECT_TRUE(foscam.commands(m_fetcher).isEmpty());

    // With reads working again the connection succeeds, and getDevInfo is the only command the
    // camera sees.
    credentials->failReads(std::nullopt);
    const auto client = runTask(connect(camera), 30s);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->vendor(), CameraVendor::foscam);
    EXPECT_EQ(foscam.commands(m_fetcher), QStringList { QStringLiteral("getDevInfo") });
}

// ---- Foscam NVR: discovery, rename, details ---------------------------------------------------

namespace {

// Polls the simulator's count of open sessions until it reads "0", which shows that every session
// the code opened was closed again.
bool sessionsBackToZero(FoscamNVRPeer &peer)
{
    return waitUntil([&] {
        return peer.ask(QStringLiteral("sessions"), QStringLiteral("SESSIONS"), QStringLiteral("open"))
            == QStringLiteral("0");
    });
}

// Sends one setup line to the simulator and expects a DONE reply whose "what" field is the line's
// first word. For example, "ipc 0 {...}" must be answered with "ipc".
void set(FoscamNVRPeer &peer, const QString &line)
{
    EXPECT_EQ(peer.ask(line, QStringLiteral("DONE"), QStringLiteral("what")), line.section(u' ', 0, 0));
}

} // namespace

// Channel 0 is enabled and named, channel 1 is enabled without a name, channel 2 is disabled and
// channel 3 is refused. The expected result lists channels 0 and 1, with the nameless one called
// "NVR Camera 1" after its one-based number, and counts 2 in its second field.
TEST_F(DeviceModelTest, FoscamNVRDiscoveryListsEnabledChannelsAndMarksTheConfiguredOnes)
{
    FoscamNVRPeer peer;
    set(peer, QStringLiteral(R"(ipc 0 {"isEnable": "1", "devName": "Gate"})"));
    set(peer, QStringLiteral(R"(ipc 1 {"isEnable": "1", "devName": null})"));
    set(peer, QStringLiteral(R"(ipc 2 {"isEnable": "0", "devName": "Off"})"));
    set(peer, QStringLiteral("ipc-result 3 -1"));
    auto model = start();
    // Channel 1 of this NVR is configured; channel 0 is, but under another port.
    model->cameraList().addCamera(cameraOf("one", kHost, peer.port(), NVRChannelIndex { 1 }), QString());
    // This camera differs from the recorder only by its port. Its channel 0 stays unmarked in the
    // discovery, so matching a configured channel needs both host and port.
    model->cameraList().addCamera(cameraOf("zero", kHost, quint16(peer.port() + 1), NVRChannelIndex { 0 }),
                                  QString());

    const FoscamNVRDiscovery discovery = runTask(
        model->discoverFoscamNVR(kHost, peer.port(), QStringLiteral("admin"), QStringLiteral("secret")), 40s);
    const FoscamNVRDiscovery expected {
        { { 0, QStringLiteral("Gate"), false }, { 1, QStringLiteral("NVR Camera 1"), true } }, 2
    };
    EXPECT_EQ(discovery, expected);
    EXPECT_TRUE(sessionsBackToZero(peer));
    peer.expectNoViolations();
}

// A count of "0" asks about no channel. "4000000000" lies above the 32-bit signed maximum of
// 2147483647, yet exactly 32 channels are asked about and only those 32 are counted as skipped,
// not the announced number.
TEST_F(DeviceModelTest, FoscamNVRDiscoveryAsksAtMostThirtyTwoChannelsAndCountsOnlyThoseAsSkipped)
{
    for (const auto &[announced, queried, skipped] :
         { std::tuple<const char *, int, qint64> { "0", 0, 0 }, { "4000000000", 32, 32 } }) {
        SCOPED_TRACE(announced);
        // The option string makes the simulator announce the given channel count.
        FoscamNVRPeer peer({ QStringLiteral("series-count:%1@CTRL").arg(QLatin1String(announced)) });
        auto model = start();
        const FoscamNVRDiscovery discovery = runTask(
            model->discoverFoscamNVR(kHost, peer.port(), QStringLiteral("admin"), QStringLiteral("secret")),
            60s);
        EXPECT_TRUE(discovery.channels.isEmpty());
        EXPECT_EQ(discovery.skippedDisabled, skipped);
        EXPECT_EQ(peer.ask(QStringLiteral("stats"), QStringLiteral("STATS"), QStringLiteral("ipc-list")),
                  QString::number(queried));
        EXPECT_TRUE(sessionsBackToZero(peer));
        peer.expectNoViolations();
    }
}

TEST_F(DeviceModelTest, FoscamNVRRenameTheRecorderRefusesFailsAndStillClosesTheSession)
{
    // "rename-never" makes the recorder accept the rename without ever applying it. The clock
    // skips the one-second pauses between read-backs, so the verification gives up quickly.
    FoscamNVRPeer peer({ QStringLiteral("rename-never") });
    RenamePollSkippingClock clock;
    ManagementServices services;
    services.nvr.clock = &clock;
    auto model = start(services);
    const CameraConfig camera = cameraOf("N", kHost, peer.port(), NVRChannelIndex { 2 });
    const auto error = failureOf<NVRControlSession::ControlError>(AppModel::renameOnDevice(
        camera, QStringLiteral("secret"), QStringLiteral("Driveway"), model->managementServices()));
    ASSERT_TRUE(error);
    // The rename fails as not applied, and the open-session count must still drop to zero.
    EXPECT_EQ(error->kind(), NVRControlSession::ControlError::Kind::renameNotApplied);
    EXPECT_TRUE(sessionsBackToZero(peer));

    // The overlay through the same session rule.
    runTask(AppModel::applyOverlay(camera, QStringLiteral("secret"), OverlaySettings { false, true },
                                   model->managementServices()),
            40s);
    EXPECT_TRUE(sessionsBackToZero(peer));
    peer.expectNoViolations();
}

TEST_F(DeviceModelTest, FoscamNVRDetailsRowsNeverFailOnceTheSessionIsOpen)
{
    FoscamNVRPeer peer;
    set(peer,
        QStringLiteral(
            R"(devinfo {"devName": "Back NVR", "productType": "FN7108", "firmwareVersion": "1.2", "hardwareVersion": "3.4"})"));
    // Each case sets the channel's fields and lists the rows it should yield after the head rows,
    // "Channel" and "Camera name".
    struct Case
    {
        const char *fields;
        QList<Row> rows; // after "Vendor", the NVR's rows and "Channel"
    };
    const Row online { QStringLiteral("Status"), QStringLiteral("Online") };
    const Row offline { QStringLiteral("Status"), QStringLiteral("Offline") };
    const QList<Case> cases = {
        { R"({"appver": "1.1.1.1", "sysver": "1.4.0.2", "status": "1"})", { online } },
        { R"({"appver": "2.1.1.5", "status": "0"})",
          { { QStringLiteral("Camera firmware"), QStringLiteral("2.1.1.5") }, offline } },
        { R"({"appver": "2.1.1.5", "sysver": "1.4.0.2", "status": "2"})",
          { { QStringLiteral("Camera firmware"), QStringLiteral("2.1.1.5 · system 1.4.0.2") }, offline } },
        { R"({"ipAddr": "10.1.1.1", "httpPort": "", "devMac": "00:62:6E:01:02:03"})",
          { { QStringLiteral("Camera address"), QStringLiteral("10.1.1.1:") },
            { QStringLiteral("MAC"), QStringLiteral("00:62:6E:01:02:03") },
            offline } },
        { R"({"ipAddr": "", "httpPort": "88", "status": null})", { offline } },
        { R"({"ipAddr": "10.1.1.2", "httpPort": "88", "status": "1"})",
          { { QStringLiteral("Camera address"), QStringLiteral("10.1.1.2:88") }, online } },
    };
    // Case i is stored on recorder channel i, so the loop below reads each one back by the same
    // index.
    for (int i = 0; i < cases.size(); ++i)
        set(peer, QStringLiteral("ipc %1 %2").arg(i).arg(QLatin1String(cases[i].fields)));

    // The session is opened directly here, so the test must close it itself further down.
    auto session = runTask(
        NVRControlSession::open(kHost, peer.port(), QStringLiteral("admin"), QStringLiteral("secret")), 40s);
    const QList<Row> head = {
        { QStringLiteral("Vendor"), QStringLiteral("Foscam NVR") },
        { QStringLiteral("NVR"), QStringLiteral("Back NVR") },
        { QStringLiteral("Model"), QStringLiteral("FN7108") },
        { QStringLiteral("NVR firmware"), QStringLiteral("1.2") },
        { QStringLiteral("NVR system"), QStringLiteral("3.4") },
    };
    for (int i = 0; i < cases.size(); ++i) {
        const CameraDetails details = runTask(AppModel::foscamNVRDetails(session.get(), i), 40s);
        QList<Row> expected = head;
        // Channel indexes are zero-based, while the rows show them one-based: index 0 reads
        // "Channel 1" and "Camera 1".
        expected << Row { QStringLiteral("Channel"), QString::number(i + 1) }
                 << Row { QStringLiteral("Camera name"), QStringLiteral("Camera %1").arg(i + 1) }
                 << cases[i].rows;
        EXPECT_EQ(details.rows, expected) << cases[i].fields;
        // None of these channels sets an overlay, and every case expects both overlay flags to be
        // on.
        EXPECT_EQ(details.overlay, (OverlaySettings { true, true }));
    }

    // A refused getDevInfo and a refused channel: "Vendor" alone, with the overlay still read.
    set(peer, QStringLiteral("devinfo-result -1"));
    set(peer, QStringLiteral("ipc-result 9 -3"));
    // Both the device information and channel 9 are refused. Only the "Vendor" row is left, yet an
    // overlay is still returned and no exception is thrown.
    const CameraDetails bare = runTask(AppModel::foscamNVRDetails(session.get(), 9), 40s);
    EXPECT_EQ(bare.rows, (QList<Row> { { QStringLiteral("Vendor"), QStringLiteral("Foscam NVR") } }));
    EXPECT_TRUE(bare.overlay);
    // A channel the session may not ask about: the same, without a failure.
    EXPECT_EQ(runTask(AppModel::foscamNVRDetails(session.get(), 40), 40s).rows.size(), 1);
    // Closing here brings the open-session count back down before the loadDetails check.
    session->close();

    // Through loadDetails: the session is closed afterwards.
    auto model = start();
    // loadDetails opens its own session, and sessionsBackToZero then shows that it closed it.
    const CameraDetails loaded
        = runTask(AppModel::loadDetails(cameraOf("N", kHost, peer.port(), NVRChannelIndex { 1 }),
                                        QStringLiteral("secret"), model->managementServices()),
                  40s);
    EXPECT_EQ(loaded.rows.value(0).value, QStringLiteral("Foscam NVR"));
    EXPECT_TRUE(sessionsBackToZero(peer));
    peer.expectNoViolations();
}

// ---- Reolink NVR import ----------------------------------------------------------------------

TEST_F(DeviceModelTest, ReolinkNVRChannelsAreAddedInOneChangeAndConfiguredOnesSkipped)
{
    auto model = start();
    const QString host = QStringLiteral("192.168.1.9");
    // This channel 3 on the same host is already configured, so the import below skips it.
    model->cameraList().addCamera(cameraOf("old", host, 554, ReolinkNVRChannel { 3, {}, {}, {}, 9000 }),
                                  QString());
    // Same channel on a host spelt otherwise: not the same.
    model->cameraList().addCamera(
        cameraOf("other", QStringLiteral("192.168.001.9"), 554, ReolinkNVRChannel { 0, {}, {}, {}, 9000 }),
        QString());
    int changes = 0;
    // Counts camerasChanged signals, to show that several added channels raise only one.
    QObject::connect(&model->cameraList(), &CameraList::camerasChanged, [&] { ++changes; });

    ReolinkNVRDiscovery discovery;
    discovery.rtspPort = 8554;
    discovery.mediaPort = 9100;
    // Each channel's uid is "UID" followed by its index, which the expected transport below
    // repeats.
    auto channel = [](qint64 index, const char *name, bool online, const char *main, const char *sub) {
        ReolinkNVRDiscovery::Channel c;
        c.index = index;
        c.name = QString::fromUtf8(name);
        c.uid = QStringLiteral("UID%1").arg(index);
        c.online = online;
        c.mainCodec = QString::fromUtf8(main);
        c.subCodec = QString::fromUtf8(sub);
        return c;
    };
    // Channel 0 is online without a name, 1 is offline, 2 uses h265 for its main stream, 3 is
    // already configured and 4 is left out of the selection passed below.
    discovery.channels = {
        channel(0, "", true, "h264", "h264"),         channel(1, "Porch", false, "h264", "h264"),
        channel(2, "Drive", true, "h265", "h264"),    channel(3, "Old", true, "h264", "h264"),
        channel(4, "Unticked", true, "h264", "h264"),
    };

    // The first pass runs with an unnamed recorder and the second with "Yard". The second finds
    // channels 0 and 2 configured by the first.
    for (const auto &[nvrName, firstName] :
         { std::pair { "", "Reolink 1" }, std::pair { "Yard", "Yard 1" } }) {
        discovery.name = QString::fromUtf8(nvrName);
        const int before = changes;
        const ReolinkNVRAddResult result = model->addReolinkNVRChannels(
            host, QStringLiteral("admin"), QStringLiteral("pw"), discovery, { 0, 1, 2, 3 });
        if (QByteArray(nvrName).isEmpty()) {
            // Channels 0 and 2 are added. The only skipped channel is 3, the configured one, so
            // the offline channel 1 is neither added nor counted.
            ASSERT_EQ(result.added.size(), 2);
            EXPECT_EQ(result.skipped, 1);
            // A nameless channel takes the recorder's name, or "Reolink" when that is empty too,
            // followed by its one-based number: index 0 gives "Reolink 1". A named channel adds
            // its number too, so index 2 gives "Drive 3".
            EXPECT_EQ(result.added[0].name, QString::fromUtf8(firstName));
            EXPECT_EQ(result.added[1].name, QStringLiteral("Drive 3"));
            const auto &drive = std::get<ReolinkNVRChannel>(result.added[1].transport);
            // The paths carry each stream's codec and the one-based channel number in two digits,
            // and the media port comes from the discovery. For index 2 that is
            // h265Preview_03_main, h264Preview_03_sub and 9100.
            EXPECT_EQ(drive,
                      (ReolinkNVRChannel { 2, QStringLiteral("UID2"), QStringLiteral("h265Preview_03_main"),
                                           QStringLiteral("h264Preview_03_sub"), 9100 }));
            // The camera port is the recorder's RTSP port from the discovery, 8554, not the 554 of
            // the configured camera.
            EXPECT_EQ(result.added[0].port, 8554);
            EXPECT_EQ(std::get<ReolinkNVRChannel>(result.added[0].transport).subPath,
                      QStringLiteral("h264Preview_01_sub"));
            EXPECT_FALSE(result.added[0].useTLS);
            EXPECT_EQ(changes, before + 1); // one change for both
            // Each added camera gets the import's password, "pw", in the credential store.
            for (const CameraConfig &added : result.added)
                EXPECT_EQ(credentials->password(added.id).value(),
                          std::optional<QString>(QStringLiteral("pw")));
        } else {
            // Now all ticked online channels are configured.
            EXPECT_TRUE(result.added.isEmpty());
            // Channels 0, 2 and 3 are now configured and counted as skipped, while the offline
            // channel 1 is still left out of the count, and no change signal fires.
            EXPECT_EQ(result.skipped, 3);
            EXPECT_EQ(changes, before);
        }
    }
    // Named after the NVR when the channel has no name: on a fresh host.
    const ReolinkNVRAddResult yard = model->addReolinkNVRChannels(
        QStringLiteral("10.9.9.9"), QStringLiteral("admin"), QStringLiteral("pw"), discovery, { 0 });
    ASSERT_EQ(yard.added.size(), 1);
    EXPECT_EQ(yard.added[0].name, QStringLiteral("Yard 1"));
}

// ---- Lumora NVR discovery and import ---------------------------------------------------------

namespace {

// Runs the Python Lumora recorder simulator as a child process and talks to it in JSON lines on
// its standard input. Replies and log lines come back on its output.
struct LumoraSimulator
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;

    // Takes the port and the certificate fingerprint from the simulator's ready line. A port of 0
    // counts as a failed start.
    bool start()
    {
        const auto ready = peer.start(systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")) });
        if (!ready)
            return false;
        port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        return port != 0;
    }
    // Each control line must be answered with OK before the test goes on, so a later read does not
    // meet a stale reply.
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    int openSessions()
    {
        peer.process().write("{\"sessions\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("SESSIONS"));
        // The control line's own "OK" follows; taken here so a later control() cannot mistake it.
        peer.waitForLine(QStringLiteral("OK"));
        // Returns -1 when no SESSIONS line arrives, which fails any comparison with a real count.
        return line ? PeerProcess::field(*line, QStringLiteral("open")).toInt() : -1;
    }
    // The requests ("METHOD /path") and the sign-in, token and sign-out lines logged since the
    // last call.
    QStringList requestsUntilSessions()
    {
        peer.process().write("{\"sessions\": true}\n");
        QStringList requests;
        // Reads log lines until the SESSIONS reply to its own query arrives, waiting at most 10
        // seconds for each line. A wait that returns nothing also ends the loop, returning what
        // was collected so far.
        while (const auto line = peer.waitForLine(QString(), 10s)) {
            if (line->startsWith(QLatin1String("SESSIONS"))) {
                peer.waitForLine(QStringLiteral("OK"));
                break;
            }
            // A REQUEST line keeps its "METHOD /path" words, while SIGN and TOKEN lines keep only
            // their first word, such as SIGNIN or SIGNOUT.
            if (line->startsWith(QLatin1String("REQUEST ")))
                requests << line->section(u' ', 1, 2);
            else if (line->startsWith(QLatin1String("SIGN")) || line->startsWith(QLatin1String("TOKEN")))
                requests << line->section(u' ', 0, 0);
        }
        return requests;
    }
};

} // namespace

TEST_F(DeviceModelTest, LumoraNVRDiscoveryAndImportSignOutAndStoreOnlyTheDeviceToken)
{
    LumoraSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.peer.errorOutput().toStdString();
    ManagementServices services;
    // The HTTPS transport is pinned to the fingerprint the simulator reported, so only that
    // simulator's certificate is accepted.
    services.lumoraTransport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprint, Clock::system());
    auto model = start(services);
    services = model->managementServices();
    // Drains the log left over from start-up, so the first failure case compares only its own
    // requests.
    sim.requestsUntilSessions();

    // Failures past the sign-in sign out; a password that must be changed never reads "info".
    struct Failure
    {
        const char *control;
        const char *user;
        const char *password;
        LumoraNVRError::Kind kind;
        QStringList requests;
    };
    const QStringList signInAndInfo = { QStringLiteral("POST /api/v1/login"), QStringLiteral("SIGNIN"),
                                        QStringLiteral("GET /api/v1/info") };
    // A password that must be changed is signed out before "info" is read. A changed certificate
    // and a refused camera list both end with a sign-out. A wrong password never opens a session,
    // so nothing is signed out.
    const QList<Failure> failures = {
        { nullptr,
          "fresh",
          "changeme",
          LumoraNVRError::Kind::mustChangePassword,
          { QStringLiteral("POST /api/v1/login"), QStringLiteral("SIGNIN"),
            QStringLiteral("POST /api/v1/logout"), QStringLiteral("SIGNOUT") } },
        { R"({"info_fingerprint": "other"})", "admin", "secret", LumoraNVRError::Kind::certificateChanged,
          signInAndInfo + QStringList { QStringLiteral("POST /api/v1/logout"), QStringLiteral("SIGNOUT") } },
        { R"({"answer": {"method": "GET", "path": "/api/v1/cameras", "status": 500, "format": "json", "error": "disk", "times": 1}})",
          "admin", "secret", LumoraNVRError::Kind::refused,
          signInAndInfo
              + QStringList { QStringLiteral("GET /api/v1/cameras"), QStringLiteral("POST /api/v1/logout"),
                              QStringLiteral("SIGNOUT") } },
        { nullptr,
          "admin",
          "wrong",
          LumoraNVRError::Kind::unauthorized,
          { QStringLiteral("POST /api/v1/login") } },
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.user + std::string(" ") + (f.control ? f.control : ""));
        // Each case resets the simulator, applies its own control, and drains the log before the
        // discovery it checks.
        sim.control(R"({"clear": true})");
        if (f.control)
            sim.control(f.control);
        sim.requestsUntilSessions();
        const auto error = failureOf<LumoraNVRError>(
            AppModel::discoverLumoraNVR(kHost, sim.port, sim.fingerprint, QString::fromUtf8(f.user),
                                        QString::fromUtf8(f.password), services));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), f.kind);
        EXPECT_EQ(sim.requestsUntilSessions(), f.requests);
        // No case may leave a session open on the simulator.
        EXPECT_EQ(sim.openSessions(), 0);
    }

    // A fingerprint reported in lower case with colons is the same one; cameras come in server
    // order and the session stays signed in.
    sim.control(R"({"clear": true})");
    sim.control(R"({"info_fingerprint": "lower"})");
    sim.control(R"({"camera_list": [{"id": "cam1", "name": "Front door", "streams": ["main", "sub"]}, )"
                R"({"id": "cam3", "name": "", "streams": ["main"]}, {"id": "cam9", "name": "Unticked"}]})");
    // The configured camera of this server: renewed under its own name.
    CameraConfig configured
        = cameraOf("My door", kHost, 1,
                   LumoraNVRChannel { QStringLiteral("cam1"), sim.port, QStringLiteral("old"), false });
    configured.useTLS = true;
    model->cameraList().addCamera(configured, QStringLiteral("old-token"));
    // The same camera under another HTTPS port is another server's.
    model->cameraList().addCamera(
        cameraOf("Elsewhere", kHost, 1,
                 LumoraNVRChannel { QStringLiteral("cam3"), quint16(sim.port + 1), {}, false }),
        QString());

    // The fingerprint is passed in lower case, and the discovery reports it in that same form.
    const LumoraNVRDiscovery discovery
        = runTask(AppModel::discoverLumoraNVR(kHost, sim.port, sim.fingerprint.toLower(),
                                              QStringLiteral("admin"), QStringLiteral("secret"), services),
                  40s);
    ASSERT_EQ(discovery.cameras.size(), 3);
    EXPECT_EQ(discovery.cameras[0].id, QStringLiteral("cam1"));
    EXPECT_EQ(discovery.fingerprint, sim.fingerprint.toLower());
    EXPECT_EQ(discovery.rtspsPort, 8322);
    EXPECT_EQ(discovery.version, QStringLiteral("1.4.2"));
    EXPECT_EQ(discovery.username, QStringLiteral("admin"));
    // Discovery leaves its session signed in, so the import can use it without signing in again.
    EXPECT_EQ(sim.openSessions(), 1);
    sim.requestsUntilSessions();

    // Only cam1 and cam3 are selected, so "Unticked" (cam9) is not imported.
    const LumoraNVRAddResult result = runTask(
        model->addLumoraNVRCameras(discovery, { QStringLiteral("cam1"), QStringLiteral("cam3") }), 40s);
    // The import creates one device token and then signs the discovery session out.
    EXPECT_EQ(sim.requestsUntilSessions(),
              (QStringList { QStringLiteral("POST /api/v1/tokens"), QStringLiteral("TOKEN"),
                             QStringLiteral("POST /api/v1/logout"), QStringLiteral("SIGNOUT") }));
    EXPECT_EQ(sim.openSessions(), 0);
    EXPECT_EQ(result.renewed, 1);
    ASSERT_EQ(result.added.size(), 1);
    const CameraConfig &added = result.added[0];
    // A camera without a name is named after its id.
    EXPECT_EQ(added.name, QStringLiteral("cam3"));
    EXPECT_TRUE(added.useTLS);
    // The camera port becomes the recorder's RTSPS port from the discovery, 8322, for new and
    // renewed cameras alike.
    EXPECT_EQ(added.port, 8322);
    EXPECT_EQ(std::get<LumoraNVRChannel>(added.transport),
              (LumoraNVRChannel { QStringLiteral("cam3"), sim.port, sim.fingerprint.toLower(), false }));

    const CameraConfig *renewed = model->cameraList().camera(configured.id);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->name, QStringLiteral("My door"));
    EXPECT_EQ(renewed->port, 8322);
    // Renewal keeps the name "My door" but takes the new port and fingerprint, and sets the last
    // field of the transport to true.
    EXPECT_EQ(std::get<LumoraNVRChannel>(renewed->transport),
              (LumoraNVRChannel { QStringLiteral("cam1"), sim.port, sim.fingerprint.toLower(), true }));
    // One device token for both, never the session's.
    const auto token = credentials->password(added.id).value();
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->startsWith(QLatin1String("device-")));
    EXPECT_EQ(credentials->password(configured.id).value(), token);
    // The three cameras are My door, Elsewhere and the new cam3.
    EXPECT_EQ(model->cameraList().cameras().size(), 3);

    // The device token reads the camera's details afterwards.
    const CameraDetails details = runTask(AppModel::loadDetails(added, *token, services), 40s);
    // The stored device token is enough for a later details read, whose last row lists cam3's
    // single stream.
    EXPECT_EQ(details.rows.value(0), (Row { QStringLiteral("Vendor"), QStringLiteral("Lumora-NVR") }));
    EXPECT_EQ(details.rows.value(2), (Row { QStringLiteral("NVR camera"), QStringLiteral("cam3") }));
    EXPECT_EQ(details.rows.value(details.rows.size() - 1),
              (Row { QStringLiteral("Streams"), QStringLiteral("main") }));
}

TEST_F(DeviceModelTest, LumoraNVRTokenFailureChangesNothing)
{
    LumoraSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.peer.errorOutput().toStdString();
    ManagementServices services;
    services.lumoraTransport = std::make_shared<PinnedHTTPSTransport>(sim.fingerprint, Clock::system());
    auto model = start(services);
    const LumoraNVRDiscovery discovery
        = runTask(AppModel::discoverLumoraNVR(kHost, sim.port, sim.fingerprint, QStringLiteral("admin"),
                                              QStringLiteral("secret"), model->managementServices()),
                  40s);
    // Only the next token request fails with a 500 response.
    sim.control(
        R"({"answer": {"method": "POST", "path": "/api/v1/tokens", "status": 500, "format": "json", "error": "no", "times": 1}})");
    const auto error
        = failureOf<LumoraNVRError>(model->addLumoraNVRCameras(discovery, { QStringLiteral("cam1") }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LumoraNVRError::Kind::refused);
    // A failed token request adds and renews nothing, and the camera list stays empty.
    EXPECT_TRUE(model->cameraList().cameras().isEmpty());
    // Nothing signed the session out.
    EXPECT_EQ(sim.openSessions(), 1);
}

TEST_F(DeviceModelTest, ReolinkNVRChannelDetailsAndRenameGoThroughTheNVRsHTTPAPI)
{
    ReolinkPeer reolink;
    ASSERT_TRUE(reolink.start()) << reolink.process().errorOutput().toStdString();
    // The scenario holds one online channel 0 named "Garage", with its channel name shown and its
    // time hidden in the on-screen display.
    reolink.control(m_fetcher, Json::parse(R"({"scenario": {
        "DevInfo": {"type": "NVR", "name": "Recorder", "model": "RLN16-410", "firmVer": "v3.3"},
        "NetPort": {"rtspPort": 554, "mediaPort": 9000},
        "status": [{"channel": 0, "online": 1, "name": "Garage", "uid": "UID0"}],
        "Enc": {"0": {"mainStream": {"size": "2560*1440", "vType": "h265", "frameRate": 20, "bitRate": 4096}}},
        "Osd": {"0": {"channel": 0, "osdChannel": {"enable": 1, "name": "Garage", "pos": "Lower Right"},
                      "osdTime": {"enable": 0, "pos": "Top Center"}}}}})"));
    ManagementServices services;
    services.probe.ports.reolinkHTTP = reolink.port();
    services.probe.ports.reolinkHTTPS = closedPort();
    auto model = start(services);
    services = model->managementServices();
    // Port 554 and media port 9000 match the recorder's NetPort answer.
    const CameraConfig garage = cameraOf("G", kHost, 554, ReolinkNVRChannel { 0, {}, {}, {}, 9000 });

    reolink.control(m_fetcher, Json::parse(R"({"clearLog": true})"));
    const CameraDetails details
        = runTask(AppModel::loadDetails(garage, QStringLiteral("secret"), services), 40s);
    // The channel row joins the one-based channel number and the recorder's name for the channel,
    // so index 0 shows "1 · Garage".
    EXPECT_EQ(details.rows.mid(0, 6),
              (QList<Row> { { QStringLiteral("Vendor"), QStringLiteral("Reolink NVR") },
                            { QStringLiteral("NVR"), QStringLiteral("Recorder") },
                            { QStringLiteral("Model"), QStringLiteral("RLN16-410") },
                            { QStringLiteral("Firmware"), QStringLiteral("v3.3") },
                            { QStringLiteral("Channel"), QStringLiteral("1 · Garage") },
                            { QStringLiteral("Status"), QStringLiteral("Online") } }));
    // The first flag follows osdChannel.enable = 1 and the second follows osdTime.enable = 0.
    EXPECT_EQ(details.overlay, (OverlaySettings { true, false }));
    // Every login was logged out again.
    EXPECT_EQ(reolink.commands(m_fetcher).count(QStringLiteral("Login")),
              reolink.commands(m_fetcher).count(QStringLiteral("Logout")));

    // A channel the NVR no longer has: the NVR's rows, and the overlay is still read.
    const CameraConfig gone = cameraOf("X", kHost, 554, ReolinkNVRChannel { 7, {}, {}, {}, 9000 });
    // Channel 7 is absent from the recorder's status list. Only the four recorder rows remain:
    // Vendor, NVR, Model and Firmware.
    EXPECT_EQ(runTask(AppModel::loadDetails(gone, QStringLiteral("secret"), services), 40s).rows.size(), 4);
    // A device that refuses the overlay read: no overlay, the table stands.
    reolink.control(m_fetcher, Json::parse(R"({"faults": {"GetOsd": "refuse"}})"));
    const CameraDetails refused
        = runTask(AppModel::loadDetails(garage, QStringLiteral("secret"), services), 40s);
    EXPECT_EQ(refused.rows.size(), details.rows.size());
    EXPECT_FALSE(refused.overlay);
    // The faults are cleared so that the rename and the read-back below succeed.
    reolink.control(m_fetcher, Json::parse(R"({"faults": {}})"));

    // Renaming names the NVR's channel.
    runTask(AppModel::renameOnDevice(garage, QStringLiteral("secret"), QStringLiteral("Driveway"), services),
            40s);
    const CameraDetails renamed
        = runTask(AppModel::loadDetails(garage, QStringLiteral("secret"), services), 40s);
    // Row 4 is the "Channel" row, which now shows the new name.
    EXPECT_EQ(renamed.rows.value(4).value, QStringLiteral("1 · Driveway"));
    // The simulator records no protocol violations across all these calls.
    EXPECT_TRUE(reolink.state(m_fetcher)["violations"].empty());
}
