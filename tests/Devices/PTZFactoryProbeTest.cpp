// The PTZ driver factory, the capability probe and the direct-talk route search over real
// sockets: Foscam cameras (one on 127.0.0.2, named by a Foscam NVR on 127.0.0.1), the NVR, a
// Reolink device and an ONVIF camera, each its own simulator.
#include "Devices/FoscamNVRPTZ.h"
#include "Devices/FoscamPTZ.h"
#include "Devices/ONVIFPTZ.h"
#include "Devices/PTZ.h"
#include "Devices/ReolinkPTZ.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/NVR/NVRControlSession.h"
#include "Protocols/ONVIF/ONVIFError.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "support/ONVIFSimulator.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;
using namespace Qt::StringLiterals;

namespace {

// Listens on an ephemeral loopback port only long enough to learn its number; the server closes
// when it leaves scope, so connections to the returned port are refused.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Each config gets a fresh random id, so several cameras on one host and port still key separate
// entries in the password and result maps.
CameraConfig camera(const QString &host, quint16 port, const QString &username, CameraTransport transport)
{
    CameraConfig config;
    config.id = QUuid::createUuid();
    config.name = u"Camera"_s;
    config.host = host;
    config.port = port;
    config.username = username;
    config.transport = std::move(transport);
    return config;
}

// Runs the task to its end, bounded at 60 seconds, and hands back whatever it threw; a null
// pointer means it finished normally.
template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), 60s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// True only when the captured failure is an E or derives from one; a null pointer or any other
// exception gives false, so an unexpected success also fails the expectation.
template<typename E>
bool fails(const std::exception_ptr &failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const E &) {
        return true;
    } catch (...) { }
    return false;
}

class PTZFactoryProbeTest : public ::testing::Test
{
protected:
    // Both Reolink ports and the ONVIF search list point at the closed port, so any probe a test
    // does not redirect to a live peer finds nothing, and the driver chosen shows which peer
    // answered.
    PTZServices services()
    {
        PTZServices s;
        s.fetcher = &m_fetcher;
        s.management.trust = &m_trust;
        s.management.ports.foscam = {};
        s.management.ports.reolinkHTTP = m_closed;
        s.management.ports.reolinkHTTPS = m_closed;
        s.onvifSearchPorts = QList<quint16> { m_closed };
        // The callback holds its own copy of the shared counter, so every copy of these services
        // bumps the one count the fixture reads through m_prepared.
        s.prepareDirectTalk = [counter = m_prepared] { ++*counter; };
        return s;
    }
    // A Foscam camera listening on `host`; accounts beyond admin/secret by "accounts".
    std::unique_ptr<FoscamCameraPeer> foscam(const QString &host = u"127.0.0.1"_s)
    {
        auto peer = std::make_unique<FoscamCameraPeer>();
        // On a failed start the expectation prints the peer's stderr; the peer is returned either
        // way.
        EXPECT_TRUE(peer->start(1, { u"--host"_s, host })) << peer->process().errorOutput().toStdString();
        return peer;
    }
    // Reads the commands the camera has logged, through the same fetcher the services hand to the
    // drivers.
    QStringList commands(FoscamCameraPeer &peer) { return peer.commands(m_fetcher); }

    // Members initialise in declaration order: the trust file lives in m_dir and m_fetcher takes
    // m_trust, so these lines must keep this order.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(u"trust.conf"_s) };
    URLSessionFetcher m_fetcher { m_trust };
    // One closed port per test, shared by every slot services() points at it.
    const quint16 m_closed = closedPort();
    std::shared_ptr<int> m_prepared = std::make_shared<int>(0);
};

// ---- the factory ----

TEST_F(PTZFactoryProbeTest, ADirectCameraWithAnONVIFPortGetsONVIFOnly)
{
    auto cam = foscam();
    CameraConfig config = camera(u"127.0.0.1"_s, cam->port(), u"admin"_s, DirectRTSP {});
    // Setting onvifPort alone sends the factory to ONVIF: with that port closed, connect fails
    // with an ONVIFError and the Foscam camera on the config's own port receives no command.
    config.onvifPort = m_closed;
    EXPECT_TRUE(fails<ONVIFError>(failureOf(PTZ::connect(config, u"secret"_s, services()))));
    EXPECT_TRUE(commands(*cam).isEmpty());

    ONVIFSimulator onvif;
    ASSERT_TRUE(onvif.start());
    // Pointing onvifPort at the simulator, with the simulator's own login, yields an ONVIF driver.
    config.onvifPort = onvif.ports.first();
    config.username = ONVIFSimulator::user;
    auto driver = runTask(PTZ::connect(config, ONVIFSimulator::password, services()), 60s);
    EXPECT_TRUE(dynamic_cast<ONVIFPTZ *>(driver.get()));
    runTask(driver->close());
    onvif.expectNoFailedChecks();
}

TEST_F(PTZFactoryProbeTest, ADirectCameraGetsTheDriverOfTheVendorThatAnswers_ElseONVIF)
{
    auto cam = foscam();
    // The camera's port is the vendor probe's hint: the Foscam CGI answers there.
    CameraConfig config = camera(u"127.0.0.1"_s, cam->port(), u"admin"_s, DirectRTSP {});
    // The Foscam camera on the config's port answers, so the Foscam driver is chosen and reports
    // pan and tilt.
    auto driver = runTask(PTZ::connect(config, u"secret"_s, services()), 60s);
    ASSERT_TRUE(dynamic_cast<FoscamPTZ *>(driver.get()));
    EXPECT_EQ(runTask(driver->features()).panTilt, true);

    ReolinkPeer reolink;
    ASSERT_TRUE(reolink.start());
    // Scripts the Reolink peer's device information so it answers as a Reolink device.
    reolink.control(m_fetcher, Json::parse(R"({"scenario": {"DevInfo": {"name": "R"}}})"));
    PTZServices withReolink = services();
    withReolink.management.ports.reolinkHTTP = reolink.port();
    // Moving the config's port to the closed one silences the Foscam hint, so only the Reolink
    // peer on reolinkHTTP answers; the direct camera's driver reports channel 0.
    config.port = m_closed;
    config.transport = DirectRTSP { u"h264Preview_01_main"_s, u"h264Preview_01_sub"_s };
    driver = runTask(PTZ::connect(config, u"secret"_s, withReolink), 60s);
    auto *reolinkDriver = dynamic_cast<ReolinkPTZ *>(driver.get());
    ASSERT_TRUE(reolinkDriver);
    EXPECT_EQ(reolinkDriver->channel(), 0);
    runTask(driver->close());

    // Nothing answers: the ONVIF search decides, and its failure is the result.
    EXPECT_TRUE(fails<ONVIFError>(failureOf(PTZ::connect(config, u"secret"_s, services()))));
    ONVIFSimulator onvif;
    ASSERT_TRUE(onvif.start());
    PTZServices withONVIF = services();
    // The search tries its ports in list order: the closed one fails and the simulator's port
    // answers.
    withONVIF.onvifSearchPorts = QList<quint16> { m_closed, onvif.ports.first() };
    config.username = ONVIFSimulator::user;
    driver = runTask(PTZ::connect(config, ONVIFSimulator::password, withONVIF), 60s);
    EXPECT_TRUE(dynamic_cast<ONVIFPTZ *>(driver.get()));
}

TEST_F(PTZFactoryProbeTest, RecorderChannelsGetTheirRecordersDrivers)
{
    // An NVR peer told to refuse the control login makes connect end in the control session's
    // error.
    FoscamNVRPeer nvr({ u"refuse-login:-3@CTRL"_s });
    const CameraConfig channel = camera(u"127.0.0.1"_s, nvr.port(), u"admin"_s, NVRChannelIndex { 4 });
    EXPECT_TRUE(
        fails<NVRControlSession::ControlError>(failureOf(PTZ::connect(channel, u"secret"_s, services()))));

    FoscamNVRPeer working;
    // A recorder channel index leads to the Foscam NVR driver, which keeps the configured channel
    // number.
    auto driver
        = runTask(PTZ::connect(camera(u"127.0.0.1"_s, working.port(), u"admin"_s, NVRChannelIndex { 4 }),
                               u"secret"_s, services()),
                  60s);
    auto *nvrDriver = dynamic_cast<FoscamNVRPTZ *>(driver.get());
    ASSERT_TRUE(nvrDriver);
    EXPECT_EQ(nvrDriver->channel(), 4);
    runTask(driver->close());

    ReolinkPeer reolink;
    ASSERT_TRUE(reolink.start());
    PTZServices withReolink = services();
    withReolink.management.ports.reolinkHTTP = reolink.port();
    ReolinkNVRChannel three;
    three.channel = 3;
    // The Reolink channel is reached through the reolinkHTTP port in services; the test listens on
    // nothing at the config's port 554.
    driver = runTask(PTZ::connect(camera(u"127.0.0.1"_s, 554, u"admin"_s, three), u"secret"_s, withReolink),
                     60s);
    auto *reolinkDriver = dynamic_cast<ReolinkPTZ *>(driver.get());
    ASSERT_TRUE(reolinkDriver);
    EXPECT_EQ(reolinkDriver->channel(), 3);
    runTask(driver->close());
    // The same channel with a wrong password fails to connect with a management error.
    EXPECT_TRUE(fails<CameraManagementError>(
        failureOf(PTZ::connect(camera(u"127.0.0.1"_s, 554, u"admin"_s, three), u"wrong"_s, withReolink))));
    // Confirms the working NVR saw no protocol violations across its session.
    working.expectNoViolations();
}

// ---- the route search ----

TEST(PTZRouteRules, OnlyAddressesOnTheRecordersOwnNetworkReceiveItsLogin)
{
    // One case for mayReceiveRecorderLogin: the camera's address from the recorder, the recorder's
    // configured host, and the address the recorder's connection reached.
    struct Row
    {
        const char *camera;
        const char *recorderHost;
        const char *recorderPeer; // the address its connection reached; "" none
        bool allowed;
    };
    const Row rows[] = {
        // A recorder on the local network: private, unique-local and link-local cameras.
        { "10.1.2.3", "192.168.1.5", "192.168.1.5", true },
        { "172.16.0.9", "192.168.1.5", "", true },
        { "172.31.255.1", "10.0.0.2", "", true },
        { "192.168.1.20", "169.254.9.9", "", true },
        { "169.254.3.4", "fd00::2", "", true },
        { "fd12::5", "192.168.1.5", "", true },
        { "fe80::1", "192.168.1.5", "", true },
        { "172.32.0.1", "192.168.1.5", "", false },
        { "8.8.8.8", "192.168.1.5", "", false },
        { "203.0.113.7", "192.168.1.5", "", false },
        { "2001:db8::1", "192.168.1.5", "", false },
        { "fe80::1%eth0", "192.168.1.5", "", false },
        { "camera.local", "192.168.1.5", "", false },
        { "", "192.168.1.5", "", false },
        // Loopback only from a recorder on loopback, and a recorder on loopback (a tunnel, say)
        // reports a site that need not be this one.
        { "127.0.0.2", "127.0.0.1", "", true },
        { "::1", "127.0.0.1", "", true },
        { "127.0.0.2", "192.168.1.5", "", false },
        { "10.1.2.3", "127.0.0.1", "", false },
        // A recorder at a remote site, reached over a public address: its site's addresses are
        // other devices here.
        { "192.168.1.20", "198.51.100.4", "198.51.100.4", false },
        { "fe80::1", "2001:db8::7", "", false },
        { "127.0.0.2", "198.51.100.4", "", false },
        // Behind a name: the address its connection reached decides.
        { "192.168.1.20", "nvr.example.com", "198.51.100.4", false },
        { "192.168.1.20", "nvr.lan", "192.168.1.5", true },
        { "192.168.1.20", "nvr.lan", "::ffff:192.168.1.5", true },
        { "127.0.0.2", "localhost", "127.0.0.1", true },
        { "192.168.1.20", "nvr.lan", "", false },
        // The literal host is the recorder's address, whatever a connection reached.
        { "192.168.1.20", "198.51.100.4", "192.168.1.5", false },
    };
    for (const Row &row : rows) {
        // An empty recorderPeer becomes a null QHostAddress, meaning no connection address is
        // known.
        const QHostAddress peer
            = *row.recorderPeer ? QHostAddress(QString::fromLatin1(row.recorderPeer)) : QHostAddress();
        EXPECT_EQ(PTZ::mayReceiveRecorderLogin(QString::fromLatin1(row.camera),
                                               QString::fromLatin1(row.recorderHost), peer),
                  row.allowed)
            << row.camera << " from " << row.recorderHost << " at " << row.recorderPeer;
    }

    // Without an httpPort field the route uses port 88, but a present field that is empty,
    // non-numeric, beyond 65535, negative or holds a space gives no port at all; "65536" is one
    // past the largest port.
    EXPECT_EQ(PTZ::routePort({}), quint16(88));
    EXPECT_EQ(PTZ::routePort({ { u"httpPort"_s, u"8088"_s } }), quint16(8088));
    for (const char *bad : { "", "x", "65536", "-1", "8 8" })
        EXPECT_EQ(PTZ::routePort({ { u"httpPort"_s, QString::fromLatin1(bad) } }), std::nullopt) << bad;
}

TEST_F(PTZFactoryProbeTest, TheRouteComesFromTheFirstLoginThatAnswers)
{
    auto cam = foscam(u"127.0.0.2"_s);
    cam->control(m_fetcher, R"({"accounts": {"cam": "campw", "viewer": "secret"},
                                "perLogin": {"admin": {"getAudioVolume": "empty"}}})");
    const QString port = QString::number(cam->port());
    // The recorder channel whose entry names the camera; its own login admin/secret is the second
    // route tried.
    const CameraConfig channel = camera(u"127.0.0.1"_s, 9000, u"admin"_s, NVRChannelIndex { 0 });
    const CameraConfig direct = camera(u"127.0.0.2"_s, 554, u"cam"_s, DirectRTSP {});
    const CameraConfig elsewhere = camera(u"127.0.0.3"_s, 554, u"cam"_s, DirectRTSP {});
    // Only the two direct cameras have passwords here; the channel's password is passed to
    // directTalkRoute on its own.
    const QHash<QUuid, QString> passwords { { direct.id, u"campw"_s }, { elsewhere.id, u"campw"_s } };
    // Shaped like a recorder's channel entry: online, the camera's address and web port, and a
    // user name.
    const QMap<QString, QString> entry { { u"status"_s, u"1"_s },
                                         { u"ipAddr"_s, u"127.0.0.2"_s },
                                         { u"httpPort"_s, port },
                                         { u"userName"_s, u"viewer"_s } };
    // The recorder's connection is given as loopback, which under the rules above lets a loopback
    // camera receive a login.
    const auto route = [&](QMap<QString, QString> fields, QList<CameraConfig> cameras) {
        return runTask(PTZ::directTalkRoute(fields, channel, u"secret"_s, cameras, passwords,
                                            QHostAddress::LocalHost, services()),
                       60s);
    };

    // 1: a directly configured camera at exactly that address.
    EXPECT_EQ(route(entry, { elsewhere, direct }),
              (DirectTalkRoute { u"127.0.0.2"_s, cam->port(), u"cam"_s, direct.id }));
    // 2 fails (no "volume" for admin), 3: the entry's user name with the recorder's password.
    EXPECT_EQ(route(entry, { elsewhere }),
              (DirectTalkRoute { u"127.0.0.2"_s, cam->port(), u"viewer"_s, channel.id }));
    // 2: the channel's own login.
    cam->control(m_fetcher, R"({"perLogin": {}})");
    EXPECT_EQ(route(entry, {}), (DirectTalkRoute { u"127.0.0.2"_s, cam->port(), u"admin"_s, channel.id }));
    // One getDevInfo per login tried: cam in the first search, admin then viewer in the second,
    // admin in the third, four in all.
    EXPECT_EQ(commands(*cam).count(u"getDevInfo"_s), 4);

    // No route: offline, no address, an unreadable or closed port, nobody answering, a public address.
    const auto with = [&entry](const QString &key, const QString &value) {
        QMap<QString, QString> changed = entry;
        if (value.isNull())
            changed.remove(key);
        else
            changed.insert(key, value);
        return changed;
    };
    EXPECT_EQ(route(with(u"status"_s, u"0"_s), {}), std::nullopt);
    EXPECT_EQ(route(with(u"ipAddr"_s, QString()), {}), std::nullopt);
    // An httpPort that does not parse yields no route; the default of 88 applies only when the
    // field is absent.
    EXPECT_EQ(route(with(u"httpPort"_s, u"http"_s), {}), std::nullopt);
    EXPECT_EQ(route(with(u"httpPort"_s, QString::number(m_closed)), {}), std::nullopt);
    // Even with an unknown entry user a route exists, because the channel's own admin login
    // answers since the admin fault was cleared above.
    EXPECT_EQ(route(with(u"userName"_s, u"nobody"_s), { elsewhere }).has_value(), true);
    // A getDevInfo fault fails every login, the direct camera's included, so no route remains.
    cam->control(m_fetcher, R"({"faults": {"getDevInfo": "result:-2"}})");
    EXPECT_EQ(route(entry, { direct }), std::nullopt);
    // Clearing the log lets the next checks count only what the public-address case sends, which
    // must be nothing.
    cam->control(m_fetcher, R"({"faults": {}, "clearLog": true})");
    EXPECT_EQ(route(with(u"ipAddr"_s, u"203.0.113.7"_s), {}), std::nullopt);
    EXPECT_TRUE(commands(*cam).isEmpty());
    EXPECT_TRUE(cam->state(m_fetcher)["violations"].empty());
}

// ---- the probe ----

TEST_F(PTZFactoryProbeTest, AnEmptyListOrMissingLoginsContactNobody)
{
    // With no cameras the probe returns an empty map.
    EXPECT_TRUE(runTask(PTZ::probe({}, {}, services())).isEmpty());
    FoscamNVRPeer nvr;
    auto cam = foscam();
    const CameraConfig first = camera(u"127.0.0.1"_s, nvr.port(), u"admin"_s, NVRChannelIndex { 0 });
    const CameraConfig second = camera(u"127.0.0.1"_s, nvr.port(), u"admin"_s, NVRChannelIndex { 1 });
    const CameraConfig noUser = camera(u"127.0.0.1"_s, cam->port(), QString(), DirectRTSP {});
    const CameraConfig noPassword = camera(u"127.0.0.1"_s, cam->port(), u"admin"_s, DirectRTSP {});
    // first and noPassword lack a password and noUser lacks a user; second has both, yet the
    // recorder still sees no connection.
    const QHash<QUuid, QString> passwords { { second.id, u"secret"_s }, { noUser.id, u"secret"_s } };
    EXPECT_TRUE(
        runTask(PTZ::probe({ first, second, noUser, noPassword }, passwords, services()), 60s).isEmpty());
    EXPECT_EQ(nvr.check(u"connections"_s), u"0"_s);
    EXPECT_TRUE(commands(*cam).isEmpty());
}

TEST_F(PTZFactoryProbeTest, AMixedSiteIsProbedOneDeviceAtATime)
{
    FoscamNVRPeer nvr;
    auto behind = foscam(u"127.0.0.2"_s);
    auto direct = foscam();
    ReolinkPeer reolink;
    ASSERT_TRUE(reolink.start());
    // Abilities for Reolink channels 0 to 2, each with a different PTZ type, channel 1 also
    // listing presets.
    reolink.control(m_fetcher, Json::parse(R"({"scenario": {"Ability": {"abilityChn": [
        {"ptzType": {"ver": 2}}, {"ptzType": {"ver": 0}, "ptzPreset": {"ver": 1}}, {"ptzType": {"ver": 1}}]}}})"));
    const QString behindPort = QString::number(behind->port());
    // Channel 0 names the camera on 127.0.0.2; channel 1 names one that is offline; channel 2's
    // entry carries a result code other than 0; channel 3's abilities cannot be read.
    const auto done = [&nvr](const QString &line) { return nvr.ask(line, u"DONE"_s, u"what"_s); };
    EXPECT_EQ(done(u"ipc 0 {\"status\": \"1\", \"ipAddr\": \"127.0.0.2\", \"httpPort\": \""_s + behindPort
                   + u"\"}"_s),
              u"ipc"_s);
    EXPECT_EQ(done(u"ipc 1 {\"status\": \"0\", \"ipAddr\": \"127.0.0.2\", \"httpPort\": \""_s + behindPort
                   + u"\"}"_s),
              u"ipc"_s);
    EXPECT_EQ(done(u"ipc-result 2 -1"_s), u"ipc-result"_s);
    // ptz-channel lines script a channel's PTZ answers: channel 1 reports neither pan/tilt nor
    // zoom support, and channel 3's ability query fails.
    EXPECT_EQ(nvr.ask(u"ptz-channel 1 ptSupport=0 zoomSupport=0 nvrInfraResult=-1"_s, u"DONE"_s, u"what"_s),
              u"ptz-channel"_s);
    EXPECT_EQ(nvr.ask(u"ptz-channel 3 abilityResult=-1 nvrInfraResult=-1"_s, u"DONE"_s, u"what"_s),
              u"ptz-channel"_s);
    // The direct camera reports no pan, tilt or zoom flags.
    direct->control(m_fetcher, R"({"ptz": {"ptFlag": "0", "zoomFlag": "0"}})");

    QList<CameraConfig> cameras;
    // cameras[0] to [3] are Foscam NVR channels 0 to 3, and cameras[4] to [7] are Reolink channels
    // 0, 1, 2 and 5, in that order.
    for (int index : { 0, 1, 2, 3 })
        cameras << camera(u"127.0.0.1"_s, nvr.port(), u"admin"_s, NVRChannelIndex { index });
    for (int channel : { 0, 1, 2, 5 }) {
        ReolinkNVRChannel reolinkChannel;
        reolinkChannel.channel = channel;
        cameras << camera(u"127.0.0.1"_s, 554, u"admin"_s, reolinkChannel);
    }
    const CameraConfig foscamDirect = camera(u"127.0.0.1"_s, direct->port(), u"admin"_s, DirectRTSP {});
    cameras << foscamDirect;
    QHash<QUuid, QString> passwords;
    for (const CameraConfig &config : std::as_const(cameras))
        passwords.insert(config.id, u"secret"_s);

    PTZServices s = services();
    s.management.ports.reolinkHTTP = reolink.port();
    // A longer bound than the other calls, since the devices are probed one at a time.
    const QHash<QUuid, PTZFeatures> result = runTask(PTZ::probe(cameras, passwords, s), 120s);

    // Foscam NVR: channel 0 with its route (and talk), channel 2 without an entry; channel 1
    // offers nothing and channel 3 could not be read.
    PTZFeatures routed {
        true,  true, false, true,
        false, true, true,  DirectTalkRoute { u"127.0.0.2"_s, behind->port(), u"admin"_s, cameras[0].id }
    };
    EXPECT_EQ(result.value(cameras[0].id), routed);
    // Channel 2 still gets features, but no route.
    EXPECT_EQ(result.value(cameras[2].id),
              (PTZFeatures { true, true, false, true, false, true, false, std::nullopt }));
    EXPECT_FALSE(result.contains(cameras[1].id));
    EXPECT_FALSE(result.contains(cameras[3].id));
    // Reolink NVR: channel 1 offers presets only and channel 5 is not listed.
    EXPECT_EQ(result.value(cameras[4].id).panTilt, true);
    EXPECT_FALSE(result.contains(cameras[5].id));
    EXPECT_EQ(result.value(cameras[6].id),
              (PTZFeatures { false, true, true, false, false, false, false, std::nullopt }));
    EXPECT_FALSE(result.contains(cameras[7].id));
    // The direct Foscam camera keeps its talk.
    EXPECT_EQ(result.value(foscamDirect.id),
              (PTZFeatures { false, false, false, false, false, true, true, std::nullopt }));
    // Five entries: Foscam channels 0 and 2, Reolink channels 0 and 2, and the direct camera.
    EXPECT_EQ(result.size(), 5);
    // The warm-up started for the route and for the direct camera's talk.
    EXPECT_EQ(*m_prepared, 2);

    // One session for the whole NVR, closed by now; one sign-in for the probe and one for the
    // ability query of the Reolink NVR.
    EXPECT_EQ(nvr.ask(u"sessions"_s, u"SESSIONS"_s, u"total"_s), u"1"_s);
    // Polled, so a close still in flight when the probe returns does not fail the check.
    EXPECT_TRUE(waitUntil([&] { return nvr.ask(u"sessions"_s, u"SESSIONS"_s, u"open"_s) == u"0"_s; }));
    // (The direct camera's vendor probe knocks at the same Reolink port afterwards: the last two.)
    EXPECT_EQ(reolink.commands(m_fetcher),
              (QStringList { u"Login"_s, u"Logout"_s, u"Login"_s, u"GetAbility"_s, u"Logout"_s, u"Login"_s,
                             u"Logout"_s }));
    // Every Reolink Login was matched by a Logout.
    EXPECT_EQ(reolink.state(m_fetcher)["openSessions"], 0);
    nvr.expectNoViolations();
}

TEST_F(PTZFactoryProbeTest, ARecorderBehindANameIsJudgedByTheAddressItsSessionReached)
{
    FoscamNVRPeer nvr;
    auto behind = foscam(u"127.0.0.2"_s);
    EXPECT_EQ(nvr.ask(u"ipc 0 {\"status\": \"1\", \"ipAddr\": \"127.0.0.2\", \"httpPort\": \""_s
                          + QString::number(behind->port()) + u"\"}"_s,
                      u"DONE"_s, u"what"_s),
              u"ipc"_s);
    // "localhost" is no address: the session's connection reached loopback, so a camera on
    // loopback is on the recorder's own network.
    const CameraConfig channel = camera(u"localhost"_s, nvr.port(), u"admin"_s, NVRChannelIndex { 0 });
    // The route appears only if the loopback address the session reached counts as the recorder's
    // own network.
    const QHash<QUuid, PTZFeatures> result
        = runTask(PTZ::probe({ channel }, { { channel.id, u"secret"_s } }, services()), 60s);
    EXPECT_EQ(result.value(channel.id).directTalk,
              (DirectTalkRoute { u"127.0.0.2"_s, behind->port(), u"admin"_s, channel.id }));
    nvr.expectNoViolations();
}

} // namespace
