// The Lumora NVR PTZ driver, the talk socket and the Lumora routes of the driver factory and the
// capability probe, against the simulator (tests/peers/lumora_nvr.py) over real TLS.
#include "Devices/LumoraNVRPTZ.h"
#include "Base/Clock.h"
#include "Devices/PTZ.h"
#include "Model/CameraManagementError.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/Lumora/LumoraTalkSocket.h"
#include "Protocols/Lumora/PinnedHTTPSTransport.h"
#include "support/TestSupport.h"
#include <QTcpServer>

using namespace daze;
using namespace std::chrono_literals;
using Kind = LumoraNVRError::Kind;

namespace {

// Holds the one simulator process shared by the whole suite. `port` and `fingerprintA` come from
// the fields of its ready line, and every camera config and transport below is built from them.
struct Simulator
{
    test::PeerProcess peer;
    quint16 port = 0;
    QString fingerprintA;

    // Starts the Python peer and waits for its ready line. Returns false if that line never
    // arrives or its port field is missing or unparsable, since toUInt then gives 0.
    bool start()
    {
        const auto ready = peer.start(test::systemPython(),
                                      QStringList { test::peerScript(QStringLiteral("lumora_nvr.py")) });
        if (!ready)
            return false;
        port = quint16(test::PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprintA = test::PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        return port != 0;
    }
    // Writes one JSON line to the simulator's stdin and needs an "OK" line back. A missing OK
    // records a fatal failure, but ASSERT only returns from this helper, so the calling test keeps
    // running.
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    // Asks for a report and reads one field from the REPORT line. With no such line the result is
    // an empty string, which callers turn into 0 with toInt.
    QString report(const QString &key)
    {
        peer.process().write("{\"report\": true}\n");
        const auto line = peer.waitForLine(QStringLiteral("REPORT"));
        return line ? test::PeerProcess::field(*line, key) : QString();
    }
    // The next body the simulator logged for a control command, as "<METHOD> <path> <body>".
    QString nextCommand()
    {
        const auto line = peer.waitForLine(QStringLiteral("CONTROL "));
        if (!line)
            return QStringLiteral("(none)");
        // Strips the prefix and the body marker. For example, "CONTROL POST /x body={...}" becomes
        // "POST /x {...}", the form the expected lists use.
        QString text = line->mid(int(qstrlen("CONTROL ")));
        text.replace(QStringLiteral(" body="), QStringLiteral(" "));
        return text;
    }
};

// Each call makes a fresh random id, so two configs for the same cameraID are still separate keys
// in the probe's password hash. The simulator's port and certificate A's fingerprint travel in the
// transport; the host and port fields are only reached when a test swaps the transport out.
CameraConfig lumoraCamera(const Simulator &sim, const QString &cameraID)
{
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = cameraID;
    camera.host = QStringLiteral("127.0.0.1");
    camera.port = 8322;
    camera.transport = LumoraNVRChannel { cameraID, sim.port, sim.fingerprintA, true };
    return camera;
}

// Runs the task to completion within 40 s and captures whatever it throws. Returns a null pointer
// on success, so callers can test the result for truth.
template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task), 40s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Rethrows the captured failure and catches it as E. A null pointer or an exception of any other
// type gives nullopt, so a wrong error type shows up as a failed comparison rather than escaping
// the test.
template<typename E>
std::optional<E> as(std::exception_ptr failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const E &error) {
        return error;
    } catch (...) { }
    return std::nullopt;
}

class LumoraNVRPTZTest : public ::testing::Test
{
protected:
    // One simulator serves every test in the suite. On failure the peer's stderr is printed to
    // explain why it never became ready.
    static void SetUpTestSuite()
    {
        s_sim = new Simulator;
        ASSERT_TRUE(s_sim->start()) << s_sim->peer.errorOutput().toStdString();
    }
    // Setting the pointer back to null lets the `s_sim` guard in the `m_transport` initializer see
    // that no simulator exists.
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    // Clears the simulator's state between tests and records its error counter as a baseline, so
    // TearDown only blames this test for broken requests.
    void SetUp() override
    {
        ASSERT_TRUE(s_sim);
        sim().control(R"({"clear": true})");
        m_errorsBefore = sim().report(QStringLiteral("errors")).toInt();
    }
    void TearDown() override
    {
        EXPECT_EQ(sim().report(QStringLiteral("errors")).toInt(), m_errorsBefore)
            << "the simulator saw broken requests";
        // Runs the event loop briefly so work this test queued can run before the fixture and its
        // transport are destroyed.
        test::spinFor(20ms);
    }
    static Simulator &sim() { return *s_sim; }

    // The default token is the one the simulator accepts. Each open gets its own 40 s limit and
    // shares this test's pinned transport.
    std::shared_ptr<LumoraNVRPTZ> open(const QString &cameraID,
                                       const QString &token = QStringLiteral("device-token"))
    {
        return test::runTask(LumoraNVRPTZ::open(lumoraCamera(sim(), cameraID), token, m_transport), 40s);
    }

    // A new transport is made per test, so sawMismatch starts out false in each one. It is pinned
    // to certificate A. The fingerprint is empty only when no simulator exists, and then SetUp's
    // ASSERT stops the test.
    std::shared_ptr<PinnedHTTPSTransport> m_transport
        = std::make_shared<PinnedHTTPSTransport>(s_sim ? s_sim->fingerprintA : QString(), Clock::system());
    int m_errorsBefore = 0;
    static inline Simulator *s_sim = nullptr;
};

// Only the writes leave CONTROL lines in the simulator log; the reads do not appear in the
// expected list. So the write calls below must stay in the same order as `expected`, or the
// comparisons pair up the wrong lines.
TEST_F(LumoraNVRPTZTest, EveryVerbSendsItsBodyAndReadsTheServersAnswer)
{
    const auto driver = open(QStringLiteral("cam1"));
    EXPECT_EQ(driver->presetNaming(), PTZPresetNaming::reolink);
    EXPECT_EQ(driver->cameraID(), QStringLiteral("cam1"));
    EXPECT_EQ(test::runTask(driver->features()),
              (PTZFeatures { true, true, true, true, true, true, true, std::nullopt }));

    const PTZPreset gate { "1", "Gate", false };
    EXPECT_EQ(test::runTask(driver->presets()), (QList<PTZPreset> { gate, { "home", "Home", true } }));

    test::runTask(driver->start(PTZAction::move(PTZDirection::upRight), 0.25));
    test::runTask(driver->stop(PTZAction::move(PTZDirection::upRight)));
    test::runTask(driver->start(PTZAction::zoomOut(), 1.0));
    test::runTask(driver->stop(PTZAction::zoomOut()));
    test::runTask(driver->goTo(gate));
    // The server numbers and tidies what it stores: the answer says what was saved.
    const PTZPreset porch = test::runTask(driver->savePreset(QStringLiteral(" Porch "), std::nullopt));
    EXPECT_EQ(porch, (PTZPreset { "2", "Porch", false }));
    // Replacing preset 2 yields id 3 rather than keeping 2. The next listing no longer holds
    // "Porch", so the replace removed the old entry.
    const PTZPreset renamed = test::runTask(driver->savePreset(QStringLiteral("Porch left"), porch));
    EXPECT_EQ(renamed, (PTZPreset { "3", "Porch left", false }));
    EXPECT_EQ(test::runTask(driver->presets()),
              (QList<PTZPreset> { gate, { "home", "Home", true }, renamed }));
    test::runTask(driver->deletePreset(renamed));

    EXPECT_EQ(test::runTask(driver->lens()),
              (PTZLens { PTZLensPosition { 20, { 0, 100 } }, PTZLensPosition { 5, { 0, 50 } } }));
    test::runTask(driver->setLens(PTZLensAxis::zoom, 70));
    EXPECT_EQ(test::runTask(driver->lens()).zoom, (PTZLensPosition { 70, { 0, 100 } }));

    // The settings are changed in one order but read back in another: settings() follows the
    // server's order, not the order of change.
    test::runTask(driver->change(CameraSettingID::speakerVolume, CameraSetting::Level { 55, { 0, 100 } }));
    test::runTask(driver->change(CameraSettingID::floodlight, CameraSetting::Toggle { false }));
    test::runTask(driver->change(CameraSettingID::dayNight,
                                 CameraSetting::Choice { "blackWhite", { "auto", "color", "blackWhite" } }));
    test::runTask(driver->change(CameraSettingID::siren, CameraSetting::Action {}));
    EXPECT_EQ(
        test::runTask(driver->settings()),
        (QList<CameraSetting> { { CameraSettingID::floodlight, CameraSetting::Toggle { false } },
                                { CameraSettingID::dayNight,
                                  CameraSetting::Choice { "blackWhite", { "auto", "color", "blackWhite" } } },
                                { CameraSettingID::speakerVolume, CameraSetting::Level { 55, { 0, 100 } } },
                                { CameraSettingID::siren, CameraSetting::Action {} } }));

    // Speed 1.0 is sent as "1.0", not "1". A replace sends the replaced preset's id and name under
    // "replacing". A level setting sends its range with the value, and a choice sends its options.
    const QStringList expected {
        R"(POST /api/v1/cameras/cam1/controls/start {"action":"move","direction":"upRight","speed":0.25})",
        R"(POST /api/v1/cameras/cam1/controls/stop {"action":"move","direction":"upRight"})",
        R"(POST /api/v1/cameras/cam1/controls/start {"action":"zoomOut","speed":1.0})",
        R"(POST /api/v1/cameras/cam1/controls/stop {"action":"zoomOut"})",
        R"(POST /api/v1/cameras/cam1/controls/presets/goto {"id":"1","name":"Gate"})",
        R"(POST /api/v1/cameras/cam1/controls/presets {"name":" Porch "})",
        R"(POST /api/v1/cameras/cam1/controls/presets {"name":"Porch left","replacing":{"id":"2","name":"Porch"}})",
        R"(POST /api/v1/cameras/cam1/controls/presets/delete {"id":"3","name":"Porch left"})",
        R"(PUT /api/v1/cameras/cam1/controls/lens {"axis":"zoom","position":70})",
        R"(PUT /api/v1/cameras/cam1/controls/settings/speakerVolume {"kind":"level","level":55,"min":0,"max":100})",
        R"(PUT /api/v1/cameras/cam1/controls/settings/floodlight {"kind":"toggle","on":false})",
        R"(PUT /api/v1/cameras/cam1/controls/settings/dayNight {"kind":"choice","choice":"blackWhite","options":["auto","color","blackWhite"]})",
        R"(PUT /api/v1/cameras/cam1/controls/settings/siren {"kind":"action"})",
    };
    // Each call consumes the next CONTROL line. A missing line gives "(none)", so the mismatch is
    // reported instead of the test hanging.
    for (const QString &line : expected)
        EXPECT_EQ(sim().nextCommand(), line);

    // close() sends nothing and leaves the driver usable.
    test::runTask(driver->close());
    // Two presets remain because the renamed one was deleted above, which also shows the driver
    // still works after close().
    EXPECT_EQ(test::runTask(driver->presets()).size(), 2);
}

// The "odd" camera's answers are kept as read rather than corrected: a zoom of 150 outside its 0
// to 100 range, a missing focus axis, a level whose min and max are both 5, and a current choice
// "sepia" that is not among its options. Presets are named after their ids.
TEST_F(LumoraNVRPTZTest, TheOddEntriesFollowTheReadingRules)
{
    const auto driver = open(QStringLiteral("odd"));
    EXPECT_EQ(driver->presetNaming(), PTZPresetNaming::onvif);
    EXPECT_EQ(test::runTask(driver->features()), (PTZFeatures { false, false, false, false, false, true }));
    EXPECT_EQ(test::runTask(driver->presets()),
              (QList<PTZPreset> { { "3", "3", false }, { "4", "4", false } }));
    EXPECT_EQ(test::runTask(driver->lens()), (PTZLens { PTZLensPosition { 150, { 0, 100 } }, std::nullopt }));
    EXPECT_EQ(test::runTask(driver->settings()),
              (QList<CameraSetting> {
                  { CameraSettingID::infrared, CameraSetting::Toggle { false } },
                  { CameraSettingID::statusLight, CameraSetting::Level { 5, { 5, 5 } } },
                  { CameraSettingID::dayNight, CameraSetting::Choice { "sepia", { "auto", "color" } } },
                  { CameraSettingID::recordAudio, CameraSetting::Level { 50, { 0, 100 } } } }));
}

// presetNaming() keeps what open() read even after the simulator changes cam3's naming, while
// features() asks again, so the zoom switch made just before shows up.
TEST_F(LumoraNVRPTZTest, TheNamingIsFixedAtOpenWhileFeaturesAreAskedAfresh)
{
    const auto driver = open(QStringLiteral("cam3"));
    EXPECT_EQ(driver->presetNaming(), PTZPresetNaming::foscam);
    sim().control(R"({"controls": {"cam3": {"zoom": true, "preset_naming": "reolink"}}})");
    EXPECT_EQ(driver->presetNaming(), PTZPresetNaming::foscam);
    EXPECT_EQ(test::runTask(driver->features()), (PTZFeatures { false, true }));
    sim().control(R"({"controls": {"cam3": {"presets": true, "speed": true, "preset_naming": "foscam"}}})");
}

// The simulator refuses the revoked token, so open() itself fails with the unauthorized kind
// rather than returning a driver.
TEST_F(LumoraNVRPTZTest, ARevokedTokenFailsOpeningAsUnauthorized)
{
    sim().control(R"({"revoke": "old-device-token"})");
    const auto failure = as<LumoraNVRError>(failureOf(
        LumoraNVRPTZ::open(lumoraCamera(sim(), "cam1"), QStringLiteral("old-device-token"), m_transport)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::unauthorized);
}

// open() rejects a config whose transport is not a Lumora channel with notSupported, and the
// unchanged request counter shows it sent nothing first.
TEST_F(LumoraNVRPTZTest, ACameraOfAnotherTransportIsNotSupportedAndNothingIsSent)
{
    const int requestsBefore = sim().report(QStringLiteral("requests")).toInt();
    CameraConfig direct = lumoraCamera(sim(), "cam1");
    direct.transport = DirectRTSP { "live/main", "live/sub" };
    EXPECT_EQ(as<CameraManagementError>(failureOf(LumoraNVRPTZ::open(direct, "device-token", m_transport))),
              CameraManagementError::notSupported());
    // The factory gives a direct camera the driver of what answers at its own address (here
    // nothing: every port it may try is closed), never the Lumora server's.
    QTcpServer closed;
    // Listening and then closing yields a local port number that is now closed, so every
    // connection attempt to it is refused instead of waiting on a timeout.
    closed.listen(QHostAddress::LocalHost);
    const quint16 nowhere = closed.serverPort();
    closed.close();
    PTZServices services;
    // Foscam gets no ports to try, and the Reolink and ONVIF searches all point at the closed
    // port.
    services.management.ports.foscam = {};
    services.management.ports.reolinkHTTP = nowhere;
    services.management.ports.reolinkHTTPS = nowhere;
    services.onvifSearchPorts = QList<quint16> { nowhere };
    direct.port = nowhere;
    // The connect fails, and the request count matching the earlier baseline shows the Lumora
    // simulator was never contacted.
    EXPECT_TRUE(failureOf(PTZ::connect(direct, "device-token", services)));
    EXPECT_EQ(sim().report(QStringLiteral("requests")).toInt(), requestsBefore);
}

// A 404 from the server comes back as a refused error carrying the same status and message. The
// logged command confirms the request was sent before it failed.
TEST_F(LumoraNVRPTZTest, ErrorsPassThroughUnchanged)
{
    const auto driver = open(QStringLiteral("cam1"));
    const auto missing = as<LumoraNVRError>(failureOf(driver->goTo(PTZPreset { "99", "Nowhere", false })));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, LumoraNVRError::refused(404, "no such preset"));
    EXPECT_EQ(sim().nextCommand(),
              R"(POST /api/v1/cameras/cam1/controls/presets/goto {"id":"99","name":"Nowhere"})");
}

// Called without a services argument, the factory picks the Lumora driver for a Lumora channel. A
// bad token surfaces as unauthorized, the same as a direct open.
TEST_F(LumoraNVRPTZTest, TheFactoryOpensTheLumoraDriverWithTheStoredToken)
{
    const CameraConfig camera = lumoraCamera(sim(), "cam1");
    const std::shared_ptr<PTZControlling> driver = test::runTask(PTZ::connect(camera, "device-token"), 40s);
    ASSERT_TRUE(std::dynamic_pointer_cast<LumoraNVRPTZ>(driver));
    EXPECT_EQ(driver->presetNaming(), PTZPresetNaming::reolink);
    EXPECT_EQ(as<LumoraNVRError>(failureOf(PTZ::connect(camera, "wrong-token")))->kind(), Kind::unauthorized);
}

// Five cameras go in but only the fully controllable cam1 comes out. cam3 is dropped after being
// asked, and odd is dropped after its bogus token is refused. "yard/2" has no password entry and
// the direct camera has the wrong transport, so neither is asked. That gives three requests.
TEST_F(LumoraNVRPTZTest, TheProbeAsksEveryLumoraCameraWithATokenAndKeepsOnlyControllableOnes)
{
    const CameraConfig full = lumoraCamera(sim(), "cam1");
    const CameraConfig presetsOnly = lumoraCamera(sim(), "cam3");
    const CameraConfig tokenless = lumoraCamera(sim(), "yard/2");
    const CameraConfig refused = lumoraCamera(sim(), "odd");
    CameraConfig direct = lumoraCamera(sim(), "cam1");
    direct.transport = DirectRTSP { "a", "b" };
    const QHash<QUuid, QString> passwords { { full.id, "device-token" },
                                            { presetsOnly.id, "device-token" },
                                            { refused.id, "not-a-token" },
                                            { direct.id, "device-token" } };

    const int requestsBefore = sim().report(QStringLiteral("requests")).toInt();
    const QHash<QUuid, PTZFeatures> found
        = test::runTask(PTZ::probe({ full, presetsOnly, tokenless, refused, direct }, passwords), 60s);
    EXPECT_EQ(found,
              (QHash<QUuid, PTZFeatures> {
                  { full.id, PTZFeatures { true, true, true, true, true, true, true } } }));
    // cam1, cam3 and odd were asked; the tokenless and the direct camera were not.
    EXPECT_EQ(sim().report(QStringLiteral("requests")).toInt(), requestsBefore + 3);
    // An empty camera list with no passwords returns an empty hash.
    EXPECT_TRUE(test::runTask(PTZ::probe({}, {})).isEmpty());
}

TEST_F(LumoraNVRPTZTest, TheTalkSocketUpgradesOnlyOnThePinnedCertificate)
{
    const LumoraNVRAPI api(QStringLiteral("127.0.0.1"), sim().port, QStringLiteral("device-token"),
                           m_transport);

    // Certificate B: the handshake fails, so neither the upgrade nor the token is sent.
    sim().control(R"({"serve_b": true})");
    // This assumes the simulator numbers connections one after another, so the next connection
    // gets the current count plus one.
    const int refusedConnection = sim().report(QStringLiteral("connections")).toInt() + 1;
    {
        const std::unique_ptr<LumoraTalkSocket> socket = api.talkSocket(QStringLiteral("cam1"));
        bool closed = false;
        QObject::connect(socket.get(), &LumoraTalkSocket::closed, [&] { closed = true; });
        socket->start();
        ASSERT_TRUE(test::waitUntil([&] { return closed; }, 20s));
        ASSERT_TRUE(socket->failure());
        EXPECT_EQ(socket->failure()->kind(), Kind::certificateChanged);
        EXPECT_FALSE(socket->isOpen());
        EXPECT_TRUE(m_transport->sawMismatch());
    }
    // The CLOSED line reports requests=0 with cert=B, showing the upgrade request never crossed
    // the connection whose certificate failed the pin.
    const auto closedLine = sim().peer.waitForLine(QStringLiteral("CLOSED conn=%1 ").arg(refusedConnection));
    ASSERT_TRUE(closedLine);
    EXPECT_EQ(test::PeerProcess::field(*closedLine, QStringLiteral("requests")), QStringLiteral("0"));
    EXPECT_EQ(test::PeerProcess::field(*closedLine, QStringLiteral("cert")), QStringLiteral("B"));

    // Certificate A: 101, then the server's ready message.
    sim().control(R"({"serve_b": false})");
    // This holds only if nothing else connects in between, which is why the helper calls before
    // this point use the stdin pipe rather than the network.
    const int acceptedConnection = refusedConnection + 1;
    {
        const std::unique_ptr<LumoraTalkSocket> socket = api.talkSocket(QStringLiteral("cam1"));
        QString ready;
        bool opened = false;
        QObject::connect(socket.get(), &LumoraTalkSocket::opened, [&] { opened = true; });
        QObject::connect(socket.get(), &LumoraTalkSocket::textReceived,
                         [&](const QString &text) { ready = text; });
        socket->start();
        // The wait also ends on failure, so a broken socket fails fast instead of running out the
        // 20 s.
        ASSERT_TRUE(test::waitUntil([&] { return !ready.isEmpty() || socket->failure(); }, 20s));
        EXPECT_TRUE(opened);
        EXPECT_FALSE(socket->failure());
        EXPECT_TRUE(ready.contains(QStringLiteral("\"ready\""))) << ready.toStdString();
        EXPECT_FALSE(m_transport->sawMismatch());
        bool closed = false;
        // The closed handler is attached only now, so the earlier wait cannot be satisfied by this
        // flag.
        QObject::connect(socket.get(), &LumoraTalkSocket::closed, [&] { closed = true; });
        socket->close();
        EXPECT_TRUE(test::waitUntil([&] { return closed; }, 20s));
    }
    // A TALK UPGRADE line for exactly this connection shows the upgrade went through on the
    // certificate-A connection.
    const auto upgrade
        = sim().peer.waitForLine(QStringLiteral("TALK UPGRADE conn=%1 ").arg(acceptedConnection));
    EXPECT_TRUE(upgrade);
}

// When the server answers the upgrade with 409, the socket fails with the unreachable kind. The
// transport records no certificate mismatch, because the TLS handshake itself succeeded.
TEST_F(LumoraNVRPTZTest, ARefusedUpgradeFailsTheSocket)
{
    const LumoraNVRAPI api(QStringLiteral("127.0.0.1"), sim().port, QStringLiteral("device-token"),
                           m_transport);
    sim().control(R"({"talk": 409})");
    const std::unique_ptr<LumoraTalkSocket> socket = api.talkSocket(QStringLiteral("cam1"));
    socket->start();
    ASSERT_TRUE(test::waitUntil([&] { return socket->failure().has_value(); }, 20s));
    EXPECT_EQ(socket->failure()->kind(), Kind::unreachable);
    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(m_transport->sawMismatch());
}

} // namespace
