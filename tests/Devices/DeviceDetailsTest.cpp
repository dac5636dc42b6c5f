// The device information rows of Reolink NVR channels and Lumora NVR cameras: what each answer
// turns into, row by row.
#include "Devices/DeviceManagement.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace daze {
// Failure messages name the rows.
void PrintTo(const CameraDetails::Row &row, std::ostream *os)
{
    *os << (row.label + QStringLiteral(" = ") + row.value).toStdString();
}
} // namespace daze

using namespace daze;
using Row = CameraDetails::Row;

namespace {

// Drops the first skip rows, which are the NVR head, so the rest can be compared alone. A skip
// past the end gives an empty list.
QList<Row> rowsAfter(const QList<Row> &rows, int skip)
{
    return rows.mid(skip);
}

// Flattens rows into "label = value; " text for failure messages.
std::string text(const QList<Row> &rows)
{
    std::string out;
    for (const Row &row : rows)
        out += (row.label + QStringLiteral(" = ") + row.value + QStringLiteral("; ")).toStdString();
    return out;
}

} // namespace

// reolinkNVRDetails(discovery, index) gives the NVR rows, then the rows of the channel with that
// index.
TEST(ReolinkNVRDetails, ChannelRowsAndTheStreamSummarySplit)
{
    ReolinkNVRDiscovery discovery;
    discovery.name = QStringLiteral("Yard NVR");
    discovery.model = QStringLiteral("RLN8-410");
    discovery.firmware = QStringLiteral("v3.3.0");
    ReolinkNVRDiscovery::Channel garage;
    garage.index = 0;
    garage.name = QStringLiteral("Garage");
    garage.online = true;
    // From "Main: 2560x1440 · 25 fps" comes the row Main stream = 2560x1440 · 25 fps: the label
    // gains " stream" and the value is trimmed.
    garage.streamSummary = {
        QStringLiteral("Main: 2560x1440 · 25 fps"), // a row
        QStringLiteral("Sub:"), // nothing after the colon: nothing
        QStringLiteral("Clear: 12:30 h"), // the second colon stays in the value
        QStringLiteral(":Fluent: 640x360"), // a leading colon does not use the split up
        QStringLiteral("no colon here"), // unlike CameraDetails(detected:), no "Stream" row
        QStringLiteral("  Ext  :   "), // a blank value: nothing
    };
    // This channel is given only an index. Its empty name, and its status shown below as Offline,
    // come from the channel's defaults.
    ReolinkNVRDiscovery::Channel nameless;
    nameless.index = 3;
    discovery.channels = { garage, nameless };

    // The four NVR rows that come first for every channel.
    const QList<Row> head = {
        { QStringLiteral("Vendor"), QStringLiteral("Reolink NVR") },
        { QStringLiteral("NVR"), QStringLiteral("Yard NVR") },
        { QStringLiteral("Model"), QStringLiteral("RLN8-410") },
        { QStringLiteral("Firmware"), QStringLiteral("v3.3.0") },
    };
    // Channel index 0 is shown as channel 1, followed by the channel name after a middle dot.
    const CameraDetails first = DeviceManagement::reolinkNVRDetails(discovery, 0);
    EXPECT_EQ(first.rows.mid(0, 4), head);
    const QList<Row> channelRows = {
        { QStringLiteral("Channel"), QStringLiteral("1 · Garage") },
        { QStringLiteral("Status"), QStringLiteral("Online") },
        { QStringLiteral("Main stream"), QStringLiteral("2560x1440 · 25 fps") },
        { QStringLiteral("Clear stream"), QStringLiteral("12:30 h") },
        { QStringLiteral("Fluent stream"), QStringLiteral("640x360") },
    };
    EXPECT_EQ(rowsAfter(first.rows, 4), channelRows) << text(first.rows);
    // These details carry no overlay.
    EXPECT_FALSE(first.overlay);

    // An empty channel name ends the value at the middle dot.
    const CameraDetails second = DeviceManagement::reolinkNVRDetails(discovery, 3);
    // Index 3 is shown as channel 4.
    EXPECT_EQ(rowsAfter(second.rows, 4),
              (QList<Row> { { QStringLiteral("Channel"), QStringLiteral("4 ·") },
                            { QStringLiteral("Status"), QStringLiteral("Offline") } }));
    // A channel the NVR no longer has: the four NVR rows alone.
    EXPECT_EQ(DeviceManagement::reolinkNVRDetails(discovery, 7).rows, head);
}

TEST(LumoraNVRDetails, CameraRowsFromTheServersList)
{
    LumoraNVRChannel channel;
    channel.cameraID = QStringLiteral("cam1");
    channel.httpsPort = 8443;
    channel.fingerprint = QStringLiteral("aa:bb");
    LumoraNVRAPI::Info info;
    info.version = QStringLiteral("1.4.2");
    const QList<Row> head = {
        { QStringLiteral("Vendor"), QStringLiteral("Lumora-NVR") },
        { QStringLiteral("NVR version"), QStringLiteral("1.4.2") },
        { QStringLiteral("NVR camera"), QStringLiteral("cam1") },
        { QStringLiteral("Certificate"), QStringLiteral("aa:bb") },
    };
    // With no camera from the server, only the four head rows are given.
    EXPECT_EQ(DeviceManagement::lumoraNVRDetails(channel, info, std::nullopt).rows, head);
    // A default Info has no version, so the NVR version row is left out, leaving three rows.
    EXPECT_EQ(DeviceManagement::lumoraNVRDetails(channel, {}, std::nullopt).rows.size(), 3);

    // One camera from the server's list, with the rows it should give.
    struct Case
    {
        QString vendor;
        QString model;
        bool enabled;
        std::optional<QString> state;
        QStringList codecs;
        bool sub;
        QList<Row> rows; // after the head and "Camera name"
    };
    // In the first case, state recording shows as Recording, no codecs give no Codecs row, and no
    // sub stream lists main alone. In the second, vendor onvif with no model reads ONVIF, disabled
    // shows Disabled whatever the state, and codecs are joined with ", ". In the third, the foscam
    // model gets the vendor in front, and an absent state gives no Status row.
    const QList<Case> cases = {
        { QStringLiteral("Reolink"),
          QStringLiteral("RLC-810A"),
          true,
          QStringLiteral("recording"),
          {},
          false,
          { { QStringLiteral("Camera model"), QStringLiteral("RLC-810A") },
            { QStringLiteral("Status"), QStringLiteral("Recording") },
            { QStringLiteral("Streams"), QStringLiteral("main") } } },
        { QStringLiteral("onvif"),
          QString(),
          false,
          QStringLiteral("recording"),
          { QStringLiteral("h265"), QStringLiteral("aac") },
          true,
          { { QStringLiteral("Camera model"), QStringLiteral("ONVIF") },
            { QStringLiteral("Status"), QStringLiteral("Disabled") },
            { QStringLiteral("Codecs"), QStringLiteral("h265, aac") },
            { QStringLiteral("Streams"), QStringLiteral("main, sub") } } },
        { QStringLiteral("foscam"),
          QStringLiteral("FI9900P"),
          true,
          std::nullopt,
          {},
          false,
          { { QStringLiteral("Camera model"), QStringLiteral("Foscam FI9900P") },
            { QStringLiteral("Streams"), QStringLiteral("main") } } },
    };
    // Every case uses the same camera id and name, so only the case fields change the rows after
    // Camera name.
    for (const Case &c : cases) {
        LumoraNVRAPI::Camera camera;
        camera.id = QStringLiteral("cam1");
        camera.name = QStringLiteral("Front door");
        camera.vendor = c.vendor;
        camera.model = c.model;
        camera.enabled = c.enabled;
        camera.state = c.state;
        camera.codecs = c.codecs;
        camera.hasSubStream = c.sub;
        const CameraDetails details = DeviceManagement::lumoraNVRDetails(channel, info, camera);
        EXPECT_EQ(details.rows.mid(0, 4), head);
        // Row 4 is always the camera's name.
        EXPECT_EQ(details.rows.value(4),
                  (Row { QStringLiteral("Camera name"), QStringLiteral("Front door") }));
        EXPECT_EQ(details.rows.mid(5), c.rows) << c.vendor.toStdString() << ": " << text(details.rows);
        EXPECT_FALSE(details.overlay);
    }
}

TEST(ClockSyncTargets, ThreePassesAndOneLinePerReolinkHost)
{
    // Builds a config with a fresh id, the given host text and a transport.
    auto camera = [](const char *name, const char *host, CameraTransport transport) {
        CameraConfig c;
        c.id = QUuid::createUuid();
        c.name = QString::fromUtf8(name);
        c.host = QString::fromUtf8(host);
        c.transport = std::move(transport);
        return c;
    };
    const ReolinkNVRChannel reolink;
    // Cameras of every transport are mixed, with Reolink hosts repeated out of order.
    const QList<CameraConfig> cameras = {
        camera("R1", "192.168.1.9", reolink),
        camera("Porch", "10.0.0.2", DirectRTSP { QStringLiteral("videoMain"), QStringLiteral("videoSub") }),
        camera("N3", "10.0.0.5", NVRChannelIndex { 3 }),
        camera("R2", "192.168.1.9", reolink),
        camera("L", "10.0.0.7", LumoraNVRChannel {}),
        camera("R3", "192.168.1.10", reolink),
        camera("N0", "10.0.0.5", NVRChannelIndex { 0 }),
        camera("R4", "192.168.001.9", reolink), // spelt differently: its own line
        camera("R5", "192.168.1.9", reolink),
    };
    // Direct cameras come first, then Foscam NVR channels in list order, labelled with the host
    // and channel index + 1. Then comes one Reolink NVR line per host text, in the order hosts
    // first appear, pointing at that host's first camera. R2 and R5 add nothing, and the Lumora
    // camera gets no line.
    const QList<ClockSyncTarget> expected = {
        { QStringLiteral("Porch"), std::nullopt, cameras[1] },
        { QStringLiteral("N3"), QStringLiteral("Foscam NVR 10.0.0.5 · channel 4"), cameras[2] },
        { QStringLiteral("N0"), QStringLiteral("Foscam NVR 10.0.0.5 · channel 1"), cameras[6] },
        { QStringLiteral("Reolink NVR"), QStringLiteral("192.168.1.9"), cameras[0] },
        { QStringLiteral("Reolink NVR"), QStringLiteral("192.168.1.10"), cameras[5] },
        { QStringLiteral("Reolink NVR"), QStringLiteral("192.168.001.9"), cameras[7] },
    };
    EXPECT_EQ(DeviceManagement::clockSyncTargets(cameras), expected);
    // Only the DirectRTSP camera counts as direct.
    EXPECT_EQ(DeviceManagement::directCameras(cameras), QList<CameraConfig> { cameras[1] });
    // A Lumora NVR camera alone gives no target at all.
    EXPECT_TRUE(DeviceManagement::clockSyncTargets({ cameras[4] }).isEmpty());
}
