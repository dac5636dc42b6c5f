// "Auto Detect" in the camera form, against the real peers over loopback sockets: the Foscam
// camera CGI, a Reolink device's HTTP API (a camera with RTSP off, and a recorder), GStreamer's
// RTSP server with a mount at a brand's path, and the ONVIF device on ONVIF's usual ports. The
// fixed ports (Reolink's 80, ONVIF's five) are served on loopback addresses of this process's own
// (127.N.50.x), so the shipped port tables are tried exactly as they are; binding those below
// 1024 needs root, as CI has.
//
// With DAZE_SHOT_DIR set, the form is saved there as PNGs after each kind of outcome
// (tests/screenshots/auto_detect.sh).
#include "App/CameraDetection.h"
#include "Devices/RTSPProbe.h"
#include "Model/CameraManagementError.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "UI/Settings/AutoDetectSection.h"
#include "UI/Settings/CameraEditView.h"
#include "UI/Settings/SettingsTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>

#include <unistd.h>

using namespace daze;
using namespace daze::test;
using Kind = DetectionState::Kind;
using Line = AutoDetectSection::Line;
using Tone = AutoDetectSection::Tone;

namespace daze {
// Declared in namespace daze so that gtest's argument-dependent lookup finds it, and failed
// comparisons of Line values print each line's quoted text and its tone as an integer.
inline void PrintTo(const AutoDetectSection::Line &line, std::ostream *os)
{
    *os << '"' << line.text.toStdString() << "\" (" << int(line.tone) << ')';
}
} // namespace daze

namespace {

// This is the one login shared by the RTSP server and the vendor peers. The tests check that the
// password never shows up in any status line.
const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");
// The exact text of the final status line whenever no ONVIF port answers at the camera's address.
const QString kNoONVIF = QStringLiteral("No ONVIF found (ports 80, 8000, 888, 8080, 2020).");

// Each test takes a different last octet, so peers started by different tests never share an
// address, even when they run on the same fixed port.
QString address(int last)
{
    return ownLoopbackAddress(last);
}

// Lets the OS pick a free port on host and then releases it, so a later connect to it is expected
// to be refused. Nothing holds the port afterwards, so this is only very likely, not guaranteed.
quint16 closedPort(const QString &host)
{
    // listen() with no port argument binds port 0, which makes the OS assign a free one.
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress(host)));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Saves a screenshot of the form, named name.png. It does nothing unless the screenshot directory
// variable is set, so ordinary runs write no files.
void shoot(QWidget *form, const QString &name)
{
    const QString dir = qEnvironmentVariable("DAZE_SHOT_DIR");
    if (dir.isEmpty())
        return;
    spinFor(300ms); // let the rows settle and paint
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    // grab() renders the widget into a pixmap. A failed save is a non-fatal failure that reports
    // the path.
    EXPECT_TRUE(form->grab().save(path)) << path.toStdString();
}

// Starts a peer script with its arguments; the READY line, or nothing (the test has failed).
std::optional<QString> startPeer(PeerProcess &peer, const QString &script, const QStringList &args)
{
    // Waits up to 30 s for the script to print its READY line.
    const auto ready
        = peer.start(systemPython(), QStringList { peerScript(script) } + args, QStringLiteral("READY"), 30s);
    // Logs the script's stderr as a non-fatal failure, so a caller's ASSERT_TRUE on the empty
    // result stops the test with the reason already recorded.
    if (!ready)
        ADD_FAILURE() << script.toStdString() << " did not start: " << peer.errorOutput().toStdString();
    return ready;
}

// Writes the raw JSON to a file in the test's temporary directory and returns its path, which is
// passed as the peer's --scenario argument.
QString jsonFile(const QTemporaryDir &dir, const QString &name, const char *json)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The QFile is closed when it goes out of scope at the end of the function, so all the text is
    // on disk before the peer is started with the path.
    file.write(json);
    return path;
}

// GStreamer's RTSP server on its own address, one per kind: with TRENDnet's older path mounted
// ("h264", late in the search order, as the second series of its brand), or with no brand's
// path at all. Started once for all the tests that use it. Each client gets its own pipeline: a
// shared one still being torn down after one detection answers the next one's DESCRIBE with 503.
class RTSPServer
{
public:
    // Function-local statics are built on the first call. Every later test gets the same running
    // server, which stays up until the program exits.
    static RTSPServer &branded()
    {
        static RTSPServer server(address(4),
                                 { QStringLiteral("--mount"), QStringLiteral("h264=smpte,160x120"),
                                   QStringLiteral("--unshared") });
        return server;
    }
    // A second server on its own address, with no mount added, for the tests that expect every
    // brand's path to be missing.
    static RTSPServer &plain()
    {
        static RTSPServer server(address(5), { QStringLiteral("--unshared") });
        return server;
    }

    // False when the READY line did not arrive within 30 s. The constructor itself never fails, so
    // every user must check this first.
    bool ready() const { return m_line.has_value(); }
    QString failure() { return m_process.errorOutput(); }
    QString host() const { return m_host; }
    // Reads a named field of the READY line. As the tests below use it, port("digest") answers 401
    // without a login and port("none") needs no login.
    QString port(const char *mode) const { return PeerProcess::field(*m_line, QString::fromLatin1(mode)); }

private:
    // Starts the server script on host with the shared login and a 160x120 picture. Any extra
    // arguments are appended after these.
    RTSPServer(const QString &host, const QStringList &extra)
        : m_host(host)
    {
        m_line = m_process.start(systemPython(),
                                 QStringList { peerScript(QStringLiteral("rtsp_server.py")),
                                               QStringLiteral("--host"), host, QStringLiteral("--user"),
                                               kUser, QStringLiteral("--password"), kPassword,
                                               QStringLiteral("--size"), QStringLiteral("160x120") }
                                     + extra,
                                 QStringLiteral("READY"), 30s);
    }

    QString m_host;
    PeerProcess m_process;
    // Left empty when startup failed. port() dereferences it unchecked, so port() may only be
    // called after ready() is true.
    std::optional<QString> m_line;
};

// Each test gets a new AppModel with in-memory stores, a trust file in its own temporary directory
// and a real fetcher. m_form tracks the single form a test has open.
class AutoDetectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The same trust store and fetcher go to detection, camera management and the stream
        // probe, so each peer a test starts is reached through one fetcher.
        AppModelServices services;
        // Detection defaults live in memory, so nothing one test detects can carry over into
        // another.
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &m_trust;
        services.management.fetcher = &m_fetcher;
        services.management.probe.trust = &m_trust;
        m_model = std::make_unique<AppModel>(
            m_credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
    }

    // Detections still running would keep using m_fetcher, which is destroyed right after the
    // fixture. So the teardown waits for them to end before anything else.
    void TearDown() override
    {
        // Every detection, with its ONVIF report, ends before the fetcher it uses goes.
        EXPECT_TRUE(waitUntil([] { return CameraDetection::running() == 0; }, 60s));
        // The form has WA_DeleteOnClose, so closing it schedules its deletion.
        if (m_form)
            m_form->close();
        // Processes the pending deferred delete, so the form is gone before the model and the
        // stores it refers to are destroyed.
        spinFor(0ms);
    }

    // Both the effective-root check and a real bind of port 80 on a spare address must succeed.
    // The QTcpServer releases the port when it goes out of scope on return.
    static bool mayBindFixedPorts()
    {
        QTcpServer check;
        return geteuid() == 0 && check.listen(QHostAddress(address(200)), 80);
    }

    // A new camera's form, deleted when it closes, as the settings sheet makes it.
    CameraEditView *open(std::optional<CameraConfig> existing = std::nullopt)
    {
        // m_form is a QPointer, so it becomes null by itself when the form deletes itself on
        // close. Tests wait on !m_form for that.
        m_form
            = new CameraEditView(m_model->cameraList(), m_model->managementServices(), std::move(existing));
        m_form->setAttribute(Qt::WA_DeleteOnClose);
        m_form->show();
        return m_form;
    }

    // Returns null for a form whose transport is a recorder channel, so detection() must not be
    // used on such a form.
    AutoDetectSection *section() const { return m_form->autoDetectSection(); }
    DetectionState detection() const { return section()->detection(); }

    // Presses "Auto Detect" and waits for the detection and its ONVIF report to end.
    void detect()
    {
        // A failed ASSERT inside a void helper only returns from detect(), not from the test. The
        // caller's later checks still run.
        ASSERT_TRUE(m_form->autoDetectButton()->isEnabled());
        m_form->autoDetectButton()->click();
        // The button is disabled straight after the click, so detection has already started by the
        // time click() returns.
        EXPECT_FALSE(m_form->autoDetectButton()->isEnabled());
        // running() is static and counts every detection in the process. This wait therefore also
        // covers ONVIF searches left over from earlier detections in the same test.
        ASSERT_TRUE(waitUntil([] { return CameraDetection::running() == 0; }, 60s));
        EXPECT_NE(detection().kind, Kind::detecting);
        EXPECT_TRUE(m_form->autoDetectButton()->isEnabled());
    }

    // Collects the text of each status line, for failure messages and for checking that no secret
    // leaks into them.
    QStringList lineTexts() const
    {
        QStringList texts;
        for (const Line &line : section()->statusLines())
            texts << line.text;
        return texts;
    }

    // Order matters here. m_dir must exist before m_trust puts its file in it, and m_trust before
    // m_fetcher, which takes it. Destruction runs in reverse, so the fetcher goes before the trust
    // store.
    QTemporaryDir m_dir;
    TrustStore m_trust { m_dir.filePath(QStringLiteral("trust.conf")) };
    URLSessionFetcher m_fetcher { m_trust };
    std::shared_ptr<MemoryCredentialStore> m_credentials = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<AppModel> m_model;
    QPointer<CameraEditView> m_form;
};

// Written as a bare if, so that GTEST_SKIP's return leaves the test body itself when ports below
// 1024 cannot be bound.
#define REQUIRE_FIXED_PORTS()                                                                                \
    if (!mayBindFixedPorts())                                                                                \
    GTEST_SKIP() << "binding ports below 1024 on 127.N.50.x needs root"

// Stops the test if the shared server failed to start, printing the server's stderr.
#define REQUIRE_RTSP(server) ASSERT_TRUE((server).ready()) << (server).failure().toStdString()

// --- Values --------------------------------------------------------------------------------------

TEST(AutoDetectValues, NameFromHostAndSeriesOfAFoundStream)
{
    // Cases for nameFromHost. It takes the first non-empty dot-separated label ("192" from an IPv4
    // address, "lan" when the host starts with a dot). Hosts with no such label, and IPv6
    // literals, are kept whole.
    const std::pair<const char *, const char *> names[] = {
        { "cam.local", "cam" }, { "192.168.1.20", "192" }, { ".lan.example", "lan" },
        { "gate", "gate" },     { "...", "..." },          { "fe80::1", "fe80::1" },
    };
    for (const auto &[host, name] : names)
        EXPECT_EQ(CameraDetection::nameFromHost(QString::fromLatin1(host)), QString::fromLatin1(name))
            << host;

    struct Row
    {
        const char *brand;
        std::optional<QString> variant;
        int index;
    };
    // variantIndex returns the position of the named series in the brand's list. It falls back to
    // 0 for no series, an unknown series or an unknown brand, and brand names are case-sensitive.
    const Row rows[] = {
        { "TRENDnet", QStringLiteral("Older (h264)"), 1 },
        { "Eneo", QStringLiteral("MHR recorders"), 4 },
        { "Reolink", std::nullopt, 0 }, // the unnamed series
        { "Reolink", QStringLiteral("H.264 paths"), 1 },
        { "Reolink", QStringLiteral("Gone"), 0 },
        { "trendnet", QStringLiteral("Older (h264)"), 0 }, // names match exactly
        { "Nobody", std::nullopt, 0 },
    };
    for (const Row &row : rows)
        EXPECT_EQ(CameraDetection::variantIndex(QString::fromLatin1(row.brand), row.variant), row.index)
            << row.brand << " " << row.variant.value_or(QStringLiteral("(none)")).toStdString();
}

// --- Wiring --------------------------------------------------------------------------------------

TEST_F(AutoDetectTest, ButtonNeedsAnAddressAndTheStatusSaysSo)
{
    // A new form has no host, so detection is unavailable and the only status line is the
    // secondary prompt to enter an address.
    open();
    EXPECT_FALSE(m_form->autoDetectButton()->isEnabled());
    EXPECT_EQ(section()->statusLines(),
              (QList<Line> { { CameraDetection::kEnterAddress, Tone::secondary } }));
    // A host made only of whitespace counts as empty.
    m_form->hostField()->setText(QStringLiteral(" \n\t"));
    EXPECT_FALSE(m_form->canAutoDetect());
    EXPECT_FALSE(m_form->autoDetectButton()->isEnabled());
    // Surrounding spaces are ignored. Once a host is present the prompt goes away and no status
    // lines remain.
    m_form->hostField()->setText(QStringLiteral(" cam.local "));
    EXPECT_TRUE(m_form->autoDetectButton()->isEnabled());
    EXPECT_TRUE(section()->statusLines().isEmpty());

    // Recorder cameras have no detection at all.
    CameraConfig channel;
    // A camera on a recorder channel. It is built on the stack rather than through open(), so
    // m_form still points at the first form, and this one is destroyed when the test returns.
    channel.id = QUuid::createUuid();
    channel.name = QStringLiteral("Drive");
    channel.host = QStringLiteral("nvr.local");
    channel.transport = NVRChannelIndex { 2 };
    CameraEditView recorder(m_model->cameraList(), m_model->managementServices(), channel);
    EXPECT_EQ(recorder.autoDetectSection(), nullptr);
    EXPECT_FALSE(recorder.canAutoDetect());
}

// --- The vendor APIs -----------------------------------------------------------------------------

TEST_F(AutoDetectTest, FoscamCameraFillsTheFormFromItsAPI)
{
    const QString host = address(1);
    FoscamCameraPeer foscam;
    ASSERT_TRUE(foscam.start(1, { QStringLiteral("--host"), host }))
        << foscam.process().errorOutput().toStdString();
    // The device's own texts, markup and a long run of letters, stay plain text.
    foscam.control(m_fetcher, R"({"answers": {"getDevInfo": {"devName": "<b>Yard</b>",
        "productName": "FI9961EP<i>x</i>", "firmwareVer": "2.21.2.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})");

    open();
    // The width before detection, to check later that the long firmware text does not widen the
    // form.
    const int width = m_form->width();
    m_form->nameField()->setText(QStringLiteral("Gate"));
    // Checked beforehand, so the test can show that detecting a single-lens camera clears it.
    m_form->secondLensSwitch()->setChecked(true);
    // Pasted with its login and the API's port (the hint): spread over the fields first.
    m_form->hostField()->setText(QStringLiteral("%1:%2@%3:%4/typed/path")
                                     .arg(kUser, QStringLiteral("secret"), host)
                                     .arg(foscam.port()));
    detect();

    ASSERT_EQ(detection().kind, Kind::found) << lineTexts().join(u'\n').toStdString();
    const DetectedCamera camera = detection().camera;
    EXPECT_EQ(camera.vendor, CameraVendor::foscam);
    EXPECT_EQ(m_form->hostField()->text(), host);
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("Gate")) << "a typed name stays";
    EXPECT_EQ(m_form->portField()->text(), QString::number(camera.rtspPort));
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("videoMain"));
    EXPECT_EQ(m_form->subPathField()->text(), QStringLiteral("videoSub"));
    EXPECT_FALSE(m_form->secondLensSwitch()->isChecked()) << "a camera without a second lens clears it";
    EXPECT_EQ(m_form->brandPicker()->currentText(), QStringLiteral("Custom"));

    // Expected lines, in order: the model line with its markup kept literally, each stream summary
    // line, then the no-ONVIF line. All of them are secondary.
    QList<Line> expected { { QStringLiteral("Foscam FI9961EP<i>x</i> · firmware ") + camera.firmware,
                             Tone::secondary } };
    ASSERT_FALSE(camera.streamSummary.isEmpty());
    for (const QString &line : camera.streamSummary)
        expected.append({ line, Tone::secondary });
    expected.append({ kNoONVIF, Tone::secondary });
    EXPECT_EQ(section()->statusLines(), expected);
    // Every label uses PlainText, so device-supplied markup is shown as characters rather than
    // rendered.
    for (const QLabel *label : section()->findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    // The long firmware wraps inside the sheet rather than widening it.
    spinFor(50ms);
    EXPECT_EQ(m_form->width(), width);
    EXPECT_LE(m_form->minimumSizeHint().width(), width);
    // The right edge of each label, mapped into form coordinates, stays within the original width.
    for (const QLabel *label : section()->findChildren<QLabel *>())
        EXPECT_LE(label->mapTo(m_form, QPoint(label->width(), 0)).x(), width) << label->text().toStdString();
    EXPECT_FALSE(lineTexts().join(u' ').contains(QStringLiteral("secret")));
    shoot(m_form, QStringLiteral("auto_detect_foscam"));

    // An empty name takes the device's own; the form's port is the next hint.
    m_form->nameField()->clear();
    m_form->portField()->setText(QString::number(foscam.port()));
    detect();
    ASSERT_EQ(detection().kind, Kind::found);
    // With the name field empty, the device's name is taken exactly as reported, markup included.
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("<b>Yard</b>"));
    // Asks the peer for its own record of requests it found faulty, and expects that record to be
    // empty.
    const Json state = foscam.state(m_fetcher);
    EXPECT_TRUE(state["violations"].empty()) << state["violations"].dump();
}

TEST_F(AutoDetectTest, ReolinkCameraWithRTSPOffFillsTheFormAndWarns)
{
    REQUIRE_FIXED_PORTS();
    // The HTTP API runs on port 80 of its own address. The scenario turns RTSP off on port 8554,
    // with an H.265 main stream and an H.264 sub stream.
    const QString host = address(2);
    PeerProcess reolink;
    ASSERT_TRUE(startPeer(
        reolink, QStringLiteral("reolink_http_peer.py"),
        { QStringLiteral("--host"), host, QStringLiteral("--port"), QStringLiteral("80"),
          QStringLiteral("--scenario"),
          jsonFile(m_dir, QStringLiteral("camera.json"),
                   R"({"DevInfo": {"type": "IPC", "name": "Drive", "model": "RLC-811A", "firmVer": "v3.1.0",
                       "channelNum": 1},
                       "NetPort": {"rtspPort": 8554, "rtspEnable": 0},
                       "Enc": {"0": {"mainStream": {"size": "3840*2160", "vType": "h265", "frameRate": 25},
                                     "subStream": {"size": "640*360", "vType": "h264", "frameRate": 15}}}})") }));
    open();
    m_form->hostField()->setText(host);
    m_form->usernameField()->setText(kUser);
    m_form->passwordField()->setText(kPassword);
    detect();

    ASSERT_EQ(detection().kind, Kind::found) << lineTexts().join(u'\n').toStdString();
    EXPECT_EQ(detection().camera.vendor, CameraVendor::reolink);
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("Drive"));
    // The device's RTSP port is filled in even though RTSP is switched off on it.
    EXPECT_EQ(m_form->portField()->text(), QStringLiteral("8554"));
    // Each path follows its stream's codec, so the main path is the H.265 one and the sub path the
    // H.264 one.
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("h265Preview_01_main"));
    EXPECT_EQ(m_form->subPathField()->text(), QStringLiteral("h264Preview_01_sub"));
    const QList<Line> lines = section()->statusLines();
    // At least three lines are expected: the model line, then any stream lines, then the
    // switched-off warning second to last and the no-ONVIF line last.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(),
              (Line { QStringLiteral("Reolink RLC-811A · firmware v3.1.0"), Tone::secondary }));
    EXPECT_EQ(lines.at(lines.size() - 2), (Line { CameraDetection::kRTSPSwitchedOff, Tone::warning }));
    EXPECT_EQ(lines.last(), (Line { kNoONVIF, Tone::secondary }));
    shoot(m_form, QStringLiteral("auto_detect_rtsp_off"));
}

TEST_F(AutoDetectTest, ReolinkRecorderChangesNoFieldAndPointsToAddNVR)
{
    REQUIRE_FIXED_PORTS();
    // A recorder with 16 channels. Its RTSP port is 1554, to show that the form does not take it.
    const QString host = address(3);
    PeerProcess reolink;
    ASSERT_TRUE(startPeer(
        reolink, QStringLiteral("reolink_http_peer.py"),
        { QStringLiteral("--host"), host, QStringLiteral("--port"), QStringLiteral("80"),
          QStringLiteral("--scenario"),
          jsonFile(m_dir, QStringLiteral("nvr.json"),
                   R"({"DevInfo": {"type": "NVR", "name": "Recorder", "model": "RLN16-410", "firmVer": "v3.3",
                       "channelNum": 16}, "NetPort": {"rtspPort": 1554, "rtspEnable": 1}})") }));
    open();
    m_form->hostField()->setText(host);
    m_form->usernameField()->setText(kUser);
    m_form->passwordField()->setText(kPassword);
    // A typed path, to prove that a recorder result leaves every field as it was.
    m_form->mainPathField()->setText(QStringLiteral("typed"));
    detect();

    ASSERT_EQ(detection().kind, Kind::found) << lineTexts().join(u'\n').toStdString();
    EXPECT_EQ(detection().camera.nvrChannelCount, 16);
    EXPECT_TRUE(m_form->nameField()->text().isEmpty());
    // The port stays at 554 instead of becoming the recorder's 1554.
    EXPECT_EQ(m_form->portField()->text(), QStringLiteral("554"));
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("typed"));
    EXPECT_TRUE(m_form->subPathField()->text().isEmpty());
    // Exactly two lines: a warning pointing to the Add NVR menu item, then the usual no-ONVIF
    // line.
    EXPECT_EQ(
        section()->statusLines(),
        (QList<Line> { { QStringLiteral("Reolink NVR RLN16-410 with 16 channels — add its cameras with + → "
                                        "Add NVR… instead."),
                         Tone::warning },
                       { kNoONVIF, Tone::secondary } }));
    shoot(m_form, QStringLiteral("auto_detect_recorder"));
}

TEST_F(AutoDetectTest, RefusedLoginIsShownWhenTheStreamCannotBeReachedEither)
{
    REQUIRE_FIXED_PORTS();
    // The camera's API on Foscam's usual port, found with a hint port that is closed, as is the
    // stream's port.
    const QString host = address(11);
    // The camera API peer listens on port 88 at its own address. The form's port is closed and the
    // password is wrong.
    FoscamCameraPeer foscam;
    ASSERT_TRUE(
        foscam.start(1, { QStringLiteral("--host"), host, QStringLiteral("--port"), QStringLiteral("88") }))
        << foscam.process().errorOutput().toStdString();
    open();
    m_form->hostField()->setText(host);
    m_form->portField()->setText(QString::number(closedPort(host)));
    m_form->usernameField()->setText(kUser);
    m_form->passwordField()->setText(QStringLiteral("wrong"));
    detect();
    // The API's refused login is reported, as a failure-toned first line, even though the stream
    // could not be reached either.
    ASSERT_EQ(detection().kind, Kind::failed);
    EXPECT_EQ(detection().message,
              CameraManagementError::authenticationFailed(CameraVendor::foscam).userText());
    EXPECT_EQ(section()->statusLines().first().tone, Tone::failure);
    // The wrong password typed by the user must not appear in any status line.
    EXPECT_FALSE(lineTexts().join(u' ').contains(QStringLiteral("wrong")));
}

// --- RTSP ----------------------------------------------------------------------------------------

TEST_F(AutoDetectTest, SearchFindsTheBrandsPathAndItsSeriesStays)
{
    RTSPServer &server = RTSPServer::branded();
    REQUIRE_RTSP(server);
    open();
    m_form->hostField()->setText(server.host());
    // The branded server's no-login port. No vendor API answers at this address, so only the RTSP
    // search can find anything.
    m_form->portField()->setText(server.port("none"));
    detect();

    // The first three lines are the found stream, the brand whose path matched, and the codec.
    ASSERT_EQ(detection().kind, Kind::rtspStream) << lineTexts().join(u'\n').toStdString();
    const QStringList lines = lineTexts();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.at(0), QStringLiteral("RTSP stream found"));
    EXPECT_EQ(lines.at(1), QStringLiteral("Matched TRENDnet's stream paths"));
    EXPECT_EQ(lines.at(2), QStringLiteral("Video: H264"));
    // The brand's series has a single path, so the main and sub fields both get it.
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("h264"));
    EXPECT_EQ(m_form->subPathField()->text(), QStringLiteral("h264"));
    // The host is an IPv4 address, so the name is its first octet.
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("127")) << "the host's first label";
    EXPECT_EQ(m_form->portField()->text(), server.port("none"));
    // The found series stays shown, with its paths: TRENDnet's second.
    EXPECT_EQ(m_form->brandPicker()->currentText(), QStringLiteral("TRENDnet"));
    // The brand picker stays on the matched brand and the series row on its second entry (index
    // 1), so the paths on show are the ones that were found.
    EXPECT_TRUE(m_form->isRowShown(m_form->seriesPicker()));
    EXPECT_EQ(m_form->seriesPicker()->currentIndex(), 1);
    EXPECT_EQ(m_form->seriesPicker()->currentText(), QStringLiteral("Older (h264)"));
    EXPECT_EQ(m_form->brandChannelField()->text(), QStringLiteral("1"));
    shoot(m_form, QStringLiteral("auto_detect_rtsp"));

    // A brand the user then chooses starts at its first series.
    choose(m_form->brandPicker(), QStringLiteral("Axis"));
    choose(m_form->brandPicker(), QStringLiteral("TRENDnet"));
    EXPECT_EQ(m_form->seriesPicker()->currentIndex(), 0);
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("Streaming/Channels/101"));

    // A typed path that answers is only described: paths and brand stay, no match is named.
    choose(m_form->brandPicker(), QStringLiteral("Custom"));
    m_form->nameField()->setText(QStringLiteral("Gate"));
    m_form->mainPathField()->setText(QStringLiteral("h264"));
    m_form->subPathField()->clear();
    detect();
    ASSERT_EQ(detection().kind, Kind::rtspStream) << lineTexts().join(u'\n').toStdString();
    EXPECT_EQ(detection().lines.value(0), QStringLiteral("Video: H264"));
    EXPECT_EQ(m_form->brandPicker()->currentText(), QStringLiteral("Custom"));
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("Gate"));
    // The sub path field was cleared above, so it is filled with the answering main path.
    EXPECT_EQ(m_form->subPathField()->text(), QStringLiteral("h264"))
        << "an empty sub path takes the main path";

    // A typed path that does not answer: the search finds the brand's instead.
    m_form->mainPathField()->setText(QStringLiteral("nope"));
    detect();
    ASSERT_EQ(detection().kind, Kind::rtspStream);
    EXPECT_EQ(detection().lines.value(0), QStringLiteral("Matched TRENDnet's stream paths"));
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("h264"));
}

TEST_F(AutoDetectTest, StoredPasswordLogsInToTheStreamWhenNoAPIAnswers)
{
    RTSPServer &server = RTSPServer::branded();
    REQUIRE_RTSP(server);
    // The password goes only into the model's credential store through addCamera. The config
    // handed to the form carries none, so the digest login can only come from the stored password.
    CameraConfig camera;
    camera.id = QUuid::createUuid();
    camera.name = QStringLiteral("Porch");
    camera.host = server.host();
    camera.port = quint16(server.port("digest").toUInt());
    camera.username = kUser;
    camera.transport = DirectRTSP {};
    ASSERT_FALSE(m_model->cameraList().addCamera(camera, kPassword));
    open(camera);
    detect();
    ASSERT_EQ(detection().kind, Kind::rtspStream) << lineTexts().join(u'\n').toStdString();
    EXPECT_EQ(m_form->mainPathField()->text(), QStringLiteral("h264"));
    // The saved name is kept and not replaced by the host's first label.
    EXPECT_EQ(m_form->nameField()->text(), QStringLiteral("Porch"));
}

TEST_F(AutoDetectTest, RTSPFailuresAreShownWhenNoAPIAnswered)
{
    RTSPServer &branded = RTSPServer::branded();
    RTSPServer &plain = RTSPServer::plain();
    REQUIRE_RTSP(branded);
    REQUIRE_RTSP(plain);
    // A refused port on the plain server's address, for the unreachable row.
    const quint16 closed = closedPort(plain.host());
    struct Row
    {
        const char *name;
        QString host;
        QString port;
        QString username;
        QString password;
        QString mainPath;
        QString message;
    };
    // Both 401 rows expect the same login-required text, because no vendor API at the address
    // could report the refusal instead.
    const QString login = RTSPProbe::ProbeError::loginRequired().userText();
    const QList<Row> rows = {
        { "401 without a login", branded.host(), branded.port("digest"), {}, {}, {}, login },
        // No Foscam or Reolink API at the address: the stream's own refusal is what counts.
        { "401 with a wrong password",
          branded.host(),
          branded.port("digest"),
          kUser,
          QStringLiteral("wrong"),
          {},
          login },
        { "closed port",
          plain.host(),
          QString::number(closed),
          {},
          {},
          {},
          RTSPProbe::ProbeError::unreachable(plain.host() + u':' + QString::number(closed)).userText() },
        { "typed path, nothing found",
          plain.host(),
          plain.port("none"),
          {},
          {},
          QStringLiteral("nope"),
          RTSPProbe::ProbeError::notFound().userText() },
        { "nothing typed, nothing found",
          plain.host(),
          plain.port("none"),
          {},
          {},
          {},
          CameraDetection::kNoKnownPath },
    };
    // Each row opens a fresh form and detects. It then closes the form and waits for its deletion,
    // so the next open() starts clean and m_form never points at a dead form.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        open();
        m_form->hostField()->setText(row.host);
        m_form->portField()->setText(row.port);
        m_form->usernameField()->setText(row.username);
        m_form->passwordField()->setText(row.password);
        m_form->mainPathField()->setText(row.mainPath);
        detect();
        // The whole DetectionState is compared, so a failed state must carry exactly the row's
        // message and nothing more.
        EXPECT_EQ(detection(), DetectionState::failed(row.message));
        EXPECT_EQ(section()->statusLines().value(0), (Line { row.message, Tone::failure }));
        // No field changes on failure, including a typed main path.
        EXPECT_EQ(m_form->mainPathField()->text(), row.mainPath) << "a failed detection changes no field";
        if (QByteArray(row.name) == "nothing typed, nothing found")
            shoot(m_form, QStringLiteral("auto_detect_failed"));
        m_form->close();
        ASSERT_TRUE(waitUntil([&] { return !m_form; }));
    }
}

// --- ONVIF ---------------------------------------------------------------------------------------

TEST_F(AutoDetectTest, ONVIFFirstPortInListOrderFillsAnEmptyField)
{
    // ONVIF answers on both fixed ports, and the stream port is closed. Detection itself fails,
    // but the ONVIF finding is still reported.
    const QString host = address(6);
    PeerProcess onvif;
    // Listed backwards: the search's own order decides, not which answers first.
    ASSERT_TRUE(startPeer(
        onvif, QStringLiteral("onvif_device.py"),
        { QStringLiteral("--host"), host, QStringLiteral("--fixed-ports"), QStringLiteral("2020,8080") }));
    open();
    m_form->hostField()->setText(host);
    m_form->portField()->setText(QString::number(closedPort(host)));
    detect();
    EXPECT_EQ(detection().kind, Kind::failed);
    const QString finding = QStringLiteral("ONVIF answers on port 8080; camera controls will use it.");
    EXPECT_EQ(section()->onvifFinding(), finding);
    // The empty ONVIF port field is filled with the first answering port in the search's own list
    // order.
    EXPECT_EQ(m_form->onvifPortField()->text(), QStringLiteral("8080"));
    // The finding is added as the final, secondary status line.
    EXPECT_EQ(section()->statusLines().last(), (Line { finding, Tone::secondary }));
    shoot(m_form, QStringLiteral("auto_detect_onvif"));

    // A port the user typed stays; the finding reads the same.
    m_form->onvifPortField()->setText(QStringLiteral("9000"));
    detect();
    EXPECT_EQ(section()->onvifFinding(), finding);
    EXPECT_EQ(m_form->onvifPortField()->text(), QStringLiteral("9000"));
}

TEST_F(AutoDetectTest, ONVIFBesideAVendorAPIIsOnlyNamed)
{
    // A camera API and an ONVIF device share one address. The API's result wins, and ONVIF is only
    // named.
    const QString host = address(8);
    FoscamCameraPeer foscam;
    ASSERT_TRUE(foscam.start(1, { QStringLiteral("--host"), host }))
        << foscam.process().errorOutput().toStdString();
    PeerProcess onvif;
    ASSERT_TRUE(startPeer(
        onvif, QStringLiteral("onvif_device.py"),
        { QStringLiteral("--host"), host, QStringLiteral("--fixed-ports"), QStringLiteral("8000") }));
    open();
    m_form->hostField()->setText(host);
    m_form->portField()->setText(QString::number(foscam.port()));
    m_form->usernameField()->setText(kUser);
    m_form->passwordField()->setText(kPassword);
    detect();
    ASSERT_EQ(detection().kind, Kind::found) << lineTexts().join(u'\n').toStdString();
    EXPECT_EQ(section()->onvifFinding(),
              QStringLiteral(
                  "ONVIF answers on port 8000. Foscam's own controls are used unless you enter it as the "
                  "ONVIF port."));
    // The ONVIF port field stays empty, because the vendor's own controls are in use.
    EXPECT_TRUE(m_form->onvifPortField()->text().isEmpty());
}

// --- A form closed while its detection runs -------------------------------------------------------

TEST_F(AutoDetectTest, ClosingTheFormDuringASlowAPIAnswerDropsTheResult)
{
    const QString host = address(9);
    FoscamCameraPeer foscam;
    // The peer delays each answer by 1.5 s, so the form can be closed while the API request is
    // still in flight.
    ASSERT_TRUE(foscam.start(
        1, { QStringLiteral("--host"), host, QStringLiteral("--latency-ms"), QStringLiteral("1500") }))
        << foscam.process().errorOutput().toStdString();
    open();
    m_form->hostField()->setText(host);
    m_form->portField()->setText(QString::number(foscam.port()));
    m_form->usernameField()->setText(kUser);
    m_form->passwordField()->setText(kPassword);
    m_form->autoDetectButton()->click();
    // A non-empty peer log shows that the request has arrived, so the detection is surely still
    // running.
    ASSERT_TRUE(waitUntil([&] { return !foscam.state(m_fetcher)["log"].empty(); }, 30s));
    m_form->close();
    ASSERT_TRUE(waitUntil([&] { return !m_form; }));
    // The detection ends on its own; nothing of it reaches the deleted form (the sanitizers watch).
    EXPECT_TRUE(waitUntil([] { return CameraDetection::running() == 0; }, 60s));
}

TEST_F(AutoDetectTest, ClosingTheFormBeforeASlowONVIFPortAnswersDropsTheFinding)
{
    const QString host = address(10);
    QTemporaryDir logs;
    // The ONVIF peer writes each request it receives to this file. A non-empty file shows that the
    // ONVIF search has reached it.
    const QString log = logs.filePath(QStringLiteral("onvif.jsonl"));
    PeerProcess onvif;
    ASSERT_TRUE(
        startPeer(onvif, QStringLiteral("onvif_device.py"),
                  { QStringLiteral("--host"), host, QStringLiteral("--fixed-ports"), QStringLiteral("8000"),
                    QStringLiteral("--slow"), QStringLiteral("2"), QStringLiteral("--log"), log }));
    open();
    m_form->hostField()->setText(host);
    m_form->portField()->setText(QString::number(closedPort(host)));
    m_form->autoDetectButton()->click();
    // Detection has ended (nothing on the stream port) while the ONVIF port is still answering.
    ASSERT_TRUE(
        waitUntil([&] { return detection().kind == Kind::failed && QFileInfo(log).size() > 0; }, 30s));
    // The button is enabled again even though the ONVIF search has not finished.
    EXPECT_TRUE(m_form->autoDetectButton()->isEnabled()) << "usable again while the ONVIF search runs";
    // No finding has been recorded yet, because the slow ONVIF answer is still pending.
    EXPECT_FALSE(section()->onvifFinding());
    m_form->close();
    ASSERT_TRUE(waitUntil([&] { return !m_form; }));
    // Waits for the ONVIF search to finish after the form is gone, so its late finding arrives
    // with no form to update.
    EXPECT_TRUE(waitUntil([] { return CameraDetection::running() == 0; }, 60s));
}

} // namespace
