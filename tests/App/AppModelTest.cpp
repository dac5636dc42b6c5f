/*
 * Tests the application model end to end over a real settings file for each test and an in-memory
 * credential store: start-up and restart, the camera list with its passwords, probes and trust
 * pins, change signals, and layout operations. The fixture gives each test a settings identifier
 * of its own, so starting the model a second time reads back exactly what the first model saved,
 * and the counting store tells how many writes reached the file. seed writes a state straight to
 * the file past the counter, so a test can check that a model which only reads writes nothing. The
 * layout operations run as a table of cases, each comparing the saved document with the seed as
 * that case expects it to change.
 */
#include "App/AppModel.h"
#include "App/AppStartup.h"
#include "App/SystemDetectionNotifier.h"
#include "Base/UuidText.h"
#include "Net/TrustStore.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsFileStore.h"
#include "Storage/SettingsStore.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

using namespace daze;
using namespace std::chrono_literals;

namespace {

// The real settings file of an identifier of its own (in the test program's private config
// folder), counting the writes that reach it.
class CountingSettingsFile final : public KeyValueStore
{
public:
    // The store works on a settings file under the identifier it is given, so tests that use a
    // fixture identifier never touch the application's own file.
    explicit CountingSettingsFile(const QString &identifier)
        : m_file(identifier)
    { }

    std::optional<QByteArray> data(const QString &key) const override { return m_file.data(key); }
    // Every set is counted, a null value that clears the key included.
    void set(const std::optional<QByteArray> &bytes, const QString &key) override
    {
        ++writes;
        m_file.set(bytes, key);
    }

    int writes = 0;

private:
    SettingsFileStore m_file;
};

// A talk controller that can be put into a talk, to see what the model does to it.
class ScriptedTalk final : public TalkController
{
public:
    // Puts the controller into a talk with no audio behind it, so a test can see whether the model
    // stops it.
    void talkTo(const QUuid &camera)
    {
        setCameraID(camera);
        setState(State::talking);
    }
    // Records each stop's keepMicrophone argument, then returns to idle with no camera.
    void stop(bool keepMicrophone) override
    {
        stops.append(keepMicrophone);
        setCameraID(std::nullopt);
        setState(State::idle);
    }

    QList<bool> stops;
};

// Fixed ids, so a restarted model finds the same cameras; X and Y serve as custom layout ids.
const QUuid A = QUuid::fromString(QStringLiteral("{AAAAAAAA-0000-4000-8000-000000000001}"));
const QUuid B = QUuid::fromString(QStringLiteral("{BBBBBBBB-0000-4000-8000-000000000002}"));
const QUuid C = QUuid::fromString(QStringLiteral("{CCCCCCCC-0000-4000-8000-000000000003}"));
const QUuid D = QUuid::fromString(QStringLiteral("{DDDDDDDD-0000-4000-8000-000000000004}"));
const QUuid E = QUuid::fromString(QStringLiteral("{EEEEEEEE-0000-4000-8000-000000000005}"));
const QUuid X = QUuid::fromString(QStringLiteral("{0000000A-1111-4000-8000-00000000000A}"));
const QUuid Y = QUuid::fromString(QStringLiteral("{0000000B-1111-4000-8000-00000000000B}"));

// The layout selections used throughout: four standard ones and the custom one that names X.
const LayoutSelection kOne = LayoutSelection::standard(GridLayout::one);
const LayoutSelection kFour = LayoutSelection::four();
const LayoutSelection kNine = LayoutSelection::standard(GridLayout::nine);
const LayoutSelection kSixteen = LayoutSelection::standard(GridLayout::sixteen);
const LayoutSelection kX = LayoutSelection::custom(X);

// Two calls with the same id and host give equal records, so an expected list can be rebuilt with
// the same call. The name is taken from the start of the id's text, and every camera uses direct
// RTSP with two stream paths.
CameraConfig camera(const QUuid &id, const QString &host = QStringLiteral("10.0.0.1"))
{
    CameraConfig config;
    config.id = id;
    config.name = QStringLiteral("Camera ") + id.toString(QUuid::WithoutBraces).left(4);
    config.host = host;
    config.port = 554;
    config.username = QStringLiteral("admin");
    config.transport = DirectRTSP { QStringLiteral("stream1"), QStringLiteral("stream2") };
    return config;
}

// A custom layout of `tiles` cells in one row.
CustomGridLayout customRow(const QUuid &id, const QString &name, int tiles)
{
    // Slot i gets the cell {i, i, 0, 1, 1}, so three tiles give three cells in one row, matching a
    // grid of tiles columns and one row.
    CustomGridLayout layout { id, name, tiles, 1, {} };
    for (int slot = 0; slot < tiles; ++slot)
        layout.cells.append(GridCell { slot, slot, 0, 1, 1 });
    return layout;
}

QList<LayoutAssignments> sorted(QList<LayoutAssignments> list)
{
    // Tests do not depend on the order in which layout entries are saved; sorting by layout makes
    // two lists comparable, and the stable sort keeps two entries for one layout in their order.
    std::stable_sort(list.begin(), list.end(), [](const LayoutAssignments &a, const LayoutAssignments &b) {
        return a.layout < b.layout;
    });
    return list;
}

class AppModelTest : public ::testing::Test
{
protected:
    // A fresh identifier for each test: its settings file starts empty, and one test's writes
    // never reach another's.
    AppModelTest()
        : m_identifier(QStringLiteral("com.lumora.daze.test-")
                       + QUuid::createUuid().toString(QUuid::WithoutBraces))
        , file(std::make_shared<CountingSettingsFile>(m_identifier))
        , credentials(std::make_shared<MemoryCredentialStore>())
        , trust(m_pins.filePath(QStringLiteral("pins.conf")))
    { }

    // A model over the settings file and the credential store, as a restart would build it.
    std::unique_ptr<AppModel> start(std::unique_ptr<TalkController> talk = {}, bool probes = false)
    {
        // Detection defaults go to a memory store and pins to the fixture's trust store; probes
        // stay off unless asked for, so nothing is queued.
        AppModelServices services;
        services.talk = std::move(talk);
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        services.trustStore = &trust;
        // The model's SettingsStore writes through the fixture's counting file, so every write the
        // model makes is counted.
        return std::make_unique<AppModel>(credentials, std::make_shared<SettingsStore>(file), probes,
                                          std::move(services));
    }

    void seed(const PersistedState &state)
    {
        // A separate store object writes the seed past the counter, and the count is set to 0 so
        // that only the model's writes are measured.
        SettingsFileStore(m_identifier).set(encodePersistedState(state), SettingsStore::stateKey());
        file->writes = 0;
    }

    std::optional<QByteArray> savedBytes() const
    {
        // A new store object reads the file, as a restarted model would.
        return SettingsFileStore(m_identifier).data(SettingsStore::stateKey());
    }

    PersistedState saved() const
    {
        const auto bytes = savedBytes();
        // Fails the test when nothing was saved, and hands back an empty state so the remaining
        // checks still run.
        EXPECT_TRUE(bytes.has_value());
        return bytes ? decodePersistedState(*bytes) : PersistedState {};
    }

    // Declared before trust, and so built before it, because trust is given a path inside this
    // temporary folder.
    QTemporaryDir m_pins;
    QString m_identifier;
    std::shared_ptr<CountingSettingsFile> file;
    std::shared_ptr<MemoryCredentialStore> credentials;
    TrustStore trust;
};

// --- Start-up ----------------------------------------------------------------------------------

TEST_F(AppModelTest, FirstStart_IsEmpty_AndSavesNothingUntilTheFirstChange)
{
    // A new identifier has no saved state, so the model starts from the defaults: no cameras, the
    // four-tile layout, no live sources and an idle talk.
    auto model = start();
    EXPECT_TRUE(model->cameraList().cameras().isEmpty());
    EXPECT_EQ(model->layouts().layout(), kFour);
    EXPECT_EQ(model->layouts().gridShape(), shape(GridLayout::four));
    EXPECT_TRUE(model->live().sources().isEmpty());
    EXPECT_EQ(model->talk().state(), TalkController::State::idle);
    EXPECT_EQ(file->writes, 0);
    // Starting reads but writes nothing; the file gets a state only with the first change.
    EXPECT_FALSE(savedBytes().has_value());

    // One change makes one write, and that write holds the new favourite.
    model->layouts().toggleFavorite(kNine);
    EXPECT_EQ(file->writes, 1);
    EXPECT_EQ(saved().favoriteLayouts, QList<LayoutSelection> { kNine });
}

TEST_F(AppModelTest, Start_LaterAssignmentEntryForALayoutWins_AndNothingIsRepairedOrSaved)
{
    // Two entries for the same layout: the model keeps the second entry's slots and exclusions
    // whole rather than merging the two.
    PersistedState state;
    state.cameras = { camera(A), camera(B), camera(C) };
    state.layoutAssignments = {
        { kFour, { { 0, A } }, { C } },
        { kFour, { { 1, B }, { 7, C } }, { A } },
    };
    seed(state);
    auto model = start();
    EXPECT_EQ(model->layouts().slotAssignments(),
              (LayoutBook::SlotMap { { 1, B }, { 7, C } })); // 7 not repaired
    // A is excluded by the second entry, so it is the only unassigned camera; B and C both have
    // slots, slot 7 lying past the four tiles.
    EXPECT_EQ(model->layouts().unassignedCameras(), QList<CameraConfig> { camera(A) });
    EXPECT_FALSE(model->layouts().canFillEmptyTiles()); // A is excluded, the second entry's exclusions
    // Reading the duplicate entry does not rewrite the file.
    EXPECT_EQ(file->writes, 0);
}

TEST_F(AppModelTest, TestModeVariable_ReadsNothing_WritesNothing_AndProbesNothing)
{
    // The application's own settings file holds a camera; the test-mode model must not see it.
    PersistedState state;
    // This test writes the application's real settings file and removes the state again at the
    // end.
    state.cameras = { camera(A) };
    SettingsFileStore application(QLatin1String(SettingsFileStore::kIdentifier));
    application.set(encodePersistedState(state), SettingsStore::stateKey());
    // The bytes before the model starts, to show afterwards that the test-mode model wrote
    // nothing.
    const QByteArray before = *application.data(SettingsStore::stateKey());

    QProcessEnvironment environment;
    // An empty value still turns test mode on: only the variable's presence counts, and an empty
    // environment is not test mode.
    environment.insert(QLatin1String(AppStartup::kTestModeVariable), QString());
    ASSERT_TRUE(AppStartup::isTestMode(environment));
    EXPECT_FALSE(AppStartup::isTestMode(QProcessEnvironment()));

    auto model = AppStartup::makeModel(environment);
    EXPECT_TRUE(model->cameraList().cameras().isEmpty());
    // The test-mode model has probing off and no detection notifier attached.
    EXPECT_FALSE(model->capabilities().enabled());
    EXPECT_EQ(model->detections().notifier(), nullptr);

    // The changes work in memory; reading B's password back succeeds but finds none.
    EXPECT_EQ(model->cameraList().addCamera(camera(B), QStringLiteral("secret")), std::nullopt);
    model->layouts().assign(B, 0);
    model->layouts().toggleFavorite(kNine);
    EXPECT_EQ(model->cameraList().cameras().size(), 1); // the model itself works
    // Probing is off, so adding a camera queues no probe.
    EXPECT_TRUE(model->capabilities().pending().isEmpty());
    const SecretRead password = model->credentialStore()->password(B);
    ASSERT_TRUE(password.ok());
    EXPECT_EQ(password.value(), std::nullopt);

    SettingsFileStore reread(QLatin1String(SettingsFileStore::kIdentifier));
    // The application's file still holds the bytes it had; the last line removes the state this
    // test put there.
    EXPECT_EQ(reread.data(SettingsStore::stateKey()), before);
    application.set(std::nullopt, SettingsStore::stateKey());
}

TEST_F(AppModelTest, NormalLaunch_TakesOverTheEarlierIdentifiersState_ProbesAll_AndAttachesThePoster)
{
    // Only the earlier identifier's settings file holds a state; building the model reads no
    // secret, so no keyring is needed here.
    PersistedState state;
    // The state is seeded under the earlier identifier only, for startupModel to find.
    state.cameras = { camera(A), camera(B) };
    state.layout = kNine;
    SettingsFileStore earlier(QLatin1String(SettingsFileStore::kEarlierIdentifier));
    earlier.set(encodePersistedState(state), SettingsStore::stateKey());

    // startupModel is the normal launch: it reads the earlier identifier's state, turns probes on
    // and attaches the system notifier.
    auto model = AppStartup::startupModel();
    EXPECT_EQ(model->cameraList().cameras(), state.cameras);
    EXPECT_EQ(model->layouts().layout(), kNine);
    EXPECT_TRUE(model->capabilities().enabled());
    // At start-up every configured camera is queued for a probe, due after 3 s.
    EXPECT_EQ(model->capabilities().pending(), (QSet<QUuid> { A, B }));
    EXPECT_EQ(model->capabilities().scheduledDelay(), 3000ms);
    // The notifier attached is a SystemDetectionNotifier, and it watches this model's own
    // detection monitor.
    const auto *poster = dynamic_cast<SystemDetectionNotifier *>(model->detections().notifier());
    ASSERT_NE(poster, nullptr);
    EXPECT_EQ(poster->monitor(), &model->detections());

    SettingsFileStore current(QLatin1String(SettingsFileStore::kIdentifier));
    ASSERT_TRUE(current.data(SettingsStore::stateKey()).has_value());
    // The earlier state is copied unchanged into the current identifier's file.
    EXPECT_EQ(decodePersistedState(*current.data(SettingsStore::stateKey())), state);
    // Both real files are cleared, so a later run starts with neither holding a state.
    current.set(std::nullopt, SettingsStore::stateKey());
    earlier.set(std::nullopt, SettingsStore::stateKey());
}

// --- Cameras -----------------------------------------------------------------------------------

TEST_F(AppModelTest, AddEditRemove_SurviveARestart)
{
    {
        // The first model adds, edits and removes cameras and then goes out of scope; the second
        // one sees only what was saved.
        auto model = start();
        EXPECT_EQ(model->cameraList().addCamera(camera(A), QStringLiteral("pa")), std::nullopt);
        EXPECT_EQ(model->cameraList().addCamera(camera(B), QString()), std::nullopt);
        EXPECT_EQ(model->cameraList().addCamera(camera(C), QStringLiteral("pc")), std::nullopt);
        CameraConfig renamed = camera(A);
        renamed.name = QStringLiteral("Porch");
        renamed.onvifPort = 8000;
        EXPECT_EQ(model->cameraList().updateCamera(renamed, std::nullopt), std::nullopt); // password stays
        EXPECT_EQ(model->cameraList().updateCamera(camera(B), QString()),
                  std::nullopt); // an empty one is stored
        model->layouts().assign(C, 0);
        // C gets a slot and a preset order, so that removing it can be seen to clear both.
        model->cameraList().setPresetOrder({ QStringLiteral("2"), QStringLiteral("1") }, C);
        EXPECT_EQ(model->cameraList().removeCamera(C), std::nullopt);
    }
    auto model = start();
    CameraConfig renamed = camera(A);
    renamed.name = QStringLiteral("Porch");
    renamed.onvifPort = 8000;
    EXPECT_EQ(model->cameraList().cameras(), (QList<CameraConfig> { renamed, camera(B) }));
    // A keeps its first password after an update without one; B's empty entry comes from the
    // update with an empty string, since adding with one stores nothing; C's password went with C.
    EXPECT_EQ(credentials->entries(),
              (QMap<QString, QString> { { uuidText(A), QStringLiteral("pa") }, { uuidText(B), QString() } }));
    // C's slot went with it, leaving the four-tile layout's map empty.
    EXPECT_TRUE(model->layouts().slotAssignments().isEmpty());
    EXPECT_TRUE(model->cameraList().presetOrders().isEmpty());
    // The emptied slot map keeps its element; C's slot and preset order are gone from the file.
    const Json document = parseJson(*savedBytes());
    EXPECT_EQ(document.at("layoutAssignments").dump(),
              R"([{"layout":{"kind":"standard","value":4},"slots":{},"excludedCameras":[]}])");
    EXPECT_FALSE(document.contains("presetOrders"));
}

TEST_F(AppModelTest, RestartRestoresLayoutSlotsFavouritesAndCustomLayoutsExactly)
{
    {
        // Builds two custom layouts, assigns on nine and on X, clears one of X's slots so that D
        // is excluded there, and marks two favourites in order.
        auto model = start();
        for (const QUuid &id : { A, B, C, D })
            model->cameraList().addCamera(camera(id), QString());
        model->layouts().saveCustomLayout(customRow(X, QStringLiteral("Hall"), 3));
        model->layouts().saveCustomLayout(customRow(Y, QStringLiteral("Yard"), 2));
        model->layouts().setLayout(kNine);
        model->layouts().assign(B, 4);
        model->layouts().setLayout(kX);
        model->layouts().assign(A, 0);
        model->layouts().assign(D, 2);
        // Clearing slot 2 takes D out of X and records it as excluded in X's entry.
        model->layouts().clearSlot(2);
        model->layouts().toggleFavorite(kX);
        model->layouts().toggleFavorite(kNine);
        model->cameraList().setPresetOrder({ QStringLiteral("home") }, A);
    }
    // The file the first model left, kept to compare with what the restarted model saves.
    const PersistedState first = saved();
    auto model = start();
    EXPECT_EQ(model->layouts().layout(), kX);
    EXPECT_EQ(model->layouts().customLayouts(),
              (QList<CustomGridLayout> { customRow(X, QStringLiteral("Hall"), 3),
                                         customRow(Y, QStringLiteral("Yard"), 2) }));
    EXPECT_EQ(model->layouts().favoriteLayouts(), (QList<LayoutSelection> { kX, kNine }));
    EXPECT_EQ(model->cameraList().presetOrders(),
              (CameraList::PresetOrders { { A, { QStringLiteral("home") } } }));
    EXPECT_EQ(model->layouts().slotAssignments(), (LayoutBook::SlotMap { { 0, A } }));
    // In X, B and C were never placed and D is excluded, so all three are unassigned.
    EXPECT_EQ(model->layouts().unassignedCameras(),
              (QList<CameraConfig> { camera(B), camera(C), camera(D) }));
    // The grid shape comes from the custom layout X.
    EXPECT_EQ(model->layouts().gridShape(), customRow(X, QStringLiteral("Hall"), 3).shape());

    // The restarted model saves exactly what the first one left, exclusions included.
    model->layouts().toggleFavorite(kOne);
    // Toggling twice leaves the state as it was but makes the model save, so its write can be
    // compared.
    model->layouts().toggleFavorite(kOne);
    PersistedState second = saved();
    second.layoutAssignments = sorted(second.layoutAssignments);
    PersistedState expected = first;
    expected.layoutAssignments = sorted(expected.layoutAssignments);
    // Both sides are sorted by layout, so the order in which the model writes its entries does not
    // matter.
    EXPECT_EQ(toJson(second).dump(), toJson(expected).dump());
    // The assignments as written: nine holds B in slot 4, and X holds A in slot 0 with D excluded.
    EXPECT_EQ(
        toJson(expected).at("layoutAssignments").dump(),
        toJson(PersistedState { {}, kFour, { { kNine, { { 4, B } }, {} }, { kX, { { 0, A } }, { D } } } })
            .at("layoutAssignments")
            .dump());
}

TEST_F(AppModelTest, AddCamera_StoresANonEmptyPassword_AndAsksForAProbeIn2s)
{
    // Probes on, over an empty file.
    auto model = start({}, true);
    EXPECT_TRUE(model->capabilities().pending().isEmpty()); // nothing configured at start-up
    model->cameraList().addCamera(camera(A), QString());
    // An empty password writes nothing to the credential store.
    EXPECT_EQ(credentials->entries(), (QMap<QString, QString> {}));
    EXPECT_EQ(model->capabilities().pending(), QSet<QUuid> { A });
    // A newly added camera is queued after 2 s, shorter than the 3 s used at start-up.
    EXPECT_EQ(model->capabilities().scheduledDelay(), 2000ms);
    model->cameraList().addCamera(camera(B), QStringLiteral("pb"));
    // After B's add and A's update both are pending, and the delay is still 2 s.
    model->cameraList().updateCamera(camera(A), std::nullopt);
    EXPECT_EQ(credentials->entries(), (QMap<QString, QString> { { uuidText(B), QStringLiteral("pb") } }));
    EXPECT_EQ(model->capabilities().pending(), (QSet<QUuid> { A, B }));
    EXPECT_EQ(model->capabilities().scheduledDelay(), 2000ms);

    // A restart asks for every camera after 3 s; probing off asks for nothing.
    EXPECT_EQ(start({}, true)->capabilities().scheduledDelay(), 3000ms);
    // Each restart with probes on queues every saved camera; with probes off it queues none.
    EXPECT_EQ(start({}, true)->capabilities().pending(), (QSet<QUuid> { A, B }));
    EXPECT_TRUE(start({}, false)->capabilities().pending().isEmpty());
}

TEST_F(AppModelTest, UpdateCamera_OfAnUnknownId_ChangesNothing)
{
    auto model = start();
    model->cameraList().addCamera(camera(A), QString());
    // The write count before the update, to show that the unknown id causes no save.
    const int writes = file->writes;
    // An unknown id is not an error, yet neither the list, the password store nor the file
    // changes.
    EXPECT_EQ(model->cameraList().updateCamera(camera(B), QStringLiteral("pb")), std::nullopt);
    EXPECT_EQ(model->cameraList().cameras(), QList<CameraConfig> { camera(A) });
    EXPECT_TRUE(credentials->entries().isEmpty());
    EXPECT_EQ(file->writes, writes);
}

TEST_F(AppModelTest, UpdateCamera_TellsObserversOfTheNewRecord)
{
    auto model = start();
    model->cameraList().addCamera(camera(A), QString());
    int changes = 0;
    QList<CameraConfig> seen;
    // The list is read inside the handler, which shows that it already holds the new record when
    // observers hear of the change.
    QObject::connect(&model->cameraList(), &CameraList::camerasChanged, [&] {
        ++changes;
        seen = model->cameraList().cameras();
    });
    CameraConfig renamed = camera(A);
    renamed.name = QStringLiteral("Renamed");
    model->cameraList().updateCamera(renamed, std::nullopt);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(seen, QList<CameraConfig> { renamed });
    model->cameraList().updateCamera(renamed, std::nullopt);
    EXPECT_EQ(changes, 1) << "the same record again is no change";
}

TEST_F(AppModelTest, FailedPasswordWrite_IsReportedToTheCaller_AndTheCameraChangeStands)
{
    auto model = start();
    QList<std::pair<QUuid, QString>> reported;
    QObject::connect(&model->cameraList(), &CameraList::passwordWriteFailed,
                     [&](const QUuid &id, const QString &message) {
                         reported.append({ id, message });
                     });
    // From here on, every write to the credential store fails with this error.
    const SecretStoreError locked { SecretStoreError::Kind::Locked,
                                    QStringLiteral("The keyring is locked.") };
    credentials->failWrites(locked);

    // The camera is still added; only the password write fails, and its error is returned.
    EXPECT_EQ(model->cameraList().addCamera(camera(A), QStringLiteral("pa")), locked);
    EXPECT_EQ(model->cameraList().addCamera(camera(B), QString()), std::nullopt); // nothing to write
    CameraConfig renamed = camera(A);
    renamed.name = QStringLiteral("Gate");
    EXPECT_EQ(model->cameraList().updateCamera(renamed, QStringLiteral("new")), locked);
    // Removing B has to delete its password, which fails as well, yet B is removed.
    EXPECT_EQ(model->cameraList().removeCamera(B), locked);

    // All the camera changes stand and are saved despite the failed password writes.
    EXPECT_EQ(model->cameraList().cameras(), QList<CameraConfig> { renamed });
    EXPECT_EQ(saved().cameras, QList<CameraConfig> { renamed });
    const QString message = QStringLiteral("The keyring is locked.");
    // One report for each failed write, in order: A's add, A's update, then B's removal.
    EXPECT_EQ(reported,
              (QList<std::pair<QUuid, QString>> { { A, message }, { A, message }, { B, message } }));
}

TEST_F(AppModelTest, RemoveCamera_ClearsEveryLayout_StopsItsTalk_AndKeepsTheListenedId)
{
    PersistedState state;
    state.cameras = { camera(A), camera(B), camera(A) }; // a duplicated id goes too
    state.layoutAssignments = {
        { kFour, { { 0, A }, { 1, B } }, {} },
        { kNine, { { 3, A } }, { B } },
        { kSixteen, {}, { A, B } },
    };
    state.presetOrders = { { A, { QStringLiteral("1") } }, { B, { QStringLiteral("2") } } };
    seed(state);
    // A password for A, so that A's removal can be seen to delete it.
    credentials->setPassword(QStringLiteral("pa"), A).ok();

    auto talk = std::make_unique<ScriptedTalk>();
    ScriptedTalk *scripted = talk.get();
    auto model = start(std::move(talk));
    // A is listened to before it is removed.
    model->live().listen(A);

    scripted->talkTo(B);
    model->cameraList().removeCamera(A); // talking to another camera: left alone
    EXPECT_TRUE(scripted->stops.isEmpty());
    EXPECT_EQ(model->cameraList().cameras(), QList<CameraConfig> { camera(B) });
    // The listened id stays A even though A is gone.
    EXPECT_EQ(model->live().listeningCameraID(), A);
    // A leaves every layout's slots and exclusions; entries left empty by that stay in the file.
    EXPECT_EQ(sorted(saved().layoutAssignments),
              (QList<LayoutAssignments> {
                  { kFour, { { 1, B } }, {} },
                  { kNine, {}, { B } },
                  { kSixteen, {}, { B } },
              }));
    EXPECT_EQ(saved().presetOrders, (QMap<QUuid, QStringList> { { B, { QStringLiteral("2") } } }));
    // A's password was deleted with A.
    EXPECT_TRUE(credentials->entries().isEmpty());

    model->cameraList().removeCamera(B);
    // Removing the camera being talked to stops the talk once, without keeping the microphone.
    EXPECT_EQ(scripted->stops, QList<bool> { false });
    EXPECT_EQ(model->talk().state(), TalkController::State::idle);
}

TEST_F(AppModelTest, RemoveCamera_ForgetsTheHostsPins_OnlyWhenNoOtherCameraUsesTheHost)
{
    // Any text of 64 characters serves as a fingerprint here.
    const QString fingerprint(64, QLatin1Char('A'));
    trust.record(QStringLiteral("gate.local"), 554, fingerprint);
    trust.record(QStringLiteral("nvr.local"), 554, fingerprint);
    trust.record(QStringLiteral("nvr.local"), 443, fingerprint);
    auto model = start();
    model->cameraList().addCamera(camera(A, QStringLiteral("gate.local")), QString());
    // B and C use the same recorder, with its host name written in a different case.
    model->cameraList().addCamera(camera(B, QStringLiteral("NVR.local")), QString());
    model->cameraList().addCamera(camera(C, QStringLiteral("nvr.local")), QString());

    model->cameraList().removeCamera(B); // C still streams from the same recorder
    EXPECT_EQ(trust.entries().keys(),
              (QStringList { QStringLiteral("gate.local:554"), QStringLiteral("nvr.local:443"),
                             QStringLiteral("nvr.local:554") }));
    // With C gone no camera uses nvr.local, so the pins of both its ports go.
    model->cameraList().removeCamera(C);
    model->cameraList().removeCamera(D); // not configured: no host to forget
    // The gate.local pin stays, because A still uses that host.
    EXPECT_EQ(trust.entries().keys(), QStringList { QStringLiteral("gate.local:554") });
}

TEST_F(AppModelTest, PresetOrder_EmptyRemovesTheEntry_AndEverySetIsSaved)
{
    auto model = start();
    int changes = 0;
    QObject::connect(&model->cameraList(), &CameraList::presetOrdersChanged, [&] { ++changes; });
    model->cameraList().setPresetOrder({ QStringLiteral("a"), QStringLiteral("b") }, A);
    // The same order set twice signals once but writes twice: every set is saved.
    model->cameraList().setPresetOrder({ QStringLiteral("a"), QStringLiteral("b") }, A);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(file->writes, 2);
    // The saved form is the camera's id followed by its list of names.
    EXPECT_EQ(parseJson(*savedBytes()).at("presetOrders").dump(),
              R"([")" + uuidText(A).toStdString() + R"(",["a","b"]])");
    // An empty order removes A's entry, and the key leaves the file.
    model->cameraList().setPresetOrder({}, A);
    EXPECT_TRUE(model->cameraList().presetOrders().isEmpty());
    EXPECT_FALSE(parseJson(*savedBytes()).contains("presetOrders"));
}

// --- Observation -------------------------------------------------------------------------------

TEST_F(AppModelTest, Signals_TellOnlyRealChanges)
{
    PersistedState state;
    state.cameras = { camera(A), camera(B) };
    state.layoutAssignments = { { kFour, { { 0, A } }, {} } };
    seed(state);
    // The signals are connected after start-up, so loading does not show in the log.
    auto model = start();
    QStringList log;
    // Each signal adds its name to one log, and each step first adds a marker, so the log shows
    // which step caused which signals.
    const auto record = [&](auto *part, auto signal, const char *name) {
        QObject::connect(part, signal, [&log, name] { log.append(QLatin1String(name)); });
    };
    CameraList *cameras = &model->cameraList();
    LayoutBook *layouts = &model->layouts();
    LiveView *live = &model->live();
    record(cameras, &CameraList::camerasChanged, "cameras");
    record(layouts, &LayoutBook::layoutChanged, "layout");
    record(layouts, &LayoutBook::favoriteLayoutsChanged, "favourites");
    record(live, &LiveView::focusedSlotChanged, "focus");
    record(live, &LiveView::liveSuspendedChanged, "suspended");
    record(cameras, &CameraList::addCameraRequestedChanged, "addRequested");
    record(layouts, &LayoutBook::assignmentsChanged, "assignments");
    record(layouts, &LayoutBook::slotAssignmentsChanged, "slots");
    record(layouts, &LayoutBook::gridShapeChanged, "shape");
    record(layouts, &LayoutBook::canFillEmptyTilesChanged, "canFill");
    record(layouts, &LayoutBook::unassignedCamerasChanged, "unassigned");

    const auto step = [&](const char *name, const std::function<void()> &action) {
        log.append(QStringLiteral("-- ") + QLatin1String(name));
        action();
    };
    step("setFocusedSlot 0", [&] { model->live().setFocusedSlot(0); });
    // Focusing the slot already focused emits nothing.
    step("setFocusedSlot 0 again", [&] { model->live().setFocusedSlot(0); });
    // Choosing the current layout emits nothing.
    step("setLayout current", [&] { model->layouts().setLayout(kFour); });
    // The model starts with live not suspended, so only the change to true emits.
    step("setLiveSuspended false", [&] { model->live().setLiveSuspended(false); });
    step("setLiveSuspended true", [&] { model->live().setLiveSuspended(true); });
    step("addCameraRequested", [&] {
        model->cameraList().setAddCameraRequested(true);
        // The second request with the same value emits nothing.
        model->cameraList().setAddCameraRequested(true);
    });
    // Filling puts B into an empty tile of the four-tile layout, which changes assignments, slots,
    // the fill flag and the unassigned list.
    step("fill", [&] { model->layouts().fillEmptyTiles(); });
    // Swapping a slot with itself emits nothing.
    step("swap 0 0", [&] { model->layouts().swapSlots(0, 0); });
    // A new layout also clears the focus and changes the slots, the shape and what is unassigned;
    // assignmentsChanged does not fire for it.
    step("setLayout nine", [&] { model->layouts().setLayout(kNine); });
    step("toggleFavorite", [&] { model->layouts().toggleFavorite(kNine); });

    // The order of the signals within each step is checked too.
    EXPECT_EQ(log,
              (QStringList {
                  "-- setFocusedSlot 0",
                  "focus",
                  "-- setFocusedSlot 0 again",
                  "-- setLayout current",
                  "-- setLiveSuspended false",
                  "-- setLiveSuspended true",
                  "suspended",
                  "-- addCameraRequested",
                  "addRequested",
                  "-- fill",
                  "assignments",
                  "slots",
                  "canFill",
                  "unassigned",
                  "-- swap 0 0",
                  "-- setLayout nine",
                  "layout",
                  "focus",
                  "slots",
                  "shape",
                  "canFill",
                  "unassigned",
                  "-- toggleFavorite",
                  "favourites",
              }));
}

// --- Layout operations, one row per case; the saved document is checked after each ------------

struct LayoutCase
{
    // Used as the test's name.
    const char *name;
    std::function<void(PersistedState &)> seed; // over cameras A-E, the four-tile layout
    std::optional<int> focus; // focused before the operation
    std::function<void(AppModel &)> operation;
    std::function<void(PersistedState &)> expect; // what the saved document becomes, from the seed
    // The focused slot expected after the operation.
    std::optional<int> focusAfter;
    // False when the operation must leave the file untouched.
    bool saves = true;
};

// Lets the test framework print a failing case by its name.
void PrintTo(const LayoutCase &row, std::ostream *os)
{
    *os << row.name;
}

// Each case runs on a fresh fixture, so no file or counter carries over from another case.
class LayoutOperations : public AppModelTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(LayoutOperations, ChangeTheStateAndSaveIt)
{
    const LayoutCase &row = GetParam();
    PersistedState state;
    // Every case starts from cameras A to E on the default four-tile layout, which the row's seed
    // then edits.
    for (const QUuid &id : { A, B, C, D, E })
        state.cameras.append(camera(id));
    row.seed(state);
    seed(state);
    auto model = start();
    // The focus is set before the operation so a case can check whether it is kept or cleared.
    if (row.focus)
        model->live().setFocusedSlot(row.focus);

    row.operation(*model);

    // The expected file is the seed with the row's changes applied.
    PersistedState expected = state;
    row.expect(expected);
    expected.layoutAssignments = sorted(expected.layoutAssignments);
    EXPECT_EQ(model->live().focusedSlot(), row.focusAfter);
    // A saving operation makes exactly one write.
    EXPECT_EQ(file->writes, row.saves ? 1 : 0);
    if (!row.saves)
        return;
    PersistedState written = saved();
    written.layoutAssignments = sorted(written.layoutAssignments);
    // Compared as indented JSON, so a mismatch prints readably.
    EXPECT_EQ(toJson(written).dump(2), toJson(expected).dump(2));
    // The model shows what it saved.
    EXPECT_EQ(model->layouts().layout(), expected.layout);
    EXPECT_EQ(model->layouts().favoriteLayouts(), expected.favoriteLayouts);
    EXPECT_EQ(model->layouts().customLayouts(), expected.customLayouts);
    // The current slot map is the entry of the current layout, or empty when that layout has none.
    const auto current
        = std::find_if(expected.layoutAssignments.cbegin(), expected.layoutAssignments.cend(),
                       [&](const LayoutAssignments &a) { return a.layout == expected.layout; });
    EXPECT_EQ(model->layouts().slotAssignments(),
              current == expected.layoutAssignments.cend() ? LayoutBook::SlotMap {} : current->slots);
}

// Two no-op lambdas, named for their two uses: seeding nothing and expecting the seed unchanged.
const auto noSeed = [](PersistedState &) {};
const auto unchanged = [](PersistedState &) {};

// clang-format off
const LayoutCase kLayoutCases[] = {
    { "SetLayout_Current_KeepsFocus_StillSaves", noSeed, 2,
      [](AppModel &m) { m.layouts().setLayout(kFour); }, unchanged, 2 },
    { "SetLayout_Other_ClearsFocus_EachLayoutKeepsItsMap",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, {} }, { kSixteen, { { 9, B } }, {} } }; }, 1,
      [](AppModel &m) { m.layouts().setLayout(kSixteen); },
      [](PersistedState &s) { s.layout = kSixteen; }, std::nullopt },
    { "SetLayout_MovesOutOfRangeSlotsToTheLowestFreeOnes",
      [](PersistedState &s) { s.layout = kNine; s.layoutAssignments = { { kFour, { { 0, A }, { 5, B }, { 9, C } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().setLayout(kFour); },
      [](PersistedState &s) { s.layout = kFour; s.layoutAssignments = { { kFour, { { 0, A }, { 1, B }, { 2, C } }, {} } }; }, std::nullopt },
    { "SetLayout_NoFreeSlot_LeavesTheEntryOutOfSight",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A }, { 1, B }, { 2, C }, { 3, D }, { 7, E } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().setLayout(kFour); }, unchanged, std::nullopt },
    { "SetLayout_CustomThatIsGone_CountsFourTiles",
      [](PersistedState &s) { s.layoutAssignments = { { kX, { { 6, A } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().setLayout(kX); },
      [](PersistedState &s) { s.layout = kX; s.layoutAssignments = { { kX, { { 0, A } }, {} } }; }, std::nullopt },
    { "ToggleFavorite_RemovesTheFirstOccurrence",
      [](PersistedState &s) { s.favoriteLayouts = { kNine, kFour, kNine }; }, 1,
      [](AppModel &m) { m.layouts().toggleFavorite(kNine); },
      [](PersistedState &s) { s.favoriteLayouts = { kFour, kNine }; }, 1 },
    { "ToggleFavorite_AppendsAnAbsentLayout",
      [](PersistedState &s) { s.favoriteLayouts = { kNine }; }, std::nullopt,
      [](AppModel &m) { m.layouts().toggleFavorite(kX); },
      [](PersistedState &s) { s.favoriteLayouts = { kNine, kX }; }, std::nullopt },
    { "FillEmptyTiles_SkipsExcluded_PlacesUnseenCamerasFirst",
      [](PersistedState &s) {
          // D and E sit in no layout, so they are placed first, in slots 0 and 2; C, placed only
          // in nine, takes slot 3; B is excluded here and skipped.
          s.layoutAssignments = { { kFour, { { 1, A } }, { B } }, { kNine, { { 0, C } }, {} } };
      }, 1,
      [](AppModel &m) { m.layouts().fillEmptyTiles(); },
      [](PersistedState &s) {
          // Nine's entry is untouched: filling changes only the current layout.
          s.layoutAssignments = { { kFour, { { 0, D }, { 1, A }, { 2, E }, { 3, C } }, { B } }, { kNine, { { 0, C } }, {} } };
      }, 1 },
    { "FillEmptyTiles_OutOfRangeCamerasCountAsPlaced",
      [](PersistedState &s) { s.layout = kOne; s.cameras = { camera(A), camera(B) }; s.layoutAssignments = { { kOne, { { 3, A } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().fillEmptyTiles(); },
      [](PersistedState &s) { s.layoutAssignments = { { kOne, { { 0, B }, { 3, A } }, {} } }; }, std::nullopt },
    { "FillEmptyTiles_NothingToPlace_StillWritesAnEmptyEntry",
      [](PersistedState &s) { s.cameras.clear(); s.layout = kNine; }, std::nullopt,
      [](AppModel &m) { m.layouts().fillEmptyTiles(); },
      [](PersistedState &s) { s.layoutAssignments = { { kNine, {}, {} } }; }, std::nullopt },
    { "SaveCustomLayout_ReplacesInPlace_AndRepairsItsSlots",
      [](PersistedState &s) {
          // X shrinks from 4 tiles to 2, so B in slot 3 moves to the lowest free slot, 1, while A
          // keeps 0.
          s.customLayouts = { customRow(X, QStringLiteral("Hall"), 4), customRow(Y, QStringLiteral("Yard"), 2) };
          s.layoutAssignments = { { kX, { { 0, A }, { 3, B } }, {} } };
      }, std::nullopt,
      [](AppModel &m) { m.layouts().saveCustomLayout(customRow(X, QStringLiteral("Hall 2"), 2)); },
      [](PersistedState &s) {
          // The replaced layout keeps its place in the list, ahead of Y.
          s.customLayouts = { customRow(X, QStringLiteral("Hall 2"), 2), customRow(Y, QStringLiteral("Yard"), 2) };
          s.layoutAssignments = { { kX, { { 0, A }, { 1, B } }, {} } };
      }, std::nullopt },
    { "SaveCustomLayout_NewOneIsAppended_LayoutStays",
      [](PersistedState &s) { s.customLayouts = { customRow(Y, QStringLiteral("Yard"), 2) }; }, std::nullopt,
      [](AppModel &m) { m.layouts().saveCustomLayout(customRow(X, QStringLiteral("Hall"), 3)); },
      [](PersistedState &s) { s.customLayouts.append(customRow(X, QStringLiteral("Hall"), 3)); }, std::nullopt },
    { "DeleteCustomLayout_Current_FallsBackToFour_AndLeavesNothingBehind",
      [](PersistedState &s) {
          // X is the current layout, named twice among the favourites, and has an entry holding A
          // with B excluded.
          s.layout = kX;
          s.customLayouts = { customRow(Y, QStringLiteral("Yard"), 2), customRow(X, QStringLiteral("Hall"), 3) };
          s.favoriteLayouts = { kX, kNine, kX };
          s.layoutAssignments = { { kX, { { 0, A } }, { B } }, { kFour, { { 0, C } }, {} } };
      }, 0,
      [](AppModel &m) { m.layouts().deleteCustomLayout(X); },
      [](PersistedState &s) {
          // Falling back to four is a change of layout, so the focus on slot 0 is cleared.
          s.layout = kFour;
          s.customLayouts = { customRow(Y, QStringLiteral("Yard"), 2) };
          // Every favourite that named X goes, not only the first.
          s.favoriteLayouts = { kNine };
          // X's entry goes with its exclusions; four's entry stays as it was.
          s.layoutAssignments = { { kFour, { { 0, C } }, {} } };
      }, std::nullopt },
    { "DeleteCustomLayout_UnknownId_ChangesNothingButSaves", noSeed, 3,
      [](AppModel &m) { m.layouts().deleteCustomLayout(Y); }, unchanged, 3 },
    { "Assign_EmptySlot_LiftsTheExclusion",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, {}, { A, B } } }; }, 1,
      [](AppModel &m) { m.layouts().assign(A, 2); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 2, A } }, { B } } }; }, 1 },
    { "Assign_CameraVisibleElsewhere_SwapsTheTwoSlots",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A }, { 1, B } }, { C } } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().assign(A, 1); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, B }, { 1, A } }, { C } } }; }, std::nullopt },
    { "Assign_CameraOutOfRange_MovesIt",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A }, { 6, B } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().assign(B, 1); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A }, { 1, B } }, {} } }; }, std::nullopt },
    { "Assign_OverAnotherCamera_UnassignsItWithoutExcluding",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().assign(B, 0); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, B } }, {} } }; }, std::nullopt },
    { "Assign_LayoutWithoutEntries_CreatesOnlyTheSlotMap", noSeed, std::nullopt,
      [](AppModel &m) { m.layouts().assign(C, 3); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 3, C } }, {} } }; }, std::nullopt },
    { "SwapSlots_WithAnEmptySlot_MovesTheCamera_KeepsFocus",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, {} } }; }, 0,
      [](AppModel &m) { m.layouts().swapSlots(0, 3); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 3, A } }, {} } }; }, 0 },
    { "SwapSlots_SameSlot_DoesNothing",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, {} } }; }, std::nullopt,
      [](AppModel &m) { m.layouts().swapSlots(2, 2); }, unchanged, std::nullopt, false },
    { "ClearSlot_ExcludesItsCamera_AndLeavesFocus",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A }, { 1, B } }, {} } }; }, 1,
      [](AppModel &m) { m.layouts().clearSlot(1); },
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, { B } } }; }, std::nullopt },
    { "ClearSlot_EmptySlot_KeepsFocusElsewhere_StillSaves",
      [](PersistedState &s) { s.layoutAssignments = { { kFour, { { 0, A } }, {} } }; }, 0,
      [](AppModel &m) { m.layouts().clearSlot(2); }, unchanged, 0 },
    { "ClearSlot_LayoutWithoutMap_CreatesNothing", noSeed, std::nullopt,
      [](AppModel &m) { m.layouts().clearSlot(0); }, unchanged, std::nullopt },
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(AppModel, LayoutOperations, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                             // The case's name becomes the test's name, so each row is reported by
                             // it.
                             return std::string(info.param.name);
                         });

// --- Reads for tiles and menus -----------------------------------------------------------------

TEST_F(AppModelTest, TileReads_FollowTheCurrentLayoutsSlotMap)
{
    PersistedState state;
    state.cameras = { camera(A), camera(B), camera(C) };
    state.customLayouts = { customRow(X, QStringLiteral("Hall"), 3) };
    // D has a slot but is not configured, and B sits in slot 5, past the four tiles.
    state.layoutAssignments = { { kFour, { { 0, A }, { 2, D }, { 5, B } }, { C } } };
    seed(state);
    auto model = start();

    EXPECT_EQ(model->layouts().cameraForSlot(0), camera(A));
    EXPECT_EQ(model->layouts().cameraForSlot(1), std::nullopt); // empty
    EXPECT_EQ(model->layouts().cameraForSlot(2), std::nullopt); // D is not configured
    EXPECT_EQ(model->live().sourceForSlot(0), nullptr); // no source is running
    // B sits out of range, still assigned; C is excluded, still unassigned.
    EXPECT_EQ(model->layouts().unassignedCameras(), QList<CameraConfig> { camera(C) });
    // Nothing can be filled: A and B are placed and C is excluded.
    EXPECT_FALSE(model->layouts().canFillEmptyTiles());
    // With no source running, talking to A is not offered.
    EXPECT_FALSE(model->live().canTalk(A));

    EXPECT_EQ(model->layouts().shortName(kSixteen), QStringLiteral("16"));
    EXPECT_EQ(model->layouts().shortName(kX), QStringLiteral("Hall"));
    // A custom id with no saved layout gets a generic name and counts four tiles.
    EXPECT_EQ(model->layouts().shortName(LayoutSelection::custom(Y)), QStringLiteral("Custom"));
    EXPECT_EQ(model->layouts().tileCount(kX), 3);
    EXPECT_EQ(model->layouts().tileCount(LayoutSelection::custom(Y)), 4);
    EXPECT_EQ(model->layouts().tileCount(kNine), 9);

    // Y has no assignment entry, so every camera is unassigned and the four empty tiles can be
    // filled.
    model->layouts().setLayout(LayoutSelection::custom(Y));
    EXPECT_EQ(model->layouts().gridShape(), shape(GridLayout::four));
    EXPECT_EQ(model->layouts().unassignedCameras(),
              (QList<CameraConfig> { camera(A), camera(B), camera(C) }));
    EXPECT_TRUE(model->layouts().canFillEmptyTiles());
}

TEST_F(AppModelTest, Listen_RemembersACameraWithoutASource_AndNoneClearsIt)
{
    auto model = start();
    int changes = 0;
    QObject::connect(&model->live(), &LiveView::listeningCameraIDChanged, [&] { ++changes; });
    model->live().listen(A);
    // Listening to the same id again emits nothing.
    model->live().listen(A);
    EXPECT_EQ(model->live().listeningCameraID(), A);
    model->live().listen(std::nullopt);
    EXPECT_EQ(model->live().listeningCameraID(), std::nullopt);
    // Setting A and clearing it are the only two changes.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(file->writes, 0); // listening is never saved
}

} // namespace
