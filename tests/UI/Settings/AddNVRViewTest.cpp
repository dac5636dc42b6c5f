// The add-recorder sheet: its form rules and texts without a network, then each vendor end to end
// through the sheet's widgets against the recorder simulators over real sockets (Foscam NVR
// control protocol, Reolink HTTP API, a self-signed Lumora NVR server).
//
// With DAZE_SHOT_DIR set, the sheet is saved there as PNGs (tests/screenshots/add_nvr.sh).
#include "UI/Settings/AddNVRView.h"
#include "Model/CameraManagementError.h"
#include "Net/CertificateFingerprint.h"
#include "Net/CertificateMismatchError.h"
#include "Net/TestCertificates.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "UI/Settings/SettingsTestSupport.h"
#include "UI/Settings/SettingsView.h"

#include <QAbstractButton>
#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <atomic>

using namespace daze;
using namespace daze::test;
using Vendor = AddNVRModel::Vendor;
using State = AddNVRModel::DiscoveryState;

namespace {

// Loopback address that every simulator listens on. Cameras configured before discovery use it
// too, so the sheet treats them as channels of the recorder it is talking to.
const QString kHost = QStringLiteral("127.0.0.1");

// Saves a grab of the sheet as <name>.png in the directory named by DAZE_SHOT_DIR. When the
// variable is unset or empty it returns at once, so ordinary runs neither wait nor write files. A
// failed save is a non-fatal expectation that carries the path.
void shoot(QWidget *sheet, const QString &name)
{
    const QString dir = qEnvironmentVariable("DAZE_SHOT_DIR");
    if (dir.isEmpty())
        return;
    spinFor(200ms); // let the sheet lay itself out and paint
    // mkpath also creates missing parent directories and succeeds when the directory already
    // exists.
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    EXPECT_TRUE(sheet->grab().save(path)) << path.toStdString();
}

// Listens on a loopback port that the system picks and returns its number. The server is destroyed
// when the function returns, so nothing listens there any more. The Reolink probe's other port
// (HTTP or HTTPS) is pointed at it so that only the simulator answers.
quint16 closedPort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return server.serverPort();
}

// Titles of all rows in display order, so a whole list can be compared in one expectation.
QStringList rowTitles(const AddNVRView &view)
{
    QStringList titles;
    for (int row = 0; row < view.rowCount(); ++row)
        titles << view.rowTitle(row);
    return titles;
}

// Tick state of all rows in display order, matching rowTitles row for row.
QList<bool> rowTicks(const AddNVRView &view)
{
    QList<bool> ticks;
    for (int row = 0; row < view.rowCount(); ++row)
        ticks << view.isRowTicked(row);
    return ticks;
}

// A click on a row's tick box where the list shows it, scrolled into view first as a user would.
void clickTickBox(AddNVRView &view, int row)
{
    // Checked first so that a row index past the end fails the test instead of clicking somewhere
    // else.
    ASSERT_LT(row, view.rowCount());
    QListView *list = view.list();
    // Scrolled before the box is measured, so the rectangle is taken where the row is actually
    // shown.
    list->scrollTo(list->model()->index(row, 0));
    const QRect box = view.rowTickBoxRect(row);
    // Both checks make sure the click point lies on the intended row and inside the visible
    // viewport. A stale or off-screen rectangle stops the test rather than ticking a neighbouring
    // row.
    ASSERT_TRUE(list->visualRect(list->model()->index(row, 0)).contains(box));
    ASSERT_TRUE(list->viewport()->rect().contains(box.center()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
}

// A model whose device requests go to the test's own trust store, and whose Reolink API is
// looked for on the simulator's port.
struct RecorderFixture : SettingsFixture
{
    // Built on the fixture's trust store, so certificate pins recorded in trust apply to the
    // model's device requests. The base class is constructed before this member, so trust exists
    // when the fetcher gets it.
    URLSessionFetcher fetcher { trust };

    // Replaces the fixture's model with one whose fetcher and probe trust are the test's own. The
    // Reolink HTTP probe goes to the simulator's port and the HTTPS probe to a port with no
    // listener. Call it before open(), because a sheet is built from whichever model is current.
    void useReolinkAt(quint16 httpPort)
    {
        AppModelServices services;
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &trust;
        services.management.fetcher = &fetcher;
        services.management.probe.trust = &trust;
        services.management.probe.ports.reolinkHTTP = httpPort;
        services.management.probe.ports.reolinkHTTPS = closedPort();
        // The previous model is destroyed before the new one is constructed, so the two never
        // coexist.
        model.reset();
        model = std::make_unique<AppModel>(
            credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
            std::move(services));
    }

    // A sheet on screen, the way the settings sheet opens it.
    std::unique_ptr<AddNVRView> open()
    {
        // Built from the fixture's current model, as the settings sheet builds it.
        auto view = std::make_unique<AddNVRView>(*model);
        view->show();
        // EXPECT, not ASSERT, so the view is still returned and the caller's own checks report
        // what went wrong.
        EXPECT_TRUE(waitUntil([&] { return view->isVisible(); }));
        return view;
    }

    // Replaces each field's text by selecting all and typing. The sheet therefore receives the
    // same per-key edits a user's typing produces, not a single programmatic setText.
    static void fill(AddNVRView &view, const QString &host, const QString &user, const QString &password)
    {
        for (auto [field, text] :
             { std::pair { view.hostField(), host }, std::pair { view.usernameField(), user },
               std::pair { view.passwordField(), password } }) {
            field->selectAll();
            QTest::keyClicks(field, text);
        }
    }

    // The answer is in and the sheet shows it laid out, as a person sees it: the event loop shows
    // a new list (a queued call) and lays it out before it paints it, and a loaded machine can
    // check in between (a click or key then lands on a list still a few pixels high, whose layout
    // moves the rows after).
    static bool settled(const AddNVRView &view)
    {
        // Still discovering means the answer has not arrived, so waitUntil keeps spinning the
        // event loop.
        if (view.state().state().kind == State::Kind::discovering)
            return false;
        QCoreApplication::sendPostedEvents();
        // Layout requests are delivered explicitly after the flush, so rows have their final
        // geometry before the test measures or clicks them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return true;
    }
};

} // namespace

// ---- Form, validity and texts -----------------------------------------------------------------

TEST(AddNVRModel, VendorChangesResetThePortAndAnswersButKeepTheLogin)
{
    // A bare settings fixture is enough: no device is contacted in this test.
    SettingsFixture f;
    AddNVRModel state(*f.model);
    // A new form starts on Reolink with "88" in the port field, even though Reolink itself ignores
    // the port.
    EXPECT_EQ(state.vendor(), Vendor::reolink);
    EXPECT_EQ(state.port(), QStringLiteral("88"));
    // trimmedHost strips whitespace, including the newline, from both ends. Username and password
    // keep their spaces (see the loop below).
    state.setHost(QStringLiteral(" nvr.local\n"));
    state.setUsername(QStringLiteral(" admin "));
    state.setPassword(QStringLiteral("pw "));
    EXPECT_EQ(state.trimmedHost(), QStringLiteral("nvr.local"));
    EXPECT_TRUE(state.isValid()); // Reolink ignores the port
    EXPECT_EQ(state.mainButton().title, QStringLiteral("Discover Channels"));

    // Each vendor switch installs that vendor's default port: 88 for Foscam, 8443 for Lumora, and
    // empty when switching back to Reolink, unlike the 88 it started with. The login survives
    // untouched, and any discovery state returns to idle. The main button reads "Connect" only for
    // Lumora.
    for (const auto &[vendor, port, title] : { std::tuple { Vendor::foscam, "88", "Discover Channels" },
                                               std::tuple { Vendor::lumora, "8443", "Connect" },
                                               std::tuple { Vendor::reolink, "", "Discover Channels" } }) {
        state.setVendor(vendor);
        EXPECT_EQ(state.port(), QString::fromUtf8(port));
        EXPECT_EQ(state.mainButton().title, QString::fromUtf8(title));
        EXPECT_EQ(state.username(), QStringLiteral(" admin ")); // never trimmed
        EXPECT_EQ(state.password(), QStringLiteral("pw "));
        EXPECT_EQ(state.state(), State::idle());
    }
    // vendorFromText matches only the exact display text: "Lumora-NVR" maps to Lumora, while
    // lowercase "lumora" yields no vendor.
    EXPECT_EQ(AddNVRModel::vendorFromText(QStringLiteral("Lumora-NVR")), Vendor::lumora);
    EXPECT_FALSE(AddNVRModel::vendorFromText(QStringLiteral("lumora")));
}

// Table-driven: every row is checked against every vendor, and the main button's enabled state
// must equal validity.
TEST(AddNVRModel, ValidityNeedsAnAcceptableHostALoginAndAPortOutsideReolink)
{
    SettingsFixture f;
    struct Row
    {
        const char *host, *user, *password, *port;
        bool foscamLumora; // valid for Foscam and Lumora
        bool reolink;
    };
    const Row rows[] = {
        { "10.0.0.2", "admin", "pw", "88", true, true },
        { "  10.0.0.2\t", "admin", "pw", "+88", true, true },
        { "nvr.local", "admin", "pw", "0", true, true },
        { "nvr.local", "admin", "pw", "65535", true, true },
        { "nvr.local", "admin", "pw", "65536", false, true },
        { "nvr.local", "admin", "pw", "-1", false, true },
        { "nvr.local", "admin", "pw", "8a", false, true },
        { "nvr.local", "admin", "pw", "", false, true },
        { "nvr.local", "admin", "pw", " 88", false, true },
        { "   ", "admin", "pw", "88", false, false },
        { "bad host", "admin", "pw", "88", false, false },
        { "nvr/../x", "admin", "pw", "88", false, false },
        { "nvr.local", "", "pw", "88", false, false },
        { "nvr.local", "admin", "", "88", false, false },
    };
    for (const Row &row : rows) {
        // Labels any failure with the row's four inputs, joined by "|".
        SCOPED_TRACE(std::string(row.host) + "|" + row.user + "|" + row.password + "|" + row.port);
        for (Vendor vendor : AddNVRModel::allVendors()) {
            // A fresh form per case, so a default port left by an earlier vendor cannot leak into
            // the next check.
            AddNVRModel state(*f.model);
            // The vendor is set before the port on purpose: setVendor resets the port to the
            // vendor's default, so the opposite order would test the default instead of the row's
            // port.
            state.setVendor(vendor);
            state.setHost(QString::fromUtf8(row.host));
            state.setUsername(QString::fromUtf8(row.user));
            state.setPassword(QString::fromUtf8(row.password));
            state.setPort(QString::fromUtf8(row.port));
            const bool expected = vendor == Vendor::reolink ? row.reolink : row.foscamLumora;
            EXPECT_EQ(state.isValid(), expected) << AddNVRModel::vendorText(vendor).toStdString();
            EXPECT_EQ(state.mainButton().enabled, expected);
        }
    }
}

TEST(AddNVRModel, ListTextsAndDoneMessages)
{
    SettingsFixture f;
    // One enabled channel with nothing skipped gives the singular "1 enabled channel" and no
    // parenthesis.
    FoscamNVRDiscovery one { { { 0, QStringLiteral("Gate"), false } }, 0 };
    EXPECT_EQ(AddNVRModel::foscamHeader(one), QStringLiteral("Foscam NVR \u00B7 1 enabled channel"));
    // With two channels listed and skippedDisabled at 2, the header becomes plural and appends "(2
    // disabled)".
    one.skippedDisabled = 2;
    one.channels.append({ 3, QString(), false });
    EXPECT_EQ(AddNVRModel::foscamHeader(one),
              QStringLiteral("Foscam NVR \u00B7 2 enabled channels (2 disabled)"));

    LumoraNVRDiscovery lumora;
    // The Lumora header joins version, camera count (singular for one) and RTSPS port with middle
    // dots.
    lumora.version = QStringLiteral("1.4.2");
    lumora.rtspsPort = 8322;
    LumoraNVRAPI::Camera first;
    first.id = QStringLiteral("cam1");
    lumora.cameras = { first };
    EXPECT_EQ(AddNVRModel::lumoraHeader(lumora),
              QStringLiteral("Lumora-NVR 1.4.2 \u00B7 1 camera \u00B7 RTSPS port 8322"));
    LumoraNVRAPI::Camera camera;
    camera.id = QStringLiteral("cam2");
    camera.hasSubStream = true;
    camera.state = QStringLiteral("live");
    camera.codecs = { QStringLiteral("h264"), QStringLiteral("aac") };
    // The summary is id, state, comma-joined codecs, and "main + sub" when a sub-stream exists.
    EXPECT_EQ(AddNVRModel::lumoraSummary(camera),
              QStringLiteral("cam2 \u00B7 live \u00B7 h264, aac \u00B7 main + sub"));
    // Once the camera is disabled, the summary shrinks to the id and "disabled"; the "live" state
    // set above no longer appears.
    camera.enabled = false;
    camera.hasSubStream = false;
    camera.codecs.clear();
    EXPECT_EQ(AddNVRModel::lumoraSummary(camera), QStringLiteral("cam2 \u00B7 disabled"));

    AddNVRModel state(*f.model);
    // Per-vendor done messages. The count of added cameras is always stated, with the plural
    // following the number ("1 camera", "0 cameras"). A skipped count of 0 omits the second
    // sentence. Foscam calls skips disabled channels, Reolink calls them already added channels,
    // and Lumora reports renewed tokens instead.
    const struct
    {
        Vendor vendor;
        qint64 added, skipped;
        const char *text;
    } messages[] = {
        { Vendor::foscam, 1, 0, "Added 1 camera." },
        { Vendor::foscam, 0, 1, "Added 0 cameras. Skipped 1 disabled channel." },
        { Vendor::reolink, 0, 3, "Added 0 cameras. Skipped 3 already added channels." },
        { Vendor::lumora, 0, 2, "Added 0 cameras. Renewed the token of 2 cameras already added." },
        { Vendor::lumora, 4, 1, "Added 4 cameras. Renewed the token of 1 camera already added." },
    };
    for (const auto &m : messages) {
        state.setVendor(m.vendor);
        EXPECT_EQ(state.doneMessage(m.added, m.skipped), QString::fromUtf8(m.text));
    }
}

// ---- Foscam NVR -------------------------------------------------------------------------------

TEST(AddNVRViewFoscam, ListsEnabledChannelsAddsTheChosenOnTheRecorderThatAnsweredAndCloses)
{
    // Scripted recorder: channel 0 is enabled with no name, and channel 1 is enabled with a name
    // full of markup characters. Channel 2 is disabled, and channel 3 comes back only as the
    // "ipc-result 3 -1" line. The header later counts 2 enabled and 2 disabled, so channel 3
    // counts as disabled.
    FoscamNVRPeer peer;
    for (const char *line : { R"(ipc 0 {"isEnable": "1", "devName": ""})",
                              R"(ipc 1 {"isEnable": "1", "devName": "<b>Gate</b> & Co"})",
                              R"(ipc 2 {"isEnable": "0", "devName": "Off"})", "ipc-result 3 -1" })
        peer.ask(QString::fromUtf8(line), QStringLiteral("DONE"), QStringLiteral("what"));
    RecorderFixture f;
    // Channel 1 of this recorder is configured already.
    CameraConfig gate;
    gate.id = QUuid::createUuid();
    gate.name = QStringLiteral("Gate");
    gate.host = kHost;
    gate.port = peer.port();
    // Same host, port and channel index as the recorder's channel 1, so that row later shows as
    // already added.
    gate.transport = NVRChannelIndex { 1 };
    f.model->cameraList().addCamera(gate, QStringLiteral("secret"));

    auto view = f.open();
    // Selecting Foscam brings back the "Port" row with its default of 88, which is then replaced
    // by the simulator's port.
    QTest::mouseClick(view->vendorSegment(Vendor::foscam), Qt::LeftButton);
    EXPECT_EQ(view->portRowTitle(), QStringLiteral("Port"));
    EXPECT_EQ(view->portField()->text(), QStringLiteral("88"));
    // The host is typed with surrounding spaces, which trimming accepts. The first password is one
    // the simulator refuses.
    RecorderFixture::fill(*view, QStringLiteral(" 127.0.0.1 "), QStringLiteral("admin"),
                          QStringLiteral("wrong"));
    view->portField()->selectAll();
    QTest::keyClicks(view->portField(), QString::number(peer.port()));

    // A refused login: the failure's case, never the password.
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    // Checked right after the key press, with no waiting: the status text, spinner and disabled
    // button are set synchronously, before any answer.
    EXPECT_EQ(view->statusLabel()->text(),
              QStringLiteral("Discovering cameras… this can take a while against the real device."));
    EXPECT_TRUE(view->isSpinning());
    EXPECT_FALSE(view->mainButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 60s));
    EXPECT_EQ(view->state().state().kind, State::Kind::failed);
    EXPECT_TRUE(view->statusLabel()->text().startsWith(QStringLiteral("Couldn't discover cameras: ")))
        << view->statusLabel()->text().toStdString();
    EXPECT_FALSE(view->statusLabel()->text().contains(QStringLiteral("wrong")));
    EXPECT_EQ(view->rowCount(), 0);
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Discover Channels"));

    view->passwordField()->clear();
    QTest::keyClicks(view->passwordField(), QStringLiteral("secret"));
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 60s));
    // A successful discovery ends in the idle state with the list shown. The status text is
    // printed to explain any other state.
    ASSERT_EQ(view->state().state(), State::idle()) << view->statusLabel()->text().toStdString();
    EXPECT_EQ(view->listHeader()->text(),
              QStringLiteral("Foscam NVR \u00B7 2 enabled channels (2 disabled)"));
    // Plain-text format keeps the recorder-supplied text from being read as markup.
    EXPECT_EQ(view->listHeader()->textFormat(), Qt::PlainText);
    // The name as the recorder gave it.
    EXPECT_EQ(rowTitles(*view),
              (QStringList { QStringLiteral("1. NVR Camera 0"), QStringLiteral("2. <b>Gate</b> & Co") }));
    // A new channel starts ticked, while the configured channel starts unticked, disabled and
    // captioned "Already added".
    EXPECT_EQ(rowTicks(*view), (QList<bool> { true, false }));
    EXPECT_TRUE(view->isRowEnabled(0));
    EXPECT_FALSE(view->isRowEnabled(1));
    EXPECT_EQ(view->rowCaptions(1), QStringList { QStringLiteral("Already added") });
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Add Selected"));
    shoot(view.get(), QStringLiteral("add_nvr_foscam"));

    // Unticking every row disables "Add Selected"; the added channel's row cannot be ticked.
    clickTickBox(*view, 0);
    EXPECT_FALSE(view->mainButton()->isEnabled());
    // Clicking the disabled row's box leaves it unticked.
    clickTickBox(*view, 1);
    EXPECT_EQ(rowTicks(*view), (QList<bool> { false, false }));
    // Re-ticking row 0 is enough to enable "Add Selected" again.
    clickTickBox(*view, 0);
    EXPECT_TRUE(view->mainButton()->isEnabled());

    // The host edited after the answer: the list stays, and the add still goes to the recorder
    // that answered, with its port and login.
    view->hostField()->selectAll();
    QTest::keyClicks(view->hostField(), QStringLiteral("10.9.9.9"));
    view->portField()->selectAll();
    QTest::keyClicks(view->portField(), QStringLiteral("99"));
    view->passwordField()->selectAll();
    QTest::keyClicks(view->passwordField(), QStringLiteral("typo"));
    ASSERT_EQ(view->rowCount(), 2);
    QPointer<AddNVRView> watched(view.get());
    // With rows listed, Return in the host field presses "Add Selected" instead of starting a new
    // discovery.
    QTest::keyClick(view->hostField(), Qt::Key_Return);
    // Checked with no waiting: for Foscam, the add and the close both happen within the key event.
    EXPECT_FALSE(view->isVisible()); // closed after adding
    const QList<CameraConfig> cameras = f.model->cameraList().cameras();
    ASSERT_EQ(cameras.size(), 2);
    const CameraConfig &added = cameras[1];
    EXPECT_EQ(added.name, QStringLiteral("NVR Camera 0"));
    EXPECT_EQ(added.host, kHost);
    EXPECT_EQ(added.port, peer.port());
    EXPECT_EQ(added.username, QStringLiteral("admin"));
    EXPECT_EQ(added.transport, CameraTransport(NVRChannelIndex { 0 }));
    EXPECT_FALSE(added.useTLS);
    EXPECT_EQ(f.credentials->password(added.id).value(), std::optional<QString>(QStringLiteral("secret")));
    // The simulator is asked to confirm it saw no protocol violations during the whole exchange.
    peer.expectNoViolations();
}

// ---- Reolink NVR ------------------------------------------------------------------------------

TEST(AddNVRViewReolink, ListsOnlineChannelsSkipsConfiguredOnesAndRefusesACamera)
{
    RecorderFixture f;
    ReolinkPeer peer;
    ASSERT_TRUE(peer.start()) << peer.process().errorOutput().toStdString();
    // The model is rebuilt so that Reolink discovery reaches this simulator; this must happen
    // before the sheet is opened.
    f.useReolinkAt(peer.port());
    // Eight channels, six of them online (3 and 6 are offline). Channel 2 has no name and is the
    // only one with encoder details. The RTSP port is 1554.
    peer.control(f.fetcher, Json::parse(R"({"scenario": {
        "DevInfo": {"type": "NVR", "name": "Back", "model": ""},
        "NetPort": {"rtspPort": 1554, "mediaPort": 9100},
        "status": [
            {"channel": 0, "online": 1, "name": "Porch"}, {"channel": 1, "online": 1, "name": "Drive"},
            {"channel": 2, "online": 1, "name": ""}, {"channel": 3, "online": 0, "name": "Off"},
            {"channel": 4, "online": 1, "name": "Yard"}, {"channel": 5, "online": 1, "name": "Shed"},
            {"channel": 6, "online": 0, "name": "Gone"}, {"channel": 7, "online": 1, "name": "Gate"}],
        "Enc": {"2": {"mainStream": {"size": "2560*1440", "vType": "h265", "frameRate": 20}}}}})"));
    // Channels 0 and 1 of this recorder are configured already.
    for (int channel : { 0, 1 })
        f.addCamera(QStringLiteral("old %1").arg(channel), kHost,
                    ReolinkNVRChannel { channel, {}, {}, {}, 9000 });

    auto view = f.open();
    EXPECT_TRUE(view->vendorSegment(Vendor::reolink)->isChecked());
    // Reolink shows no port row title, since it ignores the port.
    EXPECT_TRUE(view->portRowTitle().isEmpty());
    RecorderFixture::fill(*view, kHost, QStringLiteral("admin"), QStringLiteral("secret"));
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    // The Reolink status text is shown synchronously, before the answer.
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Reading the NVR's channels…"));
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 40s));
    ASSERT_EQ(view->state().state(), State::idle()) << view->statusLabel()->text().toStdString();
    EXPECT_EQ(view->listHeader()->text(), QStringLiteral("Reolink NVR \u00B7 6 of 8 channels online"));
    // Only online channels are listed, numbered channel + 1; channel 2's empty name falls back to
    // "Channel". The configured channels 0 and 1 are still listed and ticked, unlike Foscam's
    // already-added row.
    EXPECT_EQ(rowTitles(*view),
              (QStringList { "1. Porch", "2. Drive", "3. Channel", "5. Yard", "6. Shed", "8. Gate" }));
    EXPECT_EQ(rowTicks(*view), QList<bool>(6, true));
    // Row 2 is channel 2, whose encoder entry becomes the caption.
    EXPECT_EQ(view->rowCaptions(2),
              QStringList { QStringLiteral("Main: 2560*1440 \u00B7 h265 \u00B7 20 fps") });
    EXPECT_EQ(view->listFooter()->text(), AddNVRModel::kReolinkFooter);
    shoot(view.get(), QStringLiteral("add_nvr_reolink"));

    // Only the configured channels chosen: nothing added, the sheet stays with the count.
    for (int row = 2; row < 6; ++row)
        clickTickBox(*view, row);
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    // With nothing new to add, the sheet stays open, reports the two skipped channels, clears the
    // list and goes back to discovery.
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->statusLabel()->text(),
              QStringLiteral("Added 0 cameras. Skipped 2 already added channels."));
    EXPECT_EQ(view->rowCount(), 0);
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Discover Channels"));
    shoot(view.get(), QStringLiteral("add_nvr_done"));

    // Again, everything online: the new channels are added with their stream paths and the sheet
    // closes.
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 40s));
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    EXPECT_FALSE(view->isVisible());
    const QList<CameraConfig> cameras = f.model->cameraList().cameras();
    // Two configured cameras plus the four new online channels (2, 4, 5, 7) make six.
    ASSERT_EQ(cameras.size(), 6);
    // Channel 2 has no name, so the camera takes the recorder's name "Back" plus channel + 1 =
    // "Back 3". Its port is NetPort's rtspPort of 1554. Its main path combines vType h265 and the
    // two-digit 03 into "h265Preview_03_main". Channel 7 keeps its own name: "Gate 8".
    EXPECT_EQ(cameras[2].name, QStringLiteral("Back 3"));
    EXPECT_EQ(cameras[2].port, 1554);
    EXPECT_EQ(std::get<ReolinkNVRChannel>(cameras[2].transport).mainPath,
              QStringLiteral("h265Preview_03_main"));
    EXPECT_EQ(cameras[5].name, QStringLiteral("Gate 8"));

    // A camera is not a recorder: its own sentence, no list.
    peer.control(f.fetcher, Json::parse(R"({"scenario": {"DevInfo": {"type": "IPC", "name": "Yard"}}})"));
    auto again = f.open();
    RecorderFixture::fill(*again, kHost, QStringLiteral("admin"), QStringLiteral("secret"));
    QTest::mouseClick(again->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*again); }, 40s));
    // The sheet shows that error's own sentence and lists nothing.
    EXPECT_EQ(again->statusLabel()->text(), CameraManagementError::notAnNVR().userText());
    EXPECT_EQ(again->rowCount(), 0);
}

TEST(AddNVRViewReolink, AClickAndASpaceUntickRowsAndTheAddTakesExactlyTheTickedChannels)
{
    RecorderFixture f;
    ReolinkPeer peer;
    ASSERT_TRUE(peer.start()) << peer.process().errorOutput().toStdString();
    f.useReolinkAt(peer.port());
    // More channels than the list shows at once, so the keyboard has to scroll it.
    std::string status;
    // Builds twenty online entries, channel n named "Cam n+1", separated by ", ".
    for (int channel = 0; channel < 20; ++channel)
        status += (channel ? ", " : "") + std::string(R"({"channel": )") + std::to_string(channel)
            + R"(, "online": 1, "name": "Cam )" + std::to_string(channel + 1) + R"("})";
    peer.control(f.fetcher,
                 Json::parse(R"({"scenario": {"DevInfo": {"type": "NVR", "name": "Back", "model": ""},)"
                             R"( "status": [)"
                             + status + "]}}"));

    auto view = f.open();
    // Size recorded before discovery, to compare with the size after the rows arrive.
    const QSize opened = view->size();
    RecorderFixture::fill(*view, kHost, QStringLiteral("admin"), QStringLiteral("secret"));
    QTest::keyClick(view->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 40s));
    ASSERT_EQ(view->rowCount(), 20) << view->statusLabel()->text().toStdString();
    EXPECT_EQ(rowTicks(*view), QList<bool>(20, true));
    // The list fills the room the sheet kept for it from the start: the window keeps its size
    // (and its buttons their place under the user's pointer) when the answer comes.
    EXPECT_EQ(view->size(), opened) << "opened at " << opened.width() << "x" << opened.height() << ", now "
                                    << view->width() << "x" << view->height();

    // The third row's tick box clicked: that row is unticked and is the one the keys move from.
    clickTickBox(*view, 2);
    // Thirteen Down presses move from row 2 to row 15, and Space toggles that row: 2 + 13 = 15.
    for (int step = 0; step < 13; ++step)
        QTest::keyClick(view->list(), Qt::Key_Down);
    QTest::keyClick(view->list(), Qt::Key_Space);
    QList<bool> expected(20, true);
    expected[2] = expected[15] = false;
    EXPECT_EQ(rowTicks(*view), expected);
    // The row the keys reached was scrolled into view.
    EXPECT_TRUE(view->list()->viewport()->rect().contains(view->rowTickBoxRect(15).center()));

    // Return on the list presses "Add Selected": every ticked channel, and only those, is added.
    QTest::keyClick(view->list(), Qt::Key_Return);
    EXPECT_FALSE(view->isVisible());
    QList<int> added;
    // The model started with no cameras, so every camera here comes from this add, in channel
    // order.
    for (const CameraConfig &camera : f.model->cameraList().cameras())
        added << std::get<ReolinkNVRChannel>(camera.transport).channel;
    QList<int> ticked;
    for (int channel = 0; channel < 20; ++channel)
        if (channel != 2 && channel != 15)
            ticked << channel;
    // Expected: the 18 channels 0 to 19 without 2 and 15.
    EXPECT_EQ(added, ticked);
}

TEST(AddNVRViewReolink, AChangedCertificateKeepsItsOwnSentence)
{
    TestCertificates certificates;
    // A fresh certificate pair that the simulator serves over HTTPS.
    const TestCertificates::Pair device = certificates.make(QStringLiteral("daze-add-nvr"));
    ReolinkPeer peer;
    ASSERT_TRUE(peer.start(&device)) << peer.process().errorOutput().toStdString();
    RecorderFixture f;
    // The HTTPS port is the simulator's, pinned to another certificate.
    AppModelServices services;
    services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
    services.trustStore = &f.trust;
    services.management.fetcher = &f.fetcher;
    services.management.probe.trust = &f.trust;
    services.management.probe.ports.reolinkHTTP = closedPort();
    services.management.probe.ports.reolinkHTTPS = peer.port();
    // Assigned without reset; the old model is destroyed by the assignment.
    f.model = std::make_unique<AppModel>(
        f.credentials, std::make_shared<SettingsStore>(std::make_shared<MemoryKeyValueStore>()), false,
        std::move(services));
    // A pin of repeated 'A' characters is recorded for this host and port before any connection,
    // so it differs from the certificate the simulator presents.
    const QString pinned = QString(64, u'A');
    f.trust.record(kHost, peer.port(), pinned);

    auto view = f.open();
    RecorderFixture::fill(*view, kHost, QStringLiteral("admin"), QStringLiteral("secret"));
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 40s));
    // The fingerprint of the certificate the simulator actually serves.
    const QString presented = *CertificateFingerprint::leaf(device.certificate);
    // The sheet shows the mismatch error's own sentence, with host, port, pinned and presented
    // values, not a general discovery failure.
    EXPECT_EQ(view->statusLabel()->text(),
              CertificateMismatchError(kHost, peer.port(), pinned, presented).userText());
    EXPECT_EQ(view->rowCount(), 0);
}

// ---- Lumora NVR -------------------------------------------------------------------------------

namespace {

// Runs the Python Lumora simulator and keeps what its ready line reports: the port, the
// certificate's fingerprint and the certificate file path.
struct LumoraServer
{
    PeerProcess peer;
    quint16 port = 0;
    QString fingerprint;
    QString certificateFile;

    bool start()
    {
        const auto ready = peer.start(systemPython(), { peerScript(QStringLiteral("lumora_nvr.py")) });
        if (!ready)
            return false;
        port = quint16(PeerProcess::field(*ready, QStringLiteral("port")).toUInt());
        fingerprint = PeerProcess::field(*ready, QStringLiteral("fingerprint"));
        certificateFile = PeerProcess::field(*ready, QStringLiteral("cert"));
        // A ready line without a usable port counts as a failed start.
        return port != 0;
    }
    // Sends one JSON command line and asserts the simulator acknowledges it with "OK".
    void control(const QByteArray &json)
    {
        peer.process().write(json + '\n');
        ASSERT_TRUE(peer.waitForLine(QStringLiteral("OK"))) << json.constData();
    }
    // The lines logged until the answer to a sessions query (which is then taken too).
    QStringList logUntilNow()
    {
        // An empty pattern makes waitForLine return any line. The loop stops at the SESSIONS
        // answer, also taking its trailing OK, or after 10 s with no line. Calling it drains the
        // log, so the next call sees only lines logged since.
        peer.process().write("{\"sessions\": true}\n");
        QStringList lines;
        while (const auto line = peer.waitForLine(QString(), 10s)) {
            if (line->startsWith(QLatin1String("SESSIONS"))) {
                peer.waitForLine(QStringLiteral("OK"));
                break;
            }
            lines << *line;
        }
        return lines;
    }
};

// What openssl itself says the certificate's SHA-256 fingerprint is.
QString opensslFingerprint(const QString &file)
{
    // Computes the fingerprint independently of the application's own code. Output is taken after
    // the first '=', and the result is empty if openssl does not finish within 10 s.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  { QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                    QStringLiteral("-sha256"), QStringLiteral("-in"), file });
    openssl.waitForFinished(10000);
    return QString::fromUtf8(openssl.readAllStandardOutput()).trimmed().section(u'=', 1);
}

// The sheet's log lines about answers that came after it closed.
std::atomic<int> g_lateAnswers { 0 };
QtMessageHandler g_previousHandler = nullptr;

// Counts only this sheet's category messages that contain "answer is dropped", then forwards every
// message to the handler that was installed before.
void countLateAnswers(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "com.lumora.daze.ui.addnvr"
        && message.contains(QLatin1String("answer is dropped")))
        ++g_lateAnswers;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

int lateAnswers()
{
    return g_lateAnswers.load();
}

bool any(const QStringList &lines, const QString &prefix)
{
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString &line) { return line.startsWith(prefix); });
}

} // namespace

TEST(AddNVRViewLumora, ShowsTheCertificateSendsNothingUntilTrustedThenSignsInAndRenewsTokens)
{
    LumoraServer server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    // Drains startup lines so later log checks see only this test's traffic.
    server.logUntilNow();
    // Every answer ends its connection, so each attempt shows the certificate served then.
    server.control(R"({"connection_close": true})");
    // cam1 has a markup-like name and main and sub streams; cam2 is disabled.
    server.control(
        R"({"camera_list": [{"id": "cam1", "name": "Front <i>door</i>", "streams": ["main", "sub"]},)"
        R"( {"id": "cam2", "name": "Yard", "enabled": false}]})");
    RecorderFixture f;
    // cam1 of this server is configured already.
    CameraConfig door;
    door.id = QUuid::createUuid();
    door.name = QStringLiteral("My door");
    door.host = kHost;
    door.port = 8322;
    door.useTLS = true;
    // Records cam1 of this server, pinned to its fingerprint, with the token "old-token" stored as
    // its password.
    door.transport = LumoraNVRChannel { QStringLiteral("cam1"), server.port, server.fingerprint, true };
    f.model->cameraList().addCamera(door, QStringLiteral("old-token"));

    auto view = f.open();
    QTest::mouseClick(view->vendorSegment(Vendor::lumora), Qt::LeftButton);
    // Lumora labels the port "HTTPS port" and defaults it to 8443.
    EXPECT_EQ(view->portRowTitle(), QStringLiteral("HTTPS port"));
    EXPECT_EQ(view->portField()->text(), QStringLiteral("8443"));
    // This first login is one the simulator answers with a must-change-password error.
    RecorderFixture::fill(*view, kHost, QStringLiteral("fresh"), QStringLiteral("changeme"));
    view->portField()->selectAll();
    QTest::keyClicks(view->portField(), QString::number(server.port));
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Connect"));
    QTest::keyClick(view->portField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
    // Before any sign-in the sheet shows three texts: an introduction, the fingerprint (selectable
    // by mouse) and a note. The fingerprint must equal openssl's own calculation.
    ASSERT_EQ(view->certificateTexts().size(), 3) << view->statusLabel()->text().toStdString();
    EXPECT_EQ(view->certificateTexts()[0]->text(), AddNVRModel::certificateIntro(false));
    EXPECT_EQ(view->certificateTexts()[1]->text(), opensslFingerprint(server.certificateFile));
    EXPECT_TRUE(view->certificateTexts()[1]->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view->certificateTexts()[2]->text(), AddNVRModel::kCertificateNote);
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Trust and Sign In"));
    // A handshake and nothing else has reached the server.
    const QStringList beforeTrust = server.logUntilNow();
    EXPECT_FALSE(any(beforeTrust, QStringLiteral("REQUEST"))) << beforeTrust.join(u'\n').toStdString();
    shoot(view.get(), QStringLiteral("add_nvr_certificate"));

    // Failed sign-ins keep the certificate: a password that must be changed, then a server that
    // shows another certificate than the one on screen.
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
    // The failed sign-in keeps the certificate on screen for another attempt.
    EXPECT_EQ(view->statusLabel()->text(), LumoraNVRError::mustChangePassword().userText());
    EXPECT_EQ(view->certificateTexts().size(), 3);
    server.logUntilNow();
    server.control(R"({"serve_b": true})");
    // Replacing the login keeps the certificate prompt, as the main button's title shows.
    for (auto [field, text] : { std::pair { view->usernameField(), QStringLiteral("admin") },
                                std::pair { view->passwordField(), QStringLiteral("secret") } }) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // The login is not what the certificate was read for: it stays.
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Trust and Sign In"));
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
    EXPECT_EQ(view->statusLabel()->text(), LumoraNVRError::certificateChanged().userText());
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Trust and Sign In"));
    // The changed certificate is refused before any request is sent.
    EXPECT_FALSE(any(server.logUntilNow(), QStringLiteral("REQUEST"))); // refused before any byte

    // Back to the first certificate: sign-in succeeds, and the certificate texts give way to the
    // camera list.
    server.control(R"({"serve_b": false})");
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
    ASSERT_EQ(view->state().state(), State::idle()) << view->statusLabel()->text().toStdString();
    EXPECT_TRUE(view->certificateTexts().isEmpty());
    EXPECT_EQ(view->listHeader()->text(),
              QStringLiteral("Lumora-NVR 1.4.2 \u00B7 2 cameras \u00B7 RTSPS port 8322"));
    // Lumora rows are not numbered and show the names exactly as given. The configured cam1 is
    // ticked; the disabled cam2 is unticked and captioned.
    EXPECT_EQ(rowTitles(*view),
              (QStringList { QStringLiteral("Front <i>door</i>"), QStringLiteral("Yard") }));
    EXPECT_EQ(rowTicks(*view), (QList<bool> { true, false }));
    EXPECT_EQ(view->rowCaptions(1), QStringList { QStringLiteral("cam2 \u00B7 disabled") });
    EXPECT_EQ(view->listFooter()->text(), AddNVRModel::kLumoraFooter);
    shoot(view.get(), QStringLiteral("add_nvr_lumora"));

    // Only the configured camera: its token is renewed, nothing added, the sheet goes back to
    // "Connect".
    server.logUntilNow();
    // Status and disabled button are set synchronously when the add starts.
    QTest::mouseClick(view->mainButton(), Qt::LeftButton);
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Reading the NVR's channels…"));
    EXPECT_FALSE(view->mainButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
    // Ticking only the configured cam1 renews its token instead of adding it. The sheet stays
    // open, its list and certificate are cleared, and it returns to "Connect".
    EXPECT_EQ(view->statusLabel()->text(),
              QStringLiteral("Added 0 cameras. Renewed the token of 1 camera already added."));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->rowCount(), 0);
    EXPECT_TRUE(view->certificateTexts().isEmpty());
    EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Connect"));
    const QStringList added = server.logUntilNow();
    // The server saw a token request and a sign-out during this add.
    EXPECT_TRUE(any(added, QStringLiteral("TOKEN")));
    EXPECT_TRUE(any(added, QStringLiteral("SIGNOUT")));
    const auto token = f.credentials->password(door.id).value();
    ASSERT_TRUE(token);
    // The stored credential for the configured camera changed, while the number of cameras stays
    // one.
    EXPECT_NE(*token, QStringLiteral("old-token"));
    EXPECT_EQ(f.model->cameraList().cameras().size(), 1);
}

TEST(AddNVRViewLumora, ResultsArrivingAfterTheSheetIsGoneOrItsAddressChangedAreDropped)
{
    LumoraServer server;
    ASSERT_TRUE(server.start()) << server.peer.errorOutput().toStdString();
    // Enables info output for the sheet's category, so the dropped-answer lines are actually
    // emitted and counted.
    QLoggingCategory::setFilterRules(QStringLiteral("com.lumora.daze.ui.addnvr.info=true"));
    g_previousHandler = qInstallMessageHandler(countLateAnswers);
    struct Restore
    {
        // Reinstalls the previous handler when the test leaves, even through a failed ASSERT.
        ~Restore() { qInstallMessageHandler(g_previousHandler); }
    } restore;
    // Counted from here: the counter lives as long as the test program.
    const int lateBefore = lateAnswers();
    RecorderFixture f;
    // Puts a sheet on Lumora with a login and the simulator's port, ready for "Connect".
    auto connected = [&](AddNVRView &view) {
        QTest::mouseClick(view.vendorSegment(Vendor::lumora), Qt::LeftButton);
        RecorderFixture::fill(view, kHost, QStringLiteral("admin"), QStringLiteral("secret"));
        view.portField()->selectAll();
        QTest::keyClicks(view.portField(), QString::number(server.port));
    };

    // A certificate read from an address since edited is not offered for trust.
    {
        auto view = f.open();
        connected(*view);
        // No event is handled between the click and the edit, so the answer comes after it.
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        // Typing without selecting appends, so the host becomes a different address while the
        // request is still in flight.
        QTest::keyClicks(view->hostField(), QStringLiteral(".1"));
        ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
        // The answer for the old address is dropped: no certificate is offered, and the sheet is
        // back to "Connect".
        EXPECT_EQ(view->state().state(), State::idle());
        EXPECT_TRUE(view->certificateTexts().isEmpty());
        EXPECT_EQ(view->mainButton()->text(), QStringLiteral("Connect"));
    }

    // A sign-in, then an add, each outlived by its sheet.
    {
        auto view = f.open();
        connected(*view);
        // First click connects and shows the certificate. The next click, "Trust and Sign In", is
        // made just before the sheet is destroyed.
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
        // Closed before any event is handled: the answer can only come afterwards.
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        view.reset();
        // The sign-in answer arrives after the sheet is gone and is logged as dropped exactly
        // once.
        ASSERT_TRUE(waitUntil([&] { return lateAnswers() == lateBefore + 1; }, 30s));
    }
    {
        auto view = f.open();
        connected(*view);
        // Connect, then sign in, then start an add of the listed cameras before destroying the
        // sheet.
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return RecorderFixture::settled(*view); }, 30s));
        ASSERT_GT(view->rowCount(), 0) << view->statusLabel()->text().toStdString();
        QTest::mouseClick(view->mainButton(), Qt::LeftButton);
        view.reset();
        // The add runs to its end without the sheet.
        ASSERT_TRUE(waitUntil([&] { return !f.model->cameraList().cameras().isEmpty(); }, 30s));
    }
}

// ---- Wiring -----------------------------------------------------------------------------------

TEST(AddNVRViewSettings, OpensFromTheAddMenuAsTheOneThingOverTheSettingsSheet)
{
    SettingsFixture f;
    // A real settings sheet opens the add-recorder sheet through its own menu.
    SettingsView settings(*f.model);
    settings.show();
    QAction *addNVR = nullptr;
    // The action is found by its visible text in the add menu.
    for (QAction *action : settings.addMenu()->actions())
        if (action->text() == QStringLiteral("Add NVR…"))
            addNVR = action;
    ASSERT_TRUE(addNVR && addNVR->isEnabled());

    addNVR->trigger();
    // QPointer becomes null when the sheet object is destroyed, which the close checks below rely
    // on.
    QPointer<AddNVRView> sheet = settings.addNVRSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_GE(sheet->minimumWidth(), 420);
    EXPECT_EQ(sheet->mainButton()->text(), QStringLiteral("Discover Channels"));
    // An empty form keeps the main button disabled.
    EXPECT_FALSE(sheet->mainButton()->isEnabled());
    // Nothing else opens over it, not even a second one.
    settings.addNewCamera();
    EXPECT_FALSE(settings.cameraForm());
    addNVR->trigger();
    EXPECT_EQ(settings.addNVRSheet(), sheet.data());

    // "Close" ends it; each opening starts afresh.
    sheet->hostField()->setText(QStringLiteral("typed"));
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet; }));
    addNVR->trigger();
    ASSERT_TRUE(settings.addNVRSheet());
    EXPECT_TRUE(settings.addNVRSheet()->hostField()->text().isEmpty());
    // close() destroys the sheet too, as the null addNVRSheet shows.
    settings.addNVRSheet()->close();
    ASSERT_TRUE(waitUntil([&] { return !settings.addNVRSheet(); }));
    // With a camera form open, the Add NVR action opens no sheet.
    settings.addNewCamera();
    ASSERT_TRUE(settings.cameraForm());
    addNVR->trigger();
    EXPECT_FALSE(settings.addNVRSheet());
}
