// The detection monitor: the rules of one event, the alert kinds in the settings, the grouping
// of cameras by server, and its server tasks over a scripted transport (replacement, secret
// store failures, teardown mid-stream).
#include "App/DetectionMonitor.h"
#include "Protocols/Lumora/LumoraNVRError.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "support/AllocationCounter.h"
#include "support/LogCapture.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QTimer>

#include <QCoroTimer>

#include <coroutine>

using namespace daze;
using namespace std::chrono_literals;
using K = PlaybackEvent::Kind;

namespace {

const QUuid kPorch = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
const QUuid kGate = QUuid::fromString(QStringLiteral("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"));
// A fixed UTC instant passed as the `now` argument of handle; it is separate from the
// VirtualClock, which the tests move to open and close notification windows.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'714'564'800, Qt::UTC);

// One captured call to DetectionNotifier::post, copied by value so later posts cannot change what
// an earlier expectation reads.
struct Post
{
    QString id, title, body;
    QUuid camera;
    QDateTime start;
};

// Appends every post in call order and never replaces an entry, so a merged notification that
// reuses an id shows up as a new entry carrying the earlier id.
class RecordingNotifier : public DetectionNotifier
{
public:
    void post(const QString &id, const QString &title, const QString &body, const QUuid &camera,
              const QDateTime &start) override
    {
        posts.append(Post { id, title, body, camera, start });
    }
    QList<Post> posts;
};

// The key is host plus "|8443", which prefixes each notification id, as in "nvr.local|8443|1" for
// event 1. c1 maps to kPorch and c2 to kGate, but the Fixture follows only kPorch, so c2 has no
// configured name and its posts are titled "c2".
DetectionMonitor::NVR server(const QString &host = QStringLiteral("nvr.local"))
{
    DetectionMonitor::NVR nvr;
    nvr.host = host;
    nvr.port = 8443;
    nvr.key = host + QStringLiteral("|8443");
    nvr.fingerprint = QStringLiteral("AB");
    nvr.token = QStringLiteral("tok");
    nvr.cameras = { { QStringLiteral("c1"), kPorch }, { QStringLiteral("c2"), kGate } };
    return nvr;
}

// No end time, so the detection counts as still going on; the start defaults to kNow.
LumoraLiveEvent ongoing(qint64 id, const QString &camera, const QString &kind, QDateTime start = kNow)
{
    return LumoraLiveEvent { id, camera, kind, std::move(start), std::nullopt };
}

// Ends five seconds after it starts, so it closes any open detection with the same id.
LumoraLiveEvent ended(qint64 id, const QString &camera, const QString &kind, QDateTime start = kNow)
{
    return LumoraLiveEvent { id, camera, kind, start, start.addSecs(5) };
}

// camera.port is set to 8322, but the grouping test keys servers by host and httpsPort, e.g.
// "nvr|8443".
CameraConfig lumoraCamera(const QUuid &id, const QString &name, const QString &host, quint16 httpsPort,
                          const QString &serverCamera, const QString &fingerprint = QStringLiteral("AB"))
{
    CameraConfig camera;
    camera.id = id;
    camera.name = name;
    camera.host = host;
    camera.port = 8322;
    camera.transport = LumoraNVRChannel { serverCamera, httpsPort, fingerprint, false };
    return camera;
}

// Members are built in declaration order, so clock, defaults and notifier exist before monitor is
// constructed from them. The constructor follows kPorch with no credential store, which gives the
// monitor the name "Porch" for titles; tests then call handle directly with a hand-built record.
struct Fixture
{
    test::VirtualClock clock;
    std::shared_ptr<MemoryKeyValueStore> defaults = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    DetectionMonitor monitor { defaults, clock };
    Fixture()
    {
        monitor.setNotifier(notifier);
        monitor.follow({ lumoraCamera(kPorch, QStringLiteral("Porch"), QStringLiteral("nvr.local"), 8443,
                                      QStringLiteral("c1")) },
                       nullptr);
    }
};

// The notify rule is traced with starts 59 s old (posted), 60 s old (shown only) and 30 s ahead
// (posted).
TEST(DetectionMonitorRules, OngoingEventsShowAndNotifyOnceWithinAMinute)
{
    Fixture f;
    const auto nvr = server();
    int activeSignals = 0;
    QObject::connect(&f.monitor, &DetectionMonitor::activeChanged, [&] { ++activeSignals; });

    // The start is 59 s before kNow, inside the minute, so it posts at once.
    f.monitor.handle(ongoing(1, "c1", "person", kNow.addSecs(-59)), nvr, kNow);
    ASSERT_EQ(f.notifier->posts.size(), 1);
    const Post &post = f.notifier->posts[0];
    EXPECT_EQ(post.id, QStringLiteral("nvr.local|8443|1"));
    EXPECT_EQ(post.title, QStringLiteral("Porch: person"));
    EXPECT_TRUE(post.body.startsWith(QStringLiteral("Detected at "))) << post.body.toStdString();
    EXPECT_EQ(post.camera, kPorch);
    EXPECT_EQ(post.start, kNow.addSecs(-59));
    // active() maps each camera to the set of kinds still going on there.
    EXPECT_EQ(f.monitor.active().value(kPorch), (DetectionMonitor::Kinds { K::person }));
    EXPECT_EQ(activeSignals, 1);

    // The same detection again: no second bubble, no change, but a recompute.
    const int revision = f.monitor.revision();
    // A repeat of an open detection raises the revision by one but emits no activeChanged and no
    // post.
    f.monitor.handle(ongoing(1, "c1", "person", kNow.addSecs(-59)), nvr, kNow);
    EXPECT_EQ(f.notifier->posts.size(), 1);
    EXPECT_EQ(f.monitor.revision(), revision + 1);
    EXPECT_EQ(activeSignals, 1);

    // Ended, then the same id again after a quiet second: it notifies anew.
    f.monitor.handle(ended(1, "c1", "person"), nvr, kNow);
    // Ending the only open detection empties active() and emits activeChanged a second time.
    EXPECT_TRUE(f.monitor.active().isEmpty());
    EXPECT_EQ(activeSignals, 2);
    // The one-second step puts the repeat a full window after the first post, and the count below
    // shows it is posted at once rather than merged.
    f.clock.advance(1);
    f.monitor.handle(ongoing(1, "c1", "person"), nvr, kNow);
    EXPECT_EQ(f.notifier->posts.size(), 2);

    // A minute old: shown, not notified. A start in the future passes.
    f.monitor.handle(ongoing(2, "c1", "vehicle", kNow.addSecs(-60)), nvr, kNow);
    // Exactly 60 s old is not inside the minute, so it is shown but not posted. Because nothing
    // was posted for it, the vehicle event below still posts at once.
    EXPECT_EQ(f.notifier->posts.size(), 2);
    EXPECT_EQ(f.monitor.active().value(kPorch), (DetectionMonitor::Kinds { K::person, K::vehicle }));
    f.monitor.handle(ongoing(3, "c1", "vehicle", kNow.addSecs(30)), nvr, kNow);
    EXPECT_EQ(f.notifier->posts.size(), 3);
}

// An unknown server camera id, an unknown kind and a kind spelled with different case are all
// dropped before anything is recorded; kinds match case-sensitively.
TEST(DetectionMonitorRules, IgnoredEventsChangeNothingNotEvenTheRevision)
{
    Fixture f;
    const auto nvr = server();
    const int revision = f.monitor.revision();
    f.monitor.handle(ongoing(1, "not-configured", "person"), nvr, kNow);
    f.monitor.handle(ongoing(2, "c1", "unicorn"), nvr, kNow);
    f.monitor.handle(ongoing(3, "c1", "Person"), nvr, kNow);
    EXPECT_EQ(f.monitor.revision(), revision);
    EXPECT_TRUE(f.notifier->posts.isEmpty());
    EXPECT_EQ(f.monitor.notifiedCount(), 0);

    // An event that arrives already ended never shows and never notifies, but recomputes.
    f.monitor.handle(ended(4, "c1", "person"), nvr, kNow);
    // An event that is already ended still raises the revision once, even though it adds nothing
    // to active().
    EXPECT_EQ(f.monitor.revision(), revision + 1);
    EXPECT_TRUE(f.monitor.active().isEmpty());
    EXPECT_TRUE(f.notifier->posts.isEmpty());
}

// The default alert kinds are person and vehicle, so animal and motion detections reach active()
// for both cameras without posting.
TEST(DetectionMonitorRules, OnlyEnabledKindsNotifyAndTheKeyStaysWithoutANotifier)
{
    Fixture f;
    const auto nvr = server();
    f.monitor.handle(ongoing(1, "c1", "animal"), nvr, kNow); // not a default kind
    f.monitor.handle(ongoing(2, "c2", "motion"), nvr, kNow);
    EXPECT_TRUE(f.notifier->posts.isEmpty());
    EXPECT_EQ(f.monitor.active().size(), 2);

    // The camera without a configured name is titled by its server id.
    f.monitor.handle(ongoing(3, "c2", "vehicle"), nvr, kNow);
    // Vehicle is a default kind, so this is the first and only post so far.
    ASSERT_EQ(f.notifier->posts.size(), 1);
    EXPECT_EQ(f.notifier->posts[0].title, QStringLiteral("c2: vehicle"));

    // With no notifier, event 4 is still marked as considered, so restoring the notifier and
    // sending the same id again posts nothing.
    f.monitor.setNotifier(nullptr);
    f.monitor.handle(ongoing(4, "c1", "person"), nvr, kNow);
    f.monitor.setNotifier(f.notifier);
    f.monitor.handle(ongoing(4, "c1", "person"), nvr, kNow);
    EXPECT_EQ(f.notifier->posts.size(), 1) << "considered once, even with nobody to post";
}

// Each id is remembered once considered; a key is dropped once its start is over a minute before
// the `now` given to handle.
TEST(DetectionMonitorRules, NotifiedKeysOfOldStartsAreForgotten)
{
    Fixture f;
    const auto nvr = server();
    for (int i = 0; i < 1000; ++i)
        f.monitor.handle(ongoing(i, "c1", "person", kNow), nvr, kNow);
    EXPECT_EQ(f.monitor.notifiedCount(), 1000);
    // A minute later the starts can no longer notify; keeping their keys would only grow.
    f.monitor.handle(ongoing(5000, "c1", "person", kNow.addSecs(61)), nvr, kNow.addSecs(61));
    // All 1000 starts at kNow are 61 s old at kNow+61, so only event 5000's key remains.
    EXPECT_EQ(f.monitor.notifiedCount(), 1);
    // The clock never moves, so every event falls in the first post's window and only one post is
    // made.
    EXPECT_EQ(f.notifier->posts.size(), 1) << "the rest are merged into it";
}

// A server that never ends its detections: a camera keeps the newest thousand, the kinds going
// on are those of the ones kept, and the log says so once, then counts.
TEST(DetectionMonitorRules, OpenDetectionsAreCappedPerCameraOldestFirst)
{
    // kMaxOpenPerCamera is 1000, as the logged text shows. Traced: cap motion events, then 2 × cap
    // animal events on c1, evict the oldest 2000, which is every motion event and the first
    // thousand animal events.
    Fixture f;
    const auto nvr = server();
    test::LogCapture log;
    const qsizetype cap = DetectionMonitor::kMaxOpenPerCamera;
    for (qsizetype i = 0; i < cap; ++i)
        f.monitor.handle(ongoing(i, "c1", "motion"), nvr, kNow);
    for (qsizetype i = cap; i < 3 * cap; ++i)
        f.monitor.handle(ongoing(i, "c1", "animal"), nvr, kNow);
    // c2 has its own cap, so its single motion event survives the eviction on c1.
    f.monitor.handle(ongoing(1, "c2", "motion"), nvr, kNow);
    EXPECT_EQ(f.monitor.openCount(), cap + 1);
    EXPECT_EQ(f.monitor.active().value(kPorch), (DetectionMonitor::Kinds { K::animal }));
    EXPECT_EQ(f.monitor.active().value(kGate), (DetectionMonitor::Kinds { K::motion }));
    // Only the first of the 2000 evictions is logged; the other 1999 are held back.
    EXPECT_EQ(log.count(QStringLiteral("over 1000 detections never ended")), 1);

    // The ones kept end; nothing of the dropped ones lingers.
    for (qsizetype i = 2 * cap; i < 3 * cap; ++i)
        f.monitor.handle(ended(i, "c1", "animal"), nvr, kNow);
    // Ending the thousand kept ids clears the porch; the evicted ids cap to 2 × cap - 1 never
    // ended, yet nothing of them is left.
    EXPECT_FALSE(f.monitor.active().contains(kPorch));
    // The one remaining open detection is c2's.
    EXPECT_EQ(f.monitor.openCount(), 1);

    // The count of what was held back comes with the next line after a minute.
    f.clock.advance(61);
    // 9000 plus the cap + 1 ids below open cap + 2 detections, which causes two evictions; the
    // first of them carries the count of 1999 held back.
    f.monitor.handle(ongoing(9'000, "c1", "animal"), nvr, kNow);
    for (qsizetype i = 0; i <= cap; ++i)
        f.monitor.handle(ongoing(10'000 + i, "c1", "animal"), nvr, kNow);
    EXPECT_EQ(log.count(QStringLiteral("1999 more messages from Porch")), 1) << log.text().toStdString();
}

// Handling an event allocates the same whatever the other cameras hold open: no per-event
// rebuild of what is going on from every open detection.
TEST(DetectionMonitorRules, AnEventCostsTheSameWithAHundredThousandOpenDetections)
{
    // The allocation counter relies on the address sanitizer's hooks, so the test is skipped
    // without them.
    if (!test::AllocationCounter::available())
        GTEST_SKIP() << "needs the address sanitizer's allocation hooks";
    Fixture f;
    auto nvr = server();
    // Counts the allocations made by 500 open-then-end pairs on c1.
    const auto pairs = [&](qint64 from) {
        const test::AllocationCounter counter;
        for (qint64 id = from; id < from + 500; ++id) {
            f.monitor.handle(ongoing(id, "c1", "motion"), nvr, kNow);
            f.monitor.handle(ended(id, "c1", "motion"), nvr, kNow);
        }
        return counter.count();
    };
    // The warm-up run is discarded so that container growth does not inflate the baseline.
    pairs(0); // containers reach their working size
    const qint64 alone = pairs(1'000);

    // Fills 100 cameras to the cap, 100,000 open detections. Each id is added to nvr.cameras
    // first, otherwise the events would be dropped as coming from an unconfigured camera.
    for (int camera = 0; camera < 100; ++camera) {
        const QString id = QStringLiteral("x%1").arg(camera);
        nvr.cameras.insert(id, QUuid::createUuid());
        for (int i = 0; i < DetectionMonitor::kMaxOpenPerCamera; ++i)
            f.monitor.handle(ongoing(100'000 + camera * 1'000 + i, id, "motion"), nvr, kNow);
    }
    ASSERT_EQ(f.monitor.openCount(), 100'000);
    pairs(2'000);
    const qint64 crowded = pairs(3'000);
    // Allows half again plus 50 allocations; for example, a baseline of 1000 permits at most 1550.
    EXPECT_LE(crowded, alone + alone / 2 + 50) << "alone: " << alone;
}

// A burst of detections of one camera and kind is one notification at once, then that same
// notification replaced once a window by the latest detection and how many more came.
TEST(DetectionMonitorRules, NotificationsOfABurstAreMergedOnceAWindow)
{
    // Each camera and kind pair has its own window: the first detection posts at once, and later
    // ones in the same window are folded into one replacement post.
    Fixture f;
    const auto nvr = server();
    for (int i = 0; i < 50; ++i) {
        // 50 detections, 10 ms apart in both start time and clock, span 0.5 s; the last start is
        // kNow + 490 ms.
        f.monitor.handle(ongoing(i, "c1", "person", kNow.addMSecs(i * 10)), nvr, kNow);
        f.clock.advance(0.01);
    }
    f.monitor.handle(ongoing(100, "c2", "person"), nvr, kNow); // another camera: its own
    f.monitor.handle(ongoing(101, "c1", "vehicle"), nvr, kNow); // another kind: its own
    // Only the first porch person detection posted; the other camera and the other kind each
    // opened their own window.
    ASSERT_EQ(f.notifier->posts.size(), 3);
    EXPECT_EQ(f.notifier->posts[0].id, QStringLiteral("nvr.local|8443|0"));
    EXPECT_EQ(f.notifier->posts[1].id, QStringLiteral("nvr.local|8443|100"));
    EXPECT_EQ(f.notifier->posts[2].id, QStringLiteral("nvr.local|8443|101"));

    // Another 0.5 s completes one second since the first post, so the merged post goes out.
    f.clock.advance(0.5);
    ASSERT_EQ(f.notifier->posts.size(), 4);
    const Post &merged = f.notifier->posts[3];
    EXPECT_EQ(merged.id, QStringLiteral("nvr.local|8443|0")) << "replaces the first in place";
    EXPECT_EQ(merged.title, QStringLiteral("Porch: person"));
    // The body uses the latest start, 490 ms, plus the 49 detections folded in.
    EXPECT_EQ(merged.body,
              DetectionMonitor::notificationBody(kNow.addMSecs(490), QLocale::system())
                  + QStringLiteral(" and 49 more"));
    EXPECT_EQ(merged.start, kNow.addMSecs(490));

    // A flood of ten seconds: one post a second, counting on.
    for (int i = 0; i < 1000; ++i) {
        // 1000 detections over ten seconds with the window never going quiet.
        f.monitor.handle(ongoing(1'000 + i, "c1", "person"), nvr, kNow);
        f.clock.advance(0.01);
    }
    // One more second flushes the window of the last detections.
    f.clock.advance(1);
    // There is at most one post per second, so about ten seconds of flood gives at most 11 posts.
    EXPECT_LE(f.notifier->posts.size(), 4 + 11);
    // The count carries on across windows: 49 earlier plus 1000 now gives 1049.
    EXPECT_TRUE(f.notifier->posts.last().body.endsWith(QStringLiteral(" and 1049 more")))
        << f.notifier->posts.last().body.toStdString();

    // Quiet for a window: the next one shows at once, as a notification of its own.
    f.clock.advance(2);
    // After two quiet seconds, the next detection is not merged and posts under its own id.
    const qsizetype before = f.notifier->posts.size();
    f.monitor.handle(ongoing(5'000, "c1", "person"), nvr, kNow);
    ASSERT_EQ(f.notifier->posts.size(), before + 1);
    EXPECT_EQ(f.notifier->posts.last().id, QStringLiteral("nvr.local|8443|5000"));
}

// Each locale's time format must avoid Qt's 't' zone letter and keep "ss" seconds, and the body
// must hold no date and no surrounding spaces.
TEST(DetectionMonitorRules, TheBodyIsTheLocalTimeOfDayWithSecondsAndNoZone)
{
    for (const char *name : { "en_US", "de_DE", "C", "ja_JP", "fr_FR" }) {
        const QLocale locale { QLatin1String(name) };
        const QString format = DetectionMonitor::timeOfDayFormat(locale);
        EXPECT_FALSE(format.contains(u't')) << name << " " << format.toStdString();
        EXPECT_TRUE(format.contains(QLatin1String("ss"))) << name << " " << format.toStdString();
        const QDateTime start = QDateTime(QDate(2024, 5, 1), QTime(13, 4, 5), Qt::LocalTime);
        const QString body = DetectionMonitor::notificationBody(start, locale);
        EXPECT_TRUE(body.startsWith(QStringLiteral("Detected at "))) << body.toStdString();
        // The seconds of 13:04:05 must appear as "05".
        EXPECT_TRUE(body.contains(QStringLiteral("05"))) << body.toStdString();
        EXPECT_FALSE(body.contains(QStringLiteral("2024"))) << body.toStdString();
        EXPECT_EQ(body, body.trimmed());
    }
    // For de_DE the whole body is fixed: a 24-hour time with seconds.
    EXPECT_EQ(DetectionMonitor::notificationBody(QDateTime(QDate(2024, 5, 1), QTime(13, 4, 5), Qt::LocalTime),
                                                 QLocale(QLatin1String("de_DE"))),
              QStringLiteral("Detected at 13:04:05"));
}

// ---- alert kinds ----

struct StoredCase
{
    // The case name, printed when an expectation fails.
    const char *name;
    // The raw bytes placed under "detectionAlertKinds" before the monitor is built.
    QByteArray stored;
    // The per-camera kinds expected after loading.
    QHash<QUuid, DetectionMonitor::Kinds> loaded;
    // Whether the stored bytes should be moved aside to "detectionAlertKinds.unreadable" on the
    // first write.
    bool unreadable;
};

// Unknown kind names are dropped, and a camera whose names are all unknown gets an empty set, not
// the defaults. Keys that are not UUIDs are skipped. Any value or item of the wrong type, a
// non-object or non-JSON makes the whole value unreadable and loads nothing.
TEST(DetectionMonitorAlertKinds, StoredKindsLoadByTheRules)
{
    const QList<StoredCase> cases = {
        { "known and unknown",
          R"({"11111111-2222-3333-4444-555555555555":["vehicle","unicorn"]})",
          { { kPorch, { K::vehicle } } },
          false },
        { "lower case key, empty list",
          R"({"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee":["nope"]})",
          { { kGate, {} } },
          false },
        { "non-uuid key skipped",
          R"({"porch":["person"],"11111111-2222-3333-4444-555555555555":[]})",
          { { kPorch, {} } },
          false },
        { "a number spoils all",
          R"({"11111111-2222-3333-4444-555555555555":["person"],"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee":3})",
          {},
          true },
        { "a number inside spoils all",
          R"({"11111111-2222-3333-4444-555555555555":["person",3]})",
          {},
          true },
        { "not an object", R"(["person"])", {}, true },
        { "not JSON", "person,vehicle", {}, true },
    };
    for (const StoredCase &row : cases) {
        auto defaults = std::make_shared<MemoryKeyValueStore>(
            QMap<QString, QByteArray> { { QStringLiteral("detectionAlertKinds"), row.stored } });
        DetectionMonitor monitor(defaults);
        EXPECT_EQ(monitor.alertKinds(), row.loaded) << row.name;
        // The first write keeps an unreadable value aside.
        monitor.setAlert(K::face, true, kPorch);
        EXPECT_EQ(defaults->entries().value(QStringLiteral("detectionAlertKinds.unreadable")),
                  row.unreadable ? row.stored : QByteArray())
            << row.name;
    }
}

TEST(DetectionMonitorAlertKinds, SetAlertStartsFromTheDefaultsAndAlwaysWrites)
{
    auto defaults = std::make_shared<MemoryKeyValueStore>();
    DetectionMonitor monitor(defaults);
    int changes = 0;
    QObject::connect(&monitor, &DetectionMonitor::alertKindsChanged, [&] { ++changes; });
    // With nothing stored, a camera's alert kinds are the defaults, person and vehicle.
    EXPECT_EQ(monitor.alerts(kPorch), (DetectionMonitor::Kinds { K::person, K::vehicle }));
    monitor.setAlert(K::vehicle, false, kPorch);
    EXPECT_EQ(defaults->entries().value(QStringLiteral("detectionAlertKinds")),
              QByteArray(R"({"11111111-2222-3333-4444-555555555555":["person"]})"));
    monitor.setAlert(K::vehicle, false, kPorch); // no change, still written
    // Both calls wrote, though only the first changed anything.
    EXPECT_EQ(defaults->writes(), 2);
    // alertKindsChanged fires only on a real change.
    EXPECT_EQ(changes, 1);
    // An entry equal to the defaults is still stored for kGate.
    monitor.setAlert(K::person, true, kGate); // equal to the defaults, stored anyway
    monitor.setAlert(K::animal, true, kGate);
    // UUID keys are written upper case without braces, and the expected string fixes the kind
    // order as animal, person, vehicle.
    EXPECT_EQ(defaults->entries().value(QStringLiteral("detectionAlertKinds")),
              QByteArray(R"({"11111111-2222-3333-4444-555555555555":["person"],)"
                         R"("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE":["animal","person","vehicle"]})"));

    // A second monitor over the same store loads what the first wrote.
    DetectionMonitor reloaded(defaults);
    EXPECT_EQ(reloaded.alertKinds(), monitor.alertKinds());
}

// ---- grouping ----

TEST(DetectionMonitorGrouping, TheFirstCameraWithATokenMakesTheServer)
{
    // Traced: the direct camera is not a Lumora camera; A has no token and precedes the server's
    // maker; B is the first with a token and sets token and fingerprint; C joins with its own id
    // but not its token; D has no token but joins and takes s2 from B; E's "NVR" makes a second
    // key.
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(),
                d = QUuid::createUuid(), e = QUuid::createUuid();
    MemoryCredentialStore credentials;
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("tok-b"), b).ok());
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("tok-c"), c).ok());
    ASSERT_TRUE(credentials.setPassword(QStringLiteral("tok-e"), e).ok());
    CameraConfig direct;
    direct.id = QUuid::createUuid();
    const QList<CameraConfig> cameras = {
        direct,
        lumoraCamera(a, "A", "nvr", 8443, "s1"), // no token, comes first: does not join
        lumoraCamera(b, "B", "nvr", 8443, "s2", "FP-B"),
        lumoraCamera(c, "C", "nvr", 8443, "s3", "FP-C"), // second token: joins, not used
        lumoraCamera(d, "D", "nvr", 8443, "s2"), // same server id: replaces B
        lumoraCamera(e, "E", "NVR", 8443, "s1"), // another spelling: another server
    };
    // Tokens are read up front with the blocking read; nvrs groups from this map and does no
    // reading itself.
    QHash<QUuid, SecretRead> tokens;
    for (const CameraConfig &camera : cameras)
        tokens.insert(camera.id, credentials.password(camera.id));
    const QList<DetectionMonitor::NVR> records = DetectionMonitor::nvrs(cameras, tokens);
    ASSERT_EQ(records.size(), 2);
    // The expected order puts "NVR|8443" before "nvr|8443".
    EXPECT_EQ(records[0].key, QStringLiteral("NVR|8443"));
    EXPECT_EQ(records[1].key, QStringLiteral("nvr|8443"));
    EXPECT_EQ(records[1].token, QStringLiteral("tok-b"));
    EXPECT_EQ(records[1].fingerprint, QStringLiteral("FP-B"));
    EXPECT_EQ(records[1].cameras, (QMap<QString, QUuid> { { "s2", d }, { "s3", c } }));
}

// ---- server tasks over a scripted transport ----

// A line stream the test feeds; next() waits for lines, the end or cancel().
class FedLines : public LumoraLineStream
{
public:
    // State held by both the test and the stream. Sharing it lets the test feed lines and check
    // `alive` after the monitor has destroyed the stream.
    struct Shared
    {
        QStringList lines;
        bool ended = false;
        bool cancelled = false;
        bool alive = true;
        // The one next() call suspended for more input, if any.
        std::coroutine_handle<> waiter;
        // The handle is cleared before resuming so a second wake does nothing. The resume is
        // posted through a zero-delay timer, so the coroutine continues from the event loop rather
        // than inside whatever called wake, such as cancel().
        void wake()
        {
            if (auto w = std::exchange(waiter, {}))
                QTimer::singleShot(0, [w] { w.resume(); });
        }
    };
    explicit FedLines(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    { }
    // Lets tests see that the monitor released its stream.
    ~FedLines() override { m_shared->alive = false; }

    // Cancellation is checked first, so it wins over queued lines. Queued lines are given out
    // before the end is reported. After each wake the loop checks all three again.
    QCoro::Task<std::optional<QString>> next() override
    {
        for (;;) {
            if (m_shared->cancelled)
                throw LumoraNVRError::unreachable(QStringLiteral("cancelled"));
            if (!m_shared->lines.isEmpty())
                co_return m_shared->lines.takeFirst();
            if (m_shared->ended)
                co_return std::nullopt;
            // Suspends until wake(), then loops back to check the state again.
            co_await Wait { m_shared.get() };
        }
    }
    void cancel() override
    {
        m_shared->cancelled = true;
        m_shared->wake();
    }

private:
    // An awaitable that always suspends and leaves its handle in Shared for wake() to resume.
    struct Wait
    {
        Shared *shared;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { shared->waiter = h; }
        void await_resume() const noexcept { }
    };
    std::shared_ptr<Shared> m_shared;
};

// Every stream gets the current status and a copy of firstLines. Each stream's shared state is
// kept so the test can feed, end or inspect it.
class FedTransport : public LumoraNVRTransport
{
public:
    int status = 200;
    QStringList firstLines;
    QList<std::shared_ptr<FedLines::Shared>> streams;
    // The Authorization values seen, one per stream request, in order.
    QList<QByteArray> tokens;

    QCoro::Task<HTTPResponse> send(HTTPRequest) override { co_return HTTPResponse {}; }
    QCoro::Task<LumoraLines> lines(HTTPRequest request, std::shared_ptr<const Cancellation>) override
    {
        // Records the bearer token each request carried, so a token change shows as a new entry.
        for (const auto &[name, value] : request.headers) {
            if (name == "Authorization")
                tokens.append(value);
        }
        auto shared = std::make_shared<FedLines::Shared>();
        // Preloaded lines let a new stream report without the test having to feed it.
        shared->lines = firstLines;
        streams.append(shared);
        co_return LumoraLines { status, std::make_unique<FedLines>(shared) };
    }
};

// An event line of the live stream with an ISO start; the empty line that follows it in the tests
// closes the event, as in server-sent events.
QString detectionLine(qint64 id, const QString &camera, const QDateTime &start)
{
    return QStringLiteral(R"(data: {"id":%1,"camera":"%2","kind":"person","start":"%3"})")
        .arg(id)
        .arg(camera, start.toString(Qt::ISODate));
}

struct TaskFixture
{
    test::VirtualClock clock;
    std::shared_ptr<FedTransport> transport = std::make_shared<FedTransport>();
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    // Held by pointer so tests can destroy the monitor mid-stream.
    std::unique_ptr<DetectionMonitor> monitor
        = std::make_unique<DetectionMonitor>(std::make_shared<MemoryKeyValueStore>(), clock);
    QList<CameraConfig> cameras { lumoraCamera(kPorch, "Porch", "nvr", 8443, "c1") };

    TaskFixture()
    {
        // Every host gets the same fed transport.
        monitor->setTransportFor([t = transport](const QString &) { return t; });
        EXPECT_TRUE(credentials->setPassword(QStringLiteral("tok-1"), kPorch).ok());
    }
    // Follows the porch camera and waits until its stream's first detection shows.
    void showOneDetection()
    {
        // Drives the virtual clock until the monitor has opened its stream.
        monitor->follow(cameras, credentials);
        ASSERT_TRUE(clock.runUntil([&] { return transport->streams.size() == 1; }));
        // Lines are set, then wake() is called, because next() may already be suspended waiting.
        transport->streams[0]->lines = { detectionLine(1, "c1", clock.wallNow()), "" };
        transport->streams[0]->wake();
        ASSERT_TRUE(test::waitUntil([&] { return !monitor->active().isEmpty(); }));
    }
    // The monitor goes first, then pending clock timers are drained and posted resumes run. This
    // lets the monitor's tasks end while the transport and clock still exist.
    ~TaskFixture()
    {
        monitor.reset();
        clock.drain();
        test::spinFor(10ms);
    }
};

TEST(DetectionMonitorTasks, AReplacementTaskKeepsWhatItReportedBeforeTheOldOneEnds)
{
    TaskFixture f;
    // Stops here if the setup step failed inside its helper.
    ASSERT_NO_FATAL_FAILURE(f.showOneDetection());

    // A new token: the old task is cancelled and the new one reports at once, before the old
    // one wakes to its cancelled stream and forgets what it had.
    f.transport->firstLines = { detectionLine(2, "c1", f.clock.wallNow()), "" };
    // A new token makes a different record, so the old task is replaced.
    ASSERT_TRUE(f.credentials->setPassword(QStringLiteral("tok-2"), kPorch).ok());
    f.monitor->follow(f.cameras, f.credentials);
    // The old stream is destroyed only once its cancelled task has ended.
    ASSERT_TRUE(test::waitUntil([&] { return !f.transport->streams[0]->alive; }));
    test::spinFor(20ms);
    // The person badge comes from the new stream's detection 2 and survives the old task ending.
    EXPECT_EQ(f.monitor->active().value(kPorch), (DetectionMonitor::Kinds { K::person }));
    // Each stream sent its own token, in order.
    EXPECT_EQ(f.transport->tokens, (QList<QByteArray> { "Bearer tok-1", "Bearer tok-2" }));

    // The same list again, or a rename: no reconnection.
    f.cameras[0].name = QStringLiteral("Front porch");
    // A rename and an identical list open no stream.
    f.monitor->follow(f.cameras, f.credentials);
    f.monitor->follow(f.cameras, f.credentials);
    test::spinFor(20ms);
    EXPECT_EQ(f.transport->streams.size(), 2);

    // Dropping the server takes its detections at once.
    f.monitor->follow({}, f.credentials);
    // The detections are cleared as soon as follow returns, before the old task ends.
    EXPECT_TRUE(f.monitor->active().isEmpty());
    EXPECT_TRUE(f.monitor->followedKeys().isEmpty());
}

// A keyring answers on its own thread; the blocking read would hold the main thread meanwhile.
class DeferredCredentialStore final : public CredentialStore
{
public:
    // The monitor must use readPassword; any call to the blocking read fails the test.
    SecretRead password(const QUuid &) override
    {
        ADD_FAILURE() << "the blocking read was used";
        return std::optional<QString>();
    }
    // The zero sleep returns control to the event loop, so the read finishes after follow has
    // returned.
    QCoro::Task<SecretRead> readPassword(QUuid cameraId) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return inner.password(cameraId);
    }
    SecretWrite setPassword(const QString &password, const QUuid &cameraId) override
    {
        return inner.setPassword(password, cameraId);
    }
    SecretWrite removePassword(const QUuid &cameraId) override { return inner.removePassword(cameraId); }
    SecretWrite setPasswords(const QList<std::pair<QUuid, QString>> &passwords) override
    {
        return inner.setPasswords(passwords);
    }
    MemoryCredentialStore inner;
};

TEST(DetectionMonitorTasks, TokensAreReadWithoutBlockingAndALaterListWins)
{
    TaskFixture f;
    auto store = std::make_shared<DeferredCredentialStore>();
    ASSERT_TRUE(store->inner.setPassword(QStringLiteral("tok-1"), kPorch).ok());
    f.monitor->follow(f.cameras, store);
    // The read is still pending when follow returns, so nothing is followed yet.
    EXPECT_TRUE(f.monitor->followedKeys().isEmpty()); // still reading
    ASSERT_TRUE(test::waitUntil([&] { return !f.monitor->followedKeys().isEmpty(); }));

    // A list that drops the server, given while the read for the old list is under way.
    f.monitor->follow({}, store);
    // Its read is still pending when the empty list below arrives; the empty list is the last one
    // given and must win.
    f.monitor->follow(f.cameras, store);
    f.monitor->follow({}, store);
    test::spinFor(20ms);
    // The later empty list wins over the earlier read that completed afterwards.
    EXPECT_TRUE(f.monitor->followedKeys().isEmpty());
}

TEST(DetectionMonitorTasks, AnUnreadableSecretStoreIsTriedAgainEveryThirtySeconds)
{
    TaskFixture f;
    // Every read now fails as a locked store.
    f.credentials->failReads(SecretStoreError { SecretStoreError::Kind::Locked, QStringLiteral("locked") });
    f.monitor->follow(f.cameras, f.credentials);
    EXPECT_TRUE(f.monitor->followedKeys().isEmpty());
    // 29 s is short of the 30 s retry.
    f.clock.advance(29);
    EXPECT_TRUE(f.monitor->followedKeys().isEmpty());
    f.credentials->failReads(std::nullopt);
    // 30.5 s in total passes the retry, which now succeeds.
    f.clock.advance(1.5);
    // The key is the host "nvr" with the HTTPS port 8443.
    EXPECT_EQ(f.monitor->followedKeys(), QList<QString> { QStringLiteral("nvr|8443") });
    ASSERT_TRUE(test::waitUntil([&] { return f.transport->streams.size() == 1; }));
}

// A keyring that fails a read for a moment leaves a running stream and its badges alone; the
// next try, with the token back, finds the same record and keeps it too.
TEST(DetectionMonitorTasks, AKeyringReadFailingForAMomentKeepsTheRunningStream)
{
    TaskFixture f;
    ASSERT_NO_FATAL_FAILURE(f.showOneDetection());

    // Every read now fails while the stream is running.
    f.credentials->failReads(SecretStoreError { SecretStoreError::Kind::Locked, QStringLiteral("locked") });
    f.cameras[0].name = QStringLiteral("Front porch");
    // The renamed list forces a token read, which fails.
    f.monitor->follow(f.cameras, f.credentials);
    test::VirtualClock::settle();
    // A failed read leaves the running stream, its badge and its key untouched.
    EXPECT_FALSE(f.transport->streams[0]->cancelled);
    EXPECT_EQ(f.monitor->active().value(kPorch), (DetectionMonitor::Kinds { K::person }));
    EXPECT_EQ(f.monitor->followedKeys(), QList<QString> { QStringLiteral("nvr|8443") });

    f.credentials->failReads(std::nullopt);
    // 31 s passes the retry; the token is still "tok-1", so the record is the same and no new
    // stream opens.
    f.clock.advance(31);
    EXPECT_EQ(f.transport->streams.size(), 1);
    EXPECT_FALSE(f.transport->streams[0]->cancelled);
    EXPECT_EQ(f.monitor->active().value(kPorch), (DetectionMonitor::Kinds { K::person }));
}

// The waitChosen values are in milliseconds and collected here in seconds.
TEST(DetectionMonitorTasks, WaitsFollowTheBackOffTable)
{
    TaskFixture f;
    QList<qint64> waits;
    QObject::connect(f.monitor.get(), &DetectionMonitor::waitChosen,
                     [&](const QString &, qint64 ms) { waits.append(ms / 1000); });
    // Every stream request is answered with 503.
    f.transport->status = 503;
    f.monitor->follow(f.cameras, f.credentials);
    ASSERT_TRUE(f.clock.runUntil([&] { return waits.size() >= 7; }));
    // 503 answers double the wait from 2 s up to a cap of 60 s.
    EXPECT_EQ(waits, (QList<qint64> { 2, 4, 8, 16, 32, 60, 60 }));

    // A 401 refusal waits 300 s each time.
    f.transport->status = 401;
    waits.clear();
    ASSERT_TRUE(f.clock.runUntil([&] { return waits.size() >= 2; }, 4000));
    f.transport->status = 503;
    ASSERT_TRUE(f.clock.runUntil([&] { return waits.size() >= 4; }, 4000));
    // After the refusals, 503 waits resume at the 60 s cap rather than at 2 s.
    EXPECT_EQ(waits.mid(0, 4), (QList<qint64> { 300, 300, 60, 60 }));

    // An attempt over a minute long: 2 s, then 4 s.
    f.transport->status = 200;
    // The next stream request succeeds with status 200.
    waits.clear();
    const qsizetype before = f.transport->streams.size();
    ASSERT_TRUE(f.clock.runUntil([&] { return f.transport->streams.size() > before; }, 4000));
    // Moving the clock 600 s makes the open attempt last over a minute.
    f.clock.advance(600);
    // Ending the stream ends the attempt; the 503 answers that follow restart the waits at 2 s,
    // then 4 s.
    f.transport->streams.last()->ended = true;
    f.transport->streams.last()->wake();
    f.transport->status = 503;
    ASSERT_TRUE(f.clock.runUntil([&] { return waits.size() >= 2; }));
    EXPECT_EQ(waits, (QList<qint64> { 2, 4 }));
}

TEST(DetectionMonitorTasks, DestroyingTheMonitorMidStreamIsClean)
{
    TaskFixture f;
    f.monitor->follow(f.cameras, f.credentials);
    ASSERT_TRUE(f.clock.runUntil([&] { return f.transport->streams.size() == 1; }));
    // The monitor is destroyed while its stream is open.
    f.monitor.reset();
    // The task must end and release its stream, which clears `alive`.
    ASSERT_TRUE(test::waitUntil([&] { return !f.transport->streams[0]->alive; }));
}

} // namespace
