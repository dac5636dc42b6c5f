// The model's live sources against the visible tiles, with a factory whose sources record every
// call: each test compares the whole log of an operation, so a wrong order, a stray restart or a
// missing stop shows.

#include "App/AppModel.h"
#include "App/AppModelTestSupport.h"
#include "Base/Clock.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "Streaming/CameraSource.h"
#include "Streaming/DualLensCameraSource.h"
#include "Streaming/NVRCameraSource.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <utility>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

CameraConfig nvrCamera(char letter)
{
    CameraConfig config = camera(letter);
    config.transport = NVRChannelIndex { 2 };
    return config;
}

const LayoutSelection kOne = LayoutSelection::standard(GridLayout::one);
const LayoutSelection kFour = LayoutSelection::four();
const LayoutSelection kNine = LayoutSelection::standard(GridLayout::nine);

// What reconciliation does to one wanted source.
QStringList drive(char letter, bool subStream, bool listening = false)
{
    // Each wanted source logs three lines in this order: stream, start, then listen or mute. For
    // example, drive('A', true) gives "A sub", "A start", "A mute", and drive('A', true, true)
    // ends with "A listen" instead.
    const QString name { QLatin1Char(letter) };
    return { name + (subStream ? QStringLiteral(" sub") : QStringLiteral(" main")),
             name + QStringLiteral(" start"),
             name + (listening ? QStringLiteral(" listen") : QStringLiteral(" mute")) };
}

// The one line logged when the factory builds a new source for that camera; its absence in an
// expected log means the existing source was kept.
QStringList make(char letter)
{
    return { QString(QLatin1Char(letter)) + QStringLiteral(" make") };
}

// The line logged when a camera's source is stopped, which the expected logs always put ahead of
// the redrive of the remaining sources.
QStringList stop(char letter)
{
    return { QString(QLatin1Char(letter)) + QStringLiteral(" stop") };
}

// The expected logs put this line after any stops and before the drives of a pass whenever no
// camera is being listened to, and leave it out while someone is listened to.
const QStringList kCloseMicrophone { QStringLiteral("close microphone") };

// Every test builds its model through start(). The recording factory's sources and the recording
// talk append to the one shared log, so the order across sources and the talk is a single sequence
// that the tests compare whole.
class SourceReconciliationTest : public ::testing::Test
{
protected:
    // Building the model already reconciles the visible tiles, so most tests call takeLog() once
    // right after this to discard the startup log.
    std::unique_ptr<AppModel> start(const PersistedState &state)
    {
        // The encoded state must be in the settings store before AppModel is constructed, or the
        // model would start without these cameras and layouts.
        settings->set(encodePersistedState(state), SettingsStore::stateKey());
        AppModelServices services;
        services.sourceFactory = std::make_shared<RecordingSourceFactory>(&log);
        // The raw pointer is kept before the unique_ptr moves into the services. The model then
        // owns the talk, so the pointer is only valid while the returned model lives.
        auto recordingTalk = std::make_unique<RecordingTalk>(&log);
        talk = recordingTalk.get();
        services.talk = std::move(recordingTalk);
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.clock = &clock;
        // `features` is copied into answer() when the model calls the probe, so changes to it made
        // after a probe has started do not reach that probe.
        services.probe = [this](QList<CameraConfig> cameras, QHash<QUuid, QString>) {
            return answer(features, std::move(cameras));
        };
        return std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(settings), probes,
                                          std::move(services));
    }

    // Only cameras present in `known` appear in the result. A camera the test never inserted, such
    // as B in the CanTalk test, gets no features at all. The parameters are by value, so the
    // coroutine frame holds its own copies.
    static QCoro::Task<QHash<QUuid, PTZFeatures>> answer(QHash<QUuid, PTZFeatures> known,
                                                         QList<CameraConfig> cameras)
    {
        QHash<QUuid, PTZFeatures> result;
        for (const CameraConfig &c : cameras) {
            if (known.contains(c.id))
                result.insert(c.id, known.value(c.id));
        }
        co_return result;
    }

    // Returns the log and empties it, so each expectation covers only what happened since the
    // previous call.
    QStringList takeLog() { return std::exchange(log, {}); }

    // Yields nullptr when the camera has no live source, because the map's default value is a null
    // pointer and dynamic_cast keeps null as null.
    RecordingSource *recording(const AppModel &model, char letter) const
    {
        return dynamic_cast<RecordingSource *>(model.live().sources().value(cameraID(letter)));
    }

    QStringList log;
    RecordingTalk *talk = nullptr;
    std::shared_ptr<MemoryKeyValueStore> settings = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    // Handed to the model as its clock; no test here advances it.
    ManualClock clock;
    // Passed to the AppModel constructor; the CanTalk and NVR tests set it to true before calling
    // start() so the probe callback is used.
    bool probes = false;
    QHash<QUuid, PTZFeatures> features;
};

TEST_F(SourceReconciliationTest, Start_BuildsOneSourcePerVisibleCamera_OnTheSubStream)
{
    // Four tiles: A in slot 0, C in slot 2 and again in slot 3, a camera that no longer
    // exists in slot 1, and B beyond the layout's four cells.
    PersistedState state;
    state.cameras = { camera('A'), camera('B'), camera('C') };
    state.layoutAssignments = {
        { kFour,
          { { 0, cameraID('A') },
            { 1, cameraID('D') },
            { 2, cameraID('C') },
            { 3, cameraID('C') },
            { 5, cameraID('B') } },
          {} },
    };
    auto model = start(state);

    // C is made once although it fills slots 2 and 3. D is not among the cameras, and slot 5 lies
    // outside the four cells, so neither gets a source. Every made source runs on the sub stream.
    EXPECT_EQ(takeLog(), kCloseMicrophone + make('A') + drive('A', true) + make('C') + drive('C', true));
    EXPECT_EQ(model->live().sources().keys(), (QList<QUuid> { cameraID('A'), cameraID('C') }));
    EXPECT_EQ(model->live().sourceForSlot(3), model->live().sourceForSlot(2));
    EXPECT_EQ(model->live().sourceForSlot(5), nullptr);
}

TEST_F(SourceReconciliationTest, LayoutSwitch_KeepsTheCommonCamerasSource_AndMovesItsStream)
{
    // Every layout has its own slot map; A sits in slot 0 of both.
    PersistedState state;
    state.cameras = { camera('A'), camera('B'), camera('C') };
    state.layout = kFour;
    state.layoutAssignments = {
        { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') }, { 2, cameraID('C') } }, {} },
        { kOne, { { 0, cameraID('A') } }, {} },
    };
    auto model = start(state);
    RecordingSource *a = recording(*model, 'A');
    takeLog();

    int sourcesChanged = 0;
    QObject::connect(&model->live(), &LiveView::sourcesChanged, [&] { ++sourcesChanged; });
    model->layouts().setLayout(kOne);
    // B and C are stopped before anything else. A is kept, because it is not followed by
    // make('A'), and it is redriven on the main stream because the one-cell layout shows its
    // camera on main.
    EXPECT_EQ(takeLog(), stop('B') + stop('C') + kCloseMicrophone + drive('A', false));
    EXPECT_EQ(recording(*model, 'A'), a);
    EXPECT_EQ(sourcesChanged, 1);

    model->layouts().setLayout(kFour);
    // Going back rebuilds B and C with fresh "make" lines but keeps A's source, which now returns
    // to the sub stream.
    EXPECT_EQ(takeLog(),
              kCloseMicrophone + drive('A', true) + make('B') + drive('B', true) + make('C')
                  + drive('C', true));
    EXPECT_EQ(recording(*model, 'A'), a);
    EXPECT_EQ(sourcesChanged, 2);
}

TEST_F(SourceReconciliationTest, Focus_MovesOnlyTheFocusedCameraToTheMainStream_AndBack)
{
    const QByteArray letters = "ABCDEFGHI";
    PersistedState state;
    state.layout = kNine;
    LayoutAssignments nine { kNine, {}, {} };
    // Nine cameras fill the nine slots one to one, so slot n shows letters[n].
    for (int slot = 0; slot < 9; ++slot) {
        state.cameras.append(camera(letters[slot]));
        nine.slots.insert(slot, cameraID(letters[slot]));
    }
    state.layoutAssignments = { nine };
    auto model = start(state);
    const LiveView::SourceMap before = model->live().sources();
    takeLog();

    // Builds the log of one full reconciliation: every camera is redriven, and only the one in
    // mainSlot goes to the main stream. Passing -1 matches no slot, so every camera then stays on
    // sub.
    auto everyCamera = [&](int mainSlot) {
        QStringList expected = kCloseMicrophone;
        for (int slot = 0; slot < 9; ++slot)
            expected += drive(letters[slot], slot != mainSlot);
        return expected;
    };
    model->live().setFocusedSlot(2);
    EXPECT_EQ(takeLog(), everyCamera(2));
    model->live().setFocusedSlot(2); // unchanged: reconciles again, changes nothing
    EXPECT_EQ(takeLog(), everyCamera(2));
    model->live().setFocusedSlot(std::nullopt);
    EXPECT_EQ(takeLog(), everyCamera(-1));
    EXPECT_EQ(model->live().sources(), before); // nobody was rebuilt
}

TEST_F(SourceReconciliationTest, FocusFollowsTheSlot_WhenTheFocusedTileIsSwapped)
{
    PersistedState state;
    state.cameras = { camera('A'), camera('B') };
    state.layoutAssignments = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') } }, {} } };
    auto model = start(state);
    model->live().setFocusedSlot(0);
    takeLog();

    model->layouts().swapSlots(0, 1);
    // After the swap, B sits in the focused slot 0 and goes to the main stream while A drops to
    // sub. The drives follow slot order, so B comes first.
    EXPECT_EQ(takeLog(), kCloseMicrophone + drive('B', false) + drive('A', true));
}

TEST_F(SourceReconciliationTest, OneCellLayout_ShowsItsCameraOnTheMainStream_FocusedOrNot)
{
    PersistedState state;
    state.cameras = { camera('A') };
    state.layout = kOne;
    state.layoutAssignments = { { kOne, { { 0, cameraID('A') } }, {} } };
    auto model = start(state);
    // With a single cell the camera is put on main at startup even with no focus set.
    EXPECT_EQ(takeLog(), kCloseMicrophone + make('A') + drive('A', false));
    model->live().setFocusedSlot(0);
    model->live().setFocusedSlot(std::nullopt);
    // Each setFocusedSlot call runs one reconciliation, and neither focusing nor unfocusing moves
    // A off the main stream.
    EXPECT_EQ(takeLog(), kCloseMicrophone + drive('A', false) + kCloseMicrophone + drive('A', false));
}

TEST_F(SourceReconciliationTest, Suspend_StopsEverySource_ForgetsListening_AndResumeDoesNotListenAgain)
{
    PersistedState state;
    state.cameras = { camera('A'), camera('B') };
    state.layoutAssignments = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') } }, {} } };
    auto model = start(state);
    // Listening to A is set before suspending so the test can check that suspending clears it.
    model->live().listen(cameraID('A'));
    takeLog();

    int listening = 0;
    QObject::connect(&model->live(), &LiveView::listeningCameraIDChanged, [&] { ++listening; });
    model->live().setLiveSuspended(true);
    // Every source is stopped and dropped, and the microphone closes last. The listening change is
    // signalled exactly once.
    EXPECT_EQ(takeLog(), stop('A') + stop('B') + kCloseMicrophone);
    EXPECT_TRUE(model->live().sources().isEmpty());
    EXPECT_EQ(model->live().listeningCameraID(), std::nullopt);
    EXPECT_EQ(listening, 1);

    model->live().setLiveSuspended(true); // unchanged: nothing at all
    EXPECT_EQ(takeLog(), QStringList {});
    model->live().setLiveSuspended(false);
    // Resuming makes fresh sources rather than restarting the old ones. Both are muted because
    // listening was forgotten during the suspend.
    EXPECT_EQ(takeLog(), kCloseMicrophone + make('A') + drive('A', true) + make('B') + drive('B', true));
}

TEST_F(SourceReconciliationTest, ClearingTheSlotOfATalkedToCamera_StopsItsSourceAndTheTalk)
{
    PersistedState state;
    state.cameras = { camera('A'), camera('B'), camera('C') };
    state.layoutAssignments
        = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') }, { 2, cameraID('C') } }, {} } };
    auto model = start(state);
    model->live().listen(cameraID('A'));
    // C is made the talk target on the recording talk, so clearing its slot must stop the talk as
    // well.
    talk->talkTo(cameraID('C'));
    takeLog();

    // Someone is still listened to: the microphone stays as it is.
    model->layouts().clearSlot(2);
    // C's stop is followed by the talk's stop. A and B are redriven, with A still listened to, and
    // the microphone line is absent.
    EXPECT_EQ(takeLog(),
              stop('C') + QStringList { QStringLiteral("talk stop") } + drive('A', true, true)
                  + drive('B', true));

    // The listened camera itself goes: listening ends and the microphone closes.
    talk->talkTo(cameraID('A'));
    model->layouts().clearSlot(0);
    EXPECT_EQ(takeLog(),
              stop('A') + QStringList { QStringLiteral("talk stop") } + kCloseMicrophone + drive('B', true));
    EXPECT_EQ(model->live().listeningCameraID(), std::nullopt);
}

TEST_F(SourceReconciliationTest, ListeningAndTalk_GoToOneCameraAtATime)
{
    PersistedState state;
    state.cameras = { camera('A'), camera('B') };
    state.layoutAssignments = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') } }, {} } };
    auto model = start(state);
    takeLog();

    model->live().listen(cameraID('A'));
    model->live().listen(cameraID('A')); // still listening
    model->live().listen(cameraID('B'));
    // Listening again to A logs "A listen" a second time. Moving to B mutes A before B listens, so
    // at most one camera is heard.
    EXPECT_EQ(takeLog(), (QStringList { "A listen", "A listen", "A mute", "B listen" }));
    EXPECT_EQ(model->live().listeningCameraID(), cameraID('B'));

    // Talk while listening keeps the microphone open between talks.
    model->live().toggleTalk(cameraID('A'));
    model->live().toggleTalk(cameraID('B')); // ends the talk to A, begins one to B
    model->live().toggleTalk(cameraID('B')); // off
    model->live().toggleTalk(cameraID('D')); // no source: only stops
    // While B is listened to, every stop keeps the microphone. Toggling the same camera again only
    // stops, and toggling D, which has no source, also only stops.
    EXPECT_EQ(takeLog(),
              (QStringList { "talk stop, keep microphone", "talk start A", "talk stop, keep microphone",
                             "talk start B", "talk stop, keep microphone", "talk stop, keep microphone" }));

    // Nobody listened to: the microphone closes with the talk.
    model->live().toggleTalk(cameraID('A'));
    model->live().listen(std::nullopt);
    model->live().toggleTalk(cameraID('A'));
    // Once listening ends, the next toggle on A, whose talk is already running, is a plain stop,
    // after the microphone has closed with the mute.
    EXPECT_EQ(takeLog(),
              (QStringList { "talk stop, keep microphone", "talk start A", "B mute", "close microphone",
                             "talk stop" }));

    // A camera without a source is heard as soon as it gets one.
    model->layouts().clearSlot(1);
    model->live().listen(cameraID('B'));
    takeLog();
    model->layouts().assign(cameraID('B'), 3);
    // B is made and listens at once, because the listen request for it was remembered while it had
    // no source.
    EXPECT_EQ(takeLog(), drive('A', true) + make('B') + drive('B', true, true));
}

TEST_F(SourceReconciliationTest, EditedCamera_GetsANewSource_AndKeepsBeingListenedTo)
{
    PersistedState state;
    state.cameras = { camera('A'), camera('B') };
    state.layoutAssignments = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') } }, {} } };
    auto model = start(state);
    model->live().listen(cameraID('A'));
    const RecordingSource *old = recording(*model, 'A');
    takeLog();

    int sourcesChanged = 0;
    QObject::connect(&model->live(), &LiveView::sourcesChanged, [&] { ++sourcesChanged; });
    CameraConfig edited = camera('A');
    edited.port = 2;
    model->cameraList().updateCamera(edited, std::nullopt);
    // The edit stops and rebuilds A, which keeps listening. B is redriven in the same pass without
    // being rebuilt.
    EXPECT_EQ(takeLog(), stop('A') + make('A') + drive('A', true, true) + drive('B', true));
    EXPECT_NE(recording(*model, 'A'), old);
    // Two source-change signals are emitted, one when the old source is dropped and one when the
    // new one is built.
    EXPECT_EQ(sourcesChanged, 2); // dropped, then built

    // Removing stops and drops without reconciling anything else.
    model->cameraList().removeCamera(cameraID('B'));
    // Removing a camera produces only its stop, with no redrive of A and no microphone line.
    EXPECT_EQ(takeLog(), stop('B'));
    EXPECT_EQ(sourcesChanged, 3);
}

TEST_F(SourceReconciliationTest, CanTalk_NeedsTheProbesWord_AndALiveSource)
{
    probes = true;
    // A is probed with talk, C only with pan-tilt, and B is left out, so the probe answer omits
    // it.
    features.insert(cameraID('A'), PTZFeatures { .talk = true });
    features.insert(cameraID('C'), PTZFeatures { .panTilt = true });
    PersistedState state;
    state.cameras = { camera('A'), camera('B'), camera('C') };
    state.layoutAssignments
        = { { kFour, { { 0, cameraID('A') }, { 1, cameraID('B') }, { 2, cameraID('C') } }, {} } };
    auto model = start(state);
    for (const char c : { 'A', 'B', 'C' })
        recording(*model, c)->setLive(true);

    EXPECT_FALSE(model->live().canTalk(cameraID('A'))); // not probed yet, though live
    // Waits until no probe is pending in the capabilities, taken here as the answer having
    // arrived.
    ASSERT_TRUE(waitUntil([&] { return !model->capabilities().scheduledDelay(); }));
    EXPECT_TRUE(model->live().canTalk(cameraID('A')));
    EXPECT_FALSE(model->live().canTalk(cameraID('B'))); // the probe learnt nothing of it
    EXPECT_FALSE(model->live().canTalk(cameraID('C'))); // it has no talk path
    recording(*model, 'A')->setLive(false);
    EXPECT_FALSE(model->live().canTalk(cameraID('A')));
    model->layouts().clearSlot(0);
    EXPECT_FALSE(model->live().canTalk(cameraID('A'))); // no source
}

TEST_F(SourceReconciliationTest, NVRChannelSource_GetsTheKnownDirectTalkRoute_WhenItIsBuilt)
{
    probes = true;
    const DirectTalkRoute route { QStringLiteral("192.168.1.30"), 88, QStringLiteral("admin"),
                                  cameraID('N') };
    features.insert(cameraID('N'), PTZFeatures { .talk = true, .directTalk = route });
    PersistedState state;
    state.cameras = { nvrCamera('N') };
    state.layoutAssignments = { { kFour, { { 0, cameraID('N') } }, {} } };
    auto model = start(state);
    ASSERT_TRUE(waitUntil([&] { return !model->capabilities().scheduledDelay(); }));

    // Clearing and reassigning the slot forces a new source to be built after the probe answered,
    // so that source must receive the known route.
    model->layouts().clearSlot(0);
    model->layouts().assign(cameraID('N'), 1);
    auto *source = qobject_cast<NVRCameraSource *>(model->live().sources().value(cameraID('N')));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->directTalk(), route);
    // The index 2 comes from nvrCamera(), and it is kept even though the source is built through
    // the route-aware path.
    EXPECT_EQ(source->cameraIndex(), 2);
    EXPECT_TRUE(source->usesSubStream());
}

struct TransportCase
{
    // The name doubles as the suffix of the test instance's name.
    const char *name;
    CameraTransport transport;
    std::optional<LensStreams> secondLens;
    // The Qt class name that the built source's metaObject must report.
    const char *sourceClass;
};

// clang-format off
const TransportCase kTransportCases[] = {
    { "Direct", DirectRTSP { "main", "sub" }, std::nullopt, "daze::CameraSource" },
    { "DirectWithASecondLens", DirectRTSP { "main", "sub" }, LensStreams { "lens2main", "lens2sub" }, "daze::DualLensCameraSource" },
    { "ReolinkNVRChannel", ReolinkNVRChannel { 3, "uid", "h264Preview_04_main", "h264Preview_04_sub", 9000 }, std::nullopt, "daze::CameraSource" },
    // A second lens means something only to a camera reached straight over RTSP.
    { "ReolinkNVRChannelWithASecondLens", ReolinkNVRChannel { 3, "uid", "h264Preview_04_main", "h264Preview_04_sub", 9000 }, LensStreams { "lens2main", "lens2sub" }, "daze::CameraSource" },
    { "FoscamNVRChannelWithASecondLens", NVRChannelIndex { 5 }, LensStreams { "lens2main", "lens2sub" }, "daze::NVRCameraSource" },
    { "LumoraNVRCamera", LumoraNVRChannel { "cam-7", 8443, "AB:CD", true }, std::nullopt, "daze::CameraSource" },
    { "FoscamNVRChannel", NVRChannelIndex { 5 }, std::nullopt, "daze::NVRCameraSource" },
};
// clang-format on

class StandardSourceFactory : public ::testing::TestWithParam<TransportCase>
{
};

TEST_P(StandardSourceFactory, BuildsTheTransportsSource_IdleOnTheSubStream)
{
    CameraConfig config = camera('A');
    config.transport = GetParam().transport;
    config.secondLens = GetParam().secondLens;
    // This uses the real factory rather than the recording one, with an empty credential store.
    const std::unique_ptr<VideoCameraSource> source
        = LiveSourceFactory::standard()->makeSource(config, std::make_shared<MemoryCredentialStore>());
    ASSERT_NE(source, nullptr);
    EXPECT_STREQ(source->metaObject()->className(), GetParam().sourceClass);
    EXPECT_EQ(source->status(), SourceStatus::idle());
    // Each branch runs only for the class actually built, since qobject_cast yields null for the
    // others. A case therefore checks just the properties of its own source type.
    if (const auto *rtsp = qobject_cast<CameraSource *>(source.get())) {
        EXPECT_EQ(rtsp->config(), config);
        EXPECT_TRUE(rtsp->useSubStream());
        EXPECT_FALSE(rtsp->isRunning());
    }
    if (const auto *dual = qobject_cast<DualLensCameraSource *>(source.get())) {
        EXPECT_EQ(dual->config(), config);
        EXPECT_TRUE(dual->useSubStream());
        // The second lens is expected to be a plain CameraSource configured as secondLensConfig
        // derives from the camera and its lens streams.
        EXPECT_EQ(qobject_cast<const CameraSource *>(&dual->lens(1))->config(),
                  DualLensCameraSource::secondLensConfig(config, *config.secondLens));
    }
    if (const auto *nvr = qobject_cast<NVRCameraSource *>(source.get())) {
        EXPECT_EQ(nvr->cameraIndex(), 5);
        EXPECT_TRUE(nvr->usesSubStream());
    }
}

// gtest builds each instance name from the case's name, so names must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AppModel, StandardSourceFactory, ::testing::ValuesIn(kTransportCases),
                         [](const ::testing::TestParamInfo<TransportCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
