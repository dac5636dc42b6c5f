// The recordings screen over the Lumora NVR simulator (its API and its RTSPS recordings) when the
// recorder fails to list some cameras or months, driven as a person does: toggles, the date
// button and its popup, the tiles' and the error view's "Try Again". A camera whose listing fails
// says so on its own tile and keeps its picture while the others play on; only a day on which no
// selected camera could be listed is the screen's error, and another day can be picked from it;
// a month that could not be looked up is shown as not loaded and stops nothing that plays.
#include "App/PlaybackModel.h"
#include "Storage/MemoryCredentialStore.h"
#include "UI/Playback/LumoraScreenServer.h"
#include "UI/Playback/PlaybackTile.h"
#include "UI/Playback/PlaybackView.h"
#include "UI/Playback/RecordingDatePicker.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace daze;
using namespace daze::test;

namespace {

// The simulator's cameras that it records (each with its own picture), in the screen's order.
const char *const kCameraIDs[] = { "cam1", "yard/2", "cam3", "odd" };
const char *const kCameraNames[] = { "Front door", "Yard", "Drive", "Odd" };

QByteArray failListings(const char *cameraID, int times = 0)
{
    QByteArray path
        = QByteArray("/api/v1/cameras/") + QByteArray(cameraID).replace("/", "%2F") + "/recordings";
    QByteArray rule = R"({"answer": {"method": "GET", "path": ")" + path
        + R"(", "status": 500, "format": "json", "error": "disk full")";
    if (times > 0)
        rule += ", \"times\": " + QByteArray::number(times);
    return rule + "}}";
}

// The recorder's screen as the main window shows it: the toolbar row (date button) above it.
// The model's clock says noon of the recorded day in the recorder's zone (this machine's, for a
// Lumora NVR); the simulator records from the day before to the day after.
class CameraFailures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PlaybackModel::calendarCache().clear();
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const qint64 recordedFrom = day.addDays(-1).startOfDay(zone).toSecsSinceEpoch();
        ASSERT_TRUE(server.start({ QStringLiteral("--playback"), QStringLiteral("--playback-from"),
                                   QString::number(recordedFrom), QStringLiteral("--playback-length"),
                                   QString::number(3 * 86400) }))
            << server.errorOutput().toStdString();
        for (int i = 0; i < 4; ++i) {
            CameraConfig camera
                = server.camera(QString::fromLatin1(kCameraIDs[i]), QString::fromLatin1(kCameraNames[i]));
            camera.username = QStringLiteral("admin"); // the recordings' RTSPS user
            cameras.append(camera);
        }
        ASSERT_TRUE(store->setPassword(QStringLiteral("device-token"), cameras[0].id));
    }

    void TearDown() override
    {
        if (view)
            view->teardown();
        window.reset();
    }

    // Shows the screen and waits for its recorder and day.
    void show()
    {
        PlaybackModel::Services services;
        services.clock = &clock;
        auto owned = std::make_unique<PlaybackView>(std::make_unique<PlaybackModel>(cameras, store, services),
                                                    nullptr, nullptr, clock);
        view = owned.get();
        window = std::make_unique<QMainWindow>();
        window->addToolBar(QStringLiteral("Recordings"))->addWidget(view->toolbarItem());
        window->setCentralWidget(owned.release());
        window->resize(1280, 860);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(waitUntil([&] { return model().isActive() && model().dayStart(); }, 60s))
            << (model().loadError() ? model().loadError()->description().toStdString() : "");
    }

    PlaybackModel &model() const { return view->model(); }

    void click(QWidget *widget)
    {
        ASSERT_TRUE(widget);
        ASSERT_TRUE(widget->isVisible() && widget->isEnabled())
            << widget->metaObject()->className() << " visible=" << widget->isVisible()
            << " enabled=" << widget->isEnabled();
        QTest::mouseClick(widget, Qt::LeftButton);
    }

    void selectAll()
    {
        for (const CameraConfig &camera : std::as_const(cameras))
            click(view->cameraToggle(camera.id));
        ASSERT_EQ(model().selectedCameraIDs().size(), 4);
    }

    // The date popup, opened with the date button as a person does.
    RecordingDatePopup *openDates()
    {
        if (!view->datePicker()->popup())
            QTest::mouseClick(view->datePicker(), Qt::LeftButton);
        RecordingDatePopup *popup = view->datePicker()->popup();
        if (popup)
            waitUntil([&] { return !popup->isLoading(); }, 30s);
        return popup;
    }

    // Picks a day of the shown month in the popup.
    void pickDay(QDate date)
    {
        RecordingDatePopup *popup = openDates();
        ASSERT_TRUE(popup);
        ASSERT_EQ(popup->shownMonth(), date.month());
        SCOPED_TRACE(testing::Message()
                     << "loading=" << popup->isLoading() << " recorded=" << popup->recordedDays().size()
                     << " failure=" << popup->failure().value_or(QStringLiteral("-")).toStdString());
        // A new month's cells are shown once the event loop ran.
        EXPECT_TRUE(waitUntil([&] {
            RecordingDayCell *cell = popup->dayCell(date.day());
            return cell && cell->isVisible() && cell->isEnabled();
        }));
        click(popup->dayCell(date.day()));
        ASSERT_TRUE(waitUntil([&] { return !view->datePicker()->popup(); }));
    }

    std::optional<quint32> dayStartOf(QDate date) const
    {
        return quint32(date.startOfDay(QTimeZone::systemTimeZone()).toSecsSinceEpoch());
    }

    bool listed(const CameraConfig &camera) const
    {
        return !model().segments().value(camera.id).isEmpty() && !model().events().value(camera.id).isEmpty();
    }

    bool showsPicture(const CameraConfig &camera) const
    {
        PlaybackTile *tile = view->tile(camera.id);
        return tile && tile->isVisible() && tile->source() && tile->source()->latestFrame().has_value();
    }

    // The camera's tile shows its failed listing with "Try Again", over its video.
    bool showsFailure(const CameraConfig &camera, const QString &sentence) const
    {
        PlaybackTile *tile = view->tile(camera.id);
        return tile && tile->isVisible() && tile->source() && tile->recordingsErrorLabel()->isVisible()
            && tile->recordingsErrorLabel()->text() == sentence && tile->recordingsRetryButton()->isVisible()
            && tile->recordingsRetryButton()->text() == QStringLiteral("Try Again");
    }

    bool showsScreenError(const QString &text) const
    {
        return view->errorView()->isVisible() && view->errorLabel()->text() == text
            && view->retryButton()->isVisible() && view->retryButton()->text() == QStringLiteral("Try Again");
    }

    const QDate day { 2024, 6, 12 };
    ManualClock clock { QDateTime(day, QTime(12, 0), QTimeZone::systemTimeZone()) };
    LumoraScreenServer server;
    QList<CameraConfig> cameras;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<QMainWindow> window;
    PlaybackView *view = nullptr;
};

const QString kCameraFailure = QStringLiteral("Could not load this camera's recordings (Disk full.).");

} // namespace

TEST_F(CameraFailures, OneFailingCameraSaysSoOnItsTileAndTheOthersPlayOn)
{
    ASSERT_NO_FATAL_FAILURE(show());
    const CameraConfig &drive = cameras[2];
    ASSERT_TRUE(server.control(failListings("cam3")));
    ASSERT_NO_FATAL_FAILURE(selectAll());

    // Picked one by one, and then loaded as one day: the same each time.
    for (const QDate shown : { day, day.addDays(1) }) {
        SCOPED_TRACE(shown.toString(Qt::ISODate).toStdString());
        if (shown != day)
            ASSERT_NO_FATAL_FAILURE(pickDay(shown));
        ASSERT_EQ(model().dayStart(), dayStartOf(shown));
        EXPECT_TRUE(waitUntil(
            [&] {
                return showsFailure(drive, kCameraFailure) && listed(cameras[0]) && listed(cameras[1])
                    && listed(cameras[3]);
            },
            60s))
            << (model().loadError() ? model().loadError()->description().toStdString() : "no screen error");
        // No lists at all for the failing camera, never empty ones; its video stays.
        EXPECT_FALSE(model().segments().contains(drive.id));
        EXPECT_FALSE(model().events().contains(drive.id));
        EXPECT_TRUE(view->errorView()->isHidden());
        for (const CameraConfig &camera : std::as_const(cameras)) {
            EXPECT_TRUE(waitUntil([&] { return showsPicture(camera); }, 60s)) << camera.name.toStdString();
            if (camera.id != drive.id)
                EXPECT_TRUE(!view->tile(camera.id)->recordingsErrorLabel()->isVisible());
            EXPECT_TRUE(view->cameraToggle(camera.id)->isEnabled());
            EXPECT_TRUE(view->cameraToggle(camera.id)->isChecked());
        }
        EXPECT_TRUE(view->playButton()->isEnabled());
    }

    // Its "Try Again" lists it once the recorder answers again; the others are not asked.
    const qsizetype yardAsked
        = server.lines(QStringLiteral("REQUEST GET /api/v1/cameras/yard%2F2/recordings")).size();
    ASSERT_TRUE(server.control(R"({"clear": true})"));
    click(view->tile(drive.id)->recordingsRetryButton());
    EXPECT_TRUE(waitUntil(
        [&] { return listed(drive) && !view->tile(drive.id)->recordingsErrorLabel()->isVisible(); }, 30s));
    EXPECT_TRUE(model().cameraErrors().isEmpty());
    EXPECT_EQ(server.lines(QStringLiteral("REQUEST GET /api/v1/cameras/yard%2F2/recordings")).size(),
              yardAsked);
    EXPECT_TRUE(showsPicture(drive));

    // A camera switched off and on again is asked afresh.
    click(view->cameraToggle(cameras[0].id));
    EXPECT_FALSE(view->tile(cameras[0].id));
    ASSERT_TRUE(server.control(failListings("cam1")));
    click(view->cameraToggle(cameras[0].id));
    EXPECT_TRUE(waitUntil([&] { return showsFailure(cameras[0], kCameraFailure); }, 30s));
    EXPECT_TRUE(listed(drive));
}

TEST_F(CameraFailures, NoCameraListedIsTheScreensErrorAndAnotherDayCanBePickedFromIt)
{
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_NO_FATAL_FAILURE(selectAll());
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(cameras.begin(), cameras.end(), [&](auto &c) { return listed(c); }); },
        60s));

    for (const char *id : kCameraIDs)
        ASSERT_TRUE(server.control(failListings(id)));
    ASSERT_NO_FATAL_FAILURE(pickDay(day.addDays(1)));
    ASSERT_TRUE(waitUntil(
        [&] { return showsScreenError(QStringLiteral("Could not load the NVR's recordings (Disk full.).")); },
        60s))
        << view->errorLabel()->text().toStdString();
    EXPECT_TRUE(view->tileArea()->isHidden() || !view->tileArea()->isVisible());
    // Nothing is shown as an empty day.
    for (const CameraConfig &camera : std::as_const(cameras))
        EXPECT_FALSE(model().segments().contains(camera.id)) << camera.name.toStdString();

    // The date button still works from the error: a month the recorder cannot list either is
    // shown as not loaded, with every day open to a pick.
    RecordingDatePopup *popup = openDates();
    ASSERT_TRUE(popup);
    click(popup->previousButton());
    ASSERT_TRUE(waitUntil([&] { return popup->shownMonth() == 5 && !popup->isLoading(); }, 30s));
    EXPECT_TRUE(popup->failureLabel()->isVisible());
    EXPECT_EQ(popup->failureLabel()->text(),
              QStringLiteral("Could not load this month's recordings (Disk full.)."));
    EXPECT_TRUE(popup->failureRetryButton()->isVisible());
    EXPECT_TRUE(popup->dayCell(20)->isEnabled());
    EXPECT_FALSE(popup->dayCell(20)->isRecorded());

    // The recorder is back: the day picked there plays, every camera listed.
    ASSERT_TRUE(server.control(R"({"clear": true})"));
    click(popup->nextButton());
    ASSERT_NO_FATAL_FAILURE(pickDay(day));
    EXPECT_TRUE(waitUntil(
        [&] {
            return view->errorView()->isHidden() && std::all_of(cameras.begin(), cameras.end(), [&](auto &c) {
                       return listed(c) && showsPicture(c);
                   });
        },
        60s))
        << view->errorLabel()->text().toStdString();
    EXPECT_EQ(model().dayStart(), dayStartOf(day));
    EXPECT_FALSE(model().loadError());

    // And "Try Again" of the error view loads the day again once the recorder answers.
    for (const char *id : kCameraIDs)
        ASSERT_TRUE(server.control(failListings(id, 1)));
    ASSERT_NO_FATAL_FAILURE(pickDay(day.addDays(-1)));
    ASSERT_TRUE(waitUntil(
        [&] { return showsScreenError(QStringLiteral("Could not load the NVR's recordings (Disk full.).")); },
        60s));
    click(view->retryButton());
    EXPECT_TRUE(waitUntil(
        [&] {
            return view->errorView()->isHidden()
                && std::all_of(cameras.begin(), cameras.end(), [&](auto &c) { return listed(c); });
        },
        60s));
    EXPECT_EQ(model().dayStart(), dayStartOf(day.addDays(-1)));
}

TEST_F(CameraFailures, AMonthThatCouldNotBeLookedUpIsNotLoadedAndStopsNothing)
{
    // The month asked at the start: every camera's spans of it fail once.
    for (const char *id : kCameraIDs)
        ASSERT_TRUE(server.control(failListings(id, 1)));
    ASSERT_NO_FATAL_FAILURE(show());
    EXPECT_FALSE(model().loadError());
    EXPECT_EQ(model().monthRecordingDaysFailure(), std::optional<QString>(QStringLiteral("Disk full.")));
    EXPECT_TRUE(model().monthRecordingDays().isEmpty());
    EXPECT_TRUE(view->errorView()->isHidden());

    click(view->cameraToggle(cameras[0].id));
    click(view->cameraToggle(cameras[2].id));
    click(view->playButton());
    ASSERT_TRUE(
        waitUntil([&] { return listed(cameras[0]) && listed(cameras[2]) && showsPicture(cameras[2]); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return model().currentSeconds() >= 1; }, 30s));

    // The month is asked again when shown: it answers now.
    RecordingDatePopup *popup = openDates();
    ASSERT_TRUE(popup);
    EXPECT_FALSE(popup->failure());
    EXPECT_TRUE(!popup->failureLabel()->isVisible());
    EXPECT_TRUE(popup->dayCell(day.day())->isRecorded());

    // Browsing to a month the recorder fails to list: not loaded, and the day plays on.
    const auto sources = model().playbackSources();
    for (const char *id : kCameraIDs)
        ASSERT_TRUE(server.control(failListings(id, 1)));
    click(popup->previousButton());
    ASSERT_TRUE(waitUntil([&] { return popup->shownMonth() == 5 && !popup->isLoading(); }, 30s));
    EXPECT_TRUE(popup->failureLabel()->isVisible());
    EXPECT_EQ(popup->failureLabel()->text(),
              QStringLiteral("Could not load this month's recordings (Disk full.)."));
    EXPECT_TRUE(popup->dayCell(1)->isEnabled());
    EXPECT_TRUE(popup->dayCell(1)->isUnknown());
    const double playhead = model().currentSeconds();
    EXPECT_TRUE(waitUntil([&] { return model().currentSeconds() >= playhead + 2; }, 30s));
    EXPECT_FALSE(model().loadError());
    EXPECT_EQ(model().playbackSources(), sources);
    EXPECT_TRUE(model().isPlaying());
    EXPECT_TRUE(listed(cameras[0]) && listed(cameras[2]));

    // "Try Again" in the popup asks the month again.
    click(popup->failureRetryButton());
    ASSERT_TRUE(waitUntil([&] { return !popup->isLoading() && !popup->failure(); }, 30s));
    EXPECT_TRUE(!popup->failureLabel()->isVisible());
    EXPECT_TRUE(popup->dayCell(20)->isRecorded());
}
