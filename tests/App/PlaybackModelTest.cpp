// The playback model over the fake recorder backend and engine: grouping, activation and its
// generations, day loading and transport (whole call histories), the calendar cache on a
// manual clock, the shown kinds, the event rules, the picture cache and open requests.
#include "App/PlaybackModel.h"
#include "Base/Cancellation.h"
#include "Base/Error.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/FakeCallGate.h"
#include "support/FakePlayback.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;
using K = PlaybackEvent::Kind;
using Group = PlaybackModel::Group;

namespace {

const QTimeZone kNewYork(QByteArrayLiteral("America/New_York"));

// Each call draws a fresh QUuid, so two cameras built with the same name and host are still
// distinct cameras to the model and to the credential store.
CameraConfig camera(const QString &name, const QString &host, CameraTransport transport, quint16 port = 88)
{
    CameraConfig c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.host = host;
    c.port = port;
    c.transport = std::move(transport);
    return c;
}
CameraConfig foscam(const QString &name, int index, const QString &host = QStringLiteral("10.0.0.5"),
                    quint16 port = 88)
{
    return camera(name, host, NVRChannelIndex { index }, port);
}
// Channels 0 to n-1 of one recorder, named C0, C1 and so on.
QList<CameraConfig> foscams(int n)
{
    QList<CameraConfig> cams;
    for (int i = 0; i < n; ++i)
        cams.append(foscam(QStringLiteral("C%1").arg(i), i));
    return cams;
}
CameraConfig reolink(const QString &name, int channel, const QString &host, quint16 port)
{
    ReolinkNVRChannel ch;
    ch.channel = channel;
    return camera(name, host, ch, port);
}
// The RTSP port is fixed at 8554. The HTTPS port is what separates Lumora groups, so nvr.lan on
// 8443 and on 9443 become two groups with the same title.
CameraConfig lumora(const QString &name, const QString &host, quint16 httpsPort)
{
    LumoraNVRChannel ch;
    ch.cameraID = name;
    ch.httpsPort = httpsPort;
    return camera(name, host, ch, 8554);
}
// A direct RTSP camera belongs to no recorder group: the grouping test's "Door" appears in none,
// and a model with only this camera reports that no NVR is connected.
CameraConfig direct(const QString &name)
{
    return camera(name, QStringLiteral("10.0.0.9"), DirectRTSP {}, 554);
}

// A released fake call resumes on a later turn of the event loop: let what is posted run.
void settle()
{
    // Fake calls released from a gate only resume once the posted work has run, so every release
    // is followed by this before the outcome is checked.
    VirtualClock::settle();
}

// Gives the epoch seconds of a UTC wall time. For example, utc(2026, 12, 14, 5) is New York's
// midnight that day, since the zone is UTC-5 in winter.
qint64 utc(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toSecsSinceEpoch();
}

// A model over fake recorders: every backend it makes is kept (with its history) and scripted
// by `script` first; the cameras' passwords are in a memory store.
class PlaybackModelTest : public ::testing::Test
{
public:
    // The calendar cache is reached through the class, not an instance, so it outlives every
    // model. Clearing it here keeps months cached by one test from answering in the next.
    void SetUp() override { PlaybackModel::calendarCache().clear(); }

    // Every camera's password is "secret" in `store`, unless the passwords are given.
    std::unique_ptr<PlaybackModel> makeModel(QList<CameraConfig> cameras,
                                             std::shared_ptr<CredentialStore> passwords = nullptr)
    {
        // When a store is passed in, the fixture store is left untouched; the held-read test
        // relies on this to control its own passwords.
        if (!passwords) {
            for (const CameraConfig &c : cameras)
                (void)store->setPassword(QStringLiteral("secret"), c.id);
            passwords = store;
        }
        PlaybackModel::Services services;
        // The model gets only a raw pointer to the clock, so a test that wants another start time
        // must replace `clock` before calling makeModel, as the January prefetch test does.
        services.clock = clock.get();
        services.defaults = defaults;
        // Each backend is recorded in madeFor as "group id/password", so tests can check which
        // recorders were opened and with which password, or that none was.
        services.makeBackend = [this](const Group &group, const QString &password) {
            auto backend = std::make_shared<FakePlaybackBackend>();
            // The backend's zone is the fixture's zone, which is what the model then reports as
            // deviceTimeZone and uses for day bounds.
            backend->zone = zone;
            madeFor.append(group.id + u'/' + password);
            // The script runs before the backend is handed to the model, so held calls and
            // scripted failures are in place before the model's first prepare.
            if (script)
                script(*backend, group);
            // Backends are kept after the model lets them go, so their call histories, including
            // teardown, can still be read.
            backends.append(backend);
            return backend;
        };
        return std::make_unique<PlaybackModel>(std::move(cameras), std::move(passwords), std::move(services));
    }

    // Channel i for the i-th camera of each group, one segment and no event each.
    void scriptChannels(const QList<CameraConfig> &cameras)
    {
        // The channel is the camera's index within its group, not its NVRChannelIndex. For
        // foscams(n) on one recorder both are the same. Every camera lists one segment, seconds 10
        // to 20.
        script = [cameras](FakePlaybackBackend &backend, const Group &group) {
            for (int i = 0; i < group.cameras.size(); ++i) {
                backend.channelsByCamera.insert(group.cameras[i].id, i);
                backend.segmentsByCamera.insert(group.cameras[i].id, { PlaybackSegment { 10, 20 } });
            }
            Q_UNUSED(cameras);
        };
    }

    // Returns the most recently made backend, which after a group switch or retry is the new one.
    // At least one backend must have been made.
    FakePlaybackBackend &last() { return *backends.last(); }

    // 15:00 UTC is 10:00 in New York, so "today" for the model is 2026-12-14, and start() loads
    // the day beginning at kDay.
    std::unique_ptr<ManualClock> clock
        = std::make_unique<ManualClock>(QDateTime(QDate(2026, 12, 14), QTime(15, 0), Qt::UTC));
    QTimeZone zone = kNewYork;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<MemoryKeyValueStore> defaults = std::make_shared<MemoryKeyValueStore>();
    // While empty, backends have no channels, segments, events or recording days.
    std::function<void(FakePlaybackBackend &, const Group &)> script;
    QList<std::shared_ptr<FakePlaybackBackend>> backends;
    QStringList madeFor;
};

// 2026-12-14 in New York starts at 05:00 UTC.
const quint32 kDay = quint32(utc(2026, 12, 14, 5));
// The fake logs an engine for a day as its first second, its last second (start + 86399) and the
// first second again.
QString engineArgs(quint32 start)
{
    return QStringLiteral("makeEngine(%1, %2, %1)").arg(start).arg(start + 86399);
}
// A segment listing always covers the whole day, from start to start + 86399.
QString segmentsCall(const QString &name, quint32 start)
{
    return QStringLiteral("segments(%1, %2, %3)").arg(name).arg(start).arg(start + 86399);
}
QString eventsCall(const QString &name, quint32 start)
{
    return QStringLiteral("events(%1, %2, %3)").arg(name).arg(start).arg(start + 86399);
}

// --- Groups --------------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, Groups_FollowRecorderAddresses_InFirstAppearanceOrder)
{
    // The cameras are interleaved so that the expected order can only come from each group's first
    // appearance: the Lumora on 8443 comes first and the Lumora on 9443 fourth, with the direct
    // camera skipped.
    const QList<CameraConfig> cameras {
        lumora(QStringLiteral("L1"), QStringLiteral("nvr.lan"), 8443),
        foscam(QStringLiteral("F1"), 0),
        direct(QStringLiteral("Door")),
        reolink(QStringLiteral("R1"), 0, QStringLiteral("10.0.0.7"), 554),
        foscam(QStringLiteral("F2"), 1),
        reolink(QStringLiteral("R2"), 1, QStringLiteral("10.0.0.7"), 8554),
        lumora(QStringLiteral("L2"), QStringLiteral("nvr.lan"), 9443),
        foscam(QStringLiteral("F3"), 2),
        foscam(QStringLiteral("Other port"), 0, QStringLiteral("10.0.0.5"), 89),
    };
    const QList<Group> groups = PlaybackModel::groupsOf(cameras);

    struct Row
    {
        QString id, title;
        Group::Kind kind;
        QStringList names;
    };
    // Titles show only kind and host, so the two nvr.lan groups have the same title and differ
    // only by the port in their ids. The Reolink id carries no port at all.
    const QList<Row> expected {
        { "lumora|nvr.lan|8443", u"Lumora-NVR \u00B7 nvr.lan"_qs, Group::Kind::lumora, { "L1" } },
        { "foscam|10.0.0.5|88", u"Foscam NVR \u00B7 10.0.0.5"_qs, Group::Kind::foscam, { "F1", "F2", "F3" } },
        { "reolink|10.0.0.7", u"Reolink NVR \u00B7 10.0.0.7"_qs, Group::Kind::reolink, { "R1", "R2" } },
        { "lumora|nvr.lan|9443", u"Lumora-NVR \u00B7 nvr.lan"_qs, Group::Kind::lumora, { "L2" } },
        { "foscam|10.0.0.5|89", u"Foscam NVR \u00B7 10.0.0.5"_qs, Group::Kind::foscam, { "Other port" } },
    };
    ASSERT_EQ(groups.size(), expected.size());
    for (int i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(expected[i].id.toStdString());
        EXPECT_EQ(groups[i].id, expected[i].id);
        EXPECT_EQ(groups[i].title, expected[i].title);
        EXPECT_EQ(groups[i].kind, expected[i].kind);
        QStringList names;
        for (const CameraConfig &c : groups[i].cameras)
            names.append(c.name);
        EXPECT_EQ(names, expected[i].names);
    }
}

// --- Activation ----------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, Start_ActivatesLoadsMonthAndDay_InTheRecorderZone)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0), foscam(QStringLiteral("B"), 1) };
    scriptChannels(cams);
    // The base script is wrapped so that channels and segments stay and recording days are added.
    // The key 202612 reads as year and month.
    script = [base = script](FakePlaybackBackend &b, const Group &g) {
        base(b, g);
        b.daysByMonth.insert(202612, { 1, 14 });
    };
    auto model = makeModel(cams);
    QSignalSpy active(model.get(), &PlaybackModel::activeChanged);
    model->start();

    ASSERT_TRUE(model->isActive());
    // One backend only, for the single group, opened with the stored password.
    EXPECT_EQ(madeFor, QStringList { "foscam|10.0.0.5|88/secret" });
    EXPECT_EQ(model->deviceTimeZone(), kNewYork);
    EXPECT_EQ(model->monthRecordingDays(), (QSet<int> { 1, 14 }));
    EXPECT_EQ(model->dayStart(), kDay);
    EXPECT_EQ(model->dayEnd(), kDay + 86399);
    EXPECT_EQ(active.count(), 1);

    // B is selected before A, and that order is kept in selectedCameraIDs even though active
    // channels are always logged in ascending order (0,1).
    model->toggleCamera(cams[1].id);
    model->toggleCamera(cams[0].id);
    model->selectDay(2026, 12, 15);
    const quint32 next = kDay + 86400;
    // The history reads as follows. On start: prepare, the month's days, then a paused engine at
    // rate 1 with empty active channels. Each toggle lists segments and events and adds its source
    // before updating the channels. The next day's start is in the same month, so no recordingDays
    // is asked; e1 is stopped, e2 made, both cameras reloaded in selection order, and channels set
    // once at the end.
    EXPECT_EQ(last().history(),
              (QStringList { "prepare",
                             "recordingDays(2026-12)",
                             engineArgs(kDay),
                             "e1.setPlaybackRate(1)",
                             "e1.setOnPositionChange",
                             "e1.pause",
                             "e1.setActiveChannels()",
                             segmentsCall("B", kDay),
                             eventsCall("B", kDay),
                             "e1.channelSource(1)",
                             "e1.setActiveChannels(1)",
                             segmentsCall("A", kDay),
                             eventsCall("A", kDay),
                             "e1.channelSource(0)",
                             "e1.setActiveChannels(0,1)",
                             "e1.stop",
                             engineArgs(next),
                             "e2.setPlaybackRate(1)",
                             "e2.setOnPositionChange",
                             "e2.pause",
                             segmentsCall("B", next),
                             eventsCall("B", next),
                             "e2.channelSource(1)",
                             segmentsCall("A", next),
                             eventsCall("A", next),
                             "e2.channelSource(0)",
                             "e2.setActiveChannels(0,1)" }));
    EXPECT_EQ(model->selectedCameraIDs(), (QList<QUuid> { cams[1].id, cams[0].id }));
    EXPECT_EQ(model->segments().value(cams[0].id), (QList<PlaybackSegment> { { 10, 20 } }));
    ASSERT_EQ(model->playbackSources().size(), 2);
    // The source offered for A is the very one the second engine (e2) keeps for channel 0.
    EXPECT_EQ(model->playbackSources().value(cams[0].id).data(), last().engines()[1]->keptSource(0));
}

TEST_F(PlaybackModelTest, Activation_Failures_SetTheirError_AndRetryStartsAgain)
{
    struct Row
    {
        const char *name;
        std::function<void(PlaybackModelTest &, const CameraConfig &)> arrange;
        QString description;
        QStringList backendHistory; // of the one backend made, if any
    };
    const QList<Row> rows {
        { "no password",
          [](PlaybackModelTest &t, const CameraConfig &c) { (void)t.store->removePassword(c.id); },
          "No password saved for this NVR.",
          {} },
        { "locked keyring",
          [](PlaybackModelTest &t, const CameraConfig &) {
              // With reads failing, the store's error text itself becomes the load error, and no
              // backend is ever made.
              t.store->failReads(
                  SecretStoreError { SecretStoreError::Kind::Locked, "The keyring is locked." });
          },
          "The keyring is locked.",
          {} },
        { "prepare fails",
          [](PlaybackModelTest &t, const CameraConfig &) {
              t.script = [](FakePlaybackBackend &b, const Group &) {
                  // A failed prepare is wrapped as "Could not connect to the NVR (message)." and
                  // the backend is torn down straight away.
                  b.prepareFailure = std::make_exception_ptr(Error("The NVR did not answer."));
              };
          },
          "Could not connect to the NVR (The NVR did not answer.).",
          { "prepare", "teardown" } },
        { "prepare fails without a message",
          [](PlaybackModelTest &t, const CameraConfig &) {
              t.script = [](FakePlaybackBackend &b, const Group &) {
                  // With an empty message the wrapper drops the parentheses entirely.
                  b.prepareFailure = std::make_exception_ptr(Error(QString()));
              };
          },
          "Could not connect to the NVR.",
          { "prepare", "teardown" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts over with no backends, no script and a fresh store, so no failure from
        // an earlier row carries into the next.
        backends.clear();
        script = nullptr;
        store = std::make_shared<MemoryCredentialStore>();
        const CameraConfig cam = foscam(QStringLiteral("A"), 0);
        auto model = makeModel({ cam });
        row.arrange(*this, cam);
        model->start();
        ASSERT_TRUE(model->loadError());
        EXPECT_EQ(model->loadError()->description(), row.description);
        EXPECT_FALSE(model->isActive());
        if (row.backendHistory.isEmpty())
            EXPECT_TRUE(backends.isEmpty());
        else
            EXPECT_EQ(last().history(), row.backendHistory);

        // start() does nothing while failed; retry() after the cause is gone succeeds.
        model->start();
        // The second start() made no new backend, so a failed model stays failed until retry().
        EXPECT_EQ(backends.size(), row.backendHistory.isEmpty() ? 0 : 1);
        // Clearing the read failure, restoring the password and dropping the script removes each
        // row's cause, so retry() must succeed whatever the row was.
        store->failReads(std::nullopt);
        (void)store->setPassword(QStringLiteral("secret"), cam.id);
        script = nullptr;
        model->retry();
        EXPECT_FALSE(model->loadError());
        EXPECT_TRUE(model->isActive());
    }
}

TEST_F(PlaybackModelTest, Start_WithoutRecorderCameras_ReportsIt_Once)
{
    // Only a direct camera means there is no group, so start() fails without making any backend.
    auto model = makeModel({ direct(QStringLiteral("Door")) });
    QSignalSpy errors(model.get(), &PlaybackModel::loadErrorChanged);
    model->start();
    // Starting again while failed neither retries nor signals the same error a second time.
    model->start();
    ASSERT_TRUE(model->loadError());
    EXPECT_EQ(model->loadError()->description(),
              u"No cameras are connected through an NVR \u2014 recorded playback needs one."_qs);
    EXPECT_EQ(errors.count(), 1);
    model->retry(); // no group to retry
    EXPECT_TRUE(backends.isEmpty());
}

TEST_F(PlaybackModelTest, SwitchDuringSlowPrepare_TearsTheStaleBackendDown_AndShowsNoOldError)
{
    // The first backend's prepare is held and set to fail, so its answer can arrive only after the
    // switch away from it.
    const QList<CameraConfig> cams { foscam(QStringLiteral("F"), 0),
                                     lumora(QStringLiteral("L"), "nvr", 8443) };
    int made = 0;
    script = [&made](FakePlaybackBackend &b, const Group &) {
        if (made++ == 0) {
            b.gate().holdNext(QStringLiteral("prepare"));
            b.prepareFailure = std::make_exception_ptr(Error("late failure"));
        }
    };
    auto model = makeModel(cams);
    model->start();
    ASSERT_TRUE(backends.first()->gate().isHeld(QStringLiteral("prepare")));
    // Switching groups does not wait for the held prepare; the second backend's prepare is not
    // held, so the model is active at once.
    model->selectGroup(1);
    ASSERT_TRUE(model->isActive());
    // The stale prepare now fails. It must neither become the load error nor touch the new
    // backend; it is only torn down.
    backends.first()->gate().release(QStringLiteral("prepare"));
    settle();
    EXPECT_EQ(backends.first()->history(), (QStringList { "prepare", "teardown" }));
    EXPECT_FALSE(model->loadError());
    EXPECT_TRUE(model->isActive());
    EXPECT_FALSE(backends.last()->isTornDown());

    // A stale success is let go as well, never kept.
    script = [](FakePlaybackBackend &b, const Group &) { b.gate().holdNext(QStringLiteral("prepare")); };
    // Both newly made backends are held at prepare. Backend 2, for group 0, is already stale when
    // its prepare succeeds.
    model->selectGroup(0);
    model->selectGroup(1);
    backends[2]->gate().release(QStringLiteral("prepare"));
    settle();
    EXPECT_EQ(backends[2]->history(), (QStringList { "prepare", "teardown" }));
    // Backend 3 belongs to the group now shown, so its released prepare is kept and the model
    // stays active.
    backends[3]->gate().release(QStringLiteral("prepare"));
    settle();
    EXPECT_TRUE(model->isActive());
    EXPECT_FALSE(backends[3]->isTornDown());
}

namespace {

// Passwords whose reads wait while the test holds them, as a keyring slow to answer does.
class HeldReadStore final : public CredentialStore
{
public:
    // The synchronous read goes straight to memory; only readPassword waits at the gate.
    SecretRead password(const QUuid &cameraId) override { return m_kept.password(cameraId); }
    QCoro::Task<SecretRead> readPassword(QUuid cameraId) override
    {
        co_await gate.pass(QStringLiteral("read"));
        co_return m_kept.password(cameraId);
    }
    SecretWrite setPassword(const QString &password, const QUuid &cameraId) override
    {
        return m_kept.setPassword(password, cameraId);
    }
    SecretWrite removePassword(const QUuid &cameraId) override { return m_kept.removePassword(cameraId); }

    // Public so that tests can hold and release the next "read".
    FakeCallGate gate;

private:
    MemoryCredentialStore m_kept;
};

} // namespace

TEST_F(PlaybackModelTest, NoPasswordOfARecorderSwitchedAwayFrom_CoversNotTheOneShown)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("F"), 0),
                                     lumora(QStringLiteral("L"), "nvr", 8443) };
    // The first recorder, F, has no password in this store, so its read answers "none".
    auto passwords = std::make_shared<HeldReadStore>();
    (void)passwords->setPassword(QStringLiteral("secret"), cams[1].id); // none for the first recorder
    auto model = makeModel(cams, passwords);
    // The first read, for F, is held, and start() cannot finish until it is released.
    passwords->gate.holdNext(QStringLiteral("read"));
    model->start();
    ASSERT_TRUE(passwords->gate.isHeld(QStringLiteral("read")));
    // The switch to L reads its password unhindered, since holdNext held just the one read.
    model->selectGroup(1);
    ASSERT_TRUE(model->isActive());

    // The first recorder's read answers "none" only now.
    passwords->gate.release(QStringLiteral("read"));
    settle();
    EXPECT_FALSE(model->loadError());
    EXPECT_TRUE(model->isActive());

    // Asked for itself, the first recorder says it.
    model->selectGroup(0);
    settle();
    ASSERT_TRUE(model->loadError());
    EXPECT_EQ(model->loadError()->description(), QStringLiteral("No password saved for this NVR."));
}

TEST_F(PlaybackModelTest, TeardownWhileSegmentsInFlight_AsksNothingMoreOfEngineOrBackend)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    // Only the segments call of A's load is held. teardownCurrent then runs while that call is
    // still pending.
    last().gate().holdNext(QStringLiteral("segments"));
    model->toggleCamera(cams[0].id);
    ASSERT_TRUE(last().gate().isHeld(QStringLiteral("segments")));
    model->teardownCurrent();
    last().gate().release(QStringLiteral("segments"));
    settle();

    // mid(7) skips the start-up calls: prepare, month, engine, rate, position callback, pause and
    // empty channels. After the late segments answer, no events call and no channelSource follow;
    // only the stop and the teardown do.
    EXPECT_EQ(last().history().mid(7), (QStringList { segmentsCall("A", kDay), "e1.stop", "teardown" }));
    EXPECT_TRUE(model->playbackSources().isEmpty());
    EXPECT_TRUE(model->segments().isEmpty());

    // A retry after it loads the camera again on a fresh backend.
    model->start();
    EXPECT_EQ(backends.size(), 2);
    EXPECT_EQ(model->playbackSources().size(), 1);
}

TEST_F(PlaybackModelTest, NewerDayLoad_SupersedesOneStillFetching)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0), foscam(QStringLiteral("B"), 1) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    model->toggleCamera(cams[0].id);
    model->toggleCamera(cams[1].id);

    // The second day's load waits on B's segments; the third day's load then runs through.
    last().gate().holdNext(QStringLiteral("segments"));
    // This holds A's segments for day 10, the first fetch of that load.
    model->selectDay(2026, 12, 10);
    const quint32 day10 = quint32(utc(2026, 12, 10, 5));
    model->selectDay(2026, 12, 11); // A's segments of day 10 were held, so nothing of day 10 loads
    last().gate().release(QStringLiteral("segments"));
    settle();

    const QStringList history = last().history();
    // Each day's engine creation marks where that day's calls begin, so the slice between them is
    // everything day 10 asked.
    const int second = int(history.indexOf(engineArgs(day10)));
    const int third = int(history.indexOf(engineArgs(quint32(utc(2026, 12, 11, 5)))));
    ASSERT_GT(second, 0);
    ASSERT_GT(third, second);
    // Day 10: the held A fetch alone; after its late answer no events, no source, no channels.
    EXPECT_EQ(history.mid(second + 1, third - second - 1),
              (QStringList { "e2.setPlaybackRate(1)", "e2.setOnPositionChange", "e2.pause",
                             segmentsCall("A", day10), "e2.stop" }));
    // After day 11's engine is made, the stopped e2 is never called again.
    EXPECT_FALSE(history.mid(third).join(u' ').contains(QStringLiteral("e2.")));
    EXPECT_EQ(model->dayStart(), quint32(utc(2026, 12, 11, 5)));
    // Day 11 loaded both selected cameras, so each has a source.
    EXPECT_EQ(model->playbackSources().size(), 2);
}

// --- Day, transport ------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, DayBounds_InTheRecorderZone_AreAlways86400SecondsLong)
{
    // Every selected day starts at midnight in the recorder's zone, and dayEnd is always start +
    // 86399. On 2025-03-09 (spring forward) the start is 05:00 UTC and the end 04:59:59 UTC on the
    // 10th, an hour into that local day. From the 10th on, the start moves to 04:00 UTC.
    struct Row
    {
        int y, m, d;
        qint64 start;
    };
    // The spring-forward and fall-back days of New York, and the days around them.
    const QList<Row> rows {
        { 2025, 3, 8, utc(2025, 3, 8, 5) },   { 2025, 3, 9, utc(2025, 3, 9, 5) },
        { 2025, 3, 10, utc(2025, 3, 10, 4) }, { 2025, 11, 2, utc(2025, 11, 2, 4) },
        { 2025, 11, 3, utc(2025, 11, 3, 5) },
    };
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0) };
    auto model = makeModel(cams);
    model->start();
    for (const Row &row : rows) {
        SCOPED_TRACE(QDate(row.y, row.m, row.d).toString(Qt::ISODate).toStdString());
        model->selectDay(row.y, row.m, row.d);
        // The selected date is noon on that day in the recorder zone.
        EXPECT_EQ(model->selectedDate(), QDateTime(QDate(row.y, row.m, row.d), QTime(12, 0), kNewYork));
        EXPECT_EQ(model->dayStart(), quint32(row.start));
        EXPECT_EQ(model->dayEnd(), quint32(row.start + 86399));
    }
    // An invalid date is ignored, so the bounds stay at the last valid day, 2025-11-03.
    model->selectDay(2025, 2, 30); // no such day
    EXPECT_EQ(model->dayStart(), quint32(rows.last().start));
}

TEST_F(PlaybackModelTest, SelectedDate_ReloadsOnlyForAnotherDay)
{
    auto model = makeModel({ foscam(QStringLiteral("A"), 0) });
    model->start();
    model->seek(500);
    const int engines = int(last().engines().size());
    // 23:30 in New York is already the 15th in UTC, yet it is still the 14th locally, so no engine
    // is made and the playhead stays at 500: days are compared in the recorder zone.
    model->setSelectedDate(QDateTime(QDate(2026, 12, 14), QTime(23, 30), kNewYork));
    EXPECT_EQ(last().engines().size(), engines);
    EXPECT_EQ(model->currentSeconds(), 500);
    // 00:30 on the 15th is another local day, so a new engine is made and the playhead goes back
    // to the day's start.
    model->setSelectedDate(QDateTime(QDate(2026, 12, 15), QTime(0, 30), kNewYork));
    EXPECT_EQ(last().engines().size(), engines + 1);
    EXPECT_EQ(model->currentSeconds(), 0);
}

TEST_F(PlaybackModelTest, Seek_ClampsToTheDay)
{
    auto model = makeModel({ foscam(QStringLiteral("A"), 0) });
    // Before any day is loaded, nothing clamps the playhead and no engine is asked.
    model->seek(42); // no day loaded: only the playhead moves
    EXPECT_EQ(model->currentSeconds(), 42);
    model->start();
    const struct
    {
        double in, out;
    } rows[] = { { -5, 0 }, { 90'000, 86'399 }, { 1234, 1234 }, { std::nan(""), 0 } };
    for (const auto &row : rows) {
        model->seek(row.in);
        EXPECT_EQ(model->currentSeconds(), row.out);
        // Each seek reaches the engine as an absolute time, the day start plus the clamped offset.
        EXPECT_EQ(last().history().last(), QStringLiteral("e1.seek(%1)").arg(kDay + quint32(row.out)));
    }
}

TEST_F(PlaybackModelTest, Transport_ReachesTheEngine_AndEveryNewEngine)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    model->toggleCamera(cams[0].id);
    // Rate 4 then playPause leaves e1 resumed at rate 4, as the history below shows.
    model->setPlaybackRate(4);
    model->playPause();
    EXPECT_TRUE(model->isPlaying());
    FakePlaybackEngine *e1 = last().engines()[0];
    // A position report from the current engine moves the playhead directly, here to 10 seconds
    // into the day.
    e1->play(10);
    EXPECT_EQ(model->currentSeconds(), 10);

    // The next day's engine starts at the same speed and is not paused; reports of the old
    // engine no longer move the playhead.
    e1->keepWorkingAfterStop = true;
    model->selectDay(2026, 12, 13);
    e1->play(5);
    EXPECT_EQ(model->currentSeconds(), 0);
    model->playPause();
    const QStringList history = last().history();
    // e2 gets rate 4 and, since playback was running, no pause on creation. The last pause comes
    // from the playPause after the day switch, after the camera's reload.
    EXPECT_EQ(history.mid(history.indexOf(QStringLiteral("e1.setPlaybackRate(4)"))),
              (QStringList { "e1.setPlaybackRate(4)", "e1.resume", "e1.stop", engineArgs(kDay - 86400),
                             "e2.setPlaybackRate(4)", "e2.setOnPositionChange",
                             segmentsCall("A", kDay - 86400), eventsCall("A", kDay - 86400),
                             "e2.channelSource(0)", "e2.setActiveChannels(0)", "e2.pause" }));
}

TEST_F(PlaybackModelTest, ToggleCamera_FourAtMost_DeselectDropsAtOnce_UnknownGetsNothing)
{
    const QList<CameraConfig> cams = foscams(5);
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    // The fifth toggle is ignored because at most four cameras are selected.
    for (int i = 0; i < 5; ++i)
        model->toggleCamera(cams[i].id);
    EXPECT_EQ(model->selectedCameraIDs().size(), 4);
    EXPECT_FALSE(model->selectedCameraIDs().contains(cams[4].id));

    QSignalSpy sources(model.get(), &PlaybackModel::playbackSourcesChanged);
    // Deselecting drops the camera's segments and source at once with one signal, then tells the
    // engine to remove its channel and narrows the active channels.
    model->toggleCamera(cams[1].id);
    EXPECT_FALSE(model->segments().contains(cams[1].id));
    EXPECT_FALSE(model->playbackSources().contains(cams[1].id));
    EXPECT_EQ(sources.count(), 1);
    EXPECT_EQ(last().history().mid(last().history().size() - 2),
              (QStringList { "e1.removeChannelSource(1)", "e1.setActiveChannels(0,2,3)" }));

    const QUuid stranger = QUuid::createUuid();
    // An unknown id still enters the selection, but it has no channel or camera, so nothing is
    // fetched and the engine hears nothing.
    model->toggleCamera(stranger);
    EXPECT_TRUE(model->selectedCameraIDs().contains(stranger));
    EXPECT_FALSE(model->segments().contains(stranger));
    EXPECT_EQ(last().history().last(), QStringLiteral("e1.setActiveChannels(0,2,3)"));
}

TEST_F(PlaybackModelTest, RefreshToday_OneWaiting_FiveSecondsApart_OnlyToday)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    model->toggleCamera(cams[0].id);
    const auto segmentCalls = [&] { return last().history().filter(QStringLiteral("segments(")).size(); };
    const qsizetype before = segmentCalls();

    model->refreshToday();
    // A second call while one refresh waits does not queue another, so only one extra listing
    // follows.
    model->refreshToday(); // one refresh waits already
    ASSERT_TRUE(waitUntil([&] { return segmentCalls() == before + 1; }));
    // Changing the listing now lets the second refresh's effect be seen in segments().
    last().segmentsByCamera.insert(cams[0].id, { PlaybackSegment { 10, 30 } });

    // The second ask comes 2 seconds after the first refresh. Since refreshes are at least five
    // seconds apart, it runs 3 seconds after being asked.
    clock->advance(2s);
    const MonotonicTime asked = clock->now();
    model->refreshToday();
    ASSERT_TRUE(waitUntil([&] { return segmentCalls() == before + 2; }));
    EXPECT_EQ(clock->now() - asked, 3s);
    EXPECT_EQ(model->segments().value(cams[0].id), (QList<PlaybackSegment> { { 10, 30 } }));
    // A refresh reuses the current engine; making no e2 shows no day reload took place.
    EXPECT_FALSE(last().history().join(u' ').contains(QStringLiteral("e2.")));

    model->selectDay(2026, 12, 13);
    // On a day other than today, refreshToday does nothing. The one added listing is the day
    // load's own.
    model->refreshToday();
    EXPECT_EQ(segmentCalls(), before + 3); // the day load's own fetch, no refresh
}

TEST_F(PlaybackModelTest, RefreshToday_ThatFails_KeepsTheListsAndPlaysOn)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    model->toggleCamera(cams[0].id);
    ASSERT_EQ(model->segments().value(cams[0].id), (QList<PlaybackSegment> { { 10, 20 } }));
    const auto segmentCalls = [&] { return last().history().filter(QStringLiteral("segments(")).size(); };
    const qsizetype before = segmentCalls();

    // From now on every listing fails, as does the refresh below.
    last().listingFailure = std::make_exception_ptr(Error(QStringLiteral("The NVR did not answer.")));
    model->refreshToday();
    ASSERT_TRUE(waitUntil([&] { return segmentCalls() == before + 1; }));
    settle();
    // A failed refresh keeps the last lists, sets no load error and never stops the engine.
    EXPECT_EQ(model->segments().value(cams[0].id), (QList<PlaybackSegment> { { 10, 20 } }));
    EXPECT_FALSE(model->loadError());
    EXPECT_TRUE(model->isActive());
    EXPECT_FALSE(last().history().contains(QStringLiteral("e1.stop")));
}

TEST_F(PlaybackModelTest, RefreshToday_AFailingCameraHoldsUpNoOther_AndListedAgainLosesItsError)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("A"), 0), foscam(QStringLiteral("B"), 1) };
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    // Only A's listing fails, both at its first load and at the later refreshes.
    last().listingFailureByCamera.insert(
        cams[0].id, std::make_exception_ptr(Error(QStringLiteral("The NVR did not answer."))));
    model->toggleCamera(cams[0].id);
    model->toggleCamera(cams[1].id);
    ASSERT_TRUE(waitUntil([&] { return model->segments().contains(cams[1].id); }));
    EXPECT_EQ(model->cameraErrors(),
              (QHash<QUuid, QString> { { cams[0].id, QStringLiteral("The NVR did not answer.") } }));
    EXPECT_FALSE(model->segments().contains(cams[0].id));
    // A failed listing still gets its source and its channel. Only the lists and the error text
    // differ.
    EXPECT_TRUE(model->playbackSources().value(cams[0].id));
    EXPECT_EQ(last().history().last(), QStringLiteral("e1.setActiveChannels(0,1)"));

    // The refresh asks B after A failed again.
    last().segmentsByCamera.insert(cams[1].id, { PlaybackSegment { 10, 40 } });
    // The refresh goes on to B after A fails again, so B's new segment arrives while A's error
    // stays.
    model->refreshToday();
    ASSERT_TRUE(waitUntil([&] {
        return model->segments().value(cams[1].id) == QList<PlaybackSegment> { { 10, 40 } };
    }));
    EXPECT_TRUE(model->cameraErrors().contains(cams[0].id));

    // A answers again: its lists come with the next refresh, and its error goes.
    last().listingFailureByCamera.clear();
    // Moving past the five-second spacing lets this refresh run without waiting.
    clock->advance(5s);
    model->refreshToday();
    ASSERT_TRUE(waitUntil([&] { return model->segments().contains(cams[0].id); }));
    EXPECT_TRUE(model->cameraErrors().isEmpty());
    EXPECT_FALSE(model->loadError());
}

// --- Calendar ------------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, Calendar_CurrentMonthGoesStaleAfterTenMinutes_PastMonthsNever)
{
    script = [](FakePlaybackBackend &b, const Group &) {
        b.daysByMonth.insert(202612, { 3 });
        b.daysByMonth.insert(202611, { 9 });
    };
    auto model = makeModel({ foscam(QStringLiteral("A"), 0) });
    // start() caches December, with days { 3 }, at the starting time.
    model->start(); // asks December once
    const auto asked = [&](const char *month) {
        return last().history().filter(QStringLiteral("recordingDays(%1)").arg(QLatin1String(month))).size();
    };
    EXPECT_EQ(runTask(model->recordingDays(2026, 11)), QSet<int> { 9 });
    clock->advance(5min);
    // Five minutes in, December is still fresh and is answered from the cache.
    EXPECT_EQ(runTask(model->recordingDays(2026, 12)), QSet<int> { 3 });
    EXPECT_EQ(asked("2026-12"), 1);
    clock->advance(6min);
    // At eleven minutes, the current month is older than ten minutes and is asked again.
    EXPECT_EQ(runTask(model->recordingDays(2026, 12)), QSet<int> { 3 });
    EXPECT_EQ(asked("2026-12"), 2);
    clock->advance(1h);
    // Past months are never stale: November is still answered from the cache after more than an
    // hour.
    EXPECT_EQ(runTask(model->recordingDays(2026, 11)), QSet<int> { 9 });
    EXPECT_EQ(asked("2026-11"), 1);
    // Empty answers are not kept: asked every time.
    runTask(model->recordingDays(2026, 10));
    runTask(model->recordingDays(2026, 10));
    EXPECT_EQ(asked("2026-10"), 2);
    EXPECT_EQ(PlaybackModel::calendarCache().size(), 2);

    // Without a backend the cache answers as it stands, stale or not.
    model->teardownCurrent();
    clock->advance(1h);
    EXPECT_EQ(runTask(model->recordingDays(2026, 12)), QSet<int> { 3 });
    EXPECT_EQ(runTask(model->recordingDays(2026, 9)), QSet<int> {});
    EXPECT_EQ(model->calendarKey(2025, 3), QStringLiteral("foscam|10.0.0.5|88|202503"));
}

TEST_F(PlaybackModelTest, Prefetch_InJanuary_AsksFourMonthsBack_PerReachableRecorder)
{
    // The clock is replaced before makeModel, since the model keeps the clock it is given.
    clock = std::make_unique<ManualClock>(QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC));
    const QList<CameraConfig> cams { foscam(QStringLiteral("F"), 0),
                                     reolink(QStringLiteral("R"), 0, "r", 554),
                                     lumora(QStringLiteral("L"), "l", 8443),
                                     lumora(QStringLiteral("No password"), "m", 8443) };
    // The Reolink recorder fails to prepare. The others list January, November and October, while
    // December is empty.
    script = [](FakePlaybackBackend &b, const Group &g) {
        if (g.kind == Group::Kind::reolink)
            b.prepareFailure = std::make_exception_ptr(Error("down"));
        b.daysByMonth.insert(202601, { 2 });
        b.daysByMonth.insert(202511, { 30 });
        b.daysByMonth.insert(202510, { 1, 31 });
    };
    auto model = makeModel(cams);
    (void)store->removePassword(cams[3].id);
    // Four months from January 15 means January 2026 back to October 2025, across the year
    // boundary, each on a backend prepared only for the prefetch and torn down after it.
    runTask(model->prefetchCalendars(4));

    EXPECT_EQ(madeFor,
              (QStringList { "foscam|10.0.0.5|88/secret", "reolink|r/secret", "lumora|l|8443/secret" }));
    EXPECT_EQ(backends[0]->history(),
              (QStringList { "prepare", "recordingDays(2026-01)", "recordingDays(2025-12)",
                             "recordingDays(2025-11)", "recordingDays(2025-10)", "teardown" }));
    EXPECT_EQ(backends[1]->history(), (QStringList { "prepare", "teardown" }));
    EXPECT_EQ(backends[2]->history(), backends[0]->history());
    const PlaybackCalendarCache &cache = PlaybackModel::calendarCache();
    // Six entries: January, November and October for each of the two reachable recorders. December
    // is missing because empty months are not stored.
    EXPECT_EQ(cache.size(), 6);
    EXPECT_EQ(cache.entry(QStringLiteral("lumora|l|8443|202510"))->days, (QSet<int> { 1, 31 }));
    EXPECT_FALSE(cache.entry(QStringLiteral("foscam|10.0.0.5|88|202512")));
    EXPECT_FALSE(model->isActive()); // the model's own recorder is not touched

    // Clearing lets backends[0] name the backend made by the next prefetch.
    backends.clear();
    // A prefetch of zero months still prepares and tears down each backend, but asks for no month.
    runTask(model->prefetchCalendars(0));
    EXPECT_EQ(backends[0]->history(), (QStringList { "prepare", "teardown" }));
}

TEST_F(PlaybackModelTest, Prefetch_Cancelled_TearsTheBackendDownAtOnce_AndStoresNothing)
{
    const QList<CameraConfig> cams { foscam(QStringLiteral("F"), 0), lumora(QStringLiteral("L"), "l", 8443) };
    script = [](FakePlaybackBackend &b, const Group &) {
        b.daysByMonth.insert(202612, { 2 });
        // Every backend holds its first recordingDays call, so the first recorder's December
        // request hangs.
        b.gate().holdNext(QStringLiteral("recordingDays"));
    };
    auto model = makeModel(cams);
    auto run = std::make_shared<Cancellation>();
    bool finished = false;
    // The prefetch task runs under `run`, and `finished` is set when the task completes.
    QCoro::connect(model->prefetchCalendars(4, run), model.get(), [&] { finished = true; });
    ASSERT_TRUE(last().gate().isHeld(QStringLiteral("recordingDays")));
    // Cancelling tears the backend down at once, even while its month request is still held.
    run->cancel();
    EXPECT_EQ(last().history(), (QStringList { "prepare", "recordingDays(2026-12)", "teardown" }));
    last().gate().release(QStringLiteral("recordingDays"));
    // The late answer changes nothing: no new call, no cache entry, and the second recorder is
    // never opened.
    settle();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(last().history(), (QStringList { "prepare", "recordingDays(2026-12)", "teardown" }));
    EXPECT_EQ(backends.size(), 1);
    EXPECT_EQ(PlaybackModel::calendarCache().size(), 0);
}

// --- Shown kinds ---------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, ShownKinds_StoredAsJson_ReadBackAsStored)
{
    // Unset or unreadable settings show all six kinds.
    const QSet<K> all { K::person, K::vehicle, K::animal, K::motion, K::face, K::package };
    const struct
    {
        std::optional<QByteArray> stored;
        QSet<K> expected;
    } rows[] = {
        { std::nullopt, all },
        { QByteArray("[]"), {} },
        { QByteArray(R"(["person","Person","bogus",7])"), { K::person } },
        { QByteArray("person,face"), all }, // unreadable
        { QByteArray(R"({"person":1})"), all },
    };
    for (const auto &row : rows) {
        // The fixture's defaults are replaced before each makeModel, so each model reads only this
        // row's stored value.
        defaults = std::make_shared<MemoryKeyValueStore>();
        if (row.stored)
            defaults->set(row.stored, QLatin1String(PlaybackModel::kEventKindsKey));
        auto model = makeModel({});
        EXPECT_EQ(model->shownEventKinds(), row.expected) << (row.stored ? row.stored->constData() : "unset");
    }

    auto model = makeModel({});
    QSignalSpy changed(model.get(), &PlaybackModel::shownEventKindsChanged);
    // The set is written as a JSON array in a fixed order, person before face, whatever order the
    // set holds its kinds in.
    model->setShownEventKinds({ K::face, K::person });
    EXPECT_EQ(defaults->data(QLatin1String(PlaybackModel::kEventKindsKey)),
              QByteArray(R"(["person","face"])"));
    model->setShownEventKinds({});
    EXPECT_EQ(defaults->data(QLatin1String(PlaybackModel::kEventKindsKey)), QByteArray("[]"));
    // A new model reads the stored empty array back as no kinds shown, not as the default of all.
    EXPECT_EQ(makeModel({})->shownEventKinds(), QSet<K> {});
    defaults->set(QByteArray("junk"), QLatin1String(PlaybackModel::kEventKindsKey));
    model->setShownEventKinds({}); // equal: stored again, nobody told
    EXPECT_EQ(defaults->data(QLatin1String(PlaybackModel::kEventKindsKey)), QByteArray("[]"));
    // Only the two real changes signalled; the equal set that rewrote the junk did not.
    EXPECT_EQ(changed.count(), 2);
}

// --- Events --------------------------------------------------------------------------------------

class PlaybackEventsTest : public PlaybackModelTest
{
protected:
    // Makes one foscam per list, on channel i with the given events and no segments, starts the
    // model and selects every camera in order.
    void load(const QList<QList<PlaybackEvent>> &eventsPerCamera)
    {
        cams = foscams(int(eventsPerCamera.size()));
        script = [this, eventsPerCamera](FakePlaybackBackend &b, const Group &) {
            for (int i = 0; i < cams.size(); ++i) {
                b.channelsByCamera.insert(cams[i].id, i);
                b.eventsByCamera.insert(cams[i].id, eventsPerCamera[i]);
            }
        };
        model = makeModel(cams);
        model->start();
        for (const CameraConfig &c : cams)
            model->toggleCamera(c.id);
    }
    // Offsets are truncated to whole seconds by the quint32 conversion, and every event has a
    // snapshot unless changed.
    static PlaybackEvent at(double offset, qint64 id = 1, K kind = K::person)
    {
        PlaybackEvent e;
        e.kind = kind;
        e.start = kDay + quint32(offset);
        e.id = id;
        e.hasSnapshot = true;
        return e;
    }
    // Converts the found event back to an offset from the day start; no event gives nullopt.
    std::optional<double> found(double from, bool forward)
    {
        const std::optional<PlaybackEvent> e = model->event(from, forward);
        return e ? std::optional<double>(double(e->start) - double(kDay)) : std::nullopt;
    }

    QList<CameraConfig> cams;
    std::unique_ptr<PlaybackModel> model;
};

TEST_F(PlaybackEventsTest, NextAndPrevious_SkipTheEventJustJumpedTo)
{
    // A model built without services and never started has no day, so no event can be found.
    auto bounds = std::make_unique<PlaybackModel>(QList<CameraConfig> {}, store);
    EXPECT_FALSE(bounds->event(0, true)); // no day

    // Events sit at offsets 100, 200 and 2. A jump lands 3 seconds before an event, so the rows
    // centre on 97, 197 and -1.
    load({ { at(100), at(200), at(2, 5) } });
    const struct
    {
        double from;
        bool forward;
        std::optional<double> expected;
    } rows[] = {
        // Offsets are whole seconds: the playhead's fraction tries the margins' edges.
        { 97, true, 200 }, { 97, false, 2 },  { 96.4, true, 100 }, { 97.6, false, 100 }, { -1.5, true, 100 },
        { -1.6, true, 2 }, { 200, true, {} }, { -0.6, false, {} }, { -0.4, false, 2 },
    };
    for (const auto &row : rows)
        EXPECT_EQ(found(row.from, row.forward), row.expected)
            << row.from << (row.forward ? " forward" : " back");

    // From 10, going back finds the event at 2. Going forward then skips it, since its point -1 is
    // not past 0.5, and lands at 97.
    model->seek(10);
    model->jumpToEvent(false);
    EXPECT_EQ(model->currentSeconds(), 0); // 2 − 3 stops at the day's start
    model->jumpToEvent(true);
    EXPECT_EQ(model->currentSeconds(), 97);
    model->jumpToEvent(true);
    EXPECT_EQ(model->currentSeconds(), 197);

    // With every kind hidden the list is empty and jumps leave the playhead where it was.
    model->setShownEventKinds({});
    EXPECT_TRUE(model->eventList().isEmpty());
    model->jumpToEvent(false);
    EXPECT_EQ(model->currentSeconds(), 197);
}

TEST_F(PlaybackEventsTest, EventList_StableByStart_Keyed_TiesInSelectionOrder)
{
    // Three events start at offset 50: camera 0's ids 1 and 3, then camera 1's id 9.
    load({ { at(50, 1), at(10, 2, K::motion), at(50, 3, K::vehicle) }, { at(50, 9), at(5, 8, K::face) } });
    QStringList keys;
    for (const PlaybackModel::ListedEvent &e : model->eventList())
        keys.append(e.key());
    const QString c0 = cams[0].id.toString(QUuid::WithoutBraces).toUpper();
    const QString c1 = cams[1].id.toString(QUuid::WithoutBraces).toUpper();
    const quint32 s5 = kDay + 5, s10 = kDay + 10, s50 = kDay + 50;
    // The list is ordered by start; ties keep selection order and, within a camera, the order the
    // events were listed in.
    EXPECT_EQ(keys,
              (QStringList { QStringLiteral("%1|8|%2|face").arg(c1).arg(s5),
                             QStringLiteral("%1|2|%2|motion").arg(c0).arg(s10),
                             QStringLiteral("%1|1|%2|person").arg(c0).arg(s50),
                             QStringLiteral("%1|3|%2|vehicle").arg(c0).arg(s50),
                             QStringLiteral("%1|9|%2|person").arg(c1).arg(s50) }));
    // Ties go to the earlier-selected camera for the jumps too.
    EXPECT_EQ(model->event(40, true)->id, 1);

    QSignalSpy listChanged(model.get(), &PlaybackModel::eventListChanged);
    // Showing only persons leaves ids 1 and 9. Setting the same set again emits no second
    // eventListChanged.
    model->setShownEventKinds({ K::person });
    EXPECT_EQ(model->eventList().size(), 2);
    model->setShownEventKinds({ K::person });
    EXPECT_EQ(listChanged.count(), 1);
}

TEST_F(PlaybackEventsTest, Snapshots_CachedByCountAndSize_MissingOnesAskedAgain)
{
    // One camera with no events; pictures are asked directly by event.
    load({ {} });
    FakePlaybackBackend &b = last();
    const QUuid cam = cams[0].id;
    const auto asked = [&] { return b.history().filter(QStringLiteral("snapshot(")).size(); };

    // A missing picture is asked every time; one without a snapshot never.
    EXPECT_FALSE(runTask(model->snapshot(cam, at(1, 77))));
    EXPECT_FALSE(runTask(model->snapshot(cam, at(1, 77))));
    PlaybackEvent none = at(1, 78);
    none.hasSnapshot = false;
    b.snapshotsByEvent.insert(78, QByteArray("x"));
    // An event without a snapshot is never asked, even though the backend holds bytes for it.
    EXPECT_FALSE(runTask(model->snapshot(cam, none)));
    EXPECT_EQ(asked(), 2);

    // 501 small pictures stay; the 502nd empties the cache first.
    for (qint64 id = 1; id <= 502; ++id)
        b.snapshotsByEvent.insert(id, QByteArray::number(id));
    for (qint64 id = 1; id <= 501; ++id)
        EXPECT_EQ(runTask(model->snapshot(cam, at(1, id))), QByteArray::number(id));
    const qsizetype filled = asked();
    // All 501 small pictures fit, so asking id 1 again costs no call.
    runTask(model->snapshot(cam, at(1, 1)));
    EXPECT_EQ(asked(), filled);
    runTask(model->snapshot(cam, at(1, 502)));
    runTask(model->snapshot(cam, at(1, 502)));
    // Storing 502 cleared the cache first, so 502's second ask hits while id 1 is asked again: two
    // more calls in all.
    runTask(model->snapshot(cam, at(1, 1)));
    EXPECT_EQ(asked(), filled + 2);

    // Large pictures: the cache never holds more than 64 MiB, so of five of 16 MiB the first
    // is gone and the last kept.
    for (qint64 id = 601; id <= 605; ++id)
        b.snapshotsByEvent.insert(id, QByteArray(16 * 1024 * 1024, char(id)));
    for (qint64 id = 601; id <= 605; ++id)
        runTask(model->snapshot(cam, at(1, id)));
    const qsizetype big = asked();
    runTask(model->snapshot(cam, at(1, 605)));
    // 605 is still cached and 601 is not, so only one call is added.
    runTask(model->snapshot(cam, at(1, 601)));
    EXPECT_EQ(asked(), big + 1);
}

// --- Open requests -------------------------------------------------------------------------------

TEST_F(PlaybackModelTest, Open_InAnotherGroupAndDay_SwitchesSelectsAndSeeksBeforeTheInstant)
{
    // L and L2 share the recorder "l" on 8443, so they form group 1.
    const QList<CameraConfig> cams { foscam(QStringLiteral("F"), 0), lumora(QStringLiteral("L"), "l", 8443),
                                     lumora(QStringLiteral("L2"), "l", 8443) };
    script = [cams](FakePlaybackBackend &b, const Group &g) {
        for (int i = 0; i < g.cameras.size(); ++i)
            b.channelsByCamera.insert(g.cameras[i].id, i);
        Q_UNUSED(cams);
    };
    auto model = makeModel(cams);
    model->start();
    model->toggleCamera(cams[0].id);

    // Yesterday's event of a camera of the other recorder.
    const QDateTime instant = QDateTime(QDate(2026, 12, 13), QTime(8, 0, 2), kNewYork);
    // Opening L2 switches to group 1, replaces the selection with L2 alone (F belongs to the old
    // group), loads the 13th and seeks 3 seconds before 08:00:02, i.e. 28799 seconds into the day.
    model->open(cams[2].id, instant);
    EXPECT_EQ(model->selectedGroupIndex(), 1);
    EXPECT_EQ(model->selectedCameraIDs(), QList<QUuid> { cams[2].id });
    EXPECT_EQ(model->dayStart(), quint32(utc(2026, 12, 13, 5)));
    EXPECT_EQ(model->currentSeconds(), 8 * 3600 - 1);
    EXPECT_EQ(last().history().last(), QStringLiteral("e2.seek(%1)").arg(instant.toSecsSinceEpoch() - 3));
    // The old group's backend was let go when the group switched.
    EXPECT_EQ(backends.first()->history().last(), QStringLiteral("teardown"));

    // A camera of no recorder is ignored; one at the day's first second plays from 0.
    model->open(QUuid::createUuid(), instant);
    // L is added after L2 in the same group. Its instant is 1 second into the day, so 1 - 3 clamps
    // to 0.
    model->open(cams[1].id, QDateTime(QDate(2026, 12, 13), QTime(0, 0, 1), kNewYork));
    EXPECT_EQ(model->selectedCameraIDs(), (QList<QUuid> { cams[2].id, cams[1].id }));
    EXPECT_EQ(model->currentSeconds(), 0);
}

TEST_F(PlaybackModelTest, Open_WithFourShown_DropsTheFirst)
{
    const QList<CameraConfig> cams = foscams(5);
    scriptChannels(cams);
    auto model = makeModel(cams);
    model->start();
    for (int i = 0; i < 4; ++i)
        model->toggleCamera(cams[i].id);
    // The instant is given in UTC, 100 seconds after kDay, so the playhead lands at 97. Opening a
    // fifth camera drops the first selected one, cams[0].
    model->open(cams[4].id, QDateTime::fromSecsSinceEpoch(kDay + 100, Qt::UTC));
    EXPECT_EQ(model->selectedCameraIDs(), (QList<QUuid> { cams[1].id, cams[2].id, cams[3].id, cams[4].id }));
    EXPECT_EQ(model->currentSeconds(), 97);
}

} // namespace
