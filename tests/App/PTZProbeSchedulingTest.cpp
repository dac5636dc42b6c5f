// How the model merges capability probe requests into one background task, on a clock that
// advances when slept on: each pass records when it began (virtual time since the model was
// built), which cameras it was given and with which passwords.

#include "App/AppModel.h"
#include "App/AppModelTestSupport.h"
#include "Base/Clock.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "Streaming/NVRCameraSource.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QCoroTimer>

#include <stdexcept>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Builds one camera id per character, in the order given, so ids("ABCDEF") can be compared with
// the camera-list order a pass records; an empty string gives an empty list.
QList<QUuid> ids(const char *letters)
{
    QList<QUuid> result;
    for (const char *c = letters; *c; ++c)
        result.append(cameraID(*c));
    return result;
}

// The capability probe as the model sees it. Passes can be held open to make requests while
// one runs.
struct FakeProbe
{
    // One recorded call to run. `at` is the virtual time since `origin` when the call began, taken
    // before any hold, so a held pass still reports its start time.
    struct Pass
    {
        std::chrono::milliseconds at;
        QList<QUuid> cameras;
        QHash<QUuid, QString> passwords;
    };

    // Set by the fixture constructor to the fixture's clock; run dereferences it without checking.
    const ManualClock *clock = nullptr;
    MonotonicTime origin;
    QHash<QUuid, PTZFeatures> known; // what the cameras offer; the rest is unreachable
    QList<Pass> passes;
    // `hold` keeps run sleeping in 1 ms steps after it has recorded its pass. `running` is true
    // from the recording until the loop is left. `fail` makes run throw after the loop, so a
    // failing pass is still counted in `passes`.
    bool hold = false;
    bool running = false;
    bool fail = false;

    // Records the pass first, then waits out any hold, then either throws or answers. Cameras
    // missing from `known` are left out of the answer, not given empty features. The tests rely on
    // this to show that an unreachable camera loses its entry.
    static QCoro::Task<QHash<QUuid, PTZFeatures>> run(FakeProbe *probe, QList<CameraConfig> cameras,
                                                      QHash<QUuid, QString> passwords)
    {
        // With origin taken in start() and a 3 s startup delay, the first pass reads 3000ms here.
        Pass pass { std::chrono::duration_cast<std::chrono::milliseconds>(probe->clock->now()
                                                                          - probe->origin),
                    {},
                    passwords };
        for (const CameraConfig &c : cameras)
            pass.cameras.append(c.id);
        probe->passes.append(pass);
        probe->running = true;
        while (probe->hold)
            co_await QCoro::sleepFor(1ms);
        probe->running = false;
        if (probe->fail)
            throw std::runtime_error("probe broke");
        QHash<QUuid, PTZFeatures> answer;
        for (const CameraConfig &c : cameras) {
            if (probe->known.contains(c.id))
                answer.insert(c.id, probe->known.value(c.id));
        }
        co_return answer;
    }
};

// Lets EXPECT_EQ compare lists of passes. All three fields must match, so a password map with an
// extra empty-string entry counts as a different pass.
bool operator==(const FakeProbe::Pass &a, const FakeProbe::Pass &b)
{
    return a.at == b.at && a.cameras == b.cameras && a.passwords == b.passwords;
}

// gtest prints failing passes with this. It shows only the time and the two counts, not the ids or
// passwords.
void PrintTo(const FakeProbe::Pass &pass, std::ostream *os)
{
    *os << "{at " << pass.at.count() << " ms, " << pass.cameras.size() << " cameras, "
        << pass.passwords.size() << " passwords}";
}

// Two different feature sets, so a test can tell which camera's answer ended up under which id.
const PTZFeatures kMoves { .panTilt = true, .zoom = true };
const PTZFeatures kTalks { .talk = true };

class PTZProbeSchedulingTest : public ::testing::Test
{
protected:
    PTZProbeSchedulingTest() { probe.clock = &clock; }

    // Writes the persisted cameras and layout into the shared settings store before the model is
    // built, so the model reads them at construction. `probes` false builds a model with probing
    // off. Each call resets probe.origin, so in a test that starts two models, pass times count
    // from the later start.
    std::unique_ptr<AppModel> start(QList<CameraConfig> cameras, bool probes = true,
                                    QList<LayoutAssignments> assignments = {})
    {
        PersistedState state;
        state.cameras = std::move(cameras);
        state.layoutAssignments = std::move(assignments);
        settings->set(encodePersistedState(state), SettingsStore::stateKey());
        AppModelServices services;
        services.sourceFactory = std::make_shared<RecordingSourceFactory>(&log);
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.clock = &clock;
        // The probe service holds a raw pointer to the fixture's FakeProbe. Every model built here
        // therefore feeds the same `passes` list.
        services.probe = [p = &probe](QList<CameraConfig> c, QHash<QUuid, QString> pw) {
            return FakeProbe::run(p, std::move(c), std::move(pw));
        };
        // Taken just before construction, so the delay the model schedules at startup is measured
        // from this instant.
        probe.origin = clock.now();
        return std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(settings), probes,
                                          std::move(services));
    }

    // Lets the task run until it has nothing left to do.
    static void settle(const AppModel &model)
    {
        // Treats an empty scheduledDelay as the task having finished. A failing ASSERT here
        // returns only from settle, and the calling test then goes on to its own checks.
        ASSERT_TRUE(waitUntil([&] { return !model.capabilities().scheduledDelay(); }));
    }

    ManualClock clock;
    FakeProbe probe;
    QStringList log;
    std::shared_ptr<MemoryKeyValueStore> settings = std::make_shared<MemoryKeyValueStore>();
    // A has the stored password "pa" and C has an empty stored one; no other camera has any. The
    // first test uses this to show B, D and E left out of the password map.
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>(
        QMap<QString, QString> { { uuidText(cameraID('A')), QStringLiteral("pa") },
                                 { uuidText(cameraID('C')), QStringLiteral("") } });
};

// A five-camera startup asks for one pass after 3000ms. Camera F, added during that wait, joins
// the same pass without restarting the delay.
TEST_F(PTZProbeSchedulingTest, StartUpAndACameraAddedWhileItWaits_AreProbedInOnePass_AfterThreeSeconds)
{
    probe.known = { { cameraID('A'), kMoves }, { cameraID('F'), kTalks } };
    auto model = start({ camera('A'), camera('B'), camera('C'), camera('D'), camera('E') });
    EXPECT_EQ(model->capabilities().scheduledDelay(), 3000ms);
    // The password given when the camera is added reaches the probe as F's entry "pf".
    model->cameraList().addCamera(camera('F'), QStringLiteral("pf"));
    EXPECT_EQ(model->capabilities().scheduledDelay(), 3000ms); // the first request's delay stands
    settle(*model);

    // Camera-list order; a camera without a stored password is probed without one, an empty
    // stored password is passed as it is.
    const QHash<QUuid, QString> passwords { { cameraID('A'), QStringLiteral("pa") },
                                            { cameraID('C'), QString() },
                                            { cameraID('F'), QStringLiteral("pf") } };
    // Exactly one pass, at 3000ms virtual time, covering all six cameras with only A, C and F in
    // the password map.
    EXPECT_EQ(probe.passes, (QList<FakeProbe::Pass> { { 3000ms, ids("ABCDEF"), passwords } }));
    // Only A and F are in `known`, so B, C, D and E get no entry at all.
    EXPECT_EQ(model->capabilities().ptzFeatures(),
              (CapabilityProbe::FeatureMap { { cameraID('A'), kMoves }, { cameraID('F'), kTalks } }));
    EXPECT_TRUE(model->capabilities().pending().isEmpty());

    // The task is gone: the next request waits its own delay.
    model->capabilities().probe({ cameraID('B') }, 2000ms);
    settle(*model);
    EXPECT_EQ(probe.passes.last(), (FakeProbe::Pass { 5000ms, ids("B"), {} }));
}

// Requests made while a pass is held open are gathered into a set. They get one follow-up pass
// once the running one returns.
TEST_F(PTZProbeSchedulingTest, RequestsDuringAPass_GetOneMorePass_RightAfterIt)
{
    auto model = start({ camera('A'), camera('B') });
    probe.hold = true;
    ASSERT_TRUE(waitUntil([&] { return probe.running; }));

    // A camera of the running pass asked for again, a new camera, and one asked twice.
    model->cameraList().updateCamera(camera('A'), std::nullopt);
    // Adding D with a null QString stores nothing for D: the second pass's password map holds only
    // A.
    model->cameraList().addCamera(camera('D'), QString());
    model->capabilities().probe({ cameraID('D') }, 2000ms);
    // D is asked for twice, by the add and by the explicit probe, but appears once in pending.
    EXPECT_EQ(model->capabilities().pending(), (QSet<QUuid> { cameraID('A'), cameraID('D') }));
    probe.hold = false;
    settle(*model);

    const QHash<QUuid, QString> passwordA { { cameraID('A'), QStringLiteral("pa") } };
    // Both passes read 3000ms. The follow-up starts without a fresh delay, and the manual clock
    // has not moved.
    EXPECT_EQ(
        probe.passes,
        (QList<FakeProbe::Pass> { { 3000ms, ids("AB"), passwordA }, { 3000ms, ids("AD"), passwordA } }));
}

// With no cameras, nothing is asked for at startup. The add starts a 2000ms delay, and the edit
// inside that delay joins it instead of adding a pass.
TEST_F(PTZProbeSchedulingTest, AddingThenEditingBeforeTheDelay_ProbesTheCameraOnce)
{
    auto model = start({});
    EXPECT_EQ(model->capabilities().scheduledDelay(), std::nullopt); // nothing configured, nothing asked
    model->cameraList().addCamera(camera('A'), QString());
    model->cameraList().updateCamera(camera('A'), std::nullopt);
    settle(*model);
    // A's password comes from the credential store's "pa", even though the add passed a null
    // QString.
    EXPECT_EQ(probe.passes,
              (QList<FakeProbe::Pass> { { 2000ms, ids("A"), { { cameraID('A'), QStringLiteral("pa") } } } }));
}

// B is removed before the delay ends and is dropped from the pass. C is removed while the pass
// runs: it stays in that pass, but its answer is not kept.
TEST_F(PTZProbeSchedulingTest, RemovedCameras_AreNotProbedWhileWaiting_AndLeaveNoEntryFromARunningPass)
{
    probe.known = { { cameraID('A'), kMoves }, { cameraID('B'), kMoves }, { cameraID('C'), kMoves } };
    auto model = start({ camera('A'), camera('B'), camera('C') });
    model->cameraList().removeCamera(cameraID('B'));
    probe.hold = true;
    ASSERT_TRUE(waitUntil([&] { return probe.running; }));
    model->cameraList().removeCamera(cameraID('C'));
    probe.hold = false;
    settle(*model);

    // Neither removal asks for a pass of its own.
    ASSERT_EQ(probe.passes.size(), 1);
    EXPECT_EQ(probe.passes[0].cameras, ids("AC"));
    EXPECT_EQ(model->capabilities().ptzFeatures(),
              (CapabilityProbe::FeatureMap { { cameraID('A'), kMoves } }));
}

// The layout places A in slot 0 and N in slot 1 of a four-view layout, so both cameras have live
// sources the answers can reach.
TEST_F(PTZProbeSchedulingTest, EachPassReplacesEntries_AndHandsRunningNVRSourcesTheirRoute)
{
    CameraConfig nvr = camera('N');
    // N is given an NVR channel transport, so its live source is an NVRCameraSource and can take a
    // talk route.
    nvr.transport = NVRChannelIndex { 0 };
    const DirectTalkRoute route { QStringLiteral("192.168.1.30"), 88, QStringLiteral("admin"),
                                  cameraID('A') };
    probe.known
        = { { cameraID('N'), PTZFeatures { .talk = true, .directTalk = route } }, { cameraID('A'), kTalks } };
    auto model = start({ camera('A'), nvr }, true,
                       { { LayoutSelection::four(), { { 0, cameraID('A') }, { 1, cameraID('N') } }, {} } });
    auto *source = qobject_cast<NVRCameraSource *>(model->live().sources().value(cameraID('N')));
    ASSERT_NE(source, nullptr);
    // The source exists before any answer, so at first it carries no route.
    EXPECT_EQ(source->directTalk(), std::nullopt); // built before the first answer
    settle(*model);
    EXPECT_EQ(source->directTalk(), route);
    EXPECT_EQ(model->capabilities().ptzFeatures().value(cameraID('A')), kTalks);

    // The next answer has no route for N and nothing for A: the route is cleared on the same
    // running source, A's entry goes, and A's plain source is not touched.
    probe.known = { { cameraID('N'), kTalks } };
    // Cleared so the final check sees only what the second pass caused.
    log.clear();
    model->capabilities().probe(ids("NA"), 2000ms);
    settle(*model);
    // Same pointer as before: the route change updates the running source rather than building a
    // new one.
    EXPECT_EQ(model->live().sources().value(cameraID('N')), source);
    EXPECT_EQ(source->directTalk(), std::nullopt);
    EXPECT_EQ(model->capabilities().ptzFeatures(),
              (CapabilityProbe::FeatureMap { { cameraID('N'), kTalks } }));
    // An empty log means the source factory was not asked for anything during the second pass.
    EXPECT_EQ(log, QStringList {});
}

// With probing off, adding a camera neither queues it nor schedules a delay. With probing on, an
// empty request also schedules nothing.
TEST_F(PTZProbeSchedulingTest, ProbingOffOrAnEmptyRequest_StartsNoTask)
{
    auto off = start({ camera('A') }, false);
    off->cameraList().addCamera(camera('B'), QString());
    EXPECT_TRUE(off->capabilities().pending().isEmpty());
    EXPECT_EQ(off->capabilities().scheduledDelay(), std::nullopt);

    // The second model writes new state into the same settings store and resets probe.origin.
    auto on = start({});
    on->capabilities().probe({}, 2000ms);
    EXPECT_EQ(on->capabilities().scheduledDelay(), std::nullopt);
    // Real time is given for any task that might have started; none has recorded a pass.
    spinFor(20ms);
    EXPECT_TRUE(probe.passes.isEmpty());
    EXPECT_TRUE(off->capabilities().ptzFeatures().isEmpty());
}

// A throwing pass leaves the previous features in place. The next request is still served, and its
// empty answer then removes A's entry.
TEST_F(PTZProbeSchedulingTest, AProbeThatThrows_KeepsWhatWasKnown_AndLaterRequestsAreStillServed)
{
    probe.known = { { cameraID('A'), kMoves } };
    auto model = start({ camera('A') });
    settle(*model);
    probe.fail = true;
    model->capabilities().probe(ids("A"), 2000ms);
    settle(*model);
    EXPECT_EQ(model->capabilities().ptzFeatures(),
              (CapabilityProbe::FeatureMap { { cameraID('A'), kMoves } }));
    probe.fail = false;
    probe.known.clear();
    model->capabilities().probe(ids("A"), 2000ms);
    settle(*model);
    // Three passes: the startup one, the one that threw, and the last one.
    EXPECT_EQ(probe.passes.size(), 3);
    EXPECT_TRUE(model->capabilities().ptzFeatures().isEmpty()); // unreachable now
}

// Destroying the model before its delay ends means no pass ever starts. Destroying it during a
// pass lets that one pass, already recorded, be the only one.
TEST_F(PTZProbeSchedulingTest, AModelThatGoes_EndsItsTask_WaitingOrProbing)
{
    auto waiting = start({ camera('A') });
    waiting.reset();
    spinFor(20ms);
    EXPECT_TRUE(probe.passes.isEmpty());

    auto probing = start({ camera('A') });
    probe.hold = true;
    ASSERT_TRUE(waitUntil([&] { return probe.running; }));
    probing.reset();
    probe.hold = false;
    // Waits for run to leave its hold loop once released, so the 20ms spin that follows can show
    // that no further pass starts.
    ASSERT_TRUE(waitUntil([&] { return !probe.running; }));
    spinFor(20ms);
    EXPECT_EQ(probe.passes.size(), 1);
}

} // namespace
