// The model's real sources against the GStreamer RTSP test server: four cameras, each with a
// 640x480 main and a 320x240 sub-stream, each reached through its own counting relay, so the
// tests see every TCP connection a switch causes and can tell the streams apart by frame size.

#include "App/AppModel.h"
#include "App/AppModelTestSupport.h"
#include "App/ConnectionCountingProxy.h"
#include "App/LiveSourceFactory.h"
#include "Base/UuidText.h"
#include "Storage/MemoryCredentialStore.h"
#include "Storage/MemoryKeyValueStore.h"
#include "Storage/PersistedState.h"
#include "Storage/SettingsStore.h"
#include "Streaming/VideoCameraSource.h"
#include "support/TestSupport.h"

#include <array>
#include <memory>

using namespace daze;
using namespace daze::test;
using namespace std::chrono_literals;

namespace {

// Matches the server's main mount width; showing() tells main from sub by frame width.
constexpr int kMainWidth = 640;
constexpr int kSubWidth = 320;
constexpr auto kFrameTimeout = 60s; // four decoders under the sanitizers on a busy machine
// Camera i is lettered kLetters[i], and cameraID(letter) gives the id used both in start() and in
// the checks.
const char kLetters[] = "ABCD";

class LiveLayoutSwitchTest : public ::testing::Test
{
protected:
    // Starts one server for the whole suite with eight mounts: cam<i>main at 640x480 and cam<i>sub
    // at 320x240, each camera with its own test pattern. The port comes from the ready output's
    // digest field. If the start fails, s_port stays 0 and SetUp fails every test.
    static void SetUpTestSuite()
    {
        s_server = std::make_unique<PeerProcess>();
        QStringList args { peerScript(QStringLiteral("rtsp_server.py")) };
        const char *patterns[] = { "smpte", "ball", "snow", "pinwheel" };
        for (int i = 0; i < 4; ++i) {
            args << QStringLiteral("--mount")
                 << QStringLiteral("cam%1main=%2,%3x480")
                        .arg(i)
                        .arg(QLatin1String(patterns[i]))
                        .arg(kMainWidth);
            args
                << QStringLiteral("--mount")
                << QStringLiteral("cam%1sub=%2,%3x240").arg(i).arg(QLatin1String(patterns[i])).arg(kSubWidth);
        }
        const auto ready = s_server->start(systemPython(), args);
        if (ready)
            s_port = quint16(PeerProcess::field(*ready, QStringLiteral("digest")).toUInt());
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override { ASSERT_NE(s_port, 0) << "the RTSP test server did not start"; }

    // Cameras A-D in slots 0-3 of four tiles, A also in slot 0 of the one-tile layout.
    std::unique_ptr<AppModel> start()
    {
        // The state is written into a memory settings store before the model is built, so the
        // model starts from it as persisted state. Each camera connects through its own relay to
        // the shared server port, so counts stay per camera. Passwords are keyed by uuidText of
        // the id. Capability probes are off.
        PersistedState state;
        // The slots start empty and are filled in the loop below.
        LayoutAssignments four { LayoutSelection::four(), {}, {} };
        QMap<QString, QString> passwords;
        for (int i = 0; i < 4; ++i) {
            proxies[i] = std::make_unique<ConnectionCountingProxy>(s_port);
            CameraConfig camera;
            camera.id = cameraID(kLetters[i]);
            camera.name = QString(QLatin1Char(kLetters[i]));
            camera.host = QStringLiteral("127.0.0.1");
            camera.port = proxies[i]->port();
            camera.username = QStringLiteral("admin");
            camera.transport
                = DirectRTSP { QStringLiteral("cam%1main").arg(i), QStringLiteral("cam%1sub").arg(i) };
            state.cameras.append(camera);
            four.slots.insert(i, camera.id);
            passwords.insert(uuidText(camera.id), QStringLiteral("secret"));
        }
        // Two layouts are saved: four tiles holding A-D, and one tile holding A in slot 0.
        state.layoutAssignments = { four, { kOne, { { 0, cameraID('A') } }, {} } };
        auto settings = std::make_shared<MemoryKeyValueStore>();
        settings->set(encodePersistedState(state), SettingsStore::stateKey());
        AppModelServices services;
        services.sourceFactory = LiveSourceFactory::standard();
        services.detectionDefaults = std::make_shared<MemoryKeyValueStore>();
        return std::make_unique<AppModel>(std::make_shared<MemoryCredentialStore>(passwords),
                                          std::make_shared<SettingsStore>(settings), false,
                                          std::move(services));
    }

    // Connections each camera's relay has seen.
    std::array<int, 4> connections() const
    {
        return { proxies[0]->connections(), proxies[1]->connections(), proxies[2]->connections(),
                 proxies[3]->connections() };
    }

    // Element-wise sum; for example {1,1,1,1} plus {1,0,0,0} gives {2,1,1,1}.
    static std::array<int, 4> plus(std::array<int, 4> counts, std::array<int, 4> more)
    {
        for (int i = 0; i < 4; ++i)
            counts[i] += more[i];
        return counts;
    }

    // Waits until each listed camera's source shows a frame of the given width.
    static ::testing::AssertionResult showing(const AppModel &model,
                                              const QList<std::pair<char, int>> &widths)
    {
        // Polls until every listed camera has a source whose latest frame has the wanted width. A
        // camera with no source or no frame counts as not yet shown.
        const bool shown = waitUntil(
            [&] {
                for (const auto &[letter, width] : widths) {
                    VideoCameraSource *source = model.live().sources().value(cameraID(letter));
                    const auto frame = source ? source->latestFrame() : std::nullopt;
                    if (!frame || frame->width() != width)
                        return false;
                }
                return true;
            },
            kFrameTimeout);
        if (shown)
            return ::testing::AssertionSuccess();
        // The failure names each camera's badge word, error text and frame width, with width 0
        // when no frame arrived.
        auto failure = ::testing::AssertionFailure();
        for (const auto &[letter, width] : widths) {
            VideoCameraSource *source = model.live().sources().value(cameraID(letter));
            const auto frame = source ? source->latestFrame() : std::nullopt;
            failure << letter << ": wanted width " << width << ", "
                    << (!source ? std::string("no source")
                                : source->status().badgeWord().toStdString() + " "
                                + source->status().errorText().toStdString() + ", frame width "
                                + std::to_string(frame ? frame->width() : 0))
                    << "; ";
        }
        return failure;
    }

    // Lets late connections show up before they are counted.
    static void settle() { spinFor(700ms); }

    // Stops the sources and lets their connections close before the relays go.
    void TearDown() override
    {
        // Only runs when a test built a model. Suspending live stops the sources. Waiting for
        // every relay to report no open connections lets them close before the relays are
        // destroyed. The short spin lets pending events run after the model goes.
        if (model) {
            model->live().setLiveSuspended(true);
            waitUntil([&] {
                for (const auto &proxy : proxies) {
                    if (proxy && proxy->open() > 0)
                        return false;
                }
                return true;
            });
            model.reset();
            spinFor(50ms);
        }
    }

    static inline std::unique_ptr<PeerProcess> s_server;
    static inline quint16 s_port = 0;
    static inline const LayoutSelection kOne = LayoutSelection::standard(GridLayout::one);
    // Filled by start(); until then they are null, which TearDown checks.
    std::array<std::unique_ptr<ConnectionCountingProxy>, 4> proxies;
    std::unique_ptr<AppModel> model;
};

TEST_F(LiveLayoutSwitchTest, FourTilesToOne_KeepsTheSlotZeroCamerasSource_AndReconnectsOnlyWhatChangedStream)
{
    model = start();
    ASSERT_TRUE(
        showing(*model, { { 'A', kSubWidth }, { 'B', kSubWidth }, { 'C', kSubWidth }, { 'D', kSubWidth } }));
    settle();
    const std::array<int, 4> first = connections();
    // One connection per camera, each on its sub-stream.
    EXPECT_EQ(first, (std::array<int, 4> { 1, 1, 1, 1 }));
    VideoCameraSource *a = model->live().sources().value(cameraID('A'));

    // One tile: A stays and moves to its main stream, B-D stop.
    model->layouts().setLayout(kOne);
    // Only A keeps a source.
    EXPECT_EQ(model->live().sources().keys(), QList<QUuid> { cameraID('A') });
    // The same source object, not a new one.
    EXPECT_EQ(model->live().sources().value(cameraID('A')), a);
    ASSERT_TRUE(showing(*model, { { 'A', kMainWidth } }));
    // B-D must close their connections.
    ASSERT_TRUE(waitUntil([&] { return proxies[1]->open() + proxies[2]->open() + proxies[3]->open() == 0; }));
    settle();
    // A's relay saw one more connection, for the main stream, and the others none.
    EXPECT_EQ(connections(), plus(first, { 1, 0, 0, 0 }));
    EXPECT_EQ(proxies[0]->open(), 1); // the sub-stream connection was let go

    // Back to four: A goes back to its sub-stream on the same source, B-D connect anew.
    model->layouts().setLayout(LayoutSelection::four());
    // A keeps its source object back in four tiles.
    EXPECT_EQ(model->live().sources().value(cameraID('A')), a);
    ASSERT_TRUE(
        showing(*model, { { 'A', kSubWidth }, { 'B', kSubWidth }, { 'C', kSubWidth }, { 'D', kSubWidth } }));
    settle();
    // A opens a third connection for its sub-stream; B-D open one new each, giving {3,2,2,2}
    // against {1,1,1,1}.
    EXPECT_EQ(connections(), plus(first, { 2, 1, 1, 1 }));
}

TEST_F(LiveLayoutSwitchTest, FocusingATile_SwitchesOnlyItsCameraToTheMainStream_AndBack)
{
    model = start();
    ASSERT_TRUE(
        showing(*model, { { 'A', kSubWidth }, { 'B', kSubWidth }, { 'C', kSubWidth }, { 'D', kSubWidth } }));
    settle();
    const std::array<int, 4> first = connections();
    // Snapshot of the sources, to show that focusing neither replaces nor adds any.
    const LiveView::SourceMap sources = model->live().sources();

    model->live().setFocusedSlot(1);
    ASSERT_TRUE(
        showing(*model, { { 'B', kMainWidth }, { 'A', kSubWidth }, { 'C', kSubWidth }, { 'D', kSubWidth } }));
    settle();
    // Focusing slot 1 opens one main-stream connection on B's relay only.
    EXPECT_EQ(connections(), plus(first, { 0, 1, 0, 0 }));

    model->live().setFocusedSlot(std::nullopt);
    ASSERT_TRUE(showing(*model, { { 'B', kSubWidth } }));
    settle();
    // Unfocusing opens one more connection on B's relay for the sub-stream.
    EXPECT_EQ(connections(), plus(first, { 0, 2, 0, 0 }));
    EXPECT_EQ(model->live().sources(), sources);
}

} // namespace
