// The recordings screen over the recorder backends the application uses, against the
// simulators: a Lumora NVR whose listings fail, and a Reolink NVR that rejects the media login.
// Each failure is said with "Try Again" (on the camera's tile for a listing, in place of playback
// for the login), never shown as an empty day nor a login retried behind the user's back.
#include "App/Playback/PlaybackBackendTestSupport.h"
#include "App/Playback/PlaybackBackends.h"
#include "App/PlaybackModel.h"
#include "Net/TrustStore.h"
#include "Net/URLSessionFetcher.h"
#include "Protocols/Reolink/BaichuanPeer.h"
#include "Protocols/Reolink/ReolinkPeer.h"
#include "Storage/MemoryCredentialStore.h"
#include "UI/Playback/LumoraScreenServer.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackView.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// The screen as the main window makes it, shown.
std::unique_ptr<PlaybackView> showScreen(std::unique_ptr<PlaybackModel> model, Clock &clock = Clock::system())
{
    auto view = std::make_unique<PlaybackView>(std::move(model), nullptr, nullptr, clock);
    view->resize(1200, 800);
    view->show();
    return view;
}

bool showsError(const PlaybackView &view, const QString &text)
{
    return view.errorView()->isVisible() && view.errorLabel()->text() == text
        && view.retryButton()->isVisible() && view.retryButton()->text() == QStringLiteral("Try Again");
}

} // namespace

TEST(PlaybackScreenOverLumora, AFailedListingIsSaidOnTheTileWithTryAgainNeverAnEmptyDay)
{
    LumoraScreenServer server;
    ASSERT_TRUE(server.start()) << server.errorOutput().toStdString();
    const CameraConfig front = server.camera(QStringLiteral("cam1"), QStringLiteral("Front door"));
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("device-token"), front.id));

    struct Row
    {
        const char *name;
        const char *fault;
        const char *shown;
    };
    const Row rows[] = {
        { "the day's spans are over 16 MiB",
          R"({"body": {"method": "GET", "path": "/api/v1/cameras/cam1/recordings", "mode": "huge",
              "times": 1}})",
          "Could not load this camera's recordings (The NVR's answer could not be read.)." },
        { "the day's events stop half way",
          R"({"body": {"method": "GET", "path": "/api/v1/cameras/cam1/events", "mode": "stall", "times": 1}})",
          "Could not load this camera's recordings (Could not reach the NVR (timed out).)." },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PlaybackModel::calendarCache().clear();
        const QByteArray fault = QByteArray(row.fault).replace('\n', ' ');
        std::unique_ptr<PlaybackView> view
            = showScreen(std::make_unique<PlaybackModel>(QList { front }, store));
        PlaybackModel &model = view->model();
        ASSERT_TRUE(waitUntil([&] { return model.isActive() && model.dayStart(); }, 30s));
        ASSERT_TRUE(server.control(fault));
        QTest::mouseClick(view->cameraToggle(front.id), Qt::LeftButton);
        const auto failure = [&] {
            PlaybackTile *tile = view->tile(front.id);
            return tile && tile->isVisible() && tile->recordingsErrorLabel()->isVisible() ? tile : nullptr;
        };
        EXPECT_TRUE(waitUntil(
            [&] {
                return failure() && failure()->recordingsErrorLabel()->text() == QString::fromUtf8(row.shown);
            },
            30s))
            << (failure() ? failure()->recordingsErrorLabel()->text().toStdString() : "no failure shown");
        EXPECT_FALSE(model.segments().contains(front.id));
        EXPECT_TRUE(model.isActive());

        // The fault was for one answer: trying again lists the day.
        ASSERT_TRUE(failure());
        QTest::mouseClick(failure()->recordingsRetryButton(), Qt::LeftButton);
        EXPECT_TRUE(
            waitUntil([&] { return !model.segments().value(front.id).isEmpty() && !failure(); }, 30s));
        EXPECT_TRUE(view->errorView()->isHidden());
        view->teardown();
    }
}

namespace {

// A retry's next pause is queued on the clock only once its login over a real socket failed:
// one jump of the clock wakes only the pauses already queued. Time goes by a second at a time,
// with the event loop running between the steps, so a retry gets to log in and to queue its
// next pause.
void letTwoMinutesPass(VirtualClock &clock)
{
    for (int second = 0; second < 120; ++second) {
        clock.advance(1);
        spinFor(20ms);
    }
}

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

TEST(PlaybackScreenOverReolink, ARejectedMediaLoginIsTheErrorWithTryAgainAndNeverTriedAgainByItself)
{
    // The virtual clock's day (2023-11-14 in the recorder's UTC+1) holds one recording of
    // channel 0; the media port rejects every login.
    VirtualClock clock;
    QTemporaryDir dir;
    const QString catalogue = dir.filePath(QStringLiteral("catalogue.json"));
    {
        QFile out(catalogue);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(R"({"zone": 3600, "files": {"0": [{"start": [2023, 11, 14, 8, 0, 0],
                      "end": [2023, 11, 14, 8, 30, 0]}]}})");
    }
    ReolinkPeer http;
    ASSERT_TRUE(http.start(nullptr, 0, { QStringLiteral("--catalogue"), catalogue }));
    BaichuanPeer media({ QStringLiteral("--catalogue"), catalogue, QStringLiteral("--login-status"),
                         QStringLiteral("400") });
    const quint16 mediaPort = media.start();
    ASSERT_NE(mediaPort, 0) << media.all().toStdString();
    const auto logins = [&] { return media.lines(QStringLiteral("RECV id=1 number=0 login")).size(); };

    ReolinkNVRChannel channel;
    channel.channel = 0;
    channel.uid = QStringLiteral("95270000ABCDEFGH");
    channel.mediaPort = mediaPort;
    const CameraConfig camera
        = playbackCamera(QStringLiteral("Channel 0"), QStringLiteral("127.0.0.1"), 554, channel);
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(store->setPassword(QStringLiteral("secret"), camera.id));
    TrustStore trust(dir.filePath(QStringLiteral("trust.conf")));
    URLSessionFetcher fetcher(trust);
    PlaybackBackendDependencies dependencies;
    dependencies.clock = &clock;
    dependencies.fetcher = &fetcher;
    dependencies.reolink.ports.reolinkHTTPS = closedPort();
    dependencies.reolink.ports.reolinkHTTP = http.port();
    dependencies.reolink.trust = &trust;
    PlaybackModel::Services services;
    services.makeBackend = playbackBackendFactory(dependencies);
    services.clock = &clock;

    std::unique_ptr<PlaybackView> view
        = showScreen(std::make_unique<PlaybackModel>(QList { camera }, store, services), clock);
    PlaybackModel &model = view->model();
    ASSERT_TRUE(waitUntil([&] { return model.isActive() && model.dayStart(); }, 30s))
        << (model.loadError() ? model.loadError()->description().toStdString() : "");
    QTest::mouseClick(view->cameraToggle(camera.id), Qt::LeftButton);

    const QString rejected
        = QStringLiteral("Could not connect to the NVR (The NVR rejected the username or password.).");
    ASSERT_TRUE(waitUntil([&] { return showsError(*view, rejected); }, 30s))
        << view->errorLabel()->text().toStdString() << "\n"
        << media.all().toStdString();
    EXPECT_EQ(logins(), 1);
    // Retried, it would have logged in again after 1, 2, 4, 8 and 15 s.
    letTwoMinutesPass(clock);
    EXPECT_EQ(logins(), 1);

    // "Try Again" logs in once more, at the user's word.
    QTest::mouseClick(view->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return logins() == 2 && showsError(*view, rejected); }, 30s))
        << media.all().toStdString();
    letTwoMinutesPass(clock);
    EXPECT_EQ(logins(), 2);
    view->teardown();
    view.reset();
    spinFor(50ms);
    EXPECT_TRUE(media.errors().isEmpty()) << media.all().toStdString();
}
