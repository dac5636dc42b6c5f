// The clock sheet with the real runner and device management over real sockets: a direct
// Foscam camera, one refusing the login, one without a saved password, a Foscam NVR channel and
// one "Reolink NVR" line for two channel cameras, in a zone with daylight saving.
#include "UI/Settings/SyncClocksView.h"
#include "UI/Settings/SettingsView.h"

#include "Protocols/Foscam/FoscamCameraPeer.h"
#include "Protocols/NVR/FoscamNVRPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "UI/Settings/DeviceSettingsSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace daze;
using namespace daze::test;

namespace {

// The system zone of the test: one with daylight saving (in effect now in one hemisphere or
// the other); put back afterwards.
class ZoneOverride
{
public:
    explicit ZoneOverride(const char *zone)
    {
        // std::getenv returns null when TZ is unset; that case leaves m_old empty, so the
        // destructor unsets TZ instead of writing back a value that was never there.
        if (const char *old = std::getenv("TZ"))
            m_old = QByteArray(old);
        qputenv("TZ", zone);
    }
    ~ZoneOverride()
    {
        if (m_old)
            qputenv("TZ", *m_old);
        else
            qunsetenv("TZ");
    }

private:
    // Empty only when TZ was unset before the override; any held value, even an empty one, is
    // written back.
    std::optional<QByteArray> m_old;
};

QString rowTitle(SyncClockRow *row)
{
    return row->titleLabel()->text();
}

// The subtitle label can be absent, and then an empty string is returned so comparisons work
// without a null dereference.
QString rowSubtitle(SyncClockRow *row)
{
    return row->subtitleLabel() ? row->subtitleLabel()->text() : QString();
}

// Starts the two simulators before each test and gives the recorder simulator a scenario with two
// online channels; a failed start stops the test and prints that simulator's error output.
class SyncClocksSheetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // start(2) asks for two camera instances, which the tests reach as port(0) and port(1).
        ASSERT_TRUE(foscam.start(2)) << foscam.process().errorOutput().toStdString();
        ASSERT_TRUE(reolink.start()) << reolink.process().errorOutput().toStdString();
        // Created only after the recorder simulator has started, because it is built from that
        // simulator's port.
        f = std::make_unique<DeviceSettingsFixture>(reolink.port());
        // Channels 0 and 1 match the two channel cameras the first test adds, and mediaPort 9000
        // matches the port those cameras carry.
        reolink.control(f->fetcher, Json::parse(R"({"scenario": {
            "DevInfo": {"type": "NVR", "name": "Recorder", "model": "RLN16-410", "firmVer": "v3.3"},
            "NetPort": {"rtspPort": 554, "mediaPort": 9000},
            "status": [{"channel": 0, "online": 1, "name": "Garage", "uid": "UID0"},
                       {"channel": 1, "online": 1, "name": "Yard", "uid": "UID1"}]}})"));
    }

    FoscamCameraPeer foscam;
    ReolinkPeer reolink;
    FoscamNVRPeer nvr;
    std::unique_ptr<DeviceSettingsFixture> f;
};

// Six cameras give five rows, because the two recorder channels on one RTSP port fold into a
// single line.
TEST_F(SyncClocksSheetTest, SetsEveryCheckedTargetAndShowsEachRowsOutcome)
{
    // Southern summer, northern winter: whichever is now, the zone has a daylight-saving rule.
    const ZoneOverride zone("Australia/Sydney");
    const DirectRTSP foscamPaths { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    const CameraConfig porch = f->add(QStringLiteral("Porch"), foscam.port(0), foscamPaths);
    const CameraConfig shed
        = f->add(QStringLiteral("Shed"), foscam.port(1), foscamPaths, QStringLiteral("wrong+pw"));
    // An empty password makes this a camera with no saved password, so its row ends with that
    // message rather than a connection error from the closed port.
    const CameraConfig unsaved = f->add(QStringLiteral("Gate"), closedPort(), foscamPaths, QString());
    const CameraConfig channel = f->add(QStringLiteral("Drive"), nvr.port(), NVRChannelIndex { 0 });
    // Both channel cameras share this port, which is what folds them into one row.
    const quint16 rtsp = closedPort();
    const CameraConfig garage
        = f->add(QStringLiteral("Garage"), rtsp, ReolinkNVRChannel { 0, {}, {}, {}, 9000 });
    f->add(QStringLiteral("Yard"), rtsp, ReolinkNVRChannel { 1, {}, {}, {}, 9000 });
    // The first camera answers slowly, so its row is seen running.
    foscam.control(f->fetcher, R"({"latencyMs": 1500})", 0);

    SyncClocksView sheet(*f->model);
    sheet.show();
    const QList<SyncClockRow *> rows = sheet.rows();
    ASSERT_EQ(rows.size(), 5);
    QStringList titles;
    for (SyncClockRow *row : rows)
        titles << rowTitle(row);
    EXPECT_EQ(titles, (QStringList { "Porch", "Shed", "Gate", "Drive", "Reolink NVR" }));
    // Channel index 0 is shown as "channel 1", counting from one.
    EXPECT_EQ(rowSubtitle(rows[3]), QStringLiteral("Foscam NVR 127.0.0.1 · channel 1"));
    EXPECT_EQ(rowSubtitle(rows[4]), QStringLiteral("127.0.0.1"));
    // The folded row is identified by its first channel's camera id.
    EXPECT_EQ(sheet.rowIDs()[4], garage.id);
    for (SyncClockRow *row : rows) {
        // Every row starts checked and without a status, so the first press covers all five.
        EXPECT_TRUE(row->checkBox()->isChecked());
        EXPECT_TRUE(row->statusTexts().isEmpty());
    }
    // The explanation names the zone set by ZoneOverride, so the sheet follows the TZ in force.
    EXPECT_TRUE(sheet.explanationLabel()->text().startsWith(
        QStringLiteral("Sets each camera to this computer's current time, time zone (Australia/Sydney)")));
    EXPECT_TRUE(sheet.syncButton()->isDefault());
    ASSERT_TRUE(sheet.syncButton()->isEnabled());

    // The 1.5 s latency keeps the first row at "Syncing…" long enough to see it, and to see the
    // button and the checkboxes disabled mid-run.
    sheet.syncButton()->click();
    ASSERT_TRUE(
        waitUntil([&] { return rows[0]->statusTexts() == QStringList { QStringLiteral("Syncing…") }; }));
    EXPECT_FALSE(sheet.syncButton()->isEnabled());
    for (SyncClockRow *row : rows)
        EXPECT_FALSE(row->checkBox()->isEnabled());
    // Waits up to 60 s for the whole run; the controls are enabled again once the runner stops.
    ASSERT_TRUE(waitUntil([&] { return !sheet.runner().isRunning(); }, 60s));
    EXPECT_TRUE(sheet.syncButton()->isEnabled());
    EXPECT_TRUE(rows[0]->checkBox()->isEnabled());

    // Rows 0, 3 and 4 reach devices that accept the login, so each shows two lines: the clock
    // before the run and after it.
    for (int i : { 0, 3, 4 }) {
        const QStringList texts = rows[i]->statusTexts();
        ASSERT_EQ(texts.size(), 2) << i << ": " << texts.join(u'|').toStdString();
        EXPECT_TRUE(texts[0].startsWith(QStringLiteral("Was "))) << i;
        EXPECT_TRUE(texts[1].startsWith(QStringLiteral("Now "))) << i;
    }
    // A refused login fails its row alone, and its text carries no password.
    const QStringList refused = rows[1]->statusTexts();
    ASSERT_EQ(refused.size(), 1);
    EXPECT_FALSE(refused[0].isEmpty());
    EXPECT_FALSE(refused[0].contains(QStringLiteral("wrong"))) << refused[0].toStdString();
    EXPECT_FALSE(refused[0].contains(QStringLiteral("pwd="))) << refused[0].toStdString();
    EXPECT_EQ(rows[2]->statusTexts(), QStringList { QStringLiteral("No saved password for this camera.") });

    // What the devices were given: the zone's standard offset and its daylight-saving state now.
    const QTimeZone sydney("Australia/Sydney");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Qt gives offsets in seconds east of UTC; the devices must get the negated standard offset.
    // For example, Sydney's +36000 is expected as -36000 whether or not summer time is on.
    const QString standardWest = QString::number(-sydney.standardTimeOffset(now));
    // The daylight-saving flag is taken at this moment, so the expectation holds in either season.
    const QString dst = sydney.isDaylightTime(now) ? QStringLiteral("1") : QStringLiteral("0");
    const Json written = foscam.state(f->fetcher, 0)["clock"];
    EXPECT_EQ(QString::fromStdString(written["timeZone"].get<std::string>()), standardWest);
    EXPECT_EQ(QString::fromStdString(written["isDst"].get<std::string>()), dst);
    // Asks the recorder simulator for channel 0's camera clock and compares the fields of its
    // CAMCLOCK log line.
    nvr.command(QStringLiteral("camera-clock 0"));
    const auto camera = nvr.waitForLog(QStringLiteral("CAMCLOCK"));
    ASSERT_TRUE(camera);
    EXPECT_EQ(PeerProcess::field(*camera, QStringLiteral("timeZone")), standardWest);
    EXPECT_EQ(PeerProcess::field(*camera, QStringLiteral("isDst")), dst);
    // Both camera instances, the recorder scenario and the channel recorder must report no
    // protocol violations from the run.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(foscam.state(f->fetcher, i)["violations"].empty());
    EXPECT_TRUE(reolink.state(f->fetcher)["violations"].empty());
    nvr.expectNoViolations();

    // A second run over fewer rows: the rows left out lose their earlier result.
    foscam.control(f->fetcher, R"({"latencyMs": 0})", 0);
    // Unchecking rows 1 to 4 leaves only Porch; after the run the runner holds a status for Porch
    // alone, and the unchecked rows show none.
    rows[1]->checkBox()->click();
    rows[2]->checkBox()->click();
    rows[3]->checkBox()->click();
    rows[4]->checkBox()->click();
    sheet.syncButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet.runner().isRunning(); }, 60s));
    EXPECT_EQ(sheet.runner().statuses().keys(), QList<QUuid> { porch.id });
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(rows[i]->statusTexts().isEmpty()) << i;
    EXPECT_EQ(rows[0]->statusTexts().size(), 2);

    // Nothing checked: nothing to press.
    rows[0]->checkBox()->click();
    EXPECT_FALSE(sheet.syncButton()->isEnabled());
    EXPECT_TRUE(sheet.selected().isEmpty());
    // These configs are added only for their rows; Q_UNUSED silences the unused-variable warnings.
    Q_UNUSED(shed);
    Q_UNUSED(unsaved);
    Q_UNUSED(channel);
}

TEST_F(SyncClocksSheetTest, ClosingMidRunLetsTheRunFinishAndReopeningStartsAfresh)
{
    const DirectRTSP foscamPaths { QStringLiteral("videoMain"), QStringLiteral("videoSub") };
    f->add(QStringLiteral("Porch"), foscam.port(0), foscamPaths);
    foscam.control(f->fetcher, R"({"latencyMs": 1000})", 0);

    // The sheet is opened through the settings view's action, and the view hands it back through
    // syncClocksSheet().
    SettingsView settings(*f->model);
    settings.show();
    QAction *item = settings.syncClocksAction();
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    // The QPointer becomes null once the sheet is destroyed, which the wait after closing relies
    // on.
    QPointer<SyncClocksView> sheet = settings.syncClocksSheet();
    ASSERT_TRUE(sheet);
    // One thing at a time over the settings sheet.
    settings.addNewCamera();
    EXPECT_FALSE(settings.cameraForm());

    sheet->syncButton()->click();
    // Closes only once the first row shows a status, so the run is already under way.
    ASSERT_TRUE(waitUntil([&] { return !sheet->rows()[0]->statusTexts().isEmpty(); }));
    sheet->closeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet; }));

    // Triggering again gives a fresh sheet with an idle runner, no statuses, and its row checked
    // and enabled.
    item->trigger();
    SyncClocksView *again = settings.syncClocksSheet();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->runner().isRunning());
    EXPECT_TRUE(again->runner().statuses().isEmpty());
    EXPECT_TRUE(again->rows()[0]->checkBox()->isChecked());
    EXPECT_TRUE(again->rows()[0]->checkBox()->isEnabled());
    EXPECT_TRUE(again->syncButton()->isEnabled());

    // The first run went on to the camera's read-back after its sheet was gone.
    ASSERT_TRUE(waitUntil(
        [&] { return foscam.commands(f->fetcher, 0).count(QStringLiteral("getSystemTime")) >= 2; }, 60s));
    // Even once the earlier run reaches its second getSystemTime read-back, the new sheet's runner
    // gains no status from it.
    EXPECT_TRUE(again->runner().statuses().isEmpty());
    again->close();

    // The item follows the targets: a list with only a Lumora NVR camera has none.
    f->model->cameraList().removeCamera(f->model->cameraList().cameras().first().id);
    // With its only camera removed, the list has no target, so the action is disabled.
    EXPECT_FALSE(item->isEnabled());
    // A LumoraNVRChannel camera does not count as a target, while an NVRChannelIndex channel does,
    // even on a closed port.
    f->add(QStringLiteral("Server cam"), 8322, LumoraNVRChannel { QStringLiteral("cam1"), 8443, {}, false });
    EXPECT_FALSE(item->isEnabled());
    f->add(QStringLiteral("Channel"), closedPort(), NVRChannelIndex { 2 });
    EXPECT_TRUE(item->isEnabled());
}

TEST(SyncClocksSheet, LongFailureTextsWrapInsideTheRow)
{
    QWidget box;
    auto *column = new QVBoxLayout(&box);
    // The markup in the subtitle must stay plain text, as checked below.
    auto *row = new SyncClockRow(QStringLiteral("Porch"), QStringLiteral("<b>not markup</b>"), &box);
    column->addWidget(row);
    // Eighty repeats of "word " make 400 characters, far wider than the 460-pixel box, so the
    // label has to wrap.
    const QString longText = QString(QStringLiteral("word ")).repeated(80);
    row->showStatus(ClockSyncRunner::Status(ClockSyncRunner::Failed { longText }));
    box.setFixedWidth(460);
    box.show();
    box.layout()->activate();
    row->layout()->activate();
    EXPECT_EQ(row->statusTexts(), QStringList { longText });
    EXPECT_EQ(row->subtitleLabel()->textFormat(), Qt::PlainText);
    const QList<QLabel *> labels = row->findChildren<QLabel *>();
    const auto text = std::find_if(labels.cbegin(), labels.cend(),
                                   [&](QLabel *label) { return label->text() == longText; });
    ASSERT_NE(text, labels.cend());
    EXPECT_EQ((*text)->textFormat(), Qt::PlainText);
    // The label's right edge, mapped into the box, must stay within its 460-pixel width.
    EXPECT_LE((*text)->mapTo(&box, QPoint((*text)->width(), 0)).x(), 460);
    // A height above two font lines shows that the text wrapped onto at least three lines.
    EXPECT_GT((*text)->height(), 2 * (*text)->fontMetrics().height());
}

} // namespace
