// The Foscam CGI client against the camera peer: the query, the answers and their failures,
// detection, renaming and the on-screen display.
#include "Protocols/Foscam/FoscamCameraAPI.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"

#include <QTemporaryDir>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace daze;
using namespace daze::test;

namespace {

class FoscamCameraAPITest : public ::testing::Test
{
protected:
    void start(const QStringList &extra = {})
    {
        ASSERT_TRUE(m_peer.start(1, extra)) << m_peer.process().errorOutput().toStdString();
    }
    void SetUp() override { start(); }
    void TearDown() override
    {
        const Json state = m_peer.state(m_fetcher);
        EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
    }

    std::unique_ptr<FoscamCameraAPI> client(const QString &password = QStringLiteral("secret"),
                                            PortProbe probe = defaultPortProbe())
    {
        return std::make_unique<FoscamCameraAPI>(QStringLiteral("127.0.0.1"), m_peer.port(),
                                                 QStringLiteral("admin"), password, m_fetcher,
                                                 std::move(probe));
    }
    void control(const char *settings) { m_peer.control(m_fetcher, settings); }
    void reset() { control(R"({"reset": true})"); }
    QStringList commands() { return m_peer.commands(m_fetcher); }
    QStringList params(const std::string &command) { return m_peer.params(m_fetcher, command); }

    template<typename T>
    static CameraManagementError failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task), 30s);
        } catch (const CameraManagementError &error) {
            return error;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "unexpected failure: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the operation succeeded";
        throw std::logic_error("no failure");
    }

    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    FoscamCameraPeer m_peer;
};

const CameraManagementError kUnreachable = CameraManagementError::unreachable();

TEST_F(FoscamCameraAPITest, EncodesEveryCharacterThatCouldReshapeTheQuery)
{
    m_peer.process().stop();
    const QString password = QStringLiteral("a+b&usr=x#y%z c\u00E9");
    start({ QStringLiteral("--password"), password });
    auto api = client(password);
    const FoscamFields answer = runTask(api->command(
        QStringLiteral("setDevName"), { { QStringLiteral("devName"), QStringLiteral("1+1=2 & more") } }));
    EXPECT_EQ(answer.value(QStringLiteral("result")), QStringLiteral("0"));
    const Json state = m_peer.state(m_fetcher);
    const QString line = QString::fromStdString(state["log"][0].get<std::string>());
    EXPECT_EQ(line,
              QStringLiteral("GET /cgi-bin/CGIProxy.fcgi?cmd=setDevName&devName=1%2B1%3D2%20%26%20more"
                             "&usr=admin&pwd=a%2Bb%26usr%3Dx%23y%25z%20c%C3%A9 HTTP/1.1"));
    EXPECT_EQ(runTask(api->command(QStringLiteral("getDevInfo"))).value(QStringLiteral("devName")),
              QStringLiteral("1+1=2 & more"));
}

TEST_F(FoscamCameraAPITest, MapsEveryKindOfAnswerToItsFailure)
{
    const struct
    {
        const char *fault;
        CameraManagementError error;
    } rows[] = {
        { "result:-1",
          CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("getDevInfo: result -1")) },
        { "result:-3",
          CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("getDevInfo: result -3")) },
        { "result:-2", CameraManagementError::authenticationFailed(CameraVendor::foscam) },
        { "html", kUnreachable },
        { "nocgi", kUnreachable },
        { "noresult", kUnreachable },
        { "dtd", kUnreachable },
        { "huge", kUnreachable },
        { "cut", kUnreachable },
        { "status500", kUnreachable },
    };
    auto api = client();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        m_peer.control(m_fetcher, Json { { "faults", { { "getDevInfo", row.fault } } } });
        EXPECT_EQ(failureOf(api->command(QStringLiteral("getDevInfo"))), row.error);
    }
    control(R"({"faults": {}})");
    EXPECT_EQ(failureOf(client(QStringLiteral("wrong"))->command(QStringLiteral("getDevInfo"))),
              CameraManagementError::authenticationFailed(CameraVendor::foscam));
    const CameraManagementError error
        = failureOf(client(QStringLiteral("wrong"))->command(QStringLiteral("getDevInfo")));
    EXPECT_FALSE(error.userText().contains(QStringLiteral("wrong")));
}

TEST_F(FoscamCameraAPITest, ASilentCameraIsUnreachableOnceTheFetcherGivesUp)
{
    // The command's own 60 s only lengthens the wait for data; the fetcher's 8 s for the whole
    // exchange still ends it.
    control(R"({"faults": {"getDevInfo": "slow:20"}})");
    EXPECT_EQ(failureOf(client()->command(QStringLiteral("getDevInfo"))), kUnreachable);
}

TEST_F(FoscamCameraAPITest, AHostThatIsNoHostNameSendsNothing)
{
    for (const char *host : { "bad host", "127.0.0.1/cgi-bin?x=", "", "a\nb" }) {
        SCOPED_TRACE(host);
        FoscamCameraAPI api(QString::fromUtf8(host), m_peer.port(), QStringLiteral("admin"),
                            QStringLiteral("secret"), m_fetcher);
        EXPECT_EQ(failureOf(api.command(QStringLiteral("getDevInfo"))), kUnreachable);
    }
    EXPECT_TRUE(commands().isEmpty());
}

TEST_F(FoscamCameraAPITest, DetectsNameModelFirmwarePathsAndStreams)
{
    auto api = client();
    const FoscamFields ports = runTask(api->command(QStringLiteral("getPortInfo")));
    control(R"({"clearLog": true, "answers": {"getMainVideoStreamType": {"streamType": "1"},
        "getVideoStreamParam": {"resolution1": "7", "frameRate1": "25", "bitRate1": "2097152", "resolution0": "0"},
        "getSubVideoStreamType": {"streamType": "2"},
        "getSubVideoStreamParam": {"resolution2": "5", "frameRate2": "10", "bitRate2": "524288"}}})");
    const DetectedCamera detected = runTask(api->detect());
    DetectedCamera expected;
    expected.vendor = CameraVendor::foscam;
    expected.name = QStringLiteral("Porch");
    expected.model = QStringLiteral("FI9900P");
    expected.firmware = QStringLiteral("2.81.2.34");
    expected.apiPort = m_peer.port();
    expected.rtspPort = quint16(ports.value(QStringLiteral("rtspPort")).toUInt());
    expected.mainPath = QStringLiteral("videoMain");
    expected.subPath = QStringLiteral("videoSub");
    expected.streamSummary = QStringList { QStringLiteral("Main: 1080P \u00B7 25 fps \u00B7 2.0 Mbps"),
                                           QStringLiteral("Sub: 10 fps \u00B7 512 kbps") };
    EXPECT_EQ(detected, expected);
    EXPECT_EQ(commands(),
              QStringList({ "getDevInfo", "getPortInfo", "getVideoStreamParam", "getMainVideoStreamType",
                            "getSubVideoStreamParam", "getSubVideoStreamType" }));
}

TEST_F(FoscamCameraAPITest, OptionalDetectionStepsFailIntoMissingParts)
{
    auto api = client();
    // No sub-stream type: its parameters are read with type 0.
    control(R"({"faults": {"getSubVideoStreamType": "result:-1", "getVideoStreamParam": "html"},
                "answers": {"getSubVideoStreamParam": {"resolution0": "3", "frameRate0": "15", "bitRate0": "524288"}}})");
    DetectedCamera detected = runTask(api->detect());
    EXPECT_EQ(detected.streamSummary,
              QStringList({ QStringLiteral("Sub: 640*360 \u00B7 15 fps \u00B7 512 kbps") }));

    control(R"({"faults": {"getDevInfo": "result:-3"}})");
    EXPECT_EQ(failureOf(api->detect()),
              CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("getDevInfo: result -3")));
}

TEST_F(FoscamCameraAPITest, ProbesTheRTSPPortCandidatesOneAtATimeAPIPortLast)
{
    auto api = client();
    const FoscamFields ports = runTask(api->command(QStringLiteral("getPortInfo")));
    const quint16 rtsp = quint16(ports.value(QStringLiteral("rtspPort")).toUInt());
    const quint16 media = quint16(ports.value(QStringLiteral("mediaPort")).toUInt());
    const quint16 web = m_peer.port();

    // Against the peer's real listeners.
    EXPECT_EQ(runTask(api->detect()).rtspPort, rtsp);
    control(R"({"ports": {"rtspPort": "closed"}})");
    EXPECT_EQ(runTask(api->detect()).rtspPort, media);
    control(R"({"ports": {"rtspPort": "closed", "mediaPort": "closed"}})");
    EXPECT_EQ(runTask(api->detect()).rtspPort, web);

    // The order, and how many probes run at once, through a recording probe.
    const struct
    {
        const char *name;
        const char *ports;
        const char *fault;
        QList<quint16> open;
        QList<quint16> probed; // 0 stands for the RTSP listener, 1 for the media one, 2 for the API
        quint16 answer;
    } rows[] = {
        { "rtsp first", R"({"rtspPort": "open", "mediaPort": "open"})", nullptr, { 0, 1 }, { 0 }, 0 },
        { "then media", R"({"rtspPort": "open", "mediaPort": "open"})", nullptr, { 1 }, { 0, 1 }, 1 },
        { "nothing opens", R"({"rtspPort": "open", "mediaPort": "open"})", nullptr, {}, { 0, 1, 2 }, 2 },
        { "a port that is no number",
          R"({"rtspPort": "bad", "mediaPort": "open"})",
          nullptr,
          {},
          { 1, 2 },
          2 },
        { "no port information", R"({"rtspPort": "open", "mediaPort": "open"})", "result:-1", {}, { 2 }, 2 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        m_peer.control(
            m_fetcher,
            Json { { "ports", Json::parse(row.ports) },
                   { "faults", row.fault ? Json { { "getPortInfo", row.fault } } : Json::object() } });
        const QList<quint16> byIndex { rtsp, media, web };
        QList<quint16> open;
        for (const quint16 index : row.open)
            open << byIndex[index];
        auto probed = std::make_shared<QList<quint16>>();
        auto inFlight = std::make_shared<int>(0);
        auto most = std::make_shared<int>(0);
        PortProbe probe = [probed, inFlight, most, open](QString, quint16 port) -> QCoro::Task<bool> {
            return [](auto log, auto running, auto peak, QList<quint16> opened,
                      quint16 asked) -> QCoro::Task<bool> {
                log->append(asked);
                *peak = std::max(*peak, ++*running);
                co_await QCoro::sleepFor(5ms);
                --*running;
                co_return opened.contains(asked);
            }(probed, inFlight, most, open, port);
        };
        auto recorded = client(QStringLiteral("secret"), probe);
        EXPECT_EQ(runTask(recorded->detect()).rtspPort, byIndex[row.answer]);
        QList<quint16> expected;
        for (const quint16 index : row.probed)
            expected << byIndex[index];
        EXPECT_EQ(*probed, expected);
        EXPECT_EQ(*most, 1);
    }
}

TEST_F(FoscamCameraAPITest, RenameIsVerifiedByReadingTheNameBack)
{
    auto api = client();
    runTask(api->rename(QStringLiteral("Front door")));
    EXPECT_EQ(params("setDevName"), QStringList({ "devName=Front door" }));
    EXPECT_EQ(commands(), QStringList({ "setDevName", "getDevInfo" }));

    control(R"({"nameLimit": 4})");
    EXPECT_EQ(failureOf(api->rename(QStringLiteral("Back garden"))),
              CameraManagementError::verificationFailed(QStringLiteral("name is still \"Back\"")));

    control(R"({"faults": {"setDevName": "result:-1"}})");
    EXPECT_EQ(failureOf(api->rename(QStringLiteral("Gate"))),
              CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("setDevName: result -1")));
}

TEST_F(FoscamCameraAPITest, OverlayReadsTheSwitchesAndSwallowsEveryFailure)
{
    auto api = client();
    EXPECT_EQ(runTask(api->overlay()), (OverlaySettings { false, true }));
    control(R"({"answers": {"getOSDSetting": {"isEnableDevName": "1", "isEnableTimeStamp": "true"}}})");
    EXPECT_EQ(runTask(api->overlay()), (OverlaySettings { true, false }));
    for (const char *fault : { "result:-1", "result:-2", "html", "status500" }) {
        SCOPED_TRACE(fault);
        m_peer.control(m_fetcher, Json { { "faults", { { "getOSDSetting", fault } } } });
        EXPECT_EQ(runTask(api->overlay()), std::nullopt);
    }
}

TEST_F(FoscamCameraAPITest, SetOverlaySendsTheSwitchesAndKeepsTheRest)
{
    auto api = client();
    control(
        R"({"answers": {"getOSDSetting": {"dispPos": "3", "isEnableOSDMask": "0", "isEnableTempAndHumid": "1"}}})");
    runTask(api->setOverlay({ true, false }));
    EXPECT_EQ(
        params("setOSDSetting"),
        QStringList(
            { "isEnableTimeStamp=0&isEnableDevName=1&dispPos=3&isEnableOSDMask=0&isEnableTempAndHumid=1" }));
    EXPECT_EQ(runTask(api->overlay()), (OverlaySettings { true, false }));

    const struct
    {
        const char *name;
        const char *settings;
        CameraManagementError error;
    } rows[] = {
        { "refused first read", R"({"faults": {"getOSDSetting": "result:-3"}})",
          CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("getOSDSetting: result -3")) },
        { "refused write", R"({"faults": {"setOSDSetting": "result:-1"}})",
          CameraManagementError::rejected(CameraVendor::foscam, QStringLiteral("setOSDSetting: result -1")) },
        { "read-back fails", R"({"faults": {"getOSDSetting": {"kind": "result:-1", "skip": 1}}})",
          CameraManagementError::verificationFailed(QStringLiteral("the on-screen display is unchanged")) },
        { "write not kept", R"({"keepOSD": true})",
          CameraManagementError::verificationFailed(QStringLiteral("the on-screen display is unchanged")) },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        control(row.settings);
        EXPECT_EQ(failureOf(api->setOverlay({ true, true })), row.error);
    }
}

} // namespace
