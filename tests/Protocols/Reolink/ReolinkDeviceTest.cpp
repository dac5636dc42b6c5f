// Detection, NVR channel discovery, names and the on-screen display of the Reolink HTTP API,
// against the device peer.
#include "Protocols/Reolink/ReolinkPeer.h"

#include <ostream>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace daze {
// Lets GoogleTest print a DetectedCamera when an expectation fails. It is defined in namespace
// daze so that argument-dependent lookup finds it. An absent channel count or second lens prints
// as "-".
void PrintTo(const DetectedCamera &camera, std::ostream *os)
{
    *os << "{name=" << camera.name.toStdString() << " model=" << camera.model.toStdString()
        << " firmware=" << camera.firmware.toStdString() << " api=" << camera.apiPort
        << " rtsp=" << camera.rtspPort << " main=" << camera.mainPath.toStdString()
        << " sub=" << camera.subPath.toStdString() << " summary=["
        << camera.streamSummary.join(QStringLiteral(" | ")).toStdString()
        << "] channels=" << (camera.nvrChannelCount ? std::to_string(*camera.nvrChannelCount) : "-")
        << " second="
        << (camera.secondLens
                ? (camera.secondLens->mainPath + u',' + camera.secondLens->subPath).toStdString()
                : "-")
        << " rtspDisabled=" << camera.rtspDisabled << "}";
}

// Printer for one discovered NVR channel, found the same way as the one above.
void PrintTo(const ReolinkNVRDiscovery::Channel &channel, std::ostream *os)
{
    *os << "{" << channel.index << " " << channel.name.toStdString() << " uid=" << channel.uid.toStdString()
        << " online=" << channel.online << " " << channel.mainCodec.toStdString() << "/"
        << channel.subCodec.toStdString() << " ["
        << channel.streamSummary.join(QStringLiteral(" | ")).toStdString() << "]}";
}
} // namespace daze

namespace {

using ReolinkDeviceTest = ReolinkPeerTest;

// Separator between the parts of a stream summary line: space, middle dot, space.
const QString kDot = QStringLiteral(" \u00B7 ");

// The detection expected by default: a Reolink camera named "Yard" on RTSP port 554. The API port
// is left for the caller to fill in.
DetectedCamera camera(const char *main, const char *sub, QStringList summary = {}, quint16 rtsp = 554)
{
    DetectedCamera detected;
    detected.vendor = CameraVendor::reolink;
    detected.name = QStringLiteral("Yard");
    detected.model = QStringLiteral("RLC-810A");
    detected.firmware = QStringLiteral("v3.1");
    detected.rtspPort = rtsp;
    detected.mainPath = QString::fromLatin1(main);
    detected.subPath = QString::fromLatin1(sub);
    detected.streamSummary = std::move(summary);
    return detected;
}

struct DetectionRow
{
    // Shown through SCOPED_TRACE, so a failure names its row.
    const char *name;
    const char *scenario;
    QStringList commands; // between Login and Logout
    std::function<void(DetectedCamera &)> expect; // changes to camera("h264Preview_01_main", …)
};

} // namespace

TEST_P(ReolinkDeviceTest, DetectionDescribesCamerasAndNVRs)
{
    // Cameras are also asked for their encoding, while NVRs stop after the port request.
    const QStringList cameraCommands = { "GetDevInfo", "GetNetPort", "GetEnc" };
    const QStringList nvrCommands = { "GetDevInfo", "GetNetPort" };
    const DetectionRow rows[] = {
        { "camera with every stream part",
          R"({"DevInfo": {"type": "IPC", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": 1},
              "NetPort": {"rtspPort": 8554, "rtspEnable": 1},
              "Enc": {"0": {"mainStream": {"size": "3840*2160", "vType": "h264", "frameRate": 25, "bitRate": 6144},
                            "subStream": {"frameRate": 15.0, "bitRate": 512}}}})",
          cameraCommands,
          [&](DetectedCamera &c) {
              // Traced: the port comes from NetPort. The main line lists size, codec, frame rate
              // and bit rate in that order. The sub stream has no vType, so its line has no codec,
              // and 15.0 prints as "15 fps".
              c.rtspPort = 8554;
              c.streamSummary = { QStringLiteral("Main: 3840*2160") + kDot + "h264" + kDot + "25 fps" + kDot
                                      + "6144 kbps",
                                  QStringLiteral("Sub: 15 fps") + kDot + "512 kbps" };
          } },
        { "H265 in capitals, bit rate alone, RTSP switched off",
          R"({"DevInfo": {"type": "IPC", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1"},
              "NetPort": {"rtspPort": 70000, "rtspEnable": 0},
              "Enc": {"0": {"mainStream": {"vType": "H265"}, "subStream": {"bitRate": 1024, "vType": 5}}}})",
          cameraCommands,
          [](DetectedCamera &c) {
              // "H265" selects the h265 main path in lower case, while the summary keeps the
              // device's spelling. Port 70000 is out of range, so 554 stays. rtspEnable 0 marks
              // RTSP as switched off. The numeric vType 5 on the sub stream is ignored.
              c.mainPath = QStringLiteral("h265Preview_01_main");
              c.streamSummary = { QStringLiteral("Main: H265"), QStringLiteral("Sub: 1024 kbps") };
              c.rtspDisabled = true;
          } },
        { "port -1, a stream object without known keys",
          R"({"DevInfo": {"type": "Doorbell", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": 2},
              "NetPort": {"rtspPort": -1}, "Enc": {"0": {"mainStream": {"other": 1}, "subStream": []}}})",
          cameraCommands, [](DetectedCamera &) {} },
        { "port 0 is not a port", R"({"DevInfo": {"name": "Yard", "model": "RLC-810A", "firmVer": "v3.1"},
              "NetPort": {"rtspPort": 0, "rtspEnable": "0"}})",
          cameraCommands, [](DetectedCamera &) {} },
        { "failed GetNetPort and GetEnc",
          R"({"DevInfo": {"type": "ipc", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": 1}})",
          cameraCommands, [](DetectedCamera &) {} },
        { "two lenses without a type",
          R"({"DevInfo": {"name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": 2.0},
              "NetPort": {"rtspPort": 554},
              "Enc": {"0": {"mainStream": {"vType": "h265", "frameRate": 20}, "subStream": {"vType": "h264"}},
                      "1": {"mainStream": {"size": "1920*1080"}}}})",
          { "GetDevInfo", "GetNetPort", "GetEnc", "GetEnc" },
          [&](DetectedCamera &c) {
              c.mainPath = QStringLiteral("h265Preview_01_main");
              c.secondLens = LensStreams { QStringLiteral("h264Preview_02_main"),
                                           QStringLiteral("h264Preview_02_sub") };
              c.streamSummary
                  = { QStringLiteral("Lens 1 main: h265") + kDot + "20 fps",
                      QStringLiteral("Lens 1 sub: h264"), QStringLiteral("Lens 2 main: 1920*1080"),
                      QStringLiteral("Both lenses are shown side by side, as one picture.") };
          } },
        { "NVR in lower case",
          R"({"DevInfo": {"type": "nvr", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": 16},
              "NetPort": {"rtspPort": 1554, "rtspEnable": 0}, "Enc": {"0": {"mainStream": {"vType": "h265"}}}})",
          nvrCommands,
          [](DetectedCamera &c) {
              // A lower-case "nvr" has no stream paths and takes its channel count from
              // channelNum. GetEnc is not sent, though the scenario has an Enc answer. rtspEnable
              // 0 leaves rtspDisabled false.
              c.mainPath.clear();
              c.subPath.clear();
              c.rtspPort = 1554;
              c.nvrChannelCount = 16;
          } },
        { "NVR without channelNum and with odd members",
          R"({"DevInfo": {"type": "NVR", "name": "Yard", "model": "RLC-810A", "firmVer": "v3.1", "channelNum": "16"},
              "NetPort": []})",
          nvrCommands,
          [](DetectedCamera &c) {
              // A text channelNum gives no count. A NetPort that is an array leaves port 554.
              c.mainPath.clear();
              c.subPath.clear();
          } },
    };
    // One client serves every row; each row loads its own scenario.
    auto api = client();
    for (const DetectionRow &row : rows) {
        SCOPED_TRACE(row.name);
        device(row.scenario);
        DetectedCamera expected = camera("h264Preview_01_main", "h264Preview_01_sub");
        expected.apiPort = m_peer.port();
        // Each row edits the shared baseline into its own expectation.
        row.expect(expected);
        EXPECT_EQ(runTask(api->detect()), expected);
        EXPECT_EQ(commands(), QStringList { "Login" } + row.commands + QStringList { "Logout" });
        // Encoding is read only for channels 0 and 1.
        for (const QString &param : params("GetEnc"))
            EXPECT_TRUE(param == QLatin1String(R"({"channel":0})")
                        || param == QLatin1String(R"({"channel":1})"));
    }

    // Only GetDevInfo's failure ends a detection.
    device(R"({"NetPort": {"rtspPort": 554}})");
    // Here GetDevInfo is refused. Unlike the port and encoding reads above, its failure ends the
    // detection with the device's error text.
    EXPECT_EQ(
        failureOf<CameraManagementError>(api->detect()),
        CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("GetDevInfo: not support")));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetDevInfo", "Logout" }));
}

TEST_P(ReolinkDeviceTest, DiscoveryListsTheNVRChannelsInTheDeviceOrder)
{
    // Traced: the entry without a channel number and the one with the text "3" are dropped. The
    // numeric name 7 becomes empty. Text online "1" counts as offline. GetEnc:5 answers with a
    // non-object, so Shed gets no summary.
    device(R"({"DevInfo": {"type": "NVR", "name": "Recorder", "model": "RLN16-410", "firmVer": "v3.3"},
        "NetPort": {"rtspPort": 1554, "mediaPort": 0},
        "status": [
            {"channel": 2, "online": 1, "name": "Gate", "uid": "95270000ABCD"},
            {"online": 1, "name": "no number"},
            {"channel": "3", "online": 1, "name": "text number"},
            {"channel": 0, "online": 0, "name": "Porch"},
            {"channel": 1, "online": 1, "name": 7},
            {"channel": 4, "online": "1", "name": "Garage"},
            {"channel": 5, "online": 1, "name": "Shed"}],
        "Enc": {"2": {"mainStream": {"size": "2560*1440", "vType": "h265", "frameRate": 20, "bitRate": 4096},
                      "subStream": {"frameRate": 15}},
                "1": {"mainStream": {"size": "1920*1080"}}},
        "answers": {"GetEnc:5": {"Enc": "none"}}})");
    auto api = client();
    const ReolinkNVRDiscovery discovery = runTask(api->discoverNVR());
    EXPECT_EQ(discovery.name, QStringLiteral("Recorder"));
    EXPECT_EQ(discovery.model, QStringLiteral("RLN16-410"));
    EXPECT_EQ(discovery.firmware, QStringLiteral("v3.3"));
    EXPECT_EQ(discovery.apiPort, m_peer.port());
    EXPECT_EQ(discovery.rtspPort, 1554);
    // mediaPort 0 is not accepted, so 9000 is used.
    EXPECT_EQ(discovery.mediaPort, 9000);

    using Channel = ReolinkNVRDiscovery::Channel;
    const auto channel = [](qint64 index, const char *name, const char *uid, bool online) {
        Channel c;
        c.index = index;
        c.name = QString::fromUtf8(name);
        c.uid = QString::fromUtf8(uid);
        c.online = online;
        return c;
    };
    // Only the main codec is set here; the sub codec keeps the Channel default.
    Channel gate = channel(2, "Gate", "95270000ABCD", true);
    gate.mainCodec = QStringLiteral("h265");
    // Discovery summaries name h264 when no vType is given, as the sub line here and channel 1's
    // main line show.
    gate.streamSummary = { QStringLiteral("Main: 2560*1440") + kDot + "h265" + kDot + "20 fps",
                           QStringLiteral("Sub: h264") + kDot + "15 fps" };
    Channel unnamed = channel(1, "", "", true);
    unnamed.streamSummary = { QStringLiteral("Main: 1920*1080") + kDot + "h264" };
    // Channels keep the status list's order, offline ones included.
    const QList<Channel> expected = { gate, channel(0, "Porch", "", false), unnamed,
                                      channel(4, "Garage", "", false), channel(5, "Shed", "", true) };
    EXPECT_EQ(discovery.channels, expected);
    // GetEnc one at a time, for online channels only.
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetDevInfo", "GetChannelstatus", "GetNetPort", "GetEnc", "GetEnc",
                            "GetEnc", "Logout" }));
    // GetEnc goes to each online channel in list order, one request at a time.
    EXPECT_EQ(params("GetEnc"), QStringList({ R"({"channel":2})", R"({"channel":1})", R"({"channel":5})" }));
}

TEST_P(ReolinkDeviceTest, DiscoveryEdgeCases)
{
    auto api = client();

    // A camera is refused after one GetDevInfo.
    device(R"({"DevInfo": {"type": "IPC", "name": "Yard"}, "status": []})");
    // A device typed as a camera is refused after one GetDevInfo.
    EXPECT_EQ(failureOf<CameraManagementError>(api->discoverNVR()), CameraManagementError::notAnNVR());
    EXPECT_EQ(commands(), QStringList({ "Login", "GetDevInfo", "Logout" }));
    // A missing type is also not an NVR.
    device(R"({"DevInfo": {"name": "Yard"}})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->discoverNVR()), CameraManagementError::notAnNVR());

    // No status list, no port list: an NVR without channels on the default ports.
    device(R"({"DevInfo": {"type": "NVR"}, "answers": {"GetChannelstatus": {"count": 0}}})");
    // A status answer without a "status" list gives no channels. A missing NetPort gives 554 and
    // 9000.
    ReolinkNVRDiscovery discovery = runTask(api->discoverNVR());
    EXPECT_TRUE(discovery.channels.isEmpty());
    EXPECT_EQ(discovery.rtspPort, 554);
    EXPECT_EQ(discovery.mediaPort, 9000);

    // Out-of-range ports; a status list holding something else than objects reads as empty.
    device(R"({"DevInfo": {"type": "NVR"}, "NetPort": {"rtspPort": 65535, "mediaPort": 70000},
        "status": [{"channel": 0, "online": 1}, 5]})");
    // 65535 is a valid RTSP port, while 70000 falls back to 9000. The number 5 in the status list
    // empties the whole list, so no GetEnc is sent.
    discovery = runTask(api->discoverNVR());
    EXPECT_EQ(discovery.rtspPort, 65535);
    EXPECT_EQ(discovery.mediaPort, 9000);
    EXPECT_TRUE(discovery.channels.isEmpty());
    EXPECT_EQ(commands(), QStringList({ "Login", "GetDevInfo", "GetChannelstatus", "GetNetPort", "Logout" }));

    // A failed GetChannelstatus ends the discovery.
    device(R"({"DevInfo": {"type": "NVR"}})");
    // Here GetChannelstatus is refused, and that error, unlike a failed port read, reaches the
    // caller.
    EXPECT_EQ(failureOf<CameraManagementError>(api->discoverNVR()),
              CameraManagementError::rejected(CameraVendor::reolink,
                                              QStringLiteral("GetChannelstatus: not support")));
    // No operation stays counted after the failure.
    EXPECT_EQ(api->activeOperations(), 0);
}

TEST_P(ReolinkDeviceTest, AChannelRenameSendsTheOverlayBackWithEveryKeyAndReadsTheNameBack)
{
    // Keys in the device's order, numbers the platform would round or widen, and a key the
    // client knows nothing of.
    device(
        R"({"Osd": {"3": {"bgcolor": 0, "channel": 3, "osdChannel": {"enable": 0, "name": "Old", "pos": "Lower Right"},
        "osdTime": {"enable": 1, "pos": "Top Center"}, "watermark": 1.25, "serial": 12345678901234567890,
        "big": -9007199254740993}},
        "status": [{"channel": 2, "name": "Other"}, {"channel": 3, "name": "Old"}, {"channel": 3, "name": "Second"}]})");
    auto api = client();
    // The rename reads the overlay, writes it back with the new name, then reads the channel
    // status to check the result.
    runTask(api->renameChannel(3, QStringLiteral("Gate \"North\"")));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetOsd", "SetOsd", "GetChannelstatus", "Logout" }));
    EXPECT_EQ(params("GetOsd"), QStringList({ R"({"channel":3})" }));
    // The overlay is sent back with its keys in the device's order. 1.25, the integer above the
    // signed 64-bit range and the large negative value are all kept digit for digit. The quotes in
    // the name are escaped.
    EXPECT_EQ(
        params("SetOsd"),
        QStringList({ R"({"Osd":{"bgcolor":0,"channel":3,"osdChannel":{"enable":0,"name":"Gate \"North\"",)"
                      R"("pos":"Lower Right"},"osdTime":{"enable":1,"pos":"Top Center"},"watermark":1.25,)"
                      R"("serial":12345678901234567890,"big":-9007199254740993}})" }));

    // The device keeps the old name: the first entry of the channel is the one judged.
    control(R"({"keepOld": true, "clearLog": true})");
    // Status lists channel 3 twice. The first entry now holds the earlier name and is the one
    // compared, while the second entry, "Second", is not. The error quotes that name without
    // escaping it.
    EXPECT_EQ(failureOf<CameraManagementError>(api->renameChannel(3, QStringLiteral("Yard"))),
              CameraManagementError::verificationFailed(
                  QStringLiteral("channel name is still \"Gate \"North\"\"")));

    // No entry for the channel, and an Osd without "osdChannel": an empty pair of quotes, and
    // an overlay object holding the name alone.
    device(R"({"Osd": {"7": {"osdTime": {"enable": 1}}}, "status": [{"channel": 2, "name": "Other"}]})");
    // Channel 7 has no status entry, so the name compared is empty.
    EXPECT_EQ(failureOf<CameraManagementError>(api->renameChannel(7, QStringLiteral("Gate"))),
              CameraManagementError::verificationFailed(QStringLiteral("channel name is still \"\"")));
    // Missing members are added after the ones read: osdChannel with only the name, then the
    // channel number.
    EXPECT_EQ(
        params("SetOsd"),
        QStringList({ R"({"Osd":{"osdTime":{"enable":1},"osdChannel":{"name":"Gate"},"channel":7}})" }));

    // A refused GetOsd ends the rename before anything is written.
    device(R"({"status": [{"channel": 0, "name": "Old"}]})");
    // The device has no overlay, so the refused read stops the rename before SetOsd.
    EXPECT_EQ(failureOf<CameraManagementError>(api->renameChannel(0, QStringLiteral("Gate"))),
              CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("GetOsd: not support")));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetOsd", "Logout" }));
}

TEST_P(ReolinkDeviceTest, OverlayReadsAndWritesBothSwitchesAndVerifiesThem)
{
    auto api = client();
    const struct
    {
        const char *osd;
        std::optional<OverlaySettings> expected;
    } reads[] = {
        { R"({"osdChannel": {"enable": 1}, "osdTime": {"enable": 1.0}})", OverlaySettings { true, true } },
        { R"({"osdChannel": {"enable": "1"}, "osdTime": {"enable": 2}})", OverlaySettings { false, false } },
        { R"({"osdTime": {"enable": 1}})", OverlaySettings { false, true } },
        { R"({"osdChannel": []})", std::nullopt },
        { R"({"channel": 0})", std::nullopt },
    };
    for (const auto &row : reads) {
        SCOPED_TRACE(row.osd);
        // Wraps each row as channel 0's overlay.
        device((std::string(R"({"Osd": {"0": )") + row.osd + "}}").c_str());
        // The camera form reads channel 0.
        EXPECT_EQ(runTask(api->overlay()), row.expected);
        EXPECT_EQ(params("GetOsd"), QStringList({ R"({"channel":0})" }));
    }

    // Writing: every other key as read, the switches as wanted, then read back.
    device(R"({"Osd": {"0": {"osdTime": {"enable": 1, "pos": "Top"}, "extra": [1, 2]}}})");
    // Called without a channel, as overlay() is above, and read back on channel 0.
    runTask(api->setOverlay(OverlaySettings { true, false }));
    EXPECT_EQ(runTask(api->overlay(0)), (OverlaySettings { true, false }));
    // osdTime keeps its pos and gets enable 0. "extra" goes back unchanged. osdChannel is created
    // holding enable alone, and the channel number is appended last.
    EXPECT_EQ(
        params("SetOsd"),
        QStringList(
            { R"({"Osd":{"osdTime":{"enable":0,"pos":"Top"},"extra":[1,2],"osdChannel":{"enable":1},"channel":0}})" }));
    // The write, its preceding read and its verifying read share one session; the later read opens
    // another.
    EXPECT_EQ(commands(),
              QStringList({ "Login", "GetOsd", "SetOsd", "GetOsd", "Logout", "Login", "GetOsd", "Logout" }));

    // A device that says yes and keeps its switches.
    control(R"({"keepOld": true})");
    // The device accepts the write but keeps its switches, so the verifying read fails the call.
    EXPECT_EQ(
        failureOf<CameraManagementError>(api->setOverlay(OverlaySettings { false, true }, 0)),
        CameraManagementError::verificationFailed(QStringLiteral("the on-screen display is unchanged")));

    // A device without an OSD: reading gives nothing, writing fails with the refusal.
    device(R"({})");
    // A missing overlay reads as no settings rather than an error, but writing needs that read and
    // fails with its refusal.
    EXPECT_EQ(runTask(api->overlay(4)), std::nullopt);
    EXPECT_EQ(failureOf<CameraManagementError>(api->setOverlay(OverlaySettings { true, true }, 4)),
              CameraManagementError::rejected(CameraVendor::reolink, QStringLiteral("GetOsd: not support")));
    EXPECT_EQ(commands(), QStringList({ "Login", "GetOsd", "Logout", "Login", "GetOsd", "Logout" }));

    // A failed login still fails the read.
    EXPECT_EQ(failureOf<CameraManagementError>(client(QStringLiteral("wrong"))->overlay()),
              CameraManagementError::authenticationFailed(CameraVendor::reolink));
}

TEST_P(ReolinkDeviceTest, RenamingTheDeviceIsReadBack)
{
    device(R"({"DevInfo": {"type": "IPC", "name": "Yard"}})");
    auto api = client();
    // The name it already has: one SetDevName, one GetDevInfo.
    runTask(api->rename(QStringLiteral("Yard")));
    EXPECT_EQ(commands(), QStringList({ "Login", "SetDevName", "GetDevInfo", "Logout" }));
    EXPECT_EQ(params("SetDevName"), QStringList({ R"({"DevName":{"name":"Yard"}})" }));

    // A non-ASCII name survives the write and is read back by detection.
    runTask(api->rename(QStringLiteral("Hof \u00FC")));
    EXPECT_EQ(runTask(api->detect()).name, QStringLiteral("Hof \u00FC"));

    // The device keeps the old name, and the error quotes it.
    control(R"({"keepOld": true})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->rename(QStringLiteral("Garden"))),
              CameraManagementError::verificationFailed(QStringLiteral("name is still \"Hof \u00FC\"")));

    // A numeric name reads as empty, so the error shows an empty pair of quotes.
    device(R"({"DevInfo": {"name": 5}})");
    control(R"({"keepOld": true})");
    EXPECT_EQ(failureOf<CameraManagementError>(api->rename(QStringLiteral("Garden"))),
              CameraManagementError::verificationFailed(QStringLiteral("name is still \"\"")));
}

// Every test runs twice, once for each value of the transport flag.
INSTANTIATE_TEST_SUITE_P(Transport, ReolinkDeviceTest, ::testing::Values(false, true), transportName);
